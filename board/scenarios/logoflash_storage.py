"""logoflash on failing storage, on the emulated board's real kernel: QEMU's blkdebug driver
between each disk and its image (board.FaultyDisk) fails the requests its rules pick with an
I/O error, and helpers in the guest take the disk away, remount the partition read-only, fill
it or keep /mnt busy while logoflash works. Every case has a disk of its own, a fresh boot disk
with the old logo, so that several cases share a boot without disturbing each other; a wrapper
of blkid on logoflash's PATH lists only that case's partition.

Four geometries: fat12 (the board's 8 MiB partition, 2 KiB clusters, mounted directly), loop
(the same on a disk of 4096-byte logical blocks: only the loop device mounts it), fat16 (64 MiB,
2 KiB clusters) and fat32 (272 MiB, 4 KiB clusters).

First one boot numbers the update: a fault-free update on each geometry, its requests to the
disk traced in the guest (block_rq_issue), gives the count of writes and of flushes, the order
the rules count in. Then the cases, those whose fault lasts in boots apart from the others:
  write N          the Nth write of the update fails once (every write on fat12; on the others
                   the writes around the rename, the first of the unmount's and the first of
                   the logo's data)
  flush N          the Nth flush fails once (every flush on fat12, those from the rename on on
                   the others)
  writes from N    every write fails from the Nth on (N: the first after the rename)
  FAT read once, FAT reads   reads of a sector of the first FAT fail once, or always
  removed mid-copy, removed after the rename   the guest removes the disk (sysfs pci remove)
                   once bootlogo.new appears, or once it has gone (renamed)
  read-only mid-copy   a second process remounts /mnt read-only once bootlogo.new appears
                   (the kernel lets it once the copy has closed the file)
  filled mid-copy  a second process fills the partition once bootlogo.new appears (on the
                   8 MiB partitions, which it fills in moments)
  busy at the unmount, busy briefly at the unmount   a process takes /mnt as its working
                   directory once bootlogo.new appears, for 30 s or for 3 s
Which geometry has which of these last cases is GEOMETRIES' to say: all on fat12, the busy
unmount on the loop path too, a few on the others.
After each run the host reads the case's disk, and logoflash runs once more on it without the
fault: in the same boot where the fault has passed (a rule that fired once, a helper that has
ended), in a boot of their own without faults for the others (every write failing, the FAT's
reads failing, the disk removed, the partition filled).

For each case: the fault was met (the guest logged an I/O error on the disk, or the helper
acted); the lines say which logo the partition holds, and say it truly; success only with the
new logo on the medium, fsck.fat -n clean and nothing left mounted, and status 0 exactly then;
the partition holds the complete old logo or the complete new one (through the first FAT and
with mtools, read on the host after the run, the guest idle); nothing is left mounted on /mnt or
attached to a loop device unless the lines say so; on fat12, U-Boot booted from a copy of the
disk shows the logo the partition holds, every pixel; and the re-run succeeds with the new logo,
fsck.fat -n clean and nothing left. Names on the command line pick the cases whose names hold
one of them (board.Selection), e.g. "fat12 write" or "busy"."""

import concurrent.futures
import contextlib
import dataclasses
import mmap
import os
import re
import shutil
import struct
import subprocess
import sys

import board
from board import disks, fat
from board.logo import (BANNER, GUEST_FUNCTIONS, LogoBoard, expect_logo_shown, old_logo,
                        through_uboot)
from board.machine import FaultyDisk
from board.scenarios.logoflash import conversion, quadrant_png

SUCCESS = "Change bootlogo success!"
CONVERTED = "Conversion successful: /run/bootlogo.bmp"
LOOP = "Now try to use loop"
STAYS_MOUNTED = "The boot partition stays mounted on /mnt"
# What the lines can say the partition holds: the new logo, the old one, none, or that it
# cannot be read back at all (the disk gone).
CLAIMS = [
    (SUCCESS, "new"),
    ("Failed to change bootlogo, the old bootlogo.bmp is kept", "old"),
    ("Failed to change bootlogo, and the old bootlogo.bmp is gone", "none"),
    ("The boot partition holds the new bootlogo.bmp", "new"),
    ("The boot partition holds the old bootlogo.bmp", "old"),
    ("The boot partition holds no readable bootlogo.bmp", "none"),
    ("The boot partition cannot be read back", "unknown"),
]
# Disks a boot takes: the board's PCI bus has room for about 29 beside the GPU and the shared
# folder; fewer keep a boot's cases and its re-runs short.
DISKS_PER_BOOT = 14
# Two boots at a time: the CI's two cores.
BOOTS_AT_ONCE = 2
CASE_SECONDS = 120


@dataclasses.dataclass(frozen=True)
class Geometry:
    name: str
    partition_mib: int
    fat_bits: int  # None: mkfs.vfat's choice, FAT12 for 8 MiB
    cluster_kib: int
    logical_block_size: int
    extras: tuple  # the cases beyond the numbered ones


GEOMETRIES = (
    Geometry("fat12", 8, None, None, 512,
             ("writes from", "FAT read once", "FAT reads", "removed mid-copy",
              "removed after the rename", "read-only mid-copy", "filled mid-copy",
              "busy at the unmount", "busy briefly at the unmount")),
    Geometry("loop", 8, None, None, 4096,
             ("writes from", "FAT reads", "removed after the rename", "filled mid-copy",
              "busy at the unmount")),
    Geometry("fat16", 64, 16, 2, 512, ("writes from", "removed mid-copy")),
    Geometry("fat32", 272, 32, 4, 512,
             ("writes from", "removed after the rename", "read-only mid-copy")),
)
FULL_TABLE = "fat12"


@dataclasses.dataclass(frozen=True)
class Case:
    geometry: Geometry
    kind: str  # "fault-free", "write", "flush" or one of the extras
    number: int = 0  # the write or flush, counted from the update's first

    @property
    def name(self):
        if self.kind == "writes from":
            return f"{self.geometry.name} writes from {self.number} on"
        number = f" {self.number}" if self.number else ""
        return f"{self.geometry.name} {self.kind}{number}"

    @property
    def serial(self):
        """The disk's name for the guest, at most 20 characters."""
        short = re.sub(r"[^a-z0-9]", "", self.kind)[:10]
        return f"{self.geometry.name}-{short}{self.number or ''}"


@dataclasses.dataclass
class Numbering:
    """A fault-free update's requests to the disk, in the order the guest sent them: "W" for a
    write, "F" for a flush."""
    requests: list

    @property
    def writes(self):
        return self.requests.count("W")

    @property
    def flushes(self):
        return self.requests.count("F")

    def after_first_flush(self):
        """The writes and flushes (numbered) from the first flush on: the rename and what
        follows it, the first flush being that of bootlogo.new."""
        writes, flushes, later = 0, 0, ([], [])
        for request in self.requests:
            if request == "W":
                writes += 1
                if flushes:
                    later[0].append(writes)
            else:
                flushes += 1
                if flushes > 1:
                    later[1].append(flushes)
        return later

    def around_the_rename(self):
        """The writes from the first flush on up to the first after the third: the rename's
        directory and file, and the first of the unmount's."""
        writes, flushes, around, unmount = 0, 0, [], []
        for request in self.requests:
            if request == "F":
                flushes += 1
                continue
            writes += 1
            (around if flushes in (1, 2) else unmount if flushes == 3 else []).append(writes)
        return around + unmount[:1]


def cases_of(geometry, numbering):
    """The table of cases on `geometry`: every write and flush on the full table's geometry,
    on the others the writes around the rename, the first of the logo's data and the flushes
    from the rename on; then its extras."""
    later_writes, later_flushes = numbering.after_first_flush()
    if geometry.name == FULL_TABLE:
        writes = range(1, numbering.writes + 1)
        flushes = range(1, numbering.flushes + 1)
    else:
        # The second write is the first of the logo's data (the first sets the dirty bit).
        writes = sorted({2, *numbering.around_the_rename()})
        flushes = later_flushes
    table = [Case(geometry, "write", n) for n in writes]
    table += [Case(geometry, "flush", n) for n in flushes]
    for kind in geometry.extras:
        table.append(Case(geometry, kind, later_writes[0] if kind == "writes from" else 0))
    return table


# -- blkdebug's rules --

def _section(kind, **options):
    lines = [f"[{kind}]"] + [f'{key} = "{value}"' for key, value in options.items()]
    return "\n".join(lines) + "\n\n"


def _count_to(event, n):
    """set-state rules that count `event` from state 1 on: in state n at its nth."""
    return "".join(_section("set-state", event=event, state=k, new_state=k + 1)
                   for k in range(1, n))


def rules_of(case, fat_sector):
    """blkdebug's rules for `case`; the FAT read cases fail reads of the disk's 512-byte sector
    `fat_sector`."""
    if case.kind in ("write", "flush"):
        event, iotype = ("write_aio", "write") if case.kind == "write" else ("flush_to_os",
                                                                            "flush")
        return (_count_to(event, case.number + 1)
                + _section("inject-error", event=event, state=case.number, errno=5, once="on",
                           iotype=iotype))
    if case.kind == "writes from":
        return (_count_to("write_aio", case.number)
                + _section("inject-error", event="write_aio", state=case.number, errno=5,
                           iotype="write"))
    if case.kind in ("FAT read once", "FAT reads"):
        return _section("inject-error", event="read_aio", sector=fat_sector, errno=5,
                        once="on" if case.kind == "FAT read once" else "off", iotype="read")
    return ""


# -- the guest's side --

# Functions the case scripts share, besides the logo scenarios' own.
FUNCTIONS = GUEST_FUNCTIONS + r"""
disk_of() {
	for d in /sys/block/vd*; do
		# The serial file ends without a line feed.
		s=; read -r s <"$d/serial"
		[ "$s" = "$1" ] && { echo "${d##*/}"; return 0; }
	done
	return 1
}
acted() { echo "$1" >/tmp/acted; }
"""

# What the helper does once bootlogo.new appears (or has gone again), in the background.
NEW_APPEARS = "within '[ -e /mnt/bootlogo.new ]' 60"
NEW_GONE = NEW_APPEARS + " && within '[ ! -e /mnt/bootlogo.new ]' 60"
HELPERS = {
    "removed mid-copy": NEW_APPEARS + ' && echo 1 >"$pci/remove" && acted removed',
    "removed after the rename": NEW_GONE + ' && echo 1 >"$pci/remove" && acted removed',
    "read-only mid-copy": NEW_APPEARS
    + " && within 'mount -o remount,ro /mnt 2>/dev/null' 60 && acted remounted",
    "filled mid-copy": NEW_APPEARS
    + " && { dd if=/dev/zero of=/mnt/FILLER bs=65536 2>/dev/null; acted filled; }",
    "busy at the unmount": NEW_APPEARS
    + " && { (cd /mnt && exec sleep 30) & echo $! >/tmp/holder; acted busy; }",
    "busy briefly at the unmount": NEW_APPEARS
    + " && { (cd /mnt && exec sleep 3) & echo $! >/tmp/holder; acted busy; }",
}

# Lists only the case's partition, so that logoflash takes that one.
BLKID = '#!/bin/sh\nexec /sbin/blkid "$BOOT_PARTITION"\n'
TRACE = "/sys/kernel/debug/tracing"


def case_script(case, helper=True, trace=False):
    """Runs logoflash on the case's disk and leaves in /host/results/<serial>/ its output,
    status, what it left mounted or attached, the disk's device name, the I/O errors the kernel
    logged for the disk and what the helper did; then clears the way for the next case."""
    results = f"/host/results/{case.serial}"
    lines = [FUNCTIONS, f"mkdir -p {results}; R={results}",
             f"dev=$(disk_of {case.serial}) || exit 90",
             'echo "$dev" >$R/device',
             'pci=$(readlink -f /sys/block/$dev/device)/..',
             "rm -f /tmp/acted /tmp/holder",
             "dmesg -c >/dev/null"]
    if trace:
        lines += [f"echo >{TRACE}/trace", f"echo 1 >{TRACE}/events/block/block_rq_issue/enable"]
    command = HELPERS.get(case.kind) if helper else None
    if command:
        lines.append(f"( {command} ) & helper=$!")
    lines.append("BOOT_PARTITION=/dev/${dev}1 PATH=/host/storage:$PATH"
                 " logoflash -n logo.png >$R/out 2>$R/err; echo $? >$R/status")
    if trace:
        lines += [f"echo 0 >{TRACE}/events/block/block_rq_issue/enable",
                  f"cp {TRACE}/trace $R/trace",
                  "[ -e /host/results/new-logo.bmp ] || cp /run/bootlogo.bmp /host/results/"
                  "new-logo.bmp"]
    if command:
        lines.append("kill $helper 2>/dev/null")
    lines += [
        "grep ' /mnt ' /proc/mounts >$R/mounts; losetup -a >$R/loops",
        "dmesg | grep \"I/O error, dev $dev\" >$R/errors",
        "[ ! -e /tmp/acted ] || cp /tmp/acted $R/acted",
        "[ ! -e /tmp/holder ] || kill $(cat /tmp/holder) 2>/dev/null",
        "within '! tools_running' 30",
        "i=0; while on_mnt && [ $i -lt 8 ]; do umount /mnt 2>/dev/null; i=$((i + 1)); done",
        # The host reads the disk next, the guest still running.
        "losetup -D; rm -f /run/bootlogo.bmp; sync; true",
    ]
    return "\n".join(lines) + "\n"


@dataclasses.dataclass
class Run:
    """What one run of logoflash in a case left, as the guest reported it."""
    device: str
    status: int
    out: str
    err: str
    mounts: str
    loops: str
    errors: str
    acted: str
    trace: str

    def update_lines(self):
        """The lines after the conversion's: the update's own."""
        lines = self.out.splitlines()
        return lines[lines.index(CONVERTED) + 1:] if CONVERTED in lines else []


def read_run(folder):
    def text(name):
        path = os.path.join(folder, name)
        if not os.path.exists(path):
            return ""
        with open(path, "rb") as f:
            return f.read().decode(errors="replace")

    status = text("status").strip()
    return Run(text("device").strip(), int(status) if status else -1, text("out"), text("err"),
               text("mounts"), text("loops"), text("errors"), text("acted").strip(),
               text("trace"))


def numbering_of(trace, device):
    """The writes and flushes to `device` in a block_rq_issue trace."""
    requests = []
    for line in trace.splitlines():
        found = re.search(r"block_rq_issue: (\d+),(\d+) (\S+) (\d+) ", line)
        if not found or not _is_device(device, int(found[1]), int(found[2])):
            continue
        rwbs, size = found[3], int(found[4])
        if rwbs.startswith("F") and size == 0:
            requests.append("F")
        elif "W" in rwbs and size > 0:
            requests.append("W")
    return Numbering(requests)


def _is_device(device, major, minor):
    """Whether the trace's device numbers are the whole disk `device` (vda, vdb, ...): virtio
    disks take 16 minors each."""
    return major != 7 and minor == (ord(device[-1]) - ord("a")) * 16


# -- the boots --

@dataclasses.dataclass
class Medium:
    """The partition as read on the host once the boot had ended."""
    by_fat: bytes  # bootlogo.bmp through the first FAT, as a bootloader reads it; None
    by_mtools: bytes  # None when mtools cannot read it
    clean: bool  # fsck.fat -n finds nothing to mend
    files: list

    def holds(self, old, new):
        """"new", "old" or "none"."""
        for name, logo in (("new", new), ("old", old)):
            if self.by_fat == logo and self.by_mtools == logo:
                return name
        return "none"


@contextlib.contextmanager
def _mapped(path, offset, size):
    with open(path, "rb") as f, mmap.mmap(f.fileno(), size, offset=offset,
                                         access=mmap.ACCESS_READ) as view:
        yield view


def read_medium(disk):
    with _mapped(disk.path, disk.offset, disk.partition_size) as partition:
        try:
            by_fat = fat.read_file(partition, b"BOOTLOGOBMP")
        except fat.FatError:
            by_fat = None
    try:
        by_mtools = disk.read("bootlogo.bmp")
    except OSError:
        by_mtools = None
    try:
        files = disk.files()
    except subprocess.CalledProcessError:
        files = []
    return Medium(by_fat, by_mtools, disk.is_clean(), files)


def template_disk(geometry, folder):
    return disks.make_boot_disk(os.path.join(folder, f"{geometry.name}.img"),
                                {"bootlogo.bmp": old_logo()},
                                logical_block_size=geometry.logical_block_size,
                                partition_mib=geometry.partition_mib,
                                fat_bits=geometry.fat_bits, cluster_kib=geometry.cluster_kib)


def copy_disk(template, path):
    subprocess.run(["cp", "--sparse=always", template.path, path], check=True)
    return dataclasses.replace(template, path=path)


def fat_sector(template):
    """The 512-byte sector of the disk, in the first FAT, whose reads the FAT read cases fail:
    4 KiB into the FAT (or its last sector), so that the partition's first page, which holds
    the boot sector that every reader takes first, still reads."""
    with open(template.path, "rb") as f:
        f.seek(template.offset)
        boot = f.read(512)
    sector, _, reserved, _, _, _, fat_sectors = struct.unpack_from("<HBHBHHxH", boot, 11)
    fat_sectors = fat_sectors or struct.unpack_from("<I", boot, 36)[0]
    first = (template.offset + reserved * sector) // 512
    return min(first + 8, first + fat_sectors * sector // 512 - 1)


class CaseBoard(LogoBoard):
    """One boot with one disk for each case behind blkdebug, logoflash, the input image and
    the blkid wrapper on it."""

    def __init__(self, name, disks_of_cases):
        attached = [FaultyDisk(disk.path, disk.logical_block_size, disk.logical_block_size,
                               rules=rules, serial=case.serial)
                    for case, disk, rules in disks_of_cases]
        super().__init__(f"logoflash-storage-{name}", [disk for _, disk, _ in disks_of_cases],
                         {"logo.png": quadrant_png(1024, 600)}, attached)

    def _put_files(self):
        super()._put_files()
        os.makedirs(self.board.path("storage"))
        with open(self.board.path("storage/blkid"), "w") as f:
            f.write(BLKID)
        os.chmod(self.board.path("storage/blkid"), 0o755)

    def run_case(self, case, helper=True, trace=False):
        result = self.board.run(case_script(case, helper, trace), timeout=CASE_SECONDS)
        if result.status != 0:
            raise board.BoardError(f"{case.name}: the case's script failed with status"
                                   f" {result.status}: {result.stderr!r}")
        return read_run(self.board.path(f"results/{case.serial}"))

    def new_logo(self):
        with open(self.board.path("results/new-logo.bmp"), "rb") as f:
            return f.read()


def empty_rules(folder):
    path = os.path.join(folder, "no-faults.rules")
    open(path, "w").close()
    return path


def number_updates(templates, folder):
    """The fault-free update on each geometry: its runs and media, its numbering, and the new
    logo's bytes."""
    cases = [Case(geometry, "fault-free") for geometry in templates]
    rules = empty_rules(folder)
    disks_of_cases = [(case, copy_disk(templates[case.geometry],
                                       os.path.join(folder, f"{case.serial}.img")), rules)
                      for case in cases]
    with CaseBoard("numbering", disks_of_cases) as case_board:
        runs = [case_board.run_case(case, trace=True) for case in cases]
        new = case_board.new_logo()
    numberings = {case.geometry: numbering_of(run.trace, run.device)
                  for case, run in zip(cases, runs)}
    media = [read_medium(disk) for _, disk, _ in disks_of_cases]
    return cases, runs, media, numberings, new


@dataclasses.dataclass
class Outcome:
    case: Case
    run: Run
    medium: Medium
    rerun: Run
    rerun_medium: Medium
    uboot: list = ()  # the lines of U-Boot's checks after the run, where it was booted


# Cases whose fault lasts as long as the boot (a rule that fails every request, the disk
# gone), or whose helper left a file for its owner to remove: their re-runs take a boot of
# their own, without faults. Every other case runs again in its own boot once its fault has
# passed (a rule that fired once, a helper that has ended).
LASTING = ("writes from", "FAT reads", "removed mid-copy", "removed after the rename",
           "filled mid-copy")


def case_disks(name, cases, templates, folder):
    """A disk for each case, a copy of its geometry's template, and the file of its rules."""
    rules_folder = os.path.join(folder, name)
    os.makedirs(rules_folder)
    disks_of_cases = []
    for case in cases:
        template = templates[case.geometry]
        rules = os.path.join(rules_folder, f"{case.serial}.rules")
        with open(rules, "w") as f:
            f.write(rules_of(case, fat_sector(template)))
        disk = copy_disk(template, os.path.join(rules_folder, f"{case.serial}.img"))
        disks_of_cases.append((case, disk, rules))
    return disks_of_cases


def uboot_view(case, disk, medium, old, new):
    """U-Boot's view of the partition as the case's run left it, booted from a copy of the
    disk (the guest still has it): the lines of its checks, to be told with the case's."""
    lines = []
    recorded = board.Checks(sink=lambda *line: lines.append(line))
    label = f"{case.name}: U-Boot after the run"
    held = medium.holds(old, new)
    if recorded.check(f"{label}: the partition holds a logo to show", held != "none",
                      "neither logo on the medium"):
        copy = copy_disk(disk, disk.path.replace(".img", "-uboot.img"))
        with through_uboot(f"logoflash-storage-uboot-{case.serial}", copy) as uboot:
            expect_logo_shown(recorded, label, uboot, new if held == "new" else old)
        os.remove(copy.path)
    return lines


def fault_boot(name, cases, templates, folder, new):
    """One boot of `cases` with their faults. The medium is read on the host after each run,
    while the guest has let go of it (and on the full table's geometry U-Boot shows what it
    holds); a case whose fault has passed then runs again. Returns the Outcomes, and (case,
    run, medium, disk, U-Boot's lines) of the cases still to run again."""
    outcomes, lasting = [], []
    disks_of_cases = case_disks(name, cases, templates, folder)
    with CaseBoard(name, disks_of_cases) as case_board:
        for case, disk, _ in disks_of_cases:
            run = case_board.run_case(case)
            medium = read_medium(disk)
            uboot = (uboot_view(case, disk, medium, old_logo(), new)
                     if case.geometry.name == FULL_TABLE else [])
            if case.kind in LASTING:
                lasting.append((case, run, medium, disk, uboot))
                continue
            rerun = case_board.run_case(case, helper=False)
            outcomes.append(Outcome(case, run, medium, rerun, read_medium(disk), uboot))
    return outcomes, lasting


def rerun_boot(name, lasting, folder):
    """One boot without faults for the re-runs of the cases in `lasting`; their Outcomes."""
    rules = empty_rules(folder)
    for case, _, _, disk, _ in lasting:
        if case.kind == "filled mid-copy":
            # The other writer's file goes with the fault, as its owner would remove it.
            subprocess.run(["mdel", "-i", disk._image(), "::FILLER"], env=disks.MTOOLS_ENV,
                           capture_output=True)
    with CaseBoard(name, [(case, disk, rules) for case, _, _, disk, _ in lasting]) as case_board:
        reruns = [case_board.run_case(case, helper=False) for case, *_ in lasting]
    return [Outcome(case, run, medium, rerun, read_medium(disk), uboot)
            for (case, run, medium, disk, uboot), rerun in zip(lasting, reruns)]


def run_boot(name, cases, templates, folder, new):
    """The fault boot of `cases`, then, in the same thread, the boot for the re-runs of those
    whose fault lasted; all their Outcomes."""
    outcomes, lasting = fault_boot(name, cases, templates, folder, new)
    if lasting:
        outcomes += rerun_boot(name + "-rerun", lasting, folder)
    return outcomes


# -- the checks --

def claims_of(run):
    return [state for line in run.update_lines() for text, state in CLAIMS
            if line.startswith(text)]


def leftovers(run):
    return (run.mounts + run.loops).strip()


def check_fault_free(checks, case, run, medium, old, new):
    name = case.name
    loop = [LOOP] if case.geometry.logical_block_size != 512 else []
    probes = f"The current resolution is 1024 x 600\nbootlogo blk name: /dev/{run.device}1\n"
    want = (BANNER + probes + conversion("logo.png", 1024, 600, 1024, 600)
            + "".join(line + "\n" for line in loop + [SUCCESS]))
    checks.equal(f"{name}: standard output", run.out, want)
    checks.equal(f"{name}: exit status", run.status, 0)
    checks.equal(f"{name}: the new logo on the medium, fsck.fat -n clean",
                 (medium.holds(old, new), medium.clean), ("new", True))
    checks.equal(f"{name}: nothing left mounted on /mnt, no loop device attached",
                 leftovers(run), "")


def check_outcome(checks, outcome, old, new):
    case, run, medium = outcome.case, outcome.run, outcome.medium
    name = case.name
    held = medium.holds(old, new)
    lines = run.update_lines()
    said = f"lines {lines}, status {run.status}"
    met = run.errors.strip() if case.kind in ("write", "flush", "writes from", "FAT read once",
                                              "FAT reads") else run.acted
    checks.check(f"{name}: the fault was met", bool(met),
                 "no I/O error logged for the disk" if case.kind in (
                     "write", "flush", "writes from", "FAT read once", "FAT reads")
                 else "the helper did not act")
    if CONVERTED in run.out.splitlines():
        # The last word counts: a run that writes the logo again tells what it found first.
        claims = claims_of(run)
        removed = case.kind.startswith("removed")
        true_claim = bool(claims) and (claims[-1] == held or (claims[-1] == "unknown"
                                                               and removed))
        checks.check(f"{name}: the lines say which logo the partition holds, truly", true_claim,
                     f"{said}; the partition holds {held}" if claims
                     else f"{said}: nothing said of what the partition holds ({held})")
    else:
        checks.check(f"{name}: stopped before the update, with the partition as it was",
                     run.status != 0 and held == "old",
                     f"status {run.status}, the partition holds {held}")
    success = SUCCESS in lines
    sound = held == "new" and medium.clean and not leftovers(run)
    checks.check(f"{name}: status 0 exactly for success, and success only with the new logo on"
                 " the medium, fsck.fat -n clean and /mnt unmounted",
                 (run.status == 0) == success and (sound or not success),
                 f"{said}; the partition holds {held}, fsck.fat -n clean: {medium.clean},"
                 f" left: {leftovers(run)!r}")
    checks.check(f"{name}: the partition holds the old logo or the new one", held != "none",
                 f"through the first FAT: {describe(medium.by_fat, old, new)}, with mtools:"
                 f" {describe(medium.by_mtools, old, new)}; files {medium.files}")
    told = any(line.startswith(STAYS_MOUNTED) for line in lines) and run.status != 0
    checks.check(f"{name}: nothing left mounted on /mnt or attached, unless told",
                 not leftovers(run) or told, f"left {leftovers(run)!r}; {said}")
    for line in outcome.uboot:
        checks.check(*line)
    rerun, again = outcome.rerun, outcome.rerun_medium
    rerun_lines = rerun.update_lines()
    checks.check(f"{name}: re-run: success", rerun.status == 0 and rerun_lines[-1:] == [SUCCESS],
                 f"lines {rerun_lines}, status {rerun.status}")
    checks.equal(f"{name}: re-run: the new logo on the medium, fsck.fat -n clean, nothing left",
                 (again.holds(old, new), again.clean, leftovers(rerun)), ("new", True, ""))


def describe(logo, old, new):
    return "none" if logo is None else "new" if logo == new else "old" if logo == old else (
        f"{len(logo)} bytes of neither")


def note_outcome(outcome, old, new):
    run = outcome.run
    board.note(f"{outcome.case.name}: status {run.status}, lines {run.update_lines()},"
               f" partition {outcome.medium.holds(old, new)}, clean {outcome.medium.clean},"
               f" errors {len(run.errors.splitlines())}"
               f" ({run.errors.splitlines()[0].split('] ')[-1] if run.errors else ''})")


def boots_of(cases):
    """The cases in boots of at most DISKS_PER_BOOT: those whose fault lasts first, apart (their
    boots are followed by a boot for the re-runs), then the others in boots of even size."""
    lasting = [case for case in cases if case.kind in LASTING]
    passing = [case for case in cases if case.kind not in LASTING]
    boots = []
    for prefix, mine in (("lasting", lasting), ("passing", passing)):
        count = -(-len(mine) // DISKS_PER_BOOT)
        for number in range(count):
            boots.append((f"{prefix}-{number + 1}", mine[number::count]))
    return boots


class Storage:
    """The scenario's two steps, as boots for run_scenario: the numbering, then the cases (each
    boots, BOOTS_AT_ONCE at a time), those that `wanted` (a board.Selection) picks by
    their names. The numbering boot runs whatever is picked: the cases are numbered by it."""

    def __init__(self, wanted):
        self.wanted = wanted
        self.folder = os.path.join(board.OUT_DIR, "logoflash-storage")
        self.templates = {}
        self.numberings = {}
        self.new = None

    def numbering(self, checks):
        shutil.rmtree(self.folder, ignore_errors=True)
        os.makedirs(self.folder)
        self.templates = {geometry: template_disk(geometry, self.folder)
                          for geometry in GEOMETRIES}
        free, runs, media, self.numberings, self.new = number_updates(self.templates,
                                                                      self.folder)
        for case, run, medium in zip(free, runs, media):
            if self.wanted(case.name):
                check_fault_free(checks, case, run, medium, old_logo(), self.new)
            numbering = self.numberings[case.geometry]
            board.note(f"{case.geometry.name}: {numbering.writes} writes and"
                       f" {numbering.flushes} flushes: {''.join(numbering.requests)}")

    def cases(self, checks):
        if not self.numberings:
            return False
        cases = [case for geometry in GEOMETRIES
                 for case in cases_of(geometry, self.numberings[geometry])
                 if self.wanted(case.name)]
        old = old_logo()
        with concurrent.futures.ThreadPoolExecutor(BOOTS_AT_ONCE) as pool:
            boots = [(name, pool.submit(run_boot, name, mine, self.templates, self.folder,
                                        self.new))
                     for name, mine in boots_of(cases)]
            for name, future in boots:
                self.check_outcomes(checks, self.outcomes_of(checks, name, future) or (), old)

    @staticmethod
    def outcomes_of(checks, name, future):
        """What the boot `name` gave, or None when its board did not run (a failed check)."""
        try:
            return future.result()
        except (board.BoardError, OSError, subprocess.CalledProcessError) as error:
            checks.check(f"{name}: the board ran", False, str(error))
            return None

    def check_outcomes(self, checks, outcomes, old):
        for outcome in outcomes:
            note_outcome(outcome, old, self.new)
            check_outcome(checks, outcome, old, self.new)

if __name__ == "__main__":
    wanted = board.Selection(sys.argv[1:])
    storage = Storage(wanted)
    # Both steps run whatever the names are: the cases are known, and picked, once numbered.
    steps = [board.boot(step.__name__, step, cases=tuple(wanted.words))
             for step in (storage.numbering, storage.cases)]
    sys.exit(board.run_scenario(steps, wanted=wanted))
