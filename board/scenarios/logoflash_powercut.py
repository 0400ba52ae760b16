"""logoflash's update against power cuts, on the emulated board, on the file systems it meets.
One boot for each path:

  direct  the board's 8 MiB partition (FAT12, 2 KiB clusters) on a disk of 512-byte sectors,
          from which the partition mounts as it is
  loop    the same on a disk of 4096-byte logical blocks, from which only the loop device
          mounts it
  fat16   a 64 MiB partition of FAT16 with 2 KiB clusters, on a disk of 512-byte sectors
  fat32   a 272 MiB partition of FAT32 with 4 KiB clusters (the least that holds FAT32's 65,525
          clusters), on a disk of 512-byte sectors

The disk is a RecordedDisk: QEMU records every write that reaches it, and every flush. The
updates of a boot, each to a logo of other colours, are recorded one after the other; between
them the host may put a partition of its own in place (the guest's caches dropped):
  - direct, loop: three updates, the first over the old logo, the others over logoflash's own;
  - direct, fat16, fat32: a first update, on a partition without bootlogo.bmp (on fat16 and
    fat32 followed by an update over its logo), and an update on a fairly full partition: the
    old logo, one large file and every other of many files of one cluster deleted, so that
    the free room (enough for the new logo beside the old one) lies in holes of one cluster
    and the new logo's chain goes in pieces through them.
On direct and loop the update then runs again on partitions that a cut left behind:
  - the images in board/fixtures: three that the earlier update (which renamed over the old
    logo with nothing ordering the free of its chain) left without a readable logo, and one cut
    while this update wrote bootlogo.new (the FAT dirty, a chain half written);
  - a bootlogo.new whose entry points at bootlogo.bmp's chain, and a directory bootlogo.new;
  - two cuts of this boot's first recording, half way through and before its last write.

After the boots every recording is replayed on the host (board/replay.py): the partition at
every crash point of each class, its bootlogo.bmp read through the first FAT and with mtools,
the second FAT held against the first, and fsck.fat -n; each state fsck.fat -n finds unclean
then gets logoflash's own repair (fsck.fat -a -w -d /bootlogo.new) on a copy. The tables of
counts go to standard error. A state fails unless it holds the complete old logo or the
complete new one; on a first update, unless it holds no bootlogo.bmp at all or the complete new
one. A repair fails unless it leaves fsck.fat -n clean and the logo the state held. Last, the
states on either side of the rename in the first recording of direct and loop are booted
through U-Boot (which reads FAT12 there), which must show the logo the host reads there, every
pixel.
"""

import concurrent.futures
import contextlib
import dataclasses
import lzma
import mmap
import os
import subprocess
import sys
import tempfile
import time

import board
from board import crashstates, disks, fat, pictures, replay, writelog
from board.frames import png
from board.logo import LogoBoard, expect_logo_shown, old_logo, rgba, through_uboot

COLOURS = [(255, 0, 0), (0, 255, 0), (0, 0, 255), (255, 255, 255), (255, 255, 0)]
FIXTURES = os.path.join(board.REPO_DIR, "board", "fixtures")
SUCCESS = "Change bootlogo success!\n"
KEPT = "Failed to change bootlogo, the old bootlogo.bmp is kept\n"

# What a case starts from: the partition as the update before left it, or one the host makes:
# with the old logo, with no logo, or fairly full.
GO_ON, OLD_LOGO, NO_LOGO, FAIRLY_FULL = None, "old logo", "no logo", "fairly full"
# The free room of a fairly full partition, in holes of one cluster: the new logo (1.8 MB)
# fits beside the old one, so that logoflash writes it there and not in the old one's place.
SCATTERED_KIB = 2560
RERUNS = "re-runs"


@dataclasses.dataclass(frozen=True)
class Path:
    name: str
    logical_block_size: int
    partition_mib: int
    fat_bits: int  # None: mkfs.vfat's choice, FAT12 for 8 MiB
    cluster_kib: int  # None: mkfs.vfat's choice, 2 KiB for 8 MiB
    steps: tuple  # (label, what the partition starts from) of each update, or RERUNS


PATHS = (
    Path("direct", 512, 8, None, None, (("1", OLD_LOGO), ("2", GO_ON), ("3", GO_ON), RERUNS,
                                        ("first update", NO_LOGO),
                                        ("fairly full", FAIRLY_FULL))),
    Path("loop", 4096, 8, None, None, (("1", OLD_LOGO), ("2", GO_ON), ("3", GO_ON), RERUNS)),
    Path("fat16", 512, 64, 16, 2, (("first update", NO_LOGO), ("1", GO_ON),
                                   ("fairly full", FAIRLY_FULL))),
    Path("fat32", 512, 272, 32, 4, (("first update", NO_LOGO), ("1", GO_ON),
                                    ("fairly full", FAIRLY_FULL))),
)


def logo_png(number):
    """The input of update `number`: four quadrants in colours of its own, so that each update
    replaces the logo with another."""
    colours = [rgba(COLOURS[(number + i) % len(COLOURS)]) for i in range(4)]
    return png(*board.PANEL, pictures.quadrants(*board.PANEL, colours, 4), 4)


def readable_logo(partition):
    """bootlogo.bmp as a bootloader reads it, or None."""
    try:
        return fat.read_file(partition, replay.LOGO_ENTRY)
    except fat.FatError:
        return None


@contextlib.contextmanager
def mapped(path, offset=0, size=0):
    """The `size` bytes of the file `path` from `offset` on (all of it for 0), read-only and
    read as they are asked for: a partition of 272 MiB is never held whole."""
    with open(path, "rb") as f, mmap.mmap(f.fileno(), size, offset=offset,
                                         access=mmap.ACCESS_READ) as view:
        yield view


def pieces(clusters):
    """How many runs of consecutive clusters a chain is made of."""
    return 1 + sum(b != a + 1 for a, b in zip(clusters, clusters[1:]))


@dataclasses.dataclass
class Recording:
    name: str
    path: str  # the Path's name
    case: str  # "update", "first update" or "fairly full"
    entries: list  # the writes and flushes that concern the partition, in completion order
    before: str  # the file that holds the partition as it was when the update began
    old: bytes  # None on a first update
    new: bytes
    logical_block_size: int
    seed: int

    def before_image(self):
        with open(self.before, "rb") as f:
            return f.read()


def replay_recording(recording):
    return replay.replay(recording.name, recording.entries, recording.before,
                           recording.logical_block_size, recording.old, recording.new,
                           recording.seed, first_update=recording.case == "first update")


class RecordedBoard(LogoBoard):
    """The board of one path, its disk recorded, with the inputs of every update on it."""

    def __init__(self, path, folder):
        self.path = path
        self.name = path.name
        self.folder = folder
        first = next(step for step in path.steps if step != RERUNS)[1]
        files, layout = self.layout(first)
        disk = disks.make_boot_disk(os.path.join(board.OUT_DIR, f"powercut-{path.name}.img"),
                                    files, path.logical_block_size, path.partition_mib, **layout)
        self.log = os.path.join(board.OUT_DIR, f"powercut-{path.name}.log")
        images = {f"logo{n}.png": logo_png(n) for n in range(len(COLOURS))}
        block = path.logical_block_size
        super().__init__(f"logoflash-powercut-{path.name}", [disk], images,
                         [board.RecordedDisk(disk.path, block, block, log=self.log)])
        self.updates = 0

    def layout(self, start):
        """The files and the FAT's layout (make_fat's keywords) of a partition that starts from
        `start`."""
        files = {} if start == NO_LOGO else {"bootlogo.bmp": old_logo()}
        return files, {"fat_bits": self.path.fat_bits, "cluster_kib": self.path.cluster_kib,
                       "scattered_kib": SCATTERED_KIB if start == FAIRLY_FULL else None}

    def fresh_partition(self, start):
        """The file of a partition the host makes for a case that starts from `start`."""
        image = os.path.join(self.folder, "partition.fat")
        files, layout = self.layout(start)
        disks.make_fat(image, self.path.partition_mib, files, **layout)
        return image

    def view(self):
        return mapped(self.disk.path, self.disk.offset, self.disk.partition_size)

    def update(self):
        """Runs the next update; returns its RunResult, the logo it converted and the seconds
        the run took."""
        started = time.monotonic()
        result, logo = self.logoflash(f"-n logo{self.updates % len(COLOURS)}.png")
        self.updates += 1
        return result, logo, time.monotonic() - started


def record_update(checks, path, label, start, seed, put=True):
    """Records one update from `start`, the partition put in place first unless `put` is
    false (the disk was made with it); returns its Recording, or None when the update did not
    do what it must."""
    name = f"{path.name} {label}"
    case = {NO_LOGO: "first update", FAIRLY_FULL: "fairly full"}.get(start, "update")
    if start is not GO_ON and put:
        path.put_partition(path.fresh_partition(start))
    seen = writelog.log_records(path.log)
    before = os.path.join(board.OUT_DIR, f"powercut-{path.name}-{seed}.before")
    path.disk.save_partition(before)
    with mapped(before) as partition:
        old = readable_logo(partition)
        had_entry = fat.root_entry_at(partition, replay.LOGO_ENTRY) is not None
    files = path.disk.files()
    result, logo, seconds = path.update()
    board.note(f"{name}: the update took {seconds:.1f} s")
    with path.view() as after:
        left = readable_logo(after)
        chain = fat.file_clusters(after, replay.LOGO_ENTRY)[0] if left is not None else []
    output = result.stdout.decode(errors="replace")
    seen_ok = {
        "the update succeeded": result.status == 0 and output.endswith(SUCCESS),
        "the first FAT's chain holds its logo": logo is not None and left == logo,
        "the other files are kept": path.disk.files() == sorted({*files, "bootlogo.bmp"}),
    }
    if case == "first update":
        seen_ok["there was no bootlogo.bmp before"] = not had_entry
    else:
        seen_ok["there was a readable logo before"] = old is not None
    if case == "fairly full":
        board.note(f"{name}: the new logo lies in {pieces(chain)} pieces")
        seen_ok["the new logo lies in pieces"] = pieces(chain) > 1
    missing = [what for what, ok in seen_ok.items() if not ok]
    if not checks.check(f"{name}: the update succeeded and left its logo", not missing,
                        f"not so: {', '.join(missing)}; status {result.status}, "
                        f"output ends {output[-160:]!r}"):
        return None
    entries = writelog.read_log(path.log, seen)
    return Recording(name, path.name, case,
                     writelog.within(entries, path.disk.offset, path.disk.partition_size),
                     before, old, logo, path.disk.logical_block_size, seed)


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
    logo = fat.root_entry_at(image, replay.LOGO_ENTRY)
    stale = fat.root_entry_at(image, b"BOOTLOGONEW")
    # The first cluster's high half (FAT32's), its low half and the size.
    image[stale + 20:stale + 22] = image[logo + 20:logo + 22]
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
    current = path.disk.fat()
    cases += [("a bootlogo.new cross-linked with bootlogo.bmp", crosslinked(current), "new"),
              ("a directory named bootlogo.new", directory_named_new(current), "kept")]
    if first:
        writes = sum(isinstance(e, writelog.Write) for e in first.entries)
        for count in (writes // 2, writes - 1):
            cases.append((f"the cut after write {count} of {writes} of {first.name}",
                          crashstates.after_writes(first.entries, first.before_image(), count),
                          "new"))
    return cases


def read_by_tools(partition):
    """bootlogo.bmp as mtools reads it (None when it cannot), and whether fsck.fat -n finds the
    partition clean."""
    with tempfile.TemporaryDirectory() as folder:
        image = os.path.join(folder, "partition.img")
        with open(image, "wb") as f:
            f.write(partition)
        return disks.read_with_mtools(image, replay.LOGO), disks.fsck_is_clean(image)


def rerun(checks, path, label, partition, outcome):
    """The update on a partition a cut left: it ends with the new logo, fsck.fat -n clean and
    nothing beside the logo, or it refuses with status 1 and the logo there was kept."""
    path.put_partition(partition)
    result, logo, _ = path.update()
    after = path.disk.fat()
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


def record_and_rerun(checks, path, recordings):
    """One boot of one path: its updates recorded (each Recording added to `recordings` as it
    is made) and, where the path has them, the re-runs."""
    with tempfile.TemporaryDirectory() as folder, RecordedBoard(path, folder) as board_path:
        mine = []
        for step in path.steps:
            if step == RERUNS:
                first = mine[0] if mine else None
                for label, partition, outcome in damaged_partitions(board_path, first):
                    rerun(checks, board_path, label, partition, outcome)
                continue
            label, start = step
            recording = record_update(checks, board_path, label, start, len(recordings),
                                      put=step is not path.steps[0])
            if recording is None:
                break
            mine.append(recording)
            recordings.append(recording)


def fail_line(failures):
    shown = "; ".join(f"{recording}, {label}: {why}" for recording, label, why in failures[:5])
    return f"{len(failures)} states fail: {shown}"


CASE_CHECKS = {
    "update": "a readable logo, old or new,",
    "fairly full": "a readable logo, old or new,",
    "first update": "no logo or the complete new one",
}


def replay_all(checks, recordings):
    """Replays the recordings side by side; notes a table for each path and for all, and
    fails each path's case (updates, first update, fairly full) with any state that holds
    neither what it may, and each path with any unclean state that logoflash's repair leaves
    unclean or without the logo it held."""
    started = time.monotonic()
    workers = len(os.sched_getaffinity(0))
    with concurrent.futures.ProcessPoolExecutor(workers) as pool:
        # The longest first, so that the last to finish is a short one.
        order = sorted(recordings, key=lambda r: -sum(isinstance(e, writelog.Write) and
                                                      len(e.data) for e in r.entries))
        futures = {r.name: pool.submit(replay_recording, r) for r in order}
        tallies = {name: future.result() for name, future in futures.items()}
    seconds = time.monotonic() - started
    overall = replay.Tally()
    for path in PATHS:
        if not checks.wanted(path.name):
            continue
        mine = [r for r in recordings if r.path == path.name]
        if not mine:
            checks.check(f"{path.name}: crash states replayed", False, "no recording")
            continue
        tally = replay.Tally()
        for recording in mine:
            one = tallies[recording.name]
            tally.merge(one)
            board.note(f"{recording.name}: {one.total()['states']} crash states, "
                       f"{len(one.failures)} failing, FAT2 differs in "
                       f"{one.total()['FAT2 differs']}, {one.total()['repaired']} repaired, "
                       f"{len(one.repair_failures)} of them losing the logo or unclean")
        overall.merge(tally)
        board.note(f"{path.name}: crash states of {len(mine)} recordings")
        for line in tally.table():
            board.note(f"  {line}")
        for case, what in CASE_CHECKS.items():
            cased = [tallies[r.name] for r in mine if r.case == case]
            if not cased:
                continue
            merged = replay.Tally()
            for one in cased:
                merged.merge(one)
            label = path.name if case == "update" else f"{path.name} {case}"
            checks.check(f"{label}: {what} in each of {merged.total()['states']} crash states",
                         not merged.failures, fail_line(merged.failures))
        repaired = tally.total()["repaired"]
        checks.check(f"{path.name}: logoflash's repair (fsck.fat {' '.join(replay.FSCK_REPAIR)})"
                     f" leaves fsck.fat clean and the logo there was in each of {repaired} "
                     f"unclean crash states", not tally.repair_failures,
                     fail_line(tally.repair_failures))
    board.note(f"all recordings: {overall.total()['states']} crash states replayed in "
               f"{seconds:.0f} s by {workers} processes")
    for line in overall.table():
        board.note(f"  {line}")


def states_around_the_rename(recording):
    """The crash states of `recording`, among those of its prefixes and its flush epochs, that
    lie on either side of the rename: the last that holds the old logo and the first that holds
    the new one, as {"old" or "new": (state, partition)}."""
    picked = {}
    for state, image in crashstates.rebuild_states(recording.entries, recording.before_image(),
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
    """A few crash states of the first recording of direct and loop (FAT12), booted through
    U-Boot: the panel shows the logo the host reads off the partition, old or new, every
    pixel. Each goes onto a disk of 512-byte sectors, the only kind U-Boot reads."""
    for name in ("direct", "loop"):
        recording = next((r for r in recordings if r.name == f"{name} 1"), None)
        if recording is None:
            continue
        for which, (state, partition) in states_around_the_rename(recording).items():
            disk = disks.boot_disk_with_fat(
                os.path.join(board.OUT_DIR, f"powercut-uboot-{name}-{which}.img"), partition)
            logo = recording.old if which == "old" else recording.new
            with through_uboot(f"bootloader-powercut-{name}", disk) as uboot:
                expect_logo_shown(checks, f"{recording.name}: U-Boot after the cut {state.label}",
                                  uboot, logo)


def boots():
    """The paths' boots, the replay of their recordings and the crash states through U-Boot,
    for Checks.run_boots; the last two go with any path that runs."""
    recordings = []
    names = [path.name for path in PATHS]
    for path in PATHS:
        yield board.boot(path.name, record_and_rerun, path, recordings)
    yield board.boot("the replay of the crash states", replay_all, recordings, cases=names)
    yield board.boot("the crash states through U-Boot", through_the_bootloader, recordings,
                     cases=names)


if __name__ == "__main__":
    sys.exit(board.run_scenario(boots(), (writelog.LogError, fat.FatError, ValueError),
                                board.Selection(sys.argv[1:])))
