// Host side of the board's picture test: makes the test JPEG, and works out the screen that
// showing it on a w x h panel must give, from an independent decode of the file.
//   picture_tool make <out.jpg>
//   picture_tool expect <in.jpg> <w> <h> <out.ppm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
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
        std::filesystem::copy_file(write_jpeg("board.jpg", 640, 360, 3, test_pattern), argv[2],
                                   std::filesystem::copy_options::overwrite_existing);
        return 0;
    }
    if (mode == "expect" && argc == 6)
        return write_expected(argv[2], std::atoi(argv[3]), std::atoi(argv[4]), argv[5]);
    std::fputs("usage: picture_tool make <out.jpg> | expect <in.jpg> <w> <h> <out.ppm>\n", stderr);
    return 2;
}
