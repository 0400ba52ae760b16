// The check of the BMP that the confined reader answers with, run by root before anything is
// saved: what it takes as the logo that was asked for (only the layouts a conversion writes:
// 24 bits, 32 where the kernel keeps them, 8 with a full palette), and what it refuses, as a
// table of BMP headers laid out as the library writes them and then changed one field at a time.
#include "conversion.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

// What a palette holds: greys in order as the library writes them, or other colours.
enum class palette_colours { rising_greys, falling_greys, black, colours, fourth_byte_set };

// A BMP's fields, laid out as the library writes them unless a field is changed.
struct bmp_fields {
    const char *magic = "BM";
    int width = 5;
    int height = 3;
    int depth = 24;
    uint32_t compression = 0;
    uint32_t colours = 0; // colours used, and the palette's size; 0: the library's, a full
                          // palette below 16 bits, none above
    palette_colours entries = palette_colours::rising_greys;
    int important_change = 0; // added to the colours-important field, which is the colours used
    uint32_t image_size = 0;
    uint32_t reserved = 0;
    uint32_t header_size = 40;
    uint32_t planes = 1;
    int file_size_change = 0; // added to the file size field
    int pixels_at_change = 0; // added to the pixels' offset
    int extra_bytes = 0;      // bytes added at the end (the file size field counting them), or
                              // cut from it when negative
};

void put(std::string &bytes, size_t at, uint64_t value, size_t size)
{
    for (size_t i = 0; i < size; i++)
        bytes[at + i] = static_cast<char>(value >> (8 * i) & 0xff);
}

uint32_t palette_entry(palette_colours entries, uint64_t i)
{
    uint32_t grey = static_cast<uint32_t>(i & 0xff) * 0x010101u;
    switch (entries) {
    case palette_colours::rising_greys:
        return grey;
    case palette_colours::falling_greys:
        return 0xffffffu - grey;
    case palette_colours::black:
        return 0;
    case palette_colours::colours:
        return static_cast<uint32_t>(i) * 0x030507u & 0xffffffu;
    case palette_colours::fourth_byte_set:
        return grey | 0xff000000u;
    }
    return 0;
}

std::string make_bmp(const bmp_fields &f)
{
    bool masks = f.compression == 3;
    uint64_t palette = f.depth <= 8 ? (f.colours ? f.colours : 1u << f.depth) : 0;
    uint32_t colours = f.depth <= 8 ? static_cast<uint32_t>(palette) : f.colours;
    uint64_t pixels_at = 54 + (masks ? 12 : 0) + palette * 4;
    uint64_t row = (static_cast<uint64_t>(f.width) * f.depth + 31) / 32 * 4;
    std::string bytes(pixels_at + row * f.height, '\0');
    for (uint64_t i = 0; i < palette; i++)
        put(bytes, 54 + (masks ? 12 : 0) + 4 * i, palette_entry(f.entries, i), 4);
    if (f.extra_bytes >= 0)
        bytes.append(f.extra_bytes, '\0');
    else
        bytes.resize(bytes.size() - static_cast<size_t>(-f.extra_bytes));
    bytes.replace(0, 2, f.magic, 2);
    put(bytes, 2, bytes.size() + f.file_size_change, 4);
    put(bytes, 6, f.reserved, 4);
    put(bytes, 10, pixels_at + f.pixels_at_change, 4);
    put(bytes, 14, f.header_size, 4);
    put(bytes, 18, f.width, 4);
    put(bytes, 22, f.height, 4);
    put(bytes, 26, f.planes, 2);
    put(bytes, 28, f.depth, 2);
    put(bytes, 30, f.compression, 4);
    put(bytes, 34, f.image_size, 4);
    put(bytes, 46, colours, 4);
    put(bytes, 50, colours + f.important_change, 4);
    return bytes;
}

struct bmp_case {
    const char *name;
    bmp_fields bmp;
    bool accepted;
    // The logo that was asked for: the BMP's own size unless set, on a kernel after 4.x unless
    // 32 bits are kept.
    int width = -1;
    int height = -1;
    bool keeps_32_bits = false;
};

std::ostream &operator<<(std::ostream &out, const bmp_case &row)
{
    return out << row.name;
}

const bmp_case bmps[] = {
    {.name = "24_bits", .accepted = true},
    {.name = "24_bits_one_pixel", .bmp = {.width = 1, .height = 1}, .accepted = true},
    {.name = "8_bits_full_palette", .bmp = {.depth = 8}, .accepted = true},
    {.name = "8_bits_greys_from_white",
     .bmp = {.depth = 8, .entries = palette_colours::falling_greys},
     .accepted = true},
    {.name = "8_bits_one_colour_palette",
     .bmp = {.depth = 8, .entries = palette_colours::black},
     .accepted = false},
    {.name = "8_bits_colour_palette",
     .bmp = {.depth = 8, .entries = palette_colours::colours},
     .accepted = false},
    {.name = "8_bits_palette_fourth_byte_set",
     .bmp = {.depth = 8, .entries = palette_colours::fourth_byte_set},
     .accepted = false},
    {.name = "8_bits_one_pixel", .bmp = {.width = 1, .height = 1, .depth = 8}, .accepted = true},
    {.name = "8_bits_short_palette", .bmp = {.depth = 8, .colours = 16}, .accepted = false},
    {.name = "8_bits_one_pixel_one_colour",
     .bmp = {.width = 1, .height = 1, .depth = 8, .colours = 1},
     .accepted = false},
    {.name = "8_bits_palette_beyond_256", .bmp = {.depth = 8, .colours = 257}, .accepted = false},
    {.name = "8_bits_fewer_colours_important",
     .bmp = {.depth = 8, .important_change = -1},
     .accepted = false},
    {.name = "4_bits", .bmp = {.depth = 4}, .accepted = false},
    {.name = "1_bit", .bmp = {.depth = 1}, .accepted = false},
    {.name = "16_bits", .bmp = {.depth = 16}, .accepted = false},
    {.name = "16_bits_colour_masks", .bmp = {.depth = 16, .compression = 3}, .accepted = false},
    {.name = "24_bits_colours_used", .bmp = {.colours = 256}, .accepted = false},
    {.name = "24_bits_huge_colours_used", .bmp = {.colours = 0xffffffff}, .accepted = false},
    {.name = "24_bits_colours_important", .bmp = {.important_change = 1}, .accepted = false},
    {.name = "image_size_field_of_its_rows", .bmp = {.image_size = 16 * 3}, .accepted = false},
    {.name = "huge_image_size_field", .bmp = {.image_size = 0xfffffff0}, .accepted = false},
    {.name = "reserved_field_set", .bmp = {.reserved = 1}, .accepted = false},
    {.name = "32_bits_where_the_kernel_keeps_them",
     .bmp = {.depth = 32},
     .accepted = true,
     .keeps_32_bits = true},
    {.name = "32_bits_colour_masks_where_the_kernel_keeps_them",
     .bmp = {.depth = 32, .compression = 3},
     .accepted = false,
     .keeps_32_bits = true},
    {.name = "32_bits_where_the_kernel_reduces_them", .bmp = {.depth = 32}, .accepted = false},
    {.name = "24_bits_colour_masks", .bmp = {.compression = 3}, .accepted = false},
    {.name = "run_length_encoded", .bmp = {.depth = 8, .compression = 1}, .accepted = false},
    {.name = "2_bits", .bmp = {.depth = 2}, .accepted = false},
    {.name = "narrower_than_asked", .bmp = {.width = 4}, .accepted = false, .width = 5},
    {.name = "shorter_than_asked", .bmp = {.height = 2}, .accepted = false, .height = 3},
    {.name = "asked_for_no_width", .accepted = false, .width = 0},
    {.name = "asked_for_no_height", .accepted = false, .height = 0},
    {.name = "other_magic", .bmp = {.magic = "BA"}, .accepted = false},
    {.name = "information_header_of_108_bytes", .bmp = {.header_size = 108}, .accepted = false},
    {.name = "two_planes", .bmp = {.planes = 2}, .accepted = false},
    {.name = "file_size_field_one_more", .bmp = {.file_size_change = 1}, .accepted = false},
    {.name = "file_size_field_one_less", .bmp = {.file_size_change = -1}, .accepted = false},
    {.name = "pixels_one_byte_later", .bmp = {.pixels_at_change = 1}, .accepted = false},
    {.name = "one_byte_more_than_its_rows", .bmp = {.extra_bytes = 1}, .accepted = false},
    {.name = "one_byte_short_of_its_rows", .bmp = {.extra_bytes = -1}, .accepted = false},
    {.name = "headers_without_rows", .bmp = {.extra_bytes = -16 * 3}, .accepted = false},
};

class logoflash_bmp_check : public testing::TestWithParam<bmp_case> {};

TEST_P(logoflash_bmp_check, takes_only_the_logo_that_was_asked_for)
{
    const bmp_case &row = GetParam();
    image_job job{false, row.width >= 0 ? row.width : row.bmp.width,
                  row.height >= 0 ? row.height : row.bmp.height, 0, !row.keeps_32_bits};
    EXPECT_EQ(is_expected_bmp(make_bmp(row.bmp), job), row.accepted);
}

INSTANTIATE_TEST_SUITE_P(logoflash_conversion_bmp_check, logoflash_bmp_check,
                         testing::ValuesIn(bmps), [](const testing::TestParamInfo<bmp_case> &row) {
                             return std::string(row.param.name);
                         });

// Fewer bytes than the two headers hold, down to none, are never a logo.
TEST(logoflash_conversion_bmp_check, shorter_than_its_headers_is_refused)
{
    std::string bmp = make_bmp({.width = 1, .height = 1});
    image_job job{false, 1, 1, 0, true};
    for (size_t size = 0; size < 54; size++)
        EXPECT_FALSE(is_expected_bmp(std::string_view(bmp).substr(0, size), job)) << size;
}

} // namespace
