// The FAT reader on FAT12, FAT16 and FAT32 images that mkfs.fat makes and mtools fills, in a
// temporary file read with plain reads: the root directory's live short entries as the walk
// visits them (a deleted file and the pieces of a long name passed over, a folder told), each
// file's bytes through its chain in the first FAT, a FAT32 root directory over several
// clusters, and boot sectors that are no FAT's refused.
#include "fat_reader.h"
#include "io.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

// A FAT image in a folder of its own, removed with it.
class fat_image {
  public:
    // mkfs.fat's FAT of `bits` with clusters of `sectors` sectors of 512 bytes, `kib` KiB in all,
    // its root directory's first entry the volume label.
    fat_image(int bits, int sectors, int kib)
    {
        std::string pattern = testing::TempDir() + "fat_reader_XXXXXX";
        folder_ = mkdtemp(pattern.data()) ? pattern : "";
        path_ = folder_ + "/image";
        run("mkfs.fat -C -F " + std::to_string(bits) + " -s " + std::to_string(sectors) +
            " -S 512 -n LOGOS " + path_ + " " + std::to_string(kib) + " >/dev/null");
    }
    ~fat_image()
    {
        if (fd_ >= 0)
            close(fd_);
        run("rm -rf " + folder_);
    }

    // Copies `bytes` in as the file `name` at the top.
    void copy_in(const std::string &name, const std::string &bytes)
    {
        std::string file = folder_ + "/" + name;
        std::ofstream(file, std::ios::binary) << bytes;
        mtools("mcopy", "'" + file + "' ::");
    }

    // Runs the mtools command `tool` on the image with `arguments`.
    void mtools(const std::string &tool, const std::string &arguments)
    {
        run("MTOOLS_SKIP_CHECK=1 " + tool + " -i " + path_ + " " + arguments);
    }

    // Writes `bytes` over the image at `at`.
    void patch(off_t at, const std::string &bytes)
    {
        int fd = open(path_.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(pwrite(fd, bytes.data(), bytes.size(), at), static_cast<ssize_t>(bytes.size()));
        close(fd);
    }

    // Opens the image's FAT, read with plain reads as the salvage reads the held partition.
    bool read_fat(fat_volume &fat)
    {
        fd_ = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
        int fd = fd_;
        return open_fat(
            [fd](uint64_t offset, size_t size, std::string &out) {
                out.resize(size);
                return read_exactly(fd, out.data(), size, static_cast<off_t>(offset));
            },
            fat);
    }

  private:
    static void run(const std::string &command)
    {
        ASSERT_EQ(system(command.c_str()), 0) << command;
    }

    std::string folder_;
    std::string path_;
    int fd_ = -1;
};

// A file's bytes through its chain in the first FAT, as far as its size goes; "<broken chain>"
// when the chain leaves the data area, cannot be read or does not end there.
std::string file_bytes(const fat_volume &fat, const fat_entry &entry)
{
    std::string bytes;
    std::string piece;
    uint32_t cluster = entry.first_cluster;
    for (; bytes.size() < entry.size; cluster = next_cluster(fat, cluster)) {
        if (!is_data_cluster(fat.layout, cluster) ||
            !fat.read(cluster_at(fat.layout, cluster), fat.layout.cluster_bytes, piece))
            return "<broken chain>";
        bytes += piece;
    }
    if (entry.size > 0 && !is_chain_end(fat.layout, cluster))
        return "<broken chain>";
    bytes.resize(entry.size);
    return bytes;
}

// File `i`'s bytes: sizes from one byte to many clusters, no two files alike.
std::string numbered_bytes(int i)
{
    std::string bytes(static_cast<size_t>(i) * 700 + 1, '\0');
    for (size_t at = 0; at < bytes.size(); at++)
        bytes[at] = static_cast<char>(at * 7 + static_cast<size_t>(i));
    return bytes;
}

// A file's bytes as a failure shows them: their count and their hash.
std::string described(const std::string &bytes)
{
    return std::to_string(bytes.size()) + " bytes, hash " +
           std::to_string(std::hash<std::string>{}(bytes));
}

struct image_case {
    const char *name;
    int bits;
    int sectors;        // per cluster, of 512 bytes
    int kib;            // the least that holds the type's count of clusters
    int filler_kib = 0; // a first file of this size, whose data the others' clusters follow
};

std::ostream &operator<<(std::ostream &out, const image_case &row)
{
    return out << row.name;
}

// The sizes are medium.sh's. On FAT32's clusters of 512 bytes, the root's 40 files and more
// fill three clusters of 16 entries, each taken as the root grows, after the data of the files
// copied in before: the root's chain is not one run. The filler puts the other files' clusters
// past 65535, where their entries' high words count.
const image_case images[] = {
    {.name = "fat12", .bits = 12, .sectors = 4, .kib = 8192},
    {.name = "fat16", .bits = 16, .sectors = 4, .kib = 32768},
    {.name = "fat32", .bits = 32, .sectors = 1, .kib = 40960, .filler_kib = 33 * 1024},
};

class logoflash_fat_image : public testing::TestWithParam<image_case> {};

// Each live short entry is visited in the directory's order, with its bytes through its chain:
// a deleted file and the long name's pieces are passed over, the folder told as one, an empty
// file has no cluster.
TEST_P(logoflash_fat_image, root_entries_and_their_chains)
{
    const image_case &row = GetParam();
    fat_image image(row.bits, row.sectors, row.kib);
    std::vector<std::string> expected; // the short names, in the directory's order
    std::vector<std::string> written;  // the files' bytes (described), in the same order
    if (row.filler_kib > 0) {
        std::string filler(static_cast<size_t>(row.filler_kib) * 1024, 'F');
        image.copy_in("FILLER.BIN", filler);
        expected.push_back("FILLER  BIN");
        written.push_back(described(filler));
    }
    for (int i = 0; i < 40; i++) {
        std::string number = std::to_string(10 + i);
        image.copy_in("FILE" + number + ".BIN", numbered_bytes(i));
        if (number == "13")
            continue;
        expected.push_back("FILE" + number + "  BIN");
        written.push_back(described(numbered_bytes(i)));
    }
    image.copy_in("EMPTY.BIN", "");
    image.copy_in("a long name.txt", "long\n");
    image.mtools("mmd", "::SUBDIR");
    image.mtools("mdel", "::FILE13.BIN");
    expected.insert(expected.end(), {"EMPTY   BIN", "ALONGN~1TXT", "SUBDIR      folder"});
    written.insert(written.end(), {described(""), described("long\n")});

    fat_volume fat;
    ASSERT_TRUE(image.read_fat(fat));
    EXPECT_EQ(fat.layout.bits, row.bits);
    std::vector<std::string> visited;
    std::vector<std::string> read;
    uint32_t empty_cluster = 1;
    ASSERT_TRUE(each_root_entry(fat, [&](const fat_entry &entry) {
        visited.push_back(entry.name + (entry.folder ? " folder" : ""));
        if (!entry.folder)
            read.push_back(described(file_bytes(fat, entry)));
        if (entry.name == "EMPTY   BIN")
            empty_cluster = entry.first_cluster;
    }));
    EXPECT_EQ(visited, expected);
    EXPECT_EQ(read, written);
    EXPECT_EQ(empty_cluster, 0U);
}

INSTANTIATE_TEST_SUITE_P(logoflash_update_fat_reader, logoflash_fat_image,
                         testing::ValuesIn(images), testing::PrintToStringParamName());

// A directory ends at its end mark, as a bootloader reads it: what follows is no entry.
TEST(logoflash_update_fat_reader, root_entries_end_at_the_end_mark)
{
    fat_image image(16, 4, 32768);
    image.copy_in("FIRST.BIN", "1");
    image.copy_in("SECOND.BIN", "2");
    image.copy_in("THIRD.BIN", "3");
    fat_volume fat;
    ASSERT_TRUE(image.read_fat(fat));
    // The label, FIRST.BIN, then the mark over SECOND.BIN's first byte.
    image.patch(static_cast<off_t>(fat.layout.root_at + 2 * 32), std::string(1, '\0'));
    std::vector<std::string> visited;
    ASSERT_TRUE(
        each_root_entry(fat, [&](const fat_entry &entry) { visited.push_back(entry.name); }));
    EXPECT_EQ(visited, std::vector<std::string>{"FIRST   BIN"});
}

// `value` as the `size` bytes that a boot sector stores it in.
std::string stored(uint32_t value, size_t size)
{
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; i++)
        bytes[i] = static_cast<char>(value >> (8 * i) & 0xff);
    return bytes;
}

struct refused_case {
    const char *name;
    int bits; // of the image whose boot sector is changed
    off_t at;
    std::string bytes;
};

std::ostream &operator<<(std::ostream &out, const refused_case &row)
{
    return out << row.name;
}

const refused_case refused[] = {
    {.name = "zeros", .bits = 16, .at = 0, .bytes = std::string(512, '\0')},
    {.name = "sectors_of_8192_bytes", .bits = 16, .at = 11, .bytes = stored(8192, 2)},
    {.name = "no_sectors_per_cluster", .bits = 16, .at = 13, .bytes = stored(0, 1)},
    {.name = "no_reserved_sectors", .bits = 16, .at = 14, .bytes = stored(0, 2)},
    {.name = "no_fats", .bits = 16, .at = 16, .bytes = stored(0, 1)},
    {.name = "fat16_without_a_fixed_root", .bits = 16, .at = 17, .bytes = stored(0, 2)},
    {.name = "fat32_with_a_fixed_root", .bits = 32, .at = 17, .bytes = stored(512, 2)},
    {.name = "no_room_for_data", .bits = 16, .at = 19, .bytes = stored(16, 2)},
    {.name = "first_fat_too_small_for_its_clusters", .bits = 16, .at = 22, .bytes = stored(1, 2)},
};

class logoflash_fat_boot_sector : public testing::TestWithParam<refused_case> {};

TEST_P(logoflash_fat_boot_sector, boot_sector_is_no_fat)
{
    const refused_case &row = GetParam();
    const image_case &base = images[row.bits == 16 ? 1 : 2];
    fat_image image(base.bits, base.sectors, base.kib);
    image.patch(row.at, row.bytes);
    fat_volume fat;
    EXPECT_FALSE(image.read_fat(fat));
}

INSTANTIATE_TEST_SUITE_P(logoflash_update_fat_reader, logoflash_fat_boot_sector,
                         testing::ValuesIn(refused), testing::PrintToStringParamName());

} // namespace
