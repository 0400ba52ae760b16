// The kernel's mount table as the update reads it: each line's device, mount point (as the
// messages name it, the kernel's escapes undone) and rights (read_mount), and what the lines say
// of the partition's devices (read_mounts): a leftover of an earlier run on /mnt, or a mount
// elsewhere that the update must go through.
#include "update.h"

#include <sys/sysmacros.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

// One mountinfo line and what read_mount must make of it. The defaults let a refused line's row
// stop at `parsed`, and let a read-write mount leave out `read_only`.
struct line_case {
    const char *name;
    const char *line;
    bool parsed;
    // The names `major` and `minor` do not clash with the sys/sysmacros.h macros, which expand
    // only when a parenthesis follows.
    unsigned major = 0;
    unsigned minor = 0;
    // The point after unescaping. In "/media/boot\040logo", octal 040 is 32, a space, so
    // "/media/boot logo" is expected; "\9b" and "\04" are not three octal digits and stay as they
    // stand.
    const char *point = "";
    // True when either set of options holds `ro` as a whole option: the mount's own, before the
    // separator, or the file system's, at the line's end. So "rw,relatime" with "ro,fmask=0022" is
    // read-only, while "rootcontext=x" does not count.
    bool read_only = false;
};

// GoogleTest prints a parameter through this operator, so a failure shows the row's name instead
// of the struct's raw bytes.
std::ostream &operator<<(std::ostream &out, const line_case &row)
{
    return out << row.name;
}

// Fields are told apart by position up to the mount options. The optional fields after them vary
// in number (none, one and three here), so the lone "-" is what marks where the file system's
// type, source and options begin.
const line_case lines[] = {
    {.name = "read_write_with_an_optional_field",
     .line = "36 25 254:1 / /mnt rw,relatime shared:1 - vfat /dev/vda1 rw,fmask=0022",
     .parsed = true,
     .major = 254,
     .minor = 1,
     .point = "/mnt"},
    {.name = "without_optional_fields",
     .line = "36 25 7:3 / /boot rw,relatime - vfat /dev/loop3 rw",
     .parsed = true,
     .major = 7,
     .minor = 3,
     .point = "/boot"},
    {.name = "several_optional_fields",
     .line = "36 25 8:1 / /media rw shared:2 master:1 propagate_from:1 - vfat /dev/sda1 rw",
     .parsed = true,
     .major = 8,
     .minor = 1,
     .point = "/media"},
    {.name = "mount_read_only",
     .line = "36 25 254:1 / /mnt ro,relatime - vfat /dev/vda1 rw",
     .parsed = true,
     .major = 254,
     .minor = 1,
     .point = "/mnt",
     .read_only = true},
    {.name = "mount_options_ro_alone",
     .line = "36 25 254:1 / /mnt ro - vfat /dev/vda1 rw",
     .parsed = true,
     .major = 254,
     .minor = 1,
     .point = "/mnt",
     .read_only = true},
    {.name = "file_system_read_only",
     .line = "36 25 254:1 / /mnt rw,relatime - vfat /dev/vda1 ro,fmask=0022",
     .parsed = true,
     .major = 254,
     .minor = 1,
     .point = "/mnt",
     .read_only = true},
    {.name = "option_that_only_starts_with_ro",
     .line = "36 25 254:1 / /mnt rw - vfat /dev/vda1 rootcontext=x",
     .parsed = true,
     .major = 254,
     .minor = 1,
     .point = "/mnt"},
    {.name = "point_with_a_space",
     .line = "36 25 254:1 / /media/boot\\040logo rw - vfat /dev/vda1 rw",
     .parsed = true,
     .major = 254,
     .minor = 1,
     .point = "/media/boot logo"},
    {.name = "point_with_a_tab_a_line_feed_and_a_backslash",
     .line = "36 25 254:1 / /media/a\\011b\\012c\\134d rw - vfat /dev/vda1 rw",
     .parsed = true,
     .major = 254,
     .minor = 1,
     .point = "/media/a\tb\nc\\d"},
    {.name = "point_with_a_backslash_that_escapes_nothing",
     .line = "36 25 254:1 / /media/a\\9b\\04 rw - vfat /dev/vda1 rw",
     .parsed = true,
     .major = 254,
     .minor = 1,
     .point = "/media/a\\9b\\04"},
    {.name = "without_the_separator",
     .line = "36 25 254:1 / /mnt rw vfat /dev/vda1 rw",
     .parsed = false},
    {.name = "without_the_file_system_s_options",
     .line = "36 25 254:1 / /mnt rw - vfat /dev/vda1",
     .parsed = false},
    {.name = "device_not_a_number",
     .line = "36 25 vda1 / /mnt rw - vfat /dev/vda1 rw",
     .parsed = false},
    {.name = "empty", .line = "", .parsed = false},
};

class logoflash_mount_line : public testing::TestWithParam<line_case> {};

TEST_P(logoflash_mount_line, gives_device_point_and_rights)
{
    const line_case &row = GetParam();
    dev_t device = 0;
    char point[256] = "";
    bool read_only = false;
    // An assertion that ends the test on a mismatch, since the three outputs mean something only
    // when the line was parsed as expected.
    ASSERT_EQ(read_mount(row.line, device, point, read_only), row.parsed);
    // For a line rightly refused, nothing is asked of the outputs.
    if (!row.parsed)
        return;
    EXPECT_EQ(major(device), row.major);
    EXPECT_EQ(minor(device), row.minor);
    EXPECT_STREQ(point, row.point);
    EXPECT_EQ(read_only, row.read_only);
}

INSTANTIATE_TEST_SUITE_P(logoflash_update_mountinfo, logoflash_mount_line, testing::ValuesIn(lines),
                         [](const testing::TestParamInfo<line_case> &row) {
                             // GoogleTest takes only letters, digits and underscores in these
                             // names, and no duplicates within a suite, so a new row's `name` must
                             // keep to that.
                             return std::string(row.param.name);
                         });

// A line of the table: the device `number` ("major:minor") mounted on `point` with `options`.
std::string mounted(const char *number, const char *point, const char *options = "rw")
{
    // The source is "/dev/x" on each line, so a row can match the partition's devices by number
    // only. The file system's options stay "rw", which leaves `options` alone to make a mount
    // read-only. The closing line feed lets rows join lines with +.
    return std::string("40 25 ") + number + " / " + point + " " + options + " - vfat /dev/x rw\n";
}

struct table_case {
    const char *name;
    std::string table;
    // The last mount on /mnt decides, as it covers the earlier ones: 60:1 and then 8:2 gives
    // false, 8:2 and then 60:1 gives true.
    bool left_on_mnt = false;
    // Index into `use.devices` of the mount to go through: 0 the partition, 1 the loop device, -1
    // none. The first read-write mount wins, and the first read-only one stands only if no
    // read-write one exists: 60:1 "ro" and then 7:7 "rw" gives 1, both "ro" gives 0.
    int elsewhere = -1;
    bool elsewhere_read_only = false;
    const char *elsewhere_point = "";
    // Tells of mounts elsewhere only: a partition mounted just on /mnt sets `left_on_mnt` and
    // leaves this false.
    bool partition_mounted = false;
    bool loop_mounted = false;
};

std::ostream &operator<<(std::ostream &out, const table_case &row)
{
    return out << row.name;
}

// The partition is 60:1, and 7:7 a loop device over it.
const table_case tables[] = {
    {.name = "nothing_of_the_partition", .table = mounted("8:1", "/") + mounted("8:2", "/mnt")},
    {.name = "partition_left_on_mnt",
     .table = mounted("8:1", "/") + mounted("60:1", "/mnt"),
     .left_on_mnt = true},
    {.name = "loop_device_left_on_mnt", .table = mounted("7:7", "/mnt"), .left_on_mnt = true},
    {.name = "another_device_mounted_over_the_leftover",
     .table = mounted("60:1", "/mnt") + mounted("8:2", "/mnt")},
    {.name = "leftover_mounted_over_another_device",
     .table = mounted("8:2", "/mnt") + mounted("60:1", "/mnt"),
     .left_on_mnt = true},
    {.name = "partition_mounted_elsewhere",
     .table = mounted("60:1", "/boot"),
     .elsewhere = 0,
     .elsewhere_point = "/boot",
     .partition_mounted = true},
    {.name = "loop_device_mounted_elsewhere",
     .table = mounted("7:7", "/media/logo"),
     .elsewhere = 1,
     .elsewhere_point = "/media/logo",
     .loop_mounted = true},
    {.name = "read_write_mount_elsewhere_preferred_to_an_earlier_read_only_one",
     .table = mounted("60:1", "/boot", "ro") + mounted("7:7", "/media/logo"),
     .elsewhere = 1,
     .elsewhere_point = "/media/logo",
     .partition_mounted = true,
     .loop_mounted = true},
    {.name = "first_read_write_mount_elsewhere_kept",
     .table = mounted("60:1", "/boot") + mounted("7:7", "/media/logo"),
     .elsewhere = 0,
     .elsewhere_point = "/boot",
     .partition_mounted = true,
     .loop_mounted = true},
    {.name = "read_only_mounts_elsewhere_alone",
     .table = mounted("60:1", "/boot", "ro") + mounted("7:7", "/media/logo", "ro"),
     .elsewhere = 0,
     .elsewhere_read_only = true,
     .elsewhere_point = "/boot",
     .partition_mounted = true,
     .loop_mounted = true},
    {.name = "leftover_on_mnt_beside_a_mount_elsewhere",
     .table = mounted("60:1", "/boot") + mounted("60:1", "/mnt"),
     .left_on_mnt = true,
     .elsewhere = 0,
     .elsewhere_point = "/boot",
     .partition_mounted = true},
    {.name = "lines_that_do_not_parse_are_passed_over",
     .table = "garbage\n" + mounted("60:1", "/boot") + "36 25 60:1 / /mnt rw vfat\n",
     .elsewhere = 0,
     .elsewhere_point = "/boot",
     .partition_mounted = true},
};

class logoflash_mount_table : public testing::TestWithParam<table_case> {};

TEST_P(logoflash_mount_table, tells_the_leftover_and_the_mount_elsewhere)
{
    const table_case &row = GetParam();
    partition_use use{};
    // Set before the call because the zero from `use{}` would already name the first device.
    use.elsewhere = -1;
    // The order matters: the rows' `elsewhere` values and the checks below count on the partition
    // at 0 and the loop device at 1, with the numbers 60:1 and 7:7 that the tables use.
    use.devices[0] = {makedev(60, 1), "/dev/vda1", false};
    use.devices[1] = {makedev(7, 7), "/dev/loop7", false};
    use.count = 2;
    // The stream reads straight from the row's string, which must outlive it. Mode "r" never
    // writes there, which makes the const_cast sound, and the size leaves out the terminating
    // null, so the table ends at its last line feed.
    FILE *table = fmemopen(const_cast<char *>(row.table.data()), row.table.size(), "r");
    ASSERT_NE(table, nullptr);
    read_mounts(table, use);
    fclose(table);
    EXPECT_EQ(use.left_on_mnt, row.left_on_mnt);
    EXPECT_EQ(use.elsewhere, row.elsewhere);
    EXPECT_EQ(use.elsewhere_read_only, row.elsewhere_read_only);
    EXPECT_STREQ(use.elsewhere_point, row.elsewhere_point);
    // Both flags are checked apart from the choice in `elsewhere`: with 60:1 "ro" on /boot and 7:7
    // on /media/logo, the loop device is chosen, yet both count as mounted.
    EXPECT_EQ(use.devices[0].mounted, row.partition_mounted);
    EXPECT_EQ(use.devices[1].mounted, row.loop_mounted);
}

INSTANTIATE_TEST_SUITE_P(logoflash_update_mountinfo, logoflash_mount_table,
                         testing::ValuesIn(tables),
                         [](const testing::TestParamInfo<table_case> &row) {
                             return std::string(row.param.name);
                         });

} // namespace
