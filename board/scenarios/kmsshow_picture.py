"""kmsshow showing a JPEG on the emulated board: the static aarch64 kmsshow given a test picture
(colour bars over a checkerboard, 640x360, not the panel's size) on virtio-gpu; the screen read
back during the five-second hold must be, pixel for pixel, the nearest-neighbour stretch of the
file's decode that the host works out on its own."""

import sys

import board
from board import builds


def differing_pixels(got, want):
    if (got.width, got.height) != (want.width, want.height):
        return f"{got.width}x{got.height} instead of {want.width}x{want.height}"
    wrong = sum(1 for i in range(0, len(want.rgb), 3) if got.rgb[i:i + 3] != want.rgb[i:i + 3])
    return f"{wrong} of {want.width * want.height} pixels differ" if wrong else ""


def show_picture():
    """One boot: the test picture and its expected stretch made on the host, kmsshow showing
    the picture on the board. Returns the RunResult and the expected Frame."""
    with board.Board("kmsshow-picture", gpu="virtio") as b:
        b.put(builds.program("kmsshow"), "bin/kmsshow", 0o755)
        builds.picture_tool("make", b.path("picture.jpg"))
        builds.picture_tool("expect", b.path("picture.jpg"), "1024", "600",
                            b.path("expected.ppm"))
        with open(b.path("expected.ppm"), "rb") as f:
            expected = board.Frame.from_ppm(f.read())
        result = b.run("kmsshow /host/picture.jpg", timeout=90, watch_screen=True)
    return result, expected


def picture(checks):
    result, expected = show_picture()
    checks.equal("picture: exit status 0", result.status, 0)
    checks.equal("picture: standard output", result.stdout,
                 b"Display mode: 1024x600\n"
                 b"Displaying JPEG: /host/picture.jpg\n"
                 b"Loaded JPEG: 640x360\n")
    checks.equal("picture: standard error empty", result.stderr, b"")
    shown = [f for f in result.frames if not f.is_blank_panel()]
    checks.equal("picture: one picture shown between blank panels", len(shown), 1)
    if shown:
        why = differing_pixels(shown[0], expected)
        checks.check("picture: the screen is the stretch of the file's decode, pixel for pixel",
                     not why, why)


if __name__ == "__main__":
    sys.exit(board.run_scenario([picture]))
