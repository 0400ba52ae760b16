// Reading bootlogo.bmp back from the boot partition's medium, past every cache of the kernel:
// the partition's node opened with O_DIRECT and its FAT (12, 16 or 32) read by this reader
// alone, in whole logical blocks of the device.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// How a read of bootlogo.bmp from the medium ended.
enum class medium_read {
    found,      // the file's bytes, through its chain in the first FAT
    absent,     // the FAT holds no bootlogo.bmp at the top
    broken,     // the entry is there, but its chain or its size does not hold the file
    unreadable, // the device cannot be opened or read, or holds no FAT
};

// Reads bootlogo.bmp, its first live short entry at the top of the FAT on the device node
// `node`, as a bootloader reads it: exactly as many clusters of its chain in the first FAT as
// its size needs, then the chain's end. `bytes` holds the file when found.
medium_read read_logo_from_medium(const char *node, std::string &bytes);

// 64-bit FNV-1a of `bytes`: the old logo's digest, taken before the update touches anything.
uint64_t logo_digest(std::string_view bytes);
