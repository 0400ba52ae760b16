"""Pictures for and from logoflash: the test images the scenarios feed it (quadrants of
colours, BMP files) and the BMP files it writes, read back."""

import dataclasses
import struct

from .frames import png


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
