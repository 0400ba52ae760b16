// logoflash_conversion: the image turned into the logo by the confined reader, each case a run
// of the whole program (run_cases.h): the formats, the confinement, the library's own bugs, and
// the logos' bytes against recorded digests.

#include "run_cases.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace {

// FreeImage converts whatever it reads; a failed conversion leaves the partition untouched.
const run_case conversion[] = {
    {.name = "jpeg_at_panel_size_becomes_a_24_bit_bmp",
     .args = {"-n", "halves.jpg"},
     .out = probed + measured("halves.jpg", 1024, 600) + updated(1024, 600),
     .logo = {1024, 600, 24}},
    {.name = "palette_image_warns_and_is_converted",
     .args = {"-n", "palette.png"},
     .out = probed + measured("palette.png", 320, 200) + updated(320, 200),
     .err = "The bit depth of input image is not 24 or 32: %m\n",
     .logo = {320, 200}},
    {.name = "sixteen_bit_channels_become_24_bits",
     .args = {"-n", "deep.png"},
     .out = probed + measured("deep.png", 400, 300) + updated(400, 300),
     .err = "The bit depth of input image is not 24 or 32: %m\n",
     .logo = {400, 300, 24}},
    {.name = "sixteen_bit_channels_with_alpha_become_24_bits_on_any_kernel",
     .board = {.release = "4.9.170"},
     .args = {"-n", "deep-alpha.png", "-a", "90"},
     .out = probed + measured("deep-alpha.png", 400, 300) + updated(400, 300),
     .err = "The bit depth of input image is not 24 or 32: %m\n",
     .logo = {400, 300, 24}},
    {.name = "sixteen_bit_grey_becomes_24_bits",
     .args = {"-n", "grey16.png"},
     .out = probed + measured("grey16.png", 400, 300) + updated(400, 300),
     .err = "The bit depth of input image is not 24 or 32: %m\n",
     .logo = {400, 300, 24}},
    {.name = "float_colour_is_tone_mapped_to_24_bits",
     .args = {"-n", "radiance.hdr"},
     .out = probed + measured("radiance.hdr", 64, 48) + updated(64, 48),
     .err = "The bit depth of input image is not 24 or 32: %m\n",
     .logo = {64, 48, 24}},
    {.name = "unknown_format_stops_the_run",
     .args = {"-n", "notes.txt"},
     .out = probed,
     .err = "Unknown image format: %m\n",
     .status = aborted,
     .tools = logged({"blkid"})},
    {.name = "missing_file_stops_the_run",
     .args = {"-n", "missing.png"},
     .out = probed,
     .err = "Failed to load image: %m\n",
     .status = aborted,
     .tools = logged({"blkid"})},
    {.name = "unreadable_content_under_an_image_name_stops_the_run",
     .args = {"-n", "garbage.png"},
     .out = probed,
     .err = "Failed to load image: %m\n",
     .status = aborted,
     .tools = logged({"blkid"})},
    {.name = "failed_rescale_ends_with_status_1",
     .args = {"-n", "small.jpg", "-w", "-5", "-h", "-5"},
     .out = probed + measured("small.jpg", 800, 480) + final_line(-5, -5) +
            "Failed to rescale image\n",
     .status = 1,
     .tools = logged({"blkid"})},
    {.name = "failed_save_ends_with_status_1",
     .board = {.run_logo_is_a_folder = true},
     .args = {"-n", "small.jpg"},
     .out = probed + measured("small.jpg", 800, 480) + final_line(800, 480) +
            "Failed to save image as BMP\n",
     .status = 1,
     .tools = logged({"blkid"})},
};
CASES(logoflash_conversion, conversion);

// The image is read by a child without root's rights, unable to open, execute or outlive its
// bounds: whatever the library does in it, the run ends with the conversion's failure, nothing
// written.
const std::string small_refused = probed + measured("small.jpg", 800, 480) + final_line(800, 480) +
                                  "Failed to load image: small.jpg\n";

const run_case confinement[] = {
    {.name = "reader_that_crashes_is_a_failed_load",
     .board = {.decoder = "crashes"},
     .args = {"-n", "small.jpg"},
     .out = small_refused,
     .status = 1,
     .tools = logged({"blkid"})},
    {.name = "reader_cannot_open_a_file",
     .board = {.decoder = "opens"},
     .args = {"-n", "small.jpg"},
     .out = probed + measured("small.jpg", 800, 480) + updated(800, 480),
     .err = "open: Permission denied\n",
     .logo = {800, 480, 24},
     .tools = direct_tools},
    {.name = "reader_cannot_write_past_the_logos_room",
     .board = {.decoder = "overfills"},
     .args = {"-n", "small.jpg"},
     .out = probed + measured("small.jpg", 800, 480) + updated(800, 480),
     .err = "write past the room: File too large\n",
     .logo = {800, 480, 24},
     .tools = direct_tools},
    {.name = "logo_shorter_than_its_report_is_not_written",
     .board = {.decoder = "overstates"},
     .args = {"-n", "small.jpg"},
     .out = small_refused,
     .status = 1,
     .tools = logged({"blkid"})},
    {.name = "reader_that_executes_a_program_is_stopped",
     .board = {.decoder = "executes"},
     .args = {"-n", "small.jpg"},
     .out = small_refused,
     .status = 1,
     .tools = logged({"blkid"})},
    {.name = "reader_that_spins_is_stopped_by_its_cpu_bound",
     .board = {.decoder = "spins"},
     .args = {"-n", "small.jpg"},
     .out = small_refused,
     .status = 1,
     .tools = logged({"blkid"})},
    {.name = "logo_unlike_its_header_is_not_written",
     .board = {.decoder = "taller"},
     .args = {"-n", "small.jpg"},
     .out = small_refused,
     .status = 1,
     .tools = logged({"blkid"})},
    {.name = "kernel_without_seccomp_still_converts_and_says_so",
     .board = {.no_seccomp = true},
     .args = {"-n", "small.jpg"},
     .out = probed + measured("small.jpg", 800, 480) + updated(800, 480),
     .err = "This kernel has no seccomp filters: the image is read without its system-call "
            "filter\n"
            "This kernel has no seccomp filters: the image is read without its system-call "
            "filter\n",
     .logo = {800, 480, 24},
     .tools = direct_tools},
};
CASES(logoflash_conversion, confinement);

// What the reader sends back is as hostile as the image. Its messages reach standard error as
// plain text, at most 64 KiB of them; its BMP is saved only when laid out as a conversion writes
// it (24 bits; 32 where the kernel keeps them; 8 bits with a full palette), and an outcome that
// is no step's is a failure. The stand-in BMPs are the library's layout but for one field, so
// that the ones laid out as a conversion's are saved.
std::string flood_kept()
{
    std::string lines;
    for (int i = 0; i < 16384; i++)
        lines += "ab?\n";
    return lines;
}

board_setup answering(const char *decoder, const char *release)
{
    board_setup board;
    board.decoder = decoder;
    if (release)
        board.release = release;
    return board;
}

// A case whose reader answers `decoder`'s BMP, refused: the conversion's failure, nothing saved.
run_case refused(const char *name, const char *decoder, const char *release = nullptr)
{
    return {.name = name,
            .board = answering(decoder, release),
            .args = {"-n", "small.jpg"},
            .out = small_refused,
            .status = 1,
            .tools = logged({"blkid"})};
}

// A case whose reader answers `decoder`'s BMP, of `bpp` bits, saved and put on the partition.
run_case saved(const char *name, const char *decoder, int bpp, const char *release = nullptr)
{
    return {.name = name,
            .board = answering(decoder, release),
            .args = {"-n", "small.jpg"},
            .out = probed + measured("small.jpg", 800, 480) + updated(800, 480),
            .logo = {800, 480, bpp},
            .tools = direct_tools};
}

const run_case answers[] = {
    {.name = "reader_messages_are_plain_text",
     .board = {.decoder = "lies"},
     .args = {"-n", "small.jpg"},
     .out = probed + measured("small.jpg", 800, 480) + final_line(800, 480) +
            "Failed to rescale image\n",
     .err = "?]0;logoflash??[8m?[30;40mConversion successful: /run/bootlogo.bmp\n"
            "Change bootlogo success!\n",
     .status = 1,
     .tools = logged({"blkid"})},
    {.name = "reader_messages_are_cut_short",
     .board = {.decoder = "floods"},
     .args = {"-n", "small.jpg"},
     .out = probed + measured("small.jpg", 800, 480) + updated(800, 480),
     .err = flood_kept() + "The image reader's messages were cut short: 4464 more bytes dropped\n",
     .logo = {800, 480, 24},
     .tools = direct_tools},
    refused("unknown_outcome_is_a_failed_load", "unknown"),
    refused("one_bit_bmp_is_refused", "bmp-1-bit"),
    refused("four_bit_bmp_is_refused", "bmp-4-bit"),
    refused("sixteen_bit_bmp_is_refused", "bmp-16-bit"),
    refused("sixteen_bit_bmp_with_masks_is_refused", "bmp-16-bit-masks"),
    refused("thirty_two_bit_bmp_with_masks_is_refused_where_32_bits_are_kept", "bmp-32-bit-masks",
            "4.9.170"),
    refused("thirty_two_bit_bmp_is_refused_where_the_kernel_takes_24", "bmp-32-bit"),
    refused("huge_colours_used_field_is_refused", "bmp-many-colours"),
    refused("huge_image_size_field_is_refused", "bmp-image-size"),
    refused("eight_bit_bmp_of_one_colour_is_refused", "bmp-one-colour"),
    {.name = "one_pixel_bmp_with_a_short_palette_is_refused",
     .board = {.decoder = "bmp-short-palette"},
     .args = {"-n", "small.jpg", "-w", "1", "-h", "1"},
     .out = probed + measured("small.jpg", 800, 480) + final_line(1, 1) +
            "Failed to load image: small.jpg\n",
     .status = 1,
     .tools = logged({"blkid"})},
    saved("thirty_two_bit_bmp_is_saved_where_32_bits_are_kept", "bmp-32-bit", 32, "4.9.170"),
    saved("twenty_four_bit_bmp_is_saved", "bmp-24-bit", 24),
    saved("eight_bit_bmp_with_a_full_palette_is_saved", "bmp-8-bit", 8),
    {.name = "grey_logo_of_an_odd_width_is_saved_with_padded_rows",
     .args = {"-n", "grey.png", "-w", "333", "-h", "77"},
     .out = probed + measured("grey.png", 700, 500) + updated(333, 77),
     .err = "The bit depth of input image is not 24 or 32: %m\n",
     .logo = {333, 77, 8},
     .tools = direct_tools},
    {.name = "colour_logo_of_an_odd_width_is_saved_with_padded_rows",
     .args = {"-n", "small.jpg", "-w", "333", "-h", "77"},
     .out = probed + measured("small.jpg", 800, 480) + updated(333, 77),
     .logo = {333, 77, 24},
     .tools = direct_tools},
    {.name = "one_bit_picture_turned_is_saved_as_an_8_bit_logo",
     .args = {"-n", "mono.png", "-a", "90"},
     .out = probed + measured("mono.png", 320, 200) + updated(320, 200),
     .err = "The bit depth of input image is not 24 or 32: %m\n",
     .logo = {320, 200, 8},
     .tools = direct_tools},
};
CASES(logoflash_conversion, answers);

// Files made to trip the library's own bugs (logoflash/tests/hostile: heap and stack writes, a
// use after free, a hang, a memory blow-up): each ends with the conversion's failure, at the
// measure or at the conversion, and nothing is mounted or written.
std::vector<std::string> hostile_files()
{
    std::vector<std::string> files;
    for (const auto &file : std::filesystem::directory_iterator(HOSTILE_DIR))
        if (file.path().extension() != ".md")
            files.push_back(file.path().filename());
    std::sort(files.begin(), files.end());
    return files;
}

class logoflash_hostile : public testing::TestWithParam<std::string> {};

TEST_P(logoflash_hostile, file_ends_as_a_failed_load_with_nothing_written)
{
    std::string path = std::string(HOSTILE_DIR) + "/" + GetParam();
    run_result run = run_logoflash({}, {"-n", path});
    // The library may say something of its own on standard error first (an assertion).
    size_t last_line = run.err.rfind('\n', run.err.size() >= 2 ? run.err.size() - 2 : 0);
    std::string last = run.err.substr(last_line == std::string::npos ? 0 : last_line + 1);
    bool at_the_measure = run.status == aborted && run.out == banner + probed &&
                          last.starts_with("Failed to load image: ");
    bool at_the_conversion = run.status == 1 && run.out.starts_with(banner + probed) &&
                             run.out.ends_with("Failed to load image: " + path + "\n");
    EXPECT_TRUE(at_the_measure || at_the_conversion) << "status " << run.status << "\n"
                                                     << run.out << run.err;
    EXPECT_EQ(run.tools, logged({"blkid"}));
    EXPECT_EQ(run.run_logo, "");
    EXPECT_EQ(run.partition,
              (std::map<std::string, std::string>{{"bootlogo.bmp", old_logo_bytes}}));
}

INSTANTIATE_TEST_SUITE_P(logoflash_conversion_hostile, logoflash_hostile,
                         testing::ValuesIn(hostile_files()),
                         [](const testing::TestParamInfo<std::string> &info) {
                             std::string name = info.param;
                             for (char &c : name)
                                 c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                             return name;
                         });

// The reader's memory is bounded: 1 GiB beyond what it had at its start.
TEST(logoflash_conversion, reader_memory_is_bounded)
{
    run_result run = run_logoflash({.decoder = "grows"}, {"-n", "small.jpg"});
    EXPECT_EQ(run.out, banner + probed + measured("small.jpg", 800, 480) +
                           converted(800, 480).substr(0, final_line(800, 480).size()) +
                           "Failed to rescale image\n");
    unsigned long mebibytes = 0;
    ASSERT_EQ(std::sscanf(run.err.c_str(), "grew by %lu MiB", &mebibytes), 1) << run.err;
    EXPECT_GE(mebibytes, 900u);
    EXPECT_LE(mebibytes, 1024u);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.run_logo, "");
}

// An input that is a FIFO is read without waiting for a writer: it holds no image.
TEST(logoflash_conversion, fifo_is_read_without_waiting)
{
    std::string fifo = make_temporary_folder("logoflash-fifo") + "/logo.png";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    run_result run = run_logoflash({}, {"-n", fifo});
    EXPECT_EQ(run.out, banner + probed);
    expect_err(run.err, "Failed to load image: %m\n");
    EXPECT_EQ(run.status, aborted);
    std::filesystem::remove_all(std::filesystem::path(fifo).parent_path());
}

rgb top_left(const std::string &bmp)
{
    return bmp_pixel(bmp, 2, 2);
}

bool reddish(rgb pixel)
{
    return pixel.r > 200 && pixel.b < 60;
}

bool bluish(rgb pixel)
{
    return pixel.b > 200 && pixel.r < 60;
}

TEST(logoflash_conversion, quarter_turn_is_rescaled_back_to_the_target)
{
    run_result unturned = run_logoflash({}, {"-n", "halves.jpg"});
    run_result turned = run_logoflash({}, {"-n", "halves.jpg", "-a", "90"});
    ASSERT_EQ(read_bmp_header(unturned.run_logo).width, 1024);
    ASSERT_EQ(read_bmp_header(turned.run_logo).width, 1024);
    ASSERT_EQ(read_bmp_header(turned.run_logo).height, 600);

    // Red on the left, blue on the right; turned counter-clockwise, blue on top, red below.
    EXPECT_TRUE(reddish(top_left(unturned.run_logo)));
    EXPECT_TRUE(bluish(bmp_pixel(unturned.run_logo, 1021, 597)));
    EXPECT_TRUE(bluish(top_left(turned.run_logo)));
    EXPECT_TRUE(reddish(bmp_pixel(turned.run_logo, 2, 597)));
    EXPECT_EQ(turned.partition["bootlogo.bmp"], turned.run_logo);
}

// The logo's bytes, digested (64-bit FNV-1a): the table below was recorded from the
// conversion as it first stood, so that any change to how it runs must give the same files.
//
// The bytes are the image library's too (the host's FreeImage and the codecs it holds), so an
// update of the library may change them. To record them again, with the program's code as it
// was (git diff logoflash/ empty):
//   1. Before the update, keep the old library's logos: with LOGOFLASH_RECORDED_LOGOS set to a
//      folder, each row writes its logo there as <row>.bmp:
//        mkdir -p /tmp/logos-old && export LOGOFLASH_RECORDED_LOGOS=/tmp/logos-old
//        ctest --test-dir build/host -R ^logoflash_conversion_recorded
//   2. After the update and a rebuild, the same into /tmp/logos-new, with --output-on-failure:
//      each row that fails prints its new digest as the "Which is" of digest(run.run_logo).
//   3. Look at each changed logo beside its old one: the same picture, turned and sized alike,
//      differing in rounding alone. Only then put the new digests into their rows, in a commit
//      of their own that names the library's old and new versions.
std::string digest(const std::string &bytes)
{
    uint64_t hash = 14695981039346656037u;
    for (unsigned char byte : bytes)
        hash = (hash ^ byte) * 1099511628211u;
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
    return text;
}

struct output_case {
    const char *name;
    board_setup board;
    std::vector<std::string> args;
    const char *logo_digest;
};

void PrintTo(const output_case &c, std::ostream *out)
{
    *out << c.name;
}

class logoflash_output : public testing::TestWithParam<output_case> {};

TEST_P(logoflash_output, logo_bytes_are_the_recorded_ones)
{
    const output_case &expected = GetParam();
    run_result run = run_logoflash(expected.board, expected.args);
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    if (const char *folder = std::getenv("LOGOFLASH_RECORDED_LOGOS"))
        std::ofstream(std::string(folder) + "/" + expected.name + ".bmp", std::ios::binary)
            << run.run_logo;
    EXPECT_EQ(digest(run.run_logo), expected.logo_digest);
    EXPECT_EQ(run.partition["bootlogo.bmp"], run.run_logo);
}

const output_case recorded_logos[] = {
    {"jpeg_larger_than_the_panel", {}, {"-n", "gradient.jpg"}, "98b611f439a7b63c"},
    {"jpeg_quarter_turn", {}, {"-n", "gradient.jpg", "-a", "90"}, "2ee80b2e7099ca28"},
    {"jpeg_half_turn", {}, {"-n", "gradient.jpg", "-a", "180"}, "eb88b434180a2152"},
    {"jpeg_three_quarter_turn", {}, {"-n", "gradient.jpg", "-a", "270"}, "7494789b64c850cf"},
    {"jpeg_odd_angle", {}, {"-n", "gradient.jpg", "-a", "45"}, "39256de55ad91d04"},
    {"jpeg_negative_odd_angle", {}, {"-n", "gradient.jpg", "-a", "-30.5"}, "adfe311da620a695"},
    {"jpeg_whole_turn_is_no_turn", {}, {"-n", "gradient.jpg", "-a", "360"}, "98b611f439a7b63c"},
    {"jpeg_two_turns_back_are_no_turn",
     {},
     {"-n", "gradient.jpg", "-a", "-720"},
     "98b611f439a7b63c"},
    {"jpeg_angle_beyond_a_full_turn", {}, {"-n", "gradient.jpg", "-a", "450"}, "2ee80b2e7099ca28"},
    {"png_larger_than_the_panel", {}, {"-n", "gradient.png"}, "672407bfa88e9b42"},
    {"png_to_a_requested_size",
     {},
     {"-n", "gradient.png", "-w", "640", "-h", "300"},
     "fd758e59b1f1872d"},
    {"jpeg_enlarged", {}, {"-n", "small.jpg", "-w", "1024", "-h", "600"}, "41fcfd2b8e0763db"},
    {"alpha_png_reduced_to_24_bits",
     {},
     {"-n", "gradient-alpha.png", "-a", "90"},
     "56a57dc913b6376e"},
    {"alpha_png_kept_at_32_bits",
     {.release = "4.9.170"},
     {"-n", "gradient-alpha.png"},
     "d883a2e185977f45"},
    {"alpha_png_kept_at_32_bits_odd_angle",
     {.release = "4.9.170"},
     {"-n", "gradient-alpha.png", "-a", "10"},
     "2cd63d92b3f3a634"},
    {"palette_png", {}, {"-n", "palette.png"}, "ade0539b061b13c6"},
    {"palette_png_turned", {}, {"-n", "palette.png", "-a", "270"}, "67fb17194d4279c6"},
    {"grey_png", {}, {"-n", "grey.png", "-a", "30"}, "86926169b1076315"},
    {"grey_jpeg_larger_than_the_panel", {}, {"-n", "grey.jpg"}, "1f4f13f285abf2d2"},
};
INSTANTIATE_TEST_SUITE_P(logoflash_conversion_recorded, logoflash_output,
                         testing::ValuesIn(recorded_logos),
                         [](const testing::TestParamInfo<output_case> &info) {
                             return std::string(info.param.name);
                         });

} // namespace
