// The update from start to end: the partition made ready and mounted, the logo copied, then
// everything unmounted, detached and flushed, and the partition read back from its medium
// before the outcome is told. Success is told only for the new logo read back, byte for byte,
// with the FAT clean and /mnt unmounted; a read-back that finds the old logo lost, or the FAT
// damaged, has the update made once more, so that a fault of the medium that passes ends with a
// logo in place.

#include "update.h"
#include "readback.h"
#include "tools.h"

#include <cstdio>
#include <ctime>

// How long the update's unmount is tried again while something keeps /mnt busy, and the pause
// between two tries, as README and the manual page tell.
constexpr double unmount_wait_seconds = 10;
constexpr long unmount_pause_milliseconds = 500;

// One go of the update, up to the read-back.
struct attempt {
    bool started; // the partition was mounted on /mnt and the copy tried
    bool live;    // the partition is still mounted, elsewhere or on /mnt
    copy_outcome copied;
    bool unmounted; // /mnt let go within the deadline
    bool flushed;   // the partition's device took the last flush
    medium_state medium;
};

// Tells that bootlogo.bmp was left as it was; 1, the run's status for it.
static int report_logo_kept()
{
    puts("Failed to change bootlogo, the old bootlogo.bmp is kept");
    return 1;
}

// Unmounts /mnt, again and again while it stays busy (a process with its working directory or
// a file there), for unmount_wait_seconds at most. No lazy unmount follows: it would take /mnt
// out of sight while its file system still holds writes for the medium, which could then be
// neither flushed nor read back, and the next run's check would find the partition in use.
static bool unmount_mnt()
{
    if (run_shell("umount /mnt") == 0)
        return true;
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    const char *const unmount[] = {"umount", "/mnt", nullptr};
    while (seconds_since(start) < unmount_wait_seconds) {
        timespec pause{0, unmount_pause_milliseconds * 1000 * 1000};
        nanosleep(&pause, nullptr);
        if (run_tool_quietly(unmount) == 0)
            return true;
    }
    return false;
}

// The update made once: the partition mounted, the logo copied, /mnt unmounted, the loop
// device detached, the partition flushed and read back. `old` is noted on the first go only,
// so that a second go still knows the logo from before the run.
static attempt update_once(const char *partition, old_logo &old, bool first)
{
    attempt result{};
    partition_use use{};
    char loop_name[32] = "";
    if (!find_partition_use(partition, use) || !clear_leftover_mounts(use))
        return result;
    result.live = use.elsewhere >= 0;
    repair_record repair{};
    if (!mount_partition(partition, use, loop_name, sizeof loop_name, repair))
        return result;
    result.started = true;
    if (first)
        old = identify_old_logo();
    result.copied = copy_logo(repair);
    result.unmounted = unmount_mnt();
    result.live = result.live || !result.unmounted;
    if (loop_name[0] != '\0')
        detach_loop(loop_name);
    result.flushed = flush_to_medium(partition);
    run_shell("sync");
    result.medium = read_back(partition, result.live, old);
    return result;
}

static bool is_success(const attempt &made)
{
    return made.started && made.unmounted && made.flushed &&
           made.medium.logo == logo_on_medium::new_logo && made.medium.fat_clean;
}

// Another go can mend what this one left: the partition is back in this run's hands and
// readable, and holds neither the logo of before a copy that changed nothing, with the FAT
// clean, nor the new logo made durable.
static bool is_worth_another_go(const attempt &made, const old_logo &old)
{
    if (!made.started || !made.unmounted || made.medium.logo == logo_on_medium::unreadable)
        return false;
    logo_on_medium before = old.present ? logo_on_medium::old_logo : logo_on_medium::none;
    return !is_success(made) &&
           !(made.copied == logo_kept && made.medium.logo == before && made.medium.fat_clean);
}

// Tells what the partition holds as read back, and `then` after it.
static void tell_medium(const medium_state &medium, const char *then = "")
{
    const char *logo = medium.logo == logo_on_medium::new_logo   ? "holds the new bootlogo.bmp"
                       : medium.logo == logo_on_medium::old_logo ? "holds the old bootlogo.bmp"
                       : medium.logo == logo_on_medium::none     ? "holds no readable bootlogo.bmp"
                                                                 : "cannot be read back";
    printf("The boot partition %s%s%s\n", logo,
           medium.fat_clean ? "" : ", and its FAT needs repair", then);
}

// The outcome of the last go, as the read-back found it; the run's status. The run's usual lines
// stand where they tell the partition's state; elsewhere the state follows them.
static int report(const attempt &made, const old_logo &old)
{
    if (is_success(made)) {
        puts("Change bootlogo success!");
        return 0;
    }
    const medium_state &medium = made.medium;
    bool flush_failed = made.started && (made.copied == logo_not_flushed || !made.flushed);
    if (!made.unmounted && made.started) {
        puts("The boot partition stays mounted on /mnt: it is in use; unmount /mnt once "
             "nothing uses it");
    } else if (flush_failed) {
        puts("Failed to flush the boot partition");
    } else if (medium.fat_clean && medium.logo == logo_on_medium::old_logo) {
        return report_logo_kept();
    } else if (medium.fat_clean && medium.logo == logo_on_medium::none && old.present) {
        puts("Failed to change bootlogo, and the old bootlogo.bmp is gone");
        return 1;
    } else {
        puts("Failed to change bootlogo");
    }
    tell_medium(medium);
    return 1;
}

// A first go that stops before the mount has written nothing: the old logo is kept. One that
// leaves the medium without the logo it should hold is followed by a second, whose outcome is
// told; a second that stops before the mount still reads the partition back, which the first
// changed.
int bootlogo_update(const char *partition)
{
    old_logo old{};
    attempt made = update_once(partition, old, true);
    if (!made.started)
        return report_logo_kept();
    if (!is_worth_another_go(made, old))
        return report(made, old);
    tell_medium(made.medium, ": writing the logo once more");
    fflush(stdout);
    made = update_once(partition, old, false);
    if (!made.started)
        made.medium = read_back(partition, made.live, old);
    return report(made, old);
}
