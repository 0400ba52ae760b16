// Dumb framebuffers: the creation sequence every picture goes through, the one-colour buffer of
// the colour test, and the release.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <sys/mman.h>

#include <xf86drm.h>
#include <xf86drmMode.h>

#include "kmsshow.h"

static void destroy_dumb(int32_t fd, uint32_t handle)
{
    drm_mode_destroy_dumb dreq{};
    dreq.handle = handle;
    drmIoctl(fd, DRM_IOCTL_MODE_DESTROY_DUMB, &dreq);
}

// The creation sequence every picture goes through: a dumb buffer of the mode's size, its
// registration as a framebuffer (depth 24, 32 bpp: XRGB8888), and a shared mapping of all of
// it. No pixel is written here. On failure what was acquired is released, newest first.
int32_t create_dumb_fb(const drm_device &dev, drm_fb &fb)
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
int32_t create_fb(const drm_device &dev, uint32_t colour, drm_fb &fb)
{
    if (int32_t r = create_dumb_fb(dev, fb); r != 0)
        return r;
    for (uint32_t i = 0; i < fb.size / 4; i++)
        fb.map[i] = colour;
    return 0;
}

// Undoes the creation sequence and zeroes the record, so a second call does nothing. The
// framebuffer goes while it may still be on the CRTC: the kernel then disables the CRTC.
void release_fb(int32_t fd, drm_fb *fb)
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
