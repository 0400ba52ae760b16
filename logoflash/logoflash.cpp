// logoflash: makes an image the board's boot logo. It measures the panel through the frame
// buffer device, finds the boot resource partition with blkid, converts the image with FreeImage
// into /run/bootlogo.bmp and puts that file as bootlogo.bmp onto the partition's FAT, mounted on
// /mnt directly or through a loop device with 512-byte sectors. It runs on the board as root.

#include <FreeImage.h>
#include <dirent.h>
#include <fcntl.h>
#include <glob.h>
#include <grp.h>
#include <linux/audit.h>
#include <linux/fb.h>
#include <linux/filter.h>
#include <linux/fs.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

// The panel's visible resolution in pixels, as the frame buffer reports it.
static int swidth;
static int sheight;
// 1 on a kernel after 4.x: a 32-bit image is then reduced to 24 bits.
static int just_use_24bit;
static utsname kernel_info;
// Device node of the boot resource partition, without the colon blkid writes after it.
static char blk_name[32];
// Size of the image given with the latest -n, before any turn.
static int image_width;
static int image_height;

// Printed first on every run, so that a log shows which updater wrote it.
static void print_info()
{
    puts("   **********************************************");
    puts("\tCompany\t\t: Orvanta Technology");
    puts("\tWebsite\t\t: www.orvanta-tech.com");
    puts("\tProduct\t\t: bootlogo update");
    puts("\tUpdate time\t: 2025.12.11");
    puts("\tVersion\t\t: v1.3");
    puts("   **********************************************");
    puts("");
}

static void usage()
{
    puts("Usage:\n"
         "\t logoflash -H\n"
         "\t logoflash -n <input file> (-w <width> -h <height>) (-a <rotate angle>)");
    puts("example:\n"
         "\t logoflash -n test.jpg\n"
         "\t logoflash -n test.jpg -w 1024 -h 600");
    puts("\t logoflash -n test.jpg -a 0 (support angle: 0; 90; 180; 270)\n"
         "\t logoflash -n test.jpg -w 1024 -h 600 -a 0");
}

// The updater's fatal stop. abort does not flush standard output, so the progress lines a log
// file or pipe still holds in the buffer are written out first, keeping errno for the message.
[[noreturn]] static void pabort(const char *message)
{
    int cause = errno;
    fflush(stdout);
    errno = cause;
    perror(message);
    abort();
}

// Reads one line of at most size - 1 characters into `line`, without its line feed.
// Returns false, leaving `line` empty, when the stream holds no more lines.
static bool read_first_line(FILE *stream, char *line, size_t size)
{
    if (!fgets(line, static_cast<int>(size), stream)) {
        line[0] = '\0';
        return false;
    }
    line[strcspn(line, "\n")] = '\0';
    return true;
}

// The file at `path` as a stream to read, not inherited by the tools; null when it cannot be
// opened.
static FILE *open_to_read(const char *path)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    FILE *file = fd >= 0 ? fdopen(fd, "r") : nullptr;
    if (!file && fd >= 0)
        close(fd);
    return file;
}

// Reads the first line of the file at `path` into `line`; false when there is none.
static bool read_file_line(const char *path, char *line, size_t size)
{
    FILE *file = open_to_read(path);
    if (!file) {
        line[0] = '\0';
        return false;
    }
    bool read = read_first_line(file, line, size);
    fclose(file);
    return read;
}

// A tool the run starts, and the package that brings it onto a board that lacks it.
struct tool {
    const char *name;
    const char *package;
};

// Whether `name` is an executable file in a folder of PATH, as the shell and posix_spawnp
// look for it. Looking is no failure: errno is left as it was for the perror lines after it.
static bool on_path(const char *name)
{
    int cause = errno;
    bool found = false;
    const char *path = getenv("PATH");
    std::string folders = path ? path : "/bin:/usr/bin";
    for (size_t start = 0; start <= folders.size();) {
        size_t end = std::min(folders.find(':', start), folders.size());
        std::string folder = folders.substr(start, end - start);
        std::string candidate = (folder.empty() ? std::string(".") : folder) + "/" + name;
        struct stat file {};
        found = stat(candidate.c_str(), &file) == 0 && S_ISREG(file.st_mode) &&
                access(candidate.c_str(), X_OK) == 0;
        start = found ? folders.size() + 1 : end + 1;
    }
    errno = cause;
    return found;
}

// Names the first of `tools` that is not there, with its package; true when all are. A tool
// that is missing half way through an update would leave the partition mounted or half
// changed, so each step's tools are looked for before the step begins.
static bool tools_present(std::initializer_list<tool> tools)
{
    for (const tool &needed : tools) {
        if (!on_path(needed.name)) {
            printf("%s not found: install %s\n", needed.name, needed.package);
            return false;
        }
    }
    return true;
}

// Sets swidth and sheight from /dev/fb0; 0 on success, 1 when the panel cannot be probed.
static int get_screen_resolution()
{
    int fd = open("/dev/fb0", O_RDWR);
    if (fd < 0) {
        puts("No such file: /dev/fb0");
        return 1;
    }
    fb_var_screeninfo info{};
    if (ioctl(fd, FBIOGET_VSCREENINFO, &info) != 0) {
        close(fd);
        return 1;
    }
    printf("The current resolution is %d x %d\n", static_cast<int>(info.xres),
           static_cast<int>(info.yres));
    close(fd);
    // A frame buffer without pixels (a panel not yet up) gives no size to fit a logo to.
    if (info.xres == 0 || info.yres == 0)
        return 1;
    swidth = static_cast<int>(info.xres);
    sheight = static_cast<int>(info.yres);
    return 0;
}

// Sets just_use_24bit from the major version at the start of the kernel's release text.
static void get_kernel_version()
{
    if (uname(&kernel_info) != 0)
        pabort("Failed to get kernel version");
    int major = 0;
    if (sscanf(kernel_info.release, "%d.", &major) != 1)
        pabort("Failed to get kernel version major");
    if (major > 4)
        just_use_24bit = 1;
}

// Keeps the first word of a blkid line, the device node and its colon, in blk_name without the
// colon. A word that does not fit, or does not end in the colon, would name some other device
// once shortened, so it stops the run instead.
static void take_device_name(const char *line)
{
    char word[256] = "";
    sscanf(line, "%255s", word);
    size_t length = strlen(word);
    if (length >= sizeof blk_name)
        pabort("bootlogo blk name is too long");
    if (length == 0 || word[length - 1] != ':')
        pabort("bootlogo blk name does not end in a colon");
    if (length == 1)
        pabort("bootlogo blk name is empty");
    word[length - 1] = '\0';
    memcpy(blk_name, word, length);
}

// Sets blk_name to the first device blkid lists with boot-resource in any tag, in any case.
static void get_bootlogo_blk_name()
{
    if (!tools_present({{"blkid", "util-linux"}, {"grep", "grep"}}))
        exit(1);
    FILE *listing = popen("blkid | grep -i boot-resource", "r");
    if (!listing)
        pabort("Failed to get bootlogo blk name");
    char line[256];
    if (!read_first_line(listing, line, sizeof line))
        pabort("Can't find boologo blk.");
    take_device_name(line);
    printf("bootlogo blk name: %s\n", blk_name);
    pclose(listing);
}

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

// What the child that reads the image is asked for: the image's size (-n), or its logo of
// `width` x `height` turned by `angle` degrees.
struct image_job {
    bool measure_only;
    int width;
    int height;
    double angle;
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

// A file that the library reads or writes through the callbacks below: the image's bytes in
// memory, or the logo's room, written through its descriptor. The library's own memory stream
// copies a read of n items item by item: for a JPEG, whose decoder reads n single bytes at a
// time, that costs a tenth of the whole conversion. These copy each read at once and otherwise
// behave as that stream does: a short read takes what is left and ends at the end, a seek
// anywhere not before the start succeeds. A write lands at the position and may extend the file,
// but never past its room: one that would fails whole, and with it the save.
struct image_file {
    unsigned char *bytes; // the bytes read; null for a file written
    size_t size;
    size_t room; // the bytes there is space for: the size, for a file that is only read
    size_t at;
    int fd = -1; // the file written
};

// Writes all of `data`, at the descriptor's own position or, for an `offset` that is not
// negative, from there on.
static bool write_whole(int fd, const void *data, size_t size, off_t offset = -1)
{
    auto *at = static_cast<const unsigned char *>(data);
    while (size > 0) {
        ssize_t put = offset < 0 ? write(fd, at, size) : pwrite(fd, at, size, offset);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            return false;
        at += put;
        size -= static_cast<size_t>(put);
        if (offset >= 0)
            offset += put;
    }
    return true;
}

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
// asks for it.
static bool needs_24_bits(FIBITMAP *image)
{
    if (FreeImage_GetImageType(image) != FIT_BITMAP)
        return true;
    return just_use_24bit && FreeImage_GetBPP(image) == 32;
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
    if (needs_24_bits(logo.get()) && !replace(logo, to_24_bits(logo.get())))
        return image_outcome::not_reduced;
    // A turn by nothing would only copy the picture.
    if (job.angle != 0 && !replace(logo, FreeImage_Rotate(logo.get(), job.angle, NULL)))
        return image_outcome::not_rotated;
    if (!replace(logo, FreeImage_Rescale(logo.get(), job.width, job.height, FILTER_BILINEAR)))
        return image_outcome::not_rescaled;
    // Rescaling a palette or grey image with transparency gives 32 bits, which the kernel's rule
    // reduces like any other 32-bit picture: the logo saved is the one the rule applies to.
    if (needs_24_bits(logo.get()) && !replace(logo, to_24_bits(logo.get())))
        return image_outcome::not_reduced;
    if (!FreeImage_SaveToHandle(FIF_BMP, logo.get(), &image_file_io, bmp, BMP_DEFAULT))
        return image_outcome::not_saved;
    return image_outcome::done;
}

// The child's work on the file's bytes (null when it could not be read): identify, load, and
// measure or make the logo. Where the format can tell its size without decoding the pixels, a
// measure reads only the header.
static image_outcome read_image(image_file *content, const char *path, const image_job &job,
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
// and its turned copy). A child that does not end, busy or blocked, is killed after the wall
// time.
constexpr rlim_t confined_cpu_seconds = 40;
constexpr rlim_t confined_extra_memory = rlim_t{1} << 30;
constexpr int confined_wall_seconds = 90;

// The descriptors the child keeps: standard error for the libraries' own messages, the input,
// the answer and the logo's room.
constexpr int confined_input_fd = 3;
constexpr int confined_report_fd = 4;
constexpr int confined_logo_fd = 5;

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

// Keeps the input on descriptor 3, the answer on 4, the logo's room on 5 (the input and the room
// none when there is none) and standard error; standard input and output read and write
// nothing, and every other descriptor (the update lock among them) is closed.
static bool keep_confined_descriptors(int input, int report, int logo)
{
    const int kept[] = {input, report, logo};
    constexpr int first = confined_input_fd;
    static_assert(confined_report_fd == first + 1 && confined_logo_fd == first + 2);
    // Each moved above the places first, so that none lands on another's.
    int high[3];
    for (int i = 0; i < 3; i++) {
        high[i] = kept[i] >= 0 ? fcntl(kept[i], F_DUPFD_CLOEXEC, 10) : -1;
        if (kept[i] >= 0 && high[i] < 0)
            return false;
    }
    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0 || dup2(null, STDIN_FILENO) < 0 || dup2(null, STDOUT_FILENO) < 0)
        return false;
    for (int i = 0; i < 3; i++)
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

#if defined(__x86_64__)
constexpr uint32_t this_audit_arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr uint32_t this_audit_arch = AUDIT_ARCH_AARCH64;
#else
#error "the system-call filter knows x86-64 and AArch64 only"
#endif
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the filter reads arguments by halves");

// A seccomp filter program, built block by block; every block ends in a verdict, so the
// accumulator holds the call's number again wherever the next block begins.
struct call_filter {
    std::vector<sock_filter> code;

    void load(uint32_t offset)
    {
        code.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offset));
    }
    void verdict(uint32_t action)
    {
        code.push_back(BPF_STMT(BPF_RET | BPF_K, action));
    }
    // Allows the call `number` outright.
    void allow(long number)
    {
        code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(number), 0, 1));
        verdict(SECCOMP_RET_ALLOW);
    }
    // Allows the call `number` on the descriptors `first` and `second` (its first argument).
    void allow_on(long number, uint32_t first, uint32_t second)
    {
        code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(number), 0, 5));
        load(offsetof(seccomp_data, args[0]));
        code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, first, 2, 0));
        code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, second, 1, 0));
        verdict(SECCOMP_RET_KILL_PROCESS);
        verdict(SECCOMP_RET_ALLOW);
    }
    // Fails the call `number` with the error `error`, as a call that is not allowed.
    void refuse(long number, int error)
    {
        code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(number), 0, 1));
        verdict(SECCOMP_RET_ERRNO | static_cast<uint32_t>(error));
    }
    // Allows the call `number`, a write at a position (descriptor, buffer, count, position), on
    // the descriptor `fd` when it writes nothing past `end` (below 2^31); one that would fails
    // with EFBIG, and one on any other descriptor kills.
    void allow_write_within(long number, uint32_t fd, uint32_t end)
    {
        // The low and high halves of a 64-bit argument, on these little-endian machines.
        auto low = [](int arg) { return offsetof(seccomp_data, args) + arg * sizeof(uint64_t); };
        auto high = [&](int arg) { return low(arg) + sizeof(uint32_t); };
        code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(number), 0, 16));
        load(low(0));
        code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, fd, 0, 13));
        load(high(2));
        code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 10));
        load(high(3));
        code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 8));
        load(low(3));
        code.push_back(BPF_JUMP(BPF_JMP | BPF_JGT | BPF_K, end, 6, 0));
        code.push_back(BPF_STMT(BPF_MISC | BPF_TAX, 0));
        load(low(2));
        code.push_back(BPF_JUMP(BPF_JMP | BPF_JGT | BPF_K, end, 3, 0));
        // Both below 2^31: their sum cannot wrap.
        code.push_back(BPF_STMT(BPF_ALU | BPF_ADD | BPF_X, 0));
        code.push_back(BPF_JUMP(BPF_JMP | BPF_JGT | BPF_K, end, 1, 0));
        verdict(SECCOMP_RET_ALLOW);
        verdict(SECCOMP_RET_ERRNO | EFBIG);
        verdict(SECCOMP_RET_KILL_PROCESS);
    }
    // Allows the call `number` when its argument `prot` asks for no executable memory.
    void allow_unless_executable(long number, unsigned prot)
    {
        code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(number), 0, 4));
        load(offsetof(seccomp_data, args) + prot * sizeof(uint64_t));
        code.push_back(BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, PROT_EXEC, 1, 0));
        verdict(SECCOMP_RET_ALLOW);
        verdict(SECCOMP_RET_KILL_PROCESS);
    }
};

// Lets the child make only the system calls that reading every format was measured to need,
// their arguments checked where they could reach further: opening fails, and anything else
// (mounting, executing, signalling, a socket, a second process) kills it. The logo's room takes
// at most `room_size` bytes. False when this kernel has no seccomp filters.
static bool filter_system_calls(size_t room_size)
{
    call_filter filter;
    filter.load(offsetof(seccomp_data, arch));
    filter.code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, this_audit_arch, 1, 0));
    filter.verdict(SECCOMP_RET_KILL_PROCESS);
    filter.load(offsetof(seccomp_data, nr));
    // The input, and nothing else.
    filter.allow_on(SYS_read, confined_input_fd, confined_input_fd);
    // The answer, and the libraries' own messages on standard error.
    filter.allow_on(SYS_write, confined_report_fd, STDERR_FILENO);
    // The logo, into its room and no further.
    filter.allow_write_within(SYS_pwrite64, confined_logo_fd,
                              static_cast<uint32_t>(std::min<size_t>(room_size, INT32_MAX)));
    // malloc's memory: heap, large blocks, their growth, return and trimming; none executable.
    filter.allow(SYS_brk);
    filter.allow_unless_executable(SYS_mmap, 2);
    filter.allow_unless_executable(SYS_mprotect, 2);
    filter.allow(SYS_munmap);
    filter.allow(SYS_mremap);
    filter.allow(SYS_madvise);
    // One-time initialisation in the libraries (pthread_once) wakes waiters that cannot exist.
    filter.allow(SYS_futex);
    // libtiff sizes its buffers by the machine's memory.
    filter.allow(SYS_sysinfo);
    // Opening is refused, not fatal: libjpeg-turbo on AArch64 looks into /proc/cpuinfo for the
    // processor's model the first time it decodes, and does without when it cannot.
    filter.refuse(SYS_openat, EACCES);
#ifdef SYS_open
    filter.refuse(SYS_open, EACCES);
#endif
    // The sanitizer builds' runtime takes its signal stack down as the child ends.
    filter.allow(SYS_sigaltstack);
    filter.allow(SYS_exit_group);
    filter.allow(SYS_exit);
    filter.verdict(SECCOMP_RET_KILL_PROCESS);
    sock_fprog program{static_cast<unsigned short>(filter.code.size()), filter.code.data()};
    return prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program, 0, 0) == 0;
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

// The size of the regular file open on `fd`; -1 for anything else.
static off_t regular_size(int fd)
{
    struct stat file {};
    return fstat(fd, &file) == 0 && S_ISREG(file.st_mode) ? file.st_size : -1;
}

// The input's bytes: a regular file of `file_size` bytes (as it was when opened) is mapped,
// its pages straight from the page cache with no copy; anything else, or a file that cannot be
// mapped, is read whole. A file cut short under the mapping ends the child at the first byte
// past its end, a failure like any other.
static bool take_input(int fd, off_t file_size, unsigned char *&bytes, size_t &size)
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

static logo_room make_logo_room(size_t size)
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

// The logo the child wrote, its first `size` bytes; empty when the file is shorter, as a child
// that says more than it wrote would make it, or cannot be mapped.
static std::string_view map_logo(logo_room &room, size_t size)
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

static void release_logo_room(logo_room &room)
{
    if (room.logo)
        munmap(const_cast<unsigned char *>(room.logo), room.logo_size);
    if (room.file >= 0)
        close(room.file);
    room = {};
}

// The confined child: opens the image while still root, then gives up root and every other
// descriptor, bounds itself and filters its system calls before it reads a byte of the image.
// It writes the logo into `room`, sends its report on `report` and ends; any failure to confine
// itself ends it before the image is read.
[[noreturn]] static void read_image_confined(const char *path, const image_job &job,
                                             const logo_room &room, int report)
{
    int input = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    off_t input_size = input >= 0 ? regular_size(input) : -1;
    if (!keep_confined_descriptors(input, report, room.file) || !set_confined_limits() ||
        !drop_privileges())
        _exit(126);
    if (!filter_system_calls(room.size)) {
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
    image_file logo{nullptr, 0, room.size, 0, room.file >= 0 ? confined_logo_fd : -1};
    image_report answer{report_magic, image_outcome::not_loaded, 0, 0, 0, 0};
    answer.outcome = read_image(readable ? &content : nullptr, path, job, answer, &logo);
    if (answer.outcome == image_outcome::done && !job.measure_only)
        answer.bmp_bytes = static_cast<uint32_t>(logo.size);
    _exit(write_whole(confined_report_fd, &answer, sizeof answer) ? 0 : 126);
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
static bool run_confined(const char *path, const image_job &job, logo_room &room,
                         image_report &report, std::string_view &bmp)
{
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0)
        return false;
    // The child must not write the parent's buffered lines a second time.
    fflush(stdout);
    pid_t child = fork();
    if (child == 0) {
        close(ends[0]);
        read_image_confined(path, job, room, ends[1]);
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

static uint32_t little_endian(std::string_view bytes, size_t at, size_t size)
{
    uint32_t value = 0;
    for (size_t i = size; i-- > 0;)
        value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

// Whether `bmp` is the logo that was asked for, laid out as the library writes a BMP: the
// 14-byte file header and the 40-byte information header, masks (16- or 32-bit fields) or a
// palette, then bottom-up rows padded to 4 bytes, of exactly `width` x `height`, at a depth a
// logo can have: 32 bits only where the kernel's rule keeps them.
static bool is_expected_bmp(std::string_view bmp, int width, int height)
{
    if (width <= 0 || height <= 0 || bmp.size() < 54 || bmp.compare(0, 2, "BM") != 0)
        return false;
    uint32_t file_size = little_endian(bmp, 2, 4);
    uint32_t pixels_at = little_endian(bmp, 10, 4);
    uint32_t header_size = little_endian(bmp, 14, 4);
    uint32_t bmp_width = little_endian(bmp, 18, 4);
    uint32_t bmp_height = little_endian(bmp, 22, 4);
    uint32_t planes = little_endian(bmp, 26, 2);
    uint32_t depth = little_endian(bmp, 28, 2);
    uint32_t compression = little_endian(bmp, 30, 4);
    uint32_t colours = little_endian(bmp, 46, 4);
    bool fields = compression == 3 && (depth == 16 || depth == 32);
    bool known_depth = depth == 1 || depth == 4 || depth == 8 || depth == 16 || depth == 24 ||
                       (depth == 32 && !just_use_24bit);
    if (file_size != bmp.size() || header_size != 40 || bmp_width != static_cast<uint32_t>(width) ||
        bmp_height != static_cast<uint32_t>(height) || planes != 1 || !known_depth ||
        (compression != 0 && !fields))
        return false;
    uint64_t palette = 0;
    if (depth <= 8) {
        palette = colours ? colours : 1u << depth;
        if (palette > (1u << depth))
            return false;
    }
    uint64_t row = (static_cast<uint64_t>(width) * depth + 31) / 32 * 4;
    uint64_t expected_at = 54 + (fields ? 12 : 0) + palette * 4;
    return pixels_at == expected_at && bmp.size() == expected_at + row * height;
}

// The largest logo there can be: the panel's size at 32 bits, with headers and a full palette.
static size_t largest_logo()
{
    return static_cast<size_t>(swidth) * static_cast<size_t>(sheight) * 4 + 54 + 12 + 256 * 4;
}

// Sets image_width and image_height from the image at `path`, or stops the run. The image is
// read by the confined child.
static void get_image_resolution(const char *path)
{
    image_job job{true, 0, 0, 0};
    image_report report{};
    std::string_view none;
    logo_room no_room;
    if (!run_confined(path, job, no_room, report, none))
        pabort("Failed to load image");
    if (report.outcome == image_outcome::unknown_format)
        pabort("Unknown image format");
    if (report.outcome != image_outcome::done)
        pabort("Failed to load image");
    image_width = report.width;
    image_height = report.height;
    printf("The resolution of %s is: %d x %d\n", path, image_width, image_height);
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

// Writes the image at `path` as the logo /run/bootlogo.bmp, converted by the confined child
// into `room`; 0 on success, 1 on failure. An unknown format stops the run. The BMP is written
// only once it is found to be the logo that was asked for.
static int write_logo_file(const char *path, const image_job &job, logo_room &room)
{
    image_report report{};
    std::string_view bmp;
    if (!run_confined(path, job, room, report, bmp)) {
        printf("Failed to load image: %s\n", path);
        return 1;
    }
    if (report.outcome == image_outcome::unknown_format)
        pabort("Unknown image format");
    if (report.odd_depth)
        perror("The bit depth of input image is not 24 or 32");
    switch (report.outcome) {
    case image_outcome::done:
        break;
    case image_outcome::unknown_format:
    case image_outcome::not_loaded:
        printf("Failed to load image: %s\n", path);
        return 1;
    case image_outcome::not_reduced:
        printf("Convert to 24 bit depth failed");
        return 1;
    case image_outcome::not_rotated:
        puts("Failed to rotate the picture");
        return 1;
    case image_outcome::not_rescaled:
        puts("Failed to rescale image");
        return 1;
    case image_outcome::not_saved:
        puts("Failed to save image as BMP");
        return 1;
    }
    if (!is_expected_bmp(bmp, job.width, job.height)) {
        printf("Failed to load image: %s\n", path);
        return 1;
    }
    if (!save_logo(room, bmp)) {
        puts("Failed to save image as BMP");
        return 1;
    }
    puts("Conversion successful: /run/bootlogo.bmp");
    return 0;
}

// Writes the image at `path` as the logo /run/bootlogo.bmp; 0 on success, 1 on failure.
static int convert_image(const char *path, int width, int height, double angle)
{
    logo_room room = make_logo_room(largest_logo());
    int result = write_logo_file(path, image_job{false, width, height, angle}, room);
    release_logo_room(room);
    return result;
}

// Runs one of the fixed commands through the shell and waits for it; 0 for success. Standard
// output is flushed first, so that in a log the tool's lines follow the ones printed before.
static int run_shell(const char *command)
{
    fflush(stdout);
    return system(command);
}

// Seconds a run waits for another run's update before it gives up.
constexpr int lock_wait_seconds = 60;

static double seconds_since(const timespec &start)
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec - start.tv_sec) +
           static_cast<double>(now.tv_nsec - start.tv_nsec) / 1e9;
}

// One update at a time: the lock on /run/logoflash.lock is taken before the conversion writes
// /run/bootlogo.bmp and held until the process ends, after the partition's flush, so that each
// run copies the logo it made itself. The descriptor is left open across exec on purpose: the
// tools inherit the lock, and a run killed while its mount or fsck.fat still works leaves the
// lock with them until they end. False, with the reason told, when the lock cannot be had.
static bool take_update_lock()
{
    int lock = open("/run/logoflash.lock", O_RDWR | O_CREAT | O_NOFOLLOW, 0600);
    if (lock < 0) {
        perror("Failed to open /run/logoflash.lock");
        return false;
    }
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    bool told = false;
    while (flock(lock, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK) {
            perror("Failed to lock /run/logoflash.lock");
            return false;
        }
        if (!told) {
            puts("Waiting for another logoflash run to finish");
            fflush(stdout);
            told = true;
        }
        if (seconds_since(start) >= lock_wait_seconds) {
            puts("Another logoflash run is still running: try again later");
            return false;
        }
        timespec pause{0, 100 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
    return true;
}

// Starts the tool argv[0], found on PATH, with `argv` and no shell in between: a device name
// reaches it as one argument whatever characters it holds. With out_fd or err_fd >= 0 the tool
// writes its standard output or error there. Returns the tool's process id, or -1 when it could
// not start.
static pid_t start_tool(const char *const argv[], int out_fd, int err_fd = -1)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (out_fd >= 0)
        posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
    if (err_fd >= 0)
        posix_spawn_file_actions_adddup2(&actions, err_fd, STDERR_FILENO);
    fflush(stdout);
    pid_t pid = -1;
    // posix_spawnp leaves the argument strings as they are; only its prototype is not const.
    int error =
        posix_spawnp(&pid, argv[0], &actions, nullptr, const_cast<char *const *>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    return error == 0 ? pid : -1;
}

// The wait status of a started tool, 0 for success; -1 for a tool that never started.
static int wait_tool(pid_t pid)
{
    int status = -1;
    if (pid > 0)
        waitpid(pid, &status, 0);
    return status;
}

static int run_tool(const char *const argv[])
{
    return wait_tool(start_tool(argv, -1));
}

// As run_tool, keeping the first line of the tool's standard output in `line`.
static int run_tool_reading_line(const char *const argv[], char *line, size_t size)
{
    line[0] = '\0';
    int ends[2];
    // Close-on-exec keeps the tool from holding our end open; its dup onto 1 stays open.
    if (pipe2(ends, O_CLOEXEC) != 0)
        return -1;
    pid_t pid = start_tool(argv, ends[1]);
    close(ends[1]);
    FILE *output = fdopen(ends[0], "r");
    if (output) {
        read_first_line(output, line, size);
        fclose(output);
    } else {
        close(ends[0]);
    }
    return wait_tool(pid);
}

// As run_tool, with the tool's messages discarded: only its status counts.
static int run_tool_quietly(const char *const argv[])
{
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    int status = wait_tool(start_tool(argv, null, null));
    if (null >= 0)
        close(null);
    return status;
}

// A device node through which the partition's file system can be mounted: the partition
// itself, or a loop device over it.
struct partition_device {
    dev_t number;
    char node[32];
    bool mounted; // somewhere other than a run's leftover on /mnt
};

// What uses the partition before the update touches it.
constexpr int max_partition_devices = 8;

struct partition_use {
    partition_device devices[max_partition_devices]; // [0] is the partition itself
    int count;
    bool left_on_mnt; // the topmost mount on /mnt is one of them: an earlier run's
    int elsewhere;    // index of a device mounted elsewhere, read-write if any is; -1 for none
    bool elsewhere_read_only;
    char elsewhere_point[256];
};

// Adds every loop device whose backing file is the partition's node. The kernel names the
// backing file as it was given to the attach, so it is compared by device number.
static void find_loops_over(partition_use &use)
{
    DIR *block = opendir("/sys/block");
    if (!block)
        return;
    while (dirent *entry = readdir(block)) {
        // A loop device's name is "loop" and its number: "/dev/" and it fit the node easily.
        if (strncmp(entry->d_name, "loop", 4) != 0 || strlen(entry->d_name) > 20 ||
            use.count == max_partition_devices)
            continue;
        char path[300];
        char backing[256];
        char number[32];
        unsigned major = 0;
        unsigned minor = 0;
        struct stat file {};
        snprintf(path, sizeof path, "/sys/block/%s/loop/backing_file", entry->d_name);
        if (!read_file_line(path, backing, sizeof backing) || stat(backing, &file) != 0 ||
            !S_ISBLK(file.st_mode) || file.st_rdev != use.devices[0].number)
            continue;
        snprintf(path, sizeof path, "/sys/block/%s/dev", entry->d_name);
        if (!read_file_line(path, number, sizeof number) ||
            sscanf(number, "%u:%u", &major, &minor) != 2)
            continue;
        partition_device &loop = use.devices[use.count++];
        loop = {makedev(major, minor), "", false};
        snprintf(loop.node, sizeof loop.node, "/dev/%.20s", entry->d_name);
    }
    closedir(block);
}

static bool starts_read_only(const char *options)
{
    return strncmp(options, "ro", 2) == 0 && (options[2] == ',' || options[2] == '\0');
}

// Takes one line of /proc/self/mountinfo into its device, its mount point (with the kernel's
// escapes) and whether the mount or its file system is read-only. False for a line that does
// not parse.
static bool read_mount(const char *line, dev_t &device, char (&point)[256], bool &read_only)
{
    unsigned major = 0;
    unsigned minor = 0;
    char options[256];
    char super_options[256];
    int end = 0;
    if (sscanf(line, "%*s %*s %u:%u %*s %255s %255s%n", &major, &minor, point, options, &end) != 4)
        return false;
    // Optional fields come before the " - " that leads the file system's own fields.
    const char *separator = strstr(line + end, " - ");
    if (!separator || sscanf(separator, " - %*s %*s %255s", super_options) != 1)
        return false;
    device = makedev(major, minor);
    read_only = starts_read_only(options) || starts_read_only(super_options);
    return true;
}

// Notes, for each mount of one of the partition's devices, whether it is a leftover on /mnt or
// a mount elsewhere. Mounts are listed in the order they were made, so the last one on /mnt is
// the one on top, which "umount /mnt" would take away.
static void find_mounts_of(partition_use &use)
{
    FILE *mountinfo = open_to_read("/proc/self/mountinfo");
    if (!mountinfo)
        return;
    char line[1024];
    while (read_first_line(mountinfo, line, sizeof line)) {
        dev_t device = 0;
        char point[256];
        bool read_only = false;
        if (!read_mount(line, device, point, read_only))
            continue;
        int found = -1;
        for (int i = 0; i < use.count; i++)
            found = use.devices[i].number == device ? i : found;
        if (strcmp(point, "/mnt") == 0) {
            use.left_on_mnt = found >= 0;
            continue;
        }
        if (found < 0)
            continue;
        use.devices[found].mounted = true;
        if (use.elsewhere < 0 || (use.elsewhere_read_only && !read_only)) {
            use.elsewhere = found;
            use.elsewhere_read_only = read_only;
            snprintf(use.elsewhere_point, sizeof use.elsewhere_point, "%s", point);
        }
    }
    fclose(mountinfo);
}

// The partition's devices and their mounts, as the kernel knows them now. False, with the
// reason told, when the partition's node is no block device.
static bool find_partition_use(partition_use &use)
{
    struct stat node {};
    if (stat(blk_name, &node) != 0 || !S_ISBLK(node.st_mode)) {
        printf("%s is not a block device\n", blk_name);
        return false;
    }
    use = {};
    use.elsewhere = -1;
    use.devices[0] = {node.st_rdev, "", false};
    snprintf(use.devices[0].node, sizeof use.devices[0].node, "%s", blk_name);
    use.count = 1;
    find_loops_over(use);
    find_mounts_of(use);
    return true;
}

static void detach_loop(const char *loop_name)
{
    const char *const detach[] = {"losetup", "-d", loop_name, nullptr};
    run_tool(detach);
}

// A run killed between its mount and its unmount leaves the partition mounted on /mnt, and one
// killed after its attach a loop device over it: both are taken away before this run checks
// the partition, so that nothing writes to it behind the check's back. A mount of another
// device on /mnt is someone else's and is left alone. False, with the reason told, when the
// leftover mount stays or a loop device over the partition is in use.
static bool clear_leftover_mounts(partition_use &use)
{
    if (use.left_on_mnt) {
        puts("Unmounting /mnt: the boot partition was left mounted there");
        if (run_shell("umount /mnt") != 0) {
            puts("The boot partition stays mounted on /mnt");
            return false;
        }
    }
    for (int i = 1; i < use.count; i++) {
        if (use.devices[i].mounted)
            continue;
        // Mounted where this process cannot see it (another mount namespace), or held by
        // another program, a loop device cannot be opened exclusively: it is in use, and so is
        // the partition under it, whose own exclusive open does not tell.
        int probe = open(use.devices[i].node, O_RDONLY | O_EXCL | O_CLOEXEC);
        if (probe < 0 && errno == EBUSY) {
            puts("The boot partition is in use");
            return false;
        }
        if (probe >= 0)
            close(probe);
        printf("Detaching %s: it was left attached over the boot partition\n", use.devices[i].node);
        detach_loop(use.devices[i].node);
    }
    return true;
}

// The partition's node, opened so that nothing can mount it while the descriptor is held (on
// Linux an exclusive open of a block device fails while a file system on it is mounted, and
// mount fails while it is held). -1, with the reason told, when it is busy or read-only.
static int open_exclusively()
{
    int fd = open(blk_name, O_RDWR | O_EXCL | O_CLOEXEC);
    if (fd < 0) {
        if (errno == EBUSY)
            puts("The boot partition is in use");
        else if (errno == EROFS || errno == EACCES)
            puts("The boot partition is read-only");
        else
            printf("Failed to open %s: %s\n", blk_name, strerror(errno));
        return -1;
    }
    int read_only = 0;
    if (ioctl(fd, BLKROGET, &read_only) == 0 && read_only) {
        puts("The boot partition is read-only");
        close(fd);
        return -1;
    }
    return fd;
}

// fsck.fat's read-only check of the partition: true when it finds nothing to mend.
static bool partition_is_clean()
{
    const char *const check[] = {"fsck.fat", "-n", blk_name, nullptr};
    return run_tool_quietly(check) == 0;
}

// A power cut during an earlier update can leave the FAT's dirty bit set, chains that no file
// owns, or a bootlogo.new whose entry shares the chain of bootlogo.bmp. Removing such a
// bootlogo.new through the kernel would free the shared clusters and the logo with them, so
// fsck.fat drops its entry alone (-d) while it mends the rest. The partition is held
// exclusively throughout, so that nothing mounts it while fsck.fat writes, and the repairs are
// flushed before the update writes anything over them. True when the partition is clean,
// before or after.
static bool check_partition()
{
    int held = open_exclusively();
    if (held < 0)
        return false;
    bool clean = partition_is_clean();
    if (!clean) {
        puts("The boot partition needs repair");
        const char *const repair[] = {"fsck.fat",      "-a",     "-w",   "-d",
                                      "/bootlogo.new", blk_name, nullptr};
        run_tool(repair);
        clean = partition_is_clean() && fsync(held) == 0;
        if (!clean)
            puts("The boot partition cannot be repaired");
    }
    close(held);
    return clean;
}

static int mount_directly(const char *device)
{
    const char *const mount[] = {"mount", device, "/mnt/", nullptr};
    return run_tool(mount);
}

// Presents the partition through a loop device with 512-byte sectors and mounts that on /mnt/.
// Leaves `loop_name` naming the device the attach itself took, so that a loop device another
// process takes meanwhile is never touched. Stops the run when the partition cannot be mounted,
// with the loop device detached again.
static void mount_by_loop(char *loop_name, size_t size)
{
    // The first free device is read as the loop path always has; the attach below takes a
    // device of its own and names it, so only the attach's answer is used.
    FILE *free_device = popen("losetup -f", "r");
    if (!free_device)
        pabort("Need to open CONFIG_BLK_DEV_LOOP");
    read_first_line(free_device, loop_name, size);
    pclose(free_device);

    const char *const attach[] = {"losetup", "-f",     "--show", "--sector-size",
                                  "512",     blk_name, nullptr};
    // Without the device's name there is nothing to mount, nor to detach.
    if (run_tool_reading_line(attach, loop_name, size) != 0 || loop_name[0] == '\0')
        pabort("use loop fault");
    const char *const mount[] = {"mount", "-t", "vfat", loop_name, "/mnt/", nullptr};
    if (run_tool(mount) != 0) {
        detach_loop(loop_name);
        pabort("Can't mount bootlogo blk by loop");
    }
}

// Mounts the partition on /mnt for the update; true when it is mounted there. Mounted
// elsewhere, it is mounted a second time from the same device, which shares the kernel's file
// system with that mount: fsck.fat would write under the live file system, and a loop device
// would be a second file system over the same sectors, so neither is used. Otherwise it is
// checked while held exclusively, then mounted directly or, failing that, through a loop device
// (`loop_name`).
static bool mount_partition(const partition_use &use, char *loop_name, size_t size)
{
    if (use.elsewhere >= 0) {
        if (use.elsewhere_read_only) {
            printf("The boot partition is mounted read-only on %s\n", use.elsewhere_point);
            return false;
        }
        printf("The boot partition is mounted on %s: the check is left out\n", use.elsewhere_point);
        return mount_directly(use.devices[use.elsewhere].node) == 0;
    }
    if (!check_partition())
        return false;
    if (mount_directly(blk_name) == 0)
        return true;
    puts("Now try to use loop");
    if (!tools_present({{"losetup", "util-linux"}}))
        return false;
    mount_by_loop(loop_name, size);
    return true;
}

// Pushes what the kernel holds for `path` to the medium. On vfat, fsync of a file writes its
// data, its chain in every FAT and its directory entry, and of a directory the entries changed
// in it, each time followed by a flush of the device's write cache. On a device node it writes
// back the node's page cache (where a loop device over the partition leaves its writes) and
// flushes the cache: umount and sync send no flush of their own. True on success.
static bool flush_to_medium(const char *path)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool flushed = fsync(fd) == 0;
    close(fd);
    return flushed;
}

// The first block of the file at `path` on the medium (FIBMAP), or 0 when the file system does
// not tell or the file has none.
static unsigned first_block(const char *path)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    int block = 0;
    if (ioctl(fd, FIBMAP, &block) != 0)
        block = 0;
    close(fd);
    return static_cast<unsigned>(block);
}

// Clears what an earlier run may have left beside the logo: its bootlogo.new and the files in
// which fsck.fat saved chains that no file owned. A bootlogo.new that shares its first cluster
// with bootlogo.bmp is the cross-link a cut during a rename can leave; where fsck.fat could not
// mend it (the partition is mounted elsewhere), removing it would free the logo's clusters, so
// it is kept and the update stops. A bootlogo.new that is not a plain file is nobody's leftover
// and is kept too. True when nothing is left in the way.
static bool clear_leftovers()
{
    glob_t salvaged{};
    if (glob("/mnt/FSCK[0-9][0-9][0-9][0-9].REC", 0, nullptr, &salvaged) == 0) {
        for (size_t i = 0; i < salvaged.gl_pathc; i++)
            unlink(salvaged.gl_pathv[i]);
    }
    globfree(&salvaged);

    struct stat stale {};
    if (lstat("/mnt/bootlogo.new", &stale) != 0)
        return true;
    if (!S_ISREG(stale.st_mode)) {
        puts("/mnt/bootlogo.new is not a file");
        return false;
    }
    unsigned shared = first_block("/mnt/bootlogo.new");
    if (shared != 0 && shared == first_block("/mnt/bootlogo.bmp")) {
        puts("/mnt/bootlogo.new shares its clusters with bootlogo.bmp: unmount the boot "
             "partition so that fsck.fat can mend it");
        return false;
    }
    return unlink("/mnt/bootlogo.new") == 0;
}

// Where the new logo fits on the partition.
enum class room { beside_the_old, in_place_of_the_old, none };

// Bytes that a file of `size` bytes takes on the partition: whole clusters.
static long long in_clusters(long long size, long long cluster)
{
    return (size + cluster - 1) / cluster * cluster;
}

// Whether the new logo fits beside the old one, which the power-safe replacement needs, or
// only in its place, as the old logo removed first makes room. Told before anything is
// written; a partition whose room the file system does not tell is left to the copy to find.
static room check_room()
{
    struct statvfs partition {};
    struct stat logo {};
    if (statvfs("/mnt", &partition) != 0 || partition.f_frsize == 0 ||
        stat("/run/bootlogo.bmp", &logo) != 0)
        return room::beside_the_old;
    long long cluster = static_cast<long long>(partition.f_frsize);
    long long free_bytes = static_cast<long long>(partition.f_bavail) * cluster;
    long long needed = in_clusters(logo.st_size, cluster);
    struct stat old {};
    long long old_bytes = lstat("/mnt/bootlogo.bmp", &old) == 0 && S_ISREG(old.st_mode)
                              ? in_clusters(old.st_size, cluster)
                              : 0;
    if (needed <= free_bytes)
        return room::beside_the_old;
    if (needed <= free_bytes + old_bytes) {
        printf("Not enough room for the new logo beside the old one: it needs %lld bytes, %lld "
               "are free\n",
               needed, free_bytes);
        puts("The old logo is replaced in place: a power cut during this update can leave no "
             "logo until the next run");
        return room::in_place_of_the_old;
    }
    printf("Not enough room for the new logo: it needs %lld bytes, %lld are free with the old "
           "logo removed\n",
           needed, free_bytes + old_bytes);
    return room::none;
}

// The old logo removed and the removal on the medium, to make room for the new one. A cut from
// here until the new logo is in place leaves no logo; the next run's check mends what the cut
// left and writes the logo again.
static bool remove_old_logo()
{
    if (unlink("/mnt/bootlogo.bmp") != 0) {
        puts("failed to remove the bootlogo.bmp");
        return false;
    }
    return flush_to_medium("/mnt");
}

// The copy on the partition is a plain file as long as /run/bootlogo.bmp: a tool that reported
// success on a partial or misplaced copy cannot make it the logo.
static bool is_complete_copy(const char *copy)
{
    struct stat source {};
    struct stat written {};
    return stat("/run/bootlogo.bmp", &source) == 0 && lstat(copy, &written) == 0 &&
           S_ISREG(written.st_mode) && written.st_size == source.st_size;
}

// True once bootlogo.new holds the complete new logo on the medium: data, chain and entry.
static bool write_new_logo()
{
    return run_shell("cp -a /run/bootlogo.bmp /mnt/bootlogo.new") == 0 &&
           is_complete_copy("/mnt/bootlogo.new") && flush_to_medium("/mnt/bootlogo.new");
}

// What became of the logo: the old one left in place, replaced by the new one on the medium,
// replaced with the medium not known to hold the change, or removed without a new one.
enum copy_outcome { logo_kept, logo_replaced, logo_not_flushed, logo_removed };

// Has the flushed bootlogo.new take bootlogo.bmp's place, so that a power cut at any moment
// leaves bootlogo.bmp the complete old logo or the complete new one (or, on a first update,
// none), each on an intact chain in the FAT:
// - The old logo is held open across the rename. vfat frees a replaced file's clusters when its
//   last user lets it go, as FAT writes in no order against the directory sector that points
//   bootlogo.bmp at the new chain; held, the old chain stays allocated for as long as the entry
//   on the medium may still point at it.
// - Over an old logo, the rename rewrites nothing of bootlogo.bmp's entry until the renamed
//   file's inode is written, and marks bootlogo.new's entry deleted. The directory is flushed
//   first and the file after it: were the two entries in different sectors, a cut between them
//   leaves the old logo beside an unowned new chain rather than two entries on one chain.
// - Without an old logo, the rename makes bootlogo.bmp's entry with no cluster and no size,
//   which only the inode's write fills in: the file is flushed first, or a cut after the
//   directory's flush would leave an empty bootlogo.bmp. A cut between the two can leave
//   bootlogo.new's entry on the same chain, which the next run's check drops.
// - Only then is the old logo let go: its chain is freed once nothing on the medium points at
//   it, so a torn FAT12 entry of that free (an entry can straddle two sectors) harms no logo.
static copy_outcome replace_old_logo()
{
    int old_logo = open("/mnt/bootlogo.bmp", O_RDONLY | O_CLOEXEC);
    copy_outcome outcome = logo_kept;
    if (rename("/mnt/bootlogo.new", "/mnt/bootlogo.bmp") == 0) {
        const char *first = old_logo >= 0 ? "/mnt" : "/mnt/bootlogo.bmp";
        const char *second = old_logo >= 0 ? "/mnt/bootlogo.bmp" : "/mnt";
        outcome =
            flush_to_medium(first) && flush_to_medium(second) ? logo_replaced : logo_not_flushed;
    }
    if (old_logo >= 0)
        close(old_logo);
    return outcome;
}

// Until bootlogo.new has replaced the old logo, a failure leaves the old one in place (unless
// it had to make room) and no part of the new one behind.
static copy_outcome copy_logo()
{
    if (!clear_leftovers())
        return logo_kept;
    room fit = check_room();
    if (fit == room::none)
        return logo_kept;
    if (fit == room::in_place_of_the_old && !remove_old_logo())
        return logo_kept;
    if (!write_new_logo()) {
        unlink("/mnt/bootlogo.new");
        return fit == room::in_place_of_the_old ? logo_removed : logo_kept;
    }
    return replace_old_logo();
}

// Tells that bootlogo.bmp was left as it was; 1, the run's status for it.
static int report_logo_kept()
{
    puts("Failed to change bootlogo, the old bootlogo.bmp is kept");
    return 1;
}

// Puts /run/bootlogo.bmp onto the boot resource partition as bootlogo.bmp. Whatever the copy's
// outcome, the partition is unmounted, the loop device detached and the partition's device
// flushed before the outcome is told, so that success means the new logo is on the medium.
// 0 on success, 1 when the logo was not changed or not made durable.
static int bootlogo_update()
{
    partition_use use{};
    if (!find_partition_use(use) || !clear_leftover_mounts(use))
        return report_logo_kept();
    char loop_name[32] = "";
    if (!mount_partition(use, loop_name, sizeof loop_name))
        return report_logo_kept();
    copy_outcome copied = copy_logo();
    run_shell("umount /mnt");
    if (loop_name[0] != '\0')
        detach_loop(loop_name);
    bool flushed = flush_to_medium(blk_name);
    run_shell("sync");
    if (copied == logo_kept)
        return report_logo_kept();
    if (copied == logo_removed) {
        puts("Failed to change bootlogo, and the old bootlogo.bmp is gone");
        return 1;
    }
    if (copied == logo_not_flushed || !flushed) {
        puts("Failed to flush the boot partition");
        return 1;
    }
    puts("Change bootlogo success!");
    return 0;
}

// What the options asked for, filled in the order getopt meets them.
struct logo_request {
    const char *input;
    double angle;
    int requested_width;
    int requested_height;
    int fitted_width;
    int fitted_height;
};

// Bounds each side of the image, as it is before any turn, by the panel's side on its own.
static void fit_to_panel(logo_request &request)
{
    request.fitted_width = std::min(image_width, swidth);
    request.fitted_height = std::min(image_height, sheight);
}

// A decimal number as atoi reads it (leading blanks, a sign, the digits up to the first other
// character, 0 without digits), but held to the range of int instead of wrapping.
static int read_int(const char *text)
{
    return static_cast<int>(std::clamp<long long>(strtoll(text, nullptr, 10), INT_MIN, INT_MAX));
}

// The turn of `text` degrees as an angle in [0, 360): the library's time grows with the angle,
// so an angle of many turns would hold the run for hours. Stops the run on a turn that is no
// number of degrees at all (infinite, or not a number).
static double read_angle(const char *text)
{
    double degrees = strtod(text, nullptr);
    if (!std::isfinite(degrees))
        pabort("The rotation angle is not a finite number");
    double turn = std::fmod(degrees, 360.0);
    if (turn < 0)
        turn += 360.0;
    // A tiny negative angle rounds up to a whole turn.
    return turn == 360.0 ? 0.0 : turn;
}

// Acts on each option as it is parsed: -n measures its image at once, -H ends the run. getopt
// reports unknown letters and missing arguments itself; the run goes on without them.
static void parse_options(int argc, char *argv[], logo_request &request)
{
    int option;
    while ((option = getopt(argc, argv, "a:w:h:n:H")) != -1) {
        switch (option) {
        case 'n':
            request.input = optarg;
            get_image_resolution(optarg);
            fit_to_panel(request);
            break;
        case 'w':
            request.requested_width = std::min(read_int(optarg), swidth);
            break;
        case 'h':
            request.requested_height = std::min(read_int(optarg), sheight);
            break;
        case 'a':
            if (!request.input)
                pabort("Failed to get input file");
            request.angle = read_angle(optarg);
            fit_to_panel(request);
            break;
        case 'H':
            usage();
            exit(0);
        }
    }
}

// -w and -h count only together; otherwise the image's size fitted to the panel is the logo's.
static void final_size(const logo_request &request, int &width, int &height)
{
    bool requested = request.requested_width != 0 && request.requested_height != 0;
    width = requested ? request.requested_width : request.fitted_width;
    height = requested ? request.requested_height : request.fitted_height;
}

int main(int argc, char *argv[])
{
    print_info();
    if (argc == 1) {
        puts("\t Use 'logoflash -H' can see more information");
        return 0;
    }
    if (get_screen_resolution() != 0)
        pabort("Failed to get screen resolution");
    get_kernel_version();
    get_bootlogo_blk_name();

    logo_request request{};
    parse_options(argc, argv, request);
    if (!request.input)
        pabort("Wrong image file");
    int width = 0;
    int height = 0;
    final_size(request, width, height);
    printf("final image width is %d, height is %d\n", width, height);

    if (!take_update_lock() || !tools_present({{"fsck.fat", "dosfstools"},
                                               {"mount", "util-linux"},
                                               {"umount", "util-linux"},
                                               {"cp", "coreutils"},
                                               {"sync", "coreutils"}}))
        return 1;
    if (convert_image(request.input, width, height, request.angle) != 0)
        return 1;
    return bootlogo_update();
}
