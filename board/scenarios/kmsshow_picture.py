#!/usr/bin/env python3
"""kmsshow showing a JPEG on the emulated board: the static aarch64 kmsshow given a test picture
(colour bars over a checkerboard, 640x360, not the panel's size) on virtio-gpu; the screen read
back during the five-second hold must be, pixel for pixel, the nearest-neighbour stretch of the
file's decode that the host works out on its own."""

import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import board  # noqa: E402

HOST_BUILD = os.path.join(board.REPO_DIR, "build", "host")
PICTURE_TOOL = os.path.join(HOST_BUILD, "kmsshow", "tests", "picture_tool")


def picture_tool(*arguments):
    """The host's test-picture tool, built first if this run has not built it yet."""
    if not os.path.exists(PICTURE_TOOL):
        # A build folder keeps the generator it was configured with; configure only a new one.
        if not os.path.exists(os.path.join(HOST_BUILD, "CMakeCache.txt")):
            subprocess.run(["cmake", "-S", board.REPO_DIR, "-B", HOST_BUILD, "-G", "Ninja"],
                           check=True, stdout=subprocess.DEVNULL)
        subprocess.run(["cmake", "--build", HOST_BUILD, "--target", "picture_tool"], check=True,
                       stdout=subprocess.DEVNULL)
    subprocess.run([PICTURE_TOOL, *arguments], check=True)


def differing_pixels(got, want):
    if (got.width, got.height) != (want.width, want.height):
        return f"{got.width}x{got.height} instead of {want.width}x{want.height}"
    wrong = sum(1 for i in range(0, len(want.rgb), 3) if got.rgb[i:i + 3] != want.rgb[i:i + 3])
    return f"{wrong} of {want.width * want.height} pixels differ" if wrong else ""


def main():
    checks = board.Checks()
    with board.Board("kmsshow-picture", gpu="virtio") as b:
        b.put(os.path.join(board.build_dir(), "kmsshow", "kmsshow"), "bin/kmsshow", 0o755)
        picture_tool("make", b.path("picture.jpg"))
        picture_tool("expect", b.path("picture.jpg"), "1024", "600", b.path("expected.ppm"))
        with open(b.path("expected.ppm"), "rb") as f:
            expected = board.Frame.from_ppm(f.read())

        result = b.run("kmsshow /host/picture.jpg", timeout=90, watch_screen=True)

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
    return checks.exit_status()


if __name__ == "__main__":
    sys.exit(main())
