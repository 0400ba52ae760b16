// libFuzzer target: any bytes as the picture file, decoded and stretched onto a small panel of
// the fake device, through the program's library. A fatal decoder error would end the process
// through the library's standard error manager; in this build only, the manager's exit comes
// back here with longjmp instead.
// (The fuzzer's own threads sleep, so sleep is not wrapped here; nothing in the harness holds.)
#include <csetjmp>
#include <cstdio>
#include <string>

#include <sys/mman.h>

#include <jpeglib.h>

#include "fake_drm.h"
#include "kmsshow.h"

namespace {

std::jmp_buf fatal_error;
std::string input_path;
bool picture_next; // the next stream opened is the picture's, in load_jpeg
FILE *input_file;  // the picture file while the decoder has it open
jpeg_image image;  // static: written inside the decode, read after a longjmp out of it

void return_from_fatal_error(j_common_ptr cinfo)
{
    jpeg_destroy(cinfo);
    std::longjmp(fatal_error, 1);
}

void stay_quiet(j_common_ptr) {}

// Every panel word carries the opaque top byte; the row tails stay as the buffer came.
void check_framebuffer(const drm_fb &fb)
{
    for (uint32_t y = 0; y < fb.height; y++) {
        const uint32_t *row = fb.map + y * (fb.pitch / 4);
        for (uint32_t x = 0; x < fb.pitch / 4; x++)
            if ((x < fb.width && row[x] >> 24 != 0xFF) || (x >= fb.width && row[x] != fresh_word))
                __builtin_trap();
    }
}

} // namespace

extern "C" {

jpeg_error_mgr *__real_jpeg_std_error(jpeg_error_mgr *err);
FILE *__real_fdopen(int fd, const char *mode);
int __real_fclose(FILE *file);

jpeg_error_mgr *__wrap_jpeg_std_error(jpeg_error_mgr *err)
{
    __real_jpeg_std_error(err);
    err->error_exit = return_from_fatal_error;
    err->output_message = stay_quiet;
    return err;
}

FILE *__wrap_fdopen(int fd, const char *mode)
{
    FILE *file = __real_fdopen(fd, mode);
    if (picture_next) {
        input_file = file;
        picture_next = false;
    }
    return file;
}

int __wrap_fclose(FILE *file)
{
    if (file == input_file)
        input_file = nullptr;
    return __real_fclose(file);
}

int LLVMFuzzerInitialize(int *, char ***)
{
    // The picture is handed to the decoder by path, as the program does; a memory file keeps
    // it off the disk.
    int fd = memfd_create("picture", 0);
    input_path = "/proc/self/fd/" + std::to_string(fd);
    std::freopen("/dev/null", "w", stdout);
    return 0;
}

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FILE *picture = std::fopen(input_path.c_str(), "w");
    std::fwrite(data, 1, size, picture);
    std::fclose(picture);

    // Larger allocations fail, the decoder's coefficient buffers included: that keeps the
    // allocation-failure paths in reach and bounds the work of one input, since each of up to
    // 100 scans passes over the whole buffer.
    fake_drm &fake_device = fake_reset(97, 61);
    fake_device.malloc_limit = 2 << 20;
    fake_device.pitch_padding = 12;

    drm_device dev{};
    if (drm_device_init("/dev/dri/card0", dev) != 0)
        __builtin_trap();
    image = {};
    picture_next = true;
    if (setjmp(fatal_error) == 0 && load_jpeg(input_path.c_str(), dev.mode.vdisplay, image) == 0) {
        drm_fb fb{};
        if (create_fb_from_jpeg(dev, image, fb) != 0)
            __builtin_trap();
        check_framebuffer(fb);
        release_fb(dev.fd, &fb);
    }
    if (input_file)
        __real_fclose(input_file);
    input_file = nullptr;
    picture_next = false;
    free_jpeg(&image);
    drm_device_cleanup(dev);
    return 0;
}

} // extern "C"
