// The check of the BMP that the confined child answers with: the one parser of the child's
// output that runs as root, before anything is saved.

#include "conversion.h"
#include "little_endian.h"

#include <cstdint>

// The headers' size, and the pixels' offset in a BMP with a full 8-bit palette.
constexpr uint32_t headers_size = 14 + 40;
constexpr uint32_t palette_size = 256 * 4;

// Whether the 8-bit palette after the headers is the grey ramp the library gives a grey picture:
// entry i is grey i or, as for a 1-bit picture turned a quarter, grey 255 - i; each with its
// fourth byte 0.
static bool is_grey_palette(std::string_view bmp)
{
    bool rising = true;
    bool falling = true;
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t entry = little_endian(bmp, headers_size + 4 * i, 4);
        rising = rising && entry == i * 0x010101u;
        falling = falling && entry == (255 - i) * 0x010101u;
    }
    return rising || falling;
}

// Whether `bmp` is the logo that `job` asked for, laid out exactly as the library writes the
// conversion's logo: the 14-byte file header and the 40-byte information header, uncompressed,
// of exactly `width` x `height` in bottom-up rows padded to 4 bytes, and of one of the depths a
// conversion ends with: 24 bits; 32 bits only where the kernel's rule keeps them; 8 bits (a grey
// picture) with its full palette of 256 greys in order. Masks, other palettes and
// other depths (which the bootloader does not draw, or would read past the file's end for) are
// never written by a conversion, nor are the fields the library leaves zero set.
bool is_expected_bmp(std::string_view bmp, const image_job &job)
{
    int width = job.width;
    int height = job.height;
    if (width <= 0 || height <= 0 || bmp.size() < headers_size || bmp.compare(0, 2, "BM") != 0)
        return false;
    uint32_t file_size = little_endian(bmp, 2, 4);
    uint32_t reserved = little_endian(bmp, 6, 4);
    uint32_t pixels_at = little_endian(bmp, 10, 4);
    uint32_t header_size = little_endian(bmp, 14, 4);
    uint32_t bmp_width = little_endian(bmp, 18, 4);
    uint32_t bmp_height = little_endian(bmp, 22, 4);
    uint32_t planes = little_endian(bmp, 26, 2);
    uint32_t depth = little_endian(bmp, 28, 2);
    uint32_t compression = little_endian(bmp, 30, 4);
    uint32_t image_size = little_endian(bmp, 34, 4);
    uint32_t colours = little_endian(bmp, 46, 4);
    uint32_t important = little_endian(bmp, 50, 4);
    if (file_size != bmp.size() || reserved != 0 || header_size != 40 ||
        bmp_width != static_cast<uint32_t>(width) || bmp_height != static_cast<uint32_t>(height) ||
        planes != 1 || compression != 0 || image_size != 0 || important != colours)
        return false;
    bool full_colour = depth == 24 || (depth == 32 && !job.only_24_bits);
    bool shape = (full_colour && colours == 0 && pixels_at == headers_size) ||
                 (depth == 8 && colours == 256 && pixels_at == headers_size + palette_size);
    uint64_t row = (static_cast<uint64_t>(width) * depth + 31) / 32 * 4;
    return shape && bmp.size() == pixels_at + row * static_cast<uint64_t>(height) &&
           (depth != 8 || is_grey_palette(bmp));
}
