#!/usr/bin/env python3
"""logoflash on the emulated board, for real: the frame buffer of the virtio GPU (1024x600), the
Debian 6.1 kernel, util-linux blkid, mount and losetup, and a virtio disk whose GPT partition
boot-resource holds a FAT with an old bootlogo.bmp. One boot each:

  direct   -n a 1920x1080 image; the partition mounts as it is
  loop     a disk with 4096-byte logical blocks refuses the direct mount of the 512-byte-sector
           FAT, so the loop device with 512-byte sectors has to mount it
  options  no arguments, -H, -a 90 and -w 800 -h 480 on the real probes
  full     a partition without room for the new logo beside the old one: the copy fails

After each run the partition is read back on the host with mtools, and the guest is asked
whether anything is left mounted on /mnt or attached to a loop device."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import board  # noqa: E402
import disks  # noqa: E402

BANNER = ("   **********************************************\n"
          "\tCompany\t\t: Orvanta Technology\n"
          "\tWebsite\t\t: www.orvanta-tech.com\n"
          "\tProduct\t\t: bootlogo update\n"
          "\tUpdate time\t: 2025.12.11\n"
          "\tVersion\t\t: v1.3\n"
          "   **********************************************\n"
          "\n")
USAGE = ("Usage:\n"
         "\t logoflash -H\n"
         "\t logoflash -n <input file> (-w <width> -h <height>) (-a <rotate angle>)\n"
         "example:\n"
         "\t logoflash -n test.jpg\n"
         "\t logoflash -n test.jpg -w 1024 -h 600\n"
         "\t logoflash -n test.jpg -a 0 (support angle: 0; 90; 180; 270)\n"
         "\t logoflash -n test.jpg -w 1024 -h 600 -a 0\n")
PROBES = "The current resolution is 1024 x 600\nbootlogo blk name: /dev/vda1\n"

RED, GREEN, BLUE, WHITE = (255, 0, 0), (0, 255, 0), (0, 0, 255), (255, 255, 255)
GREY = (90, 90, 90)
# Pixels well inside the four quadrants of a 1024x600 or 800x480 logo: top left, top right,
# bottom left, bottom right.
QUADRANTS = [(100, 100), (700, 100), (100, 380), (700, 380)]


def rgba(colour):
    return bytes(colour) + b"\xff"


def quadrant_png(width, height):
    """A 32-bit PNG in four quadrants, red, green / blue, white: 32 bits, so that its reduction
    to 24 bits on a kernel after 4.x shows, and quadrants, so that a turn shows."""
    colours = [rgba(c) for c in (RED, GREEN, BLUE, WHITE)]
    return disks.png(width, height, disks.quadrants(width, height, colours, 4), 4)


def old_logo():
    return disks.bmp(1024, 600, bytes(GREY) * (1024 * 600))


def conversion(name, width, height, final_width, final_height):
    return (f"The resolution of {name} is: {width} x {height}\n"
            f"final image width is {final_width}, height is {final_height}\n"
            "Conversion successful: /run/bootlogo.bmp\n")


class Scenario:
    """One boot of the board with one boot disk, logoflash and its input images on it."""

    def __init__(self, checks, name, disk, images):
        self.checks = checks
        self.name = name
        self.disk = disk
        self.images = images

    def __enter__(self):
        self.board = board.Board(f"logoflash-{self.name}", gpu="virtio",
                                 disks=[board.Disk(self.disk.path, self.disk.logical_block_size,
                                                   self.disk.logical_block_size)])
        self.board.__enter__()
        self.board.put(os.path.join(board.build_dir(), "logoflash", "logoflash"),
                       "bin/logoflash", 0o755)
        os.makedirs(self.board.path("in"))
        for image, data in self.images.items():
            with open(self.board.path(f"in/{image}"), "wb") as f:
                f.write(data)
        return self

    def __exit__(self, *exc):
        self.board.__exit__(*exc)

    def check(self, what, ok, why=""):
        return self.checks.check(f"{self.name}: {what}", ok, why)

    def equal(self, what, got, want):
        return self.checks.equal(f"{self.name}: {what}", got, want)

    def logoflash(self, arguments, label):
        """Runs logoflash in the guest; the /run/bootlogo.bmp it leaves comes back as
        board.path(f"{label}.bmp") when there is one."""
        result = self.board.run(f"logoflash {arguments}; status=$?\n"
                                f"[ ! -e /run/bootlogo.bmp ] || mv /run/bootlogo.bmp {label}.bmp\n"
                                "exit $status\n", timeout=120)
        return result

    def run_logo(self, label):
        path = self.board.path(f"{label}.bmp")
        if not os.path.exists(path):
            return None
        with open(path, "rb") as f:
            return f.read()

    def expect_run(self, label, result, out, status=0, err=b""):
        self.equal(f"{label}: exit status", result.status, status)
        self.equal(f"{label}: standard output", result.stdout.decode(errors="replace"),
                   BANNER + out)
        if err is not None:
            self.equal(f"{label}: standard error", result.stderr, err)

    def expect_released(self):
        """Nothing left mounted on /mnt, no loop device left attached."""
        state = self.board.run("! grep ' /mnt ' /proc/mounts && losetup -a")
        self.equal("nothing mounted on /mnt, no loop device attached",
                   (state.status, state.stdout, state.stderr), (0, b"", b""))

    def expect_logo(self, label, logo, width, height):
        if not self.check(f"{label}: /run/bootlogo.bmp written", logo is not None):
            return None
        shape = disks.read_bmp(logo)
        self.equal(f"{label}: logo is {width}x{height}, 24-bit, uncompressed",
                   (shape.width, shape.height, shape.bpp, shape.compression),
                   (width, height, 24, 0))
        return shape


def update_directly(checks):
    disk = disks.make_boot_disk(os.path.join(board.OUT_DIR, "logoflash-direct.img"),
                                {"bootlogo.bmp": old_logo()})
    with Scenario(checks, "direct", disk, {"big.png": quadrant_png(1920, 1080)}) as scenario:
        result = scenario.logoflash("-n in/big.png", "big")
        scenario.expect_run("big", result, PROBES + conversion("in/big.png", 1920, 1080, 1024,
                                                                600) + "Change bootlogo success!\n")
        logo = scenario.run_logo("big")
        shape = scenario.expect_logo("big", logo, 1024, 600)
        if shape:
            scenario.equal("big: quadrants kept", [shape.pixel(x, y) for x, y in QUADRANTS],
                           [RED, GREEN, BLUE, WHITE])
        scenario.expect_released()
    expect_partition(scenario, disk, logo)


def update_through_loop(checks):
    disk = disks.make_boot_disk(os.path.join(board.OUT_DIR, "logoflash-loop.img"),
                                {"bootlogo.bmp": old_logo()}, logical_block_size=4096)
    with Scenario(checks, "loop", disk, {"big.png": quadrant_png(1920, 1080)}) as scenario:
        result = scenario.logoflash("-n in/big.png", "big")
        scenario.expect_run("big", result,
                            PROBES + conversion("in/big.png", 1920, 1080, 1024, 600)
                            + "Now try to use loop\nChange bootlogo success!\n", err=None)
        scenario.check("big: the direct mount was refused", result.stderr.startswith(b"mount: "),
                       f"standard error: {result.stderr!r}")
        logo = scenario.run_logo("big")
        scenario.expect_logo("big", logo, 1024, 600)
        scenario.expect_released()
    expect_partition(scenario, disk, logo)


def options(checks):
    disk = disks.make_boot_disk(os.path.join(board.OUT_DIR, "logoflash-options.img"),
                                {"bootlogo.bmp": old_logo()})
    images = {"panel.png": quadrant_png(1024, 600), "big.png": quadrant_png(1920, 1080)}
    with Scenario(checks, "options", disk, images) as scenario:
        result = scenario.logoflash("", "none")
        scenario.expect_run("no arguments", result,
                            "\t Use 'logoflash -H' can see more information\n")
        result = scenario.logoflash("-H", "help")
        scenario.expect_run("-H", result, PROBES + USAGE)
        scenario.check("-H: no logo written", scenario.run_logo("help") is None)

        result = scenario.logoflash("-n in/panel.png -a 90", "turned")
        scenario.expect_run("-a 90", result, PROBES + conversion("in/panel.png", 1024, 600, 1024,
                                                                  600) + "Change bootlogo success!\n")
        shape = scenario.expect_logo("-a 90", scenario.run_logo("turned"), 1024, 600)
        if shape:
            # A quarter turn counter-clockwise, rescaled back to 1024x600.
            scenario.equal("-a 90: quadrants turned", [shape.pixel(x, y) for x, y in QUADRANTS],
                           [GREEN, WHITE, RED, BLUE])

        result = scenario.logoflash("-n in/big.png -w 800 -h 480", "sized")
        scenario.expect_run("-w 800 -h 480", result, PROBES + conversion(
            "in/big.png", 1920, 1080, 800, 480) + "Change bootlogo success!\n")
        logo = scenario.run_logo("sized")
        scenario.expect_logo("-w 800 -h 480", logo, 800, 480)
        scenario.expect_released()
    expect_partition(scenario, disk, logo)


def full_partition(checks):
    # 3 MiB hold the old 1.8 MB logo with about 1.2 MB to spare: too little for the new one.
    disk = disks.make_boot_disk(os.path.join(board.OUT_DIR, "logoflash-full.img"),
                                {"bootlogo.bmp": old_logo()}, partition_mib=3)
    with Scenario(checks, "full", disk, {"big.png": quadrant_png(1920, 1080)}) as scenario:
        result = scenario.logoflash("-n in/big.png", "big")
        scenario.expect_run("big", result, PROBES + conversion("in/big.png", 1920, 1080, 1024,
                                                                600)
                            + "Failed to change bootlogo, the old bootlogo.bmp is kept\n",
                            status=1, err=None)
        scenario.check("big: the copy reported no space", b"No space left" in result.stderr,
                       f"standard error: {result.stderr!r}")
        scenario.expect_released()
    expect_partition(scenario, disk, old_logo())


def expect_partition(scenario, disk, logo):
    """Read on the host after the board has ended: bootlogo.bmp alone, holding `logo`."""
    scenario.equal("partition holds bootlogo.bmp alone", disk.files(), ["bootlogo.bmp"])
    scenario.check("partition's bootlogo.bmp is the expected logo",
                   logo is not None and disk.read("bootlogo.bmp") == logo)


def main():
    checks = board.Checks()
    for scenario in (update_directly, update_through_loop, options, full_partition):
        try:
            scenario(checks)
        except board.BoardError as error:
            checks.check(f"{scenario.__name__}: the board ran", False, str(error))
    return checks.exit_status()


if __name__ == "__main__":
    sys.exit(main())
