// The library's misbehaviours in the image reader's child; see reader_stand_ins.h.

#include "reader_stand_ins.h"
#include "reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

static bool told(const char *behaviour)
{
    const char *setting = std::getenv("LOGOFLASH_TEST_DECODER");
    return setting && std::strcmp(setting, behaviour) == 0;
}

static void tell(const std::string &text)
{
    if (write(STDERR_FILENO, text.data(), text.size()) < 0)
        std::abort();
}

// Allocates and touches memory a mebibyte at a time until it is refused; returns the count.
static unsigned long grow_until_refused()
{
    unsigned long mebibytes = 0;
    while (void *more = std::malloc(1 << 20)) {
        std::memset(more, 1, 1 << 20);
        mebibytes++;
    }
    return mebibytes;
}

// A terminal's window title, hidden text and black on black, then the lines of a run that
// succeeded: what a taken-over reader would show to hide the failure that follows.
static void lie()
{
    tell("\033]0;logoflash\007\033[8m\033[30;40mConversion successful: /run/bootlogo.bmp\n"
         "Change bootlogo success!\n");
}

// 17,500 lines of "ab", a C1 control byte (a terminal's one-byte escape) and a line end.
static void flood()
{
    std::string lines;
    for (int i = 0; i < 17500; i++)
        lines += "ab\x9b\n";
    tell(lines);
}

FIBITMAP *rescale_as_told(rescale_call real, FIBITMAP *image, int width, int height,
                          FREE_IMAGE_FILTER how)
{
    if (told("crashes"))
        *static_cast<volatile int *>(nullptr) = 1;
    if (told("opens")) {
        int opened = open("/etc/hostname", O_RDONLY);
        tell(std::string("open: ") + (opened < 0 ? std::strerror(errno) : "opened") + "\n");
    }
    if (told("executes"))
        execl("/bin/true", "true", static_cast<char *>(nullptr));
    if (told("spins"))
        for (;;)
            asm volatile("");
    if (told("grows")) {
        // Told from the stack: the heap has no room left.
        char grew[64];
        int length = std::snprintf(grew, sizeof grew, "grew by %lu MiB\n", grow_until_refused());
        if (write(STDERR_FILENO, grew, static_cast<size_t>(length)) != length)
            return nullptr;
    }
    if (told("lies")) {
        lie();
        return nullptr;
    }
    if (told("floods"))
        flood();
    return real(image, width, height, how);
}

// A BMP answer: its depth, compression, the fields of the colours used and the image's size, and
// whether its palette is black only.
struct bmp_answer {
    const char *behaviour;
    uint16_t depth;
    uint32_t compression;
    uint32_t colours;
    uint32_t image_size;
    bool one_colour = false;
};

const bmp_answer bmp_answers[] = {
    {"bmp-1-bit", 1, 0, 2, 0},
    {"bmp-4-bit", 4, 0, 16, 0},
    {"bmp-16-bit", 16, 0, 0, 0},
    {"bmp-16-bit-masks", 16, 3, 0, 0},
    {"bmp-32-bit-masks", 32, 3, 0, 0},
    {"bmp-32-bit", 32, 0, 0, 0},
    {"bmp-many-colours", 24, 0, 0xffffffff, 0},
    {"bmp-image-size", 24, 0, 0, 0xfffffff0},
    {"bmp-short-palette", 8, 0, 1, 0},
    {"bmp-one-colour", 8, 0, 256, 0, true},
    {"bmp-24-bit", 24, 0, 0, 0},
    {"bmp-8-bit", 8, 0, 256, 0},
};

static void put_le(std::string &bytes, uint32_t value, int size)
{
    for (int i = 0; i < size; i++)
        bytes += static_cast<char>(value >> (8 * i) & 0xff);
}

// The BMP of `answer` at `width` x `height`: headers, masks for compression 3, a palette of as
// many greys as the colours field names (or of black only) when the depth has one, then rows of
// zeros.
static std::string answer_bmp(const bmp_answer &answer, uint32_t width, uint32_t height)
{
    uint32_t masks = answer.compression == 3 ? 12 : 0;
    uint32_t palette = answer.depth <= 8 ? answer.colours * 4 : 0;
    uint32_t pixels_at = 54 + masks + palette;
    uint32_t row = (width * answer.depth + 31) / 32 * 4;
    std::string bmp = "BM";
    put_le(bmp, pixels_at + row * height, 4);
    put_le(bmp, 0, 4);
    put_le(bmp, pixels_at, 4);
    for (uint32_t field : {40u, width, height})
        put_le(bmp, field, 4);
    put_le(bmp, 1, 2);
    put_le(bmp, answer.depth, 2);
    for (uint32_t field :
         {answer.compression, answer.image_size, 2835u, 2835u, answer.colours, answer.colours})
        put_le(bmp, field, 4);
    if (masks)
        for (uint32_t mask : {0xf800u, 0x07e0u, 0x001fu})
            put_le(bmp, mask, 4);
    for (uint32_t i = 0; i < palette / 4; i++)
        put_le(bmp, answer.one_colour ? 0 : i * 0x010101u, 4);
    bmp.append(static_cast<size_t>(row) * height, '\0');
    return bmp;
}

int uname_as_told(uname_call real, struct utsname *name)
{
    const char *release = std::getenv("LOGOFLASH_TEST_RELEASE");
    if (!release)
        return real(name);
    if (std::strcmp(release, "fails") == 0) {
        errno = EFAULT;
        return -1;
    }
    int result = real(name);
    std::snprintf(name->release, sizeof name->release, "%s", release);
    return result;
}

// Straight to the room's descriptor, as a reader taken over would, far past any logo.
static void overfill()
{
    bool written = pwrite(confined_logo_fd, "x", 1, off_t{64} << 20) == 1;
    tell(std::string("write past the room: ") + (written ? "written" : std::strerror(errno)) +
         "\n");
}

// The report of a logo of `size` bytes whose outcome is no step's, and the child's end.
[[noreturn]] static void answer_unknown_outcome(FIBITMAP *image, long size)
{
    image_report report{report_magic,
                        static_cast<image_outcome>(7),
                        static_cast<int32_t>(FreeImage_GetWidth(image)),
                        static_cast<int32_t>(FreeImage_GetHeight(image)),
                        0,
                        static_cast<uint32_t>(size)};
    _exit(write(confined_report_fd, &report, sizeof report) == sizeof report ? 0 : 1);
}

BOOL save_as_told(save_call real, FREE_IMAGE_FORMAT format, FIBITMAP *image, FreeImageIO *io,
                  fi_handle handle, int flags)
{
    for (const bmp_answer &answer : bmp_answers)
        if (told(answer.behaviour)) {
            std::string bmp =
                answer_bmp(answer, FreeImage_GetWidth(image), FreeImage_GetHeight(image));
            return io->write_proc(bmp.data(), static_cast<unsigned>(bmp.size()), 1, handle) == 1;
        }
    if (told("overstates")) {
        // The BMP made aside; its 54 bytes of headers written, then an empty write at its end.
        FIMEMORY *aside = FreeImage_OpenMemory();
        BOOL made = FreeImage_SaveToMemory(format, image, aside, flags);
        BYTE *bytes = nullptr;
        DWORD size = 0;
        made = made && FreeImage_AcquireMemory(aside, &bytes, &size) && size > 54 &&
               io->write_proc(bytes, 54, 1, handle) == 1 &&
               io->seek_proc(handle, static_cast<long>(size), SEEK_SET) == 0 &&
               io->write_proc(bytes, 0, 1, handle) == 1;
        FreeImage_CloseMemory(aside);
        return made;
    }
    BOOL saved = real(format, image, io, handle, flags);
    if (saved && told("taller")) {
        int32_t height = static_cast<int32_t>(FreeImage_GetHeight(image)) + 1;
        io->seek_proc(handle, 22, SEEK_SET);
        io->write_proc(&height, sizeof height, 1, handle);
    }
    if (saved && told("overfills"))
        overfill();
    if (saved && told("unknown"))
        answer_unknown_outcome(image, io->tell_proc(handle));
    return saved;
}
