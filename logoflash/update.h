// The update: /run/bootlogo.bmp put onto the boot resource partition as bootlogo.bmp, one run at
// a time (lock.cpp). The partition's users are found and its leftovers cleared, it is checked
// and mounted (partition.cpp), the logo copied in a power-safe way (copy.cpp), and everything
// unmounted and flushed, and the partition read back from its medium (readback.cpp) before the
// outcome is told (update.cpp).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdio>
#include <ctime>

// Seconds of the monotonic clock since `start`.
double seconds_since(const timespec &start);

// Takes /run/logoflash.lock, held until the process ends; false, with the reason told, when it
// cannot be had.
bool take_update_lock();

// Waits for the lock on `lock` for a minute at most; false, with the reason told, when
// another run holds it throughout or it cannot be taken.
bool wait_for_lock(int lock);

// A device node through which the partition's file system can be mounted: the partition
// itself, or a loop device over it.
struct partition_device {
    dev_t number;
    char node[32];
    bool mounted; // somewhere other than a run's leftover on /mnt
};

// What uses the partition before the update touches it.
constexpr int max_partition_devices = 8;

struct partition_use {
    partition_device devices[max_partition_devices]; // [0] is the partition itself
    int count;
    bool left_on_mnt; // the topmost mount on /mnt is one of them: an earlier run's
    int elsewhere;    // index of a device mounted elsewhere, read-write if any is; -1 for none
    bool elsewhere_read_only;
    char elsewhere_point[256];
};

// Takes one line of /proc/self/mountinfo into its device, its mount point (the kernel's octal
// escapes turned back into the characters they stand for) and whether the mount or its file system
// is read-only. False for a line that does not parse.
bool read_mount(const char *line, dev_t &device, char (&point)[256], bool &read_only);

// Notes in `use`, from the mount table `mountinfo`, how each of its devices is mounted.
void read_mounts(FILE *mountinfo, partition_use &use);

// The devices of `partition` and their mounts, as the kernel knows them now. False, with the
// reason told, when the partition's node is no block device.
bool find_partition_use(const char *partition, partition_use &use);

// Takes away what a run cut short left over the partition; false, with the reason told, when
// something stays in the way.
bool clear_leftover_mounts(partition_use &use);

// What the check's repair made of the bootlogo.new an earlier run left: the salvage file
// ("FSCKnnnn.REC") in which fsck.fat saved its chain, or "".
struct repair_record {
    char salvaged_new_logo[13];
};

// Mounts `partition` on /mnt for the update; true when it is mounted there, `loop_name` then
// naming the loop device it is mounted through, if any, and `repair` what the repair made of
// bootlogo.new.
bool mount_partition(const char *partition, const partition_use &use, char *loop_name, size_t size,
                     repair_record &repair);

// The first cluster of bootlogo.new in the FAT on the unmounted partition open as `partition`,
// when no other entry starts at it; 0 when there is none or the FAT cannot be read.
unsigned first_cluster_of_new_logo(int partition);

// Notes in `repair` the salvage file that starts at `first_cluster` after the repair, if any.
void find_salvaged_new_logo(int partition, unsigned first_cluster, repair_record &repair);

// Removes the salvage files (FSCKnnnn.REC) at the top of /mnt that are pieces of a logo an
// update wrote: the one `repair` names, those holding the bytes of /run/bootlogo.bmp or of
// /mnt/bootlogo.bmp from a cluster boundary on, and whole logos of their form. The others are
// kept, and a line names them.
void clear_salvage(const repair_record &repair);

void detach_loop(const char *loop_name);

// fsck.fat's read-only check of the partition: true when it finds nothing to mend.
bool partition_is_clean(const char *partition);

// Pushes what the kernel holds for `path` to the medium; true on success.
bool flush_to_medium(const char *path);

// What became of the logo: the old one left in place, replaced by the new one on the medium,
// replaced with the medium not known to hold the change, or removed without a new one.
enum copy_outcome { logo_kept, logo_replaced, logo_not_flushed, logo_removed };

// Puts /run/bootlogo.bmp as bootlogo.bmp onto the partition mounted on /mnt, after the
// leftovers of an earlier run, among them those of `repair`, are cleared.
copy_outcome copy_logo(const repair_record &repair);

// Puts /run/bootlogo.bmp onto `partition` as bootlogo.bmp; 0 on success, 1 when the logo was
// not changed or not made durable.
int bootlogo_update(const char *partition);
