// The device and the output: /dev/dri/card0 opened, its first connector, mode and CRTC chosen,
// and the full mode set that puts a framebuffer on them.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include <xf86drm.h>
#include <xf86drmMode.h>

#include "kmsshow.h"

// Opens the device and chooses the output. On failure everything acquired so far is released,
// newest first, and the record is left as it is.
int32_t drm_device_init(const char *path, drm_device &dev)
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
void drm_device_cleanup(drm_device &dev)
{
    if (dev.connector)
        drmModeFreeConnector(dev.connector);
    if (dev.resources)
        drmModeFreeResources(dev.resources);
    if (dev.fd >= 0)
        close(dev.fd);
}

// One full mode set: the chosen CRTC scans out fb_id on the chosen connector in the chosen mode.
int32_t set_crtc(drm_device &dev, uint32_t fb_id)
{
    int32_t r = drmModeSetCrtc(dev.fd, dev.crtc_id, fb_id, 0, 0, &dev.connector_id, 1, &dev.mode);
    if (r != 0)
        std::fprintf(stderr, "Failed to set CRTC: %s\n", std::strerror(-r));
    return r;
}
