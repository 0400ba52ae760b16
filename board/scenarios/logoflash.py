"""logoflash on the emulated board, for real: the frame buffer of the virtio GPU (1024x600), the
Debian 6.1 kernel, util-linux blkid, mount and losetup, and a virtio disk whose GPT partition
boot-resource holds a FAT with an old bootlogo.bmp. Three boots:

  direct   -n a 1920x1080 image; the partition mounts as it is; then, on the same board,
  options  no arguments, -H, -a 90, -a 450, -a inf, a PNG of 16 bits a sample and
           -w 800 -h 480 on the real probes
  hostile  the files of logoflash/tests/hostile, made to trip the image library's own bugs:
           each ends with the conversion's failure, the partition as it was
  answers  the image library in the reader's child taken over (a preloaded stand-in, see
           logoflash/tests/reader_stand_ins.h): its messages reach standard error as plain text,
           at most 64 KiB of them; an unknown outcome and every BMP that a conversion never
           writes end with the conversion's failure, the partition as it was
  loop     a disk with 4096-byte logical blocks refuses the direct mount of the 512-byte-sector
           FAT, so the loop device with 512-byte sectors has to mount it
  full     a partition without room for the new logo beside the old one: the old logo is
           replaced in place, with a warning

After each update the partition is read back on the host with mtools (logoflash has synced it),
and the guest is asked whether anything is left mounted on /mnt or attached to a loop device."""

import os
import sys

import board
from board import builds, disks, pictures
from board.frames import png
from board.logo import BANNER, LogoBoard, Part, fixed_text, old_logo, rgba

HOSTILE = os.path.join(board.REPO_DIR, "logoflash", "tests", "hostile")
USAGE = fixed_text("usage.txt")
PROBES = "The current resolution is 1024 x 600\nbootlogo blk name: /dev/vda1\n"

RED, GREEN, BLUE, WHITE = (255, 0, 0), (0, 255, 0), (0, 0, 255), (255, 255, 255)
# Pixels well inside the four quadrants of a 1024x600 or 800x480 logo: top left, top right,
# bottom left, bottom right.
QUADRANTS = [(100, 100), (700, 100), (100, 380), (700, 380)]


def quadrant_png(width, height, depth=8):
    """A PNG with alpha in four quadrants, red, green / blue, white: with alpha, so that its
    reduction to 24 bits on a kernel after 4.x shows, and quadrants, so that a turn shows. With
    depth 16, each sample is 16 bits wide (the 8-bit value repeated)."""
    colours = [rgba(c) for c in (RED, GREEN, BLUE, WHITE)]
    if depth == 16:
        colours = [bytes(b for sample in c for b in (sample, sample)) for c in colours]
    return png(width, height, pictures.quadrants(width, height, colours, 4), 4, depth)


def conversion(name, width, height, final_width, final_height):
    return (f"The resolution of {name} is: {width} x {height}\n"
            f"final image width is {final_width}, height is {final_height}\n"
            "Conversion successful: /run/bootlogo.bmp\n")


def update_directly(part):
    _, logo = part.run("big", "-n big.png", PROBES + conversion("big.png", 1920, 1080, 1024, 600)
                       + "Change bootlogo success!\n")
    shape = part.expect_logo("big", logo, 1024, 600)
    if shape:
        part.equal("big: quadrants kept", [shape.pixel(x, y) for x, y in QUADRANTS],
                   [RED, GREEN, BLUE, WHITE])
    part.expect_partition(logo)


def options(part):
    part.run("no arguments", "", "\t Use 'logoflash -H' can see more information\n")
    _, logo = part.run("-H", "-H", PROBES + USAGE)
    part.check("-H: no logo written", logo is None)

    _, logo = part.run("-a 90", "-n panel.png -a 90", PROBES + conversion(
        "panel.png", 1024, 600, 1024, 600) + "Change bootlogo success!\n")
    shape = part.expect_logo("-a 90", logo, 1024, 600)
    if shape:
        # A quarter turn counter-clockwise, rescaled back to 1024x600.
        part.equal("-a 90: quadrants turned", [shape.pixel(x, y) for x, y in QUADRANTS],
                   [GREEN, WHITE, RED, BLUE])

    # An angle is the same turn whatever number of whole turns it adds.
    _, same = part.run("-a 450", "-n panel.png -a 450", PROBES + conversion(
        "panel.png", 1024, 600, 1024, 600) + "Change bootlogo success!\n")
    part.check("-a 450: the logo of -a 90, byte for byte", logo is not None and same == logo)
    result, none = part.run("-a inf", "-n panel.png -a inf",
                            PROBES + "The resolution of panel.png is: 1024 x 600\n",
                            status=134, err=None)
    part.check("-a inf: stopped with its message", result.stderr.startswith(
        b"The rotation angle is not a finite number: "), f"standard error: {result.stderr!r}")
    part.check("-a inf: no logo written", none is None)
    part.expect_partition(same)

    _, logo = part.run("16 bits a sample", "-n deep.png", PROBES + conversion(
        "deep.png", 1024, 600, 1024, 600) + "Change bootlogo success!\n",
        err=b"The bit depth of input image is not 24 or 32: Success\n")
    shape = part.expect_logo("16 bits a sample", logo, 1024, 600)
    if shape:
        part.equal("16 bits a sample: quadrants kept", [shape.pixel(x, y) for x, y in QUADRANTS],
                   [RED, GREEN, BLUE, WHITE])
    part.expect_partition(logo)

    _, logo = part.run("-w 800 -h 480", "-n big.png -w 800 -h 480", PROBES + conversion(
        "big.png", 1920, 1080, 800, 480) + "Change bootlogo success!\n")
    part.expect_logo("-w 800 -h 480", logo, 800, 480)
    part.expect_partition(logo)
    return logo


def hostile_files():
    return {name: open(os.path.join(HOSTILE, name), "rb").read()
            for name in sorted(os.listdir(HOSTILE)) if not name.endswith(".md")}


def refuse_hostile_files(part, kept):
    """Each hostile file fails at the measure (the stop, status 134) or at the conversion
    (status 1), with the conversion's message; no logo is made and the partition keeps `kept`."""
    for name in hostile_files():
        result, logo = part.board.logoflash(f"-n {name}")
        out = result.stdout.decode(errors="replace")
        # The library may say something of its own on standard error first (an assertion),
        # and the guest's shell reports the abort after the stop's own line.
        stopped = any(line.startswith(b"Failed to load image: ")
                      for line in result.stderr.split(b"\n"))
        at_measure = result.status == 134 and out == BANNER + PROBES and stopped
        at_conversion = (result.status == 1
                         and out.endswith(f"Failed to load image: {name}\n"))
        part.check(f"{name}: a failed load", at_measure or at_conversion,
                   f"status {result.status}, output ends {out[-120:]!r},"
                   f" standard error {result.stderr[-200:]!r}")
        part.check(f"{name}: no logo written", logo is None)
    part.expect_partition(kept)


SMALL = (PROBES + "The resolution of small.png is: 320 x 200\n"
         "final image width is 64, height is 40\n")
# The stand-in's messages: a window title, hidden text and black on black, then a success.
LIES = (b"?]0;logoflash??[8m?[30;40mConversion successful: /run/bootlogo.bmp\n"
        b"Change bootlogo success!\n")
# 70,000 bytes of "ab", a C1 control byte and a line end: 64 KiB of them kept, as text.
FLOOD = (b"ab?\n" * 16384
         + b"The image reader's messages were cut short: 4464 more bytes dropped\n")
# Each stand-in BMP is the library's layout but for one field (see reader_stand_ins.h).
REFUSED_BMPS = ["bmp-1-bit", "bmp-4-bit", "bmp-16-bit", "bmp-16-bit-masks", "bmp-32-bit-masks",
                "bmp-32-bit", "bmp-many-colours", "bmp-image-size", "bmp-one-colour", "unknown"]


def stand_in(decoder):
    return f"LD_PRELOAD=/host/lib/reader_stand_ins.so LOGOFLASH_TEST_DECODER={decoder}"


def refuse_hostile_answers(part):
    """The reader's child, taken over, answers as it should not: each answer that would put a
    logo on the partition is refused, and its messages are plain text, bounded."""
    small = "-n small.png -w 64 -h 40"
    # A 4.x kernel keeps 32 bits (the stand-in's release): the plain BMP is taken, the one with
    # colour masks is not.
    on_4_9 = " LOGOFLASH_TEST_RELEASE=4.9.170"
    _, logo = part.run("bmp-32-bit on 4.9.170", small, SMALL + "Conversion successful:"
                       " /run/bootlogo.bmp\nChange bootlogo success!\n",
                       env=stand_in("bmp-32-bit") + on_4_9)
    part.check("bmp-32-bit on 4.9.170: a 32-bit logo written",
               logo is not None and pictures.read_bmp(logo).bpp == 32)
    _, logo = part.run("bmp-32-bit-masks on 4.9.170", small,
                       SMALL + "Failed to load image: small.png\n", status=1,
                       env=stand_in("bmp-32-bit-masks") + on_4_9)
    part.check("bmp-32-bit-masks on 4.9.170: no logo written", logo is None)
    _, kept = part.run("flood", small, SMALL + "Conversion successful: /run/bootlogo.bmp\n"
                       "Change bootlogo success!\n", err=FLOOD, env=stand_in("floods"))
    part.expect_logo("flood", kept, 64, 40)
    part.run("lies", small, SMALL + "Failed to rescale image\n", status=1, err=LIES,
             env=stand_in("lies"))
    for decoder in REFUSED_BMPS:
        _, logo = part.run(decoder, small, SMALL + "Failed to load image: small.png\n",
                           status=1, env=stand_in(decoder))
        part.check(f"{decoder}: no logo written", logo is None)
    _, logo = part.run("bmp-short-palette", "-n small.png -w 1 -h 1", PROBES
                       + "The resolution of small.png is: 320 x 200\nfinal image width is 1,"
                       " height is 1\nFailed to load image: small.png\n", status=1,
                       env=stand_in("bmp-short-palette"))
    part.check("bmp-short-palette: no logo written", logo is None)
    part.expect_partition(kept)


def update_through_loop(part):
    result, logo = part.run("big", "-n big.png", PROBES + conversion(
        "big.png", 1920, 1080, 1024, 600) + "Now try to use loop\nChange bootlogo success!\n",
        err=None)
    part.check("big: the direct mount was refused", result.stderr.startswith(b"mount: "),
               f"standard error: {result.stderr!r}")
    part.expect_logo("big", logo, 1024, 600)
    part.expect_partition(logo)


def replace_in_place(part):
    # 1024x600 at 24 bits: 1,843,254 bytes, 901 clusters of 2 KiB.
    _, logo = part.run("big", "-n big.png", PROBES + conversion("big.png", 1920, 1080, 1024, 600)
                       + "Not enough room for the new logo beside the old one: it needs 1845248"
                       " bytes, 1277952 are free\nThe old logo is replaced in place: a power cut"
                       " during this update can leave no logo until the next run\n"
                       "Change bootlogo success!\n")
    part.expect_logo("big", logo, 1024, 600)
    part.expect_partition(logo)


def boot_disk(name, **layout):
    return disks.make_boot_disk(os.path.join(board.OUT_DIR, f"logoflash-{name}.img"),
                                {"bootlogo.bmp": old_logo()}, **layout)


def direct_and_options(checks):
    images = {"big.png": quadrant_png(1920, 1080), "panel.png": quadrant_png(1024, 600),
              "deep.png": quadrant_png(1024, 600, 16), "small.png": quadrant_png(320, 200),
              **hostile_files()}
    with LogoBoard("logoflash-direct", [boot_disk("direct")], images) as logo_board:
        logo_board.board.put(builds.reader_stand_ins(), "lib/reader_stand_ins.so")
        update_directly(Part(checks, "direct", logo_board))
        last = options(Part(checks, "options", logo_board))
        refuse_hostile_files(Part(checks, "hostile", logo_board), last)
        refuse_hostile_answers(Part(checks, "answers", logo_board))


def loop(checks):
    disk = boot_disk("loop", logical_block_size=4096)
    with LogoBoard("logoflash-loop", [disk], {"big.png": quadrant_png(1920, 1080)}) as logo_board:
        update_through_loop(Part(checks, "loop", logo_board))


def full(checks):
    # 3 MiB hold the old 1.8 MB logo with about 1.2 MB to spare: too little for the new one
    # beside it, enough in its place.
    disk = boot_disk("full", partition_mib=3)
    with LogoBoard("logoflash-full", [disk], {"big.png": quadrant_png(1920, 1080)}) as logo_board:
        replace_in_place(Part(checks, "full", logo_board))


if __name__ == "__main__":
    sys.exit(board.run_scenario([direct_and_options, loop, full],
                                wanted=board.Selection(sys.argv[1:])))
