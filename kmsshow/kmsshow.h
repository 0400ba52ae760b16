// What crosses between kmsshow's files: the three records of one run and the steps that one
// file calls in another. The program's steps, main aside, form the library kmsshow_core, which
// the program and its tests link alike.
#pragma once

#include <cstdint>

#include <xf86drmMode.h>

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

// The run sequence: the colour test without an argument, else the first argument's picture.
// main hands over to it at once.
int kmsshow_main(int argc, char **argv);

// The device and the output (drm_output.cpp).
int32_t drm_device_init(const char *path, drm_device &dev);
void drm_device_cleanup(drm_device &dev);
int32_t set_crtc(drm_device &dev, uint32_t fb_id);

// Dumb framebuffers (dumb_fb.cpp).
int32_t create_dumb_fb(const drm_device &dev, drm_fb &fb);
int32_t create_fb(const drm_device &dev, uint32_t colour, drm_fb &fb);
void release_fb(int32_t fd, drm_fb *fb);

// The decoder (jpeg_decoder.cpp). The block has the picture's every row, but only the rows that
// a stretch onto `panel_rows` rows reads are sure to be written.
int32_t load_jpeg(const char *path, uint32_t panel_rows, jpeg_image &image);
void free_jpeg(jpeg_image *image);

// The picture row that panel row y shows, with the scale and the sample position in single
// precision and the position truncated: the stretch and the decoder agree on it.
inline float row_scale(uint32_t picture_rows, uint32_t panel_rows)
{
    return static_cast<float>(picture_rows) / static_cast<float>(panel_rows);
}

inline uint32_t source_row(uint32_t y, float scale)
{
    return static_cast<uint32_t>(static_cast<float>(y) * scale);
}

// The stretch (stretch.cpp): the dumb framebuffer made and every visible word written from the
// picture, or the picture's words written into a framebuffer already made. stretch_picture
// returns how many pixels each table lookup made (8 or 4, on AArch64 only), or 0 where every
// pixel was made on its own.
uint32_t stretch_picture(const jpeg_image &image, const drm_fb &fb);
int32_t create_fb_from_jpeg(const drm_device &dev, const jpeg_image &image, drm_fb &fb);

// The picture branch (picture.cpp).
int32_t display_jpeg(drm_device &dev, const char *path, unsigned seconds);
