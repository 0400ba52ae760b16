// The partition read back from its medium after the update, past every cache of the kernel:
// bootlogo.bmp read through the FAT (12, 16 or 32) on the partition's node, opened with
// O_DIRECT, by logoflash's own FAT reader (fat_reader.h) alone, in whole logical blocks of the
// device; and the FAT checked by fsck.fat -n once the device's buffers are dropped.
#pragma once

#include <cstdint>

// bootlogo.bmp before the update, as the partition mounted on /mnt held it.
struct old_logo {
    bool present;
    uint64_t size;
    uint64_t digest; // 64-bit FNV-1a of its bytes
};

// Notes what /mnt/bootlogo.bmp holds, before the update writes anything.
old_logo identify_old_logo();

// Which logo the medium holds as bootlogo.bmp, read as a bootloader reads it.
enum class logo_on_medium {
    new_logo,   // byte for byte /run/bootlogo.bmp
    old_logo,   // the size and the digest of the old logo
    none,       // no bootlogo.bmp, or one whose chain or bytes are neither logo
    unreadable, // the device cannot be opened or read, or holds no FAT
};

struct medium_state {
    logo_on_medium logo;
    bool fat_clean; // fsck.fat -n found nothing to mend, or did not run (the partition mounted)
};

// Reads `partition` back. `live` when it is still mounted (elsewhere, or on /mnt): then its
// buffers, which the mount's file system shares, are left alone and fsck.fat, which would find
// a mounted FAT's dirty bit and the kernel's unwritten changes, is not run.
medium_state read_back(const char *partition, bool live, const old_logo &old);
