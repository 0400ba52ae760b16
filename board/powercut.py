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
is read back three ways: bootlogo.bmp through the first FAT as a bootloader reads it
(read_logo), bootlogo.bmp with mtools, and fsck.fat -n.

    entries = within(read_log("update.log"), partition_offset, partition_size)
    tally = Tally()
    replay("direct 1", entries, partition_before, 512, old_logo, new_logo, tally)
    print("\n".join(tally.table()))
"""

import dataclasses
import itertools
import os
import random
import struct
import subprocess
import tempfile

from . import paths

WRITE_LOG_MAGIC = 0x6A736677736872
FLUSH_FLAG = 1 << 0
FUA_FLAG = 1 << 1
DISCARD_FLAG = 1 << 2

# Epochs of at most this many writes are replayed in every subset; larger ones are sampled.
EXHAUSTIVE_WRITES = 10
SAMPLED_SUBSETS = 200

MTOOLS_ENV = dict(os.environ, MTOOLS_SKIP_CHECK="1")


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


def read_log(path):
    """The writes and flushes of a dm-log-writes log, in the order it holds them; none for a
    file of zeros. A FUA write counts as a write followed by a flush of it."""
    with open(path, "rb") as f:
        log = f.read()
    magic, version, count, sector = struct.unpack_from("<QQQI", log, 0)
    if magic == 0 and not log.strip(b"\0"):
        return []  # blklogwrites writes the super block with the first entry
    if magic != WRITE_LOG_MAGIC or version != 1:
        raise LogError(f"{path} is not a dm-log-writes log")
    entries = []
    at = sector
    for _ in range(count):
        start, sectors, flags, _ = struct.unpack_from("<QQQQ", log, at)
        at += sector
        if flags & DISCARD_FLAG:
            raise LogError(f"{path} holds a discard, which the replay does not model")
        if sectors:
            entries.append(Write(start * sector, log[at:at + sectors * sector]))
            at += sectors * sector
        if flags & (FLUSH_FLAG | FUA_FLAG):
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


def rebuild_states(entries, before, logical_block_size, seed):
    """(state, image) for every crash state, the image being `before` with the state's writes
    on it. The image is one buffer that advances through the log (the states come ordered by
    what they keep) and takes each state's extra writes until the next state is asked for: use
    it before asking for the next."""
    image = bytearray(before)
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


@dataclasses.dataclass
class _Geometry:
    sector: int
    cluster: int  # bytes
    fat_at: int  # bytes from the partition's start
    root_at: int
    root_entries: int
    data_at: int
    clusters: int
    bits: int  # 12 or 16


def _geometry(partition):
    sector, per_cluster, reserved, fats, root_entries, small_total = struct.unpack_from(
        "<HBHBHH", partition, 11)
    fat_sectors, = struct.unpack_from("<H", partition, 22)
    large_total, = struct.unpack_from("<I", partition, 32)
    if sector not in (512, 1024, 2048, 4096) or not per_cluster or not fats or not fat_sectors:
        raise FatError("no FAT boot sector")
    root_sectors = (root_entries * 32 + sector - 1) // sector
    data_sector = reserved + fats * fat_sectors + root_sectors
    clusters = ((small_total or large_total) - data_sector) // per_cluster
    if clusters >= 65525:
        raise FatError("a FAT32 partition, which this reader does not follow")
    bits = 12 if clusters < 4085 else 16
    return _Geometry(sector, sector * per_cluster, reserved * sector,
                     (reserved + fats * fat_sectors) * sector, root_entries,
                     data_sector * sector, clusters, bits)


def _next_cluster(partition, geometry, cluster):
    """The first FAT's entry for `cluster`."""
    if geometry.bits == 12:
        pair, = struct.unpack_from("<H", partition, geometry.fat_at + cluster * 3 // 2)
        return pair >> 4 if cluster & 1 else pair & 0xFFF
    return struct.unpack_from("<H", partition, geometry.fat_at + cluster * 2)[0]


def _end_of_chain(geometry):
    return 0xFF8 if geometry.bits == 12 else 0xFFF8


def _chain(partition, geometry, first, length):
    """The data of the chain from `first` on, which must end after exactly `length` bytes'
    worth of clusters, each cluster in it once."""
    clusters = []
    cluster = first
    for _ in range(-(-length // geometry.cluster)):
        if not 2 <= cluster < geometry.clusters + 2:
            raise FatError(f"chain reaches cluster {cluster:#x} after {len(clusters)} clusters")
        clusters.append(cluster)
        cluster = _next_cluster(partition, geometry, cluster)
    if cluster < _end_of_chain(geometry):
        raise FatError(f"chain goes on past the file's {length} bytes")
    if len(set(clusters)) != len(clusters):
        raise FatError("chain runs in a loop")
    view = memoryview(partition)
    starts = (geometry.data_at + (c - 2) * geometry.cluster for c in clusters)
    return b"".join(view[at:at + geometry.cluster] for at in starts)[:length]


def root_entry_at(partition, name):
    """The offset in `partition` of the first live short entry `name` (8.3, blank-padded, no
    dot) at the top of its FAT, or None when there is none."""
    geometry = _geometry(partition)
    for at in range(geometry.root_at, geometry.root_at + geometry.root_entries * 32, 32):
        entry = partition[at:at + 32]
        if entry[0] == 0:
            return None
        if entry[0] != 0xE5 and entry[11] & 0x0F != 0x0F and entry[:11] == name:
            return at
    return None


def read_logo(partition, name=b"BOOTLOGOBMP"):
    """The file `name` (as root_entry_at takes it) at the top of the FAT in `partition`, read
    as a bootloader reads it: the first live short entry of that name, its chain in the first
    FAT, exactly as many clusters as its size asks for and then the end of the chain. Raises
    FatError when that does not hold."""
    at = root_entry_at(partition, name)
    if at is None:
        raise FatError(f"no entry {name.decode()}")
    attributes = partition[at + 11]
    if attributes & 0x18:
        raise FatError(f"{name.decode()} is not a file (attributes {attributes:#x})")
    first, size = struct.unpack_from("<HI", partition, at + 26)
    if size == 0:
        return b""
    return _chain(partition, _geometry(partition), first, size)


def read_with_mtools(partition_path, name="bootlogo.bmp"):
    """The file's bytes as mtools reads them, or None when it cannot."""
    with tempfile.TemporaryDirectory() as folder:
        copy = os.path.join(folder, "copy")
        done = subprocess.run(["mcopy", "-n", "-i", partition_path, "::" + name, copy],
                              env=MTOOLS_ENV, capture_output=True)
        if done.returncode != 0 or not os.path.exists(copy):
            return None
        with open(copy, "rb") as f:
            return f.read()


def fsck_is_clean(partition_path):
    """True when fsck.fat -n finds nothing to mend."""
    return subprocess.run([paths.system_tool("fsck.fat"), "-n", partition_path],
                          capture_output=True).returncode == 0


# ---------------------------------------------------------------------------------------------
# Classifying the states


@dataclasses.dataclass
class Verdict:
    logo: str  # "old", "new" or "neither"
    why: str  # for "neither": what the reads saw
    fsck_clean: bool  # None when fsck.fat and mtools did not look


def classify(partition, old, new, folder, cross_check=True):
    """Which logo the partition's bootlogo.bmp is by the first FAT and, with cross_check, by
    mtools too, which must agree; and whether fsck.fat -n finds it clean. `folder` holds the
    scratch image for the two tools."""
    try:
        by_fat = read_logo(partition)
        why = "the first FAT's chain holds neither logo"
    except FatError as error:
        by_fat, why = None, str(error)
    by_mtools, clean = by_fat, None
    if cross_check:
        path = os.path.join(folder, "partition.img")
        with open(path, "wb") as f:
            f.write(partition)
        by_mtools = read_with_mtools(path)
        clean = fsck_is_clean(path)
    for logo, content in (("old", old), ("new", new)):
        if by_fat == content and by_mtools == content:
            return Verdict(logo, "", clean)
    if by_fat in (old, new):
        why = "mtools reads another file than the first FAT's chain holds"
    return Verdict("neither", why, clean)


@dataclasses.dataclass
class Tally:
    """Crash states per class and what their logo was."""

    COLUMNS = ("states", "old", "new", "neither", "fsck run", "fsck clean")

    counts: dict = dataclasses.field(default_factory=dict)
    failures: list = dataclasses.field(default_factory=list)  # (recording, label, why)

    def add(self, recording, state, verdict):
        row = self.counts.setdefault(state.kind, dict.fromkeys(self.COLUMNS, 0))
        row["states"] += 1
        row[verdict.logo] += 1
        if verdict.fsck_clean is not None:
            row["fsck run"] += 1
            row["fsck clean"] += verdict.fsck_clean
        if verdict.logo == "neither":
            self.failures.append((recording, state.label, verdict.why))

    def table(self):
        """The counts as lines of text, one class a line and a total."""
        lines = ["class   " + "".join(f"{c:>11}" for c in self.COLUMNS)]
        total = dict.fromkeys(self.COLUMNS, 0)
        for kind in ("prefix", "subset", "torn"):
            row = self.counts.get(kind, total)
            lines.append(f"{kind:<8}" + "".join(f"{row[c]:>11}" for c in self.COLUMNS))
            total = {c: total[c] + row[c] for c in self.COLUMNS}
        lines.append("total   " + "".join(f"{total[c]:>11}" for c in self.COLUMNS))
        return lines

    def merge(self, other):
        for kind, row in other.counts.items():
            mine = self.counts.setdefault(kind, dict.fromkeys(self.COLUMNS, 0))
            for column, count in row.items():
                mine[column] += count
        self.failures += other.failures


def replay(recording, entries, before, logical_block_size, old, new, seed=0):
    """The Tally of every crash state of one recording of a partition: `entries` as within()
    gives them for the partition, `before` the partition when the recording began. mtools and
    fsck.fat look at every state but the tears of data writes, which leave the FAT and the
    directory as the prefix before them has them."""
    tally = Tally()
    metadata_end = _geometry(before).data_at
    with tempfile.TemporaryDirectory() as folder:
        for state, image in rebuild_states(entries, before, logical_block_size, seed):
            cross_check = state.kind != "torn" or state.extra[0].offset < metadata_end
            tally.add(recording, state, classify(image, old, new, folder, cross_check))
    return tally
