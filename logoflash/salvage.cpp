// The files in which fsck.fat -a saves chains that no file owns (FSCKnnnn.REC at the top of the
// partition): those shown to be pieces of a logo an update wrote are removed, every other one is
// somebody's data and is kept. A piece is shown to be a logo's when fsck.fat made it in this
// run's repair from the chain of the bootlogo.new that an earlier run left (found in the FAT on
// the unmounted partition, before and after the repair), when its bytes are those of the new
// logo or the old one from a cluster boundary on, or when it is a whole logo of their form.

#include "update.h"

#include <fcntl.h>
#include <glob.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Where the FAT on a partition keeps its root directory, from its boot sector.
struct fat_layout {
    unsigned sector;
    unsigned cluster; // bytes
    long long fat_at;
    long long root_at; // FAT12/16: the fixed root directory
    unsigned root_entries;
    unsigned root_cluster; // FAT32: the first cluster of the root directory's chain
    long long data_at;
    unsigned clusters;
    int bits;
};

constexpr size_t entry_bytes = 32;

unsigned little_endian(const unsigned char *bytes, int size)
{
    unsigned value = 0;
    for (int i = size; i-- > 0;)
        value = value << 8 | bytes[i];
    return value;
}

bool read_at(int fd, void *buffer, size_t size, off_t at)
{
    return pread(fd, buffer, size, at) == static_cast<ssize_t>(size);
}

// The layout the boot sector gives; false when it is no FAT boot sector. The type follows from
// the count of data clusters, as FAT drivers tell it.
bool read_layout(int fd, fat_layout &layout)
{
    unsigned char boot[512];
    if (!read_at(fd, boot, sizeof boot, 0))
        return false;
    unsigned sector = little_endian(boot + 11, 2);
    unsigned per_cluster = boot[13];
    unsigned reserved = little_endian(boot + 14, 2);
    unsigned fats = boot[16];
    unsigned root_entries = little_endian(boot + 17, 2);
    unsigned total = little_endian(boot + 19, 2);
    unsigned fat_sectors = little_endian(boot + 22, 2);
    total = total ? total : little_endian(boot + 32, 4);
    fat_sectors = fat_sectors ? fat_sectors : little_endian(boot + 36, 4);
    if ((sector != 512 && sector != 1024 && sector != 2048 && sector != 4096) || !per_cluster ||
        !reserved || !fats || !fat_sectors)
        return false;
    unsigned long long root_sectors = (root_entries * entry_bytes + sector - 1) / sector;
    unsigned long long data_sector = reserved + 1ull * fats * fat_sectors + root_sectors;
    if (total <= data_sector)
        return false;
    unsigned clusters = static_cast<unsigned>((total - data_sector) / per_cluster);
    int bits = clusters < 4085 ? 12 : clusters < 65525 ? 16 : 32;
    if ((bits == 32) != (root_entries == 0))
        return false;
    layout = {sector,
              sector * per_cluster,
              1ll * reserved * sector,
              static_cast<long long>(data_sector - root_sectors) * sector,
              root_entries,
              bits == 32 ? little_endian(boot + 44, 4) : 0,
              static_cast<long long>(data_sector) * sector,
              clusters,
              bits};
    return true;
}

// The FAT32 entry of `cluster` in the first FAT; 0 (free) when it cannot be read.
unsigned next_cluster(int fd, const fat_layout &layout, unsigned cluster)
{
    unsigned char entry[4];
    if (!read_at(fd, entry, sizeof entry, layout.fat_at + 4ll * cluster))
        return 0;
    return little_endian(entry, 4) & 0x0FFFFFFF;
}

bool is_data_cluster(const fat_layout &layout, unsigned cluster)
{
    return cluster >= 2 && cluster - 2 < layout.clusters;
}

// Calls visit(name, first cluster) for each live short entry of a file (no long name's part,
// volume label or folder) in the root directory, `name` its 11 bytes of 8.3. On FAT32 the root's
// chain is followed through the first FAT, at most as many clusters as the FAT has.
template <class Visit> void each_root_file(int fd, const fat_layout &layout, Visit visit)
{
    auto visit_entries = [&](long long at, long long bytes) {
        for (long long end = at + bytes; at < end; at += entry_bytes) {
            unsigned char entry[entry_bytes];
            if (!read_at(fd, entry, sizeof entry, at) || entry[0] == 0)
                return false;
            unsigned attributes = entry[11];
            if (entry[0] == 0xE5 || (attributes & 0x0F) == 0x0F || (attributes & 0x18) != 0)
                continue;
            unsigned cluster = little_endian(entry + 26, 2);
            if (layout.bits == 32)
                cluster |= little_endian(entry + 20, 2) << 16;
            visit(reinterpret_cast<const char *>(entry), cluster);
        }
        return true;
    };
    if (layout.bits != 32) {
        visit_entries(layout.root_at, 1ll * layout.root_entries * entry_bytes);
        return;
    }
    unsigned cluster = layout.root_cluster;
    for (unsigned count = 0; is_data_cluster(layout, cluster) && count < layout.clusters; count++) {
        long long at = layout.data_at + 1ll * (cluster - 2) * layout.cluster;
        if (!visit_entries(at, layout.cluster))
            return;
        cluster = next_cluster(fd, layout, cluster);
    }
}

// A salvage file's name as a directory listing shows it: "FSCKnnnn.REC" for "FSCKnnnnREC".
bool is_salvage_name(const char *name)
{
    if (memcmp(name, "FSCK", 4) != 0 || memcmp(name + 8, "REC", 3) != 0)
        return false;
    return std::all_of(name + 4, name + 8, [](char c) { return c >= '0' && c <= '9'; });
}

constexpr size_t chunk = 8192;

// Whether the `size` bytes of `piece` are those of `logo` (`logo_size` bytes) from `at` on, as
// far as the logo goes: past its end a salvage file holds the rest of the logo's last cluster,
// whatever the medium had there. A piece whose compared bytes are all zero shows nothing of
// where it came from (a black part of a logo, or anybody's zeros) and is no logo's piece.
bool holds_logo_from(int piece, long long size, int logo, long long logo_size, long long at)
{
    char mine[chunk];
    char theirs[chunk];
    long long compared = std::min(size, logo_size - at);
    bool any_set = false;
    for (long long done = 0; done < compared;) {
        size_t part = static_cast<size_t>(std::min<long long>(chunk, compared - done));
        if (!read_at(piece, mine, part, done) || !read_at(logo, theirs, part, at + done) ||
            memcmp(mine, theirs, part) != 0)
            return false;
        any_set = any_set || std::any_of(mine, mine + part, [](char c) { return c != 0; });
        done += static_cast<long long>(part);
    }
    return any_set;
}

// The part of a BMP's headers that gives its form: the file's size, where the pixels start, the
// width, height, planes, depth and compression. The rest (the pixels' size, the resolution, the
// colours used) each writer fills in its own way.
constexpr size_t bmp_form_bytes = 34;

// Whether the `size` bytes of `piece` are a whole logo of the form of `logo` (`logo_size`
// bytes): a BMP whose headers give the logo's form, byte for byte, and which ends within the
// last cluster of a file of that size. That is a logo made for this panel from another image:
// the one an update replaced, whose chain a cut right after the rename leaves owned by no entry.
bool is_logo_of_form(int piece, long long size, int logo, long long logo_size, long long cluster)
{
    unsigned char mine[bmp_form_bytes];
    unsigned char theirs[bmp_form_bytes];
    return size >= logo_size && size < logo_size + cluster &&
           read_at(logo, theirs, sizeof theirs, 0) && memcmp(theirs, "BM", 2) == 0 &&
           little_endian(theirs + 2, 4) == logo_size && read_at(piece, mine, sizeof mine, 0) &&
           memcmp(mine, theirs, sizeof mine) == 0;
}

// Whether the salvage file `piece` holds the bytes of the logo at `logo_path` from a cluster
// boundary on, and ends within the logo's last cluster, or is a whole logo of its form. Both
// are read a chunk at a time.
bool is_piece_of(int piece, long long size, const char *logo_path, long long cluster)
{
    int logo = open(logo_path, O_RDONLY | O_CLOEXEC);
    if (logo < 0)
        return false;
    struct stat file {};
    bool found = false;
    if (fstat(logo, &file) == 0 && S_ISREG(file.st_mode)) {
        long long logo_size = file.st_size;
        found = is_logo_of_form(piece, size, logo, logo_size, cluster);
        for (long long at = 0; !found && at < logo_size && size < logo_size - at + cluster;
             at += cluster)
            found = holds_logo_from(piece, size, logo, logo_size, at);
    }
    close(logo);
    return found;
}

// Whether the salvage file at `path` is a piece of the new logo or of the old one.
bool is_logo_piece(const char *path, long long cluster)
{
    int piece = open(path, O_RDONLY | O_CLOEXEC);
    if (piece < 0)
        return false;
    struct stat file {};
    bool logo = fstat(piece, &file) == 0 && S_ISREG(file.st_mode) && file.st_size > 0 &&
                (is_piece_of(piece, file.st_size, "/run/bootlogo.bmp", cluster) ||
                 is_piece_of(piece, file.st_size, "/mnt/bootlogo.bmp", cluster));
    close(piece);
    return logo;
}

} // namespace

unsigned first_cluster_of_new_logo(int partition)
{
    fat_layout layout{};
    if (!read_layout(partition, layout))
        return 0;
    unsigned found = 0;
    int claims = 0;
    each_root_file(partition, layout, [&](const char *name, unsigned cluster) {
        if (memcmp(name, "BOOTLOGONEW", 11) == 0)
            found = cluster;
    });
    // A chain that another entry starts too is that entry's: what the repair saves of it is
    // no piece of bootlogo.new alone.
    each_root_file(partition, layout,
                   [&](const char *, unsigned cluster) { claims += cluster == found; });
    return is_data_cluster(layout, found) && claims == 1 ? found : 0;
}

void find_salvaged_new_logo(int partition, unsigned first_cluster, repair_record &repair)
{
    fat_layout layout{};
    if (first_cluster == 0 || !read_layout(partition, layout))
        return;
    each_root_file(partition, layout, [&](const char *name, unsigned cluster) {
        if (cluster == first_cluster && is_salvage_name(name))
            snprintf(repair.salvaged_new_logo, sizeof repair.salvaged_new_logo, "%.8s.%.3s", name,
                     name + 8);
    });
}

void clear_salvage(const repair_record &repair)
{
    // Every FAT cluster is a multiple of 512 bytes: where the file system does not tell its
    // cluster, that finds every piece that starts on a cluster's boundary, and none that runs
    // a whole cluster past the logo's end.
    struct statvfs partition {};
    long long cluster = statvfs("/mnt", &partition) == 0 && partition.f_frsize > 0
                            ? static_cast<long long>(partition.f_frsize)
                            : 512;
    glob_t salvaged{};
    std::string kept;
    int kept_count = 0;
    if (glob("/mnt/FSCK[0-9][0-9][0-9][0-9].REC", 0, nullptr, &salvaged) == 0) {
        for (size_t i = 0; i < salvaged.gl_pathc; i++) {
            const char *path = salvaged.gl_pathv[i];
            const char *name = path + strlen("/mnt/");
            if ((strcmp(name, repair.salvaged_new_logo) == 0 || is_logo_piece(path, cluster)) &&
                unlink(path) == 0)
                continue;
            kept += (kept_count++ ? ", " : "") + std::string(name);
        }
    }
    globfree(&salvaged);
    if (kept_count > 0)
        printf("fsck.fat saved %d lost chain%s as %s: kept\n", kept_count,
               kept_count == 1 ? "" : "s", kept.c_str());
}
