// A DRM device held in memory, standing in for libdrm and the device node in kmsshow's host
// tests. It is linked into the test program only: the libdrm calls are defined here, and the
// program's open, close, mmap, munmap, sleep, malloc and free reach it through the linker's
// --wrap.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <xf86drmMode.h>

struct fake_connector {
    uint32_t id;
    std::vector<drmModeModeInfo> modes;
};

// What a mode set put on the panel: the whole dumb buffer as it was at that moment.
struct fake_screen {
    uint32_t width;
    uint32_t height;
    uint32_t pitch;
    std::vector<uint32_t> words;

    uint32_t pixel(uint32_t x, uint32_t y) const
    {
        return words[y * (pitch / 4) + x];
    }
};

struct fake_drm {
    // The device as the test sets it up.
    bool present = true;
    std::vector<fake_connector> connectors;
    std::vector<uint32_t> crtcs;
    uint32_t pitch_padding = 0; // bytes added to 4 * width in every row
    // Calls that fail, by the names the call log uses, with the error number they fail with.
    std::map<std::string, int> failures;
    // Byte count of the decoded picture's block: its allocation ("malloc picture", which can be
    // made to fail) and its release ("free picture") go into the call log.
    uint64_t picture_bytes = 0;
    // Larger allocations fail, as they would on a board with little memory; 0 for no limit.
    uint64_t malloc_limit = 0;
    // When set, the picture's block is filled with unwritten_byte as it is allocated, and at its
    // release the rows of this many bytes that still hold nothing else are counted.
    uint64_t picture_row_bytes = 0;

    // What the program did.
    std::vector<std::string> calls;
    std::vector<fake_screen> screens;
    uint64_t unwritten_picture_rows = 0;
};

constexpr uint8_t unwritten_byte = 0x5A;

// Words a fresh dumb buffer holds before anyone writes it.
constexpr uint32_t fresh_word = 0xA5A5A5A5;

drmModeModeInfo fake_mode(uint16_t width, uint16_t height);

// A device with one connector (id 31) whose first mode is width x height, and one CRTC (id 41).
fake_drm &fake_reset(uint16_t width = 1024, uint16_t height = 600);
fake_drm &fake();

// The objects the program acquired and did not release, one line each.
std::vector<std::string> fake_leftovers();
