#include "readback.h"
#include "fat_reader.h"
#include "io.h"
#include "update.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>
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
    if (!read_exactly(device.fd, memory, span, static_cast<off_t>(first)))
        return false;
    out.assign(static_cast<char *>(memory) + (offset - first), size);
    return true;
}

// The clusters of a chain from `first`: `count` of them, the last followed by the chain's
// end; false when the chain leaves the data area or ends elsewhere.
bool follow_chain(const fat_volume &fat, uint32_t first, uint64_t count, std::string &clusters)
{
    clusters.clear();
    uint32_t cluster = first;
    for (uint64_t i = 0; i < count; i++) {
        if (!is_data_cluster(fat.layout, cluster))
            return false;
        clusters.append(reinterpret_cast<const char *>(&cluster), sizeof cluster);
        uint32_t next = next_cluster(fat, cluster);
        if (i + 1 == count)
            return is_chain_end(fat.layout, next);
        cluster = next;
    }
    return true;
}

// The file's data, cluster run by cluster run.
bool read_clusters(const fat_volume &fat, const std::string &clusters, uint64_t size,
                   std::string &bytes)
{
    bytes.clear();
    size_t count = clusters.size() / sizeof(uint32_t);
    const auto *numbers = reinterpret_cast<const uint32_t *>(clusters.data());
    for (size_t run = 0; run < count;) {
        size_t end = run + 1;
        while (end < count && numbers[end] == numbers[end - 1] + 1)
            end++;
        std::string piece;
        if (!fat.read(cluster_at(fat.layout, numbers[run]), (end - run) * fat.layout.cluster_bytes,
                      piece))
            return false;
        bytes += piece;
        run = end;
    }
    bytes.resize(size);
    return true;
}

medium_read read_logo(const medium &device, std::string &bytes)
{
    fat_volume fat;
    auto read = [&device](uint64_t offset, size_t size, std::string &out) {
        return read_at(device, offset, size, out);
    };
    // The first live short entry named BOOTLOGO.BMP, as a bootloader takes it.
    std::optional<fat_entry> logo;
    auto find_logo = [&logo](const fat_entry &entry) {
        if (!logo && entry.name == "BOOTLOGOBMP")
            logo = entry;
    };
    if (!open_fat(read, fat) || !each_root_entry(fat, find_logo))
        return medium_read::unreadable;
    if (!logo)
        return medium_read::none;
    uint64_t count = (logo->size + fat.layout.cluster_bytes - 1) / fat.layout.cluster_bytes;
    std::string clusters;
    if (logo->folder || count > fat.layout.clusters ||
        !follow_chain(fat, logo->first_cluster, count, clusters))
        return medium_read::none;
    return read_clusters(fat, clusters, logo->size, bytes) ? medium_read::found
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
