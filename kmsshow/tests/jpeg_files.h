// Test pictures made with the same libjpeg the program decodes with, and an independent decode
// of them into packed RGB for the reference.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// Sample c of pixel (x, y); `components` is 1 (grey), 3 (RGB) or 4 (CMYK, stored inverted as
// Adobe writes it).
using sample_fn = std::function<uint8_t(uint32_t x, uint32_t y, int c)>;

std::string write_jpeg(const std::string &name, uint32_t width, uint32_t height, int components,
                       const sample_fn &sample, bool progressive = false);

struct decoded {
    uint32_t width;
    uint32_t height;
    int components;
    std::vector<uint8_t> samples; // as the library hands them out by default
};

decoded decode_jpeg(const std::string &path);

std::string temp_path(const std::string &name);
