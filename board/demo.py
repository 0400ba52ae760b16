"""The demo on the emulated board: runs the deliverables there and leaves what a person would
look at (screenshots, files) in one folder. Each step is one function that takes that folder and
returns the files it left; later deliverables add their step to STEPS."""

import argparse
import os
import subprocess
import sys

import board
from board import builds, disks, pictures
from board.frames import png

COLOURS = [("red", 0xFF0000), ("green", 0x00FF00), ("blue", 0x0000FF)]


class DemoError(Exception):
    pass


def show_colour_test(out_dir):
    """kmsshow without an argument on the virtio-gpu panel; each colour saved as the screen
    showed it while kmsshow held it."""
    with board.Board("demo-kmsshow", gpu="virtio") as b:
        b.put(builds.program("kmsshow"), "bin/kmsshow")
        result = b.run("kmsshow", timeout=120, watch_screen=True)
    print("kmsshow on the board printed:")
    sys.stdout.write(result.stdout.decode(errors="replace"))
    sys.stderr.write(result.stderr.decode(errors="replace"))
    saved = []
    for name, colour in COLOURS:
        frame = next((f for f in result.frames if f.solid_colour() == colour), None)
        if frame is None:
            raise DemoError(f"the screen never showed {name} as a whole; see {b.serial_log}")
        path = os.path.join(out_dir, f"kmsshow-{name}.png")
        frame.save_png(path)
        saved.append(path)
    return saved


def show_picture(out_dir):
    """kmsshow with the test picture (640x360 colour bars over a checkerboard), stretched over
    the virtio-gpu panel; saved as the screen showed it during the hold."""
    with board.Board("demo-kmsshow-picture", gpu="virtio") as b:
        b.put(builds.program("kmsshow"), "bin/kmsshow")
        builds.picture_tool("make", b.path("picture.jpg"))
        result = b.run("kmsshow /host/picture.jpg", timeout=120, watch_screen=True)
    print("kmsshow with a JPEG on the board printed:")
    sys.stdout.write(result.stdout.decode(errors="replace"))
    sys.stderr.write(result.stderr.decode(errors="replace"))
    shown = [f for f in result.frames if not f.is_blank_panel()]
    if len(shown) != 1:
        raise DemoError(f"the screen showed {len(shown)} pictures, not one; see {b.serial_log}")
    path = os.path.join(out_dir, "kmsshow-picture.png")
    shown[0].save_png(path)
    return [path]


def show_config_module(out_dir):
    """qz_config built against the board kernel and loaded there: the entry and the head of the
    configuration it serves, saved as the board printed them."""
    try:
        module = builds.build_qz_config()
    except subprocess.CalledProcessError as error:
        raise DemoError(f"qz_config did not build: {error}")
    commands = ["insmod qz_config.ko", "ls -l /proc/qz-config.gz", "zcat /proc/qz-config.gz | head"]
    script = "".join(f"echo '# {c}' && {c} &&\n" for c in commands) + "true\n"
    with board.Board("demo-qz-config", gpu=None) as b:
        b.put(os.path.join(module, "qz_config.ko"), "qz_config.ko")
        result = b.run(script)
    print("qz_config on the board:")
    sys.stdout.write(result.stdout.decode(errors="replace"))
    sys.stderr.write(result.stderr.decode(errors="replace"))
    if result.status != 0:
        raise DemoError(f"qz_config's commands failed (status {result.status});"
                        f" see {b.serial_log}")
    path = os.path.join(out_dir, "qz-config-head.txt")
    with open(path, "wb") as f:
        f.write(result.stdout)
    return [path]


def show_logo_update(out_dir):
    """logoflash on a boot disk whose partition holds an old logo: a 1920x1080 picture of
    colour bars becomes the boot logo. The bootlogo.bmp that landed on the partition, read back
    from the disk, is saved as PNG beside the picture it was made from, and so is the screen as
    the board's bootloader shows that logo at the next start."""
    bars = [b"\xff\xff\xff", b"\xff\xff\x00", b"\x00\xff\xff", b"\x00\xff\x00",
            b"\xff\x00\xff", b"\xff\x00\x00", b"\x00\x00\xff", b"\x00\x00\x00"]
    picture = os.path.join(out_dir, "logoflash-input.png")
    with open(picture, "wb") as f:
        f.write(png(1920, 1080, b"".join(bar * 240 for bar in bars) * 1080))
    old_logo = pictures.bmp(*board.PANEL, b"\x5a" * (board.PANEL[0] * board.PANEL[1] * 3))
    disk = disks.make_boot_disk(os.path.join(board.OUT_DIR, "demo-logoflash.img"),
                                {"bootlogo.bmp": old_logo})
    with board.Board("demo-logoflash", gpu="virtio", disks=[board.Disk(disk.path)]) as b:
        b.put(builds.program("logoflash"), "bin/logoflash")
        b.put(picture, "logo.png")
        result = b.run("logoflash -n logo.png", timeout=120)
    print("logoflash on the board printed:")
    sys.stdout.write(result.stdout.decode(errors="replace"))
    sys.stderr.write(result.stderr.decode(errors="replace"))
    if result.status != 0:
        raise DemoError(f"logoflash ended with status {result.status}; see {b.serial_log}")
    path = os.path.join(out_dir, "logoflash-bootlogo.png")
    with open(path, "wb") as f:
        f.write(pictures.read_bmp(disk.read("bootlogo.bmp")).png())
    return [picture, path, show_boot_logo(out_dir, disk)]


def show_boot_logo(out_dir, disk):
    """The board started again through U-Boot on `disk`: the screen saved while U-Boot holds
    the logo up."""
    with board.Board("demo-uboot", gpu="bochs", disks=[board.Disk(disk.path)],
                     firmware=board.uboot_image(), until="logo") as b:
        if not b.logo_shown:
            raise DemoError(f"U-Boot showed no logo; see {b.serial_log}")
        frame = b.screendump()
    print(f"U-Boot showed the logo {b.logo_seconds:.1f} s after the board's start")
    path = os.path.join(out_dir, "uboot-bootlogo.png")
    frame.save_png(path)
    return path


STEPS = [show_colour_test, show_picture, show_config_module, show_logo_update]


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--out", default=os.path.join(board.REPO_DIR, "demo-out"),
                        help="folder for the screenshots and files (default: demo-out/)")
    out_dir = os.path.abspath(parser.parse_args().out)
    os.makedirs(out_dir, exist_ok=True)
    try:
        for step in STEPS:
            for path in step(out_dir):
                print(f"saved {path}")
    except (DemoError, board.BoardError, OSError, subprocess.CalledProcessError) as error:
        print(f"demo failed: {error}", file=sys.stderr)
        return 1
    print(f"The demo's screenshots and files are in {out_dir}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
