// The update from start to end: the partition made ready and mounted, the logo copied, then
// everything unmounted, detached and flushed before the outcome is told.

#include "update.h"
#include "tools.h"

#include <cstdio>

// Tells that bootlogo.bmp was left as it was; 1, the run's status for it.
static int report_logo_kept()
{
    puts("Failed to change bootlogo, the old bootlogo.bmp is kept");
    return 1;
}

// Whatever the copy's outcome, the partition is unmounted, the loop device detached and the
// partition's device flushed before the outcome is told, so that success means the new logo is
// on the medium.
int bootlogo_update(const char *partition)
{
    partition_use use{};
    if (!find_partition_use(partition, use) || !clear_leftover_mounts(use))
        return report_logo_kept();
    char loop_name[32] = "";
    if (!mount_partition(partition, use, loop_name, sizeof loop_name))
        return report_logo_kept();
    copy_outcome copied = copy_logo();
    run_shell("umount /mnt");
    if (loop_name[0] != '\0')
        detach_loop(loop_name);
    bool flushed = flush_to_medium(partition);
    run_shell("sync");
    if (copied == logo_kept)
        return report_logo_kept();
    if (copied == logo_removed) {
        puts("Failed to change bootlogo, and the old bootlogo.bmp is gone");
        return 1;
    }
    if (copied == logo_not_flushed || !flushed) {
        puts("Failed to flush the boot partition");
        return 1;
    }
    puts("Change bootlogo success!");
    return 0;
}
