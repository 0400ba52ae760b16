"""The boot logo as the board's bootloader shows it at the next power-on: logoflash updates
bootlogo.bmp on the board, the board starts again through U-Boot (cache/u-boot/u-boot.bin, on
the bochs panel), and the panel, read while U-Boot holds the logo up, must be black with the
logo centred, every pixel. The logo's pixels are read on the host from the bootlogo.bmp on the
partition, with the runner's own BMP reader: bottom-up rows, row padding and the palette are
the bootloader's to handle, not the test's.

  direct  a disk of 512-byte sectors with an old 333x201 logo of 8 bits and a colour palette:
          U-Boot shows it; logoflash writes a 24-bit logo of 1021x597 (odd rows, padded), which
          U-Boot shows at the next boot; logoflash writes an 8-bit logo of 1024x600 (from a PNG
          with a grey palette: FreeImage keeps grey at 8 bits), which U-Boot shows at the next
  loop    logoflash on a disk of 4096-byte logical blocks, through the loop device. U-Boot's
          virtio-blk driver reads every disk in 512-byte blocks, which QEMU refuses on such a
          disk, so U-Boot cannot read that disk at all: the partition's FAT as logoflash left
          it goes, byte for byte, onto a disk of 512-byte sectors, and U-Boot boots that one
  full    a partition without room for the new logo even in the old one's place: the update
          fails, and U-Boot shows the old logo

In the direct chain each boot that shows a logo goes on from U-Boot to the ready board for the
next update; the other boots through U-Boot are there only to look at the logo and end while
U-Boot holds it."""

import functools
import os
import sys

import board
from board import PANEL, builds, disks, pictures
from board.frames import png
from board.logo import COLOUR_PALETTE, expect_logo_shown, through_uboot

GREY_PALETTE = [(i, i, i) for i in range(256)]
# A 24-bit picture larger than the panel: logoflash fits it to 1024x600 unless told a size.
PICTURE = (1280, 720)


@functools.cache
def input_images():
    width, height = PICTURE
    return {
        "picture.png": png(width, height, pictures.gradient(width, height)),
        "grey.png": png(*PANEL, pictures.gradient(*PANEL, channels=1), channels=1,
                        palette=GREY_PALETTE),
    }


def boot_disk(name, files, **layout):
    return disks.make_boot_disk(os.path.join(board.OUT_DIR, f"bootloader-{name}.img"), files,
                                **layout)


def booted_board(name, disk, **settings):
    return board.Board(f"bootloader-{name}", gpu="bochs",
                       disks=[board.Disk(disk.path, disk.logical_block_size,
                                         disk.logical_block_size)], **settings)


def run_logoflash(logo_board, arguments):
    """logoflash, with the input images, on a ready board; returns its RunResult."""
    logo_board.put(builds.program("logoflash"), "bin/logoflash", 0o755)
    for name, data in input_images().items():
        with open(logo_board.path(name), "wb") as f:
            f.write(data)
    return logo_board.run(f"exec logoflash {arguments}", timeout=180)


def expect_update(checks, label, result, loop=False):
    out = result.stdout.decode(errors="replace")
    checks.equal(f"{label}: logoflash's exit status", result.status, 0)
    checks.check(f"{label}: logoflash changed the logo" + (" through the loop device" * loop),
                 out.endswith("Change bootlogo success!\n")
                 and ("Now try to use loop\n" in out) == loop, f"standard output: {out!r}")


def expect_depth(checks, label, disk, bpp):
    """The logo on the partition has `bpp` bits a pixel; returns its bytes."""
    logo = disk.read("bootlogo.bmp")
    checks.equal(f"{label}: the partition's bootlogo.bmp has {bpp} bits a pixel",
                 pictures.read_bmp(logo).bpp, bpp)
    return logo


def direct(checks):
    old = pictures.bmp8(333, 201, pictures.gradient(333, 201, channels=1), COLOUR_PALETTE)
    disk = boot_disk("direct", {"bootlogo.bmp": old})
    shown, label = old, "direct: old 8-bit logo"
    updates = [("direct: 24-bit logo", "-n picture.png -w 1021 -h 597", 24),
               ("direct: 8-bit logo", "-n grey.png", 8)]
    for update, arguments, bpp in updates:
        with through_uboot("bootloader-direct", disk) as uboot:
            expect_logo_shown(checks, label, uboot, shown)
            uboot.boot_kernel()
            expect_update(checks, update, run_logoflash(uboot, arguments))
        shown, label = expect_depth(checks, update, disk, bpp), update
    with through_uboot("bootloader-direct", disk) as uboot:
        expect_logo_shown(checks, label, uboot, shown)


def loop(checks):
    old = pictures.bmp(*PANEL, bytes((90, 90, 90)) * (PANEL[0] * PANEL[1]))
    disk = boot_disk("loop", {"bootlogo.bmp": old}, logical_block_size=4096)
    with booted_board("loop", disk) as logo_board:
        expect_update(checks, "loop", run_logoflash(logo_board, "-n picture.png"), loop=True)
    copy = disks.boot_disk_with_fat(os.path.join(board.OUT_DIR, "bootloader-loop-512.img"),
                                    disk.fat())
    logo = expect_depth(checks, "loop", copy, 24)
    with through_uboot("bootloader-loop", copy) as uboot:
        expect_logo_shown(checks, "loop: new 24-bit logo", uboot, logo)


def full(checks):
    # 1 MiB holds the old logo of 200 KB, but not the new one of 1.8 MB even without the old.
    old = pictures.bmp(333, 201, pictures.gradient(333, 201))
    disk = boot_disk("full", {"bootlogo.bmp": old}, partition_mib=1)
    with booted_board("full", disk) as logo_board:
        result = run_logoflash(logo_board, "-n picture.png")
    checks.check("full: logoflash kept the old logo", result.status == 1 and result.stdout.endswith(
        b"Failed to change bootlogo, the old bootlogo.bmp is kept\n"),
        f"status {result.status}, standard output {result.stdout!r}")
    with through_uboot("bootloader-full", disk) as uboot:
        expect_logo_shown(checks, "full: old 24-bit logo", uboot, old)


if __name__ == "__main__":
    sys.exit(board.run_scenario([direct, loop, full], wanted=board.Selection(sys.argv[1:])))
