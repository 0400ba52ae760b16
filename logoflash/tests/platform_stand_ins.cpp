// Link-time stand-ins (-Wl,--wrap) for what the host cannot give as the board does: the frame
// buffer device, the partition's device node, the kernel's mount table, the partition's free
// room, the clock, the kernel's release and a shell pipe that cannot be started. Linked into
// the test build of logoflash only; the test harness sets the answers in the environment:
//   LOGOFLASH_TEST_FB       "<xres>x<yres>" answers FBIOGET_VSCREENINFO, "fails" makes it fail;
//                           unset, /dev/fb0 does not exist.
//   LOGOFLASH_TEST_RELEASE  the release text uname gives, or "fails" to make uname fail;
//                           unset, the host's own.
//   LOGOFLASH_TEST_POPEN_FAILS  the one command popen does not start (as with no process left).
//   LOGOFLASH_TEST_DEVICE   a regular file that every other device node under /dev/ opens as,
//                           each open logged to STAND_IN_LOG as "open [node]": it holds the
//                           partition's medium (medium.sh). Each such node is a block device of
//                           number LOGOFLASH_TEST_RDEV ("<major>:<minor>", 60:1 unless set); a
//                           request to drop its buffers (BLKFLSBUF) succeeds.
//   LOGOFLASH_TEST_DEVICE_STATE  "fails": an open of such a node fails (but the exclusive one
//                           of the check); "busy": an exclusive one does, as while mounted;
//                           "read-only": the device says it is read-only.
//   LOGOFLASH_TEST_OPEN_FAILS  a path whose open fails with EIO, as a flush of a directory
//                           whose medium went away.
//   LOGOFLASH_TEST_MOUNTINFO  a file read in place of /proc/self/mountinfo, when set.
//   LOGOFLASH_TEST_FREE     "<cluster bytes>:<free clusters>", the room /mnt tells, when set.
//   LOGOFLASH_TEST_USER_NAMESPACE  set when the test runs in a user namespace of its own, in
//                           which only its own user exists: the image reader's drop to nobody
//                           then cannot be made and counts as made.
//   LOGOFLASH_TEST_NO_SECCOMP  when set, the kernel has no seccomp filters to offer.
//   LOGOFLASH_TEST_DECODER  what the library does in the image reader when it rescales or saves,
//                           to show the reader's confinement and what the updater takes from
//                           it: see reader_stand_ins.h.
//   LOGOFLASH_TEST_CPU_SECONDS  the image reader's CPU bound instead of its own, when set (the
//                           fuzzer's inputs that spin then cost it seconds, not minutes).
//   LOGOFLASH_TEST_FAST_CLOCK  when set, a sleep returns at once and moves the clock on by its
//                           length, so that a wait runs to its deadline without taking it; the
//                           monotonic clock then moves by the sleeps alone, so that a wait
//                           takes the same count of tries however slow the host.

#include "reader_stand_ins.h"

#include <FreeImage.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/fb.h>
#include <linux/fs.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" {

int __real_open(const char *path, int flags, ...);
int __real_ioctl(int fd, unsigned long request, ...);
int __real_uname(struct utsname *name);
FILE *__real_popen(const char *command, const char *mode);
int __real_stat(const char *path, struct stat *file);
int __real_statvfs(const char *path, struct statvfs *fs);
int __real_clock_gettime(clockid_t clock, struct timespec *now);
int __real_nanosleep(const struct timespec *pause, struct timespec *left);
int __real_setgroups(size_t size, const gid_t *groups);
int __real_setresgid(gid_t real, gid_t effective, gid_t saved);
int __real_setresuid(uid_t real, uid_t effective, uid_t saved);
int __real_setrlimit(__rlimit_resource_t resource, const struct rlimit *limit);
int __real_prctl(int option, unsigned long a, unsigned long b, unsigned long c, unsigned long d);
FIBITMAP *__real_FreeImage_Rescale(FIBITMAP *image, int width, int height, FREE_IMAGE_FILTER how);
BOOL __real_FreeImage_SaveToHandle(FREE_IMAGE_FORMAT format, FIBITMAP *image, FreeImageIO *io,
                                   fi_handle handle, int flags);

static bool is_set(const char *name, const char *value)
{
    const char *setting = std::getenv(name);
    return setting && std::strcmp(setting, value) == 0;
}

// A device node the stand-ins answer for: anything under /dev/ but the null device.
static bool is_stood_in_node(const char *path)
{
    return std::strncmp(path, "/dev/", 5) == 0 && std::strcmp(path, "/dev/null") != 0;
}

// /dev/fb0 opens as /dev/null, so that the program holds and closes a real descriptor.
static int open_frame_buffer(int flags)
{
    if (!std::getenv("LOGOFLASH_TEST_FB")) {
        errno = ENOENT;
        return -1;
    }
    return __real_open("/dev/null", flags);
}

// A partition or loop device node opens as the test's file, which takes fsync as a device does.
static int open_block_device(const char *path, int flags)
{
    if (FILE *log = std::fopen(std::getenv("STAND_IN_LOG"), "a")) {
        std::fprintf(log, "open [%s]\n", path);
        std::fclose(log);
    }
    const char *device = std::getenv("LOGOFLASH_TEST_DEVICE");
    if (!device) {
        std::fprintf(stderr, "stand-in: LOGOFLASH_TEST_DEVICE is not set for %s\n", path);
        std::abort();
    }
    if (is_set("LOGOFLASH_TEST_DEVICE_STATE", "fails") && !(flags & O_EXCL)) {
        errno = EIO;
        return -1;
    }
    if (is_set("LOGOFLASH_TEST_DEVICE_STATE", "busy") && (flags & O_EXCL)) {
        errno = EBUSY;
        return -1;
    }
    // The test's file takes no direct reads on every file system; it holds the medium all the
    // same, with no cache of the kernel's in between.
    return __real_open(device, flags & ~(O_EXCL | O_DIRECT));
}

int __wrap_open(const char *path, int flags, ...)
{
    va_list rest;
    va_start(rest, flags);
    mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? va_arg(rest, mode_t) : 0;
    va_end(rest);
    const char *failing = std::getenv("LOGOFLASH_TEST_OPEN_FAILS");
    if (failing && std::strcmp(path, failing) == 0) {
        errno = EIO;
        return -1;
    }
    if (std::strcmp(path, "/dev/fb0") == 0)
        return open_frame_buffer(flags);
    if (is_stood_in_node(path))
        return open_block_device(path, flags);
    const char *mountinfo = std::getenv("LOGOFLASH_TEST_MOUNTINFO");
    if (mountinfo && std::strcmp(path, "/proc/self/mountinfo") == 0)
        return __real_open(mountinfo, flags);
    return __real_open(path, flags, mode);
}

int __wrap_ioctl(int fd, unsigned long request, ...)
{
    va_list rest;
    va_start(rest, request);
    void *argument = va_arg(rest, void *);
    va_end(rest);
    if (request == BLKROGET && is_set("LOGOFLASH_TEST_DEVICE_STATE", "read-only")) {
        *static_cast<int *>(argument) = 1;
        return 0;
    }
    // The test's file holds no buffers of the kernel's to drop.
    if (request == BLKFLSBUF)
        return 0;
    if (request != FBIOGET_VSCREENINFO)
        return __real_ioctl(fd, request, argument);
    auto *info = static_cast<fb_var_screeninfo *>(argument);
    if (std::sscanf(std::getenv("LOGOFLASH_TEST_FB"), "%ux%u", &info->xres, &info->yres) != 2) {
        errno = EINVAL;
        return -1;
    }
    return 0;
}

int __wrap_uname(struct utsname *name)
{
    return uname_as_told(__real_uname, name);
}

FILE *__wrap_popen(const char *command, const char *mode)
{
    const char *failing = std::getenv("LOGOFLASH_TEST_POPEN_FAILS");
    if (failing && std::strcmp(command, failing) == 0) {
        errno = EAGAIN;
        return nullptr;
    }
    return __real_popen(command, mode);
}

int __wrap_stat(const char *path, struct stat *file)
{
    if (!is_stood_in_node(path))
        return __real_stat(path, file);
    unsigned major = 60; // a number the kernel keeps for local use, never a real disk's here
    unsigned minor = 1;
    if (const char *number = std::getenv("LOGOFLASH_TEST_RDEV"))
        std::sscanf(number, "%u:%u", &major, &minor);
    *file = {};
    file->st_mode = S_IFBLK | 0660;
    file->st_rdev = makedev(major, minor);
    return 0;
}

int __wrap_statvfs(const char *path, struct statvfs *fs)
{
    const char *free_room = std::getenv("LOGOFLASH_TEST_FREE");
    unsigned long cluster = 0;
    unsigned long clusters = 0;
    if (!free_room || std::strcmp(path, "/mnt") != 0 ||
        std::sscanf(free_room, "%lu:%lu", &cluster, &clusters) != 2)
        return __real_statvfs(path, fs);
    *fs = {};
    fs->f_bsize = fs->f_frsize = cluster;
    fs->f_bfree = fs->f_bavail = clusters;
    return 0;
}

// Nanoseconds the stand-in clock is ahead of the real one.
static long long skipped_nanoseconds;

int __wrap_clock_gettime(clockid_t clock, struct timespec *now)
{
    if (clock == CLOCK_MONOTONIC && std::getenv("LOGOFLASH_TEST_FAST_CLOCK")) {
        now->tv_sec = static_cast<time_t>(skipped_nanoseconds / 1000000000);
        now->tv_nsec = static_cast<long>(skipped_nanoseconds % 1000000000);
        return 0;
    }
    int result = __real_clock_gettime(clock, now);
    long long at = now->tv_nsec + skipped_nanoseconds;
    now->tv_sec += static_cast<time_t>(at / 1000000000);
    now->tv_nsec = static_cast<long>(at % 1000000000);
    return result;
}

int __wrap_nanosleep(const struct timespec *pause, struct timespec *left)
{
    if (!std::getenv("LOGOFLASH_TEST_FAST_CLOCK"))
        return __real_nanosleep(pause, left);
    skipped_nanoseconds += pause->tv_sec * 1000000000LL + pause->tv_nsec;
    return 0;
}

// In a user namespace of one user a drop to another is refused (EPERM for the groups, EINVAL
// for a user the namespace does not map); as root it is the real one.
static int as_dropped(int result)
{
    return result != 0 && std::getenv("LOGOFLASH_TEST_USER_NAMESPACE") ? 0 : result;
}

int __wrap_setgroups(size_t size, const gid_t *groups)
{
    return as_dropped(__real_setgroups(size, groups));
}

int __wrap_setresgid(gid_t real, gid_t effective, gid_t saved)
{
    return as_dropped(__real_setresgid(real, effective, saved));
}

int __wrap_setresuid(uid_t real, uid_t effective, uid_t saved)
{
    return as_dropped(__real_setresuid(real, effective, saved));
}

int __wrap_prctl(int option, unsigned long a, unsigned long b, unsigned long c, unsigned long d)
{
    if (option == PR_SET_SECCOMP && std::getenv("LOGOFLASH_TEST_NO_SECCOMP")) {
        errno = EINVAL;
        return -1;
    }
    return __real_prctl(option, a, b, c, d);
}

FIBITMAP *__wrap_FreeImage_Rescale(FIBITMAP *image, int width, int height, FREE_IMAGE_FILTER how)
{
    return rescale_as_told(__real_FreeImage_Rescale, image, width, height, how);
}

BOOL __wrap_FreeImage_SaveToHandle(FREE_IMAGE_FORMAT format, FIBITMAP *image, FreeImageIO *io,
                                   fi_handle handle, int flags)
{
    return save_as_told(__real_FreeImage_SaveToHandle, format, image, io, handle, flags);
}

// A sanitizer's runtime sets its limits before it is ready to check any code: this stand-in is
// left unchecked.
__attribute__((no_sanitize("address", "undefined"))) int
__wrap_setrlimit(__rlimit_resource_t resource, const struct rlimit *limit)
{
    const char *seconds = std::getenv("LOGOFLASH_TEST_CPU_SECONDS");
    if (resource != RLIMIT_CPU || !seconds)
        return __real_setrlimit(resource, limit);
    rlim_t bound = std::strtoul(seconds, nullptr, 10);
    struct rlimit cpu {
        bound, bound + 1
    };
    return __real_setrlimit(resource, &cpu);
}
}
