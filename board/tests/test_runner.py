"""The runner against stand-in QEMU programs (stand_in_qemu.py): every way QEMU can fail ends
promptly in a BoardError that says why, and a QEMU that serves the protocol gets its scripts
run; a scenario's boots under run_scenario report as its PASS and FAIL lines. Host only:
python3 -m unittest board.tests.test_runner"""

import concurrent.futures
import contextlib
import io
import os
import shlex
import subprocess
import sys
import tempfile
import time
import unittest
from unittest import mock

from board import (Board, BoardError, Disk, RecordedDisk, Selection, boot, initramfs,
                   run_scenario)

STAND_IN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "stand_in_qemu.py")
BOOT_TIMEOUT = 3
# What a failure may take beyond its own deadline: a QEMU that stops answering is given a few
# seconds to quit before it is killed.
SLACK_SECONDS = 8


class StandInBoards(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.addCleanup(self.folder.cleanup)

    def board(self, mode, **settings):
        """A Board whose QEMU is the stand-in in `mode`, with a display and a disk so that the
        command line has the parts a real board's has."""
        program = os.path.join(self.folder.name, f"qemu-{mode}")
        with open(program, "w") as f:
            f.write(f"#!/bin/sh\nexec {shlex.quote(sys.executable)} {STAND_IN} {mode} \"$@\"\n")
        os.chmod(program, 0o755)
        disk = os.path.join(self.folder.name, "disk.img")
        open(disk, "wb").close()
        return Board(f"runner-test-{mode}", gpu="virtio", disks=[Disk(disk)], qemu=program,
                     kernel="/dev/null", initrd="/dev/null",
                     boot_timeout=settings.pop("boot_timeout", BOOT_TIMEOUT), **settings)

    def assert_prompt(self, started, deadline_seconds):
        took = time.monotonic() - started
        self.assertLess(took, deadline_seconds + SLACK_SECONDS, f"took {took:.1f} s")


class LaunchFailures(StandInBoards):
    def test_a_qemu_that_refuses_a_device_ends_the_boot_at_once_with_its_status_and_words(self):
        started = time.monotonic()
        with self.assertRaises(BoardError) as caught:
            with self.board("refuse"):
                pass
        self.assertLess(time.monotonic() - started, 2)
        error = caught.exception
        self.assertEqual(error.qemu_status, 1)
        refusal = ("qemu-system-aarch64: -device virtio-gpu-pci,xres=1024,yres=600: "
                   "'virtio-gpu-pci' is not a valid device model name")
        self.assertEqual(error.output, refusal)
        self.assertIn(" -device virtio-gpu-pci,xres=1024,yres=600 ", error.command)
        self.assertIn("virtio-blk-pci,drive=disk0", error.command)
        message = str(error)
        for part in ("QEMU did not start", "exit status 1", refusal, error.command):
            self.assertIn(part, message)

    def test_a_qemu_that_never_answers_ends_the_boot_at_its_timeout(self):
        cases = [
            # mode, what the error says
            ("silent", "QEMU did not connect to QMP in time"),
            ("mute", "QEMU gave no answer on QMP in time"),
        ]
        for mode, says in cases:
            with self.subTest(mode):
                started = time.monotonic()
                with self.assertRaises(BoardError) as caught:
                    with self.board(mode):
                        pass
                self.assert_prompt(started, BOOT_TIMEOUT)
                self.assertIn(says, str(caught.exception))
                self.assertIn("QEMU: still running", str(caught.exception))
                self.assertIsNone(caught.exception.qemu_status)

    def test_a_missing_qemu_program_is_a_board_error(self):
        board = self.board("serves")
        board.qemu = os.path.join(self.folder.name, "no-such-qemu")
        with self.assertRaises(BoardError) as caught:
            with board:
                pass
        self.assertIn("QEMU did not start: [Errno 2] No such file or directory",
                      str(caught.exception))
        self.assertTrue(caught.exception.command.startswith(board.qemu + " -M virt"))


class BootFiles(StandInBoards):
    def test_a_firmware_that_is_not_built_names_the_script_that_builds_it(self):
        missing = os.path.join(self.folder.name, "u-boot.bin")
        with self.assertRaises(BoardError) as caught:
            with self.board("serves", firmware=missing):
                pass
        self.assertEqual(str(caught.exception),
                         f"no firmware {missing}: U-Boot is not built for board/uboot/ and"
                         " board/uboot.sh as they are; run bash board/uboot.sh")

    def test_a_recorded_disk_starts_each_boot_with_an_empty_log_and_its_options_change_nothing(
            self):
        image = os.path.join(self.folder.name, "disk.img")
        log = os.path.join(self.folder.name, "disk.log")
        open(image, "wb").close()
        with open(log, "wb") as f:
            f.write(b"an earlier boot's records")
        disk = RecordedDisk(image, log=log)
        disk.qemu_arguments("disk0")
        with open(log, "rb") as f:
            self.assertEqual(f.read(), b"an earlier boot's records")
        board = self.board("serves")
        board.disks = [disk]
        with board:
            pass
        with open(log, "rb") as f:
            self.assertEqual(f.read(), bytes(RecordedDisk.LOG_BYTES))


class InitramfsBuild(unittest.TestCase):
    """initramfs.build with its inputs stood in: a small tree, keyed on a fixed key, built into
    a folder of the test's own."""

    def setUp(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        self.out = folder.name
        for name, value in (("KERNEL_OUT_DIR", self.out), ("kernel_abi", lambda: "6.1.0-test"),
                            ("_initramfs_key", lambda abi: "key")):
            patcher = mock.patch.object(initramfs, name, value)
            patcher.start()
            self.addCleanup(patcher.stop)

    def test_boards_that_start_side_by_side_share_one_build(self):
        builds = []

        def tree(abi):
            builds.append(abi)
            made = initramfs._Tree()
            made.add_file("init", b"#!/bin/sh\n", 0o755)
            return made

        with mock.patch.object(initramfs, "_initramfs_tree", tree), \
                concurrent.futures.ThreadPoolExecutor(3) as pool:
            paths = list(pool.map(lambda _: initramfs.build(), range(3)))
        path = os.path.join(self.out, "initramfs.cpio")
        self.assertEqual((paths, builds), ([path] * 3, ["6.1.0-test"]))
        with open(path, "rb") as f:
            self.assertTrue(f.read().startswith(b"070701"))
        self.assertEqual(sorted(os.listdir(self.out)),
                         ["initramfs.cpio", "initramfs.cpio.key", "initramfs.cpio.lock"])

    def test_a_build_that_fails_is_reported_as_such(self):
        def tree(abi):
            raise subprocess.CalledProcessError(1, ["qemu-aarch64-static", "busybox"])

        board = Board("runner-test-initramfs", kernel="/dev/null")
        with mock.patch.object(initramfs, "_initramfs_tree", tree), \
                self.assertRaises(BoardError) as caught:
            with board:
                pass
        self.assertEqual(str(caught.exception), "the initramfs did not build: Command"
                         " '['qemu-aarch64-static', 'busybox']' returned non-zero exit status 1.")
        self.assertEqual(os.listdir(self.out), ["initramfs.cpio.lock"])


class ScriptFailures(StandInBoards):
    def test_a_qemu_that_dies_in_a_script_ends_the_run_at_once_with_the_signal(self):
        started = time.monotonic()
        with self.assertRaises(BoardError) as caught:
            with self.board("dies-in-script") as board:
                board.run("echo never", timeout=60)
        self.assert_prompt(started, 0)
        error = caught.exception
        self.assertEqual(error.qemu_status, -11)
        self.assertIn("QEMU ended during script 1", str(error))
        self.assertIn("killed by signal 11 (SIGSEGV)", str(error))
        self.assertEqual(error.serial, "board: ready\nboard: running request 1")

    def test_a_qemu_that_hangs_in_a_script_ends_the_run_at_its_timeout(self):
        started = time.monotonic()
        with self.assertRaises(BoardError) as caught:
            with self.board("hangs-in-script") as board:
                board.run("echo never", timeout=2, watch_screen=True)
        self.assert_prompt(started, 2)
        self.assertIn("script 1 timed out", str(caught.exception))


class BootLoader(StandInBoards):
    def test_a_boot_loader_that_never_says_whether_it_showed_a_logo_ends_the_boot_at_its_timeout(
            self):
        started = time.monotonic()
        with self.assertRaises(BoardError) as caught:
            with self.board("uboot-hangs", firmware="/dev/null", until="logo"):
                pass
        self.assert_prompt(started, BOOT_TIMEOUT)
        error = caught.exception
        self.assertIn("the wait for U-Boot's logo timed out", str(error))
        self.assertIsNone(error.qemu_status)
        self.assertEqual(error.serial, "U-Boot 2025.01 (stand-in)")

    def test_the_runner_ends_the_logo_pause_only_when_there_is_a_logo_and_boots_on(self):
        cases = [
            # mode, until, logo shown
            ("uboot-logo", "ready", True),
            ("uboot-logo", "logo", True),
            ("uboot-no-logo", "ready", False),
            ("uboot-no-logo", "logo", False),
        ]
        for mode, until, shown in cases:
            with self.subTest(f"{mode}, until {until}"):
                with self.board(mode, firmware="/dev/null", until=until) as board:
                    self.assertEqual(board.logo_shown, shown)
                    if until == "logo":
                        self.assertIsNone(board.boot_seconds)
                        board.boot_kernel()
                    self.assertEqual(board.run("echo booted").stdout, b"booted\n")
                self.assertEqual(board.exit_status, 0)


class Ends(StandInBoards):
    def test_scripts_run_and_how_qemu_ended_is_reported_when_the_board_is_left(self):
        cases = [
            # mode, error on leaving, QEMU's exit status
            ("serves", None, 0),
            ("aborts-at-quit", "QEMU ended abnormally: killed by signal 6 (SIGABRT)", -6),
        ]
        for mode, error, status in cases:
            with self.subTest(mode):
                board = self.board(mode)
                with self.assertRaises(BoardError) if error else contextlib.nullcontext() as caught:
                    with board:
                        result = board.run("echo out; echo err >&2; exit 3")
                        self.assertEqual((result.status, result.stdout, result.stderr),
                                         (3, b"out\n", b"err\n"))
                self.assertEqual(board.exit_status, status)
                if error:
                    self.assertIn(error, str(caught.exception))


class Scenarios(unittest.TestCase):
    def run_scenario(self, boots, words=()):
        """The scenario's exit status and its lines on standard output, with `words` on its
        command line."""
        out = io.StringIO()
        with contextlib.redirect_stdout(out), contextlib.redirect_stderr(io.StringIO()):
            status = run_scenario(boots, wanted=Selection(words))
        return status, out.getvalue().splitlines()

    def test_names_on_the_command_line_run_the_boots_and_cases_they_name(self):
        def cases(checks, boot, names):
            for name in names:
                if checks.wanted(boot, name):
                    checks.check(f"{boot}: {name}", True)

        boots = [boot(name, cases, name, names, cases=names) for name, names in
                 (("main", ["cp missing", "sync missing"]), ("loop", ["losetup missing"]))]
        table = [  # (words, exit status, lines)
            ((), 0, ["PASS main: cp missing", "PASS main: sync missing",
                     "PASS loop: losetup missing"]),
            (("LOOP",), 0, ["PASS loop: losetup missing"]),
            (("cp missing", "losetup"), 0, ["PASS main: cp missing",
                                            "PASS loop: losetup missing"]),
            (("missing",), 0, ["PASS main: cp missing", "PASS main: sync missing",
                               "PASS loop: losetup missing"]),
            (("mount missing",), 2, []),
        ]
        for words, status, lines in table:
            with self.subTest(words=words):
                self.assertEqual(self.run_scenario(boots, words), (status, lines))

    def test_a_boot_whose_board_did_not_run_fails_as_such_and_the_next_boot_goes_on(self):
        def direct(checks):
            raise BoardError("QEMU did not start")

        status, lines = self.run_scenario([direct, boot("loop", lambda checks: checks.check(
            "loop: logo written", True))])
        self.assertEqual(status, 1)
        self.assertEqual(lines, ["FAIL direct: the board ran: QEMU did not start",
                                 "PASS loop: logo written"])

    def test_a_scenario_whose_checks_all_pass_exits_0(self):
        status, lines = self.run_scenario([boot("one", lambda checks: checks.equal(
            "one: exit status", 0, 0))])
        self.assertEqual((status, lines), (0, ["PASS one: exit status"]))

    def test_a_boot_that_returns_false_ends_the_scenario(self):
        def built(checks):
            return checks.check("program built", False, "no build/aarch64/kmsshow/kmsshow")

        def later(checks):
            raise AssertionError("a boot after the missing program ran")

        status, lines = self.run_scenario([built, later])
        self.assertEqual((status, lines),
                         (1, ["FAIL program built: no build/aarch64/kmsshow/kmsshow"]))


if __name__ == "__main__":
    unittest.main()
