// kmsshow: puts pictures straight onto the panel through the kernel's mode-setting interface.
//
// Without an argument it shows red, green and blue full screen for two seconds each; with the
// path of a JPEG file it stretches that picture over the current mode for five seconds. Every
// picture lives in one dumb buffer that is created, put on the CRTC by a full mode set, held and
// released before the next one is made.

#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <xf86drm.h>
#include <xf86drmMode.h>

#include <jpeglib.h>

#if defined(__aarch64__)
#include <arm_neon.h>
#endif

// The decoder is driven through the version-8 interface; a jpeglib.h of another version (the
// system's libjpeg62 headers) must not slip in ahead of the one built with the program.
static_assert(JPEG_LIB_VERSION == 80, "kmsshow needs libjpeg-turbo built with the jpeg8 interface");

// The opened device and the output chosen once per run: first connector, its first mode, first
// CRTC.
struct drm_device {
    int32_t fd;
    drmModeRes *resources;
    drmModeConnector *connector;
    uint32_t connector_id;
    uint32_t crtc_id;
    drmModeModeInfo mode;
};

// One dumb buffer of the mode's size at 32 bits per pixel, registered as a framebuffer and
// mapped. Pixel (x, y) is the word at byte offset y * pitch + 4 * x of map.
struct drm_fb {
    uint32_t width;
    uint32_t height;
    uint32_t size;
    uint32_t handle;
    uint32_t fb_id;
    uint32_t *map;
    uint32_t pitch;
};

// One decoded picture: rows top to bottom, no gap, three bytes (R, G, B) per pixel.
struct jpeg_image {
    uint32_t width;
    uint32_t height;
    uint8_t *data;
};

// Opens the device and chooses the output. On failure everything acquired so far is released,
// newest first, and the record is left as it is.
static int32_t drm_device_init(const char *path, drm_device &dev)
{
    dev.fd = open(path, O_RDWR | O_CLOEXEC);
    if (dev.fd < 0) {
        // perror's own line, without perror: its wide-character path would bring the
        // character set converters into the static program.
        std::fprintf(stderr, "Failed to open DRM device: %s\n", std::strerror(errno));
        return -1;
    }

    dev.resources = drmModeGetResources(dev.fd);
    if (!dev.resources) {
        std::fputs("Failed to get DRM resources\n", stderr);
        goto close_fd;
    }
    if (dev.resources->count_connectors == 0) {
        std::fputs("No connectors found\n", stderr);
        goto free_resources;
    }

    // The probing call, so that the connector's mode list is fresh.
    dev.connector_id = dev.resources->connectors[0];
    dev.connector = drmModeGetConnector(dev.fd, dev.connector_id);
    if (!dev.connector) {
        std::fputs("Failed to get connector\n", stderr);
        goto free_resources;
    }
    if (dev.connector->count_modes == 0) {
        std::fputs("No display modes available\n", stderr);
        goto free_connector;
    }
    dev.mode = dev.connector->modes[0];

    if (dev.resources->count_crtcs == 0) {
        std::fputs("No CRTCs found\n", stderr);
        goto free_connector;
    }
    dev.crtc_id = dev.resources->crtcs[0];

    std::printf("Display mode: %dx%d\n", dev.mode.hdisplay, dev.mode.vdisplay);
    return 0;

free_connector:
    drmModeFreeConnector(dev.connector);
free_resources:
    drmModeFreeResources(dev.resources);
close_fd:
    close(dev.fd);
    return -1;
}

// Releases what a successful drm_device_init acquired. The fields are not reset, so it is
// called once.
static void drm_device_cleanup(drm_device &dev)
{
    if (dev.connector)
        drmModeFreeConnector(dev.connector);
    if (dev.resources)
        drmModeFreeResources(dev.resources);
    if (dev.fd >= 0)
        close(dev.fd);
}

static void destroy_dumb(int32_t fd, uint32_t handle)
{
    drm_mode_destroy_dumb dreq{};
    dreq.handle = handle;
    drmIoctl(fd, DRM_IOCTL_MODE_DESTROY_DUMB, &dreq);
}

// The creation sequence every picture goes through: a dumb buffer of the mode's size, its
// registration as a framebuffer (depth 24, 32 bpp: XRGB8888), and a shared mapping of all of
// it. No pixel is written here. On failure what was acquired is released, newest first.
static int32_t create_dumb_fb(const drm_device &dev, drm_fb &fb)
{
    drm_mode_create_dumb creq{};
    drm_mode_map_dumb mreq{};
    void *map;

    creq.height = dev.mode.vdisplay;
    creq.width = dev.mode.hdisplay;
    creq.bpp = 32;
    creq.flags = 0;
    int32_t r = drmIoctl(dev.fd, DRM_IOCTL_MODE_CREATE_DUMB, &creq);
    if (r < 0) {
        std::fprintf(stderr, "Failed to create dumb buffer: %s\n", std::strerror(errno));
        return r;
    }

    r = drmModeAddFB(dev.fd, creq.width, creq.height, 24, 32, creq.pitch, creq.handle, &fb.fb_id);
    if (r != 0) {
        std::fprintf(stderr, "Failed to add FB: %s\n", std::strerror(-r));
        goto destroy_buffer;
    }

    mreq.handle = creq.handle;
    mreq.pad = 0;
    r = drmIoctl(dev.fd, DRM_IOCTL_MODE_MAP_DUMB, &mreq);
    if (r != 0) {
        std::fprintf(stderr, "Failed to map dumb buffer: %s\n", std::strerror(errno));
        goto remove_fb;
    }

    map = mmap(nullptr, creq.size, PROT_READ | PROT_WRITE, MAP_SHARED, dev.fd, mreq.offset);
    if (map == MAP_FAILED) {
        std::fprintf(stderr, "Failed to mmap: %s\n", std::strerror(errno));
        r = -1;
        goto remove_fb;
    }

    fb.map = static_cast<uint32_t *>(map);
    fb.width = creq.width;
    fb.height = creq.height;
    fb.size = static_cast<uint32_t>(creq.size);
    fb.handle = creq.handle;
    fb.pitch = creq.pitch;
    return 0;

remove_fb:
    drmModeRmFB(dev.fd, fb.fb_id);
destroy_buffer:
    destroy_dumb(dev.fd, creq.handle);
    return r;
}

// A framebuffer of one colour. Every word of the buffer gets it, the spare bytes at the end of
// each row (pitch beyond 4 * width) included.
static int32_t create_fb(const drm_device &dev, uint32_t colour, drm_fb &fb)
{
    if (int32_t r = create_dumb_fb(dev, fb); r != 0)
        return r;
    for (uint32_t i = 0; i < fb.size / 4; i++)
        fb.map[i] = colour;
    return 0;
}

// Undoes the creation sequence and zeroes the record, so a second call does nothing. The
// framebuffer goes while it may still be on the CRTC: the kernel then disables the CRTC.
static void release_fb(int32_t fd, drm_fb *fb)
{
    if (!fb)
        return;
    uint32_t handle = fb->handle;
    if (fb->fb_id != 0)
        drmModeRmFB(fd, fb->fb_id);
    if (fb->map)
        munmap(fb->map, fb->size);
    if (handle != 0)
        destroy_dumb(fd, handle);
    *fb = {};
}

// One full mode set: the chosen CRTC scans out fb_id on the chosen connector in the chosen mode.
static int32_t set_crtc(drm_device &dev, uint32_t fb_id)
{
    int32_t r = drmModeSetCrtc(dev.fd, dev.crtc_id, fb_id, 0, 0, &dev.connector_id, 1, &dev.mode);
    if (r != 0)
        std::fprintf(stderr, "Failed to set CRTC: %s\n", std::strerror(-r));
    return r;
}

// Shows one colour over the whole panel for `seconds`, then takes it down again. Between two
// calls no framebuffer exists.
static int32_t display_color(drm_device &dev, uint32_t colour, unsigned seconds)
{
    drm_fb fb{};
    if (int32_t r = create_fb(dev, colour, fb); r != 0) {
        std::fputs("Failed to create FB\n", stderr);
        return r;
    }
    if (int32_t r = set_crtc(dev, fb.fb_id); r != 0) {
        std::fputs("Failed to set CRTC\n", stderr);
        release_fb(dev.fd, &fb);
        return r;
    }
    sleep(seconds);
    release_fb(dev.fd, &fb);
    return 0;
}

// Turns one decoded row of `components` samples per pixel into packed RGB. Greyscale becomes
// grey (R = G = B); CMYK and YCCK files carry Adobe-style inverted CMYK, which the decoder hands
// out as stored, so each colour is its inverted ink times the inverted black.
static void row_to_rgb(const JSAMPLE *row, uint32_t width, int components, uint8_t *rgb)
{
    for (uint32_t x = 0; x < width; x++, rgb += 3) {
        if (components == 1) {
            rgb[0] = rgb[1] = rgb[2] = row[x];
            continue;
        }
        const JSAMPLE *cmyk = row + 4 * x;
        for (int c = 0; c < 3; c++)
            rgb[c] = static_cast<uint8_t>((cmyk[c] * cmyk[3] + 127) / 255);
    }
}

// Decodes the rows into the block. RGB output lands straight in its place; greyscale and CMYK
// go through the one-row sample array and are converted into it.
static void read_rows(jpeg_decompress_struct &cinfo, JSAMPARRAY sample_row, jpeg_image &image)
{
    const size_t row_bytes = static_cast<size_t>(image.width) * 3;
    uint8_t *out = image.data;
    while (cinfo.output_scanline < cinfo.output_height) {
        if (cinfo.output_components == 3) {
            JSAMPROW place = out;
            jpeg_read_scanlines(&cinfo, &place, 1);
        } else {
            jpeg_read_scanlines(&cinfo, sample_row, 1);
            row_to_rgb(sample_row[0], image.width, cinfo.output_components, out);
        }
        out += row_bytes;
    }
}

// Every scan of a multi-scan file is another pass over the whole picture, and a file can repeat
// a scan of a few bytes thousands of times: uncapped, a small file holds the CPU and the device
// for minutes before anything is shown. Encoders write tens of scans. The decoder's own tools
// draw the line at 500, but a pass costs about 60 ns a block here, and 500 passes over a picture
// the board can hold take seconds; 100 keeps a refusal within a few times a real decode.
constexpr int max_scans = 100;

// The cap's message joins the decoder's own table, so that a file past it is refused by the
// library's standard error manager like any other file the decoder refuses.
constexpr int too_many_scans = 1000;
const char *const scan_messages[] = {"Too many scans in JPEG file (more than %d)"};

// Called by the decoder between its steps through the file.
static void limit_scans(j_common_ptr cinfo)
{
    if (reinterpret_cast<j_decompress_ptr>(cinfo)->input_scan_number <= max_scans)
        return;
    cinfo->err->msg_code = too_many_scans;
    cinfo->err->msg_parm.i[0] = max_scans;
    (*cinfo->err->error_exit)(cinfo);
}

// Opens the picture file for reading, only if it is a regular file: a directory opens but reads
// as empty, and a FIFO would block the open itself (hence O_NONBLOCK, which a regular file's
// reads ignore).
static FILE *open_picture(const char *path)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        std::fprintf(stderr, "Can't open %s\n", path);
        return nullptr;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        std::fprintf(stderr, "Not a regular file: %s\n", path);
        close(fd);
        return nullptr;
    }
    FILE *file = fdopen(fd, "rb");
    if (!file) {
        std::fprintf(stderr, "Can't open %s\n", path);
        close(fd);
        return nullptr;
    }
    // The decoder reads the file 4 KiB at a time, which the stream's own buffer of one page
    // passes on as a read call each: a photo of 12 MB takes 3,000 of them. Through a larger
    // buffer it takes a sixteenth as many. A process shows one picture, so one buffer serves.
    static char buffer[64 * 1024];
    setvbuf(file, buffer, _IOFBF, sizeof buffer);
    return file;
}

// The block is written once, row by row, straight after it is made: page by page that is one
// fault per 4 KiB, thousands for a photo, each a trap into the kernel. Where transparent huge
// pages are left to advice, advised ones take 2 MiB a fault; the advice covers the whole pages
// of the block only, and its result does not matter. The kernel then makes all of the block's
// pages in one call (Linux 5.14 and later; an older kernel refuses it, and the pages come one
// fault at a time); the pages that the block shares with the heap are written anyway.
static void prepare_block(void *block, size_t bytes)
{
    const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    const uintptr_t from = reinterpret_cast<uintptr_t>(block), to = from + bytes;
    // The whole pages inside the block, and all the pages it touches.
    const uintptr_t inside_from = (from + page - 1) & ~(page - 1), inside_to = to & ~(page - 1);
    const uintptr_t touched_from = from & ~(page - 1), touched_to = (to + page - 1) & ~(page - 1);
    if (inside_to > inside_from)
        madvise(reinterpret_cast<void *>(inside_from), inside_to - inside_from, MADV_HUGEPAGE);
    madvise(reinterpret_cast<void *>(touched_from), touched_to - touched_from, MADV_POPULATE_WRITE);
}

// Decodes a JPEG file into packed RGB rows. A fatal decoder error ends the process with status 1
// through the library's standard error manager; the first warning is printed once.
static int32_t load_jpeg(const char *path, jpeg_image &image)
{
    FILE *file = open_picture(path);
    if (!file)
        return -1;

    jpeg_decompress_struct cinfo;
    jpeg_error_mgr jerr;
    jpeg_progress_mgr progress{};
    cinfo.err = jpeg_std_error(&jerr);
    jerr.addon_message_table = scan_messages;
    jerr.first_addon_message = too_many_scans;
    jerr.last_addon_message = too_many_scans;
    jpeg_CreateDecompress(&cinfo, 80, sizeof(jpeg_decompress_struct));
    progress.progress_monitor = limit_scans;
    cinfo.progress = &progress;
    jpeg_stdio_src(&cinfo, file);
    jpeg_read_header(&cinfo, TRUE);
    jpeg_start_decompress(&cinfo);

    image.width = cinfo.output_width;
    image.height = cinfo.output_height;
    int row_length = static_cast<int>(cinfo.output_width) * cinfo.output_components;
    JSAMPARRAY sample_row = (*cinfo.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&cinfo),
                                                       JPOOL_IMAGE, row_length, 1);

    int32_t result = -1;
    // Formed in 64 bits: both sides may be up to 65500, which overflows 32.
    const uint64_t bytes = uint64_t{image.width} * image.height * 3;
    if (cinfo.output_components != 1 && cinfo.output_components != 3 &&
        cinfo.output_components != 4) {
        std::fprintf(stderr, "Unsupported JPEG colour layout: %d components\n",
                     cinfo.output_components);
        goto destroy;
    }
    image.data = static_cast<uint8_t *>(std::malloc(bytes));
    if (!image.data) {
        std::fputs("Failed to allocate memory for JPEG data\n", stderr);
        goto destroy;
    }
    prepare_block(image.data, bytes);

    read_rows(cinfo, sample_row, image);
    jpeg_finish_decompress(&cinfo);
    result = 0;

destroy:
    jpeg_destroy_decompress(&cinfo);
    std::fclose(file);
    return result;
}

static void free_jpeg(jpeg_image *image)
{
    if (!image || !image->data)
        return;
    std::free(image->data);
    image->data = nullptr;
}

// Source byte offset of each framebuffer column. The mode's width is a 16-bit value, so the table
// has a fixed size and needs no allocation once the buffer exists; static storage is zero pages
// until written, so only the entries of the mode's width are ever touched.
static uint32_t column_offset[UINT16_MAX + 1];

// The four bytes at p, read little-endian: for the RGB pixel that follows the byte at p, that
// byte and then R, G, B from the low end up. Swapped, the word holds R, G, B in bits 23-0 and the
// byte before in bits 31-24, which the 0xFF of an XRGB word covers.
static_assert(std::endian::native == std::endian::little);
static uint32_t load_word(const uint8_t *p)
{
    uint32_t bytes;
    std::memcpy(&bytes, p, sizeof bytes);
    return bytes;
}

static uint32_t xrgb_word(const uint8_t *before)
{
    return 0xFF000000u | __builtin_bswap32(load_word(before));
}

// The XRGB words of two pixels, each following the byte at its pointer, stored at dst: one swap
// of 64 bits turns both, the first pixel's into the low half.
static void store_xrgb_pair(uint32_t *dst, const uint8_t *first, const uint8_t *second)
{
    const uint64_t both = uint64_t{load_word(second)} | uint64_t{load_word(first)} << 32;
    const uint64_t words = 0xFF000000FF000000u | __builtin_bswap64(both);
    std::memcpy(dst, &words, sizeof words);
}

// Framebuffer pixels `from` to w - 1 of one row, from source row sy, pixel by pixel. A pixel
// read as one word takes the byte before it along (the last of the row above for the first
// pixel); the first row has none before it.
static void stretch_row(uint32_t *dst_row, const uint8_t *data, size_t src_pitch, uint32_t sy,
                        uint32_t from, uint32_t w)
{
    if (sy > 0) {
        const uint8_t *before_row = data + (src_pitch * sy - 1);
        const uint32_t *offset = column_offset + from, *const end = column_offset + w;
        uint32_t *dst = dst_row + from;
        for (; offset + 1 < end; offset += 2, dst += 2)
            store_xrgb_pair(dst, before_row + offset[0], before_row + offset[1]);
        if (offset < end)
            *dst = xrgb_word(before_row + *offset);
    } else {
        for (uint32_t x = from; x < w; x++) {
            const uint8_t *p = data + column_offset[x];
            dst_row[x] = 0xFF000000u | uint32_t{p[0]} << 16 | uint32_t{p[1]} << 8 | p[2];
        }
    }
}

#if defined(__aarch64__)
// A group of framebuffer pixels whose sources lie within 64 bytes of their row is made by table
// lookups over those 64 bytes, one for four pixels, with no load or swap a pixel. The window of
// each group, and for each of the group's bytes the window byte it takes (blue, green, red) or
// none (the 0xFF, which an index past the window leaves), are worked out once per picture. The
// groups are of eight pixels where their sources fit (pictures up to 2.8 times the panel's
// width), else of four (up to 6.6 times); a picture reduced further is stretched pixel by pixel.
constexpr uint32_t window_bytes = 64;
static uint32_t window_start[(UINT16_MAX + 1) / 4];
static uint8_t window_byte[(UINT16_MAX + 1) * 4];

// Works out the windows of the row's whole groups of `pixels`. Returns how far past its row's
// start the last window reaches, or 0 where there are no windows to use.
static size_t plan_windows(uint32_t w, uint32_t pixels)
{
    size_t reach = 0;
    for (uint32_t g = 0; g < w / pixels; g++) {
        const uint32_t start = column_offset[g * pixels];
        window_start[g] = start;
        for (uint32_t k = 0; k < pixels; k++) {
            const uint32_t at = column_offset[g * pixels + k] - start;
            if (at + 2 >= window_bytes)
                return 0;
            uint8_t *bytes = window_byte + (g * pixels + k) * 4;
            bytes[0] = static_cast<uint8_t>(at + 2);
            bytes[1] = static_cast<uint8_t>(at + 1);
            bytes[2] = static_cast<uint8_t>(at);
            bytes[3] = 0xFF;
        }
        reach = start + window_bytes;
    }
    return reach;
}

template <uint32_t pixels>
static void stretch_row_by_windows(uint32_t *dst_row, const uint8_t *src_row, uint32_t groups)
{
    const uint8x16_t opaque = vdupq_n_u8(0xFF);
    const uint8_t *bytes = window_byte;
    uint8_t *dst = reinterpret_cast<uint8_t *>(dst_row);
    for (uint32_t g = 0; g < groups; g++) {
        const uint8x16x4_t window = vld1q_u8_x4(src_row + window_start[g]);
#pragma GCC unroll 2
        for (uint32_t lookup = 0; lookup < pixels / 4; lookup++, bytes += 16, dst += 16)
            vst1q_u8(dst, vqtbx4q_u8(opaque, window, vld1q_u8(bytes)));
    }
}
#endif

// Stretches the picture over the whole framebuffer, nearest neighbour, with the scale factors
// and sample positions in single precision. The source column of each x and the source row of
// each y are worked out once; the row tails between 4 * w and the pitch are left as they are.
static int32_t create_fb_from_jpeg(const drm_device &dev, const jpeg_image &image, drm_fb &fb)
{
    if (int32_t r = create_dumb_fb(dev, fb); r != 0)
        return r;

    // Locals throughout: stores through the mapping may alias the records' fields, which would
    // otherwise be read again for every pixel.
    const uint32_t w = fb.width, h = fb.height;
    const float x_scale = static_cast<float>(image.width) / static_cast<float>(w);
    const float y_scale = static_cast<float>(image.height) / static_cast<float>(h);
    for (uint32_t x = 0; x < w; x++) {
        float sx = static_cast<float>(x) * x_scale;
        // At most 65499 * 3: fits.
        column_offset[x] = static_cast<uint32_t>(sx) * 3;
    }

    const size_t src_pitch = static_cast<size_t>(image.width) * 3;
    const size_t words_per_row = fb.pitch / 4;
    const uint8_t *const data = image.data;
#if defined(__aarch64__)
    // A row's windows may read no further than the block's end.
    uint32_t group = 8;
    size_t reach = plan_windows(w, group);
    if (reach == 0) {
        group = 4;
        reach = plan_windows(w, group);
    }
    const size_t block_bytes = src_pitch * image.height;
#endif
    uint32_t *dst_row = fb.map;
    for (uint32_t y = 0; y < h; y++, dst_row += words_per_row) {
        const uint32_t sy = static_cast<uint32_t>(static_cast<float>(y) * y_scale);
        uint32_t from = 0;
#if defined(__aarch64__)
        if (reach > 0 && src_pitch * sy + reach <= block_bytes) {
            const uint8_t *src_row = data + src_pitch * sy;
            if (group == 8)
                stretch_row_by_windows<8>(dst_row, src_row, w / group);
            else
                stretch_row_by_windows<4>(dst_row, src_row, w / group);
            from = w / group * group;
        }
#endif
        stretch_row(dst_row, data, src_pitch, sy, from, w);
    }
    return 0;
}

// Decodes the file, shows it stretched over the panel for `seconds` and takes it down: the
// framebuffer first, then the picture.
static int32_t display_jpeg(drm_device &dev, const char *path, unsigned seconds)
{
    jpeg_image image{};
    drm_fb fb{};

    if (int32_t r = load_jpeg(path, image); r != 0) {
        std::fprintf(stderr, "Failed to load JPEG: %s\n", path);
        return r;
    }
    std::printf("Loaded JPEG: %dx%d\n", image.width, image.height);

    if (int32_t r = create_fb_from_jpeg(dev, image, fb); r != 0) {
        std::fputs("Failed to create FB from JPEG\n", stderr);
        free_jpeg(&image);
        return r;
    }
    if (int32_t r = set_crtc(dev, fb.fb_id); r != 0) {
        std::fputs("Failed to set CRTC\n", stderr);
        release_fb(dev.fd, &fb);
        free_jpeg(&image);
        return r;
    }
    sleep(seconds);
    release_fb(dev.fd, &fb);
    free_jpeg(&image);
    return 0;
}

int main(int argc, char **argv)
{
    drm_device dev{};
    if (drm_device_init("/dev/dri/card0", dev) != 0) {
        std::fputs("Failed to initialize DRM device\n", stderr);
        return -1;
    }

    if (argc >= 2) {
        std::printf("Displaying JPEG: %s\n", argv[1]);
        if (display_jpeg(dev, argv[1], 5) != 0)
            std::fputs("Failed to display JPEG\n", stderr);
    } else {
        // A colour that fails does not stop the sequence.
        std::puts("Displaying red...");
        display_color(dev, 0xFF0000, 2);
        std::puts("Displaying green...");
        display_color(dev, 0x00FF00, 2);
        std::puts("Displaying blue...");
        display_color(dev, 0x0000FF, 2);
        std::printf("No JPEG file specified. Usage: %s <jpeg-file>\n", argv[0]);
    }

    drm_device_cleanup(dev);
    return 0;
}
