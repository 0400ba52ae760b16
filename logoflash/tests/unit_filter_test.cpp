// The image reader's system-call filter, one row per rule and its allowed counterpart, on this
// build's system-call numbers (AArch64's in the cross build). Each row is judged by running the
// filter's program on the call as the kernel would see it. On the host each row is also judged by
// the kernel itself: the call made in a forked child under the loaded filter, as the reader makes
// it, which holds the program's judge to the kernel's. The cross build's emulator cannot do that
// (qemu-user refuses PR_SET_SECCOMP, since a filter would judge its own calls on the host's
// numbers), so there the program's judge alone runs (LOADS_FILTERS unset).
#include "reader.h"
#include "reader_filter.h"

#include <fcntl.h>
#include <linux/seccomp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>

namespace {

// The logo's room that every row's filter is built for.
constexpr size_t room = 4096;

// Stands for the address of a buffer of the child's, in a call's arguments.
constexpr uint64_t buffer = ~uint64_t{0};

// How the call ends under the filter: allowed, failed with an error, or the process killed.
struct verdict {
    enum { allowed, fails, kills } kind;
    int error = 0;
};

const verdict allowed{verdict::allowed};
const verdict kills{verdict::kills};
verdict fails_with(int error)
{
    return {verdict::fails, error};
}

struct call_case {
    const char *name;
    long number;
    std::array<uint64_t, 6> args;
    verdict expected;
};

std::ostream &operator<<(std::ostream &out, const call_case &row)
{
    return out << row.name;
}

constexpr uint64_t high_bit = uint64_t{1} << 32;

const call_case calls[] = {
    {"read_of_the_input", SYS_read, {confined_input_fd, buffer, 1}, allowed},
    {"read_of_another_descriptor", SYS_read, {confined_report_fd, buffer, 1}, kills},
    {"write_of_the_answer", SYS_write, {confined_report_fd, buffer, 1}, allowed},
    {"write_to_standard_error", SYS_write, {STDERR_FILENO, buffer, 0}, allowed},
    {"write_to_standard_output", SYS_write, {STDOUT_FILENO, buffer, 1}, kills},
    {"write_to_the_room_without_a_position", SYS_write, {confined_logo_fd, buffer, 1}, kills},
    {"pwrite_within_the_room", SYS_pwrite64, {confined_logo_fd, buffer, 96, room - 96}, allowed},
    {"pwrite_past_the_room",
     SYS_pwrite64,
     {confined_logo_fd, buffer, 97, room - 96},
     fails_with(EFBIG)},
    {"pwrite_from_past_the_room",
     SYS_pwrite64,
     {confined_logo_fd, buffer, 1, room},
     fails_with(EFBIG)},
    {"pwrite_at_a_position_beyond_32_bits",
     SYS_pwrite64,
     {confined_logo_fd, buffer, 1, high_bit},
     fails_with(EFBIG)},
    {"pwrite_of_a_count_beyond_32_bits",
     SYS_pwrite64,
     {confined_logo_fd, buffer, high_bit, 0},
     fails_with(EFBIG)},
    {"pwrite_on_another_descriptor", SYS_pwrite64, {confined_report_fd, buffer, 1, 0}, kills},
    {"openat", SYS_openat, {static_cast<uint64_t>(AT_FDCWD), buffer, O_RDONLY}, fails_with(EACCES)},
    {"mmap_of_memory",
     SYS_mmap,
     {0, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, ~uint64_t{0}, 0},
     allowed},
    {"mmap_of_executable_memory",
     SYS_mmap,
     {0, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, ~uint64_t{0}, 0},
     kills},
    {"mprotect_to_executable", SYS_mprotect, {buffer, 4096, PROT_READ | PROT_EXEC}, kills},
    {"mprotect_to_read_only", SYS_mprotect, {buffer, 4096, PROT_READ}, allowed},
    {"sysinfo", SYS_sysinfo, {buffer}, allowed},
    {"getpid_which_the_reader_never_needs", SYS_getpid, {}, kills},
    {"kill", SYS_kill, {0, 0}, kills},
    {"execve", SYS_execve, {buffer, 0, 0}, kills},
    {"socket", SYS_socket, {AF_UNIX, SOCK_STREAM, 0}, kills},
    {"clone", SYS_clone, {SIGCHLD, 0, 0, 0, 0}, kills},
};

// The verdict the kernel takes from the program's return value.
verdict judged(uint32_t action)
{
    if (action == SECCOMP_RET_ALLOW)
        return allowed;
    if ((action & SECCOMP_RET_ACTION_FULL) == SECCOMP_RET_ERRNO)
        return fails_with(static_cast<int>(action & SECCOMP_RET_DATA));
    return kills;
}

// Runs the classic BPF program `code` on `call` as the kernel does, for the instructions the
// filter is built of; any other instruction fails the test.
uint32_t run_program(const std::vector<sock_filter> &code, const seccomp_data &call)
{
    uint32_t a = 0;
    uint32_t x = 0;
    for (size_t at = 0; at < code.size(); at++) {
        const sock_filter &step = code[at];
        switch (step.code) {
        case BPF_LD | BPF_W | BPF_ABS:
            memcpy(&a, reinterpret_cast<const char *>(&call) + step.k, sizeof a);
            break;
        case BPF_JMP | BPF_JEQ | BPF_K:
            at += a == step.k ? step.jt : step.jf;
            break;
        case BPF_JMP | BPF_JGT | BPF_K:
            at += a > step.k ? step.jt : step.jf;
            break;
        case BPF_JMP | BPF_JSET | BPF_K:
            at += (a & step.k) != 0 ? step.jt : step.jf;
            break;
        case BPF_MISC | BPF_TAX:
            x = a;
            break;
        case BPF_ALU | BPF_ADD | BPF_X:
            a += x;
            break;
        case BPF_RET | BPF_K:
            return step.k;
        default:
            ADD_FAILURE() << "an instruction the test does not know: " << step.code;
            return SECCOMP_RET_KILL_PROCESS;
        }
    }
    ADD_FAILURE() << "the program ran past its end";
    return SECCOMP_RET_KILL_PROCESS;
}

seccomp_data as_seen(const call_case &row, uint32_t arch)
{
    seccomp_data call{};
    call.nr = static_cast<int>(row.number);
    call.arch = arch;
    for (size_t i = 0; i < row.args.size(); i++)
        call.args[i] = row.args[i] == buffer ? 0x10000 : row.args[i];
    return call;
}

void expect_verdict(const verdict &seen, const verdict &expected)
{
    EXPECT_EQ(seen.kind, expected.kind);
    EXPECT_EQ(seen.error, expected.error);
}

class logoflash_filter : public testing::TestWithParam<call_case> {};

TEST_P(logoflash_filter, program_gives_the_rule_s_verdict)
{
    std::vector<sock_filter> code = system_call_filter(room);
    expect_verdict(judged(run_program(code, as_seen(GetParam(), this_audit_arch))),
                   GetParam().expected);
}

#ifdef LOADS_FILTERS
// The child's end, as a verdict: killed by the filter's signal, or exited with the call's error
// (0 when it succeeded).
verdict ended(int status)
{
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGSYS)
        return kills;
    if (!WIFEXITED(status)) {
        ADD_FAILURE() << "the child ended with wait status " << status;
        return kills;
    }
    return WEXITSTATUS(status) == 0 ? allowed : fails_with(WEXITSTATUS(status));
}

// Exit codes of a child whose kernel takes no filter, and of one that could not be set up.
constexpr int no_filters = 100;
constexpr int not_set_up = 101;

// In the forked child: the reader's descriptors in place (the input a pipe with a byte to read,
// the answer and the room files that take writes), the filter loaded, then the call made.
[[noreturn]] void make_call_under_filter(const call_case &row)
{
    int input[2];
    if (pipe(input) != 0 || write(input[1], "x", 1) != 1 || dup2(input[0], confined_input_fd) < 0)
        _exit(not_set_up);
    int answer = memfd_create("answer", 0);
    int logo = memfd_create("logo", 0);
    if (answer < 0 || logo < 0 || dup2(answer, confined_report_fd) < 0 ||
        dup2(logo, confined_logo_fd) < 0)
        _exit(not_set_up);
    // A page of its own: mprotect needs one, and read and pwrite a place to read and write.
    void *page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED || prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        _exit(not_set_up);
    uint64_t args[6];
    for (size_t i = 0; i < 6; i++)
        args[i] = row.args[i] == buffer ? reinterpret_cast<uint64_t>(page) : row.args[i];
    if (!filter_system_calls(room))
        _exit(errno == EINVAL ? no_filters : not_set_up);
    long result = syscall(row.number, args[0], args[1], args[2], args[3], args[4], args[5]);
    _exit(result < 0 ? errno : 0);
}

TEST_P(logoflash_filter, child_making_the_call_ends_as_the_rule_says)
{
    fflush(nullptr);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
        make_call_under_filter(GetParam());
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    if (WIFEXITED(status) && WEXITSTATUS(status) == no_filters)
        GTEST_SKIP() << "this kernel takes no seccomp filter";
    ASSERT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == not_set_up)
        << "the child was not set up";
    expect_verdict(ended(status), GetParam().expected);
}
#endif

INSTANTIATE_TEST_SUITE_P(logoflash_conversion_filter, logoflash_filter, testing::ValuesIn(calls),
                         [](const testing::TestParamInfo<call_case> &row) {
                             return std::string(row.param.name);
                         });

// A call of another architecture's numbering (int 0x80 on x86-64, an AArch32 task) kills,
// whatever its number means here.
TEST(logoflash_conversion_filter, program_kills_the_calls_of_another_architecture)
{
    std::vector<sock_filter> code = system_call_filter(room);
    for (const call_case &row : calls)
        expect_verdict(judged(run_program(code, as_seen(row, AUDIT_ARCH_I386))), kills);
}

} // namespace
