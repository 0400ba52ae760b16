// Runs the test build of logoflash as a whole, as root in a private mount namespace: /run and
// /mnt are fresh folders, the board's tools are stand-ins (stand-in.sh) and the only ones on
// PATH, and the frame buffer, uname, the partition's node, the mount table, the free room and
// the clock answer what the test asks for (platform_stand_ins.cpp). The partition's node opens
// as a file that holds the partition's files as a FAT (medium.sh), written anew at each
// unmount of the update, for logoflash to read back.
#pragma once

#include <csignal>
#include <map>
#include <string>
#include <vector>

inline const std::string old_logo_bytes = "BM the previous boot logo";
inline const std::string stale_new_bytes = "BM half of a logo";

// What the board answers during one run.
struct board_setup {
    std::string framebuffer = "1024x600"; // "" for no /dev/fb0, "fails" for a failing request
    std::string release = "6.1.0-28-arm64";
    std::string blkid = "/dev/vda2: LABEL=\"rootfs\" TYPE=\"ext4\"\n"
                        "/dev/vda1: SEC_TYPE=\"msdos\" UUID=\"1234-ABCD\" TYPE=\"vfat\" "
                        "PARTLABEL=\"boot-resource\" PARTUUID=\"0f1e2d3c-01\"\n";
    bool direct_mount_fails = false;
    bool attach_fails = false;
    bool attach_silent = false; // the attach succeeds but names no loop device
    bool loop_mount_fails = false;
    bool copy_fails = false;
    bool copy_short = false; // cp reports success on a part of the file
    std::string fsck;        // the partition's damage: "", "repairable" or "unrepairable"
    // The files in which the repair of a "repairable" partition saves lost chains.
    std::map<std::string, std::string> salvaged = {{"FSCK0000.REC", old_logo_bytes}};
    bool flush_fails = false;  // the partition's device node cannot be opened to flush it
    std::string device;        // the partition's node: "" usable, "busy" or "read-only"
    std::string mountinfo;     // the kernel's mount table, when not the test namespace's own
    bool umount_fails = false; // a leftover mount that the mount table lists on /mnt stays
    std::string umount_busy; // the update's unmount fails as busy: "" never, "N" N times, "always"
    int fat_bits = 12;       // the medium's FAT
    // How the partition's files reach the medium at the update's unmount: "" as they are,
    // "lost" not at all, "absent" without bootlogo.bmp, "dirty" with the FAT's dirty bit set;
    // with "-once" after it, only at the first unmount.
    std::string medium;
    std::string free_room; // "<cluster bytes>:<free clusters>" on /mnt, when not the host's
    std::vector<std::string> missing_tools; // stand-in tools left off PATH
    std::string lock;       // another run's hold of the update lock: "", "briefly" or "throughout"
    std::string open_fails; // a path logoflash cannot open, if any
    std::string stale_new;  // "file" or "directory": a bootlogo.new before the run
    bool run_read_only = false;
    bool run_logo_is_a_folder = false; // /run/bootlogo.bmp cannot be written
    std::string popen_fails;           // the shell command that cannot be started, if any
    bool old_logo = true; // the partition holds old_logo_bytes as bootlogo.bmp before the run
    std::map<std::string, std::string> files; // the partition's other files before the run
    bool no_seccomp = false;                  // the kernel offers no seccomp filters
    std::string decoder; // what the library does in the image reader, if anything amiss
};

// The exit status of a run stopped by pabort.
constexpr int aborted = -SIGABRT;

struct run_result {
    int status = 0; // the exit status, or minus the signal that ended the run
    std::string out;
    std::string err;
    std::string tools;    // every stand-in tool started, one a line: name [arg] [arg]...
    std::string run_logo; // /run/bootlogo.bmp after the run, empty when none was written
    // The partition's files after the run; a directory reads as "<directory>".
    std::map<std::string, std::string> partition;
    int mounts_left = 0; // mounts on /mnt the run left behind
    // bootlogo.bmp on the medium after the run, as mtools reads it: "<none>" when it finds none.
    std::string medium_logo;
};

// Runs `logoflash args...` with the images of images.h in its working directory.
run_result run_logoflash(const board_setup &board, const std::vector<std::string> &args);
