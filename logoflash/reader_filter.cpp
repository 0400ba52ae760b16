// The image reader's system-call filter. The child installs it after it has given up root, and
// from then on every line it runs, its own (reader.cpp, io.h's write_whole) and the libraries',
// runs as nobody under this list: a call that is not on it kills the child. A helper that the
// reader starts to use and that needs one more system call needs its line here, with the
// arguments checked where the call could reach further than the reader's descriptors and memory,
// and a row in the filter's test (logoflash/tests/unit_filter_test.cpp), which runs on x86-64's
// and AArch64's numbers alike.

#include "reader_filter.h"

#include "reader.h"

#include <linux/seccomp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the filter reads arguments by halves");

// A seccomp filter program, built block by block; every block ends in a verdict, so the
// accumulator holds the call's number again wherever the next block begins.
struct call_filter {
    std::vector<sock_filter> code;

    void load(uint32_t offset)
    {
        code.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offset));
    }
    void verdict(uint32_t action)
    {
        code.push_back(BPF_STMT(BPF_RET | BPF_K, action));
    }
    // Allows the call `number` outright.
    void allow(long number)
    {
        code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(number), 0, 1));
        verdict(SECCOMP_RET_ALLOW);
    }
    // Allows the call `number` on the descriptors `first` and `second` (its first argument).
    void allow_on(long number, uint32_t first, uint32_t second)
    {
        code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(number), 0, 5));
        load(offsetof(seccomp_data, args[0]));
        code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, first, 2, 0));
        code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, second, 1, 0));
        verdict(SECCOMP_RET_KILL_PROCESS);
        verdict(SECCOMP_RET_ALLOW);
    }
    // Fails the call `number` with the error `error`, as a call that is not allowed.
    void refuse(long number, int error)
    {
        code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(number), 0, 1));
        verdict(SECCOMP_RET_ERRNO | static_cast<uint32_t>(error));
    }
    // Allows the call `number`, a write at a position (descriptor, buffer, count, position), on
    // the descriptor `fd` when it writes nothing past `end` (below 2^31); one that would fails
    // with EFBIG, and one on any other descriptor kills.
    void allow_write_within(long number, uint32_t fd, uint32_t end)
    {
        // The low and high halves of a 64-bit argument, on these little-endian machines.
        auto low = [](int arg) { return offsetof(seccomp_data, args) + arg * sizeof(uint64_t); };
        auto high = [&](int arg) { return low(arg) + sizeof(uint32_t); };
        code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(number), 0, 16));
        load(low(0));
        code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, fd, 0, 13));
        load(high(2));
        code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 10));
        load(high(3));
        code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 8));
        load(low(3));
        code.push_back(BPF_JUMP(BPF_JMP | BPF_JGT | BPF_K, end, 6, 0));
        code.push_back(BPF_STMT(BPF_MISC | BPF_TAX, 0));
        load(low(2));
        code.push_back(BPF_JUMP(BPF_JMP | BPF_JGT | BPF_K, end, 3, 0));
        // Both below 2^31: their sum cannot wrap.
        code.push_back(BPF_STMT(BPF_ALU | BPF_ADD | BPF_X, 0));
        code.push_back(BPF_JUMP(BPF_JMP | BPF_JGT | BPF_K, end, 1, 0));
        verdict(SECCOMP_RET_ALLOW);
        verdict(SECCOMP_RET_ERRNO | EFBIG);
        verdict(SECCOMP_RET_KILL_PROCESS);
    }
    // Allows the call `number` when its argument `prot` asks for no executable memory.
    void allow_unless_executable(long number, unsigned prot)
    {
        code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(number), 0, 4));
        load(offsetof(seccomp_data, args) + prot * sizeof(uint64_t));
        code.push_back(BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, PROT_EXEC, 1, 0));
        verdict(SECCOMP_RET_ALLOW);
        verdict(SECCOMP_RET_KILL_PROCESS);
    }
};

// Lets the child make only the system calls that reading every format was measured to need,
// their arguments checked where they could reach further: opening fails, and anything else
// (mounting, executing, signalling, a socket, a second process) kills it. The logo's room takes
// at most `room_size` bytes.
std::vector<sock_filter> system_call_filter(size_t room_size)
{
    call_filter filter;
    filter.load(offsetof(seccomp_data, arch));
    filter.code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, this_audit_arch, 1, 0));
    filter.verdict(SECCOMP_RET_KILL_PROCESS);
    filter.load(offsetof(seccomp_data, nr));
    // The input, and nothing else.
    filter.allow_on(SYS_read, confined_input_fd, confined_input_fd);
    // The answer, and the libraries' own messages on standard error: the pipe that the parent
    // reads them from and passes on as plain text.
    filter.allow_on(SYS_write, confined_report_fd, STDERR_FILENO);
    // The logo, into its room and no further.
    filter.allow_write_within(SYS_pwrite64, confined_logo_fd,
                              static_cast<uint32_t>(std::min<size_t>(room_size, INT32_MAX)));
    // malloc's memory: heap, large blocks, their growth, return and trimming; none executable.
    filter.allow(SYS_brk);
    filter.allow_unless_executable(SYS_mmap, 2);
    filter.allow_unless_executable(SYS_mprotect, 2);
    filter.allow(SYS_munmap);
    filter.allow(SYS_mremap);
    filter.allow(SYS_madvise);
    // One-time initialisation in the libraries (pthread_once) wakes waiters that cannot exist.
    filter.allow(SYS_futex);
    // libtiff sizes its buffers by the machine's memory.
    filter.allow(SYS_sysinfo);
    // Opening is refused, not fatal: libjpeg-turbo on AArch64 looks into /proc/cpuinfo for the
    // processor's model the first time it decodes, and does without when it cannot.
    filter.refuse(SYS_openat, EACCES);
#ifdef SYS_open
    filter.refuse(SYS_open, EACCES);
#endif
    // The sanitizer builds' runtime takes its signal stack down as the child ends.
    filter.allow(SYS_sigaltstack);
    filter.allow(SYS_exit_group);
    filter.allow(SYS_exit);
    filter.verdict(SECCOMP_RET_KILL_PROCESS);
    return filter.code;
}

bool filter_system_calls(size_t room_size)
{
    std::vector<sock_filter> code = system_call_filter(room_size);
    sock_fprog program{static_cast<unsigned short>(code.size()), code.data()};
    return prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program, 0, 0) == 0;
}
