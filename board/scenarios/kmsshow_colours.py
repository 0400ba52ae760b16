"""kmsshow's colour test on the emulated board: the static aarch64 kmsshow run without an
argument on a real DRM device, once per display driver, with the screen read back while each
colour is held; and once on a board without any display device."""

import os
import sys

import board
from board import PANEL, builds

COLOURS = [0xFF0000, 0x00FF00, 0x0000FF]
SHOWN_STDOUT = (b"Display mode: 1024x600\n"
                b"Displaying red...\n"
                b"Displaying green...\n"
                b"Displaying blue...\n"
                b"No JPEG file specified. Usage: kmsshow <jpeg-file>\n")
NO_DEVICE_STDERR = (b"Failed to open DRM device: No such file or directory\n"
                    b"Failed to initialize DRM device\n")

# bochs-display scans out VRAM directly and cannot blank: after a colour's framebuffer is
# removed, the panel keeps showing that memory while the next colour's buffer, which reuses it,
# is being written.
# virtio-gpu shows a buffer only when the driver hands it over whole.
CASES = [
    # name, gpu, shows the next buffer being filled, status, standard output, standard error
    ("virtio-gpu", "virtio", False, 0, SHOWN_STDOUT, b""),
    ("bochs-display", "bochs", True, 0, SHOWN_STDOUT, b""),
    ("no display device", None, False, 255, b"", NO_DEVICE_STDERR),
]


def rgb(colour):
    return tuple(colour.to_bytes(3, "big"))


def is_fill_over(frame, previous, following):
    """True when every pixel of the panel is `previous` or `following`: a buffer being written
    over the one on the panel. The screendump copies that memory while the guest writes it, so
    the boundary between the two is mostly, but not always, one clean line."""
    return ((frame.width, frame.height) == PANEL
            and set(frame.colours()) <= {rgb(previous), rgb(following)})


def incoming_colour(shown):
    """The colour the test shows next, once it has shown the first and until it shows the last."""
    if not shown or shown[-1] == COLOURS[-1]:
        return None
    return COLOURS[COLOURS.index(shown[-1]) + 1]


def picture_problems(frames, fills_shown):
    """Follows the distinct pictures of a run: returns the colours shown over the whole panel, in
    order, and a list of the pictures that were neither one of them nor the blank panel."""
    shown, strays = [], []
    for number, frame in enumerate(frames):
        whole = frame.solid_colour() if (frame.width, frame.height) == PANEL else None
        incoming = incoming_colour(shown)
        if whole in COLOURS:
            if not shown or shown[-1] != whole:
                shown.append(whole)
        elif frame.is_blank_panel():
            pass
        elif not (fills_shown and incoming and is_fill_over(frame, shown[-1], incoming)):
            strays.append(f"picture {number} at {frame.seen_at:.2f} s: {frame.describe()}")
    return shown, strays


def check_pictures(checks, name, frames, fills_shown):
    shown, strays = picture_problems(frames, fills_shown)
    checks.equal(f"{name}: the whole 1024x600 screen is ff0000, then 00ff00, then 0000ff",
                 [f"{c:06x}" for c in shown], [f"{c:06x}" for c in COLOURS])
    checks.check(f"{name}: no picture but the blank panel before, between and after them",
                 not strays, "; ".join(strays))
    checks.check(f"{name}: the blank panel before kmsshow starts",
                 bool(frames) and frames[0].is_blank_panel(),
                 frames[0].describe() if frames else "no picture")


def run_case(checks, name, gpu, fills_shown, status, stdout, stderr):
    with board.Board(f"kmsshow_colours-{gpu or 'none'}", gpu=gpu) as b:
        b.put(builds.program("kmsshow"), "bin/kmsshow")
        result = b.run("kmsshow", timeout=120, watch_screen=gpu is not None)
    board.note(f"{name}: boot {b.boot_seconds:.1f} s, QEMU peak memory "
               f"{b.peak_memory_kib // 1024} MiB, serial log {b.serial_log}")
    checks.equal(f"{name}: exit status", result.status, status)
    checks.equal(f"{name}: standard output", result.stdout, stdout)
    checks.equal(f"{name}: standard error", result.stderr, stderr)
    if gpu is not None:
        check_pictures(checks, name, result.frames, fills_shown)


def kmsshow_built(checks):
    kmsshow = builds.program("kmsshow")
    return checks.check("static aarch64 kmsshow is built", os.path.isfile(kmsshow),
                        f"no {kmsshow}")


if __name__ == "__main__":
    # The program's check goes with any case.
    built = board.boot("kmsshow_built", kmsshow_built, cases=[name for name, *_ in CASES])
    cases = [board.boot(name, run_case, name, *case) for name, *case in CASES]
    sys.exit(board.run_scenario([built] + cases, wanted=board.Selection(sys.argv[1:])))
