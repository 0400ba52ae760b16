// What crosses between root's side of the conversion and the image reader's child: the job it
// is given, the numbered answer it sends back, and the descriptors it keeps. The child runs
// read_image_confined and nothing after it; see reader.cpp, and reader_filter.h for its filter.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

// What the child that reads the image is asked for: the image's size (-n), or its logo of
// `width` x `height` turned by `angle` degrees, reduced to 24 bits where the kernel asks for it.
struct image_job {
    bool measure_only;
    int width;
    int height;
    double angle;
    bool only_24_bits;
};

// How the child's work ended: done, or the step of the conversion that failed.
enum class image_outcome : int32_t {
    done,
    unknown_format,
    not_loaded,
    not_reduced,
    not_rotated,
    not_rescaled,
    not_saved,
};

// The child's answer; the logo is the first `bmp_bytes` of its room. Numbers only: nothing
// the child says can name a path or a command.
struct image_report {
    uint32_t magic;
    image_outcome outcome;
    int32_t width; // the image's size, once loaded
    int32_t height;
    int32_t odd_depth; // 1: the image is neither 24 nor 32 bits, which the parent warns of
    uint32_t bmp_bytes;
};

constexpr uint32_t report_magic = 0x6f676f6c; // "logo"

// The descriptors the child keeps: standard error, a pipe to the parent that passes the libraries'
// own messages on as plain text, the input, the answer and the logo's room.
constexpr int confined_input_fd = 3;
constexpr int confined_report_fd = 4;
constexpr int confined_logo_fd = 5;

// The child, in the process just forked: does `job` on the image at `path`, writes the logo into
// the room open on `room_file` (at most `room_size` bytes; -1 for no room), sends its report on
// `report`, its messages on `messages`, and ends.
[[noreturn]] void read_image_confined(const char *path, const image_job &job, int room_file,
                                      size_t room_size, int report, int messages);

// The steps of the child's work that the benchmark also runs in a process of its own.

// A file that the library reads or writes through the child's callbacks: the image's bytes in
// memory, or the logo's room, written through its descriptor.
struct image_file {
    unsigned char *bytes; // the bytes read; null for a file written
    size_t size;
    size_t room; // the bytes there is space for: the size, for a file that is only read
    size_t at;
    int fd = -1; // the file written
};

// The size of the regular file open on `fd`; -1 for anything else.
off_t regular_size(int fd);

// The input's bytes, mapped or read whole; false when they cannot be had.
bool take_input(int fd, off_t file_size, unsigned char *&bytes, size_t &size);

// The child's work on the file's bytes (null when it could not be read): identify, load, and
// measure or make the logo into `bmp`.
image_outcome read_image(image_file *content, const char *path, const image_job &job,
                         image_report &report, image_file *bmp);
