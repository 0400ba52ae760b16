// The one test of the black-box suites' tables: a run as its row sets up the board, judged by
// what it prints, how it ends, the tools it starts, and the logo left on /run and the partition.

#include "run_cases.h"

#include <algorithm>
#include <map>

void expect_err(const std::string &actual, const std::string &expected)
{
    std::istringstream actual_lines(actual), expected_lines(expected);
    std::string got, want;
    while (std::getline(expected_lines, want)) {
        ASSERT_TRUE(std::getline(actual_lines, got)) << "missing: " << want;
        if (want.ends_with("%m"))
            EXPECT_TRUE(got.starts_with(want.substr(0, want.size() - 2)) && got != want)
                << got << "\nis not the perror line of: " << want;
        else
            EXPECT_EQ(got, want);
    }
    EXPECT_FALSE(std::getline(actual_lines, got)) << "more on standard error: " << got;
}

void PrintTo(const run_case &c, std::ostream *out)
{
    *out << c.name;
}

TEST_P(logoflash, run)
{
    const run_case &expected = GetParam();
    run_result run = run_logoflash(expected.board, expected.args);

    EXPECT_EQ(run.out, banner + expected.out);
    expect_err(run.err, expected.err);
    // Nothing but printable text, tabs and line ends reaches standard error, whatever the image
    // reader's child wrote there.
    auto unprintable = std::find_if(run.err.begin(), run.err.end(), [](unsigned char c) {
        return !(c >= 0x20 && c < 0x7f) && c != '\t' && c != '\n';
    });
    EXPECT_EQ(unprintable, run.err.end())
        << "byte " << static_cast<int>(static_cast<unsigned char>(*unprintable)) << " at "
        << unprintable - run.err.begin();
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
    return info.param.name;
}
