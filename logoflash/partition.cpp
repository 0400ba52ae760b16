// The partition before the copy: what uses it (its loop devices, its mounts), the leftovers of a
// run cut short taken away, its check and repair, and its mount on /mnt, directly or through a
// loop device.

#include "io.h"
#include "tools.h"
#include "update.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

// Adds every loop device whose backing file is the partition's node. The kernel names the
// backing file as it was given to the attach, so it is compared by device number.
static void find_loops_over(partition_use &use)
{
    DIR *block = opendir("/sys/block");
    if (!block)
        return;
    while (dirent *entry = readdir(block)) {
        // A loop device's name is "loop" and its number: "/dev/" and it fit the node easily.
        if (strncmp(entry->d_name, "loop", 4) != 0 || strlen(entry->d_name) > 20 ||
            use.count == max_partition_devices)
            continue;
        char path[300];
        char backing[256];
        char number[32];
        unsigned major = 0;
        unsigned minor = 0;
        struct stat file {};
        snprintf(path, sizeof path, "/sys/block/%s/loop/backing_file", entry->d_name);
        if (!read_file_line(path, backing, sizeof backing) || stat(backing, &file) != 0 ||
            !S_ISBLK(file.st_mode) || file.st_rdev != use.devices[0].number)
            continue;
        snprintf(path, sizeof path, "/sys/block/%s/dev", entry->d_name);
        if (!read_file_line(path, number, sizeof number) ||
            sscanf(number, "%u:%u", &major, &minor) != 2)
            continue;
        partition_device &loop = use.devices[use.count++];
        loop = {makedev(major, minor), "", false};
        snprintf(loop.node, sizeof loop.node, "/dev/%.20s", entry->d_name);
    }
    closedir(block);
}

static bool starts_read_only(const char *options)
{
    return strncmp(options, "ro", 2) == 0 && (options[2] == ',' || options[2] == '\0');
}

// The kernel writes a space, a tab, a line feed or a backslash in a mount point as a backslash
// and three octal digits; turns them back, in place.
static void unescape_point(char *point)
{
    char *out = point;
    for (const char *in = point; *in; out++) {
        bool escape = in[0] == '\\' && in[1] >= '0' && in[1] <= '3' && in[2] >= '0' &&
                      in[2] <= '7' && in[3] >= '0' && in[3] <= '7';
        if (escape) {
            *out = static_cast<char>((in[1] - '0') << 6 | (in[2] - '0') << 3 | (in[3] - '0'));
            in += 4;
        } else {
            *out = *in++;
        }
    }
    *out = '\0';
}

bool read_mount(const char *line, dev_t &device, char (&point)[256], bool &read_only)
{
    unsigned major = 0;
    unsigned minor = 0;
    char options[256];
    char super_options[256];
    int end = 0;
    if (sscanf(line, "%*s %*s %u:%u %*s %255s %255s%n", &major, &minor, point, options, &end) != 4)
        return false;
    // Optional fields come before the " - " that leads the file system's own fields.
    const char *separator = strstr(line + end, " - ");
    if (!separator || sscanf(separator, " - %*s %*s %255s", super_options) != 1)
        return false;
    device = makedev(major, minor);
    unescape_point(point);
    read_only = starts_read_only(options) || starts_read_only(super_options);
    return true;
}

// Notes, for each mount of one of the partition's devices, whether it is a leftover on /mnt or
// a mount elsewhere. Mounts are listed in the order they were made, so the last one on /mnt is
// the one on top, which "umount /mnt" would take away.
void read_mounts(FILE *mountinfo, partition_use &use)
{
    char line[1024];
    while (read_first_line(mountinfo, line, sizeof line)) {
        dev_t device = 0;
        char point[256];
        bool read_only = false;
        if (!read_mount(line, device, point, read_only))
            continue;
        int found = -1;
        for (int i = 0; i < use.count; i++)
            found = use.devices[i].number == device ? i : found;
        if (strcmp(point, "/mnt") == 0) {
            use.left_on_mnt = found >= 0;
            continue;
        }
        if (found < 0)
            continue;
        use.devices[found].mounted = true;
        if (use.elsewhere < 0 || (use.elsewhere_read_only && !read_only)) {
            use.elsewhere = found;
            use.elsewhere_read_only = read_only;
            snprintf(use.elsewhere_point, sizeof use.elsewhere_point, "%s", point);
        }
    }
}

static void find_mounts_of(partition_use &use)
{
    FILE *mountinfo = open_to_read("/proc/self/mountinfo");
    if (!mountinfo)
        return;
    read_mounts(mountinfo, use);
    fclose(mountinfo);
}

bool find_partition_use(const char *partition, partition_use &use)
{
    struct stat node {};
    if (stat(partition, &node) != 0 || !S_ISBLK(node.st_mode)) {
        printf("%s is not a block device\n", partition);
        return false;
    }
    use = {};
    use.elsewhere = -1;
    use.devices[0] = {node.st_rdev, "", false};
    snprintf(use.devices[0].node, sizeof use.devices[0].node, "%s", partition);
    use.count = 1;
    find_loops_over(use);
    find_mounts_of(use);
    return true;
}

void detach_loop(const char *loop_name)
{
    const char *const detach[] = {"losetup", "-d", loop_name, nullptr};
    run_tool(detach);
}

// A run killed between its mount and its unmount leaves the partition mounted on /mnt, and one
// killed after its attach a loop device over it: both are taken away before this run checks
// the partition, so that nothing writes to it behind the check's back. A mount of another
// device on /mnt is someone else's and is left alone. False, with the reason told, when the
// leftover mount stays or a loop device over the partition is in use.
bool clear_leftover_mounts(partition_use &use)
{
    if (use.left_on_mnt) {
        puts("Unmounting /mnt: the boot partition was left mounted there");
        if (run_shell("umount /mnt") != 0) {
            puts("The boot partition stays mounted on /mnt");
            return false;
        }
    }
    for (int i = 1; i < use.count; i++) {
        if (use.devices[i].mounted)
            continue;
        // Mounted where this process cannot see it (another mount namespace), or held by
        // another program, a loop device cannot be opened exclusively: it is in use, and so is
        // the partition under it, whose own exclusive open does not tell.
        int probe = open(use.devices[i].node, O_RDONLY | O_EXCL | O_CLOEXEC);
        if (probe < 0 && errno == EBUSY) {
            puts("The boot partition is in use");
            return false;
        }
        if (probe >= 0)
            close(probe);
        printf("Detaching %s: it was left attached over the boot partition\n", use.devices[i].node);
        detach_loop(use.devices[i].node);
    }
    return true;
}

// The node `partition`, opened so that nothing can mount it while the descriptor is held (on
// Linux an exclusive open of a block device fails while a file system on it is mounted, and
// mount fails while it is held). -1, with the reason told, when it is busy or read-only.
static int open_exclusively(const char *partition)
{
    int fd = open(partition, O_RDWR | O_EXCL | O_CLOEXEC);
    if (fd < 0) {
        if (errno == EBUSY)
            puts("The boot partition is in use");
        else if (errno == EROFS || errno == EACCES)
            puts("The boot partition is read-only");
        else
            printf("Failed to open %s: %s\n", partition, strerror(errno));
        return -1;
    }
    int read_only = 0;
    if (ioctl(fd, BLKROGET, &read_only) == 0 && read_only) {
        puts("The boot partition is read-only");
        close(fd);
        return -1;
    }
    return fd;
}

bool partition_is_clean(const char *partition)
{
    const char *const check[] = {"fsck.fat", "-n", partition, nullptr};
    return run_tool_quietly(check) == 0;
}

// A power cut during an earlier update can leave the FAT's dirty bit set, chains that no file
// owns, or a bootlogo.new whose entry shares the chain of bootlogo.bmp. Removing such a
// bootlogo.new through the kernel would free the shared clusters and the logo with them, so
// fsck.fat drops its entry alone (-d) while it mends the rest. The partition is held
// exclusively throughout, so that nothing mounts it while fsck.fat writes, and the repairs are
// flushed before the update writes anything over them. fsck.fat -a saves bootlogo.new's
// dropped chain as a salvage file, which `repair` names for the update to remove. True when
// the partition is clean, before or after.
static bool check_partition(const char *partition, repair_record &repair)
{
    int held = open_exclusively(partition);
    if (held < 0)
        return false;
    bool clean = partition_is_clean(partition);
    if (!clean) {
        puts("The boot partition needs repair");
        unsigned new_logo = first_cluster_of_new_logo(held);
        const char *const mend[] = {"fsck.fat",      "-a",      "-w",   "-d",
                                    "/bootlogo.new", partition, nullptr};
        run_tool(mend);
        clean = partition_is_clean(partition) && fsync(held) == 0;
        if (!clean)
            puts("The boot partition cannot be repaired");
        else
            find_salvaged_new_logo(held, new_logo, repair);
    }
    close(held);
    return clean;
}

static int mount_directly(const char *device)
{
    const char *const mount[] = {"mount", device, "/mnt/", nullptr};
    return run_tool(mount);
}

// Presents the partition through a loop device with 512-byte sectors and mounts that on /mnt/.
// Leaves `loop_name` naming the device the attach itself took, so that a loop device another
// process takes meanwhile is never touched. Stops the run when the partition cannot be mounted,
// with the loop device detached again.
static void mount_by_loop(const char *partition, char *loop_name, size_t size)
{
    // The first free device is read as the loop path always has; the attach below takes a
    // device of its own and names it, so only the attach's answer is used.
    FILE *free_device = popen("losetup -f", "r");
    if (!free_device)
        pabort("Need to open CONFIG_BLK_DEV_LOOP");
    read_first_line(free_device, loop_name, size);
    pclose(free_device);

    const char *const attach[] = {"losetup", "-f",      "--show", "--sector-size",
                                  "512",     partition, nullptr};
    // Without the device's name there is nothing to mount, nor to detach.
    if (run_tool_reading_line(attach, loop_name, size) != 0 || loop_name[0] == '\0')
        pabort("use loop fault");
    const char *const mount[] = {"mount", "-t", "vfat", loop_name, "/mnt/", nullptr};
    if (run_tool(mount) != 0) {
        detach_loop(loop_name);
        pabort("Can't mount bootlogo blk by loop");
    }
}

// Mounted elsewhere, the partition it is mounted a second time from the same device, which shares
// the kernel's file system with that mount: fsck.fat would write under the live file system, and a
// loop device would be a second file system over the same sectors, so neither is used. Otherwise it
// is checked while held exclusively, then mounted directly or, failing that, through a loop device
// (`loop_name`).
bool mount_partition(const char *partition, const partition_use &use, char *loop_name, size_t size,
                     repair_record &repair)
{
    if (use.elsewhere >= 0) {
        if (use.elsewhere_read_only) {
            printf("The boot partition is mounted read-only on %s\n", use.elsewhere_point);
            return false;
        }
        printf("The boot partition is mounted on %s: the check is left out\n", use.elsewhere_point);
        return mount_directly(use.devices[use.elsewhere].node) == 0;
    }
    if (!check_partition(partition, repair))
        return false;
    if (mount_directly(partition) == 0)
        return true;
    puts("Now try to use loop");
    if (!tools_present({{"losetup", "util-linux"}}))
        return false;
    mount_by_loop(partition, loop_name, size);
    return true;
}
