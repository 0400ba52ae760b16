"""The crash-state replay on the host: a log written here, FATs of the three types made with
dosfstools and changed with mtools, read through either FAT, the states of a first update, and
the orders of an update's last writes that matter."""

import mmap
import os
import random
import struct
import subprocess
import tempfile
import unittest

from board import crashstates, disks, fat, paths, replay, writelog
from board.disks import MTOOLS_ENV
from board.replay import LOGO_ENTRY
from board.writelog import Flush, Write

SECTOR = 512


def block(fill, count=1):
    return bytes([fill]) * (SECTOR * count)


def write_log(path, entries, count=None):
    """Writes entries (Write and Flush records) as a dm-log-writes log, as blklogwrites does:
    the super block, then each entry's header in a sector of its own and its data after it.
    The super block counts `count` records (all of them by default)."""
    with open(path, "wb") as f:
        f.write(struct.pack("<QQQI", writelog.WRITE_LOG_MAGIC, 1,
                            len(entries) if count is None else count,
                            SECTOR).ljust(SECTOR, b"\0"))
        for entry in entries:
            if isinstance(entry, Flush):
                f.write(struct.pack("<QQQQ", 0, 0, writelog.FLUSH_FLAG, 0).ljust(SECTOR, b"\0"))
            else:
                f.write(struct.pack("<QQQQ", entry.offset // SECTOR, len(entry.data) // SECTOR,
                                    0, 0).ljust(SECTOR, b"\0"))
                f.write(entry.data)


class LogTest(unittest.TestCase):
    def test_writes_and_flushes_come_back_in_order(self):
        entries = [Write(4096, block(1, 3)), Flush(), Write(0, block(2)), Flush()]
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "log")
            write_log(path, entries)
            self.assertEqual(writelog.read_log(path), entries)

    def test_only_the_counted_records_are_read_from_where_asked(self):
        entries = [Write(4096, block(1, 3)), Flush(), Write(0, block(2)), Flush()]
        # What lies past the counted records: an entry the super block does not count yet,
        # and bytes that are no entry at all, far into the file's sparse tail.
        uncounted = [Write(SECTOR, block(9, 2))]
        cases = [  # (records counted, first record asked for, entries wanted)
            (4, 0, entries),
            (4, 2, entries[2:]),
            (3, 1, entries[1:3]),
            (4, 4, []),
        ]
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "log")
            for count, first, wanted in cases:
                with self.subTest(count=count, first=first):
                    write_log(path, entries + uncounted, count)
                    with open(path, "r+b") as f:
                        f.truncate(1 << 30)
                        f.seek(1 << 29)
                        f.write(b"\xff" * SECTOR)
                    self.assertEqual(writelog.log_records(path), count)
                    self.assertEqual(writelog.read_log(path, first), wanted)

    def test_zeros_are_an_empty_log_and_other_files_are_refused(self):
        def zeros(f):
            f.write(bytes(SECTOR))

        def sparse_zeros(f):
            f.truncate(1 << 30)

        def zeros_then_a_byte(f):
            f.truncate(1 << 30)
            f.seek((1 << 29) + 3)
            f.write(b"\x01")

        def not_a_log(f):
            f.write(b"not a log".ljust(SECTOR, b"\0"))

        def count_past_the_end(f):
            f.write(struct.pack("<QQQI", writelog.WRITE_LOG_MAGIC, 1, 2, SECTOR))
            f.write(bytes(SECTOR - 28))
            f.write(struct.pack("<QQQQ", 0, 4, 0, 0).ljust(SECTOR, b"\0"))

        cases = [(zeros, []), (sparse_zeros, []), (zeros_then_a_byte, None), (not_a_log, None),
                 (count_past_the_end, None)]
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "log")
            for make, wanted in cases:
                with self.subTest(make.__name__):
                    with open(path, "wb") as f:
                        make(f)
                    if wanted is None:
                        with self.assertRaises(writelog.LogError):
                            writelog.read_log(path)
                    else:
                        self.assertEqual(writelog.read_log(path), wanted)
                        self.assertEqual(writelog.log_records(path), 0)


class CrashStatesTest(unittest.TestCase):
    def test_classes_cover_prefixes_subsets_and_tears(self):
        entries = [Write(0, block(1, 4)), Write(SECTOR * 8, block(2)), Flush(),
                   Write(SECTOR * 9, block(3)), Write(SECTOR * 10, block(4)),
                   Write(SECTOR * 11, block(5, 2))]
        states = crashstates.crash_states(entries, SECTOR, seed=0)
        kinds = [state.kind for state in states]
        # Prefixes: none and each of 5 writes. Subsets: 2 of the first epoch's 2 writes, 6 of
        # the second's 3. Tears: after blocks 1, 2, 3 of the first write, 1 of the last.
        self.assertEqual((kinds.count("prefix"), kinds.count("subset"), kinds.count("torn")),
                         (6, 8, 4))
        images = {state.label: bytes(image) for state, image in
                  crashstates.rebuild_states(entries, bytes(SECTOR * 16), SECTOR, seed=0)}
        self.assertEqual(images["write 1 cut after block 3 of 4"][:SECTOR * 4],
                         block(1, 3) + bytes(SECTOR))
        second_epoch = images["epoch 1: writes (0, 2) of 3"]
        self.assertEqual(second_epoch[SECTOR * 8:SECTOR * 13],
                         block(2) + block(3) + bytes(SECTOR) + block(5, 2))

    def test_large_epochs_are_sampled_the_same_way_for_a_seed(self):
        entries = [Write(SECTOR * i, block(i)) for i in range(20)]
        labels = [[s.label for s in crashstates.crash_states(entries, SECTOR, seed=7)]
                  for _ in range(2)]
        subsets = [label for label in labels[0] if label.startswith("epoch")]
        self.assertEqual(len(subsets), crashstates.SAMPLED_SUBSETS)
        self.assertEqual(labels[0], labels[1])

    def test_writes_outside_the_partition_are_dropped_and_the_rest_moved(self):
        entries = [Write(0, block(1, 2)), Flush(), Write(SECTOR * 3, block(2, 2))]
        self.assertEqual(writelog.within(entries, SECTOR, SECTOR * 3),
                         [Write(0, block(1)), Flush(), Write(SECTOR * 2, block(2))])


def mtools(*command, image):
    subprocess.run([command[0], "-i", image, *command[1:]], env=MTOOLS_ENV, check=True,
                   capture_output=True)


def put(image, name, data):
    """Copies `data` into the FAT image as the file `name` with mtools."""
    with tempfile.TemporaryDirectory() as folder:
        source = os.path.join(folder, "source")
        with open(source, "wb") as f:
            f.write(data)
        mtools("mcopy", source, "::" + name, image=image)


def contents(image):
    with open(image, "rb") as f:
        return f.read()


def sector_writes(before, after):
    """One Write for every sector that differs, in disk order."""
    return [Write(at, after[at:at + SECTOR]) for at in range(0, len(after), SECTOR)
            if before[at:at + SECTOR] != after[at:at + SECTOR]]


def coalesced(writes):
    """The writes, in order, with each run of adjacent ones joined into one."""
    joined = []
    for write in writes:
        if joined and joined[-1].offset + len(joined[-1].data) == write.offset:
            joined[-1] = Write(joined[-1].offset, joined[-1].data + write.data)
        else:
            joined.append(Write(write.offset, write.data))
    return joined


def set_fat_entry(image, number, cluster, value):
    """Sets the entry of `cluster` in FAT number `number` (0 the first) of the image (a writable
    buffer) to `value`."""
    geometry = fat.geometry(image)
    at = geometry.entry_at(cluster, number)
    if geometry.bits == 12:
        pair, = struct.unpack_from("<H", image, at)
        pair = pair & 0xF | value << 4 if cluster & 1 else pair & 0xF000 | value
        struct.pack_into("<H", image, at, pair)
    else:
        struct.pack_into("<H" if geometry.bits == 16 else "<I", image, at, value)


def pieces(clusters):
    """How many runs of consecutive clusters a chain is made of."""
    return 1 + sum(b != a + 1 for a, b in zip(clusters, clusters[1:]))


class FatReadTest(unittest.TestCase):
    """bootlogo.bmp read back from a FAT12, a FAT16 and a FAT32 partition that mkfs.vfat made
    and mtools filled: its chain in pieces through the holes of a full partition, its entry
    after 130 others (past the first cluster of a FAT32 root directory of 4 KiB clusters)."""

    LAYOUTS = [(12, 8, 2), (16, 64, 2), (32, 272, 4)]  # (type, MiB, KiB a cluster)

    def test_the_logo_through_either_fat_and_with_mtools(self):
        rng = random.Random(2)
        logo, other = rng.randbytes(40000), rng.randbytes(100)
        files = {f"R{number:03d}": bytes([number]) for number in range(130)}
        end = {bits: fat.END_OF_CHAIN[bits] | 7 for bits in (12, 16, 32)}
        for bits, mib, cluster_kib in self.LAYOUTS:
            with self.subTest(bits=bits), tempfile.TemporaryDirectory() as folder:
                path = os.path.join(folder, "fat.img")
                disks.make_fat(path, mib, files, bits, cluster_kib, scattered_kib=64)
                put(path, "bootlogo.bmp", logo)
                with open(path, "r+b") as f, mmap.mmap(f.fileno(), 0) as image:
                    geometry = fat.geometry(image)
                    self.assertEqual(geometry.bits, bits)
                    at = fat.root_entry_at(image, b"BOOTLOGOBMP")
                    self.assertEqual(image[at:at + 11], b"BOOTLOGOBMP")
                    if bits == 32:
                        first = geometry.cluster_at(geometry.root_cluster)
                        self.assertFalse(first <= at < first + geometry.cluster)
                    clusters, size = fat.file_clusters(image, LOGO_ENTRY)
                    self.assertEqual((len(clusters), size), (-(-40000 // (cluster_kib * 1024)),
                                                             40000))
                    self.assertGreater(pieces(clusters), 1)
                    self.assertEqual([fat.read_file(image, LOGO_ENTRY, n) for n in (0, 1)],
                                     [logo, logo])
                    self.assertEqual(disks.read_with_mtools(path, "bootlogo.bmp"), logo)
                    verdict = replay.classify(image, other, logo, path)
                    self.assertEqual((verdict.logo, verdict.ok, verdict.second_fat_agrees,
                                      verdict.fsck_clean), ("new", True, True, True))

                    # The second FAT ends the chain after its first cluster: a bootloader,
                    # which reads the first, still finds the logo; the disagreement is told.
                    set_fat_entry(image, 1, clusters[0], end[bits])
                    with self.assertRaises(fat.FatError):
                        fat.read_file(image, LOGO_ENTRY, 1)
                    verdict = replay.classify(image, other, logo, path)
                    self.assertEqual((verdict.logo, verdict.ok, verdict.second_fat_agrees,
                                      verdict.fsck_clean), ("new", True, False, False))

                    # The other way round, the logo is lost to the bootloader.
                    set_fat_entry(image, 1, clusters[0], clusters[1])
                    set_fat_entry(image, 0, clusters[0], end[bits])
                    self.assertEqual(fat.read_file(image, LOGO_ENTRY, 1), logo)
                    verdict = replay.classify(image, other, logo, path)
                    self.assertEqual((verdict.logo, verdict.ok, verdict.second_fat_agrees),
                                     ("neither", False, False))
                    self.assertEqual(verdict.why,
                                     f"chain reaches cluster {end[bits]:#x} after 1 clusters")

    def test_the_reserved_top_bits_of_a_fat32_entry_are_no_part_of_it(self):
        logo = random.Random(4).randbytes(20000)
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "fat.img")
            disks.make_fat(path, 272, {"bootlogo.bmp": logo}, 32, 4)
            with open(path, "r+b") as f, mmap.mmap(f.fileno(), 0) as image:
                clusters, _ = fat.file_clusters(image, LOGO_ENTRY)
                for number in (0, 1):
                    set_fat_entry(image, number, clusters[0], 0xF0000000 | clusters[1])
                    set_fat_entry(image, number, clusters[-1], 0xF0000000 | 0x0FFFFFFF)
                self.assertEqual(fat.read_file(image, LOGO_ENTRY), logo)


class ClassifyTest(unittest.TestCase):
    """The verdict on one partition, made with mtools, as the scenario's tables count it."""

    def setUp(self):
        rng = random.Random(3)
        self.old, self.new = rng.randbytes(30000), rng.randbytes(20000)
        self.folder = tempfile.mkdtemp()
        self.path = os.path.join(self.folder, "fat.img")

    def tearDown(self):
        subprocess.run(["rm", "-rf", self.folder], check=True)

    def classify(self, files, old, first_update):
        disks.make_fat(self.path, 2, files)
        return replay.classify(contents(self.path), old, self.new, self.path, first_update)

    def test_the_logos_an_update_may_leave(self):
        old, new = self.old, self.new
        cases = [  # (files, old logo, first update, logo, passes, why)
            ({}, None, True, "none", True, ""),
            ({"bootlogo.new": new[:5000]}, None, True, "none", True, ""),
            ({"bootlogo.bmp": new}, None, True, "new", True, ""),
            ({"bootlogo.bmp": b""}, None, True, "neither", False, "bootlogo.bmp is empty"),
            ({"bootlogo.bmp": new[:10000]}, None, True, "neither", False,
             "the first FAT's chain holds 10000 bytes that are neither logo"),
            ({"bootlogo.bmp": old}, old, False, "old", True, ""),
            ({"bootlogo.bmp": new, "bootlogo.new": old}, old, False, "new", True, ""),
            ({"bootlogo.new": new}, old, False, "none", False,
             "no bootlogo.bmp: the old logo is lost"),
            ({"bootlogo.bmp": b""}, old, False, "neither", False, "bootlogo.bmp is empty"),
        ]
        for files, old_logo, first_update, logo, passes, why in cases:
            with self.subTest(files=sorted(files), first_update=first_update):
                verdict = self.classify(files, old_logo, first_update)
                self.assertEqual((verdict.logo, verdict.ok, verdict.why, verdict.fsck_clean),
                                 (logo, passes, why, True))

    def test_without_an_old_logo_only_a_declared_first_update_is_classified(self):
        for old, first_update in ((None, False), (self.old, True)):
            with self.subTest(old=old is not None, first_update=first_update):
                with self.assertRaises(ValueError):
                    self.classify({}, old, first_update)
                with self.assertRaises(ValueError):
                    replay.replay("test", [], contents(self.path), SECTOR, old, self.new,
                                    first_update=first_update)


def point_at(image, name, target):
    """Points the entry `name` (as root_entry_at takes it) of the image (a writable buffer) at
    the chain and size of the entry `target`, or at no chain and no size for None."""
    at = fat.root_entry_at(image, name)
    source = fat.root_entry_at(image, target) if target else None
    for start, end in ((20, 22), (26, 32)):  # the first cluster's high half (FAT32's), the rest
        image[at + start:at + end] = image[source + start:source + end] if target \
            else bytes(end - start)


def dirty(image):
    """Sets the boot sector's dirty bit, which a FAT driver sets while it has the FAT mounted."""
    image[65 if fat.geometry(image).bits == 32 else 37] |= 1


def orphan_new(image):
    """bootlogo.new's chain kept in the FATs, its entry without it: a cut while bootlogo.new was
    written, the FAT written back before the directory."""
    point_at(image, b"BOOTLOGONEW", None)


def new_shares_the_logo(image):
    point_at(image, b"BOOTLOGONEW", b"BOOTLOGOBMP")


def earlier_file_shares_the_logo(image):
    point_at(image, b"NOTES   TXT", b"BOOTLOGOBMP")


def logo_chain_free(image):
    """bootlogo.bmp's clusters after the first marked free in both FATs."""
    clusters, _ = fat.file_clusters(image, LOGO_ENTRY)
    for number in (0, 1):
        for cluster in clusters[1:]:
            set_fat_entry(image, number, cluster, 0)
    dirty(image)


class RepairTest(unittest.TestCase):
    """logoflash's repair before its update (fsck.fat -a -w -d /bootlogo.new) on a copy of an
    unclean partition, made with mtools and changed as a cut leaves it: the logo there was must
    stay, and fsck.fat -n find the repaired partition clean."""

    def test_the_repair_keeps_the_logo_or_is_told_to_lose_it(self):
        rng = random.Random(6)
        old, new = rng.randbytes(30000), rng.randbytes(20000)
        half = new[:8000]
        lost = "the repair leaves neither logo where there was the old logo: bootlogo.bmp is empty"
        fat12_16, every = (12, 16), (12, 16, 32)
        cases = [  # (FAT types, files in order, change, old logo, logo before, logo after,
            #          kept, why)
            (every, {"bootlogo.bmp": old}, dirty, old, "old", "old", True, ""),
            (every, {"bootlogo.bmp": new}, dirty, old, "new", "new", True, ""),
            (every, {"bootlogo.bmp": old, "bootlogo.new": half}, orphan_new, old, "old", "old",
             True, ""),
            (every, {"bootlogo.new": half}, orphan_new, None, "none", "none", True, ""),
            # bootlogo.new comes first: were it kept, fsck.fat would cut bootlogo.bmp, the
            # second on the chain. fsck.fat drops no entry of a FAT32 root directory for -d.
            (fat12_16, {"bootlogo.new": b"", "bootlogo.bmp": old}, new_shares_the_logo, old,
             "old", "old", True, ""),
            ((32,), {"bootlogo.new": b"", "bootlogo.bmp": old}, new_shares_the_logo, old,
             "old", "neither", False, lost),
            (every, {"bootlogo.bmp": old, "bootlogo.new": b""}, new_shares_the_logo, old,
             "old", "old", True, ""),
            (every, {"notes.txt": b"notes", "bootlogo.bmp": old}, earlier_file_shares_the_logo,
             old, "old", "neither", False, lost),
            (every, {"bootlogo.bmp": old}, logo_chain_free, old, "neither", "neither", False,
             "neither logo before the repair, nor after it"),
        ]
        for bits, mib in ((12, 2), (16, 16), (32, 40)):
            for types, files, change, old_logo, before, after, kept, why in cases:
                if bits not in types:
                    continue
                with self.subTest(bits=bits, case=change.__name__, files=list(files)), \
                        tempfile.TemporaryDirectory() as folder:
                    path = os.path.join(folder, "fat.img")
                    disks.make_fat(path, mib, files, bits)
                    with open(path, "r+b") as f, mmap.mmap(f.fileno(), 0) as image:
                        self.assertEqual(fat.geometry(image).bits, bits)
                        change(image)
                        state = bytes(image)
                    verdict = replay.classify(state, old_logo, new, path,
                                                first_update=old_logo is None)
                    self.assertEqual((verdict.logo, verdict.fsck_clean), (before, False))
                    repair = verdict.repair
                    self.assertEqual((repair.logo, repair.clean, repair.kept, repair.why),
                                     (after, True, kept, why))
                    # The repair is made on a copy: the state is as it was. Made on the
                    # partition itself, whose data fsck.fat has whole, it leaves the same.
                    self.assertEqual(contents(path), state)
                    subprocess.run([paths.system_tool("fsck.fat"), *replay.FSCK_REPAIR, path],
                                   capture_output=True)
                    self.assertEqual(replay.classify(contents(path), old_logo, new, path,
                                                       first_update=old_logo is None).logo,
                                     after)
                    self.assertTrue(disks.fsck_is_clean(path))

    def test_a_repair_that_loses_the_logo_fails_its_state_in_the_tally(self):
        rng = random.Random(7)
        old, new = rng.randbytes(30000), rng.randbytes(20000)
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "fat.img")
            disks.make_fat(path, 2, {"notes.txt": b"notes", "bootlogo.bmp": old})
            before = contents(path)
            changed = bytearray(before)
            earlier_file_shares_the_logo(changed)
            dirtied = bytearray(before)
            dirty(dirtied)
        # One epoch of two writes: either alone is a crash state, in the order they come.
        entries = sector_writes(before, changed) + sector_writes(before, dirtied) + [Flush()]
        self.assertEqual(len(entries), 3)
        tally = replay.replay("test", entries, before, SECTOR, old, new)
        self.assertEqual(tally.failures, [])
        # The shared chain, alone or with the dirty bit, loses the logo; the dirty bit alone
        # does not.
        lost = "the repair leaves neither logo where there was the old logo: bootlogo.bmp is empty"
        self.assertEqual(tally.repair_failures,
                         [("test", label, lost) for label in ("epoch 0: writes (0,) of 2",
                                                              "after write 1", "after write 2")])
        total = tally.total()
        self.assertEqual((total["states"], total["old"], total["repaired"],
                          total["repair kept"]), (5, 5, 4, 1))


class FirstUpdateReplayTest(unittest.TestCase):
    """A first update, made with mtools on an empty FAT: bootlogo.new written, then renamed to
    bootlogo.bmp in one directory sector. vfat's rename makes the new entry with no cluster and
    no size, which the renamed file's inode write fills in."""

    def test_the_file_flushed_before_the_directory_leaves_no_empty_logo(self):
        new = random.Random(5).randbytes(30000)
        with tempfile.TemporaryDirectory() as folder:
            image = os.path.join(folder, "fat.img")
            disks.make_fat(image, 2, {})
            empty = contents(image)
            put(image, "bootlogo.new", new)
            written = contents(image)
            mtools("mren", "::bootlogo.new", "::bootlogo.bmp", image=image)
            renamed = contents(image)
        at = fat.root_entry_at(renamed, b"BOOTLOGOBMP")
        unfilled = bytearray(renamed)
        unfilled[at + 26:at + 32] = bytes(6)
        data = sector_writes(empty, written)
        orders = [  # (order, entries, failures wanted)
            ("directory first", data + [Flush()] + sector_writes(written, unfilled) + [Flush()]
             + sector_writes(unfilled, renamed) + [Flush()], ["bootlogo.bmp is empty"]),
            ("file first", data + [Flush()] + sector_writes(written, renamed) + [Flush()], []),
        ]
        for order, entries, wanted in orders:
            with self.subTest(order):
                tally = replay.replay("test", entries, empty, SECTOR, None, new,
                                        first_update=True)
                self.assertEqual(sorted({why for _, _, why in tally.failures}), wanted)
                total = tally.total()
                self.assertEqual((total["old"], total["states"]),
                                 (0, total["none"] + total["new"] + total["neither"]))
                self.assertGreater(total["none"], 0)
                self.assertGreater(total["new"], 0)


class UpdateReplayTest(unittest.TestCase):
    """An update of bootlogo.bmp in three stages, made with mtools: bootlogo.new written, renamed
    over bootlogo.bmp (one directory sector), the old chain freed in the FATs."""

    def setUp(self):
        rng = random.Random(1)
        self.old = rng.randbytes(40000)
        self.new = rng.randbytes(30000)
        self.folder = tempfile.mkdtemp()
        image = os.path.join(self.folder, "fat.img")
        subprocess.run([paths.system_tool("mkfs.vfat"), "-C", "-S", "512", image, "2048"],
                       check=True, capture_output=True)
        stages = [self.put(image, "bootlogo.bmp", self.old)]
        stages.append(self.put(image, "bootlogo.new", self.new))
        mtools("mdel", "::bootlogo.bmp", image=image)
        mtools("mren", "::bootlogo.new", "::bootlogo.bmp", image=image)
        stages.append(self.contents(image))
        self.before = stages[0]
        self.written = sector_writes(stages[0], stages[1])
        # mtools frees the chain and renames in the same go: split the directory from the FAT.
        renamed = sector_writes(stages[1], stages[2])
        root = fat.geometry(self.before).root_at
        self.directory = [w for w in renamed if w.offset >= root]
        self.freed = [w for w in renamed if w.offset < root]

    def tearDown(self):
        subprocess.run(["rm", "-rf", self.folder], check=True)

    def put(self, image, name, data):
        put(image, name, data)
        return contents(image)

    def contents(self, image):
        return contents(image)

    def replay(self, entries):
        return replay.replay("test", entries, self.before, SECTOR, self.old, self.new)

    def test_free_after_the_flushed_rename_keeps_a_logo_at_every_cut(self):
        tally = self.replay(self.written + [Flush()] + self.directory + [Flush()] + self.freed
                            + [Flush()])
        self.assertEqual(tally.failures, [])
        total = tally.table()[-1].split()
        self.assertEqual(total[0], "total")
        states, old, new, none, neither = map(int, total[1:6])
        self.assertEqual((none, neither, old + new), (0, 0, states))
        self.assertGreater(new, 0)
        self.assertGreater(old, 0)
        # The states between the FAT's writes and the directory's hold chains no file owns:
        # logoflash's repair frees them and keeps the logo of each.
        self.assertEqual(tally.table()[0].split()[-3:], ["repaired", "repair", "kept"])
        repaired, kept = map(int, total[-2:])
        self.assertEqual((tally.repair_failures, kept), ([], repaired))
        self.assertGreater(repaired, 0)

    def test_each_state_is_judged_as_a_judgement_of_it_alone_judges_it(self):
        # The new logo's data in runs of adjacent sectors, so that its writes can tear; last,
        # after the update, a write of four sectors that ends in the new logo's first
        # cluster: its tears after one and two sectors leave the logo whole, the third not.
        geometry = fat.geometry(self.before)
        after = crashstates.after_writes(self.written + self.directory + self.freed, self.before,
                                      len(self.written + self.directory + self.freed))
        first = fat.file_clusters(after, LOGO_ENTRY)[0][0]
        self.assertNotIn(first - 1, fat.file_clusters(after, LOGO_ENTRY)[0])
        over = Write(geometry.cluster_at(first) - 2 * SECTOR, block(0xAA, 4))
        entries = (coalesced(self.written) + [Flush()] + self.directory + [Flush()]
                   + self.freed + [Flush(), over])
        tally = self.replay(entries)
        alone = replay.Tally()
        path = os.path.join(self.folder, "alone.img")
        for state, image in crashstates.rebuild_states(entries, self.before, SECTOR, 0):
            with open(path, "wb") as f:
                f.write(image)
            judgement = replay.Judgement(self.before, path, self.old, self.new)
            alone.add("test", state, judgement.verdict(state, image))
        self.assertEqual(tally.counts, alone.counts)
        self.assertEqual(tally.failures, alone.failures)
        self.assertEqual(tally.repair_failures, alone.repair_failures)
        self.assertGreater(tally.total()["repaired"], 0)
        self.assertEqual((tally.counts["torn"]["neither"], tally.counts["prefix"]["neither"]),
                         (1, 1))
        self.assertGreater(tally.counts["torn"]["old"], 3)

    def test_free_beside_the_rename_loses_the_logo(self):
        tally = self.replay(self.written + [Flush()] + self.freed + self.directory + [Flush()])
        labels = [label for _, label, _ in tally.failures]
        # The free reached the FAT and the directory still points at the old chain.
        self.assertIn(f"after write {len(self.written) + len(self.freed)}", labels)
        self.assertTrue(any(label.startswith("epoch 1") for label in labels), labels)
        self.assertEqual(tally.counts["prefix"]["neither"], len(self.freed))


if __name__ == "__main__":
    unittest.main()
