// The stretch: the decoded picture over the whole framebuffer, nearest neighbour, each panel
// word from one picture pixel. On AArch64 most of each row is made by table lookups.
#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__aarch64__)
#include <arm_neon.h>
#endif

#include "kmsshow.h"

// Source byte offset of each framebuffer column. The mode's width is a 16-bit value, so the table
// has a fixed size and needs no allocation once the buffer exists; static storage is zero pages
// until written, so only the entries of the mode's width are ever touched.
static uint32_t column_offset[UINT16_MAX + 1];

// The four bytes at p, read little-endian: for the RGB pixel that follows the byte at p, that
// byte and then R, G, B from the low end up. Swapped, the word holds R, G, B in bits 23-0 and the
// byte before in bits 31-24, which the 0xFF of an XRGB word covers.
static_assert(std::endian::native == std::endian::little);
static uint32_t load_word(const uint8_t *p)
{
    uint32_t bytes;
    std::memcpy(&bytes, p, sizeof bytes);
    return bytes;
}

static uint32_t xrgb_word(const uint8_t *before)
{
    return 0xFF000000u | __builtin_bswap32(load_word(before));
}

// The XRGB words of two pixels, each following the byte at its pointer, stored at dst: one swap
// of 64 bits turns both, the first pixel's into the low half.
static void store_xrgb_pair(uint32_t *dst, const uint8_t *first, const uint8_t *second)
{
    const uint64_t both = uint64_t{load_word(second)} | uint64_t{load_word(first)} << 32;
    const uint64_t words = 0xFF000000FF000000u | __builtin_bswap64(both);
    std::memcpy(dst, &words, sizeof words);
}

// Framebuffer pixels `from` to w - 1 of one row, from source row sy, pixel by pixel. A pixel
// read as one word takes the byte before it along (the last of the row above for the first
// pixel); the first row has none before it.
static void stretch_row(uint32_t *dst_row, const uint8_t *data, size_t src_pitch, uint32_t sy,
                        uint32_t from, uint32_t w)
{
    if (sy > 0) {
        const uint8_t *before_row = data + (src_pitch * sy - 1);
        const uint32_t *offset = column_offset + from, *const end = column_offset + w;
        uint32_t *dst = dst_row + from;
        for (; offset + 1 < end; offset += 2, dst += 2)
            store_xrgb_pair(dst, before_row + offset[0], before_row + offset[1]);
        if (offset < end)
            *dst = xrgb_word(before_row + *offset);
    } else {
        for (uint32_t x = from; x < w; x++) {
            const uint8_t *p = data + column_offset[x];
            dst_row[x] = 0xFF000000u | uint32_t{p[0]} << 16 | uint32_t{p[1]} << 8 | p[2];
        }
    }
}

#if defined(__aarch64__)
// A group of framebuffer pixels whose sources lie within 64 bytes of their row is made by table
// lookups over those 64 bytes, one for four pixels, with no load or swap a pixel. The window of
// each group, and for each of the group's bytes the window byte it takes (blue, green, red) or
// none (an index past the window, where the lookup keeps the 0xFF it starts from), are worked out
// once per picture. The groups are of eight pixels where their sources fit (pictures up to 2.8
// times the panel's width), else of four (up to 6.6 times); a picture reduced further is stretched
// pixel by pixel.
constexpr uint32_t window_bytes = 64;
static uint32_t window_start[(UINT16_MAX + 1) / 4];
static uint8_t window_byte[(UINT16_MAX + 1) * 4];

// Works out the windows of the row's whole groups of `pixels`. Returns how far past its row's
// start the last window reaches, or 0 where there are no windows to use.
static size_t plan_windows(uint32_t w, uint32_t pixels)
{
    size_t reach = 0;
    for (uint32_t g = 0; g < w / pixels; g++) {
        const uint32_t start = column_offset[g * pixels];
        window_start[g] = start;
        for (uint32_t k = 0; k < pixels; k++) {
            const uint32_t at = column_offset[g * pixels + k] - start;
            if (at + 2 >= window_bytes)
                return 0;
            uint8_t *bytes = window_byte + (g * pixels + k) * 4;
            bytes[0] = static_cast<uint8_t>(at + 2);
            bytes[1] = static_cast<uint8_t>(at + 1);
            bytes[2] = static_cast<uint8_t>(at);
            bytes[3] = 0xFF;
        }
        reach = start + window_bytes;
    }
    return reach;
}

// The words of the four pixels whose bytes `index` takes from the window. The lookup that keeps
// the destination's byte for an index past the window starts from 0xFF000000 in every word, so
// the 0xFF is there without a further instruction.
static uint8x16_t lookup_words(const uint8x16x4_t &window, uint8x16_t index)
{
    return vqtbx4q_u8(vreinterpretq_u8_u32(vdupq_n_u32(0xFF000000u)), window, index);
}

template <uint32_t pixels>
static void stretch_row_by_windows(uint32_t *dst_row, const uint8_t *src_row, uint32_t groups)
{
    const uint8_t *bytes = window_byte;
    uint8_t *dst = reinterpret_cast<uint8_t *>(dst_row);
    for (uint32_t g = 0; g < groups; g++) {
        const uint8x16x4_t window = vld1q_u8_x4(src_row + window_start[g]);
        if constexpr (pixels == 8) {
            // The group's two lookups take their indices in one load: on the board model a
            // fifth fewer instructions for a picture of 1920 columns.
            const uint8x16x2_t index = vld1q_u8_x2(bytes);
            vst1q_u8(dst, lookup_words(window, index.val[0]));
            vst1q_u8(dst + 16, lookup_words(window, index.val[1]));
        } else {
            vst1q_u8(dst, lookup_words(window, vld1q_u8(bytes)));
        }
        bytes += pixels * 4;
        dst += pixels * 4;
    }
}

// The step between the windows where every group of eight takes its bytes at the same places in
// its window and the windows lie equally far apart (the picture's width a simple multiple of the
// panel's, such as 1920 onto 1024: eight pixels from every 15), else 0.
static uint32_t repeat_step(uint32_t groups)
{
    if (groups < 2)
        return 0;
    const uint32_t step = window_start[1] - window_start[0];
    for (uint32_t g = 1; g < groups; g++)
        if (window_start[g] - window_start[g - 1] != step ||
            std::memcmp(window_byte + g * 32, window_byte, 32) != 0)
            return 0;
    return step;
}

// A row of repeating groups of eight: the lookups' indices stay in registers and the window
// moves on by `step`. Two groups a turn of the loop take 17 instructions for 16 pixels, where
// one group a turn takes 10 for 8 and a group with its own window and indices 12. Each group is
// stored as two 16-byte words: stored as one pair, the compiler first moves them into adjacent
// registers.
static void stretch_row_by_repeats(uint32_t *dst_row, const uint8_t *src_row, uint32_t groups,
                                   uint32_t step)
{
    const uint8x16x2_t index = vld1q_u8_x2(window_byte);
    const auto group = [&index](uint8_t *dst, const uint8_t *src) {
        const uint8x16x4_t window = vld1q_u8_x4(src);
        vst1q_u8(dst, lookup_words(window, index.val[0]));
        vst1q_u8(dst + 16, lookup_words(window, index.val[1]));
    };
    const uint8_t *src = src_row + window_start[0];
    uint8_t *dst = reinterpret_cast<uint8_t *>(dst_row), *const end = dst + groups / 2 * 64;
    for (; dst < end; src += 2 * step, dst += 64) {
        group(dst, src);
        group(dst + 32, src + step);
    }
    if (groups % 2 != 0)
        group(dst, src);
}
#endif

// Stretches the picture over the whole framebuffer, nearest neighbour, with the scale factors
// and sample positions in single precision. The source column of each x and the source row of
// each y are worked out once; the row tails between 4 * w and the pitch are left as they are.
uint32_t stretch_picture(const jpeg_image &image, const drm_fb &fb)
{
    // Locals throughout: stores through the mapping may alias the records' fields, which would
    // otherwise be read again for every pixel.
    const uint32_t w = fb.width, h = fb.height;
    const float x_scale = static_cast<float>(image.width) / static_cast<float>(w);
    const float y_scale = row_scale(image.height, h);
    for (uint32_t x = 0; x < w; x++) {
        float sx = static_cast<float>(x) * x_scale;
        // At most 65499 * 3: fits.
        column_offset[x] = static_cast<uint32_t>(sx) * 3;
    }

    const size_t src_pitch = static_cast<size_t>(image.width) * 3;
    const size_t words_per_row = fb.pitch / 4;
    const uint8_t *const data = image.data;
    uint32_t group = 0;
#if defined(__aarch64__)
    // A row's windows may read no further than the block's end.
    group = 8;
    size_t reach = plan_windows(w, group);
    if (reach == 0) {
        group = 4;
        reach = plan_windows(w, group);
    }
    if (reach == 0)
        group = 0;
    const uint32_t step = group == 8 ? repeat_step(w / group) : 0;
    const size_t block_bytes = src_pitch * image.height;
#endif
    uint32_t *dst_row = fb.map;
    for (uint32_t y = 0; y < h; y++, dst_row += words_per_row) {
        const uint32_t sy = source_row(y, y_scale);
        uint32_t from = 0;
#if defined(__aarch64__)
        if (group > 0 && src_pitch * sy + reach <= block_bytes) {
            const uint8_t *src_row = data + src_pitch * sy;
            if (step > 0)
                stretch_row_by_repeats(dst_row, src_row, w / group, step);
            else if (group == 8)
                stretch_row_by_windows<8>(dst_row, src_row, w / group);
            else
                stretch_row_by_windows<4>(dst_row, src_row, w / group);
            from = w / group * group;
        }
#endif
        stretch_row(dst_row, data, src_pitch, sy, from, w);
    }
    return group;
}

int32_t create_fb_from_jpeg(const drm_device &dev, const jpeg_image &image, drm_fb &fb)
{
    if (int32_t r = create_dumb_fb(dev, fb); r != 0)
        return r;
    stretch_picture(image, fb);
    return 0;
}
