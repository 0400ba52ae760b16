// Link-time stand-ins (-Wl,--wrap) for what the host cannot give as the board does: the frame
// buffer device, the partition's device node, the kernel's release and a shell pipe that cannot
// be started. Linked into the
// test build of logoflash only; the test harness sets the answers in the environment:
//   LOGOFLASH_TEST_FB       "<xres>x<yres>" answers FBIOGET_VSCREENINFO, "fails" makes it fail;
//                           unset, /dev/fb0 does not exist.
//   LOGOFLASH_TEST_RELEASE  the release text uname gives, or "fails" to make uname fail;
//                           unset, the host's own.
//   LOGOFLASH_TEST_POPEN_FAILS  the one command popen does not start (as with no process left).
//   LOGOFLASH_TEST_DEVICE   a regular file that every other device node under /dev/ opens as,
//                           each open logged to STAND_IN_LOG as "open [node]"; "fails" makes
//                           such an open fail.
//   LOGOFLASH_TEST_OPEN_FAILS  a path whose open fails with EIO, as a flush of a directory
//                           whose medium went away.

#include <fcntl.h>
#include <linux/fb.h>
#include <sys/utsname.h>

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
    if (std::strcmp(device, "fails") == 0) {
        errno = EIO;
        return -1;
    }
    return __real_open(device, flags);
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
    if (std::strncmp(path, "/dev/", 5) == 0 && std::strcmp(path, "/dev/null") != 0)
        return open_block_device(path, flags);
    return __real_open(path, flags, mode);
}

int __wrap_ioctl(int fd, unsigned long request, ...)
{
    va_list rest;
    va_start(rest, request);
    void *argument = va_arg(rest, void *);
    va_end(rest);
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
    const char *release = std::getenv("LOGOFLASH_TEST_RELEASE");
    if (!release)
        return __real_uname(name);
    if (std::strcmp(release, "fails") == 0) {
        errno = EFAULT;
        return -1;
    }
    int result = __real_uname(name);
    std::snprintf(name->release, sizeof name->release, "%s", release);
    return result;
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
}
