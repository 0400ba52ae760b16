"""The write log of a recorded disk: the dm-log-writes format, as QEMU's blklogwrites block
driver writes it for a disk attached with a volatile write cache (machine.RecordedDisk). It holds
every completed write with its data, and every flush, in completion order.

    entries = within(read_log("update.log"), partition_offset, partition_size)
"""

import dataclasses
import os
import struct

from .disks import data_extents

WRITE_LOG_MAGIC = 0x6A736677736872
FLUSH_FLAG = 1 << 0
FUA_FLAG = 1 << 1
DISCARD_FLAG = 1 << 2


class LogError(Exception):
    """The log is not in the dm-log-writes format, or holds a request the crash states do not
    model."""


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
    for at, stop in data_extents(f.fileno()):
        while at < stop:
            piece = os.pread(f.fileno(), min(stop - at, 1 << 20), at)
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
                raise LogError(f"{path} holds a discard, which the crash states do not model")
            if number >= first and sectors:
                data = os.pread(f.fileno(), sectors * sector, at)
                if len(data) < sectors * sector:
                    raise LogError(f"{path} ends inside the data of record {number}")
                entries.append(Write(start * sector, data))
            at += sectors * sector
            if number >= first and flags & (FLUSH_FLAG | FUA_FLAG):
                entries.append(Flush())
    return entries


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
