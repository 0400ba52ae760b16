"""kmsshow showing a JPEG on the emulated board: the static aarch64 kmsshow on virtio-gpu, given
pictures that take each way of the stretch: the test picture (colour bars over a checkerboard,
640x360: enlarged, eight pixels from one table lookup), and photo-like pictures of 1920x1080
(reduced, eight pixels a lookup), 3000x2000 (four a lookup) and 7200x600 (reduced too far for
lookups: pixel by pixel), all 4:2:0, whose skipped rows the decoder passes over from any row.
Then pictures of colour noise in every channel, in layouts whose rows the decoder skips from the
first row of a row group only (4:1:0, 2x4, grey with 2x2 factors, progressive 1x4), reduced
three to five times. The screen read back during the five-second hold must be, pixel for pixel,
the nearest-neighbour stretch of the file's full decode that the host works out on its own."""

import sys

import board
from board import builds

PHOTOS = [(1920, 1080), (3000, 2000), (7200, 600)]
# (layout, width, height) of the noise pictures.
NOISE = [("410", 997, 3001), ("2x4", 211, 2999), ("grey_2x2", 333, 1799),
         ("progressive_1x4", 211, 3001)]
# (name, width, height) of each picture shown.
PICTURES = ([("picture.jpg", 640, 360)]
            + [(f"photo-{width}x{height}.jpg", width, height) for width, height in PHOTOS]
            + [(f"noise-{layout}-{width}x{height}.jpg", width, height)
               for layout, width, height in NOISE])


def differing_pixels(got, want):
    if (got.width, got.height) != (want.width, want.height):
        return f"{got.width}x{got.height} instead of {want.width}x{want.height}"
    wrong = sum(1 for i in range(0, len(want.rgb), 3) if got.rgb[i:i + 3] != want.rgb[i:i + 3])
    return f"{wrong} of {want.width * want.height} pixels differ" if wrong else ""


def make_picture(b, name, width, height):
    """The picture `name` in the shared folder: the test picture, a noise picture or a photo-like
    one."""
    if name == "picture.jpg":
        builds.picture_tool("make", b.path(name))
    elif name.startswith("noise-"):
        layout = name[len("noise-"):name.rindex("-")]
        builds.picture_tool("noise", layout, str(width), str(height), b.path(name))
    else:
        builds.photo(width, height, b.path(name))


def show_pictures(wanted):
    """One boot: each picture that `wanted` picks and its expected stretch made on the host,
    kmsshow showing the picture on the board. Returns (name, width, height, RunResult,
    expected Frame) for each."""
    shown = []
    with board.Board("kmsshow-picture", gpu="virtio") as b:
        b.put(builds.program("kmsshow"), "bin/kmsshow", 0o755)
        for name, width, height in PICTURES:
            if not wanted("pictures", name):
                continue
            make_picture(b, name, width, height)
            builds.picture_tool("expect", b.path(name), *map(str, board.PANEL),
                               b.path("expected.ppm"))
            with open(b.path("expected.ppm"), "rb") as f:
                expected = board.Frame.from_ppm(f.read())
            result = b.run(f"kmsshow /host/{name}", timeout=90, watch_screen=True)
            shown.append((name, width, height, result, expected))
    return shown


def pictures(checks):
    for name, width, height, result, expected in show_pictures(checks.wanted):
        checks.equal(f"{name}: exit status 0", result.status, 0)
        checks.equal(f"{name}: standard output", result.stdout,
                     b"Display mode: 1024x600\n"
                     + f"Displaying JPEG: /host/{name}\n".encode()
                     + f"Loaded JPEG: {width}x{height}\n".encode())
        checks.equal(f"{name}: standard error empty", result.stderr, b"")
        frames = [f for f in result.frames if not f.is_blank_panel()]
        checks.equal(f"{name}: one picture shown between blank panels", len(frames), 1)
        if frames:
            why = differing_pixels(frames[0], expected)
            checks.check(f"{name}: the screen is the stretch of the file's decode, pixel for"
                         " pixel", not why, why)


if __name__ == "__main__":
    boot = board.boot("pictures", pictures, cases=[name for name, _, _ in PICTURES])
    sys.exit(board.run_scenario([boot], wanted=board.Selection(sys.argv[1:])))
