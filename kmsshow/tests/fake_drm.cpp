/*
 * Plays a DRM device in memory and records what the program does to it. Everything hangs on one
 * static state, which fake_reset must fill before the program opens the device. A framebuffer then
 * travels by number: CREATE_DUMB stores a buffer under a handle, MAP_DUMB turns the handle into an
 * offset, mmap turns the offset into the buffer's own memory, AddFB ties an id to the handle, and
 * SetCrtc follows id and handle back to copy the words into a screen. Calls are mostly logged
 * before their outcome is decided, so failed ones show up too.
 */
#include "fake_drm.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <sys/mman.h>

#include <xf86drm.h>

namespace {

// The close and mmap wrappers recognise the device by this number alone, so no real descriptor of
// the test process may reach it.
constexpr int device_fd = 1000;

struct dumb_buffer {
    uint32_t width;
    uint32_t height;
    uint32_t pitch;
    std::vector<uint32_t> words;
    bool mapped;
};

// The two counters and the two maps hold what was handed out and not yet given back;
// fake_leftovers reports from them.
struct device_state {
    fake_drm config;
    bool open;
    int resources;
    int connectors;
    uint32_t next_handle;
    uint32_t next_fb;
    std::map<uint32_t, dumb_buffer> buffers; // by handle
    std::map<uint32_t, uint32_t> fbs;        // fb id -> handle
    // The picture block being watched, or null; __wrap_free knows it by address.
    void *picture;
};

device_state state;

// Text beyond 255 characters is cut off by vsnprintf, not overrun.
std::string format(const char *fmt, ...)
{
    char line[256];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(line, sizeof line, fmt, args);
    va_end(args);
    return line;
}

void log_call(const std::string &line)
{
    state.config.calls.push_back(line);
}

// The error number the test wants `call` to fail with, or 0.
int failure(const char *call)
{
    auto it = state.config.failures.find(call);
    return it == state.config.failures.end() ? 0 : it->second;
}

// The pointer goes into the config's vector, so it holds only until the connector list changes.
const fake_connector *find_connector(uint32_t id)
{
    for (const fake_connector &c : state.config.connectors)
        if (c.id == id)
            return &c;
    return nullptr;
}

// The injected failure is tested before anything is stored, so a failed call uses up no handle and
// leaves no leftover.
int create_dumb(drm_mode_create_dumb *req)
{
    log_call(
        format("CREATE_DUMB %ux%u bpp %u flags %u", req->width, req->height, req->bpp, req->flags));
    if (int e = failure("CREATE_DUMB")) {
        errno = e;
        return -1;
    }
    dumb_buffer buffer{};
    buffer.width = req->width;
    buffer.height = req->height;
    // At 1024x600, 32 bpp and no padding this gives 1024 * 32 / 8 = 4096 bytes a row, and 1024 *
    // 600 = 614400 words below. Words are counted as pitch / 4, so the padding should be a
    // multiple of 4.
    buffer.pitch = req->width * req->bpp / 8 + state.config.pitch_padding;
    buffer.words.assign(buffer.pitch / 4 * req->height, fresh_word);
    req->handle = state.next_handle++;
    req->pitch = buffer.pitch;
    req->size = uint64_t{buffer.pitch} * req->height;
    state.buffers[req->handle] = std::move(buffer);
    return 0;
}

int map_dumb(drm_mode_map_dumb *req)
{
    log_call(format("MAP_DUMB %u", req->handle));
    if (int e = failure("MAP_DUMB")) {
        errno = e;
        return -1;
    }
    // The handle doubles as the page offset, so mmap finds the buffer again.
    req->offset = uint64_t{req->handle} << 12;
    return 0;
}

// Erasing the entry frees the words as well, so a pointer got from mmap dies here. Framebuffers
// that name the handle stay listed until RmFB removes them.
int destroy_dumb(drm_mode_destroy_dumb *req)
{
    log_call(format("DESTROY_DUMB %u", req->handle));
    return state.buffers.erase(req->handle) ? 0 : (errno = EINVAL, -1);
}

// The rows of the picture's block that nothing wrote.
uint64_t unwritten_rows(const uint8_t *block)
{
    const uint64_t row = state.config.picture_row_bytes;
    uint64_t rows = 0;
    for (uint64_t at = 0; at + row <= state.config.picture_bytes; at += row)
        rows += std::all_of(block + at, block + at + row,
                            [](uint8_t byte) { return byte == unwritten_byte; });
    return rows;
}

} // namespace

drmModeModeInfo fake_mode(uint16_t width, uint16_t height)
{
    drmModeModeInfo mode{};
    mode.hdisplay = width;
    mode.vdisplay = height;
    // The pixel clock is in kHz and leaves out blanking: 60 * 1024 * 600 / 1000 = 36864.
    mode.clock = 60 * width * height / 1000;
    mode.vrefresh = 60;
    std::snprintf(mode.name, sizeof mode.name, "%ux%u", width, height);
    return mode;
}

fake_drm &fake_reset(uint16_t width, uint16_t height)
{
    // Replaces everything from the previous test, buffers and log included. References from
    // earlier calls still point at the same config object, now with fresh contents.
    state = device_state{};
    // Handles start at 1, so an mmap at offset 0 finds no buffer.
    state.next_handle = 1;
    state.next_fb = 1;
    state.config.connectors = {{31, {fake_mode(width, height)}}};
    state.config.crtcs = {41};
    return state.config;
}

fake_drm &fake()
{
    return state.config;
}

// An empty result means everything was released. A buffer that was destroyed while mapped is not
// listed, since its entry is gone.
std::vector<std::string> fake_leftovers()
{
    std::vector<std::string> left;
    if (state.open)
        left.push_back("device open");
    if (state.resources)
        left.push_back("resources");
    if (state.connectors)
        left.push_back("connector");
    for (const auto &[id, handle] : state.fbs)
        left.push_back(format("framebuffer %u", id));
    for (const auto &[handle, buffer] : state.buffers)
        left.push_back(format(buffer.mapped ? "mapped dumb buffer %u" : "dumb buffer %u", handle));
    if (state.picture)
        left.push_back("picture");
    return left;
}

extern "C" {

int __real_open(const char *path, int flags, ...);
int __real_close(int fd);
void *__real_mmap(void *addr, size_t length, int prot, int flags, int fd, off_t offset);
int __real_munmap(void *addr, size_t length);

// Everything but the device node, its descriptor and its mappings goes to the real calls: the
// wrap applies to the whole test program, the test framework included.
int __wrap_open(const char *path, int flags, ...)
{
    if (std::strcmp(path, "/dev/dri/card0") != 0) {
        mode_t mode = 0;
        // The mode argument exists only when a file may be created, so it is fetched only for
        // these flags.
        if (flags & (O_CREAT | O_TMPFILE)) {
            va_list args;
            va_start(args, flags);
            mode = va_arg(args, mode_t);
            va_end(args);
        }
        return __real_open(path, flags, mode);
    }
    // The expected flags are spelled out by name; other combinations are logged as a hex number.
    if (flags == (O_RDWR | O_CLOEXEC))
        log_call(format("open %s O_RDWR|O_CLOEXEC", path));
    else
        log_call(format("open %s flags %#x", path, flags));
    if (!state.config.present) {
        errno = ENOENT;
        return -1;
    }
    state.open = true;
    return device_fd;
}

int __wrap_close(int fd)
{
    if (fd != device_fd)
        return __real_close(fd);
    log_call("close");
    state.open = false;
    return 0;
}

void *__wrap_mmap(void *addr, size_t length, int prot, int flags, int fd, off_t offset)
{
    if (fd != device_fd)
        return __real_mmap(addr, length, prot, flags, fd, offset);
    log_call(format("mmap %zu%s%s", length, prot == (PROT_READ | PROT_WRITE) ? " rw" : "",
                    flags == MAP_SHARED ? " shared" : ""));
    // Reverses the shift in map_dumb: handle 3 became offset 12288, and 12288 >> 12 is 3 again.
    auto it = state.buffers.find(static_cast<uint32_t>(offset >> 12));
    if (it == state.buffers.end()) {
        errno = EINVAL;
        return MAP_FAILED;
    }
    if (int e = failure("mmap")) {
        errno = e;
        return MAP_FAILED;
    }
    it->second.mapped = true;
    // The program writes straight into the vector's storage. It stays put because the vector is
    // never resized after creation and map entries do not move.
    return it->second.words.data();
}

// Only the start address identifies a buffer; the length is logged, not compared. The words
// survive, so a mode set after the unmapping still sees the picture.
int __wrap_munmap(void *addr, size_t length)
{
    for (auto &[handle, buffer] : state.buffers) {
        if (buffer.words.data() == addr) {
            log_call(format("munmap %zu", length));
            buffer.mapped = false;
            return 0;
        }
    }
    return __real_munmap(addr, length);
}

void *__real_malloc(size_t size);
void __real_free(void *ptr);

void *__wrap_malloc(size_t size)
{
    // This comes first, so a picture block above the limit fails without a "malloc picture" line
    // in the log.
    if (state.config.malloc_limit && size > state.config.malloc_limit) {
        errno = ENOMEM;
        return nullptr;
    }
    // The block is recognised by its size alone. The test for 0 keeps malloc(0) from matching when
    // no picture size is set.
    if (size != state.config.picture_bytes || size == 0)
        return __real_malloc(size);
    log_call("malloc picture");
    if (int e = failure("malloc picture")) {
        errno = e;
        return nullptr;
    }
    state.picture = __real_malloc(size);
    if (state.picture && state.config.picture_row_bytes)
        std::memset(state.picture, unwritten_byte, size);
    return state.picture;
}

void __wrap_free(void *ptr)
{
    if (ptr && ptr == state.picture) {
        log_call("free picture");
        // The rows must be counted while the block is still allocated.
        if (state.config.picture_row_bytes)
            state.config.unwritten_picture_rows = unwritten_rows(static_cast<uint8_t *>(ptr));
        // Forgotten before the release, so a later block at the same address is not taken for the
        // picture.
        state.picture = nullptr;
    }
    __real_free(ptr);
}

unsigned __wrap_sleep(unsigned seconds)
{
    log_call(format("sleep %u", seconds));
    // Zero tells the caller that the full time has passed, though none has.
    return 0;
}

// Keeps the ioctl convention of -1 with errno set, unlike the AddFB, RmFB and SetCrtc fakes, which
// return the negative error number.
int drmIoctl(int, unsigned long request, void *arg)
{
    switch (request) {
    case DRM_IOCTL_MODE_CREATE_DUMB:
        return create_dumb(static_cast<drm_mode_create_dumb *>(arg));
    case DRM_IOCTL_MODE_MAP_DUMB:
        return map_dumb(static_cast<drm_mode_map_dumb *>(arg));
    case DRM_IOCTL_MODE_DESTROY_DUMB:
        return destroy_dumb(static_cast<drm_mode_destroy_dumb *>(arg));
    }
    errno = EINVAL;
    return -1;
}

drmModeResPtr drmModeGetResources(int)
{
    log_call("GetResources");
    if (int e = failure("GetResources")) {
        errno = e;
        return nullptr;
    }
    auto *res = new drmModeRes{};
    res->count_connectors = static_cast<int>(state.config.connectors.size());
    // The spare element keeps the array from being empty when the test lists no connectors; the
    // count does not include it.
    res->connectors = new uint32_t[state.config.connectors.size() + 1];
    for (size_t i = 0; i < state.config.connectors.size(); i++)
        res->connectors[i] = state.config.connectors[i].id;
    res->count_crtcs = static_cast<int>(state.config.crtcs.size());
    res->crtcs = new uint32_t[state.config.crtcs.size() + 1];
    std::copy(state.config.crtcs.begin(), state.config.crtcs.end(), res->crtcs);
    state.resources++;
    return res;
}

void drmModeFreeResources(drmModeResPtr res)
{
    log_call("FreeResources");
    delete[] res->connectors;
    delete[] res->crtcs;
    delete res;
    state.resources--;
}

drmModeConnectorPtr drmModeGetConnector(int, uint32_t id)
{
    log_call(format("GetConnector %u", id));
    const fake_connector *c = find_connector(id);
    // An injected error wins over the ENOENT of an unknown id.
    if (int e = failure("GetConnector"); e || !c) {
        errno = e ? e : ENOENT;
        return nullptr;
    }
    auto *connector = new drmModeConnector{};
    connector->connector_id = id;
    connector->connection = DRM_MODE_CONNECTED;
    connector->count_modes = static_cast<int>(c->modes.size());
    connector->modes = new drmModeModeInfo[c->modes.size() + 1];
    std::copy(c->modes.begin(), c->modes.end(), connector->modes);
    state.connectors++;
    return connector;
}

void drmModeFreeConnector(drmModeConnectorPtr connector)
{
    log_call("FreeConnector");
    delete[] connector->modes;
    delete connector;
    state.connectors--;
}

int drmModeAddFB(int, uint32_t width, uint32_t height, uint8_t depth, uint8_t bpp, uint32_t pitch,
                 uint32_t handle, uint32_t *fb_id)
{
    log_call(format("AddFB %ux%u depth %u bpp %u pitch %u handle %u", width, height, depth, bpp,
                    pitch, handle));
    if (int e = failure("AddFB"))
        return -e;
    *fb_id = state.next_fb++;
    state.fbs[*fb_id] = handle;
    return 0;
}

int drmModeRmFB(int, uint32_t fb_id)
{
    log_call(format("RmFB %u", fb_id));
    return state.fbs.erase(fb_id) ? 0 : -ENOENT;
}

int drmModeSetCrtc(int, uint32_t crtc_id, uint32_t fb_id, uint32_t x, uint32_t y,
                   uint32_t *connectors, int count, drmModeModeInfoPtr mode)
{
    log_call(format("SetCrtc crtc %u fb %u at %u,%u connector %u of %d mode %s", crtc_id, fb_id, x,
                    y, count > 0 ? connectors[0] : 0, count, mode->name));
    if (int e = failure("SetCrtc"))
        return -e;
    // An unknown framebuffer id, or one whose dumb buffer was already destroyed, makes at() throw
    // std::out_of_range.
    const dumb_buffer &buffer = state.buffers.at(state.fbs.at(fb_id));
    state.config.screens.push_back({buffer.width, buffer.height, buffer.pitch, buffer.words});
    return 0;
}

} // extern "C"
