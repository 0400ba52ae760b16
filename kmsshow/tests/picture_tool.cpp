// Host side of the board's picture test: makes the test JPEG or a JPEG of colour noise in one of
// the layouts below, and works out the screen that showing a JPEG on a w x h panel must give,
// from an independent decode of the file.
//   picture_tool make <out.jpg>
//   picture_tool noise <layout> <width> <height> <out.jpg>
//   picture_tool expect <in.jpg> <w> <h> <out.ppm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "jpeg_files.h"

namespace {

// Eight bars of pure colours over a black and white checkerboard: sharp edges, known colours,
// and a size that is not the panel's.
uint8_t test_pattern(uint32_t x, uint32_t y, int c)
{
    static const uint32_t bars[] = {0xFFFFFF, 0xFFFF00, 0x00FFFF, 0x00FF00,
                                    0xFF00FF, 0xFF0000, 0x0000FF, 0x000000};
    uint32_t colour = y < 160 ? bars[x / 80] : ((x / 20 + y / 20) % 2 ? 0xFFFFFF : 0x000000);
    return static_cast<uint8_t>(colour >> (16 - 8 * c));
}

// The noise pictures' layouts: those whose rows the decoder skips by each of its ways (with
// context rows, and from the first row of a row group of 2 and 4 rows, grey and progressive).
struct noise_layout {
    std::string_view name;
    int components;
    jpeg_coding coding;
};

const noise_layout noise_layouts[] = {
    {"420", 3, {2, 2}},
    {"410", 3, {4, 2}},
    {"2x4", 3, {2, 4}},
    {"grey_2x2", 1, {2, 2}},
    {"progressive_1x4", 3, {1, 4, false, true}},
};

const noise_layout *find_layout(std::string_view name)
{
    for (const noise_layout &l : noise_layouts)
        if (l.name == name)
            return &l;
    return nullptr;
}

void copy_out(const std::string &made, const char *out)
{
    std::filesystem::copy_file(made, out, std::filesystem::copy_options::overwrite_existing);
}

int write_expected(const char *jpeg, uint32_t w, uint32_t h, const char *ppm)
{
    decoded d = decode_jpeg(jpeg);
    FILE *out = std::fopen(ppm, "wb");
    if (!out)
        return 1;
    std::fprintf(out, "P6\n%u %u\n255\n", w, h);
    for (uint32_t y = 0; y < h; y++) {
        for (uint32_t x = 0; x < w; x++) {
            uint32_t word = stretched_word(d, w, h, x, y);
            unsigned char rgb[] = {static_cast<unsigned char>(word >> 16),
                                   static_cast<unsigned char>(word >> 8),
                                   static_cast<unsigned char>(word)};
            std::fwrite(rgb, 1, 3, out);
        }
    }
    return std::fclose(out) == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    std::string_view mode = argc > 1 ? argv[1] : "";
    if (mode == "make" && argc == 3) {
        copy_out(write_jpeg("board.jpg", 640, 360, 3, test_pattern), argv[2]);
        return 0;
    }
    const noise_layout *layout = argc == 6 ? find_layout(argv[2]) : nullptr;
    if (mode == "noise" && layout) {
        copy_out(write_jpeg("noise.jpg", std::atoi(argv[3]), std::atoi(argv[4]), layout->components,
                            colour_noise, layout->coding),
                 argv[5]);
        return 0;
    }
    if (mode == "expect" && argc == 6)
        return write_expected(argv[2], std::atoi(argv[3]), std::atoi(argv[4]), argv[5]);
    std::fputs("usage: picture_tool make <out.jpg> | noise <layout> <width> <height> <out.jpg> |"
               " expect <in.jpg> <w> <h> <out.ppm>\n",
               stderr);
    return 2;
}
