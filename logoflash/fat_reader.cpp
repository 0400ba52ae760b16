#include "fat_reader.h"
#include "little_endian.h"

#include <utility>

namespace {

constexpr size_t entry_bytes = 32;

// The layout of the FAT whose boot sector is `boot`; false for one that is no FAT: a sector size
// no FAT has, a count that is zero, no room for data, a first FAT too small for the clusters or
// a root directory that does not fit the type. The type follows from the count of data clusters
// alone, as FAT drivers tell it; FAT32 alone keeps its root directory in clusters.
bool read_layout(const std::string &boot, fat_layout &layout)
{
    uint32_t sector = little_endian(boot, 11, 2);
    uint32_t per_cluster = little_endian(boot, 13, 1);
    uint32_t reserved = little_endian(boot, 14, 2);
    uint32_t fats = little_endian(boot, 16, 1);
    uint32_t root_entries = little_endian(boot, 17, 2);
    uint32_t total = little_endian(boot, 19, 2);
    uint32_t fat_sectors = little_endian(boot, 22, 2);
    if (total == 0)
        total = little_endian(boot, 32, 4);
    if (fat_sectors == 0)
        fat_sectors = little_endian(boot, 36, 4);
    if ((sector != 512 && sector != 1024 && sector != 2048 && sector != 4096) || per_cluster == 0 ||
        reserved == 0 || fats == 0 || fat_sectors == 0)
        return false;
    uint64_t root_sectors = (root_entries * uint64_t{entry_bytes} + sector - 1) / sector;
    uint64_t data_sector = reserved + uint64_t{fats} * fat_sectors + root_sectors;
    if (total <= data_sector)
        return false;
    layout.clusters = static_cast<uint32_t>((total - data_sector) / per_cluster);
    layout.bits = layout.clusters < 4085 ? 12 : layout.clusters < 65525 ? 16 : 32;
    if ((uint64_t{layout.clusters} + 2) * static_cast<uint64_t>(layout.bits) >
        uint64_t{fat_sectors} * sector * 8)
        return false;
    layout.cluster_bytes = uint64_t{sector} * per_cluster;
    layout.fat_at = uint64_t{reserved} * sector;
    layout.fat_bytes = uint64_t{fat_sectors} * sector;
    layout.root_at = layout.fat_at + fats * layout.fat_bytes;
    layout.root_bytes = root_entries * uint64_t{entry_bytes};
    layout.root_cluster = layout.bits == 32 ? little_endian(boot, 44, 4) : 0;
    layout.data_at = data_sector * sector;
    return (layout.bits == 32) == (root_entries == 0);
}

// Visits the live short entries of `piece`, a part of the root directory; false at the
// directory's end mark.
bool visit_entries(const fat_layout &layout, const std::string &piece,
                   const std::function<void(const fat_entry &)> &visit)
{
    for (size_t at = 0; at + entry_bytes <= piece.size(); at += entry_bytes) {
        unsigned first = static_cast<unsigned char>(piece[at]);
        unsigned attributes = little_endian(piece, at + 11, 1);
        if (first == 0)
            return false;
        // The pieces of a long name carry the volume label's attribute too.
        if (first == 0xE5 || (attributes & 0x08) != 0)
            continue;
        uint32_t cluster = little_endian(piece, at + 26, 2);
        if (layout.bits == 32)
            cluster |= little_endian(piece, at + 20, 2) << 16;
        visit({piece.substr(at, 11), (attributes & 0x10) != 0, cluster,
               little_endian(piece, at + 28, 4)});
    }
    return true;
}

} // namespace

bool open_fat(byte_reader read, fat_volume &fat)
{
    std::string boot;
    fat.read = std::move(read);
    return fat.read(0, 512, boot) && read_layout(boot, fat.layout) &&
           fat.read(fat.layout.fat_at, fat.layout.fat_bytes, fat.table);
}

bool is_data_cluster(const fat_layout &layout, uint32_t cluster)
{
    return cluster >= 2 && cluster - 2 < layout.clusters;
}

uint64_t cluster_at(const fat_layout &layout, uint32_t cluster)
{
    return layout.data_at + (cluster - 2ULL) * layout.cluster_bytes;
}

uint32_t next_cluster(const fat_volume &fat, uint32_t cluster)
{
    if (fat.layout.bits == 12) {
        uint32_t pair = little_endian(fat.table, cluster + cluster / 2, 2);
        return cluster % 2 ? pair >> 4 : pair & 0xFFF;
    }
    if (fat.layout.bits == 16)
        return little_endian(fat.table, cluster * 2ULL, 2);
    return little_endian(fat.table, cluster * 4ULL, 4) & 0x0FFFFFFF;
}

bool is_chain_end(const fat_layout &layout, uint32_t entry)
{
    return entry >= (layout.bits == 12 ? 0xFF8U : layout.bits == 16 ? 0xFFF8U : 0x0FFFFFF8U);
}

bool each_root_entry(const fat_volume &fat, const std::function<void(const fat_entry &)> &visit)
{
    const fat_layout &layout = fat.layout;
    std::string piece;
    if (layout.bits != 32) {
        if (!fat.read(layout.root_at, layout.root_bytes, piece))
            return false;
        visit_entries(layout, piece, visit);
        return true;
    }
    uint32_t cluster = layout.root_cluster;
    for (uint32_t i = 0; i < layout.clusters && is_data_cluster(layout, cluster); i++) {
        if (!fat.read(cluster_at(layout, cluster), layout.cluster_bytes, piece))
            return false;
        if (!visit_entries(layout, piece, visit))
            break;
        cluster = next_cluster(fat, cluster);
    }
    return true;
}
