// The stretch alone, on a block of noise in every byte: each visible panel word against the
// nearest picture pixel worked out here, the scalar way, and the row tails untouched. On AArch64
// the rows are made by table lookups of eight or four pixels (eight with the same indices for
// every group where the picture's width is a simple multiple of the panel's: 640 and 1920 onto
// 1024), or pixel by pixel where the sources of a group lie too far apart; each row of the table
// takes one of these ways, and the ways' tails (the pixels past the last whole group, the rows
// whose windows would pass the block's end) are taken too. The cross build runs these under
// qemu-aarch64-static.
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "kmsshow.h"

namespace {

constexpr uint32_t untouched = 0xA5A5A5A5;

struct lookup_case {
    const char *name;
    uint32_t width, height; // the picture's
    uint32_t w, h;          // the panel's
    uint32_t padding;       // pitch beyond 4 * w
    uint32_t group;         // pixels per lookup on AArch64; 0: pixel by pixel
};

void PrintTo(const lookup_case &c, std::ostream *os)
{
    *os << c.name;
}

// Noise from a xorshift generator: neighbouring bytes, and so the channels, are unrelated.
std::vector<uint8_t> noise(size_t bytes)
{
    std::vector<uint8_t> block(bytes);
    uint32_t state = 0x9E3779B9u;
    for (uint8_t &byte : block) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        byte = static_cast<uint8_t>(state >> 24);
    }
    return block;
}

// Panel word (x, y): 0xFF and the picture pixel at the single-precision sample position,
// truncated.
uint32_t nearest_word(const jpeg_image &image, uint32_t w, uint32_t h, uint32_t x, uint32_t y)
{
    const float x_scale = static_cast<float>(image.width) / static_cast<float>(w);
    const float y_scale = static_cast<float>(image.height) / static_cast<float>(h);
    const uint32_t sx = static_cast<uint32_t>(static_cast<float>(x) * x_scale);
    const uint32_t sy = static_cast<uint32_t>(static_cast<float>(y) * y_scale);
    const uint8_t *p = image.data + (static_cast<size_t>(sy) * image.width + sx) * 3;
    return 0xFF000000u | uint32_t{p[0]} << 16 | uint32_t{p[1]} << 8 | p[2];
}

class StretchWays : public testing::TestWithParam<lookup_case> {};

TEST_P(StretchWays, EveryPanelWordIsTheScalarNearestPixelAndTheTailsStay)
{
    const lookup_case &c = GetParam();
    std::vector<uint8_t> block = noise(size_t{c.width} * c.height * 3);
    const jpeg_image image{c.width, c.height, block.data()};
    const uint32_t pitch = c.w * 4 + c.padding;
    std::vector<uint32_t> words(size_t{pitch / 4} * c.h, untouched);
    const drm_fb fb{c.w, c.h, pitch * c.h, 1, 1, words.data(), pitch};

    const uint32_t group = stretch_picture(image, fb);

#if defined(__aarch64__)
    EXPECT_EQ(group, c.group);
#else
    EXPECT_EQ(group, 0u);
#endif
    size_t wrong = 0, tails_written = 0;
    for (uint32_t y = 0; y < c.h; y++) {
        const uint32_t *row = words.data() + size_t{pitch / 4} * y;
        for (uint32_t x = 0; x < c.w; x++)
            wrong += row[x] != nearest_word(image, c.w, c.h, x, y);
        for (uint32_t x = c.w; x < pitch / 4; x++)
            tails_written += row[x] != untouched;
    }
    EXPECT_EQ(wrong, 0u);
    EXPECT_EQ(tails_written, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    kmsshow_stretch, StretchWays,
    testing::Values(
        // Eight pixels a lookup: enlarged, and reduced up to 2.8 times.
        lookup_case{"eight_enlarged", 640, 360, 1024, 600, 0, 8},
        lookup_case{"eight_enlarged_odd_tail_wide_pitch", 1001, 333, 1021, 601, 24, 8},
        lookup_case{"eight_reduced", 1920, 1080, 1024, 600, 0, 8},
        lookup_case{"eight_repeating_odd_groups", 1935, 40, 1032, 30, 4, 8},
        lookup_case{"eight_reduced_odd_tail", 2500, 50, 1019, 37, 8, 8},
        // Four a lookup: reduced 2.8 to 6.6 times.
        lookup_case{"four_reduced", 3000, 2000, 1024, 600, 0, 4},
        lookup_case{"four_reduced_most", 6000, 400, 1024, 60, 0, 4},
        lookup_case{"four_reduced_odd_tail", 4000, 30, 1022, 20, 4, 4},
        lookup_case{"four_on_a_panel_narrower_than_eight", 20, 10, 5, 3, 0, 4},
        // Pixel by pixel: reduced further, or a panel narrower than one group.
        lookup_case{"pixel_by_pixel_reduced", 7200, 600, 1024, 600, 0, 0},
        lookup_case{"pixel_by_pixel_narrow_panel", 50, 20, 3, 7, 4, 0},
        // Windows that would pass the block's end: every row of this one, pixel by pixel.
        lookup_case{"eight_windows_past_a_tiny_block", 3, 5, 64, 48, 0, 8},
        lookup_case{"one_pixel", 1, 1, 64, 48, 0, 8}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
