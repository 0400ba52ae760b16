// The number that `size` bytes (at most 4) at `at` hold with their least significant byte first,
// as the FAT and BMP headers store them. Bytes past the end count as zeros, so that a short
// or damaged header reads as numbers that its checks refuse rather than as memory beyond it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

inline uint32_t little_endian(std::string_view bytes, size_t at, size_t size)
{
    uint32_t value = 0;
    for (size_t i = size; i-- > 0;)
        value =
            value << 8 | (at + i < bytes.size() ? static_cast<unsigned char>(bytes[at + i]) : 0);
    return value;
}
