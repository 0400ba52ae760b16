"""Whether the boot logo survives a power cut: every crash state of a recording (crashstates)
rebuilt on top of the partition as it was before the recording, and judged.

Each state's boot partition (FAT12, FAT16 or FAT32) is read back three ways: bootlogo.bmp
through the first FAT as a bootloader reads it (fat.read_file), bootlogo.bmp with mtools, and
fsck.fat -n; the second FAT is read too and a state where it gives another file is counted. A
state passes when it holds the complete old logo or the complete new one; on a first update,
which has no old logo and is declared as such, when it holds no bootlogo.bmp at all or the
complete new one. A state that fsck.fat -n finds unclean is repaired on a copy as logoflash
repairs the partition before its update (FSCK_REPAIR); the repair keeps the logo when it leaves
fsck.fat -n clean and the same logo, old, new or none, as the state held.

    entries = writelog.within(writelog.read_log("update.log"), partition_offset, partition_size)
    tally = replay("direct 1", entries, partition_before, 512, old_logo, new_logo)
    tally.merge(replay("first", first_entries, empty_partition, 512, None, new_logo,
                       first_update=True))
    print("\n".join(tally.table()))
"""

import dataclasses
import hashlib
import mmap
import os
import subprocess
import tempfile

from . import fat, paths
from .crashstates import CrashState, rebuild_states
from .disks import ABSENT, copy_sparse, fsck_is_clean, read_with_mtools

# The root directory entry of the logo, as fat.root_entry_at takes it.
LOGO_ENTRY = b"BOOTLOGOBMP"
LOGO = "bootlogo.bmp"

# The repair logoflash makes before its update when fsck.fat -n finds the partition unclean:
# the dirty bit cleared, chains no file owns freed, and a bootlogo.new dropped by its entry
# alone, so that a bootlogo.new that shares bootlogo.bmp's chain does not take the logo along.
# fsck.fat 4.2 drops none from a FAT32 root directory: there it cuts the second file on the
# shared chain, which is bootlogo.bmp when bootlogo.new's entry comes first.
FSCK_REPAIR = ("-a", "-w", "-d", "/bootlogo.new")


def _repaired_copy(partition, copy):
    """Repairs a copy of `partition` in the file `copy` as logoflash repairs the partition
    before its update; returns bootlogo.bmp's chain through the repaired first FAT, as
    _chain_through gives it. The copy holds what fsck.fat reads (fat.directory_ranges), the rest
    holes, until the repair is done: fsck.fat writes no file's data, so the clusters of the
    repaired chain are then copied in from `partition` for the reads that follow."""
    ranges = fat.directory_ranges(partition)
    with open(copy, "wb") as f:
        f.truncate(len(partition))
        for start, end in ranges or [(0, len(partition))]:
            os.pwrite(f.fileno(), partition[start:end], start)
    subprocess.run([paths.system_tool("fsck.fat"), *FSCK_REPAIR, copy], capture_output=True)
    with open(copy, "r+b") as f, mmap.mmap(f.fileno(), 0) as repaired:
        chain = _chain_through(repaired, 0)
        if ranges is not None and isinstance(chain, tuple):
            geometry = fat.geometry(repaired)
            copied = {start for start, _ in ranges}
            for cluster in chain[0]:
                at = geometry.cluster_at(cluster)
                if at not in copied:
                    repaired[at:at + geometry.cluster] = partition[at:at + geometry.cluster]
    return chain


def _repair_reads(partition, folder):
    """(chain, by_fat, by_mtools, clean) of `partition` repaired on a copy in `folder`:
    bootlogo.bmp's chain through the first FAT and its bytes, as _chain_through and _content
    give them, what mtools reads, and whether fsck.fat -n finds the copy clean."""
    copy = os.path.join(folder, "repaired.img")
    chain = _repaired_copy(partition, copy)
    return (chain, _content(partition, chain), read_with_mtools(copy, LOGO),
            fsck_is_clean(copy))


@dataclasses.dataclass
class Verdict:
    logo: str  # "old", "new", "none" (no bootlogo.bmp at all) or "neither"
    ok: bool  # a state the update may leave: the old logo or the new, on a first update none
    why: str  # when not ok: what the reads saw
    fsck_clean: bool  # None when fsck.fat and mtools did not look
    second_fat_agrees: bool  # the second FAT gives what the first gives
    repair: object = None  # the Repair of an unclean state, None for a clean one or unlooked


@dataclasses.dataclass
class Repair:
    """What logoflash's own repair before its update (fsck.fat -a -w -d /bootlogo.new, see
    FSCK_REPAIR) made of a copy of an unclean state."""

    logo: str  # the repaired partition's bootlogo.bmp, as Verdict.logo names it
    clean: bool  # fsck.fat -n finds the repaired partition clean
    kept: bool  # clean, and the logo the state held (old, new or none) is still the one
    why: str  # when not kept: what the reads of the repaired partition saw


def _chain_through(partition, number):
    """bootlogo.bmp's (clusters, size) through FAT number `number`; ABSENT when there is no
    entry; else the FatError that stopped the read."""
    try:
        return fat.file_clusters(partition, LOGO_ENTRY, number)
    except fat.NoEntryError:
        return ABSENT
    except fat.FatError as error:
        return error


def _reference(old, first_update):
    """The logos a state may hold, by the name the Verdict gives them: the old and the new
    one, or on a first update none and the new one."""
    if first_update and old is not None:
        raise ValueError("a first update has no old logo")
    if not first_update and old is None:
        raise ValueError("no old logo to tell the kept one by: a partition without one is a "
                         "first update")
    return ("none", "new") if first_update else ("old", "new")


def _through_fats(partition):
    """(bootlogo.bmp's chain through the first FAT, its chain through the second) as
    _chain_through gives them."""
    chain = _chain_through(partition, 0)
    second = _chain_through(partition, 1) if partition[16] > 1 else chain
    return chain, second


def _content(partition, chain):
    """The bytes `chain` (as _chain_through gives it) holds; ABSENT or None as it is."""
    if isinstance(chain, fat.FatError):
        return None
    return chain if chain is ABSENT else fat.file_data(partition, *chain)


def _logo_of(old, new, by_fat, by_mtools):
    """"old", "new" or "none" when the first FAT and mtools both give that whole, else
    "neither"."""
    for logo, content in (("old", old), ("new", new), ("none", ABSENT)):
        if content is not None and by_fat == content and by_mtools == content:
            return logo
    return "neither"


def _neither_why(old, new, chain, by_fat):
    """What the reads saw of a bootlogo.bmp that is neither logo."""
    if by_fat is None:
        return str(chain)
    if by_fat is ABSENT or by_fat in (old, new):
        return "mtools reads another file than the first FAT gives"
    if by_fat == b"":
        return "bootlogo.bmp is empty"
    return f"the first FAT's chain holds {len(by_fat)} bytes that are neither logo"


def _judge(acceptable, old, new, chain, second, by_fat, by_mtools, clean):
    """The Verdict on what the reads of one state gave."""
    # The same entry and the same chain through both FATs make the same file; errors differ
    # as their messages do.
    agrees = str(second) == str(chain) if isinstance(chain, fat.FatError) else second == chain
    logo = _logo_of(old, new, by_fat, by_mtools)
    if logo in acceptable:
        return Verdict(logo, True, "", clean, agrees)
    if logo != "neither":
        return Verdict(logo, False, "no bootlogo.bmp: the old logo is lost", clean, agrees)
    return Verdict("neither", False, _neither_why(old, new, chain, by_fat), clean, agrees)


LOGO_NAMES = {"old": "the old logo", "new": "the new logo", "none": "no bootlogo.bmp",
              "neither": "neither logo"}


def _judge_repair(before, old, new, chain, by_fat, by_mtools, clean):
    """The Repair of a state whose logo was `before` (as the Verdict names it), from what the
    reads of its repaired copy gave."""
    after = _logo_of(old, new, by_fat, by_mtools)
    problems = []
    if after != before:
        detail = f": {_neither_why(old, new, chain, by_fat)}" if after == "neither" else ""
        problems.append(f"the repair leaves {LOGO_NAMES[after]} where there was "
                        f"{LOGO_NAMES[before]}{detail}")
    elif before == "neither":
        problems.append("neither logo before the repair, nor after it")
    if not clean:
        problems.append("fsck.fat -n finds the repaired partition unclean")
    return Repair(after, clean, not problems, "; ".join(problems))


class Judgement:
    """The one judgement of crash states: the Verdicts on the states of one recording of a
    partition that was `partition` when it began (it gives the layout), each state's bytes held
    in the file `path` for mtools and fsck.fat, `old` its logo (None on a first update, which
    first_update declares). Raises ValueError for `old` None without first_update (a lost logo
    would pass for the kept one) and for an old logo with it.

    What stays the same between states is kept from being done again:
      - a tear of a data write leaves the FAT and the directory as the entries it keeps have
        them: bootlogo.bmp's chains are those of the first such tear, and unless the tear
        falls in the first FAT's chain, so is the Verdict;
      - a state whose FAT and directory are those of a state mtools and fsck.fat looked at,
        where mtools read what the first FAT gives, gets the same from them: mtools reads the
        same clusters, fsck.fat reads no file's data;
      - so too for fsck.fat's repair of an unclean state: it reads and writes no file's data
        (the update's writes change no directory below the root), so it leaves the same
        FAT and directory, and bootlogo.bmp's chain in them, for the same FAT and directory.
    A Judgement made for one state alone (classify) has nothing to take again."""

    def __init__(self, partition, path, old, new, first_update=False):
        self.acceptable = _reference(old, first_update)
        self.path, self.old, self.new = path, old, new
        self.folder = os.path.dirname(path)
        self.before = fat.metadata_ranges(partition)
        self.geometry = fat.geometry(partition)
        # entries kept -> [chain, second, the first chain's clusters, the Verdict of a tear
        # that falls outside them]
        self.tears = {}
        self.tools = {}  # a digest of the FAT and the directory -> fsck.fat's verdict
        # the same digest -> (bootlogo.bmp's chain after the repair, fsck.fat's verdict on it)
        self.repairs = {}

    def _metadata(self, image):
        """The state's own: a FAT32 root directory may grow by a cluster. Where its chain is
        broken, the one before the recording."""
        try:
            return fat.metadata_ranges(image)
        except fat.FatError:
            return self.before

    def verdict(self, state, image):
        """The Verdict on the crash state `state` (a CrashState), whose bytes are `image`. When
        fsck.fat -n finds it unclean, a copy gets logoflash's repair and the Verdict tells what
        it made of the logo."""
        metadata = self._metadata(image)
        if state.kind == "torn" and not _overlaps(state.extra[0], metadata):
            return self._tear(state, image)
        chain, second = _through_fats(image)
        by_fat = _content(image, chain)
        key = hashlib.blake2b(b"".join(image[start:end] for start, end in metadata)).digest()
        if key in self.tools:
            by_mtools, clean = by_fat, self.tools[key]
        else:
            by_mtools = read_with_mtools(self.path, LOGO)
            clean = fsck_is_clean(self.path)
            if by_mtools == by_fat:
                self.tools[key] = clean
        verdict = _judge(self.acceptable, self.old, self.new, chain, second, by_fat, by_mtools,
                         clean)
        if not clean:
            verdict.repair = self._repair(key, image, verdict.logo)
        return verdict

    def _repair(self, key, image, before):
        known = self.repairs.get(key)
        if known is None:
            chain, by_fat, by_mtools, clean = _repair_reads(image, self.folder)
            if by_mtools == by_fat:
                self.repairs[key] = chain, clean
        else:
            chain, clean = known
            by_fat = by_mtools = _content(image, chain)
        return _judge_repair(before, self.old, self.new, chain, by_fat, by_mtools, clean)

    def _tear(self, state, image):
        known = self.tears.get(state.kept)
        if known is None:
            chain, second = _through_fats(image)
            clusters = (set() if isinstance(chain, fat.FatError) or chain is ABSENT
                        else set(chain[0]))
            known = self.tears[state.kept] = [chain, second, clusters, None]
        chain, second, clusters, untouched = known
        write = state.extra[0]
        first = self.geometry.cluster_of(write.offset)
        last = self.geometry.cluster_of(write.offset + len(write.data) - 1)
        touches = any(c in clusters for c in range(first, last + 1))
        if untouched is not None and not touches:
            return untouched
        by_fat = _content(image, chain)
        verdict = _judge(self.acceptable, self.old, self.new, chain, second, by_fat, by_fat,
                         None)
        if not touches:
            known[3] = verdict
        return verdict


def _overlaps(write, ranges):
    return any(write.offset < end and start < write.offset + len(write.data)
               for start, end in ranges)


def classify(partition, old, new, path, first_update=False):
    """The Verdict on one partition alone, `partition` its bytes and `path` a file that holds
    them, as Judgement.verdict gives it for a state that tears nothing: which logo its
    bootlogo.bmp is ("old" or "new" when the first FAT and mtools both give that logo whole,
    "none" when neither finds a bootlogo.bmp, else "neither"), whether the update may leave it,
    whether the second FAT agrees, fsck.fat -n's word and, when unclean, its Repair."""
    state = CrashState("prefix", "the partition alone", 0, [])
    return Judgement(partition, path, old, new, first_update).verdict(state, partition)


def replay(recording, entries, before, logical_block_size, old, new, seed=0,
           first_update=False):
    """The Tally of every crash state of one recording of a partition: `entries` as
    writelog.within() gives them for the partition, `before` the partition when the recording
    began (bytes, or the path of a file that holds them), `old` its logo (None for a first
    update, which first_update declares). Each state is built in the mmap of a scratch file,
    which mtools and fsck.fat read as it is, and judged by one Judgement. They look at every
    state but the tears of data writes, which leave the FAT and the directory as the prefix
    before them has them; a state fsck.fat -n finds unclean gets logoflash's repair on a copy,
    which must leave it clean with the logo it held (the Tally's repair_failures list those
    where it does not)."""
    tally = Tally()
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "partition.img")
        if isinstance(before, (str, os.PathLike)):
            copy_sparse(before, path)
        else:
            with open(path, "wb") as f:
                f.write(before)
        with open(path, "r+b") as f, mmap.mmap(f.fileno(), 0) as buffer:
            judgement = Judgement(buffer, path, old, new, first_update)
            for state, image in rebuild_states(entries, buffer, logical_block_size, seed,
                                               in_place=True):
                tally.add(recording, state, judgement.verdict(state, image))
    return tally


@dataclasses.dataclass
class Tally:
    """Crash states per class and what their logo was."""

    COLUMNS = ("states", "old", "new", "none", "neither", "FAT2 differs", "fsck run",
               "fsck clean", "repaired", "repair kept")
    WIDTH = 13

    counts: dict = dataclasses.field(default_factory=dict)
    failures: list = dataclasses.field(default_factory=list)  # (recording, label, why)
    # Of the unclean states whose repair did not keep the logo clean, as failures.
    repair_failures: list = dataclasses.field(default_factory=list)

    def add(self, recording, state, verdict):
        row = self.counts.setdefault(state.kind, dict.fromkeys(self.COLUMNS, 0))
        row["states"] += 1
        row[verdict.logo] += 1
        row["FAT2 differs"] += not verdict.second_fat_agrees
        if verdict.fsck_clean is not None:
            row["fsck run"] += 1
            row["fsck clean"] += verdict.fsck_clean
        if verdict.repair is not None:
            row["repaired"] += 1
            row["repair kept"] += verdict.repair.kept
            if not verdict.repair.kept:
                self.repair_failures.append((recording, state.label, verdict.repair.why))
        if not verdict.ok:
            self.failures.append((recording, state.label, verdict.why))

    def total(self):
        """The counts of all classes together, column by column."""
        return {c: sum(row[c] for row in self.counts.values()) for c in self.COLUMNS}

    def table(self):
        """The counts as lines of text, one class a line and a total."""
        lines = ["class   " + "".join(f"{c:>{self.WIDTH}}" for c in self.COLUMNS)]
        empty = dict.fromkeys(self.COLUMNS, 0)
        for kind in ("prefix", "subset", "torn"):
            row = self.counts.get(kind, empty)
            lines.append(f"{kind:<8}" + "".join(f"{row[c]:>{self.WIDTH}}" for c in self.COLUMNS))
        total = self.total()
        lines.append("total   " + "".join(f"{total[c]:>{self.WIDTH}}" for c in self.COLUMNS))
        return lines

    def merge(self, other):
        for kind, row in other.counts.items():
            mine = self.counts.setdefault(kind, dict.fromkeys(self.COLUMNS, 0))
            for column, count in row.items():
                mine[column] += count
        self.failures += other.failures
        self.repair_failures += other.repair_failures
