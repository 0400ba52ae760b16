// kmsshow with a file: decoding, the nearest-neighbour stretch onto the mode, and the failures
// of the file branch. Every framebuffer word is checked against a stretch worked out here from
// an independent decode of the same file.
#include <filesystem>
#include <fstream>
#include <functional>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "fake_drm.h"
#include "jpeg_files.h"
#include "run_kmsshow.h"

namespace {

using calls = std::vector<std::string>;

// Counts the visible words that differ from the stretch, and the row-tail words that are not
// as the fresh buffer held them.
void expect_stretch(const fake_screen &screen, const decoded &d)
{
    // Mismatches are summed, so a broken stretch reports one number instead of a failure for each
    // pixel.
    size_t wrong = 0, tails_written = 0;
    for (uint32_t y = 0; y < screen.height; y++) {
        for (uint32_t x = 0; x < screen.width; x++)
            wrong += screen.pixel(x, y) != stretched_word(d, screen.width, screen.height, x, y);
        // pixel() indexes by pitch, so columns past the width reach the row tail: with pitch 320
        // and width 64 these are columns 64 to 79.
        for (uint32_t x = screen.width; x < screen.pitch / 4; x++)
            tails_written += screen.pixel(x, y) != fresh_word;
    }
    EXPECT_EQ(wrong, 0u);
    EXPECT_EQ(tails_written, 0u);
}

// Cells are 3 columns by 5 rows. Pixel (0, 0) has the samples 30, 41, 52 and pixel (3, 5) has 217,
// 228, 239; even a fourth component peaks at 250, so nothing wraps.
uint8_t pattern(uint32_t x, uint32_t y, int c)
{
    // Sharp edges and components on both sides of 0x80.
    return static_cast<uint8_t>(((x / 3) % 2 ? 200 : 30) + 11 * c + ((y / 5) % 2) * 17);
}

// Resets the fake, so it has to come before the run and before any other device setting.
fake_drm &device_for(const decoded &d, uint16_t w, uint16_t h)
{
    fake_drm &dev = fake_reset(w, h);
    // Three bytes per pixel whatever the file's component count, because this size is how the fake
    // recognises the program's picture block. A 16x16 picture gives 768.
    dev.picture_bytes = uint64_t{d.width} * d.height * 3;
    return dev;
}

// The complete standard output of a successful run. The first line carries the mode's size, the
// last one the picture's.
std::string lines_shown(uint16_t w, uint16_t h, const std::string &path, const decoded &d)
{
    return "Display mode: " + std::to_string(w) + "x" + std::to_string(h) +
           "\nDisplaying JPEG: " + path + "\nLoaded JPEG: " + std::to_string(d.width) + "x" +
           std::to_string(d.height) + "\n";
}

// Runs kmsshow on a picture that must be shown, and checks the lines and the one screen.
void expect_shown(const std::string &path, uint16_t w, uint16_t h, uint32_t padding = 0)
{
    // The reference decode comes first because the fake needs the picture's size before the
    // program allocates its block.
    decoded d = decode_jpeg(path);
    fake_drm &dev = device_for(d, w, h);
    dev.pitch_padding = padding;

    run_result r = run_kmsshow({"kmsshow", path});

    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, lines_shown(w, h, path, d));
    EXPECT_EQ(r.err, "");
    // Has to be an ASSERT: it leaves the function when no screen was recorded, before screens[0]
    // is read. The calling test still goes on after that.
    ASSERT_EQ(dev.screens.size(), 1u);
    expect_stretch(dev.screens[0], d);
    EXPECT_EQ(fake_leftovers(), calls{});
}

struct picture_case {
    const char *name;
    uint32_t width, height; // the picture's
    uint16_t w, h;          // the mode's
    uint32_t padding;       // pitch beyond 4 * w
};

class StretchedPicture : public testing::TestWithParam<picture_case> {};

TEST_P(StretchedPicture, EveryPanelWordIsTheNearestPicturePixel)
{
    const picture_case &c = GetParam();
    // The case name becomes the file name, so names must be unique and usable in both a path and a
    // test name.
    std::string path = write_jpeg(std::string(c.name) + ".jpg", c.width, c.height, 3, pattern);
    expect_shown(path, c.w, c.h, c.padding);
}

// The sizes cover equal, reduced, enlarged and non-integral scales. With "half" each picture pixel
// fills a 2x2 block, while "twice" takes every second column and row. "wide_pitch" makes rows of
// 64 * 4 + 64 = 320 bytes, which gives expect_stretch a tail to inspect.
INSTANTIATE_TEST_SUITE_P(kmsshow_stretch, StretchedPicture,
                         testing::Values(picture_case{"same_size", 64, 48, 64, 48, 0},
                                         picture_case{"twice", 128, 96, 64, 48, 0},
                                         picture_case{"half", 32, 24, 64, 48, 0},
                                         picture_case{"one_pixel", 1, 1, 64, 48, 0},
                                         picture_case{"seventy_on_480", 70, 6, 480, 6, 0},
                                         picture_case{"odd_sizes", 37, 23, 50, 31, 0},
                                         picture_case{"larger_odd", 301, 199, 64, 48, 0},
                                         picture_case{"wide_pitch", 40, 30, 64, 48, 64}),
                         [](const auto &info) { return std::string(info.param.name); });

// Exact arithmetic puts panel column 432 at 432 * 70 / 480 = 63. In single precision the product
// falls just below 63 and truncates to 62, so this pins the precision of the program's stretch.
TEST(kmsshow_stretch, SinglePrecisionPutsPictureColumn62AtPanelColumn432Of480)
{
    // Columns alternate between two far-apart colours, so 62 and 63 differ after decoding.
    std::string path = write_jpeg("columns.jpg", 70, 8, 3, [](uint32_t x, uint32_t, int) {
        return static_cast<uint8_t>(x % 2 ? 240 : 10);
    });
    decoded d = decode_jpeg(path);
    // Without a difference between the two columns the final check would pass for either one, so
    // the test stops here if compression made them equal.
    ASSERT_NE(rgb_at(d, 62, 0), rgb_at(d, 63, 0));
    fake_drm &dev = device_for(d, 480, 8);

    run_kmsshow({"kmsshow", path});

    ASSERT_EQ(dev.screens.size(), 1u);
    // The expected column is written out as 62 instead of coming from stretched_word, so a change
    // in that helper cannot hide a change in the program.
    EXPECT_EQ(dev.screens[0].pixel(432, 0), 0xFF000000u | rgb_at(d, 62, 0));
}

TEST(kmsshow_stretch, GreyscaleIsShownAsGrey)
{
    std::string path = write_jpeg("grey.jpg", 40, 30, 1, pattern);
    decoded d = decode_jpeg(path);
    // Confirms that the file really has one component, otherwise the test would only repeat the
    // RGB path.
    ASSERT_EQ(d.components, 1);
    expect_shown(path, 64, 48);
    // expect_shown reset and ran the fake; its screens stay available through fake() until the
    // next reset.
    uint32_t word = fake().screens.at(0).pixel(0, 0);
    EXPECT_EQ(word >> 16 & 0xFF, word & 0xFF);
    EXPECT_EQ(word >> 8 & 0xFF, word & 0xFF);
}

TEST(kmsshow_stretch, InvertedCmykIsShownInItsColours)
{
    // Stored inverted: full cyan-free ink and no black reads as red on top, blue below.
    std::string path = write_jpeg("cmyk.jpg", 32, 32, 4, [](uint32_t, uint32_t y, int c) {
        // The order is cyan, magenta, yellow, black. For the top half 255 * 255 / 255 leaves red
        // at 255 and 0 * 255 / 255 leaves green and blue at 0; the bottom half does the same for
        // blue.
        static const uint8_t top[] = {255, 0, 0, 255}, bottom[] = {0, 0, 255, 255};
        return (y < 16 ? top : bottom)[c];
    });
    ASSERT_EQ(decode_jpeg(path).components, 4);
    expect_shown(path, 64, 48);
    const fake_screen &screen = fake().screens.at(0);
    // Compares channel by channel and allows a difference of 3, since lossy compression need not
    // return the exact sample values.
    auto near = [](uint32_t word, uint32_t want) {
        for (int shift : {0, 8, 16})
            if (std::abs(int(word >> shift & 0xFF) - int(want >> shift & 0xFF)) > 3)
                return false;
        return true;
    };
    // Panel row 10 maps to picture row 10 * 32 / 48 = 6, in the red half, and row 40 maps to row
    // 26, in the blue half. Both stay well away from the border at 16.
    EXPECT_TRUE(near(screen.pixel(10, 10), 0xFF0000)) << std::hex << screen.pixel(10, 10);
    EXPECT_TRUE(near(screen.pixel(10, 40), 0x0000FF)) << std::hex << screen.pixel(10, 40);
}

TEST(kmsshow_stretch, ProgressiveFileIsShown)
{
    expect_shown(write_jpeg("progressive.jpg", 50, 40, 3, pattern, true), 64, 48);
}

TEST(kmsshow_decoder, FileCutInsideImageDataWarnsOnceAndShowsFullSize)
{
    std::string whole = write_jpeg("whole.jpg", 64, 48, 3, pattern);
    std::ifstream in(whole, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    std::string path = temp_path("cut.jpg");
    // Keeps the first two thirds, so the headers survive and the cut falls inside the compressed
    // image data.
    std::ofstream(path, std::ios::binary) << bytes.substr(0, bytes.size() * 2 / 3);
    // The reference decodes the cut file, not the whole one, so the part the library fills in for
    // the missing data is compared as well.
    decoded d = decode_jpeg(path);
    fake_drm &dev = device_for(d, 64, 48);

    run_result r = run_kmsshow({"kmsshow", path});

    EXPECT_EQ(r.status, 0);
    // An exact comparison: a second warning line would fail the test just as a missing one would.
    EXPECT_EQ(r.err, "Premature end of JPEG file\n");
    EXPECT_EQ(r.out, lines_shown(64, 48, path, d));
    ASSERT_EQ(dev.screens.size(), 1u);
    expect_stretch(dev.screens[0], d);
}

// A progressive file whose last scan is repeated up to `scans` scans in all.
std::string with_scans(const std::string &name, int scans)
{
    // The base has to be progressive, because it is a progressive file's last scan that gets
    // repeated. It is written under its own name so that the copy does not overwrite it.
    std::string base = write_jpeg(name + "_base.jpg", 48, 32, 3, pattern, true);
    return with_scans_repeated(base, name + ".jpg", scans);
}

// The library prints only the first warning for a picture, so this line is expected once however
// many scans are repeated.
const char *const repeated_scan_warning =
    "Inconsistent progression sequence for component 0 coefficient 1\n";

TEST(kmsshow_decoder, FileOfAsManyScansAsTheCapAllowsIsShownAfterOneWarning)
{
    // Exactly 100 scans is the largest accepted count. The refusal cases below use 101, so
    // together they fix the limit from both sides.
    std::string path = with_scans("at_cap", 100);
    decoded d = decode_jpeg(path);
    fake_drm &dev = device_for(d, 64, 48);

    run_result r = run_kmsshow({"kmsshow", path});

    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, repeated_scan_warning);
    EXPECT_EQ(r.out, lines_shown(64, 48, path, d));
    ASSERT_EQ(dev.screens.size(), 1u);
    expect_stretch(dev.screens[0], d);
}

struct decoder_refusal {
    const char *name;
    // A function rather than a path, so the file is made when the test runs and not while the case
    // table is built.
    std::function<std::string()> make;
    // Because this is a regular expression, literal parentheses have to be escaped, as
    // too_many_scans does.
    std::string lines; // standard error as a whole, as a regular expression
};

// GoogleTest finds this overload by argument type and prints the case name in place of the
// object's raw bytes.
void PrintTo(const decoder_refusal &c, std::ostream *os)
{
    *os << c.name;
}

class RefusedByTheDecoder : public testing::TestWithParam<decoder_refusal> {};

// The process ends inside the decode, before any framebuffer exists.
TEST_P(RefusedByTheDecoder, EndsTheProcessWithTheDecoderLineAndStatus1)
{
    // Made in the parent, so the temporary folder belongs to the parent and outlives the child
    // that exits below.
    std::string path = GetParam().make();
    fake_reset();
    // The statement runs in a child process, so its call log and leftovers are not visible here;
    // only exit status and standard error can be checked. The anchors are needed because the
    // pattern would otherwise match anywhere in the output.
    EXPECT_EXIT(call_kmsshow_main({"kmsshow", path}), testing::ExitedWithCode(1),
                "^" + GetParam().lines + "$");
}

// Writes the text as given; an empty string makes a file of zero length.
std::string file_holding(const std::string &name, const std::string &text)
{
    std::string path = temp_path(name);
    std::ofstream{path} << text;
    return path;
}

// One warning followed by the refusal: the repeated scans are noticed before the count passes the
// cap.
const std::string too_many_scans =
    std::string(repeated_scan_warning) + "Too many scans in JPEG file \\(more than 100\\)\n";

// The text file's line quotes its first two bytes, 0x48 for H and 0x65 for e, so changing the text
// means changing the expectation. The two scan cases share one expected output, whether the file
// goes one scan or thousands past the cap.
INSTANTIATE_TEST_SUITE_P(
    kmsshow_decoder, RefusedByTheDecoder,
    testing::Values(decoder_refusal{"empty_file", [] { return file_holding("empty.jpg", ""); },
                                    "Empty input file\n"},
                    decoder_refusal{"text_file",
                                    [] { return file_holding("notes.txt", "Hello, panel\n"); },
                                    "Not a JPEG file: starts with 0x48 0x65\n"},
                    decoder_refusal{"one_scan_past_the_cap",
                                    [] { return with_scans("past_cap", 101); }, too_many_scans},
                    decoder_refusal{"thousands_of_scans",
                                    [] { return with_scans("thousands", 5000); }, too_many_scans}),
    [](const auto &info) { return std::string(info.param.name); });

struct picture_refusal {
    const char *name;
    std::function<std::string()> make;
    const char *reason; // the first line on standard error; %s stands for the path
};

void PrintTo(const picture_refusal &c, std::ostream *os)
{
    *os << c.name;
}

// Unlike RefusedByTheDecoder, the program returns from these pictures normally, so the tests can
// run it in this process and check that the device was released.
class RefusedPicture : public testing::TestWithParam<picture_refusal> {};

TEST_P(RefusedPicture, GivesThreeLinesAndStatus0WithoutAFramebuffer)
{
    std::string path = GetParam().make();
    // The reset follows make(), so nothing done while preparing the file can leave traces in the
    // fake.
    fake_drm &dev = fake_reset(64, 48);

    run_result r = run_kmsshow({"kmsshow", path});

    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Display mode: 64x48\nDisplaying JPEG: " + path + "\n");
    std::string reason = GetParam().reason;
    // Only the first %s is replaced, and a reason without one is used unchanged.
    if (size_t at = reason.find("%s"); at != std::string::npos)
        reason.replace(at, 2, path);
    EXPECT_EQ(r.err, reason + "Failed to load JPEG: " + path + "\nFailed to display JPEG\n");
    EXPECT_TRUE(dev.screens.empty());
    // Covers the device, resources and connector acquired before the picture was refused.
    EXPECT_EQ(fake_leftovers(), calls{});
}

INSTANTIATE_TEST_SUITE_P(
    kmsshow_picture, RefusedPicture,
    testing::Values(
        picture_refusal{"two_components",
                        [] {
                            std::string path = write_jpeg("two.jpg", 16, 16, 2, pattern);
                            // An EXPECT, since the fatal ASSERT form returns without a value and
                            // cannot be used in a lambda that returns a string.
                            EXPECT_EQ(decode_jpeg(path).components, 2);
                            return path;
                        },
                        "Unsupported JPEG colour layout: 2 components\n"},
        picture_refusal{"directory",
                        [] {
                            std::string path = temp_path("pictures");
                            // Does not complain about an existing folder, so the case can be run
                            // repeatedly in one process.
                            std::filesystem::create_directories(path);
                            return path;
                        },
                        "Not a regular file: %s\n"},
        // Opening a FIFO for reading waits for a writer, unless the open does not block.
        picture_refusal{"fifo_without_writer",
                        [] {
                            std::string path = temp_path("pipe.jpg");
                            // The temporary folder lasts for the whole run, so a repeated test
                            // finds its own FIFO; EEXIST is therefore accepted.
                            if (mkfifo(path.c_str(), 0600) != 0 && errno != EEXIST)
                                ADD_FAILURE() << "mkfifo " << path;
                            return path;
                        },
                        "Not a regular file: %s\n"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(kmsshow_picture, MissingFileGivesThreeLinesAndStatus0WithoutAFramebuffer)
{
    fake_drm &dev = fake_reset();

    run_result r = run_kmsshow({"kmsshow", "/nonexistent/picture.jpg"});

    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Display mode: 1024x600\nDisplaying JPEG: /nonexistent/picture.jpg\n");
    EXPECT_EQ(r.err, "Can't open /nonexistent/picture.jpg\n"
                     "Failed to load JPEG: /nonexistent/picture.jpg\n"
                     "Failed to display JPEG\n");
    // Compares the whole log: no buffer is requested, and the connector, resources and device are
    // released in that order. picture_bytes is still 0 here, so a picture allocation would not
    // show up in this list.
    EXPECT_EQ(dev.calls, (calls{"open /dev/dri/card0 O_RDWR|O_CLOEXEC", "GetResources",
                                "GetConnector 31", "FreeConnector", "FreeResources", "close"}));
}

TEST(kmsshow_picture, ShowsTheFirstArgumentForFiveSecondsAndReleasesFramebufferBeforePicture)
{
    std::string path = write_jpeg("first.jpg", 16, 16, 3, pattern);
    decoded d = decode_jpeg(path);
    fake_drm &dev = device_for(d, 64, 48);

    // The second path does not exist, so the empty standard error checked below also shows that
    // the program did not report on it.
    run_result r = run_kmsshow({"kmsshow", path, "/nonexistent/second.jpg"});

    EXPECT_EQ(r.out, lines_shown(64, 48, path, d));
    EXPECT_EQ(r.err, "");
    // Takes the last ten calls, from the mapping to the close; a log shorter than that would put
    // the iterator before its start.
    calls tail(dev.calls.end() - 10, dev.calls.end());
    // The mapping is 64 * 4 * 48 = 12288 bytes. The framebuffer goes before its mapping and
    // buffer, then the picture, and the device comes last.
    EXPECT_EQ(tail, (calls{"mmap 12288 rw shared",
                           "SetCrtc crtc 41 fb 1 at 0,0 connector 31 of 1 mode 64x48", "sleep 5",
                           "RmFB 1", "munmap 12288", "DESTROY_DUMB 1", "free picture",
                           "FreeConnector", "FreeResources", "close"}));
}

struct display_failure {
    const char *name;
    // A key for the fake's failure table, so it is the bare call name without the arguments that
    // follow it in the log.
    const char *call;
    int error;
    const char *lines;
    // Begins after the three calls that open the device and find the connector, which are the same
    // in every case.
    calls after_load; // the calls from the picture's allocation to the device's release
};

class DisplayFailure : public testing::TestWithParam<display_failure> {};

TEST_P(DisplayFailure, ReportsInnermostFirstReleasesInReverseAndEndsWithStatus0)
{
    const display_failure &row = GetParam();
    std::string path = write_jpeg("fails.jpg", 64, 48, 3, pattern);
    // The decoded size gives 64 * 48 * 3 = 9216 picture bytes, which lets the fake log and fail
    // that allocation.
    fake_drm &dev = device_for(decode_jpeg(path), 64, 48);
    // Set after device_for, whose reset would discard it.
    dev.failures[row.call] = row.error;

    run_result r = run_kmsshow({"kmsshow", path});

    EXPECT_EQ(r.status, 0);
    std::string lines = row.lines;
    if (size_t at = lines.find("%s"); at != std::string::npos)
        lines.replace(at, 2, path);
    EXPECT_EQ(r.err, lines + "Failed to display JPEG\n");
    // The fake records a screen only when the mode set succeeds, so this holds for all three
    // failures, the refused SetCrtc included.
    EXPECT_TRUE(dev.screens.empty());
    // Skips the open, GetResources and GetConnector entries at the front.
    calls tail(dev.calls.begin() + 3, dev.calls.end());
    EXPECT_EQ(tail, row.after_load);
    EXPECT_EQ(fake_leftovers(), calls{});
}

// Each case fails at a later step than the one before, and its log shows only what was acquired
// being released. A failed CREATE_DUMB has no DESTROY_DUMB after it, while a refused SetCrtc
// undoes the framebuffer, mapping and buffer. A new acquisition in the program needs its release
// added to every case that gets past it.
INSTANTIATE_TEST_SUITE_P(
    kmsshow_picture, DisplayFailure,
    testing::Values(
        display_failure{"picture_block_unavailable",
                        "malloc picture",
                        ENOMEM,
                        "Failed to allocate memory for JPEG data\nFailed to load JPEG: %s\n",
                        {"malloc picture", "FreeConnector", "FreeResources", "close"}},
        display_failure{"framebuffer_unavailable",
                        "CREATE_DUMB",
                        ENOMEM,
                        "Failed to create dumb buffer: Cannot allocate memory\n"
                        "Failed to create FB from JPEG\n",
                        {"malloc picture", "CREATE_DUMB 64x48 bpp 32 flags 0", "free picture",
                         "FreeConnector", "FreeResources", "close"}},
        display_failure{
            "mode_set_refused",
            "SetCrtc",
            EINVAL,
            "Failed to set CRTC: Invalid argument\nFailed to set CRTC\n",
            {"malloc picture", "CREATE_DUMB 64x48 bpp 32 flags 0",
             "AddFB 64x48 depth 24 bpp 32 pitch 256 handle 1", "MAP_DUMB 1", "mmap 12288 rw shared",
             "SetCrtc crtc 41 fb 1 at 0,0 connector 31 of 1 mode 64x48", "RmFB 1", "munmap 12288",
             "DESTROY_DUMB 1", "free picture", "FreeConnector", "FreeResources", "close"}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(kmsshow_picture, PictureOfMaximumSizeAsksForItsWholeBlockIn64Bits)
{
    // A small file whose frame header claims 65500 x 65500: the block is 12,870,750,000 bytes,
    // which wraps in 32 bits.
    std::string small = write_jpeg("small.jpg", 8, 8, 3, pattern);
    std::ifstream in(small, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    // Finds the baseline frame header, which exists because write_jpeg was not asked for a
    // progressive file.
    size_t sof = bytes.find("\xFF\xC0");
    ASSERT_NE(sof, std::string::npos);
    // The marker takes 2 bytes, the length 2 and the sample precision 1, so height and width start
    // at offset 5 with 2 bytes each. 0xFFDC is 65500.
    bytes.replace(sof + 5, 4, "\xFF\xDC\xFF\xDC");
    std::string path = temp_path("huge.jpg");
    std::ofstream(path, std::ios::binary) << bytes;
    fake_drm &dev = fake_reset();
    // The ull suffix keeps the product in 64 bits. A request wrapped to 32 bits would be
    // 4,280,815,408 bytes, would not match this size, and would leave no "malloc picture" entry.
    dev.picture_bytes = 65500ull * 65500 * 3;
    // Makes the fake refuse the block, so the test never asks the system for almost 13 GB.
    dev.failures["malloc picture"] = ENOMEM;

    run_result r = run_kmsshow({"kmsshow", path});

    EXPECT_EQ(r.err, "Failed to allocate memory for JPEG data\nFailed to load JPEG: " + path +
                         "\nFailed to display JPEG\n");
    // Index 3 is the first call after open, GetResources and GetConnector; at() throws if the log
    // ended earlier.
    EXPECT_EQ(dev.calls.at(3), "malloc picture");
}

} // namespace
