"""The emulated AArch64 board: Debian's arm64 kernel under qemu-system-aarch64 (TCG) with an
initramfs made from board/cache (see fetch.sh), driven from Python for the board scenarios.

    with Board("colours", gpu="virtio") as board:
        board.put("build/aarch64/kmsshow/kmsshow", "bin/kmsshow")
        result = board.run("kmsshow", watch_screen=True)

board/README.md describes the whole interface and the scenario protocol.
"""

import collections
import ctypes
import dataclasses
import fcntl
import json
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import threading
import time
import zlib

import initramfs

BOARD_DIR = os.path.dirname(os.path.abspath(__file__))
REPO_DIR = os.path.dirname(BOARD_DIR)
CACHE_DIR = initramfs.CACHE_DIR
OUT_DIR = initramfs.OUT_DIR
# The unpacked kernel package (boot/, lib/modules/<abi>/), for modinfo and modprobe -d.
KERNEL_ROOT = initramfs.KERNEL_ROOT
kernel_abi = initramfs.kernel_abi

# The panel: 1024x600 on either DRM driver. The board boots its kernel directly, so the bochs
# display needs no option ROM (nor the package that ships it).
GPUS = {
    "virtio": "virtio-gpu-pci,xres=1024,yres=600",
    "bochs": "bochs-display,xres=1024,yres=600,romfile=",
    None: None,
}

# The fbcon cursor would blink over the picture, and the kernel's console belongs on the serial
# line, not on the panel.
KERNEL_COMMAND_LINE = "console=ttyAMA0 vt.global_cursor_default=0 rdinit=/init panic=-1"


class BoardError(Exception):
    """The board could not do what was asked: it did not boot, a script timed out, QEMU died."""


def build_dir():
    """The cross build's folder (BSP_AARCH64_BUILD, default build/aarch64), absolute."""
    return os.path.join(REPO_DIR, os.environ.get("BSP_AARCH64_BUILD", "build/aarch64"))


def headers_dir():
    """The arm64 kernel headers for out-of-tree module builds (make -C this M=... ARCH=arm64
    CROSS_COMPILE=aarch64-linux-gnu- modules)."""
    return os.path.join(CACHE_DIR, "linux-headers")


def kernel_config_path():
    return os.path.join(CACHE_DIR, "kernel.config")


# ---------------------------------------------------------------------------------------------
# Pictures


@dataclasses.dataclass
class Frame:
    """One screen picture: packed 8-bit R, G, B rows. `seen_at` is the time in seconds since the
    watch began at which the poller first saw it (None for a single screendump)."""

    width: int
    height: int
    rgb: bytes
    seen_at: float = None

    @classmethod
    def from_ppm(cls, data, seen_at=None):
        # Exactly one whitespace byte ends the header: the pixels may start with bytes that
        # look like whitespace.
        header = re.match(rb"P6\s+(\d+)\s+(\d+)\s+255\s", data)
        if not header:
            raise BoardError("screendump is not a binary 8-bit PPM")
        width, height = int(header[1]), int(header[2])
        rgb = data[header.end():]
        if len(rgb) != width * height * 3:
            raise BoardError("screendump PPM has the wrong length")
        return cls(width, height, rgb, seen_at)

    def solid_colour(self):
        """The colour 0xRRGGBB when every pixel has it, else None."""
        first = self.rgb[:3]
        if self.rgb == first * (self.width * self.height):
            return int.from_bytes(first, "big")
        return None

    def colours(self):
        """How many pixels have each colour, as a Counter of (r, g, b) tuples."""
        return collections.Counter(zip(self.rgb[0::3], self.rgb[1::3], self.rgb[2::3]))

    def describe(self):
        """A short account for failure messages: size and the most frequent colours."""
        pixels = self.width * self.height
        top = ", ".join(f"{bytes(c).hex()} {100 * n / pixels:.1f}%"
                        for c, n in self.colours().most_common(3))
        return f"{self.width}x{self.height} [{top}]"

    def is_blank_panel(self):
        """True for what the panel shows when no program holds it: the kernel's framebuffer
        console (grey text, if any, on black) or, while no CRTC scans out, QEMU's grey
        "Display output is not active." on black."""
        return set(self.colours()) <= {(0, 0, 0), (0xAA, 0xAA, 0xAA)}

    def png(self):
        rows = b"".join(
            b"\0" + self.rgb[y * self.width * 3:(y + 1) * self.width * 3]
            for y in range(self.height)
        )
        header = struct.pack(">IIBBBBB", self.width, self.height, 8, 2, 0, 0, 0)
        return (b"\x89PNG\r\n\x1a\n" + _png_chunk(b"IHDR", header)
                + _png_chunk(b"IDAT", zlib.compress(rows, 6)) + _png_chunk(b"IEND", b""))

    def save_png(self, path):
        with open(path, "wb") as f:
            f.write(self.png())


def _png_chunk(kind, data):
    return (struct.pack(">I", len(data)) + kind + data
            + struct.pack(">I", zlib.crc32(kind + data)))


def same_picture(a, b):
    return (a.width, a.height, a.rgb) == (b.width, b.height, b.rgb)


def distinct_frames(frames):
    """Frames with consecutive repeats removed: the sequence of pictures as a viewer saw it."""
    result = []
    for frame in frames:
        if not result or not same_picture(result[-1], frame):
            result.append(frame)
    return result


# ---------------------------------------------------------------------------------------------
# The board


@dataclasses.dataclass
class Disk:
    """A raw disk image given to the guest as the next virtio block device (/dev/vda, vdb, ...).
    The guest writes to the file itself."""

    path: str
    logical_block_size: int = 512
    physical_block_size: int = 512


@dataclasses.dataclass
class RunResult:
    status: int
    stdout: bytes
    stderr: bytes
    frames: list  # distinct Frames seen while the script ran, when watched; else []


class _Qmp:
    """A QMP connection; one command at a time, events skipped."""

    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(path)
        self.sock.settimeout(30)
        self.reader = self.sock.makefile("rb")
        self.lock = threading.Lock()
        self._read_reply()  # the greeting
        self.execute("qmp_capabilities")

    def _read_reply(self):
        while True:
            try:
                line = self.reader.readline()
            except OSError as error:
                raise BoardError(f"QMP connection lost: {error}") from error
            if not line:
                raise BoardError("QMP connection closed")
            message = json.loads(line)
            if "event" not in message:
                return message

    def execute(self, command, **arguments):
        with self.lock:
            request = {"execute": command}
            if arguments:
                request["arguments"] = arguments
            try:
                self.sock.sendall(json.dumps(request).encode() + b"\n")
            except OSError as error:
                raise BoardError(f"QMP connection lost: {error}") from error
            reply = self._read_reply()
        if "error" in reply:
            raise BoardError(f"QMP {command}: {reply['error'].get('desc')}")
        return reply.get("return")

    def close(self):
        self.reader.close()
        self.sock.close()


class _ScreenWatch:
    """Takes screendumps one after another in a thread and keeps each picture that differs from
    the one before it."""

    def __init__(self, board):
        self.board = board
        self.frames = []
        self.error = None
        self.stopping = threading.Event()
        self.start = time.monotonic()
        self.thread = threading.Thread(target=self._poll, daemon=True)
        self.thread.start()

    def _poll(self):
        path = os.path.join(self.board.work_dir, "watch.ppm")
        try:
            while not self.stopping.is_set():
                frame = self.board.screendump(path)
                frame.seen_at = time.monotonic() - self.start
                if not self.frames or not same_picture(self.frames[-1], frame):
                    self.frames.append(frame)
        except BoardError as error:
            self.error = error

    def stop(self):
        """Ends the watch with one last picture, so that what the script left is seen too."""
        self.stopping.set()
        self.thread.join()
        if self.error:
            raise self.error
        last = self.board.screendump(os.path.join(self.board.work_dir, "watch.ppm"))
        last.seen_at = time.monotonic() - self.start
        return distinct_frames(self.frames + [last])


def _die_with_parent():
    """Runs in the QEMU child before exec: the kernel kills it when the runner goes away, so a
    crashed or killed scenario leaves no emulator behind."""
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


class Board:
    """One boot of the emulated board. Use as a context manager: the board boots on entry and
    QEMU is always ended on exit.

    name            folder board/out/<name>/ for the shared folder, serial.log and pictures
    gpu             "virtio", "bochs" or None (no display device at all)
    disks           Disk records, attached in order as /dev/vda, /dev/vdb, ...
    memory_mb       guest memory
    boot_timeout    seconds until the guest must be ready for scripts
    """

    def __init__(self, name, gpu="virtio", disks=(), memory_mb=256, boot_timeout=120):
        if gpu not in GPUS:
            raise ValueError(f"gpu must be one of {list(GPUS)}")
        self.name = name
        self.gpu = gpu
        self.disks = list(disks)
        self.memory_mb = memory_mb
        self.boot_timeout = boot_timeout
        self.work_dir = os.path.join(OUT_DIR, name)
        self.share = os.path.join(self.work_dir, "share")
        self.serial_log = os.path.join(self.work_dir, "serial.log")
        self.lock = None
        self.log = None
        self.process = None
        self.qmp = None
        self.requests = 0
        self.boot_seconds = None
        self.peak_memory_kib = None

    # -- lifetime --

    def __enter__(self):
        try:
            self.start()
        except BaseException:
            self.stop()
            raise
        return self

    def __exit__(self, *exc):
        self.stop()

    def start(self):
        started = time.monotonic()
        deadline = started + self.boot_timeout
        self._take_work_dir(deadline)
        kernel = initramfs.kernel_image()
        ramdisk = initramfs.build()
        self.log = open(self.serial_log, "wb")
        self.process = subprocess.Popen(
            self._qemu_command(kernel, ramdisk), stdin=subprocess.PIPE, stdout=self.log,
            stderr=subprocess.STDOUT, preexec_fn=_die_with_parent)
        self._connect_qmp(deadline)
        self._wait_for(os.path.join(self.share, ".board", "ready"), deadline, "boot")
        self.boot_seconds = time.monotonic() - started

    def _take_work_dir(self, deadline):
        """Empties board/out/<name>/ for this boot. A second board of the same name (the same
        scenario started twice in one tree) waits for the first to end instead of pulling the
        folder from under it."""
        os.makedirs(OUT_DIR, exist_ok=True)
        self.lock = open(self.work_dir + ".lock", "w")
        while True:
            try:
                fcntl.flock(self.lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
                break
            except BlockingIOError:
                if time.monotonic() > deadline:
                    raise BoardError(f"{self.work_dir} stayed in use by another board")
                time.sleep(0.5)
        shutil.rmtree(self.work_dir, ignore_errors=True)
        os.makedirs(os.path.join(self.share, ".board"))
        os.makedirs(os.path.join(self.share, "bin"))

    def _connect_qmp(self, deadline):
        path = os.path.join(self.work_dir, "qmp.sock")
        while True:
            self._wait_for(path, deadline, "start")
            try:
                self.qmp = _Qmp(path)
                return
            except ConnectionRefusedError:
                time.sleep(0.02)  # bound, not yet listening

    def _qemu_command(self, kernel, ramdisk):
        command = [
            "qemu-system-aarch64", "-M", "virt", "-accel", "tcg", "-cpu", "cortex-a57",
            "-smp", "1", "-m", str(self.memory_mb), "-nodefaults", "-no-reboot",
            "-display", "none", "-serial", "stdio",
            "-qmp", f"unix:{os.path.join(self.work_dir, 'qmp.sock')},server=on,wait=off",
            "-kernel", kernel, "-initrd", ramdisk, "-append", KERNEL_COMMAND_LINE,
            "-virtfs", f"local,path={self.share},mount_tag=host,security_model=none,id=host",
        ]
        if GPUS[self.gpu]:
            command += ["-device", GPUS[self.gpu]]
        for number, disk in enumerate(self.disks):
            command += [
                "-drive", f"file={os.path.abspath(disk.path)},if=none,format=raw,id=disk{number}",
                "-device", f"virtio-blk-pci,drive=disk{number},"
                f"logical_block_size={disk.logical_block_size},"
                f"physical_block_size={disk.physical_block_size}",
            ]
        return command

    def stop(self):
        """Ends QEMU (politely over QMP, then by force), records its peak memory use and frees
        the work folder for the next board of this name."""
        if self.process is not None:
            self._end_qemu()
        if self.lock is not None:
            self.lock.close()
            self.lock = None

    def _end_qemu(self):
        self.peak_memory_kib = _peak_memory_kib(self.process.pid)
        if self.qmp:
            try:
                self.qmp.execute("quit")
            except (BoardError, OSError):
                pass
            self.qmp.close()
            self.qmp = None
        try:
            self.process.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.process.stdin.close()
        self.log.close()
        self.process = None

    def _wait_for(self, path, deadline, what):
        while not os.path.exists(path):
            if self.process.poll() is not None:
                raise self._failure(f"QEMU ended during {what} (status {self.process.returncode})")
            if time.monotonic() > deadline:
                raise self._failure(f"{what} timed out")
            time.sleep(0.02)

    def _failure(self, what):
        """A BoardError that names the serial log and quotes its last line."""
        self.log.flush()
        with open(self.serial_log, "rb") as f:
            lines = f.read().decode(errors="replace").strip().splitlines() or [""]
        return BoardError(f"{what}; {self.serial_log} ends with: {lines[-1]}")

    # -- files --

    def put(self, source, name, mode=None):
        """Copies a host file into the shared folder as `name` (guest path /host/<name>; bin/
        is on the guest's PATH)."""
        dest = os.path.join(self.share, name)
        os.makedirs(os.path.dirname(dest), exist_ok=True)
        shutil.copy(source, dest)
        if mode is not None:
            os.chmod(dest, mode)
        return "/host/" + name

    def path(self, name):
        """The host path of /host/<name>, for files the guest wrote."""
        return os.path.join(self.share, name)

    # -- scripts --

    def run(self, script, timeout=60, watch_screen=False):
        """Runs a shell script (busybox sh, working directory /host, no standard input) and
        returns its exit status and its standard output and error, byte for byte. With
        watch_screen the distinct pictures the screen showed meanwhile come back too."""
        self.requests += 1
        number = str(self.requests)
        ctl = os.path.join(self.share, ".board")
        with open(os.path.join(ctl, number + ".sh"), "w") as f:
            f.write(script)
        watch = _ScreenWatch(self) if watch_screen else None
        try:
            self._send_request(number)
            status = self._wait_for_status(os.path.join(ctl, number + ".status"),
                                           time.monotonic() + timeout, f"script {number}")
        finally:
            frames = watch.stop() if watch else []
        return RunResult(status, _read(os.path.join(ctl, number + ".out")),
                         _read(os.path.join(ctl, number + ".err")), frames)

    def _send_request(self, number):
        """Tells the guest's agent, on the serial line, which script to run."""
        try:
            self.process.stdin.write(number.encode() + b"\n")
            self.process.stdin.flush()
        except OSError as error:
            raise self._failure(f"QEMU took no request ({error})") from error

    def _wait_for_status(self, path, deadline, what):
        """The exit status in the file the guest writes last; it is complete once it holds its
        line feed."""
        while True:
            self._wait_for(path, deadline, what)
            text = _read(path)
            if text.endswith(b"\n"):
                return int(text)
            time.sleep(0.01)

    # -- screen --

    def screendump(self, path=None):
        """The screen now, as a Frame (read through a PPM file at `path`)."""
        path = path or os.path.join(self.work_dir, "screen.ppm")
        self.qmp.execute("screendump", filename=path)
        return Frame.from_ppm(_read(path))


def _read(path):
    with open(path, "rb") as f:
        return f.read()


def _peak_memory_kib(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


# ---------------------------------------------------------------------------------------------
# Scenario reporting


class Checks:
    """Prints one line per check, "PASS <name>" or "FAIL <name>: <why>", and gives the
    scenario's exit status."""

    def __init__(self):
        self.failed = 0

    def check(self, name, ok, why=""):
        if ok:
            print(f"PASS {name}", flush=True)
        else:
            self.failed += 1
            print(f"FAIL {name}: {why}", flush=True)
        return ok

    def equal(self, name, got, want):
        return self.check(name, got == want, f"got {got!r}, want {want!r}")

    def exit_status(self):
        return 1 if self.failed else 0


def note(text):
    """A line for people (timings, where the logs are) on standard error, apart from the
    PASS/FAIL lines."""
    print(f"board: {text}", file=sys.stderr, flush=True)
