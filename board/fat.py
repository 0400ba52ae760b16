"""The FAT file system of a boot partition, read from its bytes (any bytes-like object: bytes, a
bytearray, the mmap of a file): FAT12, FAT16 and FAT32, through either FAT, a file at the top
read as a bootloader reads it.

Where each structure lies is the Geometry's to say (the boot sector's fields, fat_offset,
entry_at, cluster_at, the root directory's slots), and the readers only decode what lies there;
the writers (set_next_cluster, set_entry) put values at the same places, in a bytearray, to
damage a file system as a test needs.

    geometry = fat.geometry(partition)
    logo = fat.read_file(partition, b"BOOTLOGOBMP")
    fat.set_next_cluster(partition, geometry, clusters[-1], clusters[0])  # a circular chain
"""

import dataclasses
import struct


class FatError(Exception):
    """The file cannot be read: no FAT boot sector, no entry, or a chain that does not hold the
    file."""


class NoEntryError(FatError):
    """The root directory holds no live entry of the name."""


# A FAT entry at or above these ends its chain.
END_OF_CHAIN = {12: 0xFF8, 16: 0xFFF8, 32: 0x0FFFFFF8}
# A directory entry: 32 bytes, of which these fields.
ENTRY_BYTES = 32
NAME = slice(0, 11)  # 8.3, blank-padded, no dot
ATTRIBUTES = 11
FIRST_CLUSTER_HIGH = 20  # FAT32 only: FAT12/16 keep other things in these two bytes
FIRST_CLUSTER_LOW = 26
SIZE = 28
# Attributes: a long name's part, a volume label, a directory.
LONG_NAME = 0x0F
VOLUME = 0x08
DIRECTORY = 0x10
# The first byte of a free entry, and of the end of a directory.
DELETED = 0xE5
END_OF_DIRECTORY = 0


@dataclasses.dataclass(frozen=True)
class Geometry:
    """Where the boot sector puts things, in bytes from the partition's start."""

    sector: int
    cluster: int  # bytes
    fats: int
    fat_at: int  # the first FAT
    fat_bytes: int  # of each FAT
    root_at: int  # FAT12/16: the fixed root directory
    root_entries: int
    root_cluster: int  # FAT32: the first cluster of the root directory's chain
    data_at: int
    clusters: int
    bits: int  # 12, 16 or 32

    def fat_offset(self, fat):
        """Where FAT number `fat` (0 the first) starts."""
        return self.fat_at + fat * self.fat_bytes

    def entry_at(self, cluster, fat):
        """Where the entry for `cluster` in FAT number `fat` starts: two bytes hold a FAT12
        entry, in the low 12 bits of them for an even cluster and the high 12 for an odd one."""
        return self.fat_offset(fat) + cluster * self.bits // 8

    def cluster_at(self, cluster):
        """Where the data cluster `cluster` starts."""
        return self.data_at + (cluster - 2) * self.cluster

    def cluster_of(self, offset):
        """The data cluster that the byte at `offset` (in the data area) belongs to."""
        return (offset - self.data_at) // self.cluster + 2


def geometry(partition):
    """The layout the boot sector gives. The type follows from the count of data clusters
    alone, as FAT drivers tell it: under 4085 FAT12, under 65525 FAT16, else FAT32."""
    sector, per_cluster, reserved, fats, root_entries, small_total = struct.unpack_from(
        "<HBHBHH", partition, 11)
    fat_sectors, = struct.unpack_from("<H", partition, 22)
    large_total, fat32_sectors = struct.unpack_from("<II", partition, 32)
    fat_sectors = fat_sectors or fat32_sectors
    if (sector not in (512, 1024, 2048, 4096) or not per_cluster or not reserved or not fats
            or not fat_sectors):
        raise FatError("no FAT boot sector")
    root_sectors = (root_entries * ENTRY_BYTES + sector - 1) // sector
    data_sector = reserved + fats * fat_sectors + root_sectors
    total = small_total or large_total
    if total * sector > len(partition) or total <= data_sector:
        raise FatError(f"a FAT of {total} sectors on a partition of {len(partition)} bytes")
    clusters = (total - data_sector) // per_cluster
    bits = 12 if clusters < 4085 else 16 if clusters < 65525 else 32
    if (clusters + 2) * bits > fat_sectors * sector * 8:
        raise FatError(f"a FAT of {fat_sectors} sectors for {clusters} clusters of FAT{bits}")
    root_cluster = 0
    if bits == 32:
        if root_entries:
            raise FatError("a FAT32 boot sector with a fixed root directory")
        root_cluster, = struct.unpack_from("<I", partition, 44)
    elif not root_entries:
        raise FatError(f"a FAT{bits} boot sector without a root directory")
    return Geometry(sector, sector * per_cluster, fats, reserved * sector, fat_sectors * sector,
                    (reserved + fats * fat_sectors) * sector, root_entries, root_cluster,
                    data_sector * sector, clusters, bits)


def next_cluster(partition, geometry, cluster, fat):
    """The entry for `cluster` in FAT number `fat` (0 the first)."""
    at = geometry.entry_at(cluster, fat)
    if geometry.bits == 12:
        pair, = struct.unpack_from("<H", partition, at)
        return pair >> 4 if cluster & 1 else pair & 0xFFF
    if geometry.bits == 16:
        return struct.unpack_from("<H", partition, at)[0]
    # The top four bits of a FAT32 entry are reserved: drivers keep them and ignore them.
    return struct.unpack_from("<I", partition, at)[0] & 0x0FFFFFFF


def set_next_cluster(partition, geometry, cluster, value):
    """Writes `value` as the entry for `cluster` in every FAT of `partition` (a bytearray): the
    other half of a FAT12 entry's shared byte, and a FAT32 entry's reserved top bits, as they
    were."""
    for copy in range(geometry.fats):
        at = geometry.entry_at(cluster, copy)
        if geometry.bits == 12:
            pair, = struct.unpack_from("<H", partition, at)
            pair = pair & 0xF | value << 4 if cluster & 1 else pair & 0xF000 | value
            struct.pack_into("<H", partition, at, pair)
        elif geometry.bits == 16:
            struct.pack_into("<H", partition, at, value)
        else:
            top = struct.unpack_from("<I", partition, at)[0] & 0xF0000000
            struct.pack_into("<I", partition, at, top | value)


def set_entry(partition, geometry, at, first=None, size=None):
    """Writes the first cluster, the size, or both, of the directory entry at `at` in
    `partition` (a bytearray)."""
    if first is not None:
        struct.pack_into("<H", partition, at + FIRST_CLUSTER_LOW, first & 0xFFFF)
        if geometry.bits == 32:
            struct.pack_into("<H", partition, at + FIRST_CLUSTER_HIGH, first >> 16)
    if size is not None:
        struct.pack_into("<I", partition, at + SIZE, size)


def free_clusters(partition, geometry, fat=0):
    """How many data clusters FAT number `fat` marks free (entry 0), as the kernel counts the
    free room."""
    return sum(next_cluster(partition, geometry, cluster, fat) == 0
               for cluster in range(2, geometry.clusters + 2))


def chain(partition, geometry, first, fat, count=None):
    """The clusters of the chain from `first` on through FAT number `fat`: exactly `count`, and
    then the chain must end; with count None, those up to the chain's end, read as they are
    asked for. Raises FatError for a chain that leaves the data area, runs in a loop or does
    not end there."""
    end = END_OF_CHAIN[geometry.bits]
    seen = set()
    cluster = first
    while len(seen) < count if count is not None else cluster < end:
        if not 2 <= cluster < geometry.clusters + 2:
            raise FatError(f"chain reaches cluster {cluster:#x} after {len(seen)} clusters")
        if cluster in seen:
            raise FatError("chain runs in a loop")
        seen.add(cluster)
        yield cluster
        cluster = next_cluster(partition, geometry, cluster, fat)
    if cluster < end:
        raise FatError(f"chain goes on past the file's {count} clusters")


def first_cluster(partition, geometry, at):
    """The first cluster of the directory entry at `at`."""
    low, = struct.unpack_from("<H", partition, at + FIRST_CLUSTER_LOW)
    if geometry.bits != 32:
        return low
    high, = struct.unpack_from("<H", partition, at + FIRST_CLUSTER_HIGH)
    return high << 16 | low


def root_slots(partition, geometry, fat):
    """The offsets of the root directory's entries, in order: the fixed area of FAT12/16, or
    FAT32's chain from the root cluster, followed only as far as it is read (a bootloader stops
    at the entry it looks for)."""
    if geometry.bits != 32:
        yield from range(geometry.root_at, geometry.root_at + geometry.root_entries * ENTRY_BYTES,
                         ENTRY_BYTES)
        return
    for cluster in chain(partition, geometry, geometry.root_cluster, fat):
        at = geometry.cluster_at(cluster)
        yield from range(at, at + geometry.cluster, ENTRY_BYTES)


def _entry_at(partition, geometry, name, fat):
    for at in root_slots(partition, geometry, fat):
        entry = partition[at:at + ENTRY_BYTES]
        if entry[0] == END_OF_DIRECTORY:
            return None
        if (entry[0] != DELETED and entry[ATTRIBUTES] & LONG_NAME != LONG_NAME
                and entry[NAME] == name):
            return at
    return None


def root_entry_at(partition, name, fat=0):
    """The offset in `partition` of the first live short entry `name` (8.3, blank-padded, no
    dot, e.g. b"BOOTLOGOBMP") at the top of its FAT, or None when there is none. On FAT32 the
    root directory's chain is followed through FAT number `fat`."""
    return _entry_at(partition, geometry(partition), name, fat)


def file_clusters(partition, name, fat=0):
    """(clusters, size) of the file `name` (as root_entry_at takes it) at the top of the FAT:
    its chain through FAT number `fat` (0 the first), exactly as many clusters as its size asks
    for and then the end of the chain; an empty file has none. Raises NoEntryError when there
    is no such entry, FatError when the rest does not hold."""
    layout = geometry(partition)
    at = _entry_at(partition, layout, name, fat)
    if at is None:
        raise NoEntryError(f"no entry {name.decode()}")
    attributes = partition[at + ATTRIBUTES]
    if attributes & (VOLUME | DIRECTORY):
        raise FatError(f"{name.decode()} is not a file (attributes {attributes:#x})")
    size, = struct.unpack_from("<I", partition, at + SIZE)
    if size == 0:
        return [], 0
    first = first_cluster(partition, layout, at)
    return list(chain(partition, layout, first, fat, -(-size // layout.cluster))), size


def file_data(partition, clusters, size):
    """The first `size` bytes of the clusters, in their order."""
    layout = geometry(partition)
    with memoryview(partition) as view:
        starts = (layout.cluster_at(c) for c in clusters)
        return b"".join(view[at:at + layout.cluster] for at in starts)[:size]


def read_file(partition, name, fat=0):
    """The file `name` (as root_entry_at takes it) at the top of the FAT in `partition`, read
    as a bootloader reads it: the first live short entry of that name, its chain in the first
    FAT (or in FAT number `fat`), exactly as many clusters as its size asks for and then the
    end of the chain. Raises NoEntryError when there is no entry, FatError when the rest does
    not hold."""
    return file_data(partition, *file_clusters(partition, name, fat))


def metadata_ranges(partition):
    """(start, end) of what holds the FAT and the root directory: everything before the data
    area, and on FAT32 the root directory's clusters."""
    layout = geometry(partition)
    ranges = [(0, layout.data_at)]
    if layout.bits == 32:
        for cluster in chain(partition, layout, layout.root_cluster, 0):
            at = layout.cluster_at(cluster)
            ranges.append((at, at + layout.cluster))
    return ranges


def directory_ranges(partition):
    """(start, end) of what a checker reads of a partition without reading any file's data:
    everything before the data area and the clusters of every directory, each chain through
    the first FAT as far as it holds. None when the partition has no FAT boot sector."""
    try:
        layout = geometry(partition)
    except FatError:
        return None
    seen = set()

    def clusters_of(first):
        found = []
        try:
            for cluster in chain(partition, layout, first, 0):
                if cluster in seen:  # a loop, or a cross-link with a directory read already
                    break
                seen.add(cluster)
                at = layout.cluster_at(cluster)
                found.append((at, at + layout.cluster))
        except FatError:
            pass
        return found

    if layout.bits == 32:
        folders = clusters_of(layout.root_cluster)
    else:
        folders = [(layout.root_at, layout.root_at + layout.root_entries * ENTRY_BYTES)]
    ranges = [(0, layout.data_at)]
    while folders:
        start, end = folders.pop()
        ranges.append((start, end))
        for at in range(start, end, ENTRY_BYTES):
            entry = partition[at:at + ENTRY_BYTES]
            if entry[0] == END_OF_DIRECTORY:
                break
            if (entry[0] in (DELETED, ord(".")) or entry[ATTRIBUTES] & LONG_NAME == LONG_NAME
                    or not entry[ATTRIBUTES] & DIRECTORY):
                continue
            folders += clusters_of(first_cluster(partition, layout, at))
    return ranges
