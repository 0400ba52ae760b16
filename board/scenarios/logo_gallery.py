"""The gallery: every logo that logoflash writes is one that the board's bootloader draws. Each
row of the table is an input image made here, put through logoflash, written onto the boot
resource partition and booted through U-Boot (cache/u-boot/u-boot.bin, on the bochs panel); the
panel, read while U-Boot holds the logo up, must be the partition's bootlogo.bmp centred on
black, every pixel (bootloader.expect_logo_shown), and the logo must have the row's depth.

logoflash takes its 24-bit rule from the kernel's release: after 4.x no logo is 32 bits (8 or
24), on 4.x a 32-bit picture stays 32 bits, which U-Boot draws with CONFIG_BMP_32BPP. No 4.x
kernel runs on the board, so most rows run logoflash's own conversion on the host: its test
build with the board's probes stood in (the panel 1024x600, the release, the stand-in tools of
logoflash/tests over a folder for the partition, /run and /mnt bound in a private mount
namespace), for the board kernel's release and for 4.9.170. The folder's bootlogo.bmp after the
run goes onto a disk that U-Boot boots. The rows "on the board" run logoflash on the emulated
board, one update after the other on one disk, each logo booted through U-Boot before the next
update. An input that logoflash refuses leaves the old logo, which U-Boot still draws.

A second table puts BMPs straight onto the partition, for the bootloader's own handling: a
top-down BMP is drawn as its bottom-up twin is; a depth or a compression that U-Boot does not
draw is refused with its error line, the script says "uboot: no logo" and the panel stays black.

The boots run a few at a time; each row's lines are printed in the table's order."""

import concurrent.futures
import dataclasses
import functools
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time

import board
from board import PANEL, builds, disks, paths, pictures
from board.frames import png
from board.logo import COLOUR_PALETTE, expect_logo_shown, through_uboot

# The small pictures are of odd sizes, so that every row of every depth is padded.
SMALL = (65, 47)
BIG = (1280, 720)
OLD_KERNEL = "4.9.170"
# Where a row runs logoflash: on the host for the board kernel's release or for OLD_KERNEL, or
# on the emulated board.
BOARD_KERNEL = "the board's kernel"
ON_BOARD = "the board"
# The logo on every partition before logoflash runs: 8 bits, a colour palette, 333x201.
OLD_SIZE = (333, 201)
# ImageMagick's convert as Debian installs it (scripts/setup.sh), for the formats that the
# standard library does not write.
CONVERT = "/usr/bin/convert"
# How long one run of logoflash may take, on the host or on the board.
LOGOFLASH_SECONDS = 180


@dataclasses.dataclass
class Update:
    """A row: logoflash -n `image` `arguments` where `kernel` says. `depth` is the bits a pixel
    of the logo it writes; None when it refuses the input, with `status` its exit status and
    `refusal` the line that tells why (or the start of one that perror ends with the error's
    text)."""

    image: str
    depth: int = None
    arguments: str = ""
    kernel: str = BOARD_KERNEL
    refusal: str = ""
    status: int = 0

    def label(self):
        command = " ".join(filter(None, [self.image, self.arguments]))
        return f"{command} on {self.kernel}"


# The rule's rows come in pairs: the board's kernel (8 or 24 bits) and 4.9.170 (32 bits for a
# picture with transparency).
TRANSPARENT = ["grey1-trns.png", "grey2-trns.png", "grey4-trns.png", "grey8-trns.png",
               "palette1-trns.png", "palette2-trns.png", "palette4-trns.png",
               "palette8-trns.png", "grey-alpha.png", "rgb-trns.png", "rgba.png",
               "transparent.gif", "rgba.tif", "rgba.tga", "32.bmp"]
UPDATES = [
    *[Update(f"grey{depth}.png", 8) for depth in (1, 2, 4, 8)],
    Update("grey16.png", 24),
    *[Update(f"palette{depth}.png", 24) for depth in (1, 2, 4, 8)],
    Update("grey16-trns.png", 24),
    Update("rgb.png", 24), Update("rgb16.png", 24), Update("rgba16.png", 24),
    Update("colour.jpg", 24), Update("grey.jpg", 8), Update("cmyk.jpg", 24),
    Update("opaque.gif", 24), Update("rgb.tif", 24),
    Update("8.bmp", 24), Update("16.bmp", 24), Update("24.bmp", 24),
    Update("rgb.tga", 24), Update("bilevel.pbm", 8), Update("picture.jp2", 24),
    *[Update(image, 24) for image in TRANSPARENT],
    *[Update(image, 32, kernel=OLD_KERNEL) for image in TRANSPARENT],
    # Pictures without transparency, and those of 16-bit samples (always 24 bits), are the same
    # on 4.x.
    Update("rgb.png", 24, kernel=OLD_KERNEL), Update("grey8.png", 8, kernel=OLD_KERNEL),
    Update("palette8.png", 24, kernel=OLD_KERNEL), Update("rgba16.png", 24, kernel=OLD_KERNEL),
    Update("grey16-trns.png", 24, kernel=OLD_KERNEL),
    # Sizes: fitted to the panel, asked for, held to the panel.
    Update("big.png", 24), Update("big.png", 24, "-w 1021 -h 597"),
    Update("rgb.png", 24, "-w 7 -h 3"), Update("grey8.png", 8, "-w 1023 -h 599"),
    Update("palette8.png", 24, "-w 2000 -h 2000"),
    Update("rgba.png", 32, "-w 1024 -h 600", OLD_KERNEL),
    Update("rgba.png", 32, "-w 1021 -h 597", OLD_KERNEL),
    # Turns.
    Update("colour.jpg", 24, "-a 90"), Update("big.png", 24, "-a 90"),
    Update("grey8.png", 8, "-a 270"), Update("palette8-trns.png", 24, "-a 180"),
    Update("palette8-trns.png", 32, "-a 180", OLD_KERNEL),
    Update("rgba.png", 32, "-a 45", OLD_KERNEL),
    # Inputs that logoflash refuses.
    Update("broken.png", refusal="Failed to load image: broken.png", status=1),
    Update("notes.txt", refusal="Unknown image format", status=134),
    # End to end on the board, in this order on one disk.
    Update("palette8-trns.png", 24, kernel=ON_BOARD),
    Update("cmyk.jpg", 24, "-a 90 -w 1021 -h 597", ON_BOARD),
    Update("broken.png", kernel=ON_BOARD, refusal="Failed to load image: broken.png",
           status=1),
]


# -- input images --

def packed(values, depth, width):
    """Rows of `depth`-bit samples (depth 1, 2 or 4), each row padded to whole bytes, the first
    sample in the high bits."""
    rows = bytearray()
    for y in range(len(values) // width):
        bits, count = 0, 0
        for value in values[y * width:(y + 1) * width]:
            bits, count = bits << depth | value, count + depth
            if count == 8:
                rows.append(bits)
                bits, count = 0, 0
        if count:
            rows.append(bits << (8 - count))
    return bytes(rows)


def samples(width, height, depth):
    """Samples of `depth` bits in which neighbours differ, rows top to bottom."""
    return [(x + 3 * y) % (1 << depth) for y in range(height) for x in range(width)]


def wide(values):
    """16-bit big-endian samples from 8-bit ones."""
    return b"".join(struct.pack(">H", value * 257) for value in values)


def rgba(width, height):
    """Packed R, G, B, A rows in which both colour and alpha vary."""
    rgb = pictures.gradient(width, height)
    alpha = [(x * 5 + y) & 0xFF for y in range(height) for x in range(width)]
    return bytes(v for i, a in enumerate(alpha) for v in (*rgb[3 * i:3 * i + 3], a))


def uncompressed_bmp(width, height, bpp, rows, table=b"", compression=0, top_down=False):
    """A BMP with a BITMAPINFOHEADER: `rows` holds each row's pixel bytes, top to bottom (padded
    here to 4 bytes); `table` the palette entries (blue, green, red, 0) or bit-field masks.
    A top-down BMP stores its rows in the order given and has a negative height."""
    stride = (width * bpp + 31) // 32 * 4
    ordered = rows if top_down else list(reversed(rows))
    return bmp_file(width, -height if top_down else height, bpp,
                    b"".join(row.ljust(stride, b"\0") for row in ordered), table, compression)


def bmp_file(width, height, bpp, pixels, table=b"", compression=0):
    offset = 54 + len(table)
    colours = len(table) // 4 if bpp <= 8 else 0
    return struct.pack("<2sIHHIIiiHHIIiiII", b"BM", offset + len(pixels), 0, 0, offset, 40,
                       width, height, 1, bpp, compression, len(pixels), 2835, 2835, colours,
                       0) + table + pixels


def palette_table(colours):
    return b"".join(bytes((b, g, r, 0)) for r, g, b in colours)


def bmp_rows(width, height, bpp):
    """Rows of `bpp`-bit pixels for the BMPs made here: indices for 1, 4 and 8 bits, X1R5G5B5
    for 16, blue, green, red (and alpha) for 24 and 32."""
    if bpp <= 8:
        data = packed(samples(width, height, bpp), bpp, width) if bpp < 8 else bytes(
            samples(width, height, 8))
        stride = (width * bpp + 7) // 8
        return [data[y * stride:(y + 1) * stride] for y in range(height)]
    if bpp == 16:
        return [b"".join(struct.pack("<H", (x & 31) << 10 | (y & 31) << 5 | (x + y) & 31)
                         for x in range(width)) for y in range(height)]
    size = bpp // 8
    pixels = rgba(width, height)
    rows = []
    for y in range(height):
        row = bytearray()
        for x in range(width):
            r, g, b, a = pixels[(y * width + x) * 4:(y * width + x) * 4 + 4]
            row += bytes((b, g, r, a)[:size])
        rows.append(bytes(row))
    return rows


def rle8(width, height):
    """The pixels of an RLE8 BMP: one run of one pixel each, rows bottom to top."""
    indices = samples(width, height, 8)
    data = bytearray()
    for y in reversed(range(height)):
        for value in indices[y * width:(y + 1) * width]:
            data += bytes((1, value))
        data += b"\0\0"
    return bytes(data + b"\0\1")


def magick(name, source, *options):
    """The PNG `source` converted by ImageMagick to the format of `name`'s extension."""
    with tempfile.TemporaryDirectory() as folder:
        given, made = os.path.join(folder, "source.png"), os.path.join(folder, name)
        with open(given, "wb") as f:
            f.write(source)
        subprocess.run([CONVERT, given, *options, made], check=True, timeout=60)
        with open(made, "rb") as f:
            return f.read()


@functools.cache
def input_images():
    width, height = SMALL
    rgb = pictures.gradient(width, height)
    alpha = rgba(width, height)
    opaque, transparent = png(width, height, rgb), png(width, height, alpha, 4)
    images = {"rgb.png": opaque, "rgba.png": transparent,
              "rgb16.png": png(width, height, wide(rgb), 3, 16),
              "rgba16.png": png(width, height, wide(alpha), 4, 16),
              "rgb-trns.png": png(width, height, rgb, transparency=bytes(6)),
              "grey16.png": png(width, height, wide(samples(width, height, 8)), 1, 16),
              "grey16-trns.png": png(width, height, wide(samples(width, height, 8)), 1, 16,
                                     transparency=struct.pack(">H", 257)),
              "grey-alpha.png": png(width, height, bytes(
                  v for i, a in zip(samples(width, height, 8), alpha[3::4]) for v in (i, a)),
                  2),
              "big.png": png(*BIG, pictures.gradient(*BIG)),
              "colour.jpg": magick("colour.jpg", opaque),
              "grey.jpg": magick("grey.jpg", opaque, "-colorspace", "Gray"),
              "cmyk.jpg": magick("cmyk.jpg", opaque, "-colorspace", "CMYK"),
              "opaque.gif": magick("opaque.gif", opaque),
              "transparent.gif": magick("transparent.gif", transparent),
              "rgb.tif": magick("rgb.tif", opaque), "rgba.tif": magick("rgba.tif", transparent),
              "rgb.tga": magick("rgb.tga", opaque), "rgba.tga": magick("rgba.tga", transparent),
              "bilevel.pbm": magick("bilevel.pbm", opaque),
              "picture.jp2": magick("picture.jp2", opaque),
              "8.bmp": uncompressed_bmp(width, height, 8, bmp_rows(width, height, 8),
                                        palette_table(COLOUR_PALETTE)),
              "16.bmp": uncompressed_bmp(width, height, 16, bmp_rows(width, height, 16)),
              "24.bmp": pictures.bmp(width, height, rgb),
              "32.bmp": uncompressed_bmp(width, height, 32, bmp_rows(width, height, 32)),
              # The header is whole, so logoflash learns the size, but the pixels are cut off.
              "broken.png": opaque[:len(opaque) // 2],
              "notes.txt": b"not a picture\n"}
    for depth in (1, 2, 4, 8):
        values = samples(width, height, depth)
        rows = packed(values, depth, width) if depth < 8 else bytes(values)
        colours = COLOUR_PALETTE[:1 << depth]
        # Index 0 fully transparent, the others partly; grey 1 is the transparent grey.
        alphas = bytes((i * 67) & 0xFF for i in range(1 << depth))
        images[f"grey{depth}.png"] = png(width, height, rows, 1, depth)
        images[f"grey{depth}-trns.png"] = png(width, height, rows, 1, depth,
                                              transparency=struct.pack(">H", 1))
        images[f"palette{depth}.png"] = png(width, height, rows, 1, depth, palette=colours)
        images[f"palette{depth}-trns.png"] = png(width, height, rows, 1, depth,
                                                 palette=colours, transparency=alphas)
    return images


@functools.cache
def old_logo():
    return pictures.bmp8(*OLD_SIZE, pictures.gradient(*OLD_SIZE, channels=1), COLOUR_PALETTE)


# -- BMPs straight onto the partition --

@dataclasses.dataclass
class Direct:
    """A BMP put onto the partition as it is: U-Boot draws the picture of the bottom-up BMP
    `drawn`, or refuses it (drawn None) with the line `error` on the serial line."""

    name: str
    bmp: bytes
    drawn: bytes = None
    error: str = ""

    def label(self):
        return f"{self.name} straight onto the partition"


def top_down_twins(bpp, table=b""):
    """The same picture as a top-down and as a bottom-up BMP of `bpp` bits."""
    rows = bmp_rows(*SMALL, bpp)
    return (uncompressed_bmp(*SMALL, bpp, rows, table, top_down=True),
            uncompressed_bmp(*SMALL, bpp, rows, table))


def direct_rows():
    colours = palette_table(COLOUR_PALETTE)
    masks = struct.pack("<III", 0xFF0000, 0xFF00, 0xFF)
    rows = []
    for bpp, table in ((8, colours), (24, b""), (32, b"")):
        top_down, bottom_up = top_down_twins(bpp, table)
        rows.append(Direct(f"a top-down {bpp}-bit BMP", top_down, drawn=bottom_up))
    for bpp, table in ((1, palette_table(COLOUR_PALETTE[:2])),
                       (4, palette_table(COLOUR_PALETTE[:16])), (16, b"")):
        rows.append(Direct(f"a {bpp}-bit BMP", uncompressed_bmp(
            *SMALL, bpp, bmp_rows(*SMALL, bpp), table),
            error=f"Error: 32 bit/pixel mode, but BMP has {bpp} bit/pixel"))
    rows.append(Direct("an RLE8 BMP", bmp_file(*SMALL, 8, rle8(*SMALL), colours, 1),
                       error="Error: BMP compression 1 at 8 bit/pixel is not supported"))
    rows.append(Direct("a 32-bit BMP of bit fields", uncompressed_bmp(
        *SMALL, 32, bmp_rows(*SMALL, 32), masks, 3),
        error="Error: BMP compression 3 at 32 bit/pixel is not supported"))
    return rows


# -- running logoflash --

@dataclasses.dataclass
class Outcome:
    """What a run of logoflash left: its exit status (a shell's: 128 + the signal for a run a
    signal ended), standard output and error, and the partition's bootlogo.bmp after it."""

    status: int
    out: str
    err: str
    logo: bytes


def on_host(folder, row):
    """logoflash's test build on the host, with the board's probes stood in: the panel and the
    release answer as the board's (OLD_KERNEL on a 4.x row), blkid names a boot resource
    partition, and the stand-in tools mount the folder partition/ (which holds the old logo) on
    /mnt and write it into the device node as a FAT at the unmount, for logoflash to read back.
    /run and /mnt are folders of its own, bound in a private mount namespace."""
    shutil.rmtree(folder, ignore_errors=True)
    for part in ("run", "mnt", "partition", "images"):
        os.makedirs(os.path.join(folder, part))
    with open(os.path.join(folder, "partition", "bootlogo.bmp"), "wb") as f:
        f.write(old_logo())
    with open(os.path.join(folder, "images", row.image), "wb") as f:
        f.write(input_images()[row.image])
    # The device node holds the partition as a FAT12, as logoflash reads it back.
    device = os.path.join(folder, "device")
    subprocess.run(["sh", builds.LOGOFLASH_MEDIUM_TOOL, os.path.join(folder, "partition"), device,
                    "12"], check=True)
    release = OLD_KERNEL if row.kernel == OLD_KERNEL else paths.kernel_abi()
    # Nothing of a caller's own stand-in settings (a failing tool) reaches the run.
    env = {key: value for key, value in os.environ.items()
           if not key.startswith(("STAND_IN_", "LOGOFLASH_TEST_"))}
    env.update(PATH=builds.LOGOFLASH_STAND_IN_TOOLS + os.pathsep + env.get("PATH", os.defpath),
               STAND_IN_LOG=os.path.join(folder, "tools.log"),
               STAND_IN_PARTITION=os.path.join(folder, "partition"),
               STAND_IN_MEDIUM_TOOL=builds.LOGOFLASH_MEDIUM_TOOL, STAND_IN_FAT="12",
               STAND_IN_BLKID='/dev/vda1: TYPE="vfat" PARTLABEL="boot-resource"\n',
               LOGOFLASH_TEST_DEVICE=device, LOGOFLASH_TEST_FB="{}x{}".format(*PANEL),
               LOGOFLASH_TEST_RELEASE=release)
    # An ordinary user is root in a user namespace of their own, which allows the binds.
    unshare = ["unshare", "--mount"] + ([] if os.geteuid() == 0 else ["--map-root-user"])
    # The binds go through the system's mount; the stand-in one only mounts the partition.
    script = ('/bin/mount --bind "$1/run" /run && /bin/mount --bind "$1/mnt" /mnt &&'
              ' cd "$1/images" && shift && exec "$@"')
    result = subprocess.run(
        [*unshare, "sh", "-c", script, "sh", folder, builds.logoflash_with_stand_ins(), "-n",
         row.image, *row.arguments.split()], env=env, capture_output=True,
        timeout=LOGOFLASH_SECONDS)
    with open(os.path.join(folder, "partition", "bootlogo.bmp"), "rb") as f:
        logo = f.read()
    status = 128 - result.returncode if result.returncode < 0 else result.returncode
    return Outcome(status, result.stdout.decode(errors="replace"),
                   result.stderr.decode(errors="replace"), logo)


def on_board(logo_board, row):
    """logoflash on the board; the partition's logo is for the caller to read once the board
    has ended."""
    logo_board.put(builds.program("logoflash"), "bin/logoflash", 0o755)
    with open(logo_board.path(row.image), "wb") as f:
        f.write(input_images()[row.image])
    result = logo_board.run(f"exec logoflash -n {row.image} {row.arguments}",
                            timeout=LOGOFLASH_SECONDS)
    return Outcome(result.status, result.stdout.decode(errors="replace"),
                   result.stderr.decode(errors="replace"), None)


class Recorded(board.Checks):
    """The checks of one job, which runs beside others, kept in `lines` to be printed in the
    table's order; its rows of the summary (label, logo written, what U-Boot did); what ended
    it."""

    def __init__(self):
        super().__init__(lambda *line: self.lines.append(line))
        self.lines = []
        self.summary = []
        self.error = None

    def uboot_did(self, uboot):
        """What U-Boot did with the logo of the latest row."""
        if self.summary:
            self.summary[-1][2] = "drawn" if uboot.logo_shown else "no logo"


def said(text, line):
    """Whether `line` is a line of `text`, or starts one as perror's message does."""
    return any(told == line or told.startswith(line + ": ") for told in text.splitlines())


def expect_outcome(checks, row, outcome, before):
    """logoflash's status and words for the row, and the partition's logo: the row's depth or,
    for a refused input, the logo `before` the run. Returns the logo, for U-Boot to draw."""
    label = row.label()
    checks.equal(f"{label}: logoflash's exit status", outcome.status, row.status)
    if row.depth is None:
        checks.check(f"{label}: logoflash says: {row.refusal}",
                     said(outcome.out + outcome.err, row.refusal),
                     f"standard output {outcome.out!r}, standard error {outcome.err!r}")
        checks.check(f"{label}: the partition keeps the logo it had", outcome.logo == before,
                     f"bootlogo.bmp of {len(outcome.logo)} bytes")
        checks.summary.append([label, "refused, the logo kept", None])
        return outcome.logo
    checks.check(f"{label}: logoflash changed the logo",
                 outcome.out.endswith("Change bootlogo success!\n"),
                 f"standard output {outcome.out!r}, standard error {outcome.err!r}")
    depth = pictures.read_bmp(outcome.logo).bpp if outcome.logo[:2] == b"BM" else None
    checks.equal(f"{label}: the logo has {row.depth} bits a pixel", depth, row.depth)
    checks.summary.append([label, f"{depth} bits", None])
    return outcome.logo


def boot_disk(name, logo):
    return disks.make_boot_disk(os.path.join(board.OUT_DIR, f"{name}.img"),
                                {"bootlogo.bmp": logo})


# -- the jobs: each boots through U-Boot on a disk of its own --

def host_update(checks, name, row):
    outcome = on_host(os.path.join(board.OUT_DIR, f"{name}-host"), row)
    logo = expect_outcome(checks, row, outcome, old_logo())
    with through_uboot(name, boot_disk(name, logo)) as uboot:
        expect_logo_shown(checks, row.label(), uboot, logo)
        checks.uboot_did(uboot)


def board_updates(checks, name, rows):
    """The rows on the board, one update after the other on one disk; each boot through U-Boot
    shows the logo before the next update, the old one first."""
    disk = boot_disk(name, old_logo())
    shown, label = old_logo(), "the old logo on the board"
    for row in rows:
        with through_uboot(name, disk) as uboot:
            expect_logo_shown(checks, label, uboot, shown)
            checks.uboot_did(uboot)
            uboot.boot_kernel()
            outcome = on_board(uboot, row)
        outcome.logo = disk.read("bootlogo.bmp")
        shown, label = expect_outcome(checks, row, outcome, shown), row.label()
    with through_uboot(name, disk) as uboot:
        expect_logo_shown(checks, label, uboot, shown)
        checks.uboot_did(uboot)


def direct(checks, name, row):
    label = row.label()
    checks.summary.append([label, f"{pictures.read_bmp(row.bmp).bpp} bits", None])
    with through_uboot(name, boot_disk(name, row.bmp)) as uboot:
        checks.uboot_did(uboot)
        if row.drawn is not None:
            expect_logo_shown(checks, label, uboot, row.drawn)
            return
        checks.check(f"{label}: U-Boot says no logo", not uboot.logo_shown,
                     f"it showed one; see {uboot.serial_log}")
        with open(uboot.serial_log, "rb") as f:
            serial = f.read().decode(errors="replace")
        checks.check(f"{label}: U-Boot says: {row.error}", row.error in serial.splitlines(),
                     f"see {uboot.serial_log}")
        frame = uboot.screendump()
        checks.check(f"{label}: the panel stays black",
                     (frame.width, frame.height) == PANEL and frame.solid_colour() == 0,
                     frame.describe())


@dataclasses.dataclass
class Job:
    """Boots on a disk of their own: `run(checks, name)` with a Recorded and the board's
    name; `rows` are the labels of the rows it runs, when they are not its own label."""

    name: str
    label: str
    run: object
    rows: tuple = ()


def jobs():
    """The jobs in the table's order."""
    listed = [Job(f"gallery-{number}", row.label(), functools.partial(host_update, row=row))
              for number, row in enumerate(r for r in UPDATES if r.kernel != ON_BOARD)]
    on_board = [row for row in UPDATES if row.kernel == ON_BOARD]
    listed.append(Job("gallery-board", f"the updates on {ON_BOARD}", functools.partial(
        board_updates, rows=on_board), tuple(row.label() for row in on_board)))
    listed += [Job(f"gallery-bmp-{number}", row.label(), functools.partial(direct, row=row))
               for number, row in enumerate(direct_rows())]
    return listed


def recorded(job):
    checks = Recorded()
    try:
        job.run(checks, job.name)
    except (board.BoardError, OSError, subprocess.SubprocessError) as error:
        checks.error = error
    return checks


def replay(job, future):
    """A boot for Checks.run_boots, named after the job: prints the job's lines, then raises
    what ended it."""
    def boot(checks):
        result = future.result()
        for line in result.lines:
            checks.check(*line)
        if isinstance(result.error, subprocess.TimeoutExpired):
            raise board.BoardError(str(result.error))
        if result.error is not None:
            raise result.error
    boot.__name__ = job.label
    boot.cases = job.rows
    return boot


def workers():
    """Boots at a time: each keeps one host core busy while it runs (QEMU has one CPU)."""
    return max(1, min(6, len(os.sched_getaffinity(0))))


def boots(wanted):
    """The boots of the jobs that `wanted` picks, by their labels or their rows', for
    Checks.run_boots in the table's order, run side by side as the lines of each are asked
    for; the summary follows the last."""
    started = time.monotonic()
    # Made once before the jobs start, which all use them.
    builds.logoflash_with_stand_ins()
    input_images()
    listed = [job for job in jobs() if wanted(job.label, *job.rows)]
    with concurrent.futures.ThreadPoolExecutor(workers()) as pool:
        # The board's updates take longest, so they start first; their lines come in order.
        futures = {id(job): pool.submit(recorded, job)
                   for job in sorted(listed, key=lambda job: job.name != "gallery-board")}
        for job in listed:
            yield replay(job, futures[id(job)])
    for job in listed:
        for label, written, uboot in futures[id(job)].result().summary:
            board.note(f"{label}: {written}, U-Boot: {uboot or 'did not run'}")
    board.note(f"gallery: {len(listed)} jobs, {workers()} at a time, in"
               f" {time.monotonic() - started:.0f} s")


if __name__ == "__main__":
    selection = board.Selection(sys.argv[1:])
    sys.exit(board.run_scenario(boots(selection), wanted=selection))
