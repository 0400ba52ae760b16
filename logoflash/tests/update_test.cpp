// logoflash_update: the logo put onto the partition, each case a run of the whole program
// (run_cases.h): the direct and the loop paths, an earlier run's leftovers, a partition in use,
// missing tools, the lock, the room, the salvage files the repair leaves and the flush.

#include "run_cases.h"

namespace {

// The tools of an update through the loop device, up to the attach and in full.
std::string attach_tools(const std::string &device)
{
    return logged({"blkid"}) + checked(device) + logged({"mount", device, "/mnt/"}) +
           logged({"losetup", "-f"}) +
           logged({"losetup", "-f", "--show", "--sector-size", "512", device});
}

const std::string loop_mount = logged({"mount", "-t", "vfat", "/dev/loop7", "/mnt/"});

std::string loop_tools(const std::string &device)
{
    return attach_tools(device) + loop_mount + copy + logged({"umount", "/mnt"}) +
           logged({"losetup", "-d", "/dev/loop7"}) + logged({"open", device}) + logged({"sync"}) +
           read_back(device);
}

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
CASES(logoflash_update, leftovers);

// A line of the kernel's mount table: the device of number `device` mounted on `point`. The
// stand-ins make the partition's node 60:1.
std::string mount_line(const std::string &device, const std::string &point,
                       const std::string &mode = "rw")
{
    return "41 29 " + device + " / " + point + " " + mode +
           ",relatime shared:12 - vfat /dev/vda1 " + mode + ",fmask=0022\n";
}

const std::string small_converted = probed + measured("small.jpg", 800, 480) + converted(800, 480);

// Nothing writes to the partition behind the kernel's back: mounted elsewhere it is updated
// through the kernel's own file system, without fsck.fat; read-only or held by another program
// it is left alone; a mount an earlier run left on /mnt is taken away first.
// The tools of an update through the partition mounted elsewhere.
const std::string live_update = logged({"blkid"}) + logged({"mount", "/dev/vda1", "/mnt/"}) + copy +
                                unmounted + logged({"sync"}) + logged({"open", "/dev/vda1"});

const run_case partition_in_use[] = {
    {.name = "partition_mounted_elsewhere_is_updated_there_without_the_check",
     .board = {.mountinfo = mount_line("60:1", "/boot")},
     .args = {"-n", "small.jpg"},
     .out = small_converted + "The boot partition is mounted on /boot: the check is left out\n"
                              "Change bootlogo success!\n",
     .logo = {800, 480, 24},
     // Read back past the other mount: no buffers dropped, no fsck.fat under its file system.
     .tools = live_update},
    {.name = "mount_point_with_a_space_is_named_as_it_is",
     .board = {.mountinfo = mount_line("60:1", "/media/boot\\040logo")},
     .args = {"-n", "small.jpg"},
     .out = small_converted + "The boot partition is mounted on /media/boot logo: the check is "
                              "left out\nChange bootlogo success!\n",
     .logo = {800, 480, 24},
     .tools = live_update},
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
CASES(logoflash_update, room);

// small.jpg's logo as the update writes it onto the partition.
const std::string &small_logo()
{
    static const std::string logo = run_logoflash({}, {"-n", "small.jpg"}).run_logo;
    return logo;
}

// `bytes` followed by what the medium held in the rest of the cluster, up to `size` bytes.
std::string padded(const std::string &bytes, size_t size)
{
    return bytes + std::string(size - bytes.size(), '\x55');
}

// The salvage files beside a repair, on clusters of 512 bytes: the update removes those that
// hold a logo's bytes from a cluster's boundary on (to the logo's end at most, the rest of its
// last cluster being whatever the medium held there) and whole logos of the new or the old
// logo's form (size, shape and depth), and keeps every other one, saying so.
struct salvage_file {
    const char *name;
    const char *what;
    std::string bytes;
    bool earlier = false; // on the partition before the run, not saved by its repair
    bool removed = false;
};

TEST(logoflash_update, repair_keeps_the_salvage_files_that_are_no_logos_pieces)
{
    const std::string &logo = small_logo();
    ASSERT_EQ(logo.size(), 1152054u);
    std::string torn = logo.substr(16384, 20000);
    torn.back() ^= 1;
    const salvage_file files[] = {
        {.name = "FSCK0000.REC",
         .what = "a user's earlier salvage file",
         .bytes = padded("notes", 512),
         .earlier = true},
        {.name = "FSCK0001.REC",
         .what = "a piece of the new logo",
         .bytes = logo.substr(1024, 4096),
         .removed = true},
        {.name = "FSCK0002.REC", .what = "a user's bytes", .bytes = padded("a user's list", 1024)},
        {.name = "FSCK0003.REC",
         .what = "the old logo",
         .bytes = padded(old_logo_bytes, 512),
         .removed = true},
        {.name = "FSCK0004.REC",
         .what = "the new logo's tail",
         .bytes = padded(logo.substr(1152000), 512),
         .removed = true},
        {.name = "FSCK0005.REC",
         .what = "the new logo's bytes off a boundary",
         .bytes = logo.substr(1124, 2048)},
        {.name = "FSCK0006.REC",
         .what = "the new logo's tail and a cluster past it",
         .bytes = padded(logo.substr(1151488), 1536)},
        {.name = "FSCK0007.REC", .what = "the new logo's bytes but for the last", .bytes = torn},
        {.name = "FSCK0008.REC",
         .what = "the old logo's bytes off the start",
         .bytes = padded(old_logo_bytes.substr(1), 512)},
        {.name = "FSCK0009.REC",
         .what = "an earlier logo of the new logo's form, its headers' other fields another's",
         .bytes = padded(logo.substr(0, 34) + std::string(logo.size() - 34, '\x11'), 1152512),
         .removed = true},
        {.name = "FSCK0010.REC",
         .what = "the new logo's headers on a shorter file",
         .bytes = padded(logo.substr(0, 54) + std::string(1000, '\x11'), 1536)},
    };
    board_setup board{.fsck = "repairable", .salvaged = {}, .free_room = "512:100000"};
    std::map<std::string, std::string> left{{"bootlogo.bmp", logo}};
    for (const salvage_file &file : files) {
        (file.earlier ? board.files : board.salvaged)[file.name] = file.bytes;
        if (!file.removed)
            left[file.name] = file.bytes;
    }
    run_result run = run_logoflash(board, {"-n", "small.jpg"});
    EXPECT_EQ(run.out, banner + small_converted +
                           "The boot partition needs repair\n"
                           "Dirty bit is set. Fs was not properly unmounted and some data may be "
                           "corrupt.\n"
                           "fsck.fat saved 7 lost chains as FSCK0000.REC, FSCK0002.REC, "
                           "FSCK0005.REC, FSCK0006.REC, FSCK0007.REC, FSCK0008.REC, "
                           "FSCK0010.REC: kept\n"
                           "Change bootlogo success!\n");
    EXPECT_EQ(run.status, 0);
    for (const salvage_file &file : files)
        EXPECT_EQ(run.partition.count(file.name), file.removed ? 0u : 1u) << file.what;
    // Held whole with ==: a dump of two maps holding logos would bury the names checked above.
    EXPECT_TRUE(run.partition == left) << "a kept file's bytes changed";
}

// What is kept takes room: where the logo does not fit beside it, the room is told and the
// salvage file stays.
TEST(logoflash_update, kept_salvage_file_that_leaves_no_room_is_not_removed)
{
    const std::string users = padded("a user's list", 2048);
    run_result run = run_logoflash(
        {.fsck = "repairable", .salvaged = {{"FSCK0000.REC", users}}, .free_room = "2048:561"},
        {"-n", "small.jpg"});
    EXPECT_EQ(run.out, banner + small_converted +
                           "The boot partition needs repair\n"
                           "Dirty bit is set. Fs was not properly unmounted and some data may be "
                           "corrupt.\n"
                           "fsck.fat saved 1 lost chain as FSCK0000.REC: kept\n"
                           "Not enough room for the new logo: it needs 1153024 bytes, 1150976 are "
                           "free with the old logo removed\n" +
                           copy_failed);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.partition, (std::map<std::string, std::string>{{"bootlogo.bmp", old_logo_bytes},
                                                                 {"FSCK0000.REC", users}}));
}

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

} // namespace
