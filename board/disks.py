"""Boot disks for logoflash on the emulated board.

A boot disk is a raw image with a GPT, in the disk's own logical block size, whose one partition
is named boot-resource (the GPT name, PARTLABEL: a FAT label holds only 11 characters) and
holds a FAT made with 512-byte sectors. dosfstools makes the FAT, mtools fills it and reads it
back on the host; the GPT is written here, since no host tool lays one out in 4096-byte sectors
without a loop device.

    disk = make_boot_disk("out/boot.img", {"bootlogo.bmp": old_logo})
    ... the board runs logoflash on it ...
    logo = disk.read("bootlogo.bmp")
"""

import dataclasses
import os
import struct
import subprocess
import tempfile
import uuid
import zlib

from . import paths

MIB = 1024 * 1024
PARTITION_NAME = "boot-resource"

# Fixed identifiers keep the images reproducible.
DISK_GUID = uuid.UUID("6c6f676f-666c-6173-6800-000000000001")
PARTITION_GUID = uuid.UUID("6c6f676f-666c-6173-6800-000000000002")
BASIC_DATA_GUID = uuid.UUID("ebd0a0a2-b9e5-4433-87c0-68b6b72699c7")
GPT_ENTRIES = 128
GPT_ENTRY_SIZE = 128

# mtools refuses an image whose FAT geometry looks unusual to it unless told not to check.
MTOOLS_ENV = dict(os.environ, MTOOLS_SKIP_CHECK="1")


@dataclasses.dataclass
class BootDisk:
    """A disk image made by make_boot_disk: the boot resource partition's FAT starts `offset`
    bytes into the file at `path`."""

    path: str
    offset: int
    logical_block_size: int

    def _image(self):
        return f"{self.path}@@{self.offset}"

    def files(self):
        """The names of the files at the top of the FAT, in lower case, sorted."""
        listing = subprocess.run(["mdir", "-b", "-i", self._image(), "::"], env=MTOOLS_ENV,
                                 check=True, capture_output=True, text=True).stdout
        return sorted(line.rsplit("/", 1)[-1].lower() for line in listing.split())

    def read(self, name):
        """The bytes of the file `name` at the top of the FAT."""
        with tempfile.TemporaryDirectory() as folder:
            copy = os.path.join(folder, "copy")
            subprocess.run(["mcopy", "-n", "-i", self._image(), "::" + name, copy],
                           env=MTOOLS_ENV, check=True, capture_output=True)
            with open(copy, "rb") as f:
                return f.read()


    def fat(self):
        """The bytes of the boot resource partition: its whole FAT, as the guest left it."""
        with open(self.path, "rb") as f:
            f.seek(self.offset)
            return f.read(os.path.getsize(self.path) - 2 * MIB)


def make_boot_disk(path, files, logical_block_size=512, partition_mib=8):
    """Writes a disk image to `path`: 1 MiB for the GPT, the boot resource partition of
    `partition_mib` MiB, 1 MiB for the backup GPT. The partition's FAT holds `files` (name ->
    bytes) at its top. Returns the BootDisk."""
    return boot_disk_with_fat(path, _make_fat(partition_mib, files), logical_block_size)


def boot_disk_with_fat(path, partition, logical_block_size=512):
    """Writes a disk image to `path` laid out as make_boot_disk does, whose boot resource
    partition holds the bytes `partition` (a FAT, e.g. another BootDisk's). Returns the
    BootDisk."""
    disk_size = 2 * MIB + len(partition)
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    with open(path, "wb") as f:
        f.truncate(disk_size)
        for offset, data in _gpt(disk_size, logical_block_size, MIB, len(partition)):
            f.seek(offset)
            f.write(data)
        f.seek(MIB)
        f.write(partition)
    return BootDisk(path, MIB, logical_block_size)


def _make_fat(size_mib, files):
    with tempfile.TemporaryDirectory() as folder:
        image = os.path.join(folder, "fat.img")
        subprocess.run([paths.system_tool("mkfs.vfat"), "-C", "-S", "512", "-n", "BOOTRES", image,
                        str(size_mib * 1024)], check=True, capture_output=True)
        for name, data in files.items():
            source = os.path.join(folder, "file")
            with open(source, "wb") as f:
                f.write(data)
            subprocess.run(["mcopy", "-i", image, source, "::" + name], env=MTOOLS_ENV,
                           check=True, capture_output=True)
        with open(image, "rb") as f:
            return f.read()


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
