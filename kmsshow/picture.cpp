// The picture branch: one JPEG file decoded, stretched over the panel, shown and taken down.
#include <cstdint>
#include <cstdio>

#include <unistd.h>

#include "kmsshow.h"

// Decodes the file, shows it stretched over the panel for `seconds` and takes it down: the
// framebuffer first, then the picture.
int32_t display_jpeg(drm_device &dev, const char *path, unsigned seconds)
{
    jpeg_image image{};
    drm_fb fb{};

    if (int32_t r = load_jpeg(path, dev.mode.vdisplay, image); r != 0) {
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
