// The frame words kmsshow puts on the panel, pinned as one digest per case. The digests were
// taken from the program before its stretch and its picture block were reworked for speed: any
// change in the bytes that reach the screen, visible or in the row tails, shows up here.
#include <gtest/gtest.h>

#include "fake_drm.h"
#include "jpeg_files.h"
#include "run_kmsshow.h"

namespace {

// Gradients under a coarse checkerboard: every sample value occurs, and blocks carry detail.
uint8_t photo_like(uint32_t x, uint32_t y, int c)
{
    uint32_t check = ((x / 7 + y / 5) % 2) * 90;
    return static_cast<uint8_t>(c == 0 ? x * 3 + check : c == 1 ? y * 5 + check : (x + y) ^ check);
}

// FNV-1a over the bytes of every word of the screen, row tails included.
uint64_t digest(const fake_screen &screen)
{
    uint64_t hash = 0xcbf29ce484222325u;
    for (uint32_t word : screen.words) {
        for (int shift = 0; shift < 32; shift += 8) {
            hash ^= word >> shift & 0xFF;
            hash *= 0x100000001b3u;
        }
    }
    return hash;
}

struct frame_case {
    const char *name;
    uint32_t width, height; // the picture's
    int components;
    bool progressive;
    uint16_t w, h;    // the mode's
    uint32_t padding; // pitch beyond 4 * w
    uint64_t digest;
};

void PrintTo(const frame_case &c, std::ostream *os)
{
    *os << c.name;
}

class FrameWords : public testing::TestWithParam<frame_case> {};

TEST_P(FrameWords, AreTheOnesThePanelAlwaysGotForThisPicture)
{
    const frame_case &c = GetParam();
    std::string path = write_jpeg(std::string(c.name) + ".jpg", c.width, c.height, c.components,
                                  photo_like, c.progressive);
    fake_drm &dev = fake_reset(c.w, c.h);
    dev.pitch_padding = c.padding;
    dev.picture_bytes = uint64_t{c.width} * c.height * 3;

    run_result r = run_kmsshow({"kmsshow", path});

    EXPECT_EQ(r.err, "");
    ASSERT_EQ(dev.screens.size(), 1u);
    EXPECT_EQ(digest(dev.screens[0]), c.digest) << std::hex << "0x" << digest(dev.screens[0]);
}

INSTANTIATE_TEST_SUITE_P(
    kmsshow_stretch, FrameWords,
    testing::Values(
        frame_case{"hd_onto_panel", 1920, 1080, 3, false, 1024, 600, 0, 0x4dbce51ca1873a8e},
        frame_case{"board_picture_enlarged", 640, 360, 3, false, 1024, 600, 0, 0x168dcab7af4790d6},
        frame_case{"same_size", 64, 48, 3, false, 64, 48, 0, 0x78c9b871542b7db7},
        frame_case{"larger_odd", 301, 199, 3, false, 64, 48, 0, 0xc0463ae75c943615},
        frame_case{"smaller_odd", 37, 23, 3, false, 50, 31, 0, 0x80081c481f82c95f},
        frame_case{"one_pixel", 1, 1, 3, false, 64, 48, 0, 0x5e8f2097ebe00325},
        frame_case{"tall_narrow", 3, 500, 3, false, 64, 48, 0, 0x32c1b01f38408c68},
        frame_case{"grey_larger", 200, 150, 1, false, 64, 48, 0, 0xddae9d98e99c5ea2},
        frame_case{"grey_smaller_wide_pitch", 20, 15, 1, false, 64, 48, 16, 0x4230b9e0e36b26e5},
        frame_case{"cmyk", 40, 30, 4, false, 64, 48, 0, 0xdadfa94aa510c2a6},
        frame_case{"progressive", 90, 70, 3, true, 64, 48, 0, 0x1eb5f8002dfff01d},
        frame_case{"wide_pitch", 40, 30, 3, false, 64, 48, 64, 0x987099c724b8b298}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
