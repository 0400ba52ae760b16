// Benchmark of the JPEG path, driven by scripts/bench-kmsshow.sh:
//   bench_jpeg make <w> <h> <out.jpg>  a photo-like picture
//   bench_jpeg decode <file>           the decode alone, djpeg-like, with the same library
//   bench_jpeg scale <file>            kmsshow's path: decode into the block, stretch onto a
//                                      1024x600 panel of the fake device, release
//   bench_jpeg rounds <file> <n>       n rounds of decode, scale and device (the fake device's
//                                      own share of scale: its buffer made and released) in
//                                      one process
//   bench_jpeg show <file>             kmsshow's main on that panel (the hold is not waited)
// Each measured step prints its name, the CPU time (user and system) in seconds and the
// user-space instructions of the step alone.
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <malloc.h>
#include <string_view>

#include <linux/perf_event.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <jpeglib.h>

#include "fake_drm.h"
#include "jpeg_files.h"
#include "kmsshow.h"

namespace {

void decode_only(const char *path)
{
    FILE *file = std::fopen(path, "rb");
    jpeg_decompress_struct cinfo;
    jpeg_error_mgr jerr;
    cinfo.err = jpeg_std_error(&jerr);
    jpeg_create_decompress(&cinfo);
    jpeg_stdio_src(&cinfo, file);
    jpeg_read_header(&cinfo, TRUE);
    jpeg_start_decompress(&cinfo);
    JSAMPARRAY row = (*cinfo.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&cinfo), JPOOL_IMAGE,
                                                cinfo.output_width * cinfo.output_components, 1);
    while (cinfo.output_scanline < cinfo.output_height)
        jpeg_read_scanlines(&cinfo, row, 1);
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    std::fclose(file);
}

void load_and_scale(const char *path)
{
    fake_reset(1024, 600);
    drm_device dev{};
    drm_device_init("/dev/dri/card0", dev);
    jpeg_image image{};
    drm_fb fb{};
    if (load_jpeg(path, dev.mode.vdisplay, image) != 0 || create_fb_from_jpeg(dev, image, fb) != 0)
        std::exit(1);
    release_fb(dev.fd, &fb);
    free_jpeg(&image);
    drm_device_cleanup(dev);
}

// What the fake device does within load_and_scale: the framebuffer's creation (the fake fills
// its memory, as a driver clears a new buffer) and release.
void device_only(const char *)
{
    fake_reset(1024, 600);
    drm_device dev{};
    drm_device_init("/dev/dri/card0", dev);
    drm_fb fb{};
    if (create_dumb_fb(dev, fb) != 0)
        std::exit(1);
    release_fb(dev.fd, &fb);
    drm_device_cleanup(dev);
}

double cpu_seconds()
{
    timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// User-space instructions of this process from now on; -1 where the kernel lets no one count.
int instruction_counter()
{
    perf_event_attr attr{};
    attr.type = PERF_TYPE_HARDWARE;
    attr.size = sizeof attr;
    attr.config = PERF_COUNT_HW_INSTRUCTIONS;
    attr.exclude_kernel = 1;
    attr.exclude_hv = 1;
    return static_cast<int>(syscall(SYS_perf_event_open, &attr, 0, -1, -1, 0));
}

void measure(const char *name, void (*step)(const char *), const char *path)
{
    int counter = instruction_counter();
    long long start_count = 0, end_count = 0;
    if (counter >= 0 && read(counter, &start_count, sizeof start_count) != sizeof start_count)
        counter = -1;
    double start = cpu_seconds();
    step(path);
    double seconds = cpu_seconds() - start;
    if (counter >= 0 && read(counter, &end_count, sizeof end_count) != sizeof end_count)
        counter = -1;
    std::printf("%s %.6f %lld\n", name, seconds, counter >= 0 ? end_count - start_count : -1);
    if (counter >= 0)
        close(counter);
}

// Gradients with fine texture on top, so that blocks carry detail as a photo's do.
uint8_t photo_like(uint32_t x, uint32_t y, int c)
{
    uint32_t noise = (x * 2654435761u ^ y * 40503u ^ static_cast<uint32_t>(c) * 977u) >> 27;
    uint32_t base = c == 0 ? x / 24 : c == 1 ? y / 16 : (x + y) / 40;
    return static_cast<uint8_t>(base + noise * 3 + ((x / 37 + y / 23) % 2) * 40);
}

} // namespace

int main(int argc, char **argv)
{
    std::string_view mode = argc > 1 ? argv[1] : "";
    if (mode == "make" && argc == 5) {
        std::string made =
            write_jpeg("bench.jpg", std::atoi(argv[2]), std::atoi(argv[3]), 3, photo_like);
        std::filesystem::copy_file(made, argv[4],
                                   std::filesystem::copy_options::overwrite_existing);
    } else if (mode == "decode" && argc == 3) {
        measure("decode", decode_only, argv[2]);
    } else if (mode == "scale" && argc == 3) {
        measure("scale", load_and_scale, argv[2]);
    } else if (mode == "rounds" && argc == 4) {
        // Every block mapped afresh and given back at its free, as in a new process: without
        // this, malloc would keep a freed block and hand it out again already faulted in.
        mallopt(M_MMAP_THRESHOLD, 128 * 1024);
        for (int i = 0; i <= std::atoi(argv[3]); i++) {
            // Round 0 warms up: this machine's host backs memory only at its first touch.
            const bool shown = i > 0;
            measure(shown ? "decode" : "warm", decode_only, argv[2]);
            measure(shown ? "scale" : "warm", load_and_scale, argv[2]);
            measure(shown ? "device" : "warm", device_only, argv[2]);
        }
    } else if (mode == "show" && argc == 3) {
        fake_reset(1024, 600);
        char *show_argv[] = {argv[0], argv[2], nullptr};
        return kmsshow_main(2, show_argv);
    } else {
        std::fputs("usage: bench_jpeg make <w> <h> <out> | decode|scale|show <file> |"
                   " rounds <file> <n>\n",
                   stderr);
        return 2;
    }
    return 0;
}
