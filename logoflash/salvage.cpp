// The files in which fsck.fat -a saves chains that no file owns (FSCKnnnn.REC at the top of the
// partition): those shown to be pieces of a logo an update wrote are removed, every other one is
// somebody's data and is kept. A piece is shown to be a logo's when fsck.fat made it in this
// run's repair from the chain of the bootlogo.new that an earlier run left (found in the FAT on
// the unmounted partition, before and after the repair), when its bytes are those of the new
// logo or the old one from a cluster boundary on, or when it is a whole logo of their form.

#include "fat_reader.h"
#include "io.h"
#include "little_endian.h"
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

// The FAT on the held partition, read with plain reads of its descriptor: fsck.fat reads and
// writes through the device's buffers, which these reads share, so they see its repair as it
// left it.
bool open_held_fat(int partition, fat_volume &fat)
{
    auto read = [partition](uint64_t offset, size_t size, std::string &out) {
        out.resize(size);
        return read_exactly(partition, out.data(), size, static_cast<off_t>(offset));
    };
    return open_fat(read, fat);
}

// Calls visit(entry) for each file (no folder) at the top of the FAT.
template <class Visit> void each_root_file(const fat_volume &fat, Visit visit)
{
    each_root_entry(fat, [&visit](const fat_entry &entry) {
        if (!entry.folder)
            visit(entry);
    });
}

// Whether the 8.3 `name` is that of a salvage file: "FSCKnnnnREC", which a directory listing
// shows as "FSCKnnnn.REC".
bool is_salvage_name(const std::string &name)
{
    if (name.compare(0, 4, "FSCK") != 0 || name.compare(8, 3, "REC") != 0)
        return false;
    return std::all_of(name.begin() + 4, name.begin() + 8,
                       [](char c) { return c >= '0' && c <= '9'; });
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
        if (!read_exactly(piece, mine, part, done) ||
            !read_exactly(logo, theirs, part, at + done) || memcmp(mine, theirs, part) != 0)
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
    char mine[bmp_form_bytes];
    char theirs[bmp_form_bytes];
    return size >= logo_size && size < logo_size + cluster &&
           read_exactly(logo, theirs, sizeof theirs, 0) && memcmp(theirs, "BM", 2) == 0 &&
           little_endian({theirs, sizeof theirs}, 2, 4) == logo_size &&
           read_exactly(piece, mine, sizeof mine, 0) && memcmp(mine, theirs, sizeof mine) == 0;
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
    fat_volume fat;
    if (!open_held_fat(partition, fat))
        return 0;
    unsigned found = 0;
    int claims = 0;
    each_root_file(fat, [&found](const fat_entry &entry) {
        if (entry.name == "BOOTLOGONEW")
            found = entry.first_cluster;
    });
    // A chain that another entry starts too is that entry's: what the repair saves of it is
    // no piece of bootlogo.new alone.
    each_root_file(fat, [&](const fat_entry &entry) { claims += entry.first_cluster == found; });
    return is_data_cluster(fat.layout, found) && claims == 1 ? found : 0;
}

void find_salvaged_new_logo(int partition, unsigned first_cluster, repair_record &repair)
{
    fat_volume fat;
    if (first_cluster == 0 || !open_held_fat(partition, fat))
        return;
    each_root_file(fat, [&](const fat_entry &entry) {
        if (entry.first_cluster == first_cluster && is_salvage_name(entry.name))
            snprintf(repair.salvaged_new_logo, sizeof repair.salvaged_new_logo, "%.8s.%.3s",
                     entry.name.c_str(), entry.name.c_str() + 8);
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
