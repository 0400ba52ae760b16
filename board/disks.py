"""Boot disks for logoflash on the emulated board.

A boot disk is a raw image with a GPT, in the disk's own logical block size, whose one partition
is named boot-resource (the GPT name, PARTLABEL: a FAT label holds only 11 characters) and
holds a FAT made with 512-byte sectors: FAT12, 16 or 32, with the cluster size asked for, and
other files beside the logo when asked. dosfstools makes the FAT, mtools fills it and reads it
back on the host; the GPT is written here, since no host tool lays one out in 4096-byte sectors
without a loop device.

    disk = make_boot_disk("out/boot.img", {"bootlogo.bmp": old_logo})
    ... the board runs logoflash on it ...
    logo = disk.read("bootlogo.bmp")
"""

import dataclasses
import mmap
import os
import shutil
import struct
import subprocess
import tempfile
import uuid
import zlib

from . import fat, paths

MIB = 1024 * 1024
PARTITION_NAME = "boot-resource"

# Fixed identifiers keep the images reproducible.
DISK_GUID = uuid.UUID("6c6f676f-666c-6173-6800-000000000001")
PARTITION_GUID = uuid.UUID("6c6f676f-666c-6173-6800-000000000002")
BASIC_DATA_GUID = uuid.UUID("ebd0a0a2-b9e5-4433-87c0-68b6b72699c7")
GPT_ENTRIES = 128
GPT_ENTRY_SIZE = 128
# Images are copied in pieces of this many bytes.
CHUNK = MIB

# mtools refuses an image whose FAT geometry looks unusual to it unless told not to check.
MTOOLS_ENV = dict(os.environ, MTOOLS_SKIP_CHECK="1")


@dataclasses.dataclass
class BootDisk:
    """A disk image made by make_boot_disk: the boot resource partition's FAT, `partition_size`
    bytes, starts `offset` bytes into the file at `path`."""

    path: str
    offset: int
    logical_block_size: int
    partition_size: int

    def _image(self):
        return f"{self.path}@@{self.offset}"

    def files(self):
        """The names of the files and folders at the top of the FAT, in lower case, sorted."""
        listing = subprocess.run(["mdir", "-b", "-i", self._image(), "::"], env=MTOOLS_ENV,
                                 check=True, capture_output=True, text=True).stdout
        # mdir -b ends a folder's path with a slash.
        return sorted(line.rstrip("/").rsplit("/", 1)[-1].lower() for line in listing.split())

    def read(self, name):
        """The bytes of the file `name` at the top of the FAT. Raises OSError when mtools
        cannot read it."""
        data = read_with_mtools(self._image(), name)
        if data is None or data is ABSENT:
            raise OSError(f"mtools reads no {name} on {self.path}")
        return data

    def is_clean(self):
        """True when fsck.fat -n finds nothing to mend in the boot resource partition."""
        with tempfile.TemporaryDirectory() as folder:
            copy = os.path.join(folder, "partition.img")
            self.save_partition(copy)
            return fsck_is_clean(copy)

    def fat(self):
        """The bytes of the boot resource partition: its whole FAT, as the guest left it."""
        with open(self.path, "rb") as f:
            f.seek(self.offset)
            return f.read(self.partition_size)

    def put_partition(self, partition):
        """Writes `partition` (bytes-like, or the path of a file that holds them) over the boot
        resource partition."""
        with open(self.path, "r+b") as f:
            f.seek(self.offset)
            if isinstance(partition, (str, os.PathLike)):
                with open(partition, "rb") as source:
                    shutil.copyfileobj(source, f, CHUNK)
            else:
                f.write(partition)

    def save_partition(self, path):
        """Writes the boot resource partition as it is now to the file `path`, leaving holes
        where it holds zeros."""
        with open(self.path, "rb") as source, open(path, "wb") as copy:
            source.seek(self.offset)
            copy.truncate(self.partition_size)
            _write_sparse(copy, 0, _chunks(source, self.partition_size))


class _Absent:
    def __repr__(self):
        return "ABSENT"


# What read_with_mtools gives for a file the FAT does not hold.
ABSENT = _Absent()


def read_with_mtools(image, name):
    """The bytes of the file `name` at the top of the FAT in the file `image` ("PATH@@OFFSET"
    for one that starts OFFSET bytes into PATH) as mtools reads them; ABSENT when mtools finds
    no such file, None when it cannot read it otherwise."""
    with tempfile.TemporaryDirectory() as folder:
        copy = os.path.join(folder, "copy")
        done = subprocess.run(["mcopy", "-n", "-i", image, "::" + name, copy], env=MTOOLS_ENV,
                              capture_output=True)
        if done.returncode != 0 or not os.path.exists(copy):
            return ABSENT if b"not found" in done.stderr else None
        with open(copy, "rb") as f:
            return f.read()


def fsck_is_clean(image):
    """True when fsck.fat -n finds nothing to mend in the FAT in the file `image`."""
    return subprocess.run([paths.system_tool("fsck.fat"), "-n", image],
                          capture_output=True).returncode == 0


def data_extents(fd):
    """(start, end) of each part of the open file `fd` that is not a hole, in order."""
    at, end = 0, os.fstat(fd).st_size
    while at < end:
        try:
            at = os.lseek(fd, at, os.SEEK_DATA)
        except OSError:  # ENXIO: holes up to the end
            return
        stop = os.lseek(fd, at, os.SEEK_HOLE)
        yield at, stop
        at = stop


def copy_sparse(source, destination):
    """Copies the file `source` to `destination`, its holes left holes."""
    with open(source, "rb") as f, open(destination, "wb") as copy:
        copy.truncate(os.fstat(f.fileno()).st_size)
        for at, stop in data_extents(f.fileno()):
            while at < stop:
                at += os.copy_file_range(f.fileno(), copy.fileno(), stop - at, at, at)


def make_boot_disk(path, files, logical_block_size=512, partition_mib=8, fat_bits=None,
                   cluster_kib=None, scattered_kib=None):
    """Writes a disk image to `path`: 1 MiB for the GPT, the boot resource partition of
    `partition_mib` MiB, 1 MiB for the backup GPT. The partition's FAT is made as make_fat
    makes it. Returns the BootDisk."""
    with tempfile.TemporaryDirectory() as folder:
        image = os.path.join(folder, "fat.img")
        make_fat(image, partition_mib, files, fat_bits, cluster_kib, scattered_kib)
        size = os.path.getsize(image)
        with open(image, "rb") as source:
            return _write_disk(path, size, logical_block_size, _chunks(source, size))


def boot_disk_with_fat(path, partition, logical_block_size=512):
    """Writes a disk image to `path` laid out as make_boot_disk does, whose boot resource
    partition holds the bytes `partition` (a FAT, e.g. another BootDisk's). Returns the
    BootDisk."""
    pieces = (bytes(partition[at:at + CHUNK]) for at in range(0, len(partition), CHUNK))
    return _write_disk(path, len(partition), logical_block_size, pieces)


def make_fat(path, size_mib, files, fat_bits=None, cluster_kib=None, scattered_kib=None):
    """Writes to `path` (in place of any file there) a FAT of `size_mib` MiB with 512-byte
    sectors: FAT12, 16 or 32 as `fat_bits` asks and clusters of `cluster_kib` KiB (mkfs.vfat's
    choice for either when None). It holds `files` (name -> bytes; a name may lie in folders,
    "notes/a.txt"), in their order. With `scattered_kib`, the free room is then filled, with
    one large file FILL.BIN and files of one cluster each in the folder SCATTER, and every other
    of those deleted: what is left free is about `scattered_kib` KiB in holes of one cluster,
    where the next file that grows has to go in pieces."""
    command = [paths.system_tool("mkfs.vfat"), "-C", "-S", "512", "-n", "BOOTRES"]
    if fat_bits:
        command += ["-F", str(fat_bits)]
    if cluster_kib:
        command += ["-s", str(cluster_kib * 2)]
    if os.path.exists(path):
        os.remove(path)  # mkfs.vfat -C makes the file and refuses one that is there
    subprocess.run(command + [path, str(size_mib * 1024)], check=True, capture_output=True)
    with tempfile.TemporaryDirectory() as folder:
        folders = set()
        for name, data in files.items():
            parts = name.split("/")[:-1]
            for inside in ("/".join(parts[:depth]) for depth in range(1, len(parts) + 1)):
                if inside not in folders:
                    _mtools(path, "mmd", "::" + inside)
                    folders.add(inside)
            source = os.path.join(folder, "file")
            with open(source, "wb") as f:
                f.write(data)
            _mtools(path, "mcopy", source, "::" + name)
        if scattered_kib:
            _scatter_free_room(path, folder, scattered_kib)


def _scatter_free_room(image, folder, room_kib):
    with open(image, "rb") as f, mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) as fat_bytes:
        cluster = fat.geometry(fat_bytes).cluster
    holes = -(-room_kib * 1024 // cluster)
    small = 2 * holes
    # SCATTER's entries (with "." and "..") take clusters of their own; one more is a margin
    # for what the root directory may need.
    directory = -(-(small + 2) * 32 // cluster)
    filler = _free_bytes(image) // cluster - small - directory - 1
    if filler < 0:
        raise ValueError(f"{image} has no room for {small} files of one cluster")
    if filler:
        source = os.path.join(folder, "FILL.BIN")
        with open(source, "wb") as f:
            f.truncate(filler * cluster)
        _mtools(image, "mcopy", source, "::FILL.BIN")
    _mtools(image, "mmd", "::SCATTER")
    names = [f"F{number:05d}" for number in range(small)]
    for number, name in enumerate(names):
        with open(os.path.join(folder, name), "wb") as f:
            f.write(number.to_bytes(4, "little") * (cluster // 4))
    _mtools(image, "mcopy", *(os.path.join(folder, name) for name in names), "::SCATTER/")
    _mtools(image, "mdel", *(f"::SCATTER/{name}" for name in names[1::2]))


def _free_bytes(image):
    listing = subprocess.run(["mdir", "-i", image, "::"], env=MTOOLS_ENV, check=True,
                             capture_output=True, text=True).stdout
    free = next(line for line in listing.splitlines() if line.endswith("bytes free"))
    return int(free.removesuffix("bytes free").replace(" ", ""))


def _mtools(image, tool, *arguments):
    subprocess.run([tool, "-i", image, *arguments], env=MTOOLS_ENV, check=True,
                   capture_output=True)


def _chunks(f, size):
    """The next `size` bytes of the file `f`, in pieces of at most CHUNK bytes."""
    while size > 0:
        piece = f.read(min(size, CHUNK))
        if not piece:
            raise OSError(f"{f.name} ends {size} bytes early")
        size -= len(piece)
        yield piece


def _write_sparse(f, at, pieces):
    """Writes the pieces (bytes) one after the other into the open file `f` from `at` on,
    seeking over pieces of zeros: in a file made by truncate they stay holes."""
    for piece in pieces:
        if piece.count(0) != len(piece):
            f.seek(at)
            f.write(piece)
        at += len(piece)


def _write_disk(path, partition_size, logical_block_size, pieces):
    disk_size = 2 * MIB + partition_size
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    with open(path, "wb") as f:
        f.truncate(disk_size)
        for offset, data in _gpt(disk_size, logical_block_size, MIB, partition_size):
            f.seek(offset)
            f.write(data)
        _write_sparse(f, MIB, pieces)
    return BootDisk(path, MIB, logical_block_size, partition_size)


def _gpt(disk_size, sector, partition_offset, partition_size):
    """(offset, bytes) pieces of a GPT with one partition: the protective MBR, the primary
    header and entries at the start, the backup entries and header at the end."""
    sectors = disk_size // sector
    entry_sectors = GPT_ENTRIES * GPT_ENTRY_SIZE // sector
    first = partition_offset // sector
    last = first + partition_size // sector - 1
    entries = struct.pack("<16s16sQQQ72s", BASIC_DATA_GUID.bytes_le, PARTITION_GUID.bytes_le,
                          first, last, 0, PARTITION_NAME.encode("utf-16-le"))
    entries = entries.ljust(GPT_ENTRIES * GPT_ENTRY_SIZE, b"\0")

    def header(current, backup, entries_at):
        fields = [b"EFI PART", 0x10000, 92, 0, 0, current, backup, 2 + entry_sectors,
                  sectors - 2 - entry_sectors, DISK_GUID.bytes_le, entries_at, GPT_ENTRIES,
                  GPT_ENTRY_SIZE, zlib.crc32(entries)]
        layout = "<8sIIIIQQQQ16sQIII"
        fields[3] = zlib.crc32(struct.pack(layout, *fields))
        return struct.pack(layout, *fields)

    protective = bytearray(512)
    protective[446:462] = struct.pack("<B3sB3sII", 0, b"\x00\x02\x00", 0xEE, b"\xff\xff\xff",
                                      1, min(sectors - 1, 0xFFFFFFFF))
    protective[510:512] = b"\x55\xaa"
    backup_entries = sectors - 1 - entry_sectors
    return [
        (0, bytes(protective)),
        (sector, header(1, sectors - 1, 2)),
        (2 * sector, entries),
        (backup_entries * sector, entries),
        ((sectors - 1) * sector, header(sectors - 1, 1, backup_entries)),
    ]
