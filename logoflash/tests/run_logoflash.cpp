#include "run_logoflash.h"

#include "images.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace {

// A file that cannot be opened reads as an empty string, which is how a run that wrote no logo or
// started no tool shows up in the result.
std::string read_file(const fs::path &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_file(const fs::path &path, const std::string &bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
}

// The tools logoflash finds: a stand-in for each board tool but the missing ones, and the real
// grep that reads blkid's listing.
void make_tool_folder(const fs::path &bin, const std::vector<std::string> &missing)
{
    fs::create_directory(bin);
    for (const fs::directory_entry &tool : fs::directory_iterator(STAND_IN_DIR)) {
        std::string name = tool.path().filename();
        if (std::find(missing.begin(), missing.end(), name) == missing.end())
            fs::create_symlink(tool.path(), bin / name);
    }
    // Stops at the first path that exists: where /bin is a link to /usr/bin both do, and creating
    // the same symlink twice would throw.
    for (const char *grep : {"/usr/bin/grep", "/bin/grep"}) {
        if (fs::exists(grep)) {
            fs::create_symlink(grep, bin / "grep");
            break;
        }
    }
}

// A fresh folder for one run: run/ and mnt/ go over /run and /mnt, partition/ is the boot
// resource partition's content, which the stand-in mount binds on /mnt, salvaged/ what the
// stand-in repair saves there.
fs::path make_run_folder(const board_setup &board)
{
    fs::path folder = make_temporary_folder("logoflash-run");
    for (const char *part : {"run", "mnt", "partition", "salvaged"})
        fs::create_directory(folder / part);
    if (board.old_logo)
        write_file(folder / "partition" / "bootlogo.bmp", old_logo_bytes);
    for (const auto &[name, bytes] : board.files)
        write_file(folder / "partition" / name, bytes);
    for (const auto &[name, bytes] : board.salvaged)
        write_file(folder / "salvaged" / name, bytes);
    if (board.stale_new == "file")
        write_file(folder / "partition" / "bootlogo.new", stale_new_bytes);
    if (board.stale_new == "directory") {
        fs::create_directory(folder / "partition" / "bootlogo.new");
        // The file inside keeps the directory from being empty, so a plain unlink or rmdir cannot
        // clear it away.
        write_file(folder / "partition" / "bootlogo.new" / "kept", "");
    }
    if (board.run_logo_is_a_folder)
        fs::create_directory(folder / "run" / "bootlogo.bmp");
    if (!board.mountinfo.empty())
        write_file(folder / "mountinfo", board.mountinfo);
    // Comes after the partition's files are written, because the medium is made from that folder
    // as it stands now. The quotes keep a temporary path with spaces in one piece for the shell.
    std::string medium = "sh " MEDIUM_TOOL " '" + (folder / "partition").string() + "' '" +
                         (folder / "device").string() + "' " + std::to_string(board.fat_bits);
    EXPECT_EQ(std::system(medium.c_str()), 0) << "the medium could not be made: " << medium;
    make_tool_folder(folder / "bin", board.missing_tools);
    return folder;
}

// Counts in the caller's own mount namespace, so it has to be called from the child that made the
// binds. Mounts stacked on /mnt have a line each and are counted separately.
int count_mounts_on_mnt()
{
    std::ifstream mountinfo("/proc/self/mountinfo");
    int count = 0;
    for (std::string line; std::getline(mountinfo, line);) {
        std::istringstream fields(line);
        std::string id, parent, device, root, mount_point;
        // The mount point is the fifth field: "36 25 254:1 / /mnt rw" leaves "/mnt" in mount_point
        // and adds 1.
        fields >> id >> parent >> device >> root >> mount_point;
        count += mount_point == "/mnt";
    }
    return count;
}

// Off removes the variable rather than setting it to "0", which also drops a value inherited from
// the shell that started the tests.
void set_flag(const char *name, bool on)
{
    if (on)
        setenv(name, "1", 1);
    else
        unsetenv(name);
}

// Called in the child before it forks logoflash, which inherits these variables along with the
// tools it starts; the test process's own environment stays as it was.
void set_board_answers(const fs::path &folder, const board_setup &board, int mounts_on_mnt)
{
    // In the sanitizer build a reader refused memory gets null, as from the C library, rather
    // than a report and an abort.
    setenv("ASAN_OPTIONS", "allocator_may_return_null=1", 1);
    setenv("PATH", (folder / "bin").c_str(), 1);
    setenv("STAND_IN_LOG", (folder / "tools.log").c_str(), 1);
    setenv("STAND_IN_PARTITION", (folder / "partition").c_str(), 1);
    setenv("STAND_IN_SALVAGED", (folder / "salvaged").c_str(), 1);
    setenv("STAND_IN_BLKID", board.blkid.c_str(), 1);
    set_flag("STAND_IN_DIRECT_MOUNT_FAILS", board.direct_mount_fails);
    set_flag("STAND_IN_ATTACH_FAILS", board.attach_fails);
    set_flag("STAND_IN_ATTACH_SILENT", board.attach_silent);
    set_flag("STAND_IN_LOOP_MOUNT_FAILS", board.loop_mount_fails);
    set_flag("STAND_IN_CP_FAILS", board.copy_fails);
    set_flag("STAND_IN_CP_SHORT", board.copy_short);
    setenv("STAND_IN_FSCK", board.fsck.c_str(), 1);
    setenv("LOGOFLASH_TEST_DEVICE", (folder / "device").c_str(), 1);
    // flush_fails takes precedence: with it set, whatever board.device says is not passed on.
    setenv("LOGOFLASH_TEST_DEVICE_STATE", board.flush_fails ? "fails" : board.device.c_str(), 1);
    set_flag("STAND_IN_UMOUNT_FAILS", board.umount_fails);
    setenv("STAND_IN_UMOUNT_BUSY", board.umount_busy.c_str(), 1);
    setenv("STAND_IN_MEDIUM", board.medium.c_str(), 1);
    setenv("STAND_IN_MEDIUM_TOOL", MEDIUM_TOOL, 1);
    setenv("STAND_IN_FAT", std::to_string(board.fat_bits).c_str(), 1);
    setenv("STAND_IN_MNT_MOUNTS", std::to_string(mounts_on_mnt).c_str(), 1);
    if (board.mountinfo.empty())
        unsetenv("LOGOFLASH_TEST_MOUNTINFO");
    else
        setenv("LOGOFLASH_TEST_MOUNTINFO", (folder / "mountinfo").c_str(), 1);
    if (board.free_room.empty())
        unsetenv("LOGOFLASH_TEST_FREE");
    else
        setenv("LOGOFLASH_TEST_FREE", board.free_room.c_str(), 1);
    // A lock held "briefly" does not set this flag, since its holder lets go after half a second
    // of real time.
    set_flag("LOGOFLASH_TEST_FAST_CLOCK", board.lock == "throughout" || !board.umount_busy.empty());
    set_flag("LOGOFLASH_TEST_NO_SECCOMP", board.no_seccomp);
    setenv("LOGOFLASH_TEST_DECODER", board.decoder.c_str(), 1);
    if (board.framebuffer.empty())
        unsetenv("LOGOFLASH_TEST_FB");
    else
        setenv("LOGOFLASH_TEST_FB", board.framebuffer.c_str(), 1);
    setenv("LOGOFLASH_TEST_RELEASE", board.release.c_str(), 1);
    setenv("LOGOFLASH_TEST_POPEN_FAILS", board.popen_fails.c_str(), 1);
    setenv("LOGOFLASH_TEST_OPEN_FAILS", board.open_fails.c_str(), 1);
}

void redirect(const fs::path &path, int stream)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, stream);
    close(fd);
}

[[noreturn]] void exec_logoflash(const fs::path &folder, const std::vector<std::string> &args)
{
    // An abort is what some cases expect; it leaves no core file among the images.
    rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    if (chdir(image_folder().c_str()) != 0)
        _exit(126);
    redirect(folder / "out", STDOUT_FILENO);
    redirect(folder / "err", STDERR_FILENO);
    // The pointers borrow from args, which outlives them because execv either replaces the process
    // or is followed by _exit. The closing null marks the end of the list for execv.
    std::vector<char *> argv{const_cast<char *>("logoflash")};
    for (const std::string &arg : args)
        argv.push_back(const_cast<char *>(arg.c_str()));
    argv.push_back(nullptr);
    execv(LOGOFLASH_UNDER_TEST, argv.data());
    _exit(127);
}

bool bind(const fs::path &from, const char *to, bool read_only)
{
    if (mount(from.c_str(), to, nullptr, MS_BIND, nullptr) != 0)
        return false;
    // Linux ignores MS_RDONLY on the call that creates a bind, so read-only takes a second,
    // remounting call.
    return !read_only ||
           mount(nullptr, to, nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) == 0;
}

bool write_text(const char *path, const std::string &text)
{
    int fd = open(path, O_WRONLY);
    if (fd < 0)
        return false;
    // One write for the whole text, as the kernel accepts a uid_map or gid_map only in a single
    // write.
    bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return written;
}

// A mount namespace of the test's own. An ordinary user gets it inside a user namespace in
// which they are root, so that the binds below and the stand-ins' mounts are allowed.
bool unshare_mounts()
{
    if (geteuid() == 0)
        return unshare(CLONE_NEWNS) == 0;
    setenv("LOGOFLASH_TEST_USER_NAMESPACE", "1", 1);
    // The ids are read before unshare, after which they show as the overflow id until a map is
    // written. User 1000 gets the line "0 1000 1": root inside, 1000 outside, one id long. An
    // ordinary user must also deny setgroups before the kernel accepts gid_map.
    std::string uid = std::to_string(geteuid()), gid = std::to_string(getegid());
    return unshare(CLONE_NEWUSER | CLONE_NEWNS) == 0 &&
           write_text("/proc/self/setgroups", "deny") &&
           write_text("/proc/self/uid_map", "0 " + uid + " 1") &&
           write_text("/proc/self/gid_map", "0 " + gid + " 1");
}

// Another run's hold of the update lock, by a process of its own: for half a second, or until
// it is killed. Returns once the lock is held.
pid_t hold_update_lock(bool briefly)
{
    int ready[2];
    if (pipe(ready) != 0)
        _exit(125);
    pid_t holder = fork();
    if (holder == 0) {
        // /run is already the run's own folder here, so the lock file never touches the host's.
        // The lock goes when the holder exits or is killed, as it has the only descriptor for it.
        int lock = open("/run/logoflash.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (lock < 0 || flock(lock, LOCK_EX) != 0)
            _exit(125);
        if (write(ready[1], "", 1) != 1)
            _exit(125);
        usleep(briefly ? 500 * 1000 : 60 * 1000 * 1000);
        _exit(0);
    }
    char byte;
    // With the parent's write end closed, a holder that dies before taking the lock makes the read
    // return 0 instead of blocking for good.
    close(ready[1]);
    if (read(ready[0], &byte, 1) != 1)
        _exit(125);
    close(ready[0]);
    return holder;
}

// The test's child: sets up the private mounts, runs logoflash in them and records its wait
// status and the mounts on /mnt it left, which vanish with the namespace.
[[noreturn]] void run_in_private_mounts(const fs::path &folder, const board_setup &board,
                                        const std::vector<std::string> &args)
{
    // The order matters: the namespace comes first, then private propagation, so that the binds
    // after it do not spread to the host's mounts.
    if (!unshare_mounts() || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) ||
        !bind(folder / "run", "/run", board.run_read_only) ||
        !bind(folder / "mnt", "/mnt", false)) {
        perror("private mounts for logoflash (as root, or in a user namespace)");
        _exit(125);
    }
    // The bind on /mnt is itself a mount, so it is taken as the baseline: 1 before and 2 after the
    // run give 1 left behind.
    int mounts_before = count_mounts_on_mnt();
    set_board_answers(folder, board, mounts_before);
    pid_t holder = board.lock.empty() ? 0 : hold_update_lock(board.lock == "briefly");
    pid_t pid = fork();
    if (pid == 0)
        exec_logoflash(folder, args);
    int status = 0;
    waitpid(pid, &status, 0);
    if (holder > 0) {
        // A "briefly" holder may have exited already; until it is waited for its pid cannot be
        // reused, so the signal reaches no other process.
        kill(holder, SIGKILL);
        waitpid(holder, nullptr, 0);
    }
    write_file(folder / "status", std::to_string(status));
    write_file(folder / "mounts-left", std::to_string(count_mounts_on_mnt() - mounts_before));
    // _exit skips the exit handlers and buffered output that this child copied from the test
    // process.
    _exit(0);
}

// A raw wait status of 256 is exit status 1 and gives 1; a run ended by SIGABRT (6) gives -6,
// which is what aborted stands for.
int decode(int wait_status)
{
    if (WIFSIGNALED(wait_status))
        return -WTERMSIG(wait_status);
    return WEXITSTATUS(wait_status);
}

// bootlogo.bmp as mtools reads it from the medium, "<none>" when it reads none.
std::string read_medium_logo(const fs::path &folder)
{
    fs::path copy = folder / "medium-logo";
    // Runs in the test process, whose PATH was not replaced, so the host's mcopy is found.
    std::string read = "MTOOLS_SKIP_CHECK=1 mcopy -n -i '" + (folder / "device").string() +
                       "' ::bootlogo.bmp '" + copy.string() + "' 2>/dev/null";
    if (std::system(read.c_str()) != 0)
        return "<none>";
    return read_file(copy);
}

} // namespace

run_result run_logoflash(const board_setup &board, const std::vector<std::string> &args)
{
    image_folder();
    fs::path folder = make_run_folder(board);
    pid_t pid = fork();
    if (pid == 0)
        run_in_private_mounts(folder, board, args);
    int child = 0;
    waitpid(pid, &child, 0);
    // Only the setup is judged here, by the child's 125. However logoflash itself ended, the child
    // exits with 0 and passes that on in the status file.
    EXPECT_EQ(child, 0) << "the run could not be set up in private mounts";

    run_result result;
    result.status = decode(std::atoi(read_file(folder / "status").c_str()));
    result.out = read_file(folder / "out");
    result.err = read_file(folder / "err");
    result.tools = read_file(folder / "tools.log");
    // The bind on /run is gone with the child's namespace, but what was written through it stays
    // in the folder underneath.
    result.run_logo = read_file(folder / "run" / "bootlogo.bmp");
    for (const fs::directory_entry &file : fs::directory_iterator(folder / "partition"))
        result.partition[file.path().filename()] =
            file.is_directory() ? "<directory>" : read_file(file.path());
    result.mounts_left = std::atoi(read_file(folder / "mounts-left").c_str());
    result.medium_logo = read_medium_logo(folder);
    fs::remove_all(folder);
    return result;
}
