"""Disks and pictures for logoflash on the emulated board.

A boot disk is a raw image with a GPT, in the disk's own logical block size, whose one partition
is named boot-resource (the GPT name, PARTLABEL: a FAT label holds only 11 characters) and
holds a FAT made with 512-byte sectors. dosfstools makes the FAT, mtools fills it and reads it
back on the host; the GPT is written here, since no host tool lays one out in 4096-byte sectors
without a loop device.

    disk = make_boot_disk("out/boot.img", {"bootlogo.bmp": old_logo})
    ... the board runs logoflash on it ...
    logo = disk.read("bootlogo.bmp")

The pictures are what the scenarios feed to logoflash (PNG files made here) and what they read
back (the BMP files it writes), with a BMP to PNG conversion for people to look at.
"""

import dataclasses
import os
import struct
import subprocess
import tempfile
import uuid
import zlib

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


# ---------------------------------------------------------------------------------------------
# Disks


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


def make_boot_disk(path, files, logical_block_size=512, partition_mib=8):
    """Writes a disk image to `path`: 1 MiB for the GPT, the boot resource partition of
    `partition_mib` MiB, 1 MiB for the backup GPT. The partition's FAT holds `files` (name ->
    bytes) at its top. Returns the BootDisk."""
    partition = _make_fat(partition_mib, files)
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
        subprocess.run(["mkfs.vfat", "-C", "-S", "512", "-n", "BOOTRES", image,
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


# ---------------------------------------------------------------------------------------------
# Pictures


def png(width, height, rows, channels=3):
    """A PNG of 8-bit RGB (channels 3) or RGBA (channels 4) pixels; `rows` holds the packed
    rows top to bottom."""
    stride = width * channels
    raw = b"".join(b"\0" + rows[y * stride:(y + 1) * stride] for y in range(height))
    colour_type = {3: 2, 4: 6}[channels]
    header = struct.pack(">IIBBBBB", width, height, 8, colour_type, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + _png_chunk(b"IHDR", header)
            + _png_chunk(b"IDAT", zlib.compress(raw, 6)) + _png_chunk(b"IEND", b""))


def _png_chunk(kind, data):
    return (struct.pack(">I", len(data)) + kind + data
            + struct.pack(">I", zlib.crc32(kind + data)))


def quadrants(width, height, colours, channels=3):
    """Packed rows of a picture in four quadrants: colours (top left, top right, bottom left,
    bottom right), each a bytes value of `channels` bytes."""
    left, right = width // 2, width - width // 2
    top = (colours[0] * left + colours[1] * right) * (height // 2)
    bottom = (colours[2] * left + colours[3] * right) * (height - height // 2)
    return top + bottom


def bmp(width, height, rgb):
    """A 24-bit uncompressed BMP of packed 8-bit R, G, B rows given top to bottom."""
    stride = (width * 3 + 3) & ~3
    pixels = bytearray()
    for y in reversed(range(height)):
        row = bytearray(rgb[y * width * 3:(y + 1) * width * 3])
        row[0::3], row[2::3] = row[2::3], row[0::3]
        pixels += row.ljust(stride, b"\0")
    header = struct.pack("<2sIHHIIiiHHIIiiII", b"BM", 54 + len(pixels), 0, 0, 54, 40, width,
                         height, 1, 24, 0, len(pixels), 2835, 2835, 0, 0)
    return header + bytes(pixels)


@dataclasses.dataclass
class Bmp:
    """The header fields of a BMP file logoflash wrote, and its pixels as packed 8-bit R, G, B
    rows top to bottom (for 24- and 32-bit uncompressed files, else None)."""

    width: int
    height: int
    bpp: int
    compression: int
    rgb: bytes

    def pixel(self, x, y):
        at = (y * self.width + x) * 3
        return tuple(self.rgb[at:at + 3])

    def png(self):
        return png(self.width, self.height, self.rgb)


def read_bmp(data):
    """Reads a bottom-up BMP with a BITMAPINFOHEADER, as FreeImage writes them."""
    if data[:2] != b"BM":
        raise ValueError("not a BMP file")
    pixels_at, = struct.unpack_from("<I", data, 10)
    width, height, _, bpp, compression = struct.unpack_from("<iiHHI", data, 18)
    rgb = None
    if bpp in (24, 32) and compression == 0:
        size = bpp // 8
        stride = (width * size + 3) & ~3
        rgb = bytearray()
        for y in reversed(range(height)):
            row = data[pixels_at + y * stride:pixels_at + y * stride + width * size]
            packed = bytearray(width * 3)
            # BMP pixels are stored blue, green, red (and alpha for 32 bits).
            packed[0::3], packed[1::3], packed[2::3] = row[2::size], row[1::size], row[0::size]
            rgb += packed
        rgb = bytes(rgb)
    return Bmp(width, height, bpp, compression, rgb)
