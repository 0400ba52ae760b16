#include "readback.h"
#include "update.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

// How a read of bootlogo.bmp from the medium ended.
enum class medium_read {
    found,      // the file's bytes, through its chain in the first FAT
    none,       // no bootlogo.bmp at the top, or one whose chain or size does not hold it
    unreadable, // the device cannot be opened or read, or holds no FAT
};

// The device, open for direct reads, and its logical block size: a direct read must start and
// end on a block's boundary, into memory aligned as the block.
struct medium {
    int fd;
    size_t block;
};

struct freed {
    void operator()(void *memory) const
    {
        free(memory);
    }
};

// The `size` bytes at `offset` on the medium, read by whole blocks; false when the device
// fails the read or ends before them.
bool read_at(const medium &device, uint64_t offset, size_t size, std::string &out)
{
    uint64_t first = offset / device.block * device.block;
    uint64_t end = (offset + size + device.block - 1) / device.block * device.block;
    size_t span = end - first;
    void *memory = nullptr;
    if (posix_memalign(&memory, device.block, span) != 0)
        return false;
    std::unique_ptr<void, freed> owned(memory);
    char *buffer = static_cast<char *>(memory);
    size_t done = 0;
    while (done < span) {
        ssize_t got =
            pread(device.fd, buffer + done, span - done, static_cast<off_t>(first + done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        done += static_cast<size_t>(got);
    }
    out.assign(buffer + (offset - first), size);
    return true;
}

// The little-endian number of `size` bytes at `at`; bytes past the end count as zeros.
uint32_t little_endian(const std::string &bytes, size_t at, size_t size)
{
    uint32_t value = 0;
    for (size_t i = size; i-- > 0;)
        value =
            value << 8 | (at + i < bytes.size() ? static_cast<unsigned char>(bytes[at + i]) : 0);
    return value;
}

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

// The layout of the FAT whose boot sector is `boot`; false for one that is no FAT. The type
// follows from the count of data clusters alone, as FAT drivers tell it.
bool read_layout(const std::string &boot, fat_layout &fat)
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
    uint64_t root_sectors = (root_entries * 32ULL + sector - 1) / sector;
    uint64_t data_sector = reserved + uint64_t{fats} * fat_sectors + root_sectors;
    if (total <= data_sector)
        return false;
    fat.clusters = static_cast<uint32_t>((total - data_sector) / per_cluster);
    fat.bits = fat.clusters < 4085 ? 12 : fat.clusters < 65525 ? 16 : 32;
    if ((uint64_t{fat.clusters} + 2) * static_cast<uint64_t>(fat.bits) >
        uint64_t{fat_sectors} * sector * 8)
        return false;
    fat.cluster_bytes = uint64_t{sector} * per_cluster;
    fat.fat_at = uint64_t{reserved} * sector;
    fat.fat_bytes = uint64_t{fat_sectors} * sector;
    fat.root_at = fat.fat_at + fats * fat.fat_bytes;
    fat.root_bytes = root_entries * 32ULL;
    fat.root_cluster = fat.bits == 32 ? little_endian(boot, 44, 4) : 0;
    fat.data_at = data_sector * sector;
    return fat.bits == 32 ? root_entries == 0 : root_entries != 0;
}

// The first FAT's entry for `cluster`.
uint32_t next_cluster(const std::string &table, const fat_layout &fat, uint32_t cluster)
{
    if (fat.bits == 12) {
        uint32_t pair = little_endian(table, cluster + cluster / 2, 2);
        return cluster % 2 ? pair >> 4 : pair & 0xFFF;
    }
    if (fat.bits == 16)
        return little_endian(table, cluster * 2ULL, 2);
    return little_endian(table, cluster * 4ULL, 4) & 0x0FFFFFFF;
}

bool is_data_cluster(const fat_layout &fat, uint32_t cluster)
{
    return cluster >= 2 && cluster < fat.clusters + 2;
}

bool is_chain_end(const fat_layout &fat, uint32_t entry)
{
    return entry >= (fat.bits == 12 ? 0xFF8U : fat.bits == 16 ? 0xFFF8U : 0x0FFFFFF8U);
}

// The clusters of a chain from `first`: `count` of them, the last followed by the chain's
// end; false when the chain leaves the data area or ends elsewhere.
bool follow_chain(const std::string &table, const fat_layout &fat, uint32_t first, uint64_t count,
                  std::string &clusters)
{
    clusters.clear();
    uint32_t cluster = first;
    for (uint64_t i = 0; i < count; i++) {
        if (!is_data_cluster(fat, cluster))
            return false;
        clusters.append(reinterpret_cast<const char *>(&cluster), sizeof cluster);
        uint32_t next = next_cluster(table, fat, cluster);
        if (i + 1 == count)
            return is_chain_end(fat, next);
        cluster = next;
    }
    return true;
}

// The root directory's entries: the fixed region, or FAT32's chain as far as it goes (at most
// every cluster once).
bool read_root(const medium &device, const std::string &table, const fat_layout &fat,
               std::string &root)
{
    if (fat.bits != 32)
        return read_at(device, fat.root_at, fat.root_bytes, root);
    root.clear();
    uint32_t cluster = fat.root_cluster;
    for (uint32_t i = 0; i < fat.clusters && is_data_cluster(fat, cluster); i++) {
        std::string piece;
        if (!read_at(device, fat.data_at + (cluster - 2ULL) * fat.cluster_bytes, fat.cluster_bytes,
                     piece))
            return false;
        root += piece;
        cluster = next_cluster(table, fat, cluster);
    }
    return true;
}

// The first live short entry named BOOTLOGO.BMP in `root`, or null.
const char *find_entry(const std::string &root)
{
    for (size_t at = 0; at + 32 <= root.size(); at += 32) {
        const char *entry = root.data() + at;
        if (entry[0] == '\0')
            return nullptr;
        unsigned attributes = static_cast<unsigned char>(entry[11]);
        // Deleted entries, long-name pieces and the volume label are no file.
        if (static_cast<unsigned char>(entry[0]) == 0xE5 || (attributes & 0x08) != 0)
            continue;
        if (memcmp(entry, "BOOTLOGOBMP", 11) == 0)
            return entry;
    }
    return nullptr;
}

// The file's data, cluster run by cluster run.
bool read_clusters(const medium &device, const fat_layout &fat, const std::string &clusters,
                   uint64_t size, std::string &bytes)
{
    bytes.clear();
    size_t count = clusters.size() / sizeof(uint32_t);
    const auto *numbers = reinterpret_cast<const uint32_t *>(clusters.data());
    for (size_t run = 0; run < count;) {
        size_t end = run + 1;
        while (end < count && numbers[end] == numbers[end - 1] + 1)
            end++;
        std::string piece;
        if (!read_at(device, fat.data_at + (numbers[run] - 2ULL) * fat.cluster_bytes,
                     (end - run) * fat.cluster_bytes, piece))
            return false;
        bytes += piece;
        run = end;
    }
    bytes.resize(size);
    return true;
}

medium_read read_logo(const medium &device, std::string &bytes)
{
    std::string boot;
    fat_layout fat{};
    std::string table;
    std::string root;
    if (!read_at(device, 0, 512, boot) || !read_layout(boot, fat) ||
        !read_at(device, fat.fat_at, fat.fat_bytes, table) || !read_root(device, table, fat, root))
        return medium_read::unreadable;
    const char *entry = find_entry(root);
    if (!entry)
        return medium_read::none;
    std::string entry_bytes(entry, 32);
    uint32_t first = little_endian(entry_bytes, 26, 2);
    if (fat.bits == 32)
        first |= little_endian(entry_bytes, 20, 2) << 16;
    uint64_t size = little_endian(entry_bytes, 28, 4);
    uint64_t count = (size + fat.cluster_bytes - 1) / fat.cluster_bytes;
    std::string clusters;
    if ((little_endian(entry_bytes, 11, 1) & 0x10) != 0 || count > fat.clusters ||
        !follow_chain(table, fat, first, count, clusters))
        return medium_read::none;
    return read_clusters(device, fat, clusters, size, bytes) ? medium_read::found
                                                             : medium_read::unreadable;
}

// The whole file at `path`; false when it cannot be opened or read.
bool read_whole(const char *path, std::string &bytes)
{
    bytes.clear();
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char piece[65536];
    ssize_t got = 0;
    while ((got = read(fd, piece, sizeof piece)) != 0) {
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            break;
        bytes.append(piece, static_cast<size_t>(got));
    }
    close(fd);
    return got == 0;
}

uint64_t digest_of(const std::string &bytes)
{
    uint64_t hash = 0xcbf29ce484222325ULL;
    for (unsigned char byte : bytes) {
        hash ^= byte;
        hash *= 0x100000001b3ULL;
    }
    return hash;
}

// Reads bootlogo.bmp, its first live short entry at the top of the FAT on the device node
// `node`, as a bootloader reads it: exactly as many clusters of its chain in the first FAT as
// its size needs, then the chain's end.
medium_read read_logo_from_medium(const char *node, std::string &bytes)
{
    bytes.clear();
    int fd = open(node, O_RDONLY | O_DIRECT | O_CLOEXEC);
    if (fd < 0)
        return medium_read::unreadable;
    int block = 0;
    // A device that does not tell its block size reads in sectors of 512 bytes.
    medium device{fd, ioctl(fd, BLKSSZGET, &block) == 0 && block > 0 ? size_t(block) : 512};
    medium_read result = read_logo(device, bytes);
    close(fd);
    return result;
}

// Writes back and drops the device's buffers, so that fsck.fat's reads, which go through them,
// come from the medium.
void drop_buffers(const char *partition)
{
    int fd = open(partition, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    ioctl(fd, BLKFLSBUF, 0);
    close(fd);
}

} // namespace

old_logo identify_old_logo()
{
    std::string bytes;
    if (!read_whole("/mnt/bootlogo.bmp", bytes))
        return {false, 0, 0};
    return {true, bytes.size(), digest_of(bytes)};
}

medium_state read_back(const char *partition, bool live, const old_logo &old)
{
    if (!live)
        drop_buffers(partition);
    std::string found;
    std::string made;
    medium_state state{logo_on_medium::none, true};
    medium_read read = read_logo_from_medium(partition, found);
    if (read == medium_read::unreadable)
        return {logo_on_medium::unreadable, true};
    if (read == medium_read::found && read_whole("/run/bootlogo.bmp", made) && found == made)
        state.logo = logo_on_medium::new_logo;
    else if (read == medium_read::found && old.present && found.size() == old.size &&
             digest_of(found) == old.digest)
        state.logo = logo_on_medium::old_logo;
    if (!live)
        state.fat_clean = partition_is_clean(partition);
    return state;
}
