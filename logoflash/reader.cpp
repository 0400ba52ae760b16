// Everything in this file runs in the image reader's child, the process run_confined forks.
// read_image_confined opens the image while still root, then keeps its descriptors, bounds
// itself, gives up root and installs the filter in reader_filter.cpp before it reads a byte of
// the image: every line it runs after that, and every line of the library and of the callbacks
// it calls, runs as nobody under the filter. A call that is not on the filter's list kills the
// child: a helper used here (of this file, of io.h, or of a library) that needs one more system
// call needs its line in reader_filter.cpp, and a row in the filter's test
// (logoflash/tests/unit_filter_test.cpp).

#include "reader.h"
#include "io.h"
#include "reader_filter.h"

#include <FreeImage.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

// Owns one FreeImage bitmap. replace() hands the picture on to the next step's copy and drops
// the one before at once, so that a huge input is held twice at most, never four times.
using bitmap = std::unique_ptr<FIBITMAP, decltype(&FreeImage_Unload)>;

static bitmap own(FIBITMAP *image)
{
    return bitmap(image, FreeImage_Unload);
}

static bool replace(bitmap &image, FIBITMAP *next)
{
    if (!next)
        return false;
    image.reset(next);
    return true;
}

// The library's memory stream copies a read of n items item by item: for a JPEG, whose decoder
// reads n single bytes at a time, that costs a tenth of the whole conversion. These callbacks
// copy each read at once and otherwise behave as that stream does: a short read takes what is
// left and ends at the end, a seek anywhere not before the start succeeds. A write lands at the
// position and may extend the file, but never past its room: one that would fails whole, and
// with it the save.
static unsigned DLL_CALLCONV read_image_file(void *buffer, unsigned size, unsigned count,
                                             fi_handle handle)
{
    auto &file = *static_cast<image_file *>(handle);
    size_t left = file.bytes && file.at < file.size ? file.size - file.at : 0;
    size_t items = size ? std::min<size_t>(count, left / size) : count;
    size_t copied = items < count ? left : items * size;
    if (copied > 0)
        memcpy(buffer, file.bytes + file.at, copied);
    file.at += copied;
    return static_cast<unsigned>(items);
}

static unsigned DLL_CALLCONV write_image_file(void *buffer, unsigned size, unsigned count,
                                              fi_handle handle)
{
    auto &file = *static_cast<image_file *>(handle);
    size_t bytes = size_t{size} * count;
    if (file.at > file.room || bytes > file.room - file.at ||
        !write_whole(file.fd, buffer, bytes, static_cast<off_t>(file.at)))
        return 0;
    file.at += bytes;
    file.size = std::max(file.size, file.at);
    return count;
}

static int DLL_CALLCONV seek_image_file(fi_handle handle, long offset, int origin)
{
    auto &file = *static_cast<image_file *>(handle);
    long base = 0;
    if (origin == SEEK_CUR)
        base = static_cast<long>(file.at);
    else if (origin == SEEK_END)
        base = static_cast<long>(file.size);
    else if (origin != SEEK_SET)
        return -1;
    if (offset < -base)
        return -1;
    file.at = static_cast<size_t>(base + offset);
    return 0;
}

static long DLL_CALLCONV tell_image_file(fi_handle handle)
{
    return static_cast<long>(static_cast<image_file *>(handle)->at);
}

static FreeImageIO image_file_io{read_image_file, write_image_file, seek_image_file,
                                 tell_image_file};

// The format from the file's content, or from its name's extension when the content is not
// recognised (or could not be read); FIF_UNKNOWN when neither tells.
static FREE_IMAGE_FORMAT identify_format(image_file *content, const char *path)
{
    FREE_IMAGE_FORMAT format =
        content ? FreeImage_GetFileTypeFromHandle(&image_file_io, content, 0) : FIF_UNKNOWN;
    if (format == FIF_UNKNOWN)
        format = FreeImage_GetFIFFromFilename(path);
    return format;
}

// Samples wider than 8 bits (16 bits a channel, 16-bit grey, floats) make a BMP that no
// bootloader shows, so such images always go to 24 bits; a 32-bit image does where the kernel
// asks for it (`only_24_bits`).
static bool needs_24_bits(FIBITMAP *image, bool only_24_bits)
{
    if (FreeImage_GetImageType(image) != FIT_BITMAP)
        return true;
    return only_24_bits && FreeImage_GetBPP(image) == 32;
}

// A 24-bit copy of the image. 16-bit channels convert directly; float colour is tone-mapped;
// grey and float grey samples are first scaled to 8-bit grey. Null when the library converts
// none of these ways.
static FIBITMAP *to_24_bits(FIBITMAP *image)
{
    FREE_IMAGE_TYPE type = FreeImage_GetImageType(image);
    if (type == FIT_BITMAP || type == FIT_RGB16 || type == FIT_RGBA16)
        return FreeImage_ConvertTo24Bits(image);
    if (type == FIT_RGBF || type == FIT_RGBAF)
        return FreeImage_ToneMapping(image, FITMO_DRAGO03, 0, 0);
    bitmap standard = own(FreeImage_ConvertToStandardType(image, TRUE));
    return standard ? FreeImage_ConvertTo24Bits(standard.get()) : nullptr;
}

// The logo from the loaded image: reduce the depth, turn counter-clockwise by `angle` degrees
// (in [0, 360); uncovered corners get the library's background), bring to exactly width x
// height whatever the proportions after the turn, encode as BMP into `bmp`.
static image_outcome make_logo(bitmap &logo, const image_job &job, image_file *bmp)
{
    if (needs_24_bits(logo.get(), job.only_24_bits) && !replace(logo, to_24_bits(logo.get())))
        return image_outcome::not_reduced;
    // A turn by nothing would only copy the picture.
    if (job.angle != 0 && !replace(logo, FreeImage_Rotate(logo.get(), job.angle, NULL)))
        return image_outcome::not_rotated;
    if (!replace(logo, FreeImage_Rescale(logo.get(), job.width, job.height, FILTER_BILINEAR)))
        return image_outcome::not_rescaled;
    // Rescaling a palette or grey image with transparency gives 32 bits, which the kernel's rule
    // reduces like any other 32-bit picture: the logo saved is the one the rule applies to.
    if (needs_24_bits(logo.get(), job.only_24_bits) && !replace(logo, to_24_bits(logo.get())))
        return image_outcome::not_reduced;
    if (!FreeImage_SaveToHandle(FIF_BMP, logo.get(), &image_file_io, bmp, BMP_DEFAULT))
        return image_outcome::not_saved;
    return image_outcome::done;
}

// The child's work on the file's bytes (null when it could not be read): identify, load, and
// measure or make the logo. Where the format can tell its size without decoding the pixels, a
// measure reads only the header.
image_outcome read_image(image_file *content, const char *path, const image_job &job,
                         image_report &report, image_file *bmp)
{
    FREE_IMAGE_FORMAT format = identify_format(content, path);
    if (format == FIF_UNKNOWN)
        return image_outcome::unknown_format;
    int flags = job.measure_only && FreeImage_FIFSupportsNoPixels(format) ? FIF_LOAD_NOPIXELS : 0;
    bitmap image =
        own(content ? FreeImage_LoadFromHandle(format, &image_file_io, content, flags) : nullptr);
    if (!image)
        return image_outcome::not_loaded;
    report.width = static_cast<int32_t>(FreeImage_GetWidth(image.get()));
    report.height = static_cast<int32_t>(FreeImage_GetHeight(image.get()));
    unsigned depth = FreeImage_GetBPP(image.get());
    report.odd_depth = depth != 24 && depth != 32;
    return job.measure_only ? image_outcome::done : make_logo(image, job, bmp);
}

// The bounds of the child, from the largest photographs a board is given (6000 x 4000) on the
// emulated board, whose processor is slower than the board's own: their conversion there takes
// up to 18 s of CPU (a PNG; a JPEG turned by 90 degrees 12 s) and 310 MB (the file, the picture
// and its turned copy). A child that does not end, busy or blocked, is killed after its wall
// time (conversion.cpp).
constexpr rlim_t confined_cpu_seconds = 40;
constexpr rlim_t confined_extra_memory = rlim_t{1} << 30;

// What this process maps (address space) and holds as data, from the lines "VmSize: N kB" and
// "VmData: N kB" of /proc/self/status, in bytes; 0 for one that is unknown.
static void mapped_bytes(rlim_t &address_space, rlim_t &data)
{
    unsigned long long size_kib = 0, data_kib = 0;
    if (FILE *status = open_to_read("/proc/self/status")) {
        char line[256];
        while (read_first_line(status, line, sizeof line)) {
            sscanf(line, "VmSize: %llu", &size_kib);
            sscanf(line, "VmData: %llu", &data_kib);
        }
        fclose(status);
    }
    address_space = static_cast<rlim_t>(size_kib) * 1024;
    data = static_cast<rlim_t>(data_kib) * 1024;
}

// Bounds the child's CPU time and memory, and lets it leave no core. The memory is bounded
// twice, each time as what the child has at its start plus the bound: as address space, and as
// data (heap and private writable mappings), which still holds in a sanitizer build, whose
// runtime reserves its heap's address space up front.
static bool set_confined_limits()
{
    rlimit cpu{confined_cpu_seconds, confined_cpu_seconds + 1};
    rlim_t address_space = 0, data = 0;
    mapped_bytes(address_space, data);
    address_space += confined_extra_memory;
    data += confined_extra_memory;
    rlimit nothing{0, 0};
    rlimit space{address_space, address_space};
    rlimit heap{data, data};
    return setrlimit(RLIMIT_CPU, &cpu) == 0 && setrlimit(RLIMIT_AS, &space) == 0 &&
           setrlimit(RLIMIT_DATA, &heap) == 0 && setrlimit(RLIMIT_CORE, &nothing) == 0;
}

// Keeps the messages' pipe as standard error, the input on descriptor 3, the answer on 4 and the
// logo's room on 5 (the input and the room none when there is none); standard input and output
// read and write nothing, and every other descriptor (the update lock among them) is closed.
static bool keep_confined_descriptors(int messages, int input, int report, int logo)
{
    const int kept[] = {messages, input, report, logo};
    constexpr int first = STDERR_FILENO;
    static_assert(confined_input_fd == first + 1 && confined_report_fd == first + 2 &&
                  confined_logo_fd == first + 3);
    // Each moved above the places first, so that none lands on another's.
    int high[4];
    for (int i = 0; i < 4; i++) {
        high[i] = kept[i] >= 0 ? fcntl(kept[i], F_DUPFD_CLOEXEC, 10) : -1;
        if (kept[i] >= 0 && high[i] < 0)
            return false;
    }
    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0 || dup2(null, STDIN_FILENO) < 0 || dup2(null, STDOUT_FILENO) < 0)
        return false;
    for (int i = 0; i < 4; i++)
        if (high[i] >= 0 ? dup2(high[i], first + i) < 0 : close(first + i) < 0 && errno != EBADF)
            return false;
    if (syscall(SYS_close_range, confined_logo_fd + 1, ~0U, 0) == 0)
        return true;
    // Kernels before 5.9 have no close_range.
    for (long fd = confined_logo_fd + 1; fd < sysconf(_SC_OPEN_MAX); fd++)
        close(static_cast<int>(fd));
    return true;
}

// The child gives up root for good: no supplementary groups, the group and user nobody, and
// no way back through a set-user-ID program. Run by an ordinary user, it has no root to give
// up.
static bool drop_privileges()
{
    if (geteuid() != 0 && getuid() != 0)
        return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0;
    uid_t user = 65534;
    gid_t group = 65534;
    if (const passwd *nobody = getpwnam("nobody")) {
        user = nobody->pw_uid;
        group = nobody->pw_gid;
    }
    return setgroups(0, nullptr) == 0 && setresgid(group, group, group) == 0 &&
           setresuid(user, user, user) == 0 && prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0;
}

// Reads all of the input into memory (malloc'd into `bytes`); false when it cannot, for want
// of memory among others.
static bool read_whole(int fd, unsigned char *&bytes, size_t &size)
{
    size_t capacity = 0;
    bytes = nullptr;
    size = 0;
    for (;;) {
        if (size == capacity) {
            capacity = capacity ? capacity * 2 : 64 * 1024;
            auto *grown = static_cast<unsigned char *>(realloc(bytes, capacity));
            if (!grown)
                return false;
            bytes = grown;
        }
        ssize_t got = read(fd, bytes + size, capacity - size);
        if (got == 0)
            return true;
        if (got < 0 && errno != EINTR)
            return false;
        size += got > 0 ? static_cast<size_t>(got) : 0;
    }
}

off_t regular_size(int fd)
{
    struct stat file {};
    return fstat(fd, &file) == 0 && S_ISREG(file.st_mode) ? file.st_size : -1;
}

// The input's bytes: a regular file of `file_size` bytes (as it was when opened) is mapped,
// its pages straight from the page cache with no copy; anything else, or a file that cannot be
// mapped, is read whole. A file cut short under the mapping ends the child at the first byte
// past its end, a failure like any other.
bool take_input(int fd, off_t file_size, unsigned char *&bytes, size_t &size)
{
    if (file_size > 0) {
        void *map = mmap(nullptr, static_cast<size_t>(file_size), PROT_READ, MAP_PRIVATE, fd, 0);
        if (map != MAP_FAILED) {
            bytes = static_cast<unsigned char *>(map);
            size = static_cast<size_t>(file_size);
            return true;
        }
    }
    return read_whole(fd, bytes, size);
}

// The confined child: opens the image while still root, then gives up root and every other
// descriptor, bounds itself and filters its system calls before it reads a byte of the image.
// Any failure to confine itself ends it before the image is read.
void read_image_confined(const char *path, const image_job &job, int room_file, size_t room_size,
                         int report, int messages)
{
    int input = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    off_t input_size = input >= 0 ? regular_size(input) : -1;
    if (!keep_confined_descriptors(messages, input, report, room_file) || !set_confined_limits() ||
        !drop_privileges())
        _exit(126);
    if (!filter_system_calls(room_size)) {
        if (errno != EINVAL)
            _exit(126);
        static const char warning[] =
            "This kernel has no seccomp filters: the image is read without its system-call "
            "filter\n";
        write_whole(STDERR_FILENO, warning, sizeof warning - 1);
    }

    unsigned char *bytes = nullptr;
    size_t size = 0;
    bool readable = input >= 0 && take_input(confined_input_fd, input_size, bytes, size);
    FreeImage_Initialise(TRUE);
    image_file content{bytes, size, size, 0};
    image_file logo{nullptr, 0, room_size, 0, room_file >= 0 ? confined_logo_fd : -1};
    image_report answer{report_magic, image_outcome::not_loaded, 0, 0, 0, 0};
    answer.outcome = read_image(readable ? &content : nullptr, path, job, answer, &logo);
    if (answer.outcome == image_outcome::done && !job.measure_only)
        answer.bmp_bytes = static_cast<uint32_t>(logo.size);
    _exit(write_whole(confined_report_fd, &answer, sizeof answer) ? 0 : 126);
}
