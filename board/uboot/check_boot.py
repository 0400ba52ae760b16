#!/usr/bin/env python3
"""Boots the emulated board through U-Boot (cache/u-boot/u-boot.bin, made by board/uboot.sh),
once for each case below, and checks what a person would see: the serial line's markers, the
panel while U-Boot shows the logo (QMP screendump, every pixel), and the board reaching
"board: ready" on the kernel and initramfs that QEMU hands over.

    python3 board/uboot/check_boot.py [case name ...]

Prints PASS/FAIL lines and, on standard error, the times from QEMU's start to the logo on the
panel and to the board being ready. Work folders: board/out/uboot-<n>/.
"""

import dataclasses
import os
import random
import shutil
import struct
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import board  # noqa: E402
import disks  # noqa: E402
import initramfs  # noqa: E402

UBOOT = os.path.join(board.CACHE_DIR, "u-boot", "u-boot.bin")
PANEL = (1024, 600)
LOGO_SHOWN = b"uboot: logo shown"
NO_LOGO = b"uboot: no logo"
READY = b"board: ready"
CTRL_C = b"\x03"


# ---------------------------------------------------------------------------------------------
# Pictures


def bmp8(width, height, indices, palette):
    """An 8-bit palette BMP: `indices` holds one byte a pixel, rows top to bottom; `palette`
    the (r, g, b) of each index."""
    stride = (width + 3) & ~3
    pixels = b"".join(indices[y * width:(y + 1) * width].ljust(stride, b"\0")
                      for y in reversed(range(height)))
    table = b"".join(bytes((b, g, r, 0)) for r, g, b in palette).ljust(256 * 4, b"\0")
    offset = 14 + 40 + len(table)
    header = struct.pack("<2sIHHIIiiHHIIiiII", b"BM", offset + len(pixels), 0, 0, offset, 40,
                         width, height, 1, 8, 0, len(pixels), 2835, 2835, 256, 0)
    return header + table + pixels


def gradient(width, height):
    """Packed RGB rows in which neighbouring pixels differ, so a shifted row or a lost padding
    byte shows."""
    return bytes(v for y in range(height) for x in range(width)
                 for v in (x & 0xFF, y & 0xFF, (x * 7 + y * 3) & 0xFF))


def palette_picture(width, height):
    """Indices and a 256-colour palette whose colours all differ."""
    palette = [(i, 255 - i, (i * 37) & 0xFF) for i in range(256)]
    indices = bytes((x + 3 * y) & 0xFF for y in range(height) for x in range(width))
    rgb = b"".join(bytes(palette[i]) for i in indices)
    return indices, palette, rgb


def on_panel(width, height, rgb):
    """The panel as U-Boot should leave it: black, the picture centred (rounded down)."""
    left, top = (PANEL[0] - width) // 2, (PANEL[1] - height) // 2
    screen = bytearray(PANEL[0] * PANEL[1] * 3)
    for y in range(height):
        at = ((top + y) * PANEL[0] + left) * 3
        screen[at:at + width * 3] = rgb[y * width * 3:(y + 1) * width * 3]
    return bytes(screen)


def first_difference(got, want):
    for i in range(0, len(want), 3):
        if got[i:i + 3] != want[i:i + 3]:
            pixel = i // 3
            return (f"first at x={pixel % PANEL[0]} y={pixel // PANEL[0]}: "
                    f"{got[i:i + 3].hex()} for {want[i:i + 3].hex()}")
    return "none"


# ---------------------------------------------------------------------------------------------
# Cases


@dataclasses.dataclass
class Case:
    name: str
    files: dict  # name -> bytes on the boot resource partition
    block_size: int = 512
    screen: bytes = None  # the panel expected while the logo is shown; None: no logo
    release: bool = True  # end the logo's pause with Ctrl-C instead of waiting it out


def bmp24_case(name, width, height, block_size=512, release=True):
    rgb = gradient(width, height)
    return Case(name, {"bootlogo.bmp": disks.bmp(width, height, rgb)}, block_size,
                on_panel(width, height, rgb), release)


def bmp8_case(name, width, height):
    indices, palette, rgb = palette_picture(width, height)
    return Case(name, {"bootlogo.bmp": bmp8(width, height, indices, palette)},
                screen=on_panel(width, height, rgb))


def cases():
    noise = random.Random(13).randbytes(300000)
    return [
        bmp24_case("24-bit 1024x600, 512-byte blocks", 1024, 600),
        # U-Boot's virtio-blk driver reads every disk in 512-byte blocks, which QEMU refuses
        # on a disk of 4096-byte logical blocks: no logo, but the kernel still boots.
        Case("24-bit 1024x600, 4096-byte blocks: not read", {"bootlogo.bmp": disks.bmp(
            1024, 600, gradient(1024, 600))}, block_size=4096),
        bmp24_case("24-bit 1024x600, pause waited out", 1024, 600, release=False),
        bmp24_case("24-bit 640x480", 640, 480),
        bmp24_case("24-bit 333x201", 333, 201),
        bmp24_case("24-bit 1023x599", 1023, 599),
        bmp8_case("8-bit 1024x600", 1024, 600),
        bmp8_case("8-bit 333x201", 333, 201),
        Case("no bootlogo.bmp", {"other.bmp": disks.bmp(2, 2, b"\xff" * 12)}),
        Case("garbage bootlogo.bmp", {"bootlogo.bmp": noise}),
        Case("BM then garbage", {"bootlogo.bmp": b"BM" + noise}),
    ]


# ---------------------------------------------------------------------------------------------
# One boot


class Boot:
    """QEMU started as board.py starts it, with U-Boot as its firmware."""

    def __init__(self, work, disk, block_size):
        self.work = work
        self.share = os.path.join(work, "share")
        os.makedirs(os.path.join(self.share, ".board"))
        self.serial_log = os.path.join(work, "serial.log")
        self.log = open(self.serial_log, "wb")
        qmp = os.path.join(work, "qmp.sock")
        command = [
            "qemu-system-aarch64", "-M", "virt", "-accel", "tcg", "-cpu", "cortex-a57",
            "-smp", "1", "-m", "256", "-nodefaults", "-no-reboot", "-display", "none",
            "-serial", "stdio", "-qmp", f"unix:{qmp},server=on,wait=off",
            "-bios", UBOOT,
            "-kernel", initramfs.kernel_image(), "-initrd", initramfs.build(),
            "-append", board.KERNEL_COMMAND_LINE,
            "-virtfs", f"local,path={self.share},mount_tag=host,security_model=none,id=host",
            "-device", board.GPUS["bochs"],
            "-drive", f"file={disk},if=none,format=raw,id=disk0",
            "-device", f"virtio-blk-pci,drive=disk0,logical_block_size={block_size},"
            f"physical_block_size={block_size}",
        ]
        self.started = time.monotonic()
        self.process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=self.log,
                                        stderr=subprocess.STDOUT)
        self.qmp = None
        deadline = self.started + 30
        while self.qmp is None:
            try:
                self.qmp = board._Qmp(qmp)
            except (FileNotFoundError, ConnectionRefusedError):
                if time.monotonic() > deadline:
                    raise board.BoardError("QMP socket did not come up")
                time.sleep(0.02)

    def wait_for(self, markers, timeout):
        """The first of `markers` to appear on the serial line and the seconds since QEMU
        started; (None, seconds) when QEMU ended or the deadline passed."""
        deadline = time.monotonic() + timeout
        while True:
            with open(self.serial_log, "rb") as f:
                text = f.read()
            for marker in markers:
                if marker in text:
                    return marker, time.monotonic() - self.started
            if self.process.poll() is not None or time.monotonic() > deadline:
                return None, time.monotonic() - self.started
            time.sleep(0.01)

    def screen(self):
        path = os.path.join(self.work, "screen.ppm")
        self.qmp.execute("screendump", filename=path)
        with open(path, "rb") as f:
            return board.Frame.from_ppm(f.read())

    def send(self, data):
        self.process.stdin.write(data)
        self.process.stdin.flush()

    def end(self):
        try:
            self.qmp.execute("quit")
        except (board.BoardError, OSError):
            pass
        self.qmp.close()
        try:
            self.process.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.log.close()


def check_case(checks, number, case):
    work = os.path.join(board.OUT_DIR, f"uboot-{number}")
    shutil.rmtree(work, ignore_errors=True)
    disk = disks.make_boot_disk(os.path.join(work, "boot.img"), case.files, case.block_size)
    boot = Boot(work, disk.path, case.block_size)
    try:
        marker, seconds = boot.wait_for([LOGO_SHOWN, NO_LOGO], 60)
        want = LOGO_SHOWN if case.screen else NO_LOGO
        checks.equal(f"{case.name}: U-Boot says", marker, want)
        if marker == LOGO_SHOWN:
            board.note(f"{case.name}: logo on the panel {seconds:.1f} s after QEMU's start")
            frame = boot.screen()
            checks.check(f"{case.name}: the panel shows the logo", frame.rgb == case.screen,
                         f"{frame.describe()}; difference {first_difference(frame.rgb, case.screen)}")
            if case.release:
                boot.send(CTRL_C)
        marker, seconds = boot.wait_for([READY], 90)
        checks.equal(f"{case.name}: the board is ready", marker, READY)
        board.note(f"{case.name}: board ready {seconds:.1f} s after QEMU's start")
    finally:
        boot.end()
    board.note(f"{case.name}: serial log {boot.serial_log}")


def main():
    if not os.path.exists(UBOOT):
        print(f"FAIL U-Boot is built: {UBOOT} is missing (run board/uboot.sh)")
        return 1
    checks = board.Checks()
    chosen = set(sys.argv[1:])
    for number, case in enumerate(cases(), 1):
        if not chosen or case.name in chosen:
            check_case(checks, number, case)
    return checks.exit_status()


if __name__ == "__main__":
    sys.exit(main())
