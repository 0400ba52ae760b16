// The black-box suites' common part: logoflash run as a whole on a host standing in for the
// board (run_logoflash.h), one case a table row (run_case) judged by the one test in
// run_cases.cpp, and the texts and tool calls that the rows of every suite are written in.
#pragma once

#include "images.h"
#include "run_logoflash.h"

#include <gtest/gtest.h>

#include <fstream>
#include <initializer_list>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

// The fixed texts logoflash prints, kept in files that the board scenario checks too.
inline std::string fixed_text(const char *name)
{
    std::ifstream in(std::string(TEXTS_DIR) + "/" + name, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline const std::string banner = fixed_text("banner.txt");
inline const std::string usage_text = fixed_text("usage.txt");

inline const std::string resolution = "The current resolution is 1024 x 600\n";
inline const std::string probed = resolution + "bootlogo blk name: /dev/vda1\n";

inline std::string measured(const std::string &file, int width, int height)
{
    return "The resolution of " + file + " is: " + std::to_string(width) + " x " +
           std::to_string(height) + "\n";
}

inline std::string final_line(int width, int height)
{
    return "final image width is " + std::to_string(width) + ", height is " +
           std::to_string(height) + "\n";
}

inline std::string converted(int width, int height)
{
    return final_line(width, height) + "Conversion successful: /run/bootlogo.bmp\n";
}

inline std::string updated(int width, int height)
{
    return converted(width, height) + "Change bootlogo success!\n";
}

inline const std::string copy_failed = "Failed to change bootlogo, the old bootlogo.bmp is kept\n";

// One line of the stand-ins' log: the tool's name, then each argument in brackets.
inline std::string logged(std::initializer_list<std::string> call)
{
    std::string line = *call.begin();
    for (auto argument = call.begin() + 1; argument != call.end(); argument++)
        line += " [" + *argument + "]";
    return line + "\n";
}

inline const std::string copy = logged({"cp", "-a", "/run/bootlogo.bmp", "/mnt/bootlogo.new"});

// The partition is held open exclusively while fsck.fat checks it.
inline std::string checked(const std::string &device)
{
    return logged({"open", device}) + logged({"fsck.fat", "-n", device});
}

inline const std::string repaired =
    checked("/dev/vda1") + logged({"fsck.fat", "-a", "-w", "-d", "/bootlogo.new", "/dev/vda1"}) +
    logged({"fsck.fat", "-n", "/dev/vda1"});

// The partition's device node is opened to flush it once it is unmounted.
inline const std::string unmounted = logged({"umount", "/mnt"}) + logged({"open", "/dev/vda1"});

// After the sync the partition is read back from its medium: its buffers dropped, its FAT
// read with direct reads, then checked.
inline std::string read_back(const std::string &device)
{
    return logged({"open", device}) + logged({"open", device}) + logged({"fsck.fat", "-n", device});
}

inline const std::string synced = logged({"sync"}) + read_back("/dev/vda1");

// The tools of an update that mounts directly, after its check.
inline const std::string direct_update =
    logged({"mount", "/dev/vda1", "/mnt/"}) + copy + unmounted + synced;
inline const std::string direct_tools = logged({"blkid"}) + checked("/dev/vda1") + direct_update;

inline const std::string direct_mount_refused =
    "mount: /mnt/: wrong fs type, bad option, bad superblock.\n";

// Standard error as expected, where a line ending in "%m" stands for a perror line: that text,
// then whatever the system says for the errno value of the moment.
void expect_err(const std::string &actual, const std::string &expected);

struct logo_shape {
    int width = 0; // 0: no logo is written
    int height = 0;
    int bpp = 0; // 0: the library's choice
};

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

void PrintTo(const run_case &c, std::ostream *out);

class logoflash : public testing::TestWithParam<run_case> {};

std::string case_name(const testing::TestParamInfo<run_case> &info);

// Every test's name starts with its suite (logoflash_options, logoflash_conversion or
// logoflash_update), so that `ctest -R ^logoflash_update` runs one suite.
#define CASES(suite, table)                                                                        \
    INSTANTIATE_TEST_SUITE_P(suite##_##table, logoflash, testing::ValuesIn(table), case_name)
