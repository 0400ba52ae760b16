"""What a power cut can leave on a disk whose writes were recorded, and whether the boot logo
survives it.

The recording is a log in the dm-log-writes format, as QEMU's blklogwrites block driver writes
it for a disk attached with a volatile write cache: every completed write with its data, and
every flush, in completion order. A cut keeps every write completed before the last flush that
completed; of the writes after it the disk may have kept any subset; and a write of several
logical blocks may be cut after any of them. The crash states of a recording come in three
classes:

  prefix   the first k writes, for every k
  subset   at every flush, the writes before it and a subset of the writes up to the next one:
           every subset for a small epoch, a seeded sample for a large one
  torn     the writes before one multi-block write and the first j logical blocks of it

Each state is rebuilt on top of the disk as it was before the recording and its boot partition
(FAT12, FAT16 or FAT32) is read back three ways: bootlogo.bmp through the first FAT as a
bootloader reads it (read_logo), bootlogo.bmp with mtools, and fsck.fat -n; the second FAT is
read too and a state where it gives another file is counted. A state passes when it holds the
complete old logo or the complete new one; on a first update, which has no old logo and is
declared as such, when it holds no bootlogo.bmp at all or the complete new one. A state that
fsck.fat -n finds unclean is repaired on a copy as logoflash repairs the partition before its
update (FSCK_REPAIR); the repair keeps the logo when it leaves fsck.fat -n clean and the same
logo, old, new or none, as the state held.

    entries = within(read_log("update.log"), partition_offset, partition_size)
    tally = replay("direct 1", entries, partition_before, 512, old_logo, new_logo)
    tally.merge(replay("first", first_entries, empty_partition, 512, None, new_logo,
                       first_update=True))
    print("\n".join(tally.table()))
"""

import dataclasses
import hashlib
import itertools
import mmap
import os
import random
import struct
import subprocess
import tempfile

from . import paths
from .disks import MTOOLS_ENV

WRITE_LOG_MAGIC = 0x6A736677736872
FLUSH_FLAG = 1 << 0
FUA_FLAG = 1 << 1
DISCARD_FLAG = 1 << 2

# Epochs of at most this many writes are replayed in every subset; larger ones are sampled.
EXHAUSTIVE_WRITES = 10
SAMPLED_SUBSETS = 200

class LogError(Exception):
    """The log is not in the dm-log-writes format, or holds a request this replay does not
    model."""


# ---------------------------------------------------------------------------------------------
# The log


@dataclasses.dataclass
class Write:
    offset: int  # bytes from the start of the disk
    data: bytes


@dataclasses.dataclass
class Flush:
    pass


def _super_block(f, path):
    """(count, sector) of the log's super block; (0, 0) for a file of zeros."""
    magic, version, count, sector = struct.unpack("<QQQI", f.read(28).ljust(28, b"\0"))
    if magic == 0 and _zeros(f):
        return 0, 0  # blklogwrites writes the super block with the first entry
    if magic != WRITE_LOG_MAGIC or version != 1 or sector < 32:
        raise LogError(f"{path} is not a dm-log-writes log")
    return count, sector


def _zeros(f):
    """True when the file holds nothing but zeros: the parts that are not holes are read."""
    fd = f.fileno()
    at, end = 0, os.fstat(fd).st_size
    while at < end:
        try:
            at = os.lseek(fd, at, os.SEEK_DATA)
        except OSError:  # ENXIO: holes up to the end
            return True
        stop = os.lseek(fd, at, os.SEEK_HOLE)
        while at < stop:
            piece = os.pread(fd, min(stop - at, 1 << 20), at)
            if piece.count(0) != len(piece):
                return False
            at += len(piece)
    return True


def log_records(path):
    """The number of records the log's super block counts (a write, a flush, or a write with
    a flush); 0 for a file of zeros."""
    with open(path, "rb") as f:
        return _super_block(f, path)[0]


def read_log(path, first=0):
    """The writes and flushes of a dm-log-writes log, in the order it holds them, from record
    `first` on (log_records counts them); none for a file of zeros. A FUA write counts as a
    write followed by a flush of it. Only the records the super block counts are read, each
    where the one before it ends: the file may be much longer (blklogwrites wants it made large
    beforehand) and hold anything after them."""
    entries = []
    with open(path, "rb") as f:
        count, sector = _super_block(f, path)
        at = sector
        for number in range(count):
            header = os.pread(f.fileno(), 32, at)
            if len(header) < 32:
                raise LogError(f"{path} ends inside record {number} of {count}")
            start, sectors, flags, _ = struct.unpack("<QQQQ", header)
            at += sector
            if flags & DISCARD_FLAG:
                raise LogError(f"{path} holds a discard, which the replay does not model")
            if number >= first and sectors:
                data = os.pread(f.fileno(), sectors * sector, at)
                if len(data) < sectors * sector:
                    raise LogError(f"{path} ends inside the data of record {number}")
                entries.append(Write(start * sector, data))
            at += sectors * sector
            if number >= first and flags & (FLUSH_FLAG | FUA_FLAG):
                entries.append(Flush())
    return entries


# ---------------------------------------------------------------------------------------------
# Crash states


@dataclasses.dataclass
class CrashState:
    """The disk after a cut: the first `kept` entries of the log durable, then `extra` (Write
    records, in order) on top."""

    kind: str  # "prefix", "subset" or "torn"
    label: str  # where the cut fell, for people
    kept: int
    extra: list


def _apply(image, entry):
    if isinstance(entry, Write):
        image[entry.offset:entry.offset + len(entry.data)] = entry.data


def rebuild_states(entries, before, logical_block_size, seed, in_place=False):
    """(state, image) for every crash state, the image being `before` with the state's writes
    on it. The image is one buffer that advances through the log (the states come ordered by
    what they keep) and takes each state's extra writes until the next state is asked for: use
    it before asking for the next. With in_place, that buffer is `before` itself, which must be
    writable (e.g. the mmap of a file, which other programs then read each state from)."""
    image = before if in_place else bytearray(before)
    applied = 0
    for state in crash_states(entries, logical_block_size, seed):
        for entry in entries[applied:state.kept]:
            _apply(image, entry)
        applied = state.kept
        saved = [Write(w.offset, bytes(image[w.offset:w.offset + len(w.data)]))
                 for w in state.extra]
        for write in state.extra:
            _apply(image, write)
        yield state, image
        for write in reversed(saved):
            _apply(image, write)


def after_writes(entries, before, count):
    """`before` with the first `count` writes of the entries on it: the prefix state after
    write `count`."""
    image = bytearray(before)
    for write in [entry for entry in entries if isinstance(entry, Write)][:count]:
        _apply(image, write)
    return bytes(image)


def within(entries, offset, size):
    """The entries as they concern the `size` bytes from `offset` on: writes clipped to them
    and moved to start at 0 (those outside dropped), flushes kept."""
    kept = []
    for entry in entries:
        if isinstance(entry, Flush):
            kept.append(entry)
            continue
        start = max(entry.offset, offset)
        end = min(entry.offset + len(entry.data), offset + size)
        if start < end:
            kept.append(Write(start - offset, entry.data[start - entry.offset:end - entry.offset]))
    return kept


def crash_states(entries, logical_block_size, seed):
    """Every crash state of the log's three classes, ordered by the entries they keep."""
    states = list(_prefix_states(entries))
    states += _subset_states(entries, random.Random(seed))
    states += _torn_states(entries, logical_block_size)
    states.sort(key=lambda state: state.kept)
    return states


def _write_positions(entries):
    return [i for i, entry in enumerate(entries) if isinstance(entry, Write)]


def _prefix_states(entries):
    yield CrashState("prefix", "before the first write", 0, [])
    for number, i in enumerate(_write_positions(entries), start=1):
        yield CrashState("prefix", f"after write {number}", i + 1, [])


def _epochs(entries):
    """(start, positions): the entries kept at the start of each epoch (at the log's start and
    after each flush) and the positions of the writes up to the next flush."""
    start, writes = 0, []
    for i, entry in enumerate(entries):
        if isinstance(entry, Flush):
            yield start, writes
            start, writes = i + 1, []
        else:
            writes.append(i)
    yield start, writes


def _subset_states(entries, rng):
    states = []
    for number, (start, writes) in enumerate(_epochs(entries)):
        for chosen in _subsets(len(writes), rng):
            label = f"epoch {number}: writes {chosen} of {len(writes)}"
            states.append(CrashState("subset", label, start, [entries[writes[i]] for i in chosen]))
    return states


def _subsets(count, rng):
    """The proper, non-empty subsets of range(count) (the empty and the full one are prefix
    states), or a seeded sample of them when there are too many."""
    if count <= EXHAUSTIVE_WRITES:
        for size in range(1, count):
            yield from itertools.combinations(range(count), size)
        return
    for _ in range(SAMPLED_SUBSETS):
        yield tuple(i for i in range(count) if rng.random() < 0.5)


def _torn_states(entries, block):
    states = []
    for number, i in enumerate(_write_positions(entries), start=1):
        write = entries[i]
        for blocks in range(1, len(write.data) // block):
            label = f"write {number} cut after block {blocks} of {len(write.data) // block}"
            torn = memoryview(write.data)[:blocks * block]
            states.append(CrashState("torn", label, i, [Write(write.offset, torn)]))
    return states


# ---------------------------------------------------------------------------------------------
# Reading the logo back


class FatError(Exception):
    """The logo cannot be read: no entry, or a chain that does not hold the file."""


class NoEntryError(FatError):
    """The root directory holds no live entry of the name."""


@dataclasses.dataclass
class _Geometry:
    sector: int
    cluster: int  # bytes
    fats: int
    fat_at: int  # bytes from the partition's start, of the first FAT
    fat_bytes: int  # of each FAT
    root_at: int  # FAT12/16: the fixed root directory
    root_entries: int
    root_cluster: int  # FAT32: the first cluster of the root directory's chain
    data_at: int
    clusters: int
    bits: int  # 12, 16 or 32


END_OF_CHAIN = {12: 0xFF8, 16: 0xFFF8, 32: 0x0FFFFFF8}


def _geometry(partition):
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
    root_sectors = (root_entries * 32 + sector - 1) // sector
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
    return _Geometry(sector, sector * per_cluster, fats, reserved * sector, fat_sectors * sector,
                     (reserved + fats * fat_sectors) * sector, root_entries, root_cluster,
                     data_sector * sector, clusters, bits)


def _next_cluster(partition, geometry, cluster, fat):
    """The entry for `cluster` in FAT number `fat` (0 the first)."""
    at = geometry.fat_at + fat * geometry.fat_bytes
    if geometry.bits == 12:
        pair, = struct.unpack_from("<H", partition, at + cluster * 3 // 2)
        return pair >> 4 if cluster & 1 else pair & 0xFFF
    if geometry.bits == 16:
        return struct.unpack_from("<H", partition, at + cluster * 2)[0]
    # The top four bits of a FAT32 entry are reserved: drivers keep them and ignore them.
    return struct.unpack_from("<I", partition, at + cluster * 4)[0] & 0x0FFFFFFF


def _cluster_at(geometry, cluster):
    return geometry.data_at + (cluster - 2) * geometry.cluster


def _follow(partition, geometry, first, fat, count=None):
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
        cluster = _next_cluster(partition, geometry, cluster, fat)
    if cluster < end:
        raise FatError(f"chain goes on past the file's {count} clusters")


def _root_slots(partition, geometry, fat):
    """The offsets of the root directory's 32-byte entries, in order: the fixed area of
    FAT12/16, or FAT32's chain from the root cluster, followed only as far as it is read (a
    bootloader stops at the entry it looks for)."""
    if geometry.bits != 32:
        yield from range(geometry.root_at, geometry.root_at + geometry.root_entries * 32, 32)
        return
    for cluster in _follow(partition, geometry, geometry.root_cluster, fat):
        at = _cluster_at(geometry, cluster)
        yield from range(at, at + geometry.cluster, 32)


def _entry_at(partition, geometry, name, fat):
    for at in _root_slots(partition, geometry, fat):
        entry = partition[at:at + 32]
        if entry[0] == 0:
            return None
        if entry[0] != 0xE5 and entry[11] & 0x0F != 0x0F and entry[:11] == name:
            return at
    return None


def root_entry_at(partition, name, fat=0):
    """The offset in `partition` of the first live short entry `name` (8.3, blank-padded, no
    dot) at the top of its FAT, or None when there is none. On FAT32 the root directory's
    chain is followed through FAT number `fat`."""
    return _entry_at(partition, _geometry(partition), name, fat)


def file_clusters(partition, name=b"BOOTLOGOBMP", fat=0):
    """(clusters, size) of the file `name` (as root_entry_at takes it) at the top of the FAT:
    its chain through FAT number `fat` (0 the first), exactly as many clusters as its size asks
    for and then the end of the chain; an empty file has none. Raises NoEntryError when there
    is no such entry, FatError when the rest does not hold."""
    geometry = _geometry(partition)
    at = _entry_at(partition, geometry, name, fat)
    if at is None:
        raise NoEntryError(f"no entry {name.decode()}")
    attributes = partition[at + 11]
    if attributes & 0x18:
        raise FatError(f"{name.decode()} is not a file (attributes {attributes:#x})")
    high, = struct.unpack_from("<H", partition, at + 20)
    first, size = struct.unpack_from("<HI", partition, at + 26)
    if geometry.bits == 32:
        first |= high << 16  # FAT12/16 keep other things in those two bytes
    if size == 0:
        return [], 0
    return list(_follow(partition, geometry, first, fat, -(-size // geometry.cluster))), size


def read_logo(partition, name=b"BOOTLOGOBMP", fat=0):
    """The file `name` (as root_entry_at takes it) at the top of the FAT in `partition`, read
    as a bootloader reads it: the first live short entry of that name, its chain in the first
    FAT (or in FAT number `fat`), exactly as many clusters as its size asks for and then the
    end of the chain. Raises NoEntryError when there is no entry, FatError when the rest does
    not hold."""
    return _data(partition, *file_clusters(partition, name, fat))


def _data(partition, clusters, size):
    geometry = _geometry(partition)
    with memoryview(partition) as view:
        starts = (_cluster_at(geometry, c) for c in clusters)
        return b"".join(view[at:at + geometry.cluster] for at in starts)[:size]


def _read_with_mtools(partition_path, name):
    """The file's bytes as mtools reads them; ABSENT when mtools finds no such file, None when
    it cannot read it otherwise."""
    with tempfile.TemporaryDirectory() as folder:
        copy = os.path.join(folder, "copy")
        done = subprocess.run(["mcopy", "-n", "-i", partition_path, "::" + name, copy],
                              env=MTOOLS_ENV, capture_output=True)
        if done.returncode != 0 or not os.path.exists(copy):
            return ABSENT if b"not found" in done.stderr else None
        with open(copy, "rb") as f:
            return f.read()


def read_with_mtools(partition_path, name="bootlogo.bmp"):
    """The file's bytes as mtools reads them, or None when it cannot."""
    data = _read_with_mtools(partition_path, name)
    return None if data is ABSENT else data


def fsck_is_clean(partition_path):
    """True when fsck.fat -n finds nothing to mend."""
    return subprocess.run([paths.system_tool("fsck.fat"), "-n", partition_path],
                          capture_output=True).returncode == 0


# The repair logoflash makes before its update when fsck.fat -n finds the partition unclean:
# the dirty bit cleared, chains no file owns freed, and a bootlogo.new dropped by its entry
# alone, so that a bootlogo.new that shares bootlogo.bmp's chain does not take the logo along.
# fsck.fat 4.2 drops none from a FAT32 root directory: there it cuts the second file on the
# shared chain, which is bootlogo.bmp when bootlogo.new's entry comes first.
FSCK_REPAIR = ("-a", "-w", "-d", "/bootlogo.new")


def _directory_ranges(partition):
    """(start, end) of what fsck.fat reads of a partition without reading any file's data:
    everything before the data area and the clusters of every directory, each chain through
    the first FAT as far as it holds. None when the partition has no FAT boot sector."""
    try:
        geometry = _geometry(partition)
    except FatError:
        return None
    seen = set()

    def clusters_of(first):
        found = []
        try:
            for cluster in _follow(partition, geometry, first, 0):
                if cluster in seen:  # a loop, or a cross-link with a directory read already
                    break
                seen.add(cluster)
                at = _cluster_at(geometry, cluster)
                found.append((at, at + geometry.cluster))
        except FatError:
            pass
        return found

    if geometry.bits == 32:
        folders = clusters_of(geometry.root_cluster)
    else:
        folders = [(geometry.root_at, geometry.root_at + geometry.root_entries * 32)]
    ranges = [(0, geometry.data_at)]
    while folders:
        start, end = folders.pop()
        ranges.append((start, end))
        for at in range(start, end, 32):
            entry = partition[at:at + 32]
            if entry[0] == 0:
                break
            if (entry[0] in (0xE5, ord(".")) or entry[11] & 0x0F == 0x0F
                    or not entry[11] & 0x10):
                continue
            first, = struct.unpack_from("<H", entry, 26)
            if geometry.bits == 32:
                first |= struct.unpack_from("<H", entry, 20)[0] << 16
            folders += clusters_of(first)
    return ranges


def _repaired_copy(partition, copy):
    """Repairs a copy of `partition` in the file `copy` as logoflash repairs the partition
    before its update; returns bootlogo.bmp's chain through the repaired first FAT, as
    _chain_through gives it. The copy holds what fsck.fat reads (_directory_ranges), the rest
    holes, until the repair is done: fsck.fat writes no file's data, so the clusters of the
    repaired chain are then copied in from `partition` for the reads that follow."""
    ranges = _directory_ranges(partition)
    with open(copy, "wb") as f:
        f.truncate(len(partition))
        for start, end in ranges or [(0, len(partition))]:
            os.pwrite(f.fileno(), partition[start:end], start)
    subprocess.run([paths.system_tool("fsck.fat"), *FSCK_REPAIR, copy], capture_output=True)
    with open(copy, "r+b") as f, mmap.mmap(f.fileno(), 0) as repaired:
        chain = _chain_through(repaired, 0)
        if ranges is not None and isinstance(chain, tuple):
            geometry = _geometry(repaired)
            copied = {start for start, _ in ranges}
            for cluster in chain[0]:
                at = _cluster_at(geometry, cluster)
                if at not in copied:
                    repaired[at:at + geometry.cluster] = partition[at:at + geometry.cluster]
    return chain


def _repair_reads(partition, folder):
    """(chain, by_fat, by_mtools, clean) of `partition` repaired on a copy in `folder`:
    bootlogo.bmp's chain through the first FAT and its bytes, as _chain_through and _content
    give them, what mtools reads, and whether fsck.fat -n finds the copy clean."""
    copy = os.path.join(folder, "repaired.img")
    chain = _repaired_copy(partition, copy)
    return (chain, _content(partition, chain), _read_with_mtools(copy, "bootlogo.bmp"),
            fsck_is_clean(copy))


def repair(partition, before, old, new, first_update=False):
    """The Repair of `partition` (bytes-like), a state whose bootlogo.bmp was `before` as the
    Verdict names it ("old", "new", "none" or "neither"), made on a copy of it: the logo is
    kept when the repaired partition is clean and holds the same one. `old` and first_update
    as classify takes them."""
    _reference(old, first_update)
    with tempfile.TemporaryDirectory() as folder:
        return _judge_repair(before, old, new, *_repair_reads(partition, folder))


# ---------------------------------------------------------------------------------------------
# Classifying the states


class _Absent:
    def __repr__(self):
        return "ABSENT"


# What the reads give for a partition without bootlogo.bmp: what a first update starts from.
ABSENT = _Absent()


@dataclasses.dataclass
class Verdict:
    logo: str  # "old", "new", "none" (no bootlogo.bmp at all) or "neither"
    ok: bool  # a state the update may leave: the old logo or the new, on a first update none
    why: str  # when not ok: what the reads saw
    fsck_clean: bool  # None when fsck.fat and mtools did not look
    second_fat_agrees: bool  # the second FAT gives what the first gives
    repair: object = None  # the Repair of an unclean state, None for a clean one or unlooked


@dataclasses.dataclass
class Repair:
    """What logoflash's own repair before its update (fsck.fat -a -w -d /bootlogo.new, see
    FSCK_REPAIR) made of a copy of an unclean state."""

    logo: str  # the repaired partition's bootlogo.bmp, as Verdict.logo names it
    clean: bool  # fsck.fat -n finds the repaired partition clean
    kept: bool  # clean, and the logo the state held (old, new or none) is still the one
    why: str  # when not kept: what the reads of the repaired partition saw


def _chain_through(partition, fat):
    """bootlogo.bmp's (clusters, size) through FAT number `fat`; ABSENT when there is no entry;
    else the FatError that stopped the read."""
    try:
        return file_clusters(partition, fat=fat)
    except NoEntryError:
        return ABSENT
    except FatError as error:
        return error


def _reference(old, first_update):
    """The logos a state may hold, by the name the Verdict gives them: the old and the new
    one, or on a first update none and the new one."""
    if first_update and old is not None:
        raise ValueError("a first update has no old logo")
    if not first_update and old is None:
        raise ValueError("no old logo to tell the kept one by: a partition without one is a "
                         "first update")
    return ("none", "new") if first_update else ("old", "new")


def _through_fats(partition):
    """(bootlogo.bmp's chain through the first FAT, its chain through the second) as
    _chain_through gives them."""
    chain = _chain_through(partition, 0)
    second = _chain_through(partition, 1) if partition[16] > 1 else chain
    return chain, second


def _content(partition, chain):
    """The bytes `chain` (as _chain_through gives it) holds; ABSENT or None as it is."""
    if isinstance(chain, FatError):
        return None
    return chain if chain is ABSENT else _data(partition, *chain)


def _logo_of(old, new, by_fat, by_mtools):
    """"old", "new" or "none" when the first FAT and mtools both give that whole, else
    "neither"."""
    for logo, content in (("old", old), ("new", new), ("none", ABSENT)):
        if content is not None and by_fat == content and by_mtools == content:
            return logo
    return "neither"


def _neither_why(old, new, chain, by_fat):
    """What the reads saw of a bootlogo.bmp that is neither logo."""
    if by_fat is None:
        return str(chain)
    if by_fat is ABSENT or by_fat in (old, new):
        return "mtools reads another file than the first FAT gives"
    if by_fat == b"":
        return "bootlogo.bmp is empty"
    return f"the first FAT's chain holds {len(by_fat)} bytes that are neither logo"


def _judge(acceptable, old, new, chain, second, by_fat, by_mtools, clean):
    """The Verdict on what the reads of one state gave."""
    # The same entry and the same chain through both FATs make the same file; errors differ
    # as their messages do.
    agrees = str(second) == str(chain) if isinstance(chain, FatError) else second == chain
    logo = _logo_of(old, new, by_fat, by_mtools)
    if logo in acceptable:
        return Verdict(logo, True, "", clean, agrees)
    if logo != "neither":
        return Verdict(logo, False, "no bootlogo.bmp: the old logo is lost", clean, agrees)
    return Verdict("neither", False, _neither_why(old, new, chain, by_fat), clean, agrees)


LOGO_NAMES = {"old": "the old logo", "new": "the new logo", "none": "no bootlogo.bmp",
              "neither": "neither logo"}


def _judge_repair(before, old, new, chain, by_fat, by_mtools, clean):
    """The Repair of a state whose logo was `before` (as the Verdict names it), from what the
    reads of its repaired copy gave."""
    after = _logo_of(old, new, by_fat, by_mtools)
    problems = []
    if after != before:
        detail = f": {_neither_why(old, new, chain, by_fat)}" if after == "neither" else ""
        problems.append(f"the repair leaves {LOGO_NAMES[after]} where there was "
                        f"{LOGO_NAMES[before]}{detail}")
    elif before == "neither":
        problems.append("neither logo before the repair, nor after it")
    if not clean:
        problems.append("fsck.fat -n finds the repaired partition unclean")
    return Repair(after, clean, not problems, "; ".join(problems))


def classify(partition, old, new, path=None, first_update=False):
    """Which logo the partition's bootlogo.bmp is: "old" or "new" when the first FAT and mtools
    both give that logo whole, "none" when neither finds a bootlogo.bmp, else "neither"; and
    whether it is a state the update may leave: the complete old or new logo, or on a first
    update (first_update, `old` None) no logo or the complete new one. `path` is a file that
    holds the partition's bytes, for mtools and fsck.fat -n; with None they do not look. When
    fsck.fat finds it unclean, a copy gets logoflash's repair and the Verdict tells what it
    made of the logo. The second FAT is read too: the Verdict tells whether it agrees with the
    first. Raises
    ValueError for `old` None without first_update (a lost logo would pass for the kept one)
    and for an old logo with it."""
    acceptable = _reference(old, first_update)
    chain, second = _through_fats(partition)
    by_fat = _content(partition, chain)
    by_mtools, clean = by_fat, None
    if path is not None:
        by_mtools = _read_with_mtools(path, "bootlogo.bmp")
        clean = fsck_is_clean(path)
    verdict = _judge(acceptable, old, new, chain, second, by_fat, by_mtools, clean)
    if clean is False:
        verdict.repair = repair(partition, verdict.logo, old, new, first_update)
    return verdict


@dataclasses.dataclass
class Tally:
    """Crash states per class and what their logo was."""

    COLUMNS = ("states", "old", "new", "none", "neither", "FAT2 differs", "fsck run",
               "fsck clean", "repaired", "repair kept")
    WIDTH = 13

    counts: dict = dataclasses.field(default_factory=dict)
    failures: list = dataclasses.field(default_factory=list)  # (recording, label, why)
    # Of the unclean states whose repair did not keep the logo clean, as failures.
    repair_failures: list = dataclasses.field(default_factory=list)

    def add(self, recording, state, verdict):
        row = self.counts.setdefault(state.kind, dict.fromkeys(self.COLUMNS, 0))
        row["states"] += 1
        row[verdict.logo] += 1
        row["FAT2 differs"] += not verdict.second_fat_agrees
        if verdict.fsck_clean is not None:
            row["fsck run"] += 1
            row["fsck clean"] += verdict.fsck_clean
        if verdict.repair is not None:
            row["repaired"] += 1
            row["repair kept"] += verdict.repair.kept
            if not verdict.repair.kept:
                self.repair_failures.append((recording, state.label, verdict.repair.why))
        if not verdict.ok:
            self.failures.append((recording, state.label, verdict.why))

    def total(self):
        """The counts of all classes together, column by column."""
        return {c: sum(row[c] for row in self.counts.values()) for c in self.COLUMNS}

    def table(self):
        """The counts as lines of text, one class a line and a total."""
        lines = ["class   " + "".join(f"{c:>{self.WIDTH}}" for c in self.COLUMNS)]
        empty = dict.fromkeys(self.COLUMNS, 0)
        for kind in ("prefix", "subset", "torn"):
            row = self.counts.get(kind, empty)
            lines.append(f"{kind:<8}" + "".join(f"{row[c]:>{self.WIDTH}}" for c in self.COLUMNS))
        total = self.total()
        lines.append("total   " + "".join(f"{total[c]:>{self.WIDTH}}" for c in self.COLUMNS))
        return lines

    def merge(self, other):
        for kind, row in other.counts.items():
            mine = self.counts.setdefault(kind, dict.fromkeys(self.COLUMNS, 0))
            for column, count in row.items():
                mine[column] += count
        self.failures += other.failures
        self.repair_failures += other.repair_failures


def _copy_sparse(source, destination):
    """Copies the file `source` to `destination`, its holes left holes."""
    with open(source, "rb") as f, open(destination, "wb") as copy:
        end = os.fstat(f.fileno()).st_size
        copy.truncate(end)
        at = 0
        while at < end:
            try:
                at = os.lseek(f.fileno(), at, os.SEEK_DATA)
            except OSError:  # ENXIO: holes up to the end
                return
            stop = os.lseek(f.fileno(), at, os.SEEK_HOLE)
            while at < stop:
                at += os.copy_file_range(f.fileno(), copy.fileno(), stop - at, at, at)


def _metadata(partition):
    """(start, end) of what holds the FAT and the root directory: everything before the data
    area, and on FAT32 the root directory's clusters."""
    geometry = _geometry(partition)
    ranges = [(0, geometry.data_at)]
    if geometry.bits == 32:
        for cluster in _follow(partition, geometry, geometry.root_cluster, 0):
            at = _cluster_at(geometry, cluster)
            ranges.append((at, at + geometry.cluster))
    return ranges


def _overlaps(write, ranges):
    return any(write.offset < end and start < write.offset + len(write.data)
               for start, end in ranges)


class _Judgement:
    """The Verdicts on the states of one recording, with what stays the same between states
    kept from being done again:
      - a tear of a data write leaves the FAT and the directory as the entries it keeps have
        them: bootlogo.bmp's chains are those of the first such tear, and unless the tear
        falls in the first FAT's chain, so is the Verdict;
      - a state whose FAT and directory are those of a state mtools and fsck.fat looked at,
        where mtools read what the first FAT gives, gets the same from them: mtools reads the
        same clusters, fsck.fat reads no file's data;
      - so too for fsck.fat's repair of an unclean state: it reads and writes no file's data
        (the update's writes change no directory below the root), so it leaves the same
        FAT and directory, and bootlogo.bmp's chain in them, for the same FAT and directory."""

    def __init__(self, partition, path, old, new, first_update):
        self.acceptable = _reference(old, first_update)
        self.path, self.old, self.new = path, old, new
        self.folder = os.path.dirname(path)
        self.before = _metadata(partition)
        geometry = _geometry(partition)
        self.data_at, self.cluster = geometry.data_at, geometry.cluster
        # entries kept -> [chain, second, the first chain's clusters, the Verdict of a tear
        # that falls outside them]
        self.tears = {}
        self.tools = {}  # a digest of the FAT and the directory -> fsck.fat's verdict
        # the same digest -> (bootlogo.bmp's chain after the repair, fsck.fat's verdict on it)
        self.repairs = {}

    def _metadata(self, image):
        """The state's own: a FAT32 root directory may grow by a cluster. Where its chain is
        broken, the one before the recording."""
        try:
            return _metadata(image)
        except FatError:
            return self.before

    def verdict(self, state, image):
        metadata = self._metadata(image)
        if state.kind == "torn" and not _overlaps(state.extra[0], metadata):
            return self._tear(state, image)
        chain, second = _through_fats(image)
        by_fat = _content(image, chain)
        key = hashlib.blake2b(b"".join(image[start:end] for start, end in metadata)).digest()
        if key in self.tools:
            by_mtools, clean = by_fat, self.tools[key]
        else:
            by_mtools = _read_with_mtools(self.path, "bootlogo.bmp")
            clean = fsck_is_clean(self.path)
            if by_mtools == by_fat:
                self.tools[key] = clean
        verdict = _judge(self.acceptable, self.old, self.new, chain, second, by_fat, by_mtools,
                         clean)
        if not clean:
            verdict.repair = self._repair(key, image, verdict.logo)
        return verdict

    def _repair(self, key, image, before):
        known = self.repairs.get(key)
        if known is None:
            chain, by_fat, by_mtools, clean = _repair_reads(image, self.folder)
            if by_mtools == by_fat:
                self.repairs[key] = chain, clean
        else:
            chain, clean = known
            by_fat = by_mtools = _content(image, chain)
        return _judge_repair(before, self.old, self.new, chain, by_fat, by_mtools, clean)

    def _tear(self, state, image):
        known = self.tears.get(state.kept)
        if known is None:
            chain, second = _through_fats(image)
            clusters = set() if isinstance(chain, FatError) or chain is ABSENT else set(chain[0])
            known = self.tears[state.kept] = [chain, second, clusters, None]
        chain, second, clusters, untouched = known
        write = state.extra[0]
        first = (write.offset - self.data_at) // self.cluster + 2
        last = (write.offset + len(write.data) - 1 - self.data_at) // self.cluster + 2
        touches = any(c in clusters for c in range(first, last + 1))
        if untouched is not None and not touches:
            return untouched
        by_fat = _content(image, chain)
        verdict = _judge(self.acceptable, self.old, self.new, chain, second, by_fat, by_fat,
                         None)
        if not touches:
            known[3] = verdict
        return verdict


def replay(recording, entries, before, logical_block_size, old, new, seed=0,
           first_update=False):
    """The Tally of every crash state of one recording of a partition: `entries` as within()
    gives them for the partition, `before` the partition when the recording began (bytes, or
    the path of a file that holds them), `old` its logo (None for a first update, which
    first_update declares). Each state is built in the mmap of a scratch file, which mtools and
    fsck.fat read as it is. They look at every state but the tears of data writes, which leave
    the FAT and the directory as the prefix before them has them; a state fsck.fat -n finds
    unclean gets logoflash's repair on a copy, which must leave it clean with the logo it held
    (the Tally's repair_failures list those where it does not). What they told of a FAT and
    directory is taken again for a state that has the same."""
    _reference(old, first_update)
    tally = Tally()
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "partition.img")
        if isinstance(before, (str, os.PathLike)):
            _copy_sparse(before, path)
        else:
            with open(path, "wb") as f:
                f.write(before)
        with open(path, "r+b") as f, mmap.mmap(f.fileno(), 0) as buffer:
            judgement = _Judgement(buffer, path, old, new, first_update)
            for state, image in rebuild_states(entries, buffer, logical_block_size, seed,
                                               in_place=True):
                tally.add(recording, state, judgement.verdict(state, image))
    return tally
