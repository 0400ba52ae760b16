// Benchmark of the JPEG path: decode plus stretch onto a 1024x600 panel of the fake device,
// against the decode alone of the same file with the same library. scripts/bench-jpeg.sh counts
// the instructions of the two measured functions with callgrind.
#include "kmsshow_module.h"

#include <filesystem>
#include <string_view>

#include "fake_drm.h"
#include "jpeg_files.h"

// Kept out of line and unmangled so that callgrind can count each one on its own.
extern "C" __attribute__((noinline)) void bench_load_and_scale(const char *path)
{
    fake_reset(1024, 600);
    drm_device dev{};
    drm_device_init("/dev/dri/card0", dev);
    jpeg_image image{};
    drm_fb fb{};
    if (load_jpeg(path, image) != 0 || create_fb_from_jpeg(dev, image, fb) != 0)
        std::exit(1);
    release_fb(dev.fd, &fb);
    free_jpeg(&image);
    drm_device_cleanup(dev);
}

extern "C" __attribute__((noinline)) void bench_decode_only(const char *path)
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

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fputs("usage: bench_jpeg make|scale|decode <file>\n", stderr);
        return 2;
    }
    std::string_view mode = argv[1];
    if (mode == "make") {
        // A photo-sized picture with edges and gradients, so that every block carries data.
        std::string made =
            write_jpeg("bench.jpg", 6000, 4000, 3, [](uint32_t x, uint32_t y, int c) {
                return static_cast<uint8_t>(c == 0   ? x * 255 / 5999
                                            : c == 1 ? y * 255 / 3999
                                                     : ((x / 37 + y / 23) % 2) * 255);
            });
        std::filesystem::copy_file(made, argv[2],
                                   std::filesystem::copy_options::overwrite_existing);
    } else if (mode == "scale") {
        bench_load_and_scale(argv[2]);
    } else if (mode == "decode") {
        bench_decode_only(argv[2]);
    } else {
        return 2;
    }
    return 0;
}
