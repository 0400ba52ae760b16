// logoflash run as a whole on a host standing in for the board: what it prints, how it ends,
// which tools it starts with which arguments, and the logo left on /run and on the partition.

#include "images.h"
#include "run_logoflash.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

namespace {

// The fixed texts logoflash prints, kept in files that the board scenario checks too.
std::string fixed_text(const char *name)
{
    // Binary mode keeps the bytes as they are, since the result is compared exactly. A file that
    // cannot be opened gives an empty string here, not an error, and then shows up as a mismatch
    // in the tests that use the text.
    std::ifstream in(std::string(TEXTS_DIR) + "/" + name, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The constants of this file are built before main in the order they are written, and the case
// tables add them together. A constant therefore has to stand above each constant and table that
// uses it.
const std::string banner = fixed_text("banner.txt");
const std::string usage_text = fixed_text("usage.txt");

// The panel is probed first and the partition's name last, so a case that stops between the two
// expects resolution alone, and one that gets past both expects probed.
const std::string resolution = "The current resolution is 1024 x 600\n";
const std::string probed = resolution + "bootlogo blk name: /dev/vda1\n";

// The size here is the picture's own, before it is fitted to the panel, and the name is the one
// given with -n. The line comes out once for each -n, so a case with two images expects two of
// them.
std::string measured(const std::string &file, int width, int height)
{
    return "The resolution of " + file + " is: " + std::to_string(width) + " x " +
           std::to_string(height) + "\n";
}

// This line is printed before the conversion starts, so it is also expected in runs whose
// conversion then fails. The numbers are the target size as worked out, even when it is unusable,
// such as -5 x -5.
std::string final_line(int width, int height)
{
    return "final image width is " + std::to_string(width) + ", height is " +
           std::to_string(height) + "\n";
}

// Each of these helpers contains the text of the stage before it: updated() starts with
// converted(), which starts with final_line(). A case picks the one for the last stage its run
// reaches and adds the message it stops with.
std::string converted(int width, int height)
{
    return final_line(width, height) + "Conversion successful: /run/bootlogo.bmp\n";
}

// Fits only runs that print nothing between the conversion and the success line. Where a repair,
// the loop path or a warning comes between, the case starts from converted() and writes the rest
// out.
std::string updated(int width, int height)
{
    return converted(width, height) + "Change bootlogo success!\n";
}

// Belongs to standard output, not standard error. The table cases that expect it also expect
// status 1 and, through the partition check in the test body, the old logo still in place.
const std::string copy_failed = "Failed to change bootlogo, the old bootlogo.bmp is kept\n";

// One line of the stand-ins' log: the tool's name, then each argument in brackets.
std::string logged(std::initializer_list<std::string> call)
{
    // The call needs at least a tool's name, because the first element is read unchecked. The
    // brackets show where an argument begins and ends: logged({"umount", "/mnt"}) gives "umount
    // [/mnt]", and an argument with a blank in it cannot pass for two.
    std::string line = *call.begin();
    for (auto argument = call.begin() + 1; argument != call.end(); argument++)
        line += " [" + *argument + "]";
    return line + "\n";
}

// The copy goes to a second name beside the old logo, so a copy that breaks off leaves
// bootlogo.bmp whole. The rename that follows is not a tool's work and so leaves no line in the
// log.
const std::string copy = logged({"cp", "-a", "/run/bootlogo.bmp", "/mnt/bootlogo.new"});

// The partition is held open exclusively while fsck.fat checks it.
std::string checked(const std::string &device)
{
    // "open" is not a tool but the log's entry for opening the device node. With -n fsck.fat only
    // reports and changes nothing, so a partition in good order is not written to by the check.
    return logged({"open", device}) + logged({"fsck.fat", "-n", device});
}

// A check, a repair and a second check. In the repair, -a mends without asking, -w writes at once
// and -d drops the named file. A partition that is mended and one that is beyond repair both log
// exactly these steps; they differ only in what comes after them.
const std::string repaired = checked("/dev/vda1") +
                             logged({"fsck.fat", "-a", "-w", "-d", "/bootlogo.new", "/dev/vda1"}) +
                             logged({"fsck.fat", "-n", "/dev/vda1"});

// The partition's device node is opened to flush it once it is unmounted.
const std::string unmounted = logged({"umount", "/mnt"}) + logged({"open", "/dev/vda1"});

// After the sync the partition is read back from its medium: its buffers dropped, its FAT
// read with direct reads, then checked.
std::string read_back(const std::string &device)
{
    return logged({"open", device}) + logged({"open", device}) + logged({"fsck.fat", "-n", device});
}

const std::string synced = logged({"sync"}) + read_back("/dev/vda1");

// The tools of an update that mounts directly, after its check.
const std::string direct_update =
    logged({"mount", "/dev/vda1", "/mnt/"}) + copy + unmounted + synced;
// The whole log of an update without incident. It is also the log of a run whose copy fails,
// because the unmount, the flush and the sync follow the copy whatever its outcome.
const std::string direct_tools = logged({"blkid"}) + checked("/dev/vda1") + direct_update;

const std::string direct_mount_refused =
    "mount: /mnt/: wrong fs type, bad option, bad superblock.\n";

// Standard error as expected, where a line ending in "%m" stands for a perror line: that text,
// then whatever the system says for the errno value of the moment.
void expect_err(const std::string &actual, const std::string &expected)
{
    // Both texts are walked line by line, so a difference is reported for the line it is in. An
    // empty expectation skips the loop and leaves only the last check, that nothing was printed at
    // all.
    std::istringstream actual_lines(actual), expected_lines(expected);
    std::string got, want;
    while (std::getline(expected_lines, want)) {
        // A failed ASSERT leaves only this helper, not the test that called it, so the checks
        // after the call still run.
        ASSERT_TRUE(std::getline(actual_lines, got)) << "missing: " << want;
        // For "Failed to load image: %m" the last two characters are cut and the line has to start
        // with "Failed to load image: ". Comparing with the whole of want as well rejects a
        // program that prints the %m itself. Cases where the errno value is certain spell its text
        // out and take the exact comparison instead.
        if (want.ends_with("%m"))
            EXPECT_TRUE(got.starts_with(want.substr(0, want.size() - 2)) && got != want)
                << got << "\nis not the perror line of: " << want;
        else
            EXPECT_EQ(got, want);
    }
    // Without this check extra lines after the expected ones would go unnoticed, as the loop ends
    // with the last expected line.
    EXPECT_FALSE(std::getline(actual_lines, got)) << "more on standard error: " << got;
}

// A case that leaves its logo out expects none on /run, which is how the failures before or during
// the conversion state that nothing was written. When a logo is expected, its compression is
// checked too, without a field for it.
struct logo_shape {
    int width = 0; // 0: no logo is written
    int height = 0;
    int bpp = 0; // 0: the library's choice
};

// The tables use designated initializers, which must follow the order of the members here, so
// moving a member breaks the tables. A member left out keeps its default: the standard board, no
// messages on standard error, status 0, no logo. For tools, leaving it out and giving "" differ:
// the first compares nothing, the second demands that no tool was started.
struct run_case {
    const char *name;
    board_setup board;
    std::vector<std::string> args;
    std::string out; // standard output after the banner
    std::string err; // exact, with %m as expect_err says
    int status = 0;
    logo_shape logo; // /run/bootlogo.bmp; on the partition too when the run succeeded
    std::optional<std::string> tools; // the tools started, when the case names them
};

// Names the case in gtest's messages instead of dumping its bytes.
void PrintTo(const run_case &c, std::ostream *out)
{
    *out << c.name;
}

// Holds no state of its own: every case gets its board from its parameter and shares nothing with
// the others through the fixture. The tables below are all attached to this one class and its
// single test body.
class logoflash : public testing::TestWithParam<run_case> {};

TEST_P(logoflash, run)
{
    const run_case &expected = GetParam();
    run_result run = run_logoflash(expected.board, expected.args);

    EXPECT_EQ(run.out, banner + expected.out);
    expect_err(run.err, expected.err);
    EXPECT_EQ(run.status, expected.status);
    EXPECT_EQ(run.mounts_left, 0);
    if (expected.tools) {
        EXPECT_EQ(run.tools, *expected.tools);
    }

    if (expected.logo.width == 0) {
        EXPECT_EQ(run.run_logo, "");
    } else {
        bmp_header header = read_bmp_header(run.run_logo);
        EXPECT_EQ(header.width, expected.logo.width);
        EXPECT_EQ(header.height, expected.logo.height);
        if (expected.logo.bpp != 0) {
            EXPECT_EQ(header.bpp, expected.logo.bpp);
        }
        EXPECT_EQ(header.compression, 0u);
    }
    std::map<std::string, std::string> partition;
    if (expected.status == 0 && expected.logo.width != 0)
        partition["bootlogo.bmp"] = run.run_logo;
    else if (expected.board.old_logo)
        partition["bootlogo.bmp"] = old_logo_bytes;
    if (expected.board.stale_new == "directory")
        partition["bootlogo.new"] = "<directory>";
    EXPECT_EQ(run.partition, partition);
    EXPECT_EQ(run.medium_logo,
              partition.contains("bootlogo.bmp") ? partition["bootlogo.bmp"] : "<none>");
}

std::string case_name(const testing::TestParamInfo<run_case> &info)
{
    // googletest accepts only letters, digits and underscores in these names and wants them unique
    // within a table, so the name of a case has to be written that way. The full name then reads
    // logoflash_options_command_line/logoflash.run/zero_width_is_not_used.
    return info.param.name;
}

// Every test's name starts with its suite (logoflash_options, logoflash_conversion or
// logoflash_update), so that `ctest -R ^logoflash_update` runs one suite.
#define CASES(suite, table)                                                                        \
    INSTANTIATE_TEST_SUITE_P(suite##_##table, logoflash, testing::ValuesIn(table), case_name)

// The options act in command-line order after the probes; the logo's size is fitted to the
// panel (1024 x 600) unless -w and -h ask for another, together.
const run_case command_line[] = {
    {.name = "no_arguments_print_the_hint_and_probe_nothing",
     .board = {.framebuffer = ""},
     .args = {},
     .out = "\t Use 'logoflash -H' can see more information\n",
     .tools = ""},
    {.name = "help_comes_after_the_probes",
     .args = {"-H"},
     .out = probed + usage_text,
     .tools = logged({"blkid"})},
    {.name = "help_without_frame_buffer_stops_at_the_probe",
     .board = {.framebuffer = ""},
     .args = {"-H"},
     .out = "No such file: /dev/fb0\n",
     .err = "Failed to get screen resolution: %m\n",
     .status = aborted},
    {.name = "help_after_an_image_measures_it_and_converts_nothing",
     .args = {"-n", "big.jpg", "-H"},
     .out = probed + measured("big.jpg", 1920, 1080) + usage_text,
     .tools = logged({"blkid"})},
    {.name = "large_image_is_fitted_to_the_panel",
     .args = {"-n", "big.jpg"},
     .out = probed + measured("big.jpg", 1920, 1080) + updated(1024, 600),
     .logo = {1024, 600, 24},
     .tools = direct_tools},
    {.name = "small_image_keeps_its_size",
     .args = {"-n", "small.jpg"},
     .out = probed + measured("small.jpg", 800, 480) + updated(800, 480),
     .logo = {800, 480, 24}},
    {.name = "small_image_is_enlarged_on_request",
     .args = {"-n", "small.jpg", "-w", "1024", "-h", "600"},
     .out = probed + measured("small.jpg", 800, 480) + updated(1024, 600),
     .logo = {1024, 600, 24}},
    {.name = "requested_size_is_bounded_by_the_panel",
     .args = {"-n", "small.jpg", "-w", "4000", "-h", "4000"},
     .out = probed + measured("small.jpg", 800, 480) + updated(1024, 600),
     .logo = {1024, 600, 24}},
    {.name = "width_without_height_is_not_used",
     .args = {"-n", "small.jpg", "-w", "640"},
     .out = probed + measured("small.jpg", 800, 480) + updated(800, 480),
     .logo = {800, 480, 24}},
    {.name = "zero_width_is_not_used",
     .args = {"-n", "small.jpg", "-w", "0", "-h", "300"},
     .out = probed + measured("small.jpg", 800, 480) + updated(800, 480),
     .logo = {800, 480, 24}},
    {.name = "width_without_digits_reads_as_zero",
     .args = {"-n", "small.jpg", "-w", "abc", "-h", "300"},
     .out = probed + measured("small.jpg", 800, 480) + updated(800, 480),
     .logo = {800, 480, 24}},
    {.name = "attached_arguments_are_read",
     .args = {"-nsmall.jpg", "-w640", "-h300"},
     .out = probed + measured("small.jpg", 800, 480) + updated(640, 300),
     .logo = {640, 300, 24}},
    {.name = "angle_before_any_image_stops_the_run",
     .args = {"-a", "90", "-n", "big.jpg"},
     .out = probed,
     .err = "Failed to get input file: %m\n",
     .status = aborted,
     .tools = logged({"blkid"})},
    {.name = "angle_after_the_image_is_taken",
     .args = {"-n", "big.jpg", "-a", "90"},
     .out = probed + measured("big.jpg", 1920, 1080) + updated(1024, 600),
     .logo = {1024, 600, 24}},
    {.name = "angle_outside_the_listed_ones_is_taken",
     .args = {"-n", "small.jpg", "-a", "45"},
     .out = probed + measured("small.jpg", 800, 480) + updated(800, 480),
     .logo = {800, 480, 24}},
    {.name = "width_beyond_the_int_range_is_bounded_by_the_panel",
     .args = {"-n", "small.jpg", "-w", "4294967396", "-h", "300"},
     .out = probed + measured("small.jpg", 800, 480) + updated(1024, 300),
     .logo = {1024, 300, 24}},
    {.name = "width_below_the_int_range_does_not_wrap",
     .args = {"-n", "small.jpg", "-w", "-4294967196", "-h", "300"},
     .out = probed + measured("small.jpg", 800, 480) + final_line(INT_MIN, 300) +
            "Failed to rescale image\n",
     .status = 1,
     .tools = logged({"blkid"})},
    {.name = "angle_of_many_turns_is_reduced",
     .args = {"-n", "small.jpg", "-a", "1e308"},
     .out = probed + measured("small.jpg", 800, 480) + updated(800, 480),
     .logo = {800, 480, 24}},
    {.name = "infinite_angle_stops_the_run",
     .args = {"-n", "small.jpg", "-a", "inf"},
     .out = probed + measured("small.jpg", 800, 480),
     .err = "The rotation angle is not a finite number: %m\n",
     .status = aborted,
     .tools = logged({"blkid"})},
    {.name = "negative_infinite_angle_stops_the_run",
     .args = {"-n", "small.jpg", "-a", "-inf"},
     .out = probed + measured("small.jpg", 800, 480),
     .err = "The rotation angle is not a finite number: %m\n",
     .status = aborted,
     .tools = logged({"blkid"})},
    {.name = "angle_out_of_range_stops_the_run",
     .args = {"-n", "small.jpg", "-a", "1e400"},
     .out = probed + measured("small.jpg", 800, 480),
     .err = "The rotation angle is not a finite number: Numerical result out of range\n",
     .status = aborted,
     .tools = logged({"blkid"})},
    {.name = "angle_that_is_not_a_number_stops_the_run",
     .args = {"-n", "small.jpg", "-a", "nan"},
     .out = probed + measured("small.jpg", 800, 480),
     .err = "The rotation angle is not a finite number: %m\n",
     .status = aborted,
     .tools = logged({"blkid"})},
    {.name = "size_without_image_stops_after_the_probes",
     .args = {"-w", "100", "-h", "100"},
     .out = probed,
     .err = "Wrong image file: %m\n",
     .status = aborted,
     .tools = logged({"blkid"})},
    {.name = "unknown_option_is_reported_and_the_run_goes_on",
     .args = {"-x", "-n", "small.jpg"},
     .out = probed + measured("small.jpg", 800, 480) + updated(800, 480),
     .err = "logoflash: invalid option -- 'x'\n",
     .logo = {800, 480, 24}},
    {.name = "missing_option_argument_is_reported_and_the_run_goes_on",
     .args = {"-n", "small.jpg", "-w"},
     .out = probed + measured("small.jpg", 800, 480) + updated(800, 480),
     .err = "logoflash: option requires an argument -- 'w'\n",
     .logo = {800, 480, 24}},
    {.name = "words_that_are_not_options_are_ignored",
     .args = {"now", "-n", "small.jpg", "please"},
     .out = probed + measured("small.jpg", 800, 480) + updated(800, 480),
     .logo = {800, 480, 24}},
    {.name = "each_image_is_measured_and_the_last_converted",
     .args = {"-n", "big.jpg", "-n", "small.jpg"},
     .out = probed + measured("big.jpg", 1920, 1080) + measured("small.jpg", 800, 480) +
            updated(800, 480),
     .logo = {800, 480, 24}},
};
// Each side is limited on its own, without keeping the proportions: 1920 x 1080 becomes 1024 x
// 600. The two huge widths are 100 away from a multiple of 2^32: 4294967396 - 4294967296 = 100 and
// -4294967196 + 4294967296 = 100. Cut down to 32 bits, both would pass for a usable width of 100.
// Instead the first is limited to 1024, and the second becomes INT_MIN, which the rescale refuses.
// Among the angles, 1e308 is still finite, while 1e400 overflows and has a definite errno text.
CASES(logoflash_options, command_line);

// Kernels after 4.x get 32-bit images reduced to 24 bits; the major version is the number the
// release text starts with.
const run_case kernel_version[] = {
    {.name = "release_5_10_reduces_to_24_bits",
     .board = {.release = "5.10.110"},
     .args = {"-n", "alpha.png"},
     .out = probed + measured("alpha.png", 640, 400) + updated(640, 400),
     .logo = {640, 400, 24}},
    {.name = "release_4_9_keeps_32_bits",
     .board = {.release = "4.9.170"},
     .args = {"-n", "alpha.png"},
     .out = probed + measured("alpha.png", 640, 400) + updated(640, 400),
     .logo = {640, 400, 32}},
    {.name = "release_6_1_reduces_to_24_bits",
     .board = {.release = "6.1"},
     .args = {"-n", "alpha.png"},
     .out = probed + measured("alpha.png", 640, 400) + updated(640, 400),
     .logo = {640, 400, 24}},
    {.name = "major_without_point_counts",
     .board = {.release = "5-custom"},
     .args = {"-n", "alpha.png"},
     .out = probed + measured("alpha.png", 640, 400) + updated(640, 400),
     .logo = {640, 400, 24}},
    {.name = "release_without_number_stops_the_run",
     .board = {.release = "custom-6.1"},
     .args = {"-n", "alpha.png"},
     .out = resolution,
     .err = "Failed to get kernel version major: %m\n",
     .status = aborted,
     .tools = ""},
    {.name = "uname_failure_stops_the_run",
     .board = {.release = "fails"},
     .args = {"-n", "alpha.png"},
     .out = resolution,
     .err = "Failed to get kernel version: %m\n",
     .status = aborted,
     .tools = ""},
};
// "5-custom" counts as 5, while "custom-6.1" has no number at its start and stops the run. In the
// two cases that stop, the output ends after the resolution and the log is empty, which fixes the
// order of the probes: the panel, the kernel release, then blkid. The same picture is used
// throughout, so that only the release decides between 24 and 32 bits.
CASES(logoflash_options, kernel_version);

// The first word of the first blkid line with boot-resource, in any case, without its colon; a
// name that does not fit or lacks the colon is never used in shortened form.
board_setup listing(const std::string &blkid)
{
    // Only the blkid text differs from the standard board, so a case built with it tests how the
    // listing is read and nothing else.
    return {.blkid = blkid};
}

// These cases run with -H, which ends after the probes, so the name found shows in the output
// without a conversion or an update. The stopping cases also name their tools, to show that
// nothing follows blkid.
const run_case blkid_parsing[] = {
    {.name = "capitals_match",
     .board = listing("/dev/vdb3: PARTLABEL=\"BOOT-RESOURCE\"\n"),
     .args = {"-H"},
     .out = resolution + "bootlogo blk name: /dev/vdb3\n" + usage_text},
    {.name = "first_match_counts",
     .board = listing("/dev/sda9: LABEL=\"data\"\n/dev/mmcblk0p2: LABEL=\"boot-resource\"\n"
                      "/dev/vda1: PARTLABEL=\"boot-resource\"\n"),
     .args = {"-H"},
     .out = resolution + "bootlogo blk name: /dev/mmcblk0p2\n" + usage_text},
    {.name = "leading_blanks_are_skipped",
     .board = listing(" \t/dev/vda1: PARTLABEL=\"boot-resource\"\n"),
     .args = {"-H"},
     .out = probed + usage_text},
    {.name = "longest_name_that_fits",
     .board = listing("/dev/disk/by-partlabel/abcdefg: PARTLABEL=\"boot-resource\"\n"),
     .args = {"-H"},
     .out = resolution + "bootlogo blk name: /dev/disk/by-partlabel/abcdefg\n" + usage_text},
    {.name = "name_too_long_stops_the_run",
     .board = listing("/dev/disk/by-partlabel/abcdefgh: PARTLABEL=\"boot-resource\"\n"),
     .args = {"-H"},
     .out = resolution,
     .err = "bootlogo blk name is too long: %m\n",
     .status = aborted,
     .tools = logged({"blkid"})},
    {.name = "name_without_colon_stops_the_run",
     .board = listing("/dev/vda1 PARTLABEL=\"boot-resource\"\n"),
     .args = {"-H"},
     .out = resolution,
     .err = "bootlogo blk name does not end in a colon: %m\n",
     .status = aborted,
     .tools = logged({"blkid"})},
    {.name = "bare_colon_stops_the_run",
     .board = listing(": PARTLABEL=\"boot-resource\"\n"),
     .args = {"-H"},
     .out = resolution,
     .err = "bootlogo blk name is empty: %m\n",
     .status = aborted,
     .tools = logged({"blkid"})},
    {.name = "no_match_stops_the_run",
     .board = listing("/dev/vda2: LABEL=\"rootfs\"\n/dev/vda1: LABEL=\"boot\"\n"),
     .args = {"-H"},
     .out = resolution,
     .err = "Can't find boologo blk.: %m\n",
     .status = aborted,
     .tools = logged({"blkid"})},
};
// The two long names mark the limit: /dev/disk/by-partlabel/abcdefg has 30 characters and is
// taken, the same name with an h added has 31 and stops the run. A name cut short could be that of
// another device, so it must not be used. In the listing with three devices the second is chosen,
// although the third matches too, and a label of plain "boot" is no match.
CASES(logoflash_options, blkid_parsing);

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
// The status tells where a run failed. A picture that cannot be measured stops it as aborted,
// before a size is printed. A failure after the size line ends it with status 1. The bit-depth
// message is only a warning: those runs go on and succeed. A negative size is not ignored as a
// zero is. It passes the limit of the panel unchanged, since -5 is below 1024, and makes the
// rescale fail.
CASES(logoflash_conversion, conversion);

// The tools of an update through the loop device, up to the attach and in full.
std::string attach_tools(const std::string &device)
{
    // The direct mount is tried first, and its refusal leads here. The first losetup only asks for
    // a free loop device, while the second finds one, attaches the partition and prints the
    // device's name because of --show. That printed name is the one the mount has to use.
    return logged({"blkid"}) + checked(device) + logged({"mount", device, "/mnt/"}) +
           logged({"losetup", "-f"}) +
           logged({"losetup", "-f", "--show", "--sector-size", "512", device});
}

// /dev/loop7 is the name the attach reports in these tests. Unlike the direct mount, this one
// states the file system's type.
const std::string loop_mount = logged({"mount", "-t", "vfat", "/dev/loop7", "/mnt/"});

std::string loop_tools(const std::string &device)
{
    return attach_tools(device) + loop_mount + copy + logged({"umount", "/mnt"}) +
           logged({"losetup", "-d", "/dev/loop7"}) + logged({"open", device}) + logged({"sync"}) +
           read_back(device);
}

// A name with quotes, a semicolon and both forms of command substitution. Put into a shell's
// command line it would be split or start a program called pwned; handed over as an argument it
// arrives unchanged, which the log shows. It has to stay free of blanks and colons, which would
// end it early, and at 29 characters it is just within the limit of 30.
const std::string injected = "/dev/'\";pwned;$(pwned)`pwned`";

// The partition is mounted directly or through the loop device the attach reports; whatever
// the copy's outcome it is unmounted, the loop device detached, the partition's device flushed
// and the file systems synced.
const run_case partition_update[] = {
    {.name = "partition_without_logo_gets_one",
     .board = {.old_logo = false},
     .args = {"-n", "small.jpg"},
     .out = probed + measured("small.jpg", 800, 480) + updated(800, 480),
     .logo = {800, 480, 24},
     .tools = direct_tools},
    {.name = "refused_direct_mount_takes_the_loop_path",
     .board = {.direct_mount_fails = true},
     .args = {"-n", "small.jpg"},
     .out = probed + measured("small.jpg", 800, 480) + converted(800, 480) +
            "Now try to use loop\nChange bootlogo success!\n",
     .err = direct_mount_refused,
     .logo = {800, 480, 24},
     .tools = loop_tools("/dev/vda1")},
    {.name = "device_name_with_shell_syntax_reaches_the_tools_untouched",
     .board = {.blkid = injected + ": PARTLABEL=\"boot-resource\"\n", .direct_mount_fails = true},
     .args = {"-n", "small.jpg"},
     .out = resolution + "bootlogo blk name: " + injected + "\n" + measured("small.jpg", 800, 480) +
            converted(800, 480) + "Now try to use loop\nChange bootlogo success!\n",
     .err = direct_mount_refused,
     .logo = {800, 480, 24},
     .tools = loop_tools(injected)},
    {.name = "failed_attach_stops_the_run",
     .board = {.direct_mount_fails = true, .attach_fails = true},
     .args = {"-n", "small.jpg"},
     .out =
         probed + measured("small.jpg", 800, 480) + converted(800, 480) + "Now try to use loop\n",
     .err = direct_mount_refused +
            "losetup: /dev/vda1: failed to set up loop device: No such device\n"
            "use loop fault: %m\n",
     .status = aborted,
     .logo = {800, 480, 24},
     .tools = attach_tools("/dev/vda1")},
    {.name = "attach_that_names_no_device_stops_the_run",
     .board = {.direct_mount_fails = true, .attach_silent = true},
     .args = {"-n", "small.jpg"},
     .out =
         probed + measured("small.jpg", 800, 480) + converted(800, 480) + "Now try to use loop\n",
     .err = direct_mount_refused + "use loop fault: %m\n",
     .status = aborted,
     .logo = {800, 480, 24},
     .tools = attach_tools("/dev/vda1")},
    {.name = "failed_loop_mount_detaches_and_stops_the_run",
     .board = {.direct_mount_fails = true, .loop_mount_fails = true},
     .args = {"-n", "small.jpg"},
     .out =
         probed + measured("small.jpg", 800, 480) + converted(800, 480) + "Now try to use loop\n",
     .err = direct_mount_refused + "mount: /mnt/: wrong fs type, bad option, bad superblock.\n"
                                   "Can't mount bootlogo blk by loop: %m\n",
     .status = aborted,
     .logo = {800, 480, 24},
     .tools = attach_tools("/dev/vda1") + loop_mount + logged({"losetup", "-d", "/dev/loop7"})},
    {.name = "failed_copy_keeps_the_old_logo_and_ends_with_status_1",
     .board = {.copy_fails = true},
     .args = {"-n", "small.jpg"},
     .out = probed + measured("small.jpg", 800, 480) + converted(800, 480) + copy_failed,
     .err = "cp: error writing '/mnt/bootlogo.new': No space left on device\n",
     .status = 1,
     .logo = {800, 480, 24},
     .tools = direct_tools},
    {.name = "failed_copy_on_the_loop_path_still_detaches",
     .board = {.direct_mount_fails = true, .copy_fails = true},
     .args = {"-n", "small.jpg"},
     .out = probed + measured("small.jpg", 800, 480) + converted(800, 480) +
            "Now try to use loop\n" + copy_failed,
     .err =
         direct_mount_refused + "cp: error writing '/mnt/bootlogo.new': No space left on device\n",
     .status = 1,
     .logo = {800, 480, 24},
     .tools = loop_tools("/dev/vda1")},
    {.name = "copy_reported_whole_but_short_keeps_the_old_logo",
     .board = {.copy_short = true},
     .args = {"-n", "small.jpg"},
     .out = probed + measured("small.jpg", 800, 480) + converted(800, 480) + copy_failed,
     .status = 1,
     .logo = {800, 480, 24},
     .tools = direct_tools},
};
// Runs that stop before the copy still have their logo on /run, because the conversion is finished
// before the partition is touched. A failed attach logs no detach, since there is nothing to
// detach, but a failed mount of the loop device does. In the case of the short copy, cp reports
// success and prints nothing. The run has to find the missing bytes by itself, as the exit status
// does not show them.
CASES(logoflash_update, partition_update);

// What an earlier run cut short may have left: a damaged FAT is mended before the partition is
// mounted (the repair drops a bootlogo.new whose chain may be bootlogo.bmp's), salvaged chains
// and a stale bootlogo.new file are removed, and anything that cannot be mended or removed
// stops the update with the old logo in place.
const run_case leftovers[] = {
    {.name = "stale_new_file_is_removed",
     .board = {.stale_new = "file"},
     .args = {"-n", "small.jpg"},
     .out = probed + measured("small.jpg", 800, 480) + updated(800, 480),
     .logo = {800, 480, 24},
     .tools = direct_tools},
    {.name = "stale_new_directory_is_kept_and_stops_the_update",
     .board = {.stale_new = "directory"},
     .args = {"-n", "small.jpg"},
     .out = probed + measured("small.jpg", 800, 480) + converted(800, 480) +
            "/mnt/bootlogo.new is not a file\n" + copy_failed,
     .status = 1,
     .logo = {800, 480, 24},
     .tools = logged({"blkid"}) + checked("/dev/vda1") + logged({"mount", "/dev/vda1", "/mnt/"}) +
              unmounted + synced},
    {.name = "damaged_partition_is_repaired_before_the_mount",
     .board = {.fsck = "repairable", .stale_new = "file"},
     .args = {"-n", "small.jpg"},
     .out = probed + measured("small.jpg", 800, 480) + converted(800, 480) +
            "The boot partition needs repair\n"
            "Dirty bit is set. Fs was not properly unmounted and some data may be corrupt.\n"
            "Change bootlogo success!\n",
     .logo = {800, 480, 24},
     .tools = logged({"blkid"}) + repaired + direct_update},
    {.name = "partition_beyond_repair_is_not_mounted",
     .board = {.fsck = "unrepairable"},
     .args = {"-n", "small.jpg"},
     .out = probed + measured("small.jpg", 800, 480) + converted(800, 480) +
            "The boot partition needs repair\nLogical sector size is zero.\n"
            "The boot partition cannot be repaired\n" +
            copy_failed,
     .status = 1,
     .logo = {800, 480, 24},
     .tools = logged({"blkid"}) + repaired},
};
// The logs show how far each run got. With a directory in the way the mount is followed directly
// by the unmount, with no cp between. Beyond repair there is no mount, so there is no unmount,
// flush or sync either. In the repair cases the line after "needs repair" is fsck.fat's own
// finding, passed on to standard output.
CASES(logoflash_update, leftovers);

// The image is read by a child without root's rights, unable to open, execute or outlive its
// bounds: whatever the library does in it, the run ends with the conversion's failure, nothing
// written.
const std::string small_refused = probed + measured("small.jpg", 800, 480) + final_line(800, 480) +
                                  "Failed to load image: small.jpg\n";

// The decoder member chooses what the reading child is made to do. All cases use small.jpg, a
// sound picture that is measured without trouble, so what goes wrong afterwards is due to the
// decoder setting and not to the input.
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
// There are two kinds of ending. Where only a single call is refused, as with the open and the
// write past the room, the child carries on and the logo is made. Where the child dies or delivers
// something other than it reported, the run ends with status 1 and no logo. The message about
// seccomp is expected twice because the picture is read twice, once to measure it and once to
// convert it.
CASES(logoflash_conversion, confinement);

// Files made to trip the library's own bugs (logoflash/tests/hostile: heap and stack writes, a
// use after free, a hang, a memory blow-up): each ends with the conversion's failure, at the
// measure or at the conversion, and nothing is mounted or written.
std::vector<std::string> hostile_files()
{
    // Every file in the folder except those ending in .md becomes a test of its own, so a new
    // sample needs no change here.
    std::vector<std::string> files;
    for (const auto &file : std::filesystem::directory_iterator(HOSTILE_DIR))
        if (file.path().extension() != ".md")
            files.push_back(file.path().filename());
    // A directory is listed in no particular order; sorting keeps the order of the tests the same
    // from one machine and run to the next.
    std::sort(files.begin(), files.end());
    return files;
}

// Separate from run_case because the outcome is not a single fixed one: a file may fail at either
// of two stages, with a different status and output, and both are accepted.
class logoflash_hostile : public testing::TestWithParam<std::string> {};

TEST_P(logoflash_hostile, file_ends_as_a_failed_load_with_nothing_written)
{
    std::string path = std::string(HOSTILE_DIR) + "/" + GetParam();
    run_result run = run_logoflash({}, {"-n", path});
    // The library may say something of its own on standard error first (an assertion).
    size_t last_line = run.err.rfind('\n', run.err.size() >= 2 ? run.err.size() - 2 : 0);
    // The search for a line end starts before the final one, so it finds the end of the line
    // before last. For "a\nb\n", of 4 characters, it starts at index 2, finds index 1 and leaves
    // "b\n". With a single line there is nothing to find and the whole text is taken.
    std::string last = run.err.substr(last_line == std::string::npos ? 0 : last_line + 1);
    // A failure at the measure aborts the run, so the output ends with the probes and the message
    // is on standard error.
    bool at_the_measure = run.status == aborted && run.out == banner + probed &&
                          last.starts_with("Failed to load image: ");
    // A failure at the conversion comes after the measured size, which depends on the file. Only
    // the beginning and the end of the output are therefore compared, and the message, here with
    // the path, is on standard output.
    bool at_the_conversion = run.status == 1 && run.out.starts_with(banner + probed) &&
                             run.out.ends_with("Failed to load image: " + path + "\n");
    EXPECT_TRUE(at_the_measure || at_the_conversion) << "status " << run.status << "\n"
                                                     << run.out << run.err;
    // blkid belongs to the probes. A single further line would mean that the update had begun in
    // spite of the failed load.
    EXPECT_EQ(run.tools, logged({"blkid"}));
    EXPECT_EQ(run.run_logo, "");
    // The old logo has to be there with its original bytes, and nothing beside it.
    EXPECT_EQ(run.partition,
              (std::map<std::string, std::string>{{"bootlogo.bmp", old_logo_bytes}}));
}

INSTANTIATE_TEST_SUITE_P(logoflash_conversion_hostile, logoflash_hostile,
                         testing::ValuesIn(hostile_files()),
                         [](const testing::TestParamInfo<std::string> &info) {
                             std::string name = info.param;
                             // File names contain characters such as dots and hyphens, which
                             // googletest does not allow in a test's name: a-b.png becomes
                             // a_b_png. Two files that differ only in such characters would end up
                             // with the same name, which googletest refuses. The cast is needed
                             // because isalnum is undefined for negative values, and char may be
                             // signed.
                             for (char &c : name)
                                 c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                             return name;
                         });

// The reader's memory is bounded: 1 GiB beyond what it had at its start.
TEST(logoflash_conversion, reader_memory_is_bounded)
{
    run_result run = run_logoflash({.decoder = "grows"}, {"-n", "small.jpg"});
    // Taking the length of final_line() from the start of converted() gives the size line alone,
    // without the success message. The run ends with a failed rescale and not with a failed load,
    // so the child outlives the refused memory and still reports back.
    EXPECT_EQ(run.out, banner + probed + measured("small.jpg", 800, 480) +
                           converted(800, 480).substr(0, final_line(800, 480).size()) +
                           "Failed to rescale image\n");
    unsigned long mebibytes = 0;
    // The text comes from the decoder setting "grows", which tells how much memory it got. Without
    // that number the two limits below would have nothing to check, so the test stops here if it
    // cannot be read.
    ASSERT_EQ(std::sscanf(run.err.c_str(), "grew by %lu MiB", &mebibytes), 1) << run.err;
    // The lower limit shows that the reader gets nearly all of the room it is meant to have, the
    // upper one that it gets no more than 1 GiB. The 124 MiB between them allow for other memory
    // the child uses.
    EXPECT_GE(mebibytes, 900u);
    EXPECT_LE(mebibytes, 1024u);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.run_logo, "");
}

// An input that is a FIFO is read without waiting for a writer: it holds no image.
TEST(logoflash_conversion, fifo_is_read_without_waiting)
{
    // The name ends in .png so that the format is recognised and the run gets as far as reading.
    // The FIFO has a folder of its own, apart from the shared inputs.
    std::string fifo = make_temporary_folder("logoflash-fifo") + "/logo.png";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Nobody ever opens the other end. An ordinary open for reading would block at this point, and
    // the test would hang instead of failing.
    run_result run = run_logoflash({}, {"-n", fifo});
    EXPECT_EQ(run.out, banner + probed);
    expect_err(run.err, "Failed to load image: %m\n");
    EXPECT_EQ(run.status, aborted);
    // This folder is not part of the shared inputs, so nothing else deletes it.
    std::filesystem::remove_all(std::filesystem::path(fifo).parent_path());
}

// A line of the kernel's mount table: the device of number `device` mounted on `point`. The
// stand-ins make the partition's node 60:1.
std::string mount_line(const std::string &device, const std::string &point,
                       const std::string &mode = "rw")
{
    // The fields are the mount's number, its parent's, the device's number, the root, the mount
    // point and the options, and after the dash the type, the source and the file system's
    // options. The mode appears in both sets of options. The source is /dev/vda1 whatever number
    // is passed, so a line for 60:2 looks like the partition by name and can be told apart only by
    // its number.
    return "41 29 " + device + " / " + point + " " + mode +
           ",relatime shared:12 - vfat /dev/vda1 " + mode + ",fmask=0022\n";
}

// The output of a run with small.jpg up to the finished conversion. What a case adds to it is what
// the update itself prints.
const std::string small_converted = probed + measured("small.jpg", 800, 480) + converted(800, 480);

// Nothing writes to the partition behind the kernel's back: mounted elsewhere it is updated
// through the kernel's own file system, without fsck.fat; read-only or held by another program
// it is left alone; a mount an earlier run left on /mnt is taken away first.
const run_case partition_in_use[] = {
    {.name = "partition_mounted_elsewhere_is_updated_there_without_the_check",
     .board = {.mountinfo = mount_line("60:1", "/boot")},
     .args = {"-n", "small.jpg"},
     .out = small_converted + "The boot partition is mounted on /boot: the check is left out\n"
                              "Change bootlogo success!\n",
     .logo = {800, 480, 24},
     // Read back past the other mount: no buffers dropped, no fsck.fat under its file system.
     .tools = logged({"blkid"}) + logged({"mount", "/dev/vda1", "/mnt/"}) + copy + unmounted +
              logged({"sync"}) + logged({"open", "/dev/vda1"})},
    {.name = "partition_mounted_read_only_elsewhere_is_left_alone",
     .board = {.mountinfo = mount_line("60:1", "/boot", "ro")},
     .args = {"-n", "small.jpg"},
     .out = small_converted + "The boot partition is mounted read-only on /boot\n" + copy_failed,
     .status = 1,
     .logo = {800, 480, 24},
     .tools = logged({"blkid"})},
    {.name = "partition_held_by_another_program_is_left_alone",
     .board = {.device = "busy"},
     .args = {"-n", "small.jpg"},
     .out = small_converted + "The boot partition is in use\n" + copy_failed,
     .status = 1,
     .logo = {800, 480, 24},
     .tools = logged({"blkid"}) + logged({"open", "/dev/vda1"})},
    {.name = "read_only_partition_is_left_alone",
     .board = {.device = "read-only"},
     .args = {"-n", "small.jpg"},
     .out = small_converted + "The boot partition is read-only\n" + copy_failed,
     .status = 1,
     .logo = {800, 480, 24},
     .tools = logged({"blkid"}) + logged({"open", "/dev/vda1"})},
    {.name = "leftover_mount_on_mnt_is_unmounted_first",
     .board = {.mountinfo = mount_line("60:1", "/mnt")},
     .args = {"-n", "small.jpg"},
     .out = small_converted + "Unmounting /mnt: the boot partition was left mounted there\n"
                              "Change bootlogo success!\n",
     .logo = {800, 480, 24},
     .tools =
         logged({"blkid"}) + logged({"umount", "/mnt"}) + checked("/dev/vda1") + direct_update},
    {.name = "leftover_mount_that_stays_stops_the_update",
     .board = {.mountinfo = mount_line("60:1", "/mnt"), .umount_fails = true},
     .args = {"-n", "small.jpg"},
     .out = small_converted +
            "Unmounting /mnt: the boot partition was left mounted there\n"
            "The boot partition stays mounted on /mnt\n" +
            copy_failed,
     .err = "umount: /mnt: target is busy.\n",
     .status = 1,
     .logo = {800, 480, 24},
     .tools = logged({"blkid"}) + logged({"umount", "/mnt"})},
    {.name = "other_devices_mounted_on_mnt_and_elsewhere_are_left_alone",
     .board = {.mountinfo = mount_line("0:45", "/mnt") + mount_line("60:2", "/boot")},
     .args = {"-n", "small.jpg"},
     .out = small_converted + "Change bootlogo success!\n",
     .logo = {800, 480, 24},
     .tools = direct_tools},
};
// The number of log lines before the mount tells the cases apart. Mounted read-only elsewhere, the
// device is not even opened. Busy or read-only itself, it is opened, but fsck.fat is not started.
// Mounted writable elsewhere, open and check are both left out, and the update begins with its own
// mount on /mnt. A leftover on /mnt is unmounted first, and then the usual check follows. The last
// case has other numbers under the same source name and has to run as if nothing were mounted.
CASES(logoflash_update, partition_in_use);

// A tool that is not there is named with its package before anything is written.
const run_case missing_tools[] = {
    {.name = "missing_fsck_is_named_before_the_conversion",
     .board = {.missing_tools = {"fsck.fat"}},
     .args = {"-n", "small.jpg"},
     .out = probed + measured("small.jpg", 800, 480) + final_line(800, 480) +
            "fsck.fat not found: install dosfstools\n",
     .status = 1,
     .tools = logged({"blkid"})},
    {.name = "missing_cp_is_named_before_the_conversion",
     .board = {.missing_tools = {"cp"}},
     .args = {"-n", "small.jpg"},
     .out = probed + measured("small.jpg", 800, 480) + final_line(800, 480) +
            "cp not found: install coreutils\n",
     .status = 1,
     .tools = logged({"blkid"})},
    {.name = "missing_blkid_is_named_at_the_probe",
     .board = {.missing_tools = {"blkid"}},
     .args = {"-n", "small.jpg"},
     .out = resolution + "blkid not found: install util-linux\n",
     .status = 1,
     .tools = ""},
    {.name = "missing_losetup_is_named_on_the_loop_path",
     .board = {.direct_mount_fails = true, .missing_tools = {"losetup"}},
     .args = {"-n", "small.jpg"},
     .out = small_converted + "Now try to use loop\nlosetup not found: install util-linux\n" +
            copy_failed,
     .err = direct_mount_refused,
     .status = 1,
     .logo = {800, 480, 24},
     .tools = logged({"blkid"}) + checked("/dev/vda1") + logged({"mount", "/dev/vda1", "/mnt/"})},
};
// When a tool is missed depends on when it is needed. fsck.fat and cp are looked for after the
// size line and before the conversion, so no logo is written. losetup is needed only once the
// direct mount has been refused, and by then the logo is on /run. Its log ends with the refused
// mount, as there is nothing to unmount. All four cases end with status 1, not as aborted.
CASES(logoflash_update, missing_tools);

// One update at a time: a run waits for another's, within a deadline, and copies the logo it
// made itself.
const run_case update_lock[] = {
    {.name = "run_waits_for_another_and_then_updates",
     .board = {.lock = "briefly"},
     .args = {"-n", "small.jpg"},
     .out = probed + measured("small.jpg", 800, 480) + final_line(800, 480) +
            "Waiting for another logoflash run to finish\n"
            "Conversion successful: /run/bootlogo.bmp\nChange bootlogo success!\n",
     .logo = {800, 480, 24},
     .tools = direct_tools},
    {.name = "run_gives_up_on_another_that_does_not_finish",
     .board = {.lock = "throughout"},
     .args = {"-n", "small.jpg"},
     .out = probed + measured("small.jpg", 800, 480) + final_line(800, 480) +
            "Waiting for another logoflash run to finish\n"
            "Another logoflash run is still running: try again later\n",
     .status = 1,
     .tools = logged({"blkid"})},
    {.name = "read_only_run_folder_gives_no_lock_and_no_conversion",
     .board = {.run_read_only = true},
     .args = {"-n", "small.jpg"},
     .out = probed + measured("small.jpg", 800, 480) + final_line(800, 480),
     .err = "Failed to open /run/logoflash.lock: Read-only file system\n",
     .status = 1,
     .tools = logged({"blkid"})},
};
// The waiting message comes between the size line and the conversion's success, so the lock is
// taken before /run/bootlogo.bmp is written. Otherwise two runs could overwrite each other's logo
// between conversion and copy. A run that gets no lock, because of the deadline or the read-only
// folder, therefore leaves neither a logo nor any tool's line after blkid.
CASES(logoflash_update, update_lock);

// The room is told before anything is written (small.jpg's logo takes 563 clusters of 2 KiB);
// where the new logo fits only in place of the old one, it is put there with a warning.
const std::string in_place_warning =
    "Not enough room for the new logo beside the old one: it needs 1153024 bytes, 1150976 are "
    "free\nThe old logo is replaced in place: a power cut during this update can leave no logo "
    "until the next run\n";

const run_case room[] = {
    {.name = "logo_that_fits_only_in_place_of_the_old_replaces_it",
     .board = {.free_room = "2048:562"},
     .args = {"-n", "small.jpg"},
     .out = small_converted + in_place_warning + "Change bootlogo success!\n",
     .logo = {800, 480, 24},
     .tools = direct_tools},
    {.name = "logo_that_does_not_fit_even_in_place_is_refused",
     .board = {.free_room = "2048:561"},
     .args = {"-n", "small.jpg"},
     .out = small_converted +
            "Not enough room for the new logo: it needs 1153024 bytes, 1150976 are free with the "
            "old logo removed\n" +
            copy_failed,
     .status = 1,
     .logo = {800, 480, 24},
     .tools = logged({"blkid"}) + checked("/dev/vda1") + logged({"mount", "/dev/vda1", "/mnt/"}) +
              unmounted + synced},
};
// In the refused case the room is judged after the mount and before the copy, so the log has no cp
// but still the unmount, the flush and the sync. The old logo is kept, since it is not removed
// before the sum has shown that this would be enough.
CASES(logoflash_update, room);

// Once the old logo made room, a copy that fails leaves no logo, and says so; the update is
// made once more, where the stand-ins' room, which stays as the test sets it, is too small
// without an old logo to take the place of.
TEST(logoflash_update, failed_copy_in_place_tells_that_the_old_logo_is_gone)
{
    run_result run =
        run_logoflash({.copy_fails = true, .free_room = "2048:562"}, {"-n", "small.jpg"});
    EXPECT_EQ(run.out, banner + small_converted + in_place_warning +
                           "The boot partition holds no readable bootlogo.bmp: writing the logo "
                           "once more\n"
                           "Not enough room for the new logo: it needs 1153024 bytes, 1150976 are "
                           "free with the old logo removed\n"
                           "Failed to change bootlogo, and the old bootlogo.bmp is gone\n");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.partition, (std::map<std::string, std::string>{}));
    EXPECT_EQ(run.medium_logo, "<none>");
    EXPECT_EQ(run.mounts_left, 0);
}

// What the medium holds once the update has let go of it, as logoflash reads it back.
enum class on_medium { new_logo, old_logo, none };

struct read_back_case {
    const char *name;
    board_setup board;
    std::string out; // standard output after the conversion's lines
    int status = 0;
    on_medium medium = on_medium::new_logo;
    std::string tools;
    int mounts_left = 0;
};

void PrintTo(const read_back_case &c, std::ostream *out)
{
    *out << c.name;
}

class logoflash_read_back : public testing::TestWithParam<read_back_case> {};

TEST_P(logoflash_read_back, run)
{
    const read_back_case &expected = GetParam();
    run_result run = run_logoflash(expected.board, {"-n", "small.jpg"});
    EXPECT_EQ(run.out, banner + small_converted + expected.out);
    EXPECT_EQ(run.status, expected.status);
    EXPECT_EQ(run.tools, expected.tools);
    EXPECT_EQ(run.mounts_left, expected.mounts_left);
    std::string medium = expected.medium == on_medium::new_logo   ? run.run_logo
                         : expected.medium == on_medium::old_logo ? old_logo_bytes
                                                                  : "<none>";
    EXPECT_EQ(run.medium_logo, medium);
}

std::string read_back_name(const testing::TestParamInfo<read_back_case> &info)
{
    return info.param.name;
}

const std::string once_more = ": writing the logo once more\n";
const std::string holds_old = "The boot partition holds the old bootlogo.bmp";
const std::string holds_none = "The boot partition holds no readable bootlogo.bmp";
const std::string flush_failed = "Failed to flush the boot partition\n";
// The update made a second time, after the first's read-back.
const std::string again = checked("/dev/vda1") + direct_update;

std::string umounts(int count)
{
    std::string lines;
    for (int i = 0; i < count; i++)
        lines += logged({"umount", "/mnt"});
    return lines;
}

// Success is told only for the new logo read back from the medium, byte for byte, with the FAT
// clean and /mnt unmounted. A read-back that finds the old logo lost or the FAT damaged has the
// update made once more, and each failure says what the medium holds. The medium is written as
// the partition's files stand at each unmount of the update, unless the case loses them there.
const read_back_case read_backs[] = {
    // The reader follows the logo's chain through each FAT's entries.
    {.name = "new_logo_read_back_from_fat16_is_success",
     .board = {.fat_bits = 16},
     .out = "Change bootlogo success!\n",
     .tools = direct_tools},
    {.name = "new_logo_read_back_from_fat32_is_success",
     .board = {.fat_bits = 32},
     .out = "Change bootlogo success!\n",
     .tools = direct_tools},
    {.name = "new_logo_lost_on_fat32_is_written_once_more",
     .board = {.fat_bits = 32, .medium = "absent-once"},
     .out = holds_none + once_more + "Change bootlogo success!\n",
     .tools = direct_tools + again},
    {.name = "logo_missing_from_the_medium_is_written_once_more",
     .board = {.medium = "absent-once"},
     .out = holds_none + once_more + "Change bootlogo success!\n",
     .tools = direct_tools + again},
    {.name = "damaged_fat_on_the_medium_is_repaired_and_the_logo_written_once_more",
     .board = {.medium = "dirty-once"},
     .out = "The boot partition holds the new bootlogo.bmp, and its FAT needs repair" + once_more +
            "The boot partition needs repair\nChange bootlogo success!\n",
     .tools = direct_tools + repaired + direct_update},
    {.name = "writes_lost_twice_tell_that_the_old_logo_is_kept",
     .board = {.medium = "lost"},
     .out = holds_old + once_more + copy_failed,
     .status = 1,
     .medium = on_medium::old_logo,
     .tools = direct_tools + again},
    {.name = "logo_lost_twice_tells_that_the_old_logo_is_gone",
     .board = {.medium = "absent"},
     .out =
         holds_none + once_more + "Failed to change bootlogo, and the old bootlogo.bmp is gone\n",
     .status = 1,
     .medium = on_medium::none,
     .tools = direct_tools + again},
    {.name = "first_logo_lost_twice_tells_that_there_is_none",
     .board = {.medium = "absent", .old_logo = false},
     .out = holds_none + once_more + "Failed to change bootlogo\n" + holds_none + "\n",
     .status = 1,
     .medium = on_medium::none,
     .tools = direct_tools + again},
    // The directory's flush fails after the rename, yet the unmount writes it and the
    // device's flush makes it durable: the medium holds the new logo.
    {.name = "failed_flush_after_the_rename_made_good_by_the_unmount_is_success",
     .board = {.open_fails = "/mnt"},
     .out = "Change bootlogo success!\n",
     .tools = direct_tools},
    {.name = "failed_flush_after_the_rename_with_the_writes_lost_tells_the_old_logo",
     .board = {.medium = "lost", .open_fails = "/mnt"},
     .out = holds_old + once_more + flush_failed + holds_old + "\n",
     .status = 1,
     .medium = on_medium::old_logo,
     .tools = direct_tools + again},
    // The partition's node cannot be opened to flush it, nor to read it back.
    {.name = "failed_flush_of_the_partition_is_no_success",
     .board = {.flush_fails = true},
     .out = flush_failed + "The boot partition cannot be read back\n",
     .status = 1,
     .tools = logged({"blkid"}) + checked("/dev/vda1") + logged({"mount", "/dev/vda1", "/mnt/"}) +
              copy + unmounted + logged({"sync"}) + logged({"open", "/dev/vda1"}) +
              logged({"open", "/dev/vda1"})},
    {.name = "unmount_busy_for_a_while_is_tried_again",
     .board = {.umount_busy = "3"},
     .out = "Change bootlogo success!\n",
     .tools = logged({"blkid"}) + checked("/dev/vda1") + logged({"mount", "/dev/vda1", "/mnt/"}) +
              copy + umounts(3) + unmounted + synced},
    // The unmount is tried for 10 s, every half second: then /mnt stays mounted, said so, and
    // the medium, read back past the mount without disturbing it, still holds the old logo.
    {.name = "unmount_busy_to_the_deadline_tells_that_the_partition_stays_mounted",
     .board = {.umount_busy = "always"},
     .out = "The boot partition stays mounted on /mnt: it is in use; unmount /mnt once nothing "
            "uses it\n" +
            holds_old + "\n",
     .status = 1,
     .medium = on_medium::old_logo,
     .tools = logged({"blkid"}) + checked("/dev/vda1") + logged({"mount", "/dev/vda1", "/mnt/"}) +
              copy + umounts(21) + logged({"open", "/dev/vda1"}) + logged({"sync"}) +
              logged({"open", "/dev/vda1"}),
     .mounts_left = 1},
};
INSTANTIATE_TEST_SUITE_P(logoflash_update_read_back, logoflash_read_back,
                         testing::ValuesIn(read_backs), read_back_name);

// A panel that cannot be probed stops the run before anything else is probed. Here as in every
// stop through pabort, standard output is a file and still holds every line printed before.
const run_case probe_failures[] = {
    {.name = "missing_frame_buffer",
     .board = {.framebuffer = ""},
     .args = {"-n", "small.jpg"},
     .out = "No such file: /dev/fb0\n",
     .err = "Failed to get screen resolution: %m\n",
     .status = aborted,
     .tools = ""},
    {.name = "frame_buffer_without_pixels",
     .board = {.framebuffer = "0x0"},
     .args = {"-n", "small.jpg"},
     .out = "The current resolution is 0 x 0\n",
     .err = "Failed to get screen resolution: %m\n",
     .status = aborted,
     .tools = ""},
    {.name = "failing_screen_information_request",
     .board = {.framebuffer = "fails"},
     .args = {"-n", "small.jpg"},
     .out = "",
     .err = "Failed to get screen resolution: Invalid argument\n",
     .status = aborted,
     .tools = ""},
};
// An empty framebuffer text stands for a board without /dev/fb0, and the empty tools text demands
// that not even blkid was started. A panel of 0 x 0 is reported first and refused after that,
// while a failing request prints no resolution at all. Only that last case has a definite errno
// text, so it is compared exactly.
CASES(logoflash_options, probe_failures);

// The two shell pipes that are read: when one cannot be started the run stops.
const run_case pipe_failures[] = {
    {.name = "partition_listing_cannot_start",
     .board = {.popen_fails = "blkid | grep -i boot-resource"},
     .args = {"-n", "small.jpg"},
     .out = resolution,
     .err = "Failed to get bootlogo blk name: Resource temporarily unavailable\n",
     .status = aborted,
     .tools = ""},
    {.name = "free_loop_device_query_cannot_start",
     .board = {.direct_mount_fails = true, .popen_fails = "losetup -f"},
     .args = {"-n", "small.jpg"},
     .out =
         probed + measured("small.jpg", 800, 480) + converted(800, 480) + "Now try to use loop\n",
     .err = direct_mount_refused + "Need to open CONFIG_BLK_DEV_LOOP: Resource temporarily "
                                   "unavailable\n",
     .status = aborted,
     .logo = {800, 480, 24},
     .tools = logged({"blkid"}) + checked("/dev/vda1") + logged({"mount", "/dev/vda1", "/mnt/"})},
};
// popen_fails holds the command whose start is to fail, so it has to be kept in step with the
// command logoflash runs. In the first case blkid itself does not appear in the log, as its pipe
// never starts. In the second the log ends with the refused mount, and the logo is already on
// /run.
CASES(logoflash_options, pipe_failures);

rgb top_left(const std::string &bmp)
{
    // Two pixels in from both edges rather than the corner itself, which a rescale may blend. The
    // points near the other corners keep the same distance: 1023 - 2 = 1021 and 599 - 2 = 597.
    return bmp_pixel(bmp, 2, 2);
}

bool reddish(rgb pixel)
{
    // The picture has been through a JPEG and perhaps a turn and a rescale, so a pure 255 or 0
    // cannot be expected. The wide limits still keep red and blue well apart; green is not looked
    // at.
    return pixel.r > 200 && pixel.b < 60;
}

bool bluish(rgb pixel)
{
    return pixel.b > 200 && pixel.r < 60;
}

TEST(logoflash_conversion, quarter_turn_is_rescaled_back_to_the_target)
{
    // Both runs differ only in the angle, so the first shows how the halves lie before the turn
    // and the second what the turn does to them. A quarter turn makes 1024 x 600 into 600 x 1024,
    // which is then rescaled to the 1024 x 600 of the target.
    run_result unturned = run_logoflash({}, {"-n", "halves.jpg"});
    run_result turned = run_logoflash({}, {"-n", "halves.jpg", "-a", "90"});
    // These stop the test if a logo is missing or has the wrong size; the pixel positions below
    // are meant for 1024 x 600 only.
    ASSERT_EQ(read_bmp_header(unturned.run_logo).width, 1024);
    ASSERT_EQ(read_bmp_header(turned.run_logo).width, 1024);
    ASSERT_EQ(read_bmp_header(turned.run_logo).height, 600);

    // Red on the left, blue on the right; turned counter-clockwise, blue on top, red below.
    EXPECT_TRUE(reddish(top_left(unturned.run_logo)));
    EXPECT_TRUE(bluish(bmp_pixel(unturned.run_logo, 1021, 597)));
    EXPECT_TRUE(bluish(top_left(turned.run_logo)));
    // The two points lie one above the other. Without the turn both would be in the left half, and
    // red.
    EXPECT_TRUE(reddish(bmp_pixel(turned.run_logo, 2, 597)));
    EXPECT_EQ(turned.partition["bootlogo.bmp"], turned.run_logo);
}

// The logo's bytes, digested (64-bit FNV-1a): the table below was recorded from the
// conversion as it first stood, so that any change to how it runs must give the same files.
std::string digest(const std::string &bytes)
{
    // The multiplication is meant to overflow: unsigned arithmetic keeps the lowest 64 bits, as
    // the hash requires. Each byte is taken as unsigned char, because a negative char would be
    // widened with ones and change the upper bits too.
    uint64_t hash = 14695981039346656037u;
    for (unsigned char byte : bytes)
        hash = (hash ^ byte) * 1099511628211u;
    // Sixteen hexadecimal digits and the terminating zero. The padding keeps leading zeros, so
    // every digest has the same length as those in the table.
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
    return text;
}

// The entries in the table are written by position, without member names, so the order of the
// members must not change. The digest is compared as text with the result of digest().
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
    // A run that failed is reported with its own messages, and the test ends here; a wrong digest
    // would say nothing about the cause.
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(digest(run.run_logo), expected.logo_digest);
    // The digest covers the file on /run, and this extends it to the partition's copy.
    EXPECT_EQ(run.partition["bootlogo.bmp"], run.run_logo);
}

// Equal digests in the table are intended: 360 and -720 degrees give the file of the run without
// an angle, and 450 gives that of 90, because 450 - 360 = 90. The inputs are drawn and compressed
// when the tests run, so a change to the pictures in images.cpp changes the digests as well, and
// so can another release of FreeImage. A mismatch is therefore not always due to logoflash itself.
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
                             // As in the other tables, the name becomes part of the test's name
                             // and has to consist of letters, digits and underscores.
                             return std::string(info.param.name);
                         });

} // namespace
