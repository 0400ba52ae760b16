"""Screen pictures as the runner reads them back, and PNG encoding for people to look at them."""

import collections
import dataclasses
import re
import struct
import zlib

from .errors import BoardError


def png(width, height, rows, channels=3, depth=8, palette=None, transparency=None):
    """A PNG of `channels` samples a pixel of `depth` bits (16-bit samples big-endian): 3 for
    RGB, 4 for RGBA, 2 for grey and alpha, 1 for grey or, with `palette` (a list of (r, g, b)),
    indices into it. `rows` holds the packed rows top to bottom, each padded to whole bytes (at
    depths below 8 the first pixel in the high bits). `transparency` is a tRNS chunk's content:
    the alpha of each palette entry, or the one transparent grey or RGB value."""
    stride = (width * channels * depth + 7) // 8
    raw = b"".join(b"\0" + rows[y * stride:(y + 1) * stride] for y in range(height))
    colour_type = 3 if palette is not None else {1: 0, 2: 4, 3: 2, 4: 6}[channels]
    header = struct.pack(">IIBBBBB", width, height, depth, colour_type, 0, 0, 0)
    chunks = _png_chunk(b"IHDR", header)
    if palette is not None:
        chunks += _png_chunk(b"PLTE", b"".join(bytes(colour) for colour in palette))
    if transparency is not None:
        chunks += _png_chunk(b"tRNS", transparency)
    return (b"\x89PNG\r\n\x1a\n" + chunks + _png_chunk(b"IDAT", zlib.compress(raw, 6))
            + _png_chunk(b"IEND", b""))


def _png_chunk(kind, data):
    return (struct.pack(">I", len(data)) + kind + data
            + struct.pack(">I", zlib.crc32(kind + data)))


@dataclasses.dataclass
class Frame:
    """One screen picture: packed 8-bit R, G, B rows. `seen_at` is the time in seconds since the
    watch began at which the poller first saw it (None for a single screendump)."""

    width: int
    height: int
    rgb: bytes
    seen_at: float = None

    @classmethod
    def from_ppm(cls, data, seen_at=None):
        # Exactly one whitespace byte ends the header: the pixels may start with bytes that
        # look like whitespace.
        header = re.match(rb"P6\s+(\d+)\s+(\d+)\s+255\s", data)
        if not header:
            raise BoardError("screendump is not a binary 8-bit PPM")
        width, height = int(header[1]), int(header[2])
        rgb = data[header.end():]
        if len(rgb) != width * height * 3:
            raise BoardError("screendump PPM has the wrong length")
        return cls(width, height, rgb, seen_at)

    def solid_colour(self):
        """The colour 0xRRGGBB when every pixel has it, else None."""
        first = self.rgb[:3]
        if self.rgb == first * (self.width * self.height):
            return int.from_bytes(first, "big")
        return None

    def colours(self):
        """How many pixels have each colour, as a Counter of (r, g, b) tuples."""
        return collections.Counter(zip(self.rgb[0::3], self.rgb[1::3], self.rgb[2::3]))

    def describe(self):
        """A short account for failure messages: size and the most frequent colours."""
        pixels = self.width * self.height
        top = ", ".join(f"{bytes(c).hex()} {100 * n / pixels:.1f}%"
                        for c, n in self.colours().most_common(3))
        return f"{self.width}x{self.height} [{top}]"

    def is_blank_panel(self):
        """True for what the panel shows when no program holds it: the kernel's framebuffer
        console (grey text, if any, on black) or, while no CRTC scans out, QEMU's grey
        "Display output is not active." on black."""
        return set(self.colours()) <= {(0, 0, 0), (0xAA, 0xAA, 0xAA)}

    def same_picture(self, other):
        return (self.width, self.height, self.rgb) == (other.width, other.height, other.rgb)

    def png(self):
        return png(self.width, self.height, self.rgb)

    def save_png(self, path):
        with open(path, "wb") as f:
            f.write(self.png())


def distinct_frames(frames):
    """Frames with consecutive repeats removed: the sequence of pictures as a viewer saw it."""
    result = []
    for frame in frames:
        if not result or not result[-1].same_picture(frame):
            result.append(frame)
    return result
