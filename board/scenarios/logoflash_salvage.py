"""logoflash on damaged boot partitions, on the emulated board: the repair before the update
(fsck.fat -a) saves the chains it cuts or finds unowned as FSCKnnnn.REC, and the update removes
only those that hold pieces of a logo, keeping every other. Two boots, each on a disk whose
partition of 72 MiB the host fills anew for every case while nothing in the guest has it mounted:

  direct  a disk of 512-byte sectors, from which the partition mounts as it is
  loop    a disk of 4096-byte logical blocks, from which only the loop device mounts it

A case is a FAT12 (32 KiB clusters), FAT16 (2 KiB) or FAT32 (1 KiB clusters), with or without an
old logo, whose FAT and directory the host damages through board/fat.py's writers:
  - LOOPED.TXT's chain runs back to its first cluster (a circular chain);
  - CROSSB.BIN's chain runs into CROSSA.BIN's after its first cluster (a cross-link), which
    cuts CROSSB.BIN's own other clusters off;
  - INFREE.BIN's chain runs into a free cluster after its second, its third cut off;
  - SHORT.TXT's size asks for more clusters than its chain has;
  - LOST.BIN's entry is deleted, its chain left in the FAT;
  - FSCK0000.REC is a salvage file of the user's own from before;
  - pieces of a logo on chains no entry owns: a copy of the old logo (where there is one), or
    of the new logo and of its tail from its last cluster on; and an earlier run's
    bootlogo.new, of another logo, that the repair drops (-d) and saves as a salvage file (on
    FAT32 fsck.fat does not drop it, and the update removes the stale file itself).
Two cases more: a user's large lost chain that, kept, leaves no room for the logo; and an earlier
run's bootlogo.new whose entry points at a user's salvage file, which the repair's drop of
bootlogo.new must not make a logo's piece.

Each case is held against `fsck.fat -a` alone, run on the host on a copy of the same damaged
partition: the update's lines (its own exactly, fsck.fat's as the host's fsck.fat prints them
with logoflash's options), its status, fsck.fat -n clean afterwards, bootlogo.bmp the new logo,
and every file and salvage file that fsck.fat -a alone leaves still there, byte for byte, but
for bootlogo.new and the salvage files that hold the logo pieces, which are gone."""

import dataclasses
import os
import random
import subprocess
import sys
import tempfile

import board
from board import PANEL, disks, fat, paths, pictures
from board.frames import png
from board.logo import LogoBoard, Part, old_logo, rgba
from board.scenarios.logoflash_field import (CONVERTED, KEPT, LOOP, NO_ROOM, REFUSED, SUCCESS,
                                             EMPTY, expect_stderr, in_clusters)

PARTITION_MIB = 72
CLUSTER_KIB = {12: 32, 16: 2, 32: 1}
IMAGE = "logo.png"
REPAIR = "The boot partition needs repair"
FSCK_REPAIR = ["-a", "-w", "-d", "/bootlogo.new"]
# What fsck.fat on the board says on standard error when it writes names: its C library has no
# converter for the FAT's code page.
CODEPAGE_NOTES = (b"Cannot initialize conversion from codepage 850 to ANSI_X3.4-1968: Invalid "
                  b"argument\nCannot initialize conversion from ANSI_X3.4-1968 to codepage 850: "
                  b"Invalid argument\nUsing internal CP850 conversion table\n")


# What a case's partition holds: the damage the module's description lists; a user's lost chain
# that, kept, leaves no room for the logo; a bootlogo.new whose entry points at the first
# cluster of a user's salvage file, which the repair's drop of it must not make a logo's piece
# (bootlogo.new's own chain, a whole logo, is left unowned and goes).
DAMAGED = "damaged"
NO_ROOM_LEFT = "no room left"
NEW_ON_USERS = "bootlogo.new on a user's salvage file"


@dataclasses.dataclass(frozen=True)
class Case:
    name: str
    bits: int
    old_logo: bool
    kind: str = DAMAGED


DIRECT_CASES = [Case(f"FAT{bits} {'with' if old else 'without'} an old logo", bits, old)
                for bits in (12, 16, 32) for old in (True, False)]
DIRECT_CASES += [Case("a kept lost chain that leaves no room", 16, False, NO_ROOM_LEFT),
                 Case("a bootlogo.new cross-linked with a user's salvage file", 12, True,
                      NEW_ON_USERS)]
LOOP_CASES = [Case("FAT12 with an old logo", 12, True),
              Case("FAT16 without an old logo", 16, False),
              Case("FAT32 with an old logo", 32, True)]


def input_png():
    colours = [rgba(c) for c in ((200, 30, 30), (30, 200, 30), (30, 30, 200), (240, 240, 240))]
    return png(*PANEL, pictures.quadrants(*PANEL, colours, 4), 4)


def earlier_logo():
    """What an earlier run, cut short, had written as bootlogo.new: a logo of another colour."""
    return pictures.bmp(*PANEL, bytes((10, 120, 90)) * (PANEL[0] * PANEL[1]))


def user_files(case, cluster):
    """The user's files, each of whole clusters or a bit less, and their salvage file."""
    r = random.Random(case.name)
    if case.kind == NO_ROOM_LEFT:
        return {"NOTES.TXT": r.randbytes(3 * cluster)}
    if case.kind == NEW_ON_USERS:
        return {"FSCK0000.REC": r.randbytes(2 * cluster)}
    return {"LOOPED.TXT": r.randbytes(3 * cluster), "CROSSA.BIN": r.randbytes(3 * cluster),
            "CROSSB.BIN": r.randbytes(3 * cluster), "INFREE.BIN": r.randbytes(3 * cluster - 5),
            "SHORT.TXT": r.randbytes(cluster - 7), "LOST.BIN": r.randbytes(2 * cluster + 100),
            "FSCK0000.REC": b"a salvage file of the user's own fsck\n" * 8}


def logo_pieces(case, new_logo, cluster):
    """The files whose chains the damage leaves unowned, pieces of a logo: for the most part
    files whose entries it deletes; the bootlogo.new whose entry it points elsewhere."""
    if case.kind == NO_ROOM_LEFT:
        return {}
    if case.kind == NEW_ON_USERS:
        return {"BOOTLOGO.NEW": earlier_logo()}
    if case.old_logo:
        return {"OLDLOGO.CPY": old_logo()}
    tail = len(new_logo) // cluster * cluster
    return {"NEWLOGO.CPY": new_logo, "NEWTAIL.CPY": new_logo[tail:]}


def short_name(name):
    base, _, extension = name.partition(".")
    return f"{base:8}{extension:3}".encode()


def damage(partition, case, pieces):
    """The damage of the module's description, written into `partition` (a bytearray)."""
    layout = fat.geometry(partition)

    def clusters(name):
        return fat.file_clusters(partition, short_name(name))[0]

    def delete(name):
        partition[fat.root_entry_at(partition, short_name(name))] = fat.DELETED

    if case.kind == NO_ROOM_LEFT:
        delete("FILLER.BIN")
        return
    if case.kind == NEW_ON_USERS:
        users = fat.root_entry_at(partition, short_name("FSCK0000.REC"))
        new = fat.root_entry_at(partition, short_name("BOOTLOGO.NEW"))
        fat.set_entry(partition, layout, new, first=fat.first_cluster(partition, layout, users))
        return
    looped = clusters("LOOPED.TXT")
    fat.set_next_cluster(partition, layout, looped[-1], looped[0])
    fat.set_next_cluster(partition, layout, clusters("CROSSB.BIN")[0], clusters("CROSSA.BIN")[1])
    free = next(c for c in range(layout.clusters + 1, 1, -1)
                if fat.next_cluster(partition, layout, c, 0) == 0)
    fat.set_next_cluster(partition, layout, clusters("INFREE.BIN")[1], free)
    short = fat.root_entry_at(partition, short_name("SHORT.TXT"))
    fat.set_entry(partition, layout, short, size=5 * layout.cluster)
    for name in ["LOST.BIN", *pieces]:
        delete(name)


def damaged_partition(case, new_logo, folder):
    """The damaged partition's bytes and the logo pieces left on unowned chains."""
    cluster = CLUSTER_KIB[case.bits] * 1024
    files = {"bootlogo.bmp": old_logo()} if case.old_logo else {}
    files.update(user_files(case, cluster))
    pieces = logo_pieces(case, new_logo, cluster)
    files.update(pieces)
    image = os.path.join(folder, "damaged.fat")
    if case.kind == NO_ROOM_LEFT:
        disks.make_fat(image, PARTITION_MIB, files, case.bits, CLUSTER_KIB[case.bits])
        made = read(image)
        free = fat.free_clusters(made, fat.geometry(made)) * cluster
        files["FILLER.BIN"] = random.Random(1).randbytes(free - len(new_logo) // 2)
    else:
        # Written last, so that its chain lies past the others and what the repair saves of it
        # takes the last salvage file's number.
        files["BOOTLOGO.NEW"] = earlier_logo()
    disks.make_fat(image, PARTITION_MIB, files, case.bits, CLUSTER_KIB[case.bits])
    partition = bytearray(read(image))
    damage(partition, case, pieces)
    return bytes(partition), pieces


def read(path):
    with open(path, "rb") as f:
        return f.read()


def repaired_on_host(partition, folder, options):
    """What fsck.fat with `options` leaves of `partition` on the host: (its output, {name:
    bytes} of every file at the top, names in lower case, the image's path, its room)."""
    image = os.path.join(folder, "repaired.fat")
    with open(image, "wb") as f:
        f.write(partition)
    done = subprocess.run([paths.system_tool("fsck.fat"), *options, image], capture_output=True,
                          text=True)
    copy = disks.BootDisk(image, 0, 512, len(partition))
    files = {name: copy.read(name) for name in copy.files()}
    repaired = read(image)
    layout = fat.geometry(repaired)
    free = fat.free_clusters(repaired, layout) * layout.cluster
    return done.stdout, files, image, free


def is_piece(data, pieces, cluster):
    """Whether the salvage file `data` is one of the logo pieces as fsck.fat saves a chain:
    whole clusters."""
    return any(data[:len(piece)] == piece and len(data) == in_clusters(len(piece), cluster)
               for piece in pieces.values())


class SalvageBoard(LogoBoard):
    def __init__(self, name, logical_block_size):
        disk = disks.make_boot_disk(os.path.join(board.OUT_DIR, f"salvage-{name}.img"),
                                    {"bootlogo.bmp": old_logo()}, logical_block_size,
                                    PARTITION_MIB, 16, 2)
        super().__init__(f"logoflash-salvage-{name}", [disk], {IMAGE: input_png()})
        self.loop = logical_block_size != 512
        self.device = None
        self.new_logo = None

    def _put_files(self):
        super()._put_files()
        listing = self.board.run("blkid | grep -i boot-resource").stdout.decode()
        self.device = listing.split(":", 1)[0]


def head(device):
    return ["The current resolution is 1024 x 600", f"bootlogo blk name: {device}",
            f"The resolution of {IMAGE} is: 1024 x 600",
            "final image width is 1024, height is 600", CONVERTED]


def first_update(part, sb):
    """An update on the clean partition the disk was made with: no repair, no line about
    salvage files; its logo is the one every case writes, whose pieces some cases plant."""
    lines = head(sb.device) + ([LOOP] if sb.loop else []) + [SUCCESS]
    result, logo = part.run("update on a clean partition", f"-n {IMAGE}",
                            "".join(f"{line}\n" for line in lines), err=None)
    expect_stderr(part, "update on a clean partition: standard error", result.stderr,
                  REFUSED if sb.loop else EMPTY)
    if part.check("update on a clean partition: its logo on the partition",
                  logo is not None and sb.disk.read("bootlogo.bmp") == logo):
        sb.new_logo = logo


def salvage_case(part, sb, case):
    cluster = CLUSTER_KIB[case.bits] * 1024
    with tempfile.TemporaryDirectory() as folder:
        partition, pieces = damaged_partition(case, sb.new_logo, folder)
        _, alone, _, _ = repaired_on_host(partition, folder, ["-a"])
        said, _, image, free = repaired_on_host(partition, folder, FSCK_REPAIR)
        sb.put_partition(partition)
    salvaged = sorted(name for name in alone if name.startswith("fsck"))
    removed = [name for name in salvaged if is_piece(alone[name], pieces, cluster)]
    part.equal("fsck.fat -a alone saves each logo piece as a salvage file", len(removed),
               len(pieces))
    kept = [name.upper() for name in salvaged if name not in removed]
    fsck_lines = said.replace(image, sb.device).splitlines()
    lines = head(sb.device) + [REPAIR, *fsck_lines] + ([LOOP] if sb.loop else [])
    if kept:
        chains = "chain" if len(kept) == 1 else "chains"
        lines.append(f"fsck.fat saved {len(kept)} lost {chains} as {', '.join(kept)}: kept")
    if case.kind == NO_ROOM_LEFT:
        needed = in_clusters(len(sb.new_logo), cluster)
        # Without an old logo, the read-back tells that there is none.
        lines += [NO_ROOM.format(need=needed, free_with_old=free),
                  *([KEPT] if case.old_logo else ["Failed to change bootlogo",
                                                 "The boot partition holds no readable"
                                                 " bootlogo.bmp"])]
    else:
        lines.append(SUCCESS)
    result, logo = part.run("the update", f"-n {IMAGE}", "".join(f"{line}\n" for line in lines),
                            status=1 if case.kind == NO_ROOM_LEFT else 0, err=None)
    part.check("standard error: fsck.fat's notes on the code page first", result.stderr
               .startswith(CODEPAGE_NOTES), f"{result.stderr[:300]!r}")
    expect_stderr(part, "standard error after them", result.stderr.removeprefix(CODEPAGE_NOTES),
                  REFUSED if sb.loop else EMPTY)
    expected = {name: data for name, data in alone.items()
                if name not in removed and name != "bootlogo.new"}
    if case.kind != NO_ROOM_LEFT:
        expected["bootlogo.bmp"] = logo
    part.equal("nothing mounted on /mnt, no loop device attached", sb.leftovers(), (0, b"", b""))
    found = sb.disk.files()
    part.equal("the partition holds what fsck.fat -a alone leaves, less the logo's pieces and "
               "bootlogo.new", found, sorted(expected))
    changed = [name for name in expected if name in found and sb.disk.read(name) != expected[name]]
    part.check("every file and salvage file byte for byte, bootlogo.bmp the new logo",
               not changed, f"changed: {', '.join(changed)}")
    part.check("fsck.fat -n finds the partition clean", sb.disk.is_clean(), "it does not")


def run_boot(checks, name, logical_block_size, cases):
    with SalvageBoard(name, logical_block_size) as sb:
        first_update(Part(checks, f"{name}: first update", sb), sb)
        if sb.new_logo is None:
            return
        for case in cases:
            if checks.wanted(name, case.name):
                salvage_case(Part(checks, f"{name}: {case.name}", sb), sb, case)


def boots():
    return [board.boot(name, run_boot, name, block, cases, cases=[c.name for c in cases])
            for name, block, cases in (("direct", 512, DIRECT_CASES),
                                       ("loop", 4096, LOOP_CASES))]


if __name__ == "__main__":
    sys.exit(board.run_scenario(boots(), (fat.FatError,), board.Selection(sys.argv[1:])))
