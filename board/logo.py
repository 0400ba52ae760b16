"""What the logo scenarios share: logoflash on a board with one boot disk and the checks of its
runs (LogoBoard, Part), its fixed texts, the old logo, and the boot through U-Boot that reads
the logo off the panel (through_uboot, expect_logo_shown)."""

import os
import sys

from . import builds, pictures
from .checks import Checks, note
from .machine import PANEL, Board, Disk
from .paths import REPO_DIR, uboot_image

# A colour palette whose 256 entries all differ, so that a wrong entry or a channel swap shows.
COLOUR_PALETTE = [(i, 255 - i, (i * 37) & 0xFF) for i in range(256)]
TEXTS = os.path.join(REPO_DIR, "logoflash", "tests", "texts")
GREY = (90, 90, 90)


def fixed_text(name):
    """A text logoflash prints, from the file that its host tests check too."""
    with open(os.path.join(TEXTS, name)) as f:
        return f.read()


BANNER = fixed_text("banner.txt")

# Shell functions for the guest's scripts of the logo scenarios. Every wait is bounded: `within`
# by seconds of uptime.
GUEST_FUNCTIONS = r"""
within() {
	read up rest </proc/uptime
	end=$((${up%.*} + $2))
	until eval "$1"; do
		read up rest </proc/uptime
		[ "${up%.*}" -lt "$end" ] || return 1
	done
}
on_mnt() {
	while read device point rest; do [ "$point" = /mnt ] && return 0; done </proc/mounts
	return 1
}
# The tools of an update that run: a run's own, or those that a killed run left behind.
running_tools() {
	for comm in /proc/[0-9]*/comm; do
		read name 2>/dev/null <"$comm" || continue
		case $name in mount|umount|losetup|fsck.fat|cp|sync|blkid|logoflash) echo "$name" ;; esac
	done
}
tools_running() {
	[ -n "$(running_tools)" ]
}
"""


def rgba(colour):
    return bytes(colour) + b"\xff"


def old_logo():
    return pictures.bmp(*PANEL, bytes(GREY) * (PANEL[0] * PANEL[1]))


class LogoBoard:
    """One boot of the board `name` with its boot disks (disks.BootDisk records, `disk` the
    first), and logoflash and the input images on it."""

    def __init__(self, name, boot_disks, images, attached=None):
        """`attached` are the records the disks are given to the board as; plain Disks unless
        others are asked for."""
        self.disks = list(boot_disks)
        self.disk = self.disks[0]
        self.images = images
        attached = attached or [Disk(d.path, d.logical_block_size, d.logical_block_size)
                                for d in self.disks]
        self.board = Board(name, gpu="virtio", disks=attached)

    def __enter__(self):
        self.board.__enter__()
        try:
            self._put_files()
        except BaseException:
            self.board.__exit__(*sys.exc_info())
            raise
        return self

    def _put_files(self):
        self.board.put(builds.program("logoflash"), "bin/logoflash", 0o755)
        for name, data in self.images.items():
            with open(self.board.path(name), "wb") as f:
                f.write(data)

    def __exit__(self, *exc):
        self.board.__exit__(*exc)

    def logoflash(self, arguments, env=""):
        """Runs logoflash in the guest, with the variables `env` ("NAME=value ..."), if any;
        returns its RunResult and the /run/bootlogo.bmp it left (None when there is none)."""
        # Copied and removed rather than moved: mv keeps the file's owner, which the shared
        # folder cannot take when QEMU runs as an ordinary user.
        result = self.board.run(f"{env} logoflash {arguments}; status=$?\n"
                                "[ ! -e /run/bootlogo.bmp ] ||\n"
                                "    { cp /run/bootlogo.bmp run-logo.bmp &&"
                                " rm /run/bootlogo.bmp; }\n"
                                "exit $status\n", timeout=120)
        path = self.board.path("run-logo.bmp")
        if not os.path.exists(path):
            return result, None
        with open(path, "rb") as f:
            logo = f.read()
        os.remove(path)
        return result, logo

    def put_partition(self, partition, disk=None):
        """Puts `partition` (bytes-like, or the path of a file that holds them) on `disk` (by
        default the first) as the guest will read it next; nothing in the guest may have it
        mounted."""
        (disk or self.disk).put_partition(partition)
        self.board.run("echo 3 >/proc/sys/vm/drop_caches")

    def leftovers(self):
        """What the guest still has mounted on /mnt or attached to a loop device."""
        state = self.board.run("! grep ' /mnt ' /proc/mounts && losetup -a")
        return state.status, state.stdout, state.stderr


class Part(Checks):
    """The checks of one part of a scenario, each named "<part>: <check>" among the scenario's
    `checks`, and logoflash's runs on `logo_board`."""

    def __init__(self, checks, name, logo_board):
        super().__init__(lambda what, ok, why: checks.check(f"{name}: {what}", ok, why))
        self.name = name
        self.board = logo_board

    def run(self, label, arguments, out, status=0, err=b"", env=""):
        """Runs logoflash (with the variables `env`) and checks its exit status, its standard
        output (after the banner) and, unless err is None, its standard error. Returns the
        RunResult and the logo."""
        result, logo = self.board.logoflash(arguments, env)
        self.equal(f"{label}: exit status", result.status, status)
        self.equal(f"{label}: standard output", result.stdout.decode(errors="replace"),
                   BANNER + out)
        if err is not None:
            self.equal(f"{label}: standard error", result.stderr, err)
        return result, logo

    def expect_logo(self, label, logo, width, height):
        """Checks the logo's shape; returns it read, or None when there is none."""
        if not self.check(f"{label}: /run/bootlogo.bmp written", logo is not None):
            return None
        shape = pictures.read_bmp(logo)
        self.equal(f"{label}: logo is {width}x{height}, 24-bit, uncompressed",
                   (shape.width, shape.height, shape.bpp, shape.compression),
                   (width, height, 24, 0))
        return shape

    def expect_partition(self, logo):
        """Nothing left mounted or attached, and on the partition, read on the host,
        bootlogo.bmp alone, holding `logo`."""
        self.equal("nothing mounted on /mnt, no loop device attached", self.board.leftovers(),
                   (0, b"", b""))
        disk = self.board.disk
        self.equal("partition holds bootlogo.bmp alone", disk.files(), ["bootlogo.bmp"])
        self.check("partition's bootlogo.bmp is the expected logo",
                   logo is not None and disk.read("bootlogo.bmp") == logo)


def through_uboot(name, disk):
    """A boot of the board `name` through U-Boot on `disk` (a disks.BootDisk) that stops where
    U-Boot shows the logo or finds none (boot_kernel() goes on)."""
    return Board(name, gpu="bochs",
                 disks=[Disk(disk.path, disk.logical_block_size, disk.logical_block_size)],
                 firmware=uboot_image(), until="logo")


def first_difference(got, want):
    for at in range(0, len(want), 3):
        if got[at:at + 3] != want[at:at + 3]:
            pixel = at // 3
            return (f"first difference at x={pixel % PANEL[0]} y={pixel // PANEL[0]}:"
                    f" {got[at:at + 3].hex()} for {want[at:at + 3].hex()}")
    return "no difference in the pixels"


def expect_logo_shown(checks, label, uboot, logo_file):
    """U-Boot said that it showed a logo, and the panel now is the BMP file `logo_file` (bytes)
    centred on black."""
    if not checks.check(f"{label}: U-Boot shows a logo", uboot.logo_shown,
                        f"U-Boot found none; see {uboot.serial_log}"):
        return
    frame = uboot.screendump()
    logo = pictures.read_bmp(logo_file)
    want = pictures.on_panel(logo.width, logo.height, logo.rgb, PANEL)
    checks.check(f"{label}: the panel is the {logo.width}x{logo.height} logo of {logo.bpp} bits"
                 " centred on black, every pixel",
                 (frame.width, frame.height) == PANEL and frame.rgb == want,
                 f"{frame.describe()}; {first_difference(frame.rgb, want)}")
    note(f"{label}: U-Boot showed the logo {uboot.logo_seconds:.1f} s after the start")
