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

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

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

void take_messages(reader_messages &messages, const char *data, size_t size)
{
    size_t room = reader_messages_kept - std::min(messages.text.size(), reader_messages_kept);
    size_t kept = std::min(size, room);
    for (size_t i = 0; i < kept; i++) {
        unsigned char c = static_cast<unsigned char>(data[i]);
        bool plain = (c >= 0x20 && c < 0x7f) || c == '\t' || c == '\n';
        messages.text += plain ? static_cast<char>(c) : '?';
    }
    messages.dropped += size - kept;
}

std::string told_messages(const reader_messages &messages)
{
    std::string told = messages.text;
    if (!told.empty() && told.back() != '\n')
        told += '\n';
    if (messages.dropped > 0)
        told += "The image reader's messages were cut short: " + std::to_string(messages.dropped) +
                " more bytes dropped\n";
    return told;
}

// Milliseconds from now until `deadline` (CLOCK_MONOTONIC), 0 once it has passed.
static int milliseconds_until(const timespec &deadline)
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    long long left =
        (deadline.tv_sec - now.tv_sec) * 1000LL + (deadline.tv_nsec - now.tv_nsec) / 1000000;
    return static_cast<int>(std::clamp(left, 0LL, static_cast<long long>(INT32_MAX)));
}

// Reads what the child sends, as it comes, until it has closed both pipes or `deadline` passes:
// its report, exactly, on `report_fd`, and its messages on `messages_fd`. Both are drained
// together, so that a child that writes many messages is never held up before its report.
// False when the report is short or followed by anything, or the deadline passes.
static bool receive_answer(int report_fd, int messages_fd, image_report &report,
                           reader_messages &messages, const timespec &deadline)
{
    // One byte more than the report, to see a report that is followed by anything.
    unsigned char answer[sizeof report + 1];
    size_t received = 0;
    pollfd ends[2] = {{report_fd, POLLIN, 0}, {messages_fd, POLLIN, 0}};
    while (ends[0].fd >= 0 || ends[1].fd >= 0) {
        int left = milliseconds_until(deadline);
        int ready = left > 0 ? poll(ends, 2, left) : 0;
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return false;
        if (ends[0].revents) {
            ssize_t got = read(report_fd, answer + received, sizeof answer - received);
            if (got < 0 && errno != EINTR)
                return false;
            if (got == 0)
                ends[0].fd = -1;
            received += got > 0 ? static_cast<size_t>(got) : 0;
            if (received > sizeof report)
                return false;
        }
        if (ends[1].revents) {
            char data[4096];
            ssize_t got = read(messages_fd, data, sizeof data);
            if (got > 0)
                take_messages(messages, data, static_cast<size_t>(got));
            else if (got == 0 || errno != EINTR)
                ends[1].fd = -1;
        }
    }
    if (received != sizeof report)
        return false;
    memcpy(&report, answer, sizeof report);
    return true;
}

// Whether the report is one a child can honestly send: its marker, an outcome this side knows,
// and for a logo one that fits the room.
static bool is_well_formed(const image_report &report, const logo_room &room)
{
    return report.magic == report_magic && report.outcome >= image_outcome::done &&
           report.outcome <= image_outcome::not_saved && report.bmp_bytes <= room.size;
}

// Has the confined child do `job` on the image at `path`, a logo written into `room`. True
// when the child sent a well-formed report, and nothing more, and then ended of its own accord;
// the report is left in `report`, and `bmp` is the logo the report announced, read from the
// room now that the child is gone. A child that crashes, is killed by its bounds, outlives its
// time or sends anything else gives false. What the child wrote on its standard error is
// written on this process's own, as plain text, once the child has ended.
bool run_confined(const char *path, const image_job &job, logo_room &room, image_report &report,
                  std::string_view &bmp)
{
    int ends[2];
    int messages[2];
    if (pipe2(ends, O_CLOEXEC) != 0)
        return false;
    if (pipe2(messages, O_CLOEXEC) != 0) {
        close(ends[1]);
        close(ends[0]);
        return false;
    }
    // The child must not write the parent's buffered lines a second time.
    fflush(stdout);
    pid_t child = fork();
    if (child == 0) {
        close(ends[0]);
        close(messages[0]);
        read_image_confined(path, job, room.file, room.size, ends[1], messages[1]);
    }
    close(ends[1]);
    close(messages[1]);
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += confined_wall_seconds;
    reader_messages told;
    bool ended = child > 0 && receive_answer(ends[0], messages[0], report, told, deadline) &&
                 is_well_formed(report, room);
    close(messages[0]);
    close(ends[0]);
    if (child < 0)
        return false;
    if (!ended)
        kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    std::string text = told_messages(told);
    write_whole(STDERR_FILENO, text.data(), text.size());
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
    return static_cast<size_t>(panel.width) * static_cast<size_t>(panel.height) * 4 + 54 + 256 * 4;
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
