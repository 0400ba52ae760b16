// Test pictures made with the same libjpeg the program decodes with, and an independent decode
// of them into packed RGB for the reference.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// Sample c of pixel (x, y); `components` is 1 (grey), 3 (RGB), 4 (CMYK, stored inverted as
// Adobe writes it) or 2 (a layout without a colour space).
using sample_fn = std::function<uint8_t(uint32_t x, uint32_t y, int c)>;

std::string write_jpeg(const std::string &name, uint32_t width, uint32_t height, int components,
                       const sample_fn &sample, bool progressive = false);

// Noise in every channel, seeded by the position: a decode that takes a row of another channel
// from the wrong place shows, where noise in luma only would hide a wrong chroma row.
uint8_t colour_noise(uint32_t x, uint32_t y, int c);

// How a file is coded, beyond its size and components: the first component's sampling factors
// (the fourth's too in YCCK; the others' are 1x1), CMYK stored as YCCK, progressive scans,
// arithmetic coding, a restart marker every so many MCU rows (0: none), and one sequential scan
// for each component, which allows factors that no interleaved scan holds.
struct jpeg_coding {
    int h_samp = 1, v_samp = 1;
    bool ycck = false;
    bool progressive = false;
    bool arithmetic = false;
    int restart_rows = 0;
    bool scan_per_component = false;
};

std::string write_jpeg(const std::string &name, uint32_t width, uint32_t height, int components,
                       const sample_fn &sample, const jpeg_coding &coding);

// A copy of the file at `path` whose last scan is repeated until the file has `scans` scans (the
// decoder warns about the repeated progression and goes on), written as `name`.
std::string with_scans_repeated(const std::string &path, const std::string &name, int scans);

struct decoded {
    uint32_t width;
    uint32_t height;
    int components;
    std::vector<uint8_t> samples; // as the library hands them out by default
};

decoded decode_jpeg(const std::string &path);

// The picture's pixel (x, y) as 0x00RRGGBB, whatever the file's colour layout.
uint32_t rgb_at(const decoded &d, uint32_t x, uint32_t y);

// What panel pixel (x, y) of a w x h mode shows: 0xFF and the picture pixel at the
// single-precision sample position, truncated.
uint32_t stretched_word(const decoded &d, uint32_t w, uint32_t h, uint32_t x, uint32_t y);

std::string temp_path(const std::string &name);
