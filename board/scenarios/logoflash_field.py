"""logoflash in the field, on the emulated board: the boot partition in use by others, two
updates at once, updates killed half way, a tool missing, /mnt taken, too little room, two
partitions of the name, a write-protected disk. Four boots; every case starts from a fresh
partition that the host writes into the disk file while nothing in the guest has it mounted:

  main       a disk of 512-byte sectors:
             - the partition mounted read-write on /boot with a writer busy in it, mounted
               read-only on /boot, mounted in another mount namespace with a writer busy in
               it; a tmpfs on /mnt
             - room for the new logo only in place of the old one; no room even there
             - blkid, fsck.fat, mount, umount, cp and sync missing, one at a time
             - two runs at once, five rounds, each run with an image of its own
             - a run killed with SIGKILL at moments over its run (during an update in place,
               with the partition on /boot too, while a tool of it is held), then a run again
  loop       a disk of 4096-byte logical blocks (the loop path): the partition mounted
             read-write through a loop device, on /boot and in another mount namespace, each
             with a writer busy in it; losetup missing; killed between the attach and the
             mount, and after the mount
  two        two disks, each with a partition named boot-resource: the one that blkid lists
             first is updated, the other left as it was
  read-only  the disk given to the guest write-protected

Each case checks the lines printed after the banner, the exit status, the partition read back on
the host (its files with mtools, bootlogo.bmp's bytes, fsck.fat -n), the other mount's files
read through it in the guest and on the host, and that nothing is left mounted on /mnt or
attached to a loop device. A line for people (status, last line, partition clean, files intact)
goes to standard error for each case."""

import dataclasses
import functools
import hashlib
import os
import random
import subprocess
import sys
import tempfile

import board
from board import PANEL, disks, fat, pictures
from board.frames import png
from board.logo import BANNER, GUEST_FUNCTIONS, LogoBoard, Part, old_logo

# The logo logoflash makes of a 1024x600 image for the panel: a 24-bit BMP, rows of 3072 bytes.
LOGO_BYTES = 54 + PANEL[0] * 3 * PANEL[1]

HEAD = "the probes and the conversion's first lines"
CONVERTED = "Conversion successful: /run/bootlogo.bmp"
SUCCESS = "Change bootlogo success!"
KEPT = "Failed to change bootlogo, the old bootlogo.bmp is kept"
WAITING = "Waiting for another logoflash run to finish"
LOOP = "Now try to use loop"
UNMOUNTING = "Unmounting /mnt: the boot partition was left mounted there"
DETACHING = "Detaching {}: it was left attached over the boot partition"
MOUNTED = "The boot partition is mounted on {}: the check is left out"
MOUNTED_READ_ONLY = "The boot partition is mounted read-only on {}"
IN_USE = "The boot partition is in use"
READ_ONLY = "The boot partition is read-only"
NO_ROOM_BESIDE = ("Not enough room for the new logo beside the old one: it needs {need} bytes,"
                  " {free} are free")
IN_PLACE = ("The old logo is replaced in place: a power cut during this update can leave no logo"
            " until the next run")
NO_ROOM = ("Not enough room for the new logo: it needs {need} bytes, {free_with_old} are free"
           " with the old logo removed")
MISSING = "{} not found: install {}"

COLOURS = [(230, 25, 75), (60, 180, 75), (255, 225, 25), (0, 130, 200), (245, 130, 48),
           (145, 30, 180), (70, 240, 240), (240, 50, 230), (210, 245, 60), (250, 190, 212),
           (0, 128, 128), (220, 190, 255), (170, 110, 40), (255, 250, 200), (128, 0, 0),
           (170, 255, 195)]
NOTES = b"Notes kept on the boot partition beside the logo.\n" * 40
# What the writer copies into the other mount, file after file.
WRITER_DATA = [random.Random(n).randbytes(16000) for n in range(4)]
TOOLS_ENDED_SECONDS = 30

# Functions the guest scripts share, besides the logo scenarios' own.
FUNCTIONS = GUEST_FUNCTIONS + r"""
# Where the kill of a run landed: the last line it printed to the file $1, the tools it left
# running, and what of its update shows.
landed() {
	last=
	while read -r line; do last=$line; done <"$1"
	echo "after the line '$last'"
	for name in $(running_tools); do echo "$name running"; done
	[ ! -e /run/bootlogo.bmp ] || echo "/run/bootlogo.bmp written"
	! on_mnt || echo "a mount on /mnt"
	[ ! -e /mnt/bootlogo.new ] || echo "/mnt/bootlogo.new there"
}
has_line() {
	[ -e "$1" ] || return 1
	while read -r line; do [ "$line" = "$2" ] && return 0; done <"$1"
	return 1
}
"""

# Stands in front of the tool of its name (the scenario puts its folder first on logoflash's
# PATH): while /tmp/gates/<tool> exists, it lets through as many calls as that file says and
# holds the next one until the file is removed (60 s at most), writing its process id to
# /tmp/gates/<tool>.held; then it runs the tool itself.
GATE = r"""#!/bin/sh
tool=${0##*/}
gate=/tmp/gates/$tool
if [ -e "$gate" ]; then
	read pass <"$gate"
	if [ "${pass:-0}" -gt 0 ]; then
		echo $((pass - 1)) >"$gate"
	else
		echo $$ >"$gate.held"
		i=0
		while [ -e "$gate" ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i + 1)); done
	fi
fi
PATH=${PATH#/host/gated:}
exec "$tool" "$@"
"""
GATED_TOOLS = ["mount", "umount", "cp"]

# Between cases: no tool of a killed run left, nothing on /mnt or /boot, no loop device.
CLEAN_UP = """within '! tools_running' 30
rm -rf /tmp/gates /tmp/stop /tmp/written /run/bootlogo.bmp
i=0
while on_mnt && [ $i -lt 8 ]; do umount /mnt; i=$((i + 1)); done
umount /boot 2>/dev/null
losetup -D
true
"""


def solid_png(colour):
    return png(*PANEL, bytes(colour) * (PANEL[0] * PANEL[1]))


def image_name(number):
    return f"c{number}.png"


def solid_colour(logo):
    """The one colour of a 1024x600 24-bit BMP painted in one colour, else None."""
    try:
        shape = pictures.read_bmp(logo)
    except (ValueError, IndexError):
        return None
    if (shape.width, shape.height, shape.bpp) != (*PANEL, 24):
        return None
    first = shape.rgb[:3]
    return tuple(first) if shape.rgb == first * (PANEL[0] * PANEL[1]) else None


def small_logo():
    return pictures.bmp(64, 64, bytes((20, 40, 60)) * (64 * 64))


def partition_with(files):
    """The bytes of a boot resource partition (8 MiB, as every disk here has) holding `files`."""
    with tempfile.TemporaryDirectory() as folder:
        return disks.make_boot_disk(os.path.join(folder, "disk.img"), files).fat()


def fat_room(partition):
    """The partition's cluster size and its free bytes, counted as the kernel counts them: the
    clusters whose FAT entry is 0."""
    geometry = fat.geometry(partition)
    return geometry.cluster, fat.free_clusters(partition, geometry) * geometry.cluster


def in_clusters(size, cluster):
    return -(-size // cluster) * cluster


def with_free_room(files, clusters):
    """`files` and a filler.bin that leaves `clusters` clusters free on the partition."""
    cluster, free = fat_room(partition_with(files))
    filler = random.Random(clusters).randbytes(free - clusters * cluster)
    return dict(files, **{"filler.bin": filler})


def standard_files():
    return {"bootlogo.bmp": old_logo(), "notes.txt": NOTES}


def md5_listing(files):
    """What `md5sum *` in a folder holding `files` prints, names in lower case, sorted."""
    return sorted(f"{hashlib.md5(data).hexdigest()}  {name.lower()}"
                  for name, data in files.items())


@dataclasses.dataclass
class Outcome:
    status: int
    out: str
    err: bytes


class FieldBoard(LogoBoard):
    """One boot of the board with its disks, logoflash, the input images, the writer's data and
    the stand-ins that can hold a tool's call; `device` is the boot partition logoflash will
    take, the first that blkid lists."""

    def __init__(self, name, boot_disks, attached=None):
        images = {image_name(n): solid_png(c) for n, c in enumerate(COLOURS)}
        images.update({f"data{n}.bin": data for n, data in enumerate(WRITER_DATA)})
        super().__init__(f"field-{name}", boot_disks, images, attached)
        self.images_used = 0
        self.device = None

    def _put_files(self):
        super()._put_files()
        for tool in GATED_TOOLS:
            path = self.board.path(f"gated/{tool}")
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write(GATE)
            os.chmod(path, 0o755)
        listing = self.run("blkid | grep -i boot-resource").stdout.decode()
        self.device = listing.split(":", 1)[0]

    def next_image(self):
        """An input image whose colour differs from the last few runs' images."""
        self.images_used += 1
        return image_name(self.images_used % len(COLOURS))

    def target(self):
        """The disk of the boot partition logoflash takes."""
        return self.disks[ord(self.device[len("/dev/vd")]) - ord("a")]

    def run(self, script, timeout=120):
        return self.board.run(FUNCTIONS + script, timeout=timeout)

    def outcome(self, name):
        """The status and output of the run the guest started as `name`, its files removed."""
        parts = {}
        for suffix in ("status", "out", "err"):
            path = self.board.path(f"{name}.{suffix}")
            if os.path.exists(path):
                with open(path, "rb") as f:
                    parts[suffix] = f.read()
                os.remove(path)
        status = parts.get("status", b"").strip()
        return Outcome(int(status) if status else None,
                       parts.get("out", b"").decode(errors="replace"), parts.get("err", b""))

    def take(self, name):
        """The contents of the file `name` the guest wrote, removed; None when there is none."""
        path = self.board.path(name)
        if not os.path.exists(path):
            return None
        with open(path, "rb") as f:
            data = f.read()
        os.remove(path)
        return data

    def clean_up(self):
        self.run(CLEAN_UP)


def collect_logo():
    """Guest lines that copy /run/bootlogo.bmp, if any, into the shared folder as run-logo.bmp."""
    return ("[ ! -e /run/bootlogo.bmp ] ||\n"
            "    { cp /run/bootlogo.bmp run-logo.bmp && rm /run/bootlogo.bmp; }\n")


def started(name, image, path=""):
    """Guest lines that start logoflash in the background as `name`, its pid in $name."""
    return f"{path}logoflash -n {image} >{name}.out 2>{name}.err &\n{name}=$!\n"


def ended(name):
    return f"wait ${name}; echo $? >{name}.status\n"


def expected_output(lines, device, image, **values):
    """Standard output: the banner, then `lines`, HEAD standing for the probes and the first
    lines of the conversion."""
    head = ["The current resolution is 1024 x 600", f"bootlogo blk name: {device}",
            f"The resolution of {image} is: 1024 x 600", "final image width is 1024, height is 600"]
    text = []
    for line in lines:
        text += head if line == HEAD else [line.format(**values)]
    return BANNER + "".join(f"{line}\n" for line in text)


# What a run may write on standard error: nothing, or (on the loop path) mount's refusal of
# the direct mount and nothing after it.
EMPTY = "nothing"
REFUSED = "mount's refusal of the direct mount"


def expect_stderr(part, label, err, kind):
    if kind == EMPTY:
        part.equal(label, err, b"")
    else:
        lines = err.decode(errors="replace").splitlines()
        part.check(f"{label}: {kind}", lines and lines[0].startswith("mount: ")
                   and all(line.startswith(("mount: ", " ")) for line in lines), f"{err!r}")


def last_line(out):
    lines = out.splitlines()
    return lines[-1] if lines else ""


def read_file(disk, name):
    """The file's bytes as mtools reads them, None when it cannot."""
    try:
        return disk.read(name)
    except OSError:
        return None


def list_files(disk):
    """The partition's file names as mtools lists them, None when it cannot."""
    try:
        return disk.files()
    except subprocess.CalledProcessError:
        return None


def expect_partition(part, disk, files):
    """The partition read on the host holds `files` (name -> bytes) and nothing else, and
    fsck.fat -n finds it clean. Returns a short account for the note."""
    names = sorted(name.lower() for name in files)
    found = list_files(disk)
    part.equal("partition holds " + ", ".join(names), found, names)
    logo = files.get("bootlogo.bmp")
    if logo is not None:
        got = read_file(disk, "bootlogo.bmp")
        part.check("partition's bootlogo.bmp is the one expected", got == logo,
                   f"{len(got or b'')} bytes of colour {got and solid_colour(got)},"
                   f" want {len(logo)} bytes of colour {solid_colour(logo)}")
    others = [name for name in files if name != "bootlogo.bmp"]
    damaged = [name for name in others if read_file(disk, name) != files[name]]
    if others:
        part.check(f"partition's other {len(others)} files intact", not damaged,
                   f"lost or changed: {', '.join(damaged[:8])}")
    clean = disk.is_clean()
    part.check("fsck.fat -n finds the partition clean", clean, "fsck.fat -n reports faults")
    return f"partition {'clean' if clean else 'UNCLEAN'}, " + (
        f"other files {'intact' if not damaged else 'DAMAGED'}" if others else "no other files")


def expect_nothing_left(part):
    left = part.board.leftovers()
    part.equal("nothing mounted on /mnt, no loop device attached", left, (0, b"", b""))
    return "nothing left" if left == (0, b"", b"") else f"left: {left[1].decode().strip()!r}"


# ---------------------------------------------------------------------------------------------
# One run of logoflash in a situation made around it


@dataclasses.dataclass
class Situation:
    """One case: the partition's files, guest lines around the run (@RUN@ marks where it runs,
    @DEVICE@ names the boot partition), what it prints and its status, which logo the partition
    keeps, and the other mount's point (when there is one), whose files are read through it
    after the run; `teardown` undoes the situation after that."""

    name: str
    lines: tuple
    status: int = 0
    logo: str = "new"  # "new": the run's logo on the partition; "old": the one there was
    files: object = standard_files
    around: str = "@RUN@\n"
    other: str = None
    other_files: dict = None  # the other mount's files, when they are not the partition's
    teardown: str = ""
    writer: bool = False  # the writer's files, w<n>.dat, are on the partition too
    stderr: str = EMPTY


def hidden(tool):
    """Guest lines around the run that hide `tool` from PATH while it runs."""
    return (f'hidden=$(command -v {tool}) && mv "$hidden" /tmp/hidden || exit 1\n'
            '@RUN@\nmv /tmp/hidden "$hidden"\n')


# A loop in the other mount that copies a file in and syncs, again and again, from before the
# run until after it.
WRITER = """mkdir -p /boot && @MOUNT@ || exit 1
rm -f /tmp/stop /tmp/written
(i=0
while [ $i -lt 100 ]; do
	[ $i -ge 4 ] && [ -e /tmp/stop ] && break
	cp data$((i % 4)).bin /boot/w$i.dat && sync || break
	i=$((i + 1))
	echo $i >/tmp/written
done
echo $i >writer.count) &
writer=$!
within '[ -s /tmp/written ]' 30
read before </tmp/written
@RUN@
read during </tmp/written
echo "$before $during" >writer.during
touch /tmp/stop
wait $writer
"""

# The partition mounted in a mount namespace of its own (as a service with private mounts has
# it), invisible in logoflash's mount table, with a writer busy in it until the run has ended.
NAMESPACE = """rm -f /tmp/held /tmp/release
mkdir -p /boot
unshare -m sh -c '@MOUNT@ && touch /tmp/held || exit 1
	i=0
	while [ ! -e /tmp/release ] && [ $i -lt 100 ]; do
		cp data$((i % 4)).bin /boot/w$i.dat && sync || break
		i=$((i + 1))
	done
	echo $i >writer.count
	(cd /boot && md5sum *) >other.md5
	@UNMOUNT@' &
holder=$!
within '[ -e /tmp/held ]' 30 || exit 1
@RUN@
touch /tmp/release
wait $holder
"""

IN_NAMESPACE = "/boot in its own namespace"
# On a disk of 4096-byte blocks the partition mounts only through a loop device.
LOOP_MOUNT = ("loop=$(losetup -f --show --sector-size 512 @DEVICE@) && echo $loop >/tmp/other-loop"
              " && mount $loop /boot")

MISSING_TOOLS = [("blkid", "util-linux"), ("fsck.fat", "dosfstools"), ("mount", "util-linux"),
                 ("umount", "util-linux"), ("cp", "coreutils"), ("sync", "coreutils")]

MAIN_SITUATIONS = [
    Situation("mounted read-write on /boot, a writer busy in it",
              (HEAD, CONVERTED, MOUNTED.format("/boot"), SUCCESS),
              around=WRITER.replace("@MOUNT@", "mount @DEVICE@ /boot"), other="/boot",
              teardown="umount /boot\n", writer=True),
    Situation("mounted read-only on /boot", (HEAD, CONVERTED, MOUNTED_READ_ONLY.format("/boot"),
                                             KEPT), status=1, logo="old",
              around="mkdir -p /boot && mount -o ro @DEVICE@ /boot || exit 1\n@RUN@\n",
              other="/boot", teardown="umount /boot\n"),
    Situation("mounted in another mount namespace, a writer busy in it",
              (HEAD, CONVERTED, IN_USE, KEPT), status=1, logo="old", writer=True,
              other=IN_NAMESPACE,
              around=NAMESPACE.replace("@MOUNT@", "mount @DEVICE@ /boot").replace(
                  "@UNMOUNT@", "umount /boot")),
    Situation("someone's tmpfs on /mnt", (HEAD, CONVERTED, SUCCESS),
              around="mount -t tmpfs mine /mnt && echo mine >/mnt/mine.txt || exit 1\n@RUN@\n",
              other="/mnt", other_files={"mine.txt": b"mine\n"}, teardown="umount /mnt\n"),
    # Room for 600 clusters, of 2 KiB: not for the new logo's 901 beside the old logo's 901.
    Situation("room for the new logo only in place of the old",
              (HEAD, CONVERTED, NO_ROOM_BESIDE, IN_PLACE, SUCCESS),
              files=lambda: with_free_room(standard_files(), 600)),
    Situation("no room for the new logo even in place of the old", (HEAD, CONVERTED, NO_ROOM,
                                                                    KEPT), status=1, logo="old",
              files=lambda: with_free_room({"bootlogo.bmp": small_logo()}, 300)),
] + [
    Situation(f"{tool} missing", ("The current resolution is 1024 x 600",
                                  MISSING.format(tool, package)) if tool == "blkid"
              else (HEAD, MISSING.format(tool, package)), status=1, logo="old",
              around=hidden(tool))
    for tool, package in MISSING_TOOLS
]

LOOP_SITUATIONS = [
    Situation("mounted read-write on /boot through a loop device, a writer busy in it",
              (HEAD, CONVERTED, MOUNTED.format("/boot"), SUCCESS),
              around=WRITER.replace("@MOUNT@", LOOP_MOUNT), other="/boot",
              teardown="umount /boot\nread loop </tmp/other-loop && losetup -d $loop\n",
              writer=True),
    # The loop device is no leftover: a file system on it is mounted, though not where this
    # run can see it.
    Situation("mounted through a loop device in another mount namespace, a writer busy in it",
              (HEAD, CONVERTED, IN_USE, KEPT), status=1, logo="old", writer=True,
              other=IN_NAMESPACE, around=NAMESPACE.replace("@MOUNT@", LOOP_MOUNT).replace(
                  "@UNMOUNT@", "umount /boot; losetup -d $loop 2>/dev/null")),
    Situation("losetup missing", (HEAD, CONVERTED, LOOP, MISSING.format("losetup", "util-linux"),
                                  KEPT), status=1, logo="old", around=hidden("losetup"),
              stderr=REFUSED),
]

TWO_SITUATIONS = [
    Situation("two partitions named boot-resource", (HEAD, CONVERTED, SUCCESS)),
]

READ_ONLY_SITUATIONS = [
    Situation("a write-protected disk", (HEAD, CONVERTED, READ_ONLY, KEPT), status=1,
              logo="old"),
]


def situation(part, fb, case):
    target = fb.target()
    start = case.files()
    partition = partition_with(start)
    fb.put_partition(partition, target)
    untouched = {d.path: d.fat() for d in fb.disks if d is not target}
    cluster, free = fat_room(partition)
    need = in_clusters(LOGO_BYTES, cluster)
    values = {"need": need, "free": free,
              "free_with_old": free + in_clusters(len(start["bootlogo.bmp"]), cluster)}
    image = fb.next_image()
    run = f"logoflash -n {image} >run.out 2>run.err; echo $? >run.status\n"
    script = case.around.replace("@RUN@", run.strip()).replace("@DEVICE@", fb.device)
    fb.run("rm -f /run/bootlogo.bmp\n" + script + collect_logo())
    result = fb.outcome("run")
    logo = fb.take("run-logo.bmp")

    part.equal("exit status", result.status, case.status)
    part.equal("standard output", result.out,
               expected_output(case.lines, fb.device, image, **values))
    expect_stderr(part, "standard error", result.err, case.stderr)
    converted = CONVERTED in case.lines
    part.check("/run/bootlogo.bmp written" if converted else "no logo converted",
               (logo is not None) == converted,
               "/run/bootlogo.bmp " + ("absent" if converted else "written"))

    after = dict(start)
    if case.logo == "new":
        after["bootlogo.bmp"] = logo
    if case.writer:
        count = int(fb.take("writer.count") or 0)
        during = (fb.take("writer.during") or b"").decode().split()
        board.note(f"{part.name}: the writer wrote {count} files"
                   + (f", files {during[0]} to {during[-1]} while logoflash ran" if during
                      else ""))
        after.update({f"w{n}.dat": WRITER_DATA[n % 4] for n in range(count)})
    if case.other:
        # A mount in a namespace of its own is read by its holder, before it unmounts.
        seen = fb.take("other.md5")
        if seen is None:
            seen = fb.run(f"cd {case.other} && md5sum *").stdout
        part.equal(f"files read through {case.other}", sorted(seen.decode().lower().splitlines()),
                   md5_listing(case.other_files or after))
    if case.teardown:
        fb.run(case.teardown)
    left = expect_nothing_left(part)
    account = expect_partition(part, target, after)
    for d in fb.disks:
        if d.path in untouched:
            part.check(f"{os.path.basename(d.path)} untouched",
                       d.fat() == untouched[d.path], "its partition changed")
    board.note(f"{part.name}: status {result.status}, last line {last_line(result.out)!r}, "
               f"{account}, {left}")
    fb.clean_up()


# ---------------------------------------------------------------------------------------------
# Two runs at once


@dataclasses.dataclass
class Round:
    """A round of two runs: `start` is what the guest does between starting the first and the
    second. With `overlap` the second starts before the first can have let the lock go, so
    exactly one of them waits."""

    label: str
    start: str
    overlap: bool


ROUNDS = [
    Round("started together", "", True),
    Round("the second 0.1 s after the first", "sleep 0.1", True),
    Round("the second 0.3 s after the first", "sleep 0.3", True),
    Round("the second once the first's /run/bootlogo.bmp shows",
          "within '[ -e /run/bootlogo.bmp ]' 30", False),
    Round("the second 1 s after the first", "sleep 1", False),
]


def two_at_once(part, fb, case):
    start = standard_files()
    fb.put_partition(partition_with(start), fb.target())
    images = {"first": fb.next_image(), "second": fb.next_image()}
    fb.run("rm -f /run/bootlogo.bmp\n" + started("first", images["first"]) + case.start + "\n"
           + started("second", images["second"]) + ended("first") + ended("second")
           + collect_logo())
    outcomes = {name: fb.outcome(name) for name in images}
    last = fb.take("run-logo.bmp")
    waited = [name for name, outcome in outcomes.items() if f"\n{WAITING}\n" in outcome.out]
    for name, outcome in outcomes.items():
        lines = (HEAD, WAITING, CONVERTED, SUCCESS) if name in waited else (HEAD, CONVERTED,
                                                                            SUCCESS)
        part.equal(f"{name} run's exit status", outcome.status, 0)
        part.equal(f"{name} run's standard output", outcome.out,
                   expected_output(lines, fb.device, images[name]))
        part.equal(f"{name} run's standard error", outcome.err, b"")
    if case.overlap:
        part.equal("the runs that waited for the other", len(waited), 1)
    else:
        part.check("at most one run waited for the other", len(waited) <= 1, f"{waited}")
    # The run that waited finished last; without a wait the second ran after the first.
    winner = waited[0] if waited else "second"
    colour = COLOURS[int(images[winner][1:-4])]
    disk = fb.target()
    logo = read_file(disk, "bootlogo.bmp") or b""
    part.equal(f"partition's bootlogo.bmp is the {winner} run's logo, every pixel",
               solid_colour(logo), colour)
    left = expect_nothing_left(part)
    # The logo converted last, left in /run: the one the partition must hold, byte for byte.
    account = expect_partition(part, disk, dict(start, **{"bootlogo.bmp": last}))
    owner = {COLOURS[int(images[name][1:-4])]: name for name in images}.get(solid_colour(logo))
    board.note(f"{part.name}: statuses {outcomes['first'].status} {outcomes['second'].status}, "
               f"waited {waited or 'none'}, logo of the {owner or 'NEITHER'} run, {account},"
               f" {left}")
    fb.clean_up()


# ---------------------------------------------------------------------------------------------
# A run killed with SIGKILL, then a run again


@dataclasses.dataclass
class Kill:
    """A run killed when the guest condition `moment` holds (or after the sleep it is), then run
    again. With `gate` the run's call of that tool is held (after `passed` calls let through)
    and the kill comes while it waits; `kill_tool` kills the held tool too, as if the run had
    died before starting it; with `rerun_waits` the second run starts while the held tool still
    holds the lock, which is then let go, and `left` is what that run must find left over.
    Otherwise the second run starts once the killed run's tools have ended, and must clear
    whatever they left on /mnt or on a loop device. `setup` runs before the first run (@DEVICE@
    naming the boot partition), `then` are the lines the second prints after clearing what was
    left, and `teardown` undoes the setup after it."""

    label: str
    moment: str = ""
    gate: str = None
    passed: int = 0
    kill_tool: bool = False
    rerun_waits: bool = False
    left: tuple = ()
    files: object = standard_files
    setup: str = ""
    then: tuple = ()
    teardown: str = ""

    def timed(self):
        return self.moment.startswith("sleep")


MAIN_KILLS = [
    Kill("0.2 s after its start", "sleep 0.2"),
    Kill("1 s after its start", "sleep 1"),
    Kill("once /run/bootlogo.bmp shows", "within '[ -e /run/bootlogo.bmp ]' 30"),
    Kill("once its mount shows on /mnt", "within on_mnt 30"),
    Kill("once its bootlogo.new shows on /mnt", "within '[ -e /mnt/bootlogo.new ]' 30"),
    Kill("2 s after its start", "sleep 2"),
    # The old logo is already gone then: the run again finds room beside nothing.
    Kill("once its bootlogo.new shows on /mnt, in an update in place",
         "within '[ -e /mnt/bootlogo.new ]' 30",
         files=lambda: with_free_room(standard_files(), 600)),
    Kill("once its mount shows on /mnt, the partition mounted on /boot too", "within on_mnt 30",
         setup="mkdir -p /boot && mount @DEVICE@ /boot || exit 1\n",
         then=(MOUNTED.format("/boot"),), teardown="umount /boot\n"),
    Kill("while its cp is held, run again meanwhile", gate="cp", rerun_waits=True,
         left=(UNMOUNTING,)),
    Kill("while its umount is held, run again meanwhile", gate="umount", rerun_waits=True),
]

LOOP_KILLS = [
    Kill("between its attach and its mount", gate="mount", passed=1, kill_tool=True),
    Kill("once its loop device's mount shows on /mnt", "within on_mnt 30"),
]


def leftover_lines(state, device):
    """What a run must say it clears, from the guest's /mnt mounts and `losetup -a` lines."""
    mounts = [line.split()[0] for line in state if " /mnt " in line]
    loops = [line.split(":", 1)[0] for line in state
             if line.startswith("/dev/loop") and line.endswith(f"({device})")]
    lines = [UNMOUNTING] if mounts and mounts[-1] in [device] + loops else []
    return lines + [DETACHING.format(loop) for loop in loops]


def killed(part, fb, case, loop):
    start = case.files()
    fb.put_partition(partition_with(start), fb.target())
    first, again = fb.next_image(), fb.next_image()
    moment = case.moment or f"within '[ -e /tmp/gates/{case.gate}.held ]' 30"
    script = ("rm -f /run/bootlogo.bmp /tmp/gates/*\nmkdir -p /tmp/gates\n"
              + case.setup.replace("@DEVICE@", fb.device))
    if case.gate:
        script += f"echo {case.passed} >/tmp/gates/{case.gate}\n"
    script += (started("victim", first, "PATH=/host/gated:$PATH " if case.gate else "")
               + f"if {moment}; then echo reached; else echo missed; fi >victim.moment\n"
               + "kill -9 $victim\n" + ended("victim") + "landed victim.out >victim.landed\n")
    if case.kill_tool:
        script += f"read held </tmp/gates/{case.gate}.held && kill -9 $held\n"
    if case.rerun_waits:
        script += (started("again", again)
                   + f"within 'has_line again.out \"{WAITING}\"' 30\n"
                   + "rm -f /tmp/gates/*\n" + ended("again"))
    else:
        script += (f"rm -f /tmp/gates/*\nwithin '! tools_running' {TOOLS_ENDED_SECONDS}\n"
                   "{ grep ' /mnt ' /proc/mounts; losetup -a; } >state\n"
                   f"logoflash -n {again} >again.out 2>again.err; echo $? >again.status\n")
    fb.run(script + collect_logo())
    victim = fb.outcome("victim")
    reached = (fb.take("victim.moment") or b"").decode().strip()
    landing = ", ".join((fb.take("victim.landed") or b"").decode().splitlines())
    state = (fb.take("state") or b"").decode().splitlines()
    result = fb.outcome("again")
    logo = fb.take("run-logo.bmp")

    if not case.timed():
        part.equal("the kill came at its moment", reached, "reached")
    left = list(case.left) if case.rerun_waits else leftover_lines(state, fb.device)
    lines = ([HEAD] + [WAITING] * case.rerun_waits + [CONVERTED] + left + list(case.then)
             + [LOOP] * loop + [SUCCESS])
    part.equal("run again: exit status", result.status, 0)
    part.equal("run again: standard output", result.out,
               expected_output(lines, fb.device, again))
    expect_stderr(part, "run again: standard error", result.err, REFUSED if loop else EMPTY)
    part.check("run again: /run/bootlogo.bmp written", logo is not None)
    if case.teardown:
        fb.run(case.teardown)
    nothing = expect_nothing_left(part)
    account = expect_partition(part, fb.target(), dict(start, **{"bootlogo.bmp": logo}))
    found = "not looked at" if case.rerun_waits else state or "nothing"
    board.note(f"{part.name}: killed run's status {victim.status} ({reached}), killed "
               f"{landing}, it left {found}; run again: status {result.status}, "
               f"last line {last_line(result.out)!r}, {account}, {nothing}")
    fb.clean_up()


# ---------------------------------------------------------------------------------------------
# The boots


def cases_of(situations, rounds=(), kills=(), loop=False):
    """(name, run(part, fb)) of a boot's cases, in the order they run."""
    cases = [(case.name, functools.partial(situation, case=case)) for case in situations]
    cases += [(f"two runs at once, round {number} ({case.label})",
               functools.partial(two_at_once, case=case))
              for number, case in enumerate(rounds, start=1)]
    cases += [(f"killed {case.label}", functools.partial(killed, case=case, loop=loop))
              for case in kills]
    return cases


MAIN_CASES = cases_of(MAIN_SITUATIONS, ROUNDS, MAIN_KILLS)
LOOP_CASES = cases_of(LOOP_SITUATIONS, kills=LOOP_KILLS, loop=True)
TWO_CASES = cases_of(TWO_SITUATIONS)
READ_ONLY_CASES = cases_of(READ_ONLY_SITUATIONS)


def run_cases(checks, boot, fb, cases):
    """The cases that the scenario's selection picks, one after the other on the board `fb`,
    each checked as "<boot>: <case>: ..."."""
    for name, run in cases:
        if checks.wanted(boot, name):
            run(Part(checks, f"{boot}: {name}", fb), fb)


def boot_disk(name, files=None, **layout):
    return disks.make_boot_disk(os.path.join(board.OUT_DIR, f"field-{name}.img"),
                                files or standard_files(), **layout)


def main_disk(checks):
    with FieldBoard("main", [boot_disk("main")]) as fb:
        run_cases(checks, "main", fb, MAIN_CASES)


def loop_disk(checks):
    with FieldBoard("loop", [boot_disk("loop", logical_block_size=4096)]) as fb:
        run_cases(checks, "loop", fb, LOOP_CASES)


def two_disks(checks):
    other = {"bootlogo.bmp": pictures.bmp(*PANEL, bytes((0, 0, 90)) * (PANEL[0] * PANEL[1])),
             "notes.txt": NOTES}
    with FieldBoard("two", [boot_disk("two-a"), boot_disk("two-b", other)]) as fb:
        board.note(f"two: blkid lists {fb.device} first")
        run_cases(checks, "two", fb, TWO_CASES)


def read_only_disk(checks):
    disk = boot_disk("read-only")
    attached = [board.Disk(disk.path, read_only=True)]
    with FieldBoard("read-only", [disk], attached) as fb:
        run_cases(checks, "read-only", fb, READ_ONLY_CASES)


def boots():
    """The boots, each named as its checks are and picked by its cases' names too."""
    return [board.boot(name, run, cases=[case for case, _ in cases])
            for name, run, cases in (("main", main_disk, MAIN_CASES),
                                     ("loop", loop_disk, LOOP_CASES),
                                     ("two", two_disks, TWO_CASES),
                                     ("read-only", read_only_disk, READ_ONLY_CASES))]


if __name__ == "__main__":
    sys.exit(board.run_scenario(boots(), wanted=board.Selection(sys.argv[1:])))
