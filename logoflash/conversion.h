// The conversion on root's side: the image read and the logo made by the confined child
// (reader.h), its answer checked, and the logo saved as /run/bootlogo.bmp.
#pragma once

#include "options.h"
#include "reader.h"

#include <cstddef>
#include <string>
#include <string_view>

// Room for the logo: an unnamed file that the confined child writes the BMP into, at most `size`
// bytes of it, and that this process reads only once the child has ended and nothing can change
// it any more. The file is made in /run, so that once checked it becomes /run/bootlogo.bmp as it
// is: the logo is never copied on its way from the child to the file. Where /run takes no
// unnamed file (read-only, or a file system without them) the file is in memory alone, and the
// checked logo is written out. Empty when no logo is asked for, or when no file can be had,
// which then fails the save.
struct logo_room {
    int file = -1;
    size_t size = 0;
    bool in_run = false;
    const unsigned char *logo = nullptr; // the logo, mapped once the child has ended
    size_t logo_size = 0;
};

logo_room make_logo_room(size_t size);
void release_logo_room(logo_room &room);

// The largest logo there can be for `panel`: its size at 32 bits, with headers and a full
// palette.
size_t largest_logo(const panel_size &panel);

// The logo the child wrote, its first `size` bytes; empty when the file is shorter, as a child
// that says more than it wrote would make it, or cannot be mapped.
std::string_view map_logo(logo_room &room, size_t size);

// What the child wrote on its standard error, as plain text: printable characters, tabs and line
// ends kept, every other byte (an escape sequence's among them) shown as '?', at most
// reader_messages_kept bytes of it; `dropped` counts what came after.
constexpr size_t reader_messages_kept = 64 * 1024;

struct reader_messages {
    std::string text;
    size_t dropped = 0;
};

// Adds `size` bytes of the child's messages.
void take_messages(reader_messages &messages, const char *data, size_t size);

// The messages as this process writes them: the text, ended by a line end, and a line saying how
// much was dropped, if anything was.
std::string told_messages(const reader_messages &messages);

// Has the confined child do `job` on the image at `path`, a logo written into `room`. True
// when the child sent a well-formed report and ended of its own accord; `bmp` is then the logo
// the report announced, read from the room.
bool run_confined(const char *path, const image_job &job, logo_room &room, image_report &report,
                  std::string_view &bmp);

// Whether `bmp` is the logo that `job` asked for.
bool is_expected_bmp(std::string_view bmp, const image_job &job);

// How a conversion ended: the logo saved as /run/bootlogo.bmp, or the step that failed.
enum class conversion_end {
    saved,
    reader_failed, // the child crashed, was killed, or answered out of form
    outcome,       // the child told of its own failure: see the report's outcome
    not_expected,  // the child's BMP is not the logo that was asked for
    not_saved,
};

struct conversion {
    conversion_end end;
    image_report report;
};

// The conversion's tail: the child run on the image at `path`, its report given to `tell` (when
// not null) as soon as it is in, its BMP checked, then saved.
conversion convert_confined(const char *path, const image_job &job, logo_room &room,
                            void (*tell)(const image_report &report) = nullptr);

// The tail after the reader: the BMP `bmp` that a reader answered with `report` checked, then
// saved from `room`.
conversion_end take_logo(const image_report &report, std::string_view bmp, const image_job &job,
                         const logo_room &room);

// Sets `width` and `height` from the image at `path`, or stops the run.
void get_image_resolution(const char *path, int &width, int &height);

// Writes the image at `path` as the logo `job` asks for, /run/bootlogo.bmp, its room sized for
// `panel`; 0 on success, 1 on failure. An unknown format stops the run.
int convert_image(const char *path, const image_job &job, const panel_size &panel);
