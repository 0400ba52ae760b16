// kmsshow: puts pictures straight onto the panel through the kernel's mode-setting interface.
//
// Without an argument it shows red, green and blue full screen for two seconds each; with the
// path of a JPEG file it stretches that picture over the current mode for five seconds. Every
// picture lives in one dumb buffer that is created, put on the CRTC by a full mode set, held and
// released before the next one is made.
//
// This file holds the run sequence and the colour test; the device and the output are in
// drm_output.cpp, the dumb framebuffers in dumb_fb.cpp, the decoder in jpeg_decoder.cpp, the
// stretch in stretch.cpp and the picture branch in picture.cpp.
#include <cstdint>
#include <cstdio>

#include <unistd.h>

#include "kmsshow.h"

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

int kmsshow_main(int argc, char **argv)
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
