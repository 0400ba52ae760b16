"""The crash-state replay on the host: a log written here, a small FAT made with dosfstools and
changed with mtools, and the two orders of an update's last writes that matter."""

import os
import random
import struct
import subprocess
import tempfile
import unittest

from board import paths, powercut
from board.powercut import Flush, Write

MTOOLS_ENV = dict(os.environ, MTOOLS_SKIP_CHECK="1")
SECTOR = 512


def block(fill, count=1):
    return bytes([fill]) * (SECTOR * count)


def write_log(path, entries):
    """Writes entries (Write and Flush records) as a dm-log-writes log, as blklogwrites does:
    the super block, then each entry's header in a sector of its own and its data after it."""
    with open(path, "wb") as f:
        f.write(struct.pack("<QQQI", powercut.WRITE_LOG_MAGIC, 1, len(entries),
                            SECTOR).ljust(SECTOR, b"\0"))
        for entry in entries:
            if isinstance(entry, Flush):
                f.write(struct.pack("<QQQQ", 0, 0, powercut.FLUSH_FLAG, 0).ljust(SECTOR, b"\0"))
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
            self.assertEqual(powercut.read_log(path), entries)

    def test_zeros_are_an_empty_log_and_other_files_are_refused(self):
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "log")
            with open(path, "wb") as f:
                f.write(bytes(SECTOR))
            self.assertEqual(powercut.read_log(path), [])
            with open(path, "wb") as f:
                f.write(b"not a log".ljust(SECTOR, b"\0"))
            with self.assertRaises(powercut.LogError):
                powercut.read_log(path)


class CrashStatesTest(unittest.TestCase):
    def test_classes_cover_prefixes_subsets_and_tears(self):
        entries = [Write(0, block(1, 4)), Write(SECTOR * 8, block(2)), Flush(),
                   Write(SECTOR * 9, block(3)), Write(SECTOR * 10, block(4)),
                   Write(SECTOR * 11, block(5, 2))]
        states = powercut.crash_states(entries, SECTOR, seed=0)
        kinds = [state.kind for state in states]
        # Prefixes: none and each of 5 writes. Subsets: 2 of the first epoch's 2 writes, 6 of
        # the second's 3. Tears: after blocks 1, 2, 3 of the first write, 1 of the last.
        self.assertEqual((kinds.count("prefix"), kinds.count("subset"), kinds.count("torn")),
                         (6, 8, 4))
        images = {state.label: bytes(image) for state, image in
                  powercut.rebuild_states(entries, bytes(SECTOR * 16), SECTOR, seed=0)}
        self.assertEqual(images["write 1 cut after block 3 of 4"][:SECTOR * 4],
                         block(1, 3) + bytes(SECTOR))
        second_epoch = images["epoch 1: writes (0, 2) of 3"]
        self.assertEqual(second_epoch[SECTOR * 8:SECTOR * 13],
                         block(2) + block(3) + bytes(SECTOR) + block(5, 2))

    def test_large_epochs_are_sampled_the_same_way_for_a_seed(self):
        entries = [Write(SECTOR * i, block(i)) for i in range(20)]
        labels = [[s.label for s in powercut.crash_states(entries, SECTOR, seed=7)]
                  for _ in range(2)]
        subsets = [label for label in labels[0] if label.startswith("epoch")]
        self.assertEqual(len(subsets), powercut.SAMPLED_SUBSETS)
        self.assertEqual(labels[0], labels[1])

    def test_writes_outside_the_partition_are_dropped_and_the_rest_moved(self):
        entries = [Write(0, block(1, 2)), Flush(), Write(SECTOR * 3, block(2, 2))]
        self.assertEqual(powercut.within(entries, SECTOR, SECTOR * 3),
                         [Write(0, block(1)), Flush(), Write(SECTOR * 2, block(2))])


def mtools(*command, image):
    subprocess.run([command[0], "-i", image, *command[1:]], env=MTOOLS_ENV, check=True,
                   capture_output=True)


def sector_writes(before, after):
    """One Write for every sector that differs, in disk order."""
    return [Write(at, after[at:at + SECTOR]) for at in range(0, len(after), SECTOR)
            if before[at:at + SECTOR] != after[at:at + SECTOR]]


class UpdateReplayTest(unittest.TestCase):
    """An update of bootlogo.bmp in three stages, made with mtools: bootlogo.new written, renamed
    over bootlogo.bmp (one directory sector), the old chain freed in the FATs."""

    def setUp(self):
        rng = random.Random(1)
        self.old = rng.randbytes(40000)
        self.new = rng.randbytes(30000)
        self.folder = tempfile.mkdtemp()
        image = os.path.join(self.folder, "fat.img")
        subprocess.run([paths.system_tool("mkfs.vfat"), "-C", "-S", "512", image, "2048"], check=True,
                       capture_output=True)
        stages = [self.put(image, "bootlogo.bmp", self.old)]
        stages.append(self.put(image, "bootlogo.new", self.new))
        mtools("mdel", "::bootlogo.bmp", image=image)
        mtools("mren", "::bootlogo.new", "::bootlogo.bmp", image=image)
        stages.append(self.contents(image))
        self.before = stages[0]
        self.written = sector_writes(stages[0], stages[1])
        # mtools frees the chain and renames in the same go: split the directory from the FAT.
        renamed = sector_writes(stages[1], stages[2])
        root = powercut._geometry(self.before).root_at
        self.directory = [w for w in renamed if w.offset >= root]
        self.freed = [w for w in renamed if w.offset < root]

    def tearDown(self):
        subprocess.run(["rm", "-rf", self.folder], check=True)

    def put(self, image, name, data):
        source = os.path.join(self.folder, "source")
        with open(source, "wb") as f:
            f.write(data)
        mtools("mcopy", source, "::" + name, image=image)
        return self.contents(image)

    def contents(self, image):
        with open(image, "rb") as f:
            return f.read()

    def replay(self, entries):
        return powercut.replay("test", entries, self.before, SECTOR, self.old, self.new)

    def test_free_after_the_flushed_rename_keeps_a_logo_at_every_cut(self):
        tally = self.replay(self.written + [Flush()] + self.directory + [Flush()] + self.freed
                            + [Flush()])
        self.assertEqual(tally.failures, [])
        total = tally.table()[-1].split()
        self.assertEqual(total[0], "total")
        states, old, new, neither = map(int, total[1:5])
        self.assertEqual((neither, old + new), (0, states))
        self.assertGreater(new, 0)
        self.assertGreater(old, 0)

    def test_free_beside_the_rename_loses_the_logo(self):
        tally = self.replay(self.written + [Flush()] + self.freed + self.directory + [Flush()])
        labels = [label for _, label, _ in tally.failures]
        # The free reached the FAT and the directory still points at the old chain.
        self.assertIn(f"after write {len(self.written) + len(self.freed)}", labels)
        self.assertTrue(any(label.startswith("epoch 1") for label in labels), labels)
        self.assertEqual(tally.counts["prefix"]["neither"], len(self.freed))


if __name__ == "__main__":
    unittest.main()
