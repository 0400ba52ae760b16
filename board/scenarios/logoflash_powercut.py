"""logoflash's update against power cuts, on the emulated board. One boot for each path:

  direct  a disk of 512-byte sectors, from which the partition mounts as it is
  loop    a disk of 4096-byte logical blocks, from which only the loop device mounts it

The disk is a RecordedDisk: QEMU records every write that reaches it, and every flush. Three
updates, each to a logo of other colours, are recorded one after the other. Then the update runs
again on partitions that a cut left behind, each written into the disk by the host while the
guest's caches are dropped:
  - the images in board/fixtures: three that the earlier update (which renamed over the old
    logo with nothing ordering the free of its chain) left without a readable logo, and one cut
    while this update wrote bootlogo.new (the FAT dirty, a chain half written);
  - a bootlogo.new whose entry points at bootlogo.bmp's chain, and a directory bootlogo.new;
  - two cuts of this boot's first recording, half way through and before its last write.

After the boots every recording is replayed on the host (board/powercut.py): the partition at
every crash point of each class, its bootlogo.bmp read through the first FAT and with mtools,
and fsck.fat -n. The tables of counts go to standard error; any state with neither logo fails.
Last, the states on either side of the rename in the first recording of each path are booted
through U-Boot, which must show the logo the host reads there, every pixel.
"""

import concurrent.futures
import dataclasses
import lzma
import os
import subprocess
import sys
import tempfile
import time

import board
from board import disks, pictures, powercut
from board.frames import png
from board.scenarios.bootloader import expect_logo_shown, through_uboot
from board.scenarios.logoflash import LogoBoard, old_logo, rgba

UPDATES = 3
COLOURS = [(255, 0, 0), (0, 255, 0), (0, 0, 255), (255, 255, 255), (255, 255, 0)]
FIXTURES = os.path.join(board.REPO_DIR, "board", "fixtures")
SUCCESS = "Change bootlogo success!\n"
KEPT = "Failed to change bootlogo, the old bootlogo.bmp is kept\n"


def logo_png(number):
    """The input of update `number`: four quadrants in colours of its own, so that each update
    replaces the logo with another."""
    colours = [rgba(COLOURS[(number + i) % len(COLOURS)]) for i in range(4)]
    return png(1024, 600, pictures.quadrants(1024, 600, colours, 4), 4)


def readable_logo(partition):
    """bootlogo.bmp as a bootloader reads it, or None."""
    try:
        return powercut.read_logo(partition)
    except powercut.FatError:
        return None


@dataclasses.dataclass
class Recording:
    name: str
    entries: list  # the writes and flushes that concern the partition, in completion order
    before: bytes  # the partition when the update began
    old: bytes
    new: bytes
    logical_block_size: int
    seed: int


def replay(recording):
    return powercut.replay(recording.name, recording.entries, recording.before,
                           recording.logical_block_size, recording.old, recording.new,
                           recording.seed)


class RecordedBoard(LogoBoard):
    """The board of one path, its disk recorded, with the inputs of every update on it."""

    def __init__(self, name, block):
        self.name = name
        disk = disks.make_boot_disk(os.path.join(board.OUT_DIR, f"powercut-{name}.img"),
                                    {"bootlogo.bmp": old_logo()}, logical_block_size=block)
        self.size = os.path.getsize(disk.path) - 2 * disks.MIB
        self.log = os.path.join(board.OUT_DIR, f"powercut-{name}.log")
        images = {f"logo{n}.png": logo_png(n) for n in range(len(COLOURS))}
        super().__init__(f"powercut-{name}", disk, images,
                         board.RecordedDisk(disk.path, block, block, log=self.log))
        self.updates = 0

    def partition(self):
        with open(self.disk.path, "rb") as f:
            f.seek(self.disk.offset)
            return f.read(self.size)

    def put_partition(self, image):
        """Puts `image` on the disk as the partition, as the guest will read it next."""
        with open(self.disk.path, "r+b") as f:
            f.seek(self.disk.offset)
            f.write(image)
        self.board.run("echo 3 >/proc/sys/vm/drop_caches")

    def update(self):
        """Runs the next update; returns its RunResult, the logo it converted and the seconds
        the run took."""
        started = time.monotonic()
        result, logo = self.logoflash(f"-n logo{self.updates % len(COLOURS)}.png")
        self.updates += 1
        return result, logo, time.monotonic() - started


def record_updates(checks, path):
    """Records UPDATES updates; returns the Recordings."""
    recordings = []
    for number in range(UPDATES):
        seen = len(powercut.read_log(path.log))
        before = path.partition()
        result, logo, seconds = path.update()
        name = f"{path.name} {number + 1}"
        board.note(f"{name}: the update took {seconds:.1f} s")
        after = path.partition()
        ok = checks.check(f"{name}: the update succeeded and left its logo",
                          result.status == 0 and result.stdout.decode().endswith(SUCCESS)
                          and logo is not None and readable_logo(after) == logo,
                          f"status {result.status}, output {result.stdout[-80:]!r}")
        if not ok:
            break
        entries = powercut.read_log(path.log)[seen:]
        recordings.append(Recording(name, powercut.within(entries, path.disk.offset, path.size),
                                    before, readable_logo(before), logo,
                                    path.disk.logical_block_size, number))
    return recordings


def fixture(name):
    with open(os.path.join(FIXTURES, name), "rb") as f:
        return lzma.decompress(f.read())


def with_mtools(partition, *commands):
    """The partition after mtools commands (each a list, "-i IMAGE" put in after the tool)."""
    with tempfile.TemporaryDirectory() as folder:
        image = os.path.join(folder, "partition.img")
        with open(image, "wb") as f:
            f.write(partition)
        for command in commands:
            subprocess.run([command[0], "-i", image, *command[1:]], env=disks.MTOOLS_ENV,
                           check=True, capture_output=True)
        with open(image, "rb") as f:
            return f.read()


def crosslinked(partition):
    """The partition with a bootlogo.new whose entry points at bootlogo.bmp's chain: two
    entries on one chain, as a cut between the two directory writes of a rename leaves them."""
    with tempfile.TemporaryDirectory() as folder:
        empty = os.path.join(folder, "empty")
        open(empty, "wb").close()
        image = bytearray(with_mtools(partition, ["mcopy", empty, "::BOOTLOGO.NEW"]))
    logo = powercut.root_entry_at(image, b"BOOTLOGOBMP")
    stale = powercut.root_entry_at(image, b"BOOTLOGONEW")
    image[stale + 26:stale + 32] = image[logo + 26:logo + 32]
    return bytes(image)


def directory_named_new(partition):
    with tempfile.TemporaryDirectory() as folder:
        inside = os.path.join(folder, "notes.txt")
        with open(inside, "w") as f:
            f.write("not a logo\n")
        return with_mtools(partition, ["mmd", "::bootlogo.new"],
                           ["mcopy", inside, "::bootlogo.new/notes.txt"])


def damaged_partitions(path, first):
    """(label, partition, outcome) of every re-run: "new" when the re-run must end with its
    new logo, "kept" when it must refuse and keep the logo there was."""
    cases = [(name.removesuffix(".img.xz"), fixture(name), "new")
             for name in sorted(os.listdir(FIXTURES))]
    current = path.partition()
    cases += [("a bootlogo.new cross-linked with bootlogo.bmp", crosslinked(current), "new"),
              ("a directory named bootlogo.new", directory_named_new(current), "kept")]
    if first:
        writes = sum(isinstance(e, powercut.Write) for e in first.entries)
        for count in (writes // 2, writes - 1):
            cases.append((f"the cut after write {count} of {writes} of {first.name}",
                          powercut.after_writes(first.entries, first.before, count), "new"))
    return cases


def read_by_tools(partition):
    """bootlogo.bmp as mtools reads it (None when it cannot), and whether fsck.fat -n finds the
    partition clean."""
    with tempfile.TemporaryDirectory() as folder:
        image = os.path.join(folder, "partition.img")
        with open(image, "wb") as f:
            f.write(partition)
        return powercut.read_with_mtools(image), powercut.fsck_is_clean(image)


def rerun(checks, path, label, partition, outcome):
    """The update on a partition a cut left: it ends with the new logo, fsck.fat -n clean and
    nothing beside the logo, or it refuses with status 1 and the logo there was kept."""
    path.put_partition(partition)
    result, logo, _ = path.update()
    after = path.partition()
    name = f"{path.name}: re-run on {label}"
    output = result.stdout.decode(errors="replace")
    why = f"status {result.status}, output ends {output[-160:]!r}"
    if outcome == "new":
        files = path.disk.files()
        by_mtools, clean = read_by_tools(after)
        seen = {"the update succeeded": result.status == 0 and output.endswith(SUCCESS),
                "the first FAT's chain holds its logo": logo is not None
                and readable_logo(after) == logo,
                "mtools reads its logo": logo is not None and by_mtools == logo,
                "fsck.fat -n is clean": clean,
                "bootlogo.bmp is alone": files == ["bootlogo.bmp"]}
        missing = [what for what, ok in seen.items() if not ok]
        checks.check(f"{name}: the new logo, fsck.fat clean, nothing beside it", not missing,
                     f"not so: {', '.join(missing)}; {why}, files {files}")
    else:
        kept = readable_logo(partition)
        checks.check(f"{name}: refused, the logo there was kept",
                     result.status == 1 and output.endswith(KEPT) and kept is not None
                     and readable_logo(after) == kept, why)


def record_and_rerun(checks, name, block):
    """One boot of one path; returns its Recordings."""
    with RecordedBoard(name, block) as path:
        recordings = record_updates(checks, path)
        first = recordings[0] if recordings else None
        for label, partition, outcome in damaged_partitions(path, first):
            rerun(checks, path, label, partition, outcome)
    return recordings


def replay_all(checks, recordings):
    """Replays the recordings side by side; notes a table for each path and for all, and
    fails a path with any state that holds neither logo."""
    with concurrent.futures.ProcessPoolExecutor() as pool:
        tallies = list(pool.map(replay, recordings))
    overall = powercut.Tally()
    for name in ("direct", "loop"):
        mine = [t for r, t in zip(recordings, tallies) if r.name.startswith(name)]
        tally = powercut.Tally()
        for one in mine:
            tally.merge(one)
        overall.merge(tally)
        board.note(f"{name}: crash states of {len(mine)} recordings")
        for line in tally.table():
            board.note(f"  {line}")
        states = sum(row["states"] for row in tally.counts.values())
        checks.check(f"{name}: a readable logo, old or new, in each of {states} crash states",
                     mine and not tally.failures, "; ".join(map(str, tally.failures[:5])))
    board.note("all recordings")
    for line in overall.table():
        board.note(f"  {line}")


def states_around_the_rename(recording):
    """The crash states of `recording`, among those of its prefixes and its flush epochs, that
    lie on either side of the rename: the last that holds the old logo and the first that holds
    the new one, as {"old" or "new": (state, partition)}."""
    picked = {}
    for state, image in powercut.rebuild_states(recording.entries, recording.before,
                                                recording.logical_block_size, recording.seed):
        if state.kind == "torn":
            continue
        logo = readable_logo(image)
        if logo == recording.old:
            picked["old"] = (state, bytes(image))
        elif logo == recording.new and "new" not in picked:
            picked["new"] = (state, bytes(image))
    return picked


def through_the_bootloader(checks, recordings):
    """A few crash states of the first recording of each path, booted through U-Boot: the panel
    shows the logo the host reads off the partition, old or new, every pixel. Each goes onto a
    disk of 512-byte sectors, the only kind U-Boot reads."""
    for name in ("direct", "loop"):
        recording = next((r for r in recordings if r.name.startswith(name)), None)
        if recording is None:
            continue
        for which, (state, partition) in states_around_the_rename(recording).items():
            disk = disks.boot_disk_with_fat(
                os.path.join(board.OUT_DIR, f"powercut-uboot-{name}-{which}.img"), partition)
            logo = recording.old if which == "old" else recording.new
            with through_uboot(f"powercut-{name}", disk) as uboot:
                expect_logo_shown(checks, f"{recording.name}: U-Boot after the cut {state.label}",
                                  uboot, logo)


def main():
    checks = board.Checks()
    recordings = []
    for name, block in (("direct", 512), ("loop", 4096)):
        try:
            recordings += record_and_rerun(checks, name, block)
        except (board.BoardError, OSError, subprocess.CalledProcessError,
                powercut.LogError) as error:
            checks.check(f"{name}: the board ran", False, str(error))
    replay_all(checks, recordings)
    try:
        through_the_bootloader(checks, recordings)
    except (board.BoardError, OSError) as error:
        checks.check("the crash states through U-Boot: the board ran", False, str(error))
    return checks.exit_status()


if __name__ == "__main__":
    sys.exit(main())
