// The decoder skips the rows that the stretch does not read: the panel must be, word for word,
// the stretch of a full decode of the same file, for every layout of the file, and a damaged file
// must give the warnings and the outcome of a full decode. The pictures carry colour noise in
// every channel, since noise in luma only would hide a wrong chroma row.
#include <fstream>
#include <functional>
#include <iterator>

#include <gtest/gtest.h>

#include "fake_drm.h"
#include "jpeg_files.h"
#include "run_kmsshow.h"

namespace {

// The visible words that differ from the stretch of the full decode.
size_t wrong_words(const fake_screen &screen, const decoded &d)
{
    size_t wrong = 0;
    for (uint32_t y = 0; y < screen.height; y++)
        for (uint32_t x = 0; x < screen.width; x++)
            wrong += screen.pixel(x, y) != stretched_word(d, screen.width, screen.height, x, y);
    return wrong;
}

struct shown_picture {
    run_result run;
    fake_screen screen;
    uint64_t unwritten_rows; // rows of the picture's block that the decoder never wrote
};

shown_picture show(const std::string &path, const decoded &d, uint16_t w, uint16_t h)
{
    fake_drm &dev = fake_reset(w, h);
    dev.picture_bytes = uint64_t{d.width} * d.height * 3;
    dev.picture_row_bytes = uint64_t{d.width} * 3;
    run_result r = run_kmsshow({"kmsshow", path});
    return {r, dev.screens.empty() ? fake_screen{} : dev.screens[0], dev.unwritten_picture_rows};
}

struct layout {
    const char *name;
    int components;
    jpeg_coding coding;
    bool skips; // whether the decoder skips rows of such a file at all (not arithmetic coding,
                // nor factors of 3: decoded whole)
};

const layout yuv420{"420", 3, {2, 2}, true};
const layout yuv422{"422", 3, {2, 1}, true};
const layout yuv444{"444", 3, {1, 1}, true};
const layout yuv440{"440", 3, {1, 2}, true};
const layout yuv411{"411", 3, {4, 1}, true};
const layout yuv410{"410", 3, {4, 2}, true};
const layout one_by_four{"1x4", 3, {1, 4}, true};
const layout two_by_four{"2x4", 3, {2, 4}, true};
const layout grey{"grey", 1, {1, 1}, true};
const layout grey_2x2{"grey_2x2", 1, {2, 2}, true};
const layout cmyk{"cmyk", 4, {1, 1}, true};
const layout ycck{"ycck", 4, {2, 2, true}, true};
const layout progressive_420{"progressive_420", 3, {2, 2, false, true}, true};
const layout progressive_410{"progressive_410", 3, {4, 2, false, true}, true};
const layout progressive_1x4{"progressive_1x4", 3, {1, 4, false, true}, true};
const layout restarts_420{"restarts_420", 3, {2, 2, false, false, false, 1}, true};
const layout restarts_410{"restarts_410", 3, {4, 2, false, false, false, 1}, true};
const layout arithmetic_420{"arithmetic_420", 3, {2, 2, false, false, true}, false};
const layout arithmetic_410{"arithmetic_410", 3, {4, 2, false, false, true}, false};
const layout three_by_one{"3x1", 3, {3, 1}, false};
const layout three_by_two{"3x2", 3, {3, 2}, false};
const layout one_by_three{"1x3", 3, {1, 3}, false};
const layout two_by_three{"2x3", 3, {2, 3}, false};
// Factors that no interleaved scan holds, in a scan for each component.
const layout scan_each_420{"scan_each_420", 3, {2, 2, false, false, false, 0, true}, true};
const layout scan_each_3x3{"scan_each_3x3", 3, {3, 3, false, false, false, 0, true}, false};
const layout scan_each_4x3{"scan_each_4x3", 3, {4, 3, false, false, false, 0, true}, false};
const layout scan_each_3x4{"scan_each_3x4", 3, {3, 4, false, false, false, 0, true}, false};
const layout scan_each_4x4{"scan_each_4x4", 3, {4, 4, false, false, false, 0, true}, true};

void PrintTo(const layout &l, std::ostream *os)
{
    *os << l.name;
}

struct skip_case {
    layout file;
    uint32_t width, height; // the picture's
    uint16_t w, h;          // the panel's
};

void PrintTo(const skip_case &c, std::ostream *os)
{
    *os << c.file.name << "_" << c.width << "x" << c.height << "_on_" << c.w << "x" << c.h;
}

std::string case_name(const skip_case &c)
{
    return std::string(c.file.name) + "_" + std::to_string(c.width) + "x" +
           std::to_string(c.height) + "_on_" + std::to_string(c.w) + "x" + std::to_string(c.h);
}

std::string picture_of(const skip_case &c)
{
    return write_jpeg(case_name(c) + ".jpg", c.width, c.height, c.file.components, colour_noise,
                      c.file.coding);
}

class SkippingDecode : public testing::TestWithParam<skip_case> {};

TEST_P(SkippingDecode, ShowsThePanelOfAFullDecode)
{
    const skip_case &c = GetParam();
    std::string path = picture_of(c);
    decoded d = decode_jpeg(path);

    shown_picture shown = show(path, d, c.w, c.h);

    EXPECT_EQ(shown.run.status, 0);
    EXPECT_EQ(shown.run.err, "");
    EXPECT_EQ(wrong_words(shown.screen, d), 0u);
    // A panel shorter than the picture leaves rows unread, which a layout whose skip is exact
    // never decodes.
    EXPECT_EQ(shown.unwritten_rows > 0, c.file.skips && c.h < c.height) << shown.unwritten_rows;
}

// Each layout on a reduction of about five times down, on a picture narrow enough for 4:2:0 to
// lose its smooth upsampling, on odd sizes, on a panel that enlarges, and on photo sizes.
std::vector<skip_case> cases_of(std::initializer_list<layout> layouts)
{
    std::vector<skip_case> cases;
    for (const layout &l : layouts) {
        cases.push_back({l, 997, 3001, 1024, 600});
        cases.push_back({l, 3, 500, 64, 48});
        cases.push_back({l, 4, 333, 64, 100});
        cases.push_back({l, 301, 777, 50, 123});
        cases.push_back({l, 40, 30, 64, 48});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(kmsshow_decoder, SkippingDecode,
                         testing::ValuesIn(cases_of({yuv420,
                                                     yuv422,
                                                     yuv444,
                                                     yuv440,
                                                     yuv411,
                                                     yuv410,
                                                     one_by_four,
                                                     two_by_four,
                                                     grey,
                                                     grey_2x2,
                                                     cmyk,
                                                     ycck,
                                                     progressive_420,
                                                     progressive_410,
                                                     progressive_1x4,
                                                     restarts_420,
                                                     restarts_410,
                                                     arithmetic_420,
                                                     arithmetic_410,
                                                     three_by_one,
                                                     three_by_two,
                                                     one_by_three,
                                                     two_by_three,
                                                     scan_each_420,
                                                     scan_each_3x3,
                                                     scan_each_4x3,
                                                     scan_each_3x4,
                                                     scan_each_4x4})),
                         [](const auto &info) { return case_name(info.param); });

INSTANTIATE_TEST_SUITE_P(kmsshow_decoder_photo_sizes, SkippingDecode,
                         testing::Values(skip_case{yuv420, 6000, 1333, 1024, 600},
                                         skip_case{yuv410, 6000, 1333, 1024, 600},
                                         skip_case{yuv422, 1920, 1080, 1024, 600}),
                         [](const auto &info) { return case_name(info.param); });

class PanelHeights : public testing::TestWithParam<layout> {};

// Every panel height up to the picture's over one picture: the heights at which the panel is not
// the stretch of the full decode.
TEST_P(PanelHeights, EveryHeightShowsThePanelOfAFullDecode)
{
    const skip_case c{GetParam(), 203, 389, 37, 389};
    std::string path = picture_of(c);
    decoded d = decode_jpeg(path);
    std::string wrong;
    for (uint16_t h = 1; h <= c.height; h++) {
        shown_picture shown = show(path, d, c.w, h);
        if (!shown.run.err.empty() || wrong_words(shown.screen, d) != 0)
            wrong += " " + std::to_string(h);
    }
    EXPECT_EQ(wrong, "");
}

INSTANTIATE_TEST_SUITE_P(kmsshow_decoder, PanelHeights,
                         testing::Values(yuv420, yuv440, yuv410, two_by_four, grey_2x2,
                                         progressive_420, progressive_410, arithmetic_420,
                                         arithmetic_410, three_by_two, two_by_three, scan_each_4x4),
                         [](const auto &info) { return std::string(info.param.name); });

std::string bytes_of(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

std::string file_of(const std::string &name, const std::string &bytes)
{
    std::string path = temp_path(name);
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
}

// Where the entropy-coded data of the one scan starts and ends (the end-of-image marker).
size_t scan_data_start(const std::string &bytes)
{
    size_t sos = bytes.find("\xFF\xDA");
    return sos + 2 +
           (static_cast<uint8_t>(bytes[sos + 2]) << 8 | static_cast<uint8_t>(bytes[sos + 3]));
}

struct damage {
    const char *name;
    std::function<std::string(const std::string &)> apply; // the file's bytes, damaged
    const char *warning;                                   // standard error of a full decode
};

void PrintTo(const damage &c, std::ostream *os)
{
    *os << c.name;
}

class DamagedFile : public testing::TestWithParam<damage> {};

// The damage lies in rows that the stretch does not read (a picture ten times the panel's
// height), behind the last row, or in rows that it reads too: the run says what a run that
// decodes every row says, and shows the stretch of what the library makes of the file.
TEST_P(DamagedFile, WarnsAsAFullDecodeAndShowsItsStretch)
{
    const skip_case c{yuv420, 64, 480, 64, 48};
    std::string damaged = GetParam().apply(bytes_of(picture_of(c)));
    std::string path = file_of(std::string(GetParam().name) + ".jpg", damaged);
    decoded d = decode_jpeg(path);

    shown_picture full = show(path, d, c.w, c.height);
    shown_picture skipping = show(path, d, c.w, c.h);

    EXPECT_EQ(full.run.err, GetParam().warning);
    EXPECT_EQ(skipping.run.err, full.run.err);
    EXPECT_EQ(skipping.run.status, full.run.status);
    EXPECT_EQ(full.unwritten_rows, 0u);
    EXPECT_GT(skipping.unwritten_rows, 0u);
    EXPECT_EQ(wrong_words(skipping.screen, d), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    kmsshow_decoder, DamagedFile,
    testing::Values(damage{"cut_in_skipped_rows",
                           [](const std::string &bytes) {
                               return bytes.substr(0, bytes.size() * 2 / 3);
                           },
                           "Premature end of JPEG file\n"},
                    damage{"marker_in_skipped_rows",
                           [](const std::string &bytes) {
                               std::string b = bytes;
                               size_t at = scan_data_start(b) + (b.size() - scan_data_start(b)) / 2;
                               return b.replace(at, 2, "\xFF\xD5");
                           },
                           "Corrupt JPEG data: premature end of data segment\n"},
                    damage{"bytes_before_the_end_marker",
                           [](const std::string &bytes) {
                               std::string b = bytes;
                               return b.insert(b.rfind("\xFF\xD9"), "tail!");
                           },
                           "Corrupt JPEG data: 2 extraneous bytes before marker 0xd9\n"},
                    // Three zero bytes 14/40 into the scan data. The library's stdio source gives
                    // "Corrupt JPEG data: bad Huffman code" for this file: through its 4 KiB
                    // buffer the Huffman decoder takes the slow path, which warns of a code it
                    // cannot find, where the decoder's own source holds the whole file and the
                    // fast path takes that code as a zero without a word.
                    damage{"zeros_through_the_fast_path",
                           [](const std::string &bytes) {
                               std::string b = bytes;
                               size_t at =
                                   scan_data_start(b) + (b.size() - scan_data_start(b)) * 14 / 40;
                               return b.replace(at, 3, 3, '\0');
                           },
                           "Corrupt JPEG data: 5396 extraneous bytes before marker 0xd9\n"}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
