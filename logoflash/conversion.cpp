// The conversion on root's side: the confined child started on the image (reader.cpp), its
// answer received within its time, checked (bmp_check.cpp) and the logo saved as
// /run/bootlogo.bmp. Nothing the child sends is trusted: it is as hostile as the image.

#include "conversion.h"

#include "io.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <ctime>

// A child that does not end, busy or blocked, is killed after this wall time; its CPU time and
// memory are bounded in reader.cpp, from the same measures of the largest photographs.
constexpr int confined_wall_seconds = 90;

logo_room make_logo_room(size_t size)
{
    logo_room room;
    if (size == 0)
        return room;
    room.file = open("/run", O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
    room.in_run = room.file >= 0;
    if (!room.in_run)
        room.file = memfd_create("bootlogo.bmp", MFD_CLOEXEC);
    if (room.file >= 0)
        room.size = size;
    return room;
}

std::string_view map_logo(logo_room &room, size_t size)
{
    struct stat file {};
    if (fstat(room.file, &file) != 0 || file.st_size < static_cast<off_t>(size))
        return {};
    void *logo = mmap(nullptr, size, PROT_READ, MAP_SHARED, room.file, 0);
    if (logo == MAP_FAILED)
        return {};
    room.logo = static_cast<const unsigned char *>(logo);
    room.logo_size = size;
    return {static_cast<const char *>(logo), size};
}

void release_logo_room(logo_room &room)
{
    if (room.logo)
        munmap(const_cast<unsigned char *>(room.logo), room.logo_size);
    if (room.file >= 0)
        close(room.file);
    room = {};
}

// Reads at most `size` bytes from the child's pipe, waiting until `deadline` (CLOCK_MONOTONIC)
// at most: the count read, 0 at the end of the pipe, -1 for an error or a deadline passed.
static ssize_t read_by(int fd, void *data, size_t size, const timespec &deadline)
{
    for (;;) {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        long long left =
            (deadline.tv_sec - now.tv_sec) * 1000LL + (deadline.tv_nsec - now.tv_nsec) / 1000000;
        pollfd ready{fd, POLLIN, 0};
        if (left <= 0 || poll(&ready, 1, static_cast<int>(left)) <= 0)
            return -1;
        ssize_t got = read(fd, data, size);
        if (got >= 0 || errno != EINTR)
            return got;
    }
}

// Reads exactly `size` bytes from the child's pipe by `deadline`; false when it sends fewer.
static bool receive(int fd, void *data, size_t size, const timespec &deadline)
{
    auto *at = static_cast<unsigned char *>(data);
    while (size > 0) {
        ssize_t got = read_by(fd, at, size, deadline);
        if (got <= 0)
            return false;
        at += got;
        size -= static_cast<size_t>(got);
    }
    return true;
}

// Has the confined child do `job` on the image at `path`, a logo written into `room`. True
// when the child sent a well-formed report (for a logo one that fits the room), and nothing more,
// and then ended of its own accord; the report is left in `report`, and `bmp` is the logo the
// report announced, read from the room now that the child is gone. A child that crashes, is
// killed by its bounds, outlives its time or sends anything else gives false.
bool run_confined(const char *path, const image_job &job, logo_room &room, image_report &report,
                  std::string_view &bmp)
{
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0)
        return false;
    // The child must not write the parent's buffered lines a second time.
    fflush(stdout);
    pid_t child = fork();
    if (child == 0) {
        close(ends[0]);
        read_image_confined(path, job, room.file, room.size, ends[1]);
    }
    close(ends[1]);
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += confined_wall_seconds;
    bool whole = child > 0 && receive(ends[0], &report, sizeof report, deadline) &&
                 report.magic == report_magic && report.bmp_bytes <= room.size;
    char more = 0;
    bool ended = whole && read_by(ends[0], &more, 1, deadline) == 0;
    close(ends[0]);
    if (child < 0)
        return false;
    if (!ended)
        kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    if (!ended || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return false;
    if (report.bmp_bytes > 0) {
        bmp = map_logo(room, report.bmp_bytes);
        return !bmp.empty();
    }
    return true;
}

size_t largest_logo(const panel_size &panel)
{
    return static_cast<size_t>(panel.width) * static_cast<size_t>(panel.height) * 4 + 54 + 12 +
           256 * 4;
}

// The image is read by the confined child.
void get_image_resolution(const char *path, int &width, int &height)
{
    image_job job{true, 0, 0, 0, false};
    image_report report{};
    std::string_view none;
    logo_room no_room;
    if (!run_confined(path, job, no_room, report, none))
        pabort("Failed to load image");
    if (report.outcome == image_outcome::unknown_format)
        pabort("Unknown image format");
    if (report.outcome != image_outcome::done)
        pabort("Failed to load image");
    width = report.width;
    height = report.height;
    printf("The resolution of %s is: %d x %d\n", path, width, height);
}

// Makes the checked logo `bmp`, in `room`, /run/bootlogo.bmp; false when it cannot be saved
// whole. A room in /run is cut to the logo and takes the name; otherwise the logo is written out.
static bool save_logo(const logo_room &room, std::string_view bmp)
{
    if (room.in_run) {
        char room_path[32];
        snprintf(room_path, sizeof room_path, "/proc/self/fd/%d", room.file);
        if (ftruncate(room.file, static_cast<off_t>(bmp.size())) != 0 ||
            (unlink("/run/bootlogo.bmp") != 0 && errno != ENOENT))
            return false;
        return linkat(AT_FDCWD, room_path, AT_FDCWD, "/run/bootlogo.bmp", AT_SYMLINK_FOLLOW) == 0;
    }
    int fd = open("/run/bootlogo.bmp", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0)
        return false;
    bool written = write_whole(fd, bmp.data(), bmp.size());
    return close(fd) == 0 && written;
}

// The BMP is saved only once it is found to be the logo that was asked for.
conversion_end take_logo(const image_report &report, std::string_view bmp, const image_job &job,
                         const logo_room &room)
{
    if (report.outcome != image_outcome::done)
        return conversion_end::outcome;
    if (!is_expected_bmp(bmp, job))
        return conversion_end::not_expected;
    return save_logo(room, bmp) ? conversion_end::saved : conversion_end::not_saved;
}

conversion convert_confined(const char *path, const image_job &job, logo_room &room,
                            void (*tell)(const image_report &report))
{
    conversion made{conversion_end::reader_failed, {}};
    std::string_view bmp;
    if (!run_confined(path, job, room, made.report, bmp))
        return made;
    // Told before the save, whose calls would change the errno of the perror lines.
    if (tell)
        tell(made.report);
    made.end = take_logo(made.report, bmp, job, room);
    return made;
}

// What the child's report tells the user before the logo is saved: an unknown format stops the
// run.
static void tell_report(const image_report &report)
{
    if (report.outcome == image_outcome::unknown_format)
        pabort("Unknown image format");
    if (report.odd_depth)
        perror("The bit depth of input image is not 24 or 32");
}

// The step of the child's work that failed; 1, the run's status for it.
static int tell_failed_step(image_outcome outcome, const char *path)
{
    switch (outcome) {
    case image_outcome::not_reduced:
        printf("Convert to 24 bit depth failed");
        break;
    case image_outcome::not_rotated:
        puts("Failed to rotate the picture");
        break;
    case image_outcome::not_rescaled:
        puts("Failed to rescale image");
        break;
    case image_outcome::not_saved:
        puts("Failed to save image as BMP");
        break;
    case image_outcome::done:
    case image_outcome::unknown_format:
    case image_outcome::not_loaded:
        printf("Failed to load image: %s\n", path);
        break;
    }
    return 1;
}

int convert_image(const char *path, const image_job &job, const panel_size &panel)
{
    logo_room room = make_logo_room(largest_logo(panel));
    conversion made = convert_confined(path, job, room, tell_report);
    release_logo_room(room);
    switch (made.end) {
    case conversion_end::saved:
        puts("Conversion successful: /run/bootlogo.bmp");
        return 0;
    case conversion_end::outcome:
        return tell_failed_step(made.report.outcome, path);
    case conversion_end::not_saved:
        puts("Failed to save image as BMP");
        return 1;
    case conversion_end::reader_failed:
    case conversion_end::not_expected:
        break;
    }
    printf("Failed to load image: %s\n", path);
    return 1;
}
