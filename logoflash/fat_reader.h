// The FAT (12, 16 or 32) on a partition, read through a reader of the partition's bytes that
// the caller gives: the layout its boot sector tells, the chains of the first FAT and the
// entries of the root directory. The read-back reads the medium through it with O_DIRECT
// (readback.cpp), the repair's salvage the held partition with plain reads (salvage.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

// Reads the `size` bytes at `offset` from the partition's start into `out`; false when they
// cannot all be read.
using byte_reader = std::function<bool(uint64_t offset, size_t size, std::string &out)>;

// The layout that the boot sector gives, in bytes from the partition's start.
struct fat_layout {
    uint64_t cluster_bytes;
    uint64_t fat_at;
    uint64_t fat_bytes;
    uint64_t root_at; // FAT12/16: the fixed root directory
    uint64_t root_bytes;
    uint32_t root_cluster; // FAT32: the root directory's first cluster
    uint64_t data_at;
    uint32_t clusters;
    int bits;
};

// A FAT open to read: its reader, its layout and its first FAT, read whole.
struct fat_volume {
    byte_reader read;
    fat_layout layout{};
    std::string table;
};

// Reads the boot sector and the first FAT through `read`; false when they cannot be read or the
// boot sector is no FAT's.
bool open_fat(byte_reader read, fat_volume &fat);

// Whether `cluster` is one of the data area's.
bool is_data_cluster(const fat_layout &layout, uint32_t cluster);

// Where `cluster` starts, in bytes from the partition's start.
uint64_t cluster_at(const fat_layout &layout, uint32_t cluster);

// The first FAT's entry for `cluster`.
uint32_t next_cluster(const fat_volume &fat, uint32_t cluster);

// Whether a FAT's `entry` ends its chain.
bool is_chain_end(const fat_layout &layout, uint32_t entry);

// A live short entry of the root directory.
struct fat_entry {
    std::string name; // its 11 bytes of 8.3: "BOOTLOGOBMP" for bootlogo.bmp
    bool folder;
    uint32_t first_cluster;
    uint32_t size; // bytes
};

// Calls `visit` for each live short entry in the root directory, up to its end mark: deleted
// entries, the pieces of long names and the volume label are passed over. On FAT32 the root's
// chain is followed through the first FAT, at most as many clusters as the FAT has. False when
// a part of the root directory cannot be read.
bool each_root_entry(const fat_volume &fat, const std::function<void(const fat_entry &)> &visit);
