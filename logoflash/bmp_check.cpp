// The check of the BMP that the confined child answers with: the one parser of the child's
// output that runs as root, before anything is saved.

#include "conversion.h"

#include <cstdint>

static uint32_t little_endian(std::string_view bytes, size_t at, size_t size)
{
    uint32_t value = 0;
    for (size_t i = size; i-- > 0;)
        value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

// Whether `bmp` is the logo that `job` asked for, laid out as the library writes a BMP: the
// 14-byte file header and the 40-byte information header, masks (16- or 32-bit fields) or a
// palette, then bottom-up rows padded to 4 bytes, of exactly `width` x `height`, at a depth a
// logo can have: 32 bits only where the kernel's rule keeps them.
bool is_expected_bmp(std::string_view bmp, const image_job &job)
{
    int width = job.width;
    int height = job.height;
    if (width <= 0 || height <= 0 || bmp.size() < 54 || bmp.compare(0, 2, "BM") != 0)
        return false;
    uint32_t file_size = little_endian(bmp, 2, 4);
    uint32_t pixels_at = little_endian(bmp, 10, 4);
    uint32_t header_size = little_endian(bmp, 14, 4);
    uint32_t bmp_width = little_endian(bmp, 18, 4);
    uint32_t bmp_height = little_endian(bmp, 22, 4);
    uint32_t planes = little_endian(bmp, 26, 2);
    uint32_t depth = little_endian(bmp, 28, 2);
    uint32_t compression = little_endian(bmp, 30, 4);
    uint32_t colours = little_endian(bmp, 46, 4);
    bool fields = compression == 3 && (depth == 16 || depth == 32);
    bool known_depth = depth == 1 || depth == 4 || depth == 8 || depth == 16 || depth == 24 ||
                       (depth == 32 && !job.only_24_bits);
    if (file_size != bmp.size() || header_size != 40 || bmp_width != static_cast<uint32_t>(width) ||
        bmp_height != static_cast<uint32_t>(height) || planes != 1 || !known_depth ||
        (compression != 0 && !fields))
        return false;
    uint64_t palette = 0;
    if (depth <= 8) {
        palette = colours ? colours : 1u << depth;
        if (palette > (1u << depth))
            return false;
    }
    uint64_t row = (static_cast<uint64_t>(width) * depth + 31) / 32 * 4;
    uint64_t expected_at = 54 + (fields ? 12 : 0) + palette * 4;
    return pixels_at == expected_at && bmp.size() == expected_at + row * height;
}
