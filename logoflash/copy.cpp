// The copy onto the partition mounted on /mnt: leftovers of an earlier run cleared, the room
// told, and the new logo written beside the old one and renamed into its place, so that a power
// cut at any moment leaves a complete logo wherever there is room for two.

#include "tools.h"
#include "update.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdio>

// Pushes what the kernel holds for `path` to the medium. On vfat, fsync of a file writes its
// data, its chain in every FAT and its directory entry, and of a directory the entries changed
// in it, each time followed by a flush of the device's write cache. On a device node it writes
// back the node's page cache (where a loop device over the partition leaves its writes) and
// flushes the cache: umount and sync send no flush of their own. True on success.
bool flush_to_medium(const char *path)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool flushed = fsync(fd) == 0;
    close(fd);
    return flushed;
}

// The first block of the file at `path` on the medium (FIBMAP), or 0 when the file system does
// not tell or the file has none.
static unsigned first_block(const char *path)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    int block = 0;
    if (ioctl(fd, FIBMAP, &block) != 0)
        block = 0;
    close(fd);
    return static_cast<unsigned>(block);
}

// Clears what an earlier run may have left beside the logo: its bootlogo.new and the files in
// which fsck.fat saved pieces of its logos (clear_salvage). A bootlogo.new that shares its first
// cluster with bootlogo.bmp is the cross-link a cut during a rename can leave; where fsck.fat
// could not mend it (the partition is mounted elsewhere), removing it would free the logo's
// clusters, so it is kept and the update stops. A bootlogo.new that is not a plain file is
// nobody's leftover and is kept too. True when nothing is left in the way.
static bool clear_leftovers(const repair_record &repair)
{
    clear_salvage(repair);

    struct stat stale {};
    if (lstat("/mnt/bootlogo.new", &stale) != 0)
        return true;
    if (!S_ISREG(stale.st_mode)) {
        puts("/mnt/bootlogo.new is not a file");
        return false;
    }
    unsigned shared = first_block("/mnt/bootlogo.new");
    if (shared != 0 && shared == first_block("/mnt/bootlogo.bmp")) {
        puts("/mnt/bootlogo.new shares its clusters with bootlogo.bmp: unmount the boot "
             "partition so that fsck.fat can mend it");
        return false;
    }
    return unlink("/mnt/bootlogo.new") == 0;
}

// Where the new logo fits on the partition.
enum class room { beside_the_old, in_place_of_the_old, none };

// Bytes that a file of `size` bytes takes on the partition: whole clusters.
static long long in_clusters(long long size, long long cluster)
{
    return (size + cluster - 1) / cluster * cluster;
}

// Whether the new logo fits beside the old one, which the power-safe replacement needs, or
// only in its place, as the old logo removed first makes room. Told before anything is
// written; a partition whose room the file system does not tell is left to the copy to find.
static room check_room()
{
    struct statvfs partition {};
    struct stat logo {};
    if (statvfs("/mnt", &partition) != 0 || partition.f_frsize == 0 ||
        stat("/run/bootlogo.bmp", &logo) != 0)
        return room::beside_the_old;
    long long cluster = static_cast<long long>(partition.f_frsize);
    long long free_bytes = static_cast<long long>(partition.f_bavail) * cluster;
    long long needed = in_clusters(logo.st_size, cluster);
    struct stat old {};
    long long old_bytes = lstat("/mnt/bootlogo.bmp", &old) == 0 && S_ISREG(old.st_mode)
                              ? in_clusters(old.st_size, cluster)
                              : 0;
    if (needed <= free_bytes)
        return room::beside_the_old;
    if (needed <= free_bytes + old_bytes) {
        printf("Not enough room for the new logo beside the old one: it needs %lld bytes, %lld "
               "are free\n",
               needed, free_bytes);
        puts("The old logo is replaced in place: a power cut during this update can leave no "
             "logo until the next run");
        return room::in_place_of_the_old;
    }
    printf("Not enough room for the new logo: it needs %lld bytes, %lld are free with the old "
           "logo removed\n",
           needed, free_bytes + old_bytes);
    return room::none;
}

// The old logo removed and the removal on the medium, to make room for the new one. A cut from
// here until the new logo is in place leaves no logo; the next run's check mends what the cut
// left and writes the logo again.
static bool remove_old_logo()
{
    if (unlink("/mnt/bootlogo.bmp") != 0) {
        puts("failed to remove the bootlogo.bmp");
        return false;
    }
    return flush_to_medium("/mnt");
}

// The copy on the partition is a plain file as long as /run/bootlogo.bmp: a tool that reported
// success on a partial or misplaced copy cannot make it the logo.
static bool is_complete_copy(const char *copy)
{
    struct stat source {};
    struct stat written {};
    return stat("/run/bootlogo.bmp", &source) == 0 && lstat(copy, &written) == 0 &&
           S_ISREG(written.st_mode) && written.st_size == source.st_size;
}

// True once bootlogo.new holds the complete new logo on the medium: data, chain and entry.
static bool write_new_logo()
{
    return run_shell("cp -a /run/bootlogo.bmp /mnt/bootlogo.new") == 0 &&
           is_complete_copy("/mnt/bootlogo.new") && flush_to_medium("/mnt/bootlogo.new");
}

// Has the flushed bootlogo.new take bootlogo.bmp's place, so that a power cut at any moment
// leaves bootlogo.bmp the complete old logo or the complete new one (or, on a first update,
// none), each on an intact chain in the FAT:
// - The old logo is held open across the rename. vfat frees a replaced file's clusters when its
//   last user lets it go, as FAT writes in no order against the directory sector that points
//   bootlogo.bmp at the new chain; held, the old chain stays allocated for as long as the entry
//   on the medium may still point at it.
// - Over an old logo, the rename rewrites nothing of bootlogo.bmp's entry until the renamed
//   file's inode is written, and marks bootlogo.new's entry deleted. The directory is flushed
//   first and the file after it: were the two entries in different sectors, a cut between them
//   leaves the old logo beside an unowned new chain rather than two entries on one chain.
// - Without an old logo, the rename makes bootlogo.bmp's entry with no cluster and no size,
//   which only the inode's write fills in: the file is flushed first, or a cut after the
//   directory's flush would leave an empty bootlogo.bmp. A cut between the two can leave
//   bootlogo.new's entry on the same chain, which the next run's check drops.
// - Only then is the old logo let go: its chain is freed once nothing on the medium points at
//   it, so a torn FAT12 entry of that free (an entry can straddle two sectors) harms no logo.
static copy_outcome replace_old_logo()
{
    int old_logo = open("/mnt/bootlogo.bmp", O_RDONLY | O_CLOEXEC);
    copy_outcome outcome = logo_kept;
    if (rename("/mnt/bootlogo.new", "/mnt/bootlogo.bmp") == 0) {
        const char *first = old_logo >= 0 ? "/mnt" : "/mnt/bootlogo.bmp";
        const char *second = old_logo >= 0 ? "/mnt/bootlogo.bmp" : "/mnt";
        outcome =
            flush_to_medium(first) && flush_to_medium(second) ? logo_replaced : logo_not_flushed;
    }
    if (old_logo >= 0)
        close(old_logo);
    return outcome;
}

// Until bootlogo.new has replaced the old logo, a failure leaves the old one in place (unless
// it had to make room) and no part of the new one behind.
copy_outcome copy_logo(const repair_record &repair)
{
    if (!clear_leftovers(repair))
        return logo_kept;
    room fit = check_room();
    if (fit == room::none)
        return logo_kept;
    if (fit == room::in_place_of_the_old && !remove_old_logo())
        return logo_kept;
    if (!write_new_logo()) {
        unlink("/mnt/bootlogo.new");
        return fit == room::in_place_of_the_old ? logo_removed : logo_kept;
    }
    return replace_old_logo();
}
