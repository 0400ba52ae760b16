"""The emulated AArch64 board's life cycle and script protocol: Debian's arm64 kernel under
qemu-system-aarch64 (TCG) with an initramfs made from board/cache (see fetch.sh).

    with Board("colours", gpu="virtio") as board:
        board.put("build/aarch64/kmsshow/kmsshow", "bin/kmsshow")
        result = board.run("kmsshow", watch_screen=True)

Every wait is bounded twice: by its deadline and by QEMU still running."""

import ctypes
import dataclasses
import fcntl
import os
import shlex
import shutil
import signal
import subprocess
import time

from . import initramfs, paths
from .errors import BoardError
from .frames import Frame
from .qmp import Qmp
from .screen import ScreenWatch

# The panel, width and height, on either DRM driver. The board boots its kernel directly, so
# the bochs display needs no option ROM (nor the package that ships it).
PANEL = (1024, 600)
GPUS = {
    "virtio": "virtio-gpu-pci,xres={},yres={}".format(*PANEL),
    "bochs": "bochs-display,xres={},yres={},romfile=".format(*PANEL),
    None: None,
}

# The fbcon cursor would blink over the picture, and the kernel's console belongs on the serial
# line, not on the panel.
KERNEL_COMMAND_LINE = "console=ttyAMA0 vt.global_cursor_default=0 rdinit=/init panic=-1"

# How long QEMU may take to end after QMP quit before it is killed.
QUIT_SECONDS = 5
# How long a QEMU whose connection broke may take to exit, so that its status can be reported.
EXIT_SECONDS = 1
# Lines of QEMU's own output and of the serial log that an error quotes.
OUTPUT_LINES = 5
SERIAL_LINES = 3

# What U-Boot's boot script (uboot/panel.env) says on the serial line once it has shown the
# logo, or found none; after the first it pauses until a Ctrl-C arrives on the serial line.
LOGO_SHOWN = b"uboot: logo shown"
NO_LOGO = b"uboot: no logo"
CTRL_C = b"\x03"


@dataclasses.dataclass
class Disk:
    """A raw disk image given to the guest as the next virtio block device (/dev/vda, vdb, ...).
    The guest writes to the file itself; with `read_only` QEMU refuses its writes and the guest
    sees a write-protected disk."""

    path: str
    logical_block_size: int = 512
    physical_block_size: int = 512
    read_only: bool = False

    def prepare(self):
        """Readies the disk's files for a boot, before QEMU opens them: a raw image needs
        nothing."""

    def qemu_arguments(self, node):
        """QEMU's options for this disk, as block node `node`."""
        return [
            "-blockdev", f"driver=raw,node-name={node},file.driver=file,"
            f"file.filename={os.path.abspath(self.path)}" + ",read-only=on" * self.read_only,
            "-device", f"virtio-blk-pci,drive={node},"
            f"logical_block_size={self.logical_block_size},"
            f"physical_block_size={self.physical_block_size}",
        ]


@dataclasses.dataclass
class FaultyDisk(Disk):
    """A Disk with QEMU's blkdebug driver between the guest and the image: the rules in the file
    `rules` (blkdebug's configuration format: [inject-error] and [set-state] sections on the
    events write_aio, read_aio and flush_to_os) fail the requests they pick with an I/O error,
    which the guest gets instead of QEMU pausing. The guest sees a volatile write cache, so that
    it sends flushes for the rules to fail, and QEMU merges no requests, so that each request
    the guest sends is one event to count. `serial` names the disk to the guest
    (/sys/block/vdX/serial, at most 20 characters)."""

    rules: str = ""
    serial: str = ""

    def qemu_arguments(self, node):
        return [
            "-blockdev", f"driver=raw,node-name={node},file.driver=blkdebug,"
            f"file.config={os.path.abspath(self.rules)},file.image.driver=file,"
            f"file.image.filename={os.path.abspath(self.path)}",
            "-device", f"virtio-blk-pci,drive={node},serial={self.serial},write-cache=on,"
            "werror=report,rerror=report,request-merging=off,"
            f"logical_block_size={self.logical_block_size},"
            f"physical_block_size={self.physical_block_size}",
        ]


@dataclasses.dataclass
class RecordedDisk(Disk):
    """A Disk whose every completed write and flush QEMU's blklogwrites driver also records, in
    completion order and in the dm-log-writes format, in the file `log` (board/writelog.py
    reads it). The guest sees a volatile write cache, so that it sends its flushes and they are
    recorded; the log's entry count is kept current after each write, so the host can read the
    log between two scripts. The log starts empty at each boot."""

    log: str = ""

    # The log file is made this large (sparse) before the boot, as the driver expects.
    LOG_BYTES = 1 << 30

    def prepare(self):
        """Makes the log empty, as large as the driver expects."""
        with open(self.log, "wb") as f:
            f.truncate(self.LOG_BYTES)

    def qemu_arguments(self, node):
        return [
            "-blockdev", f"driver=blklogwrites,node-name={node},log-sector-size=512,"
            f"log-super-update-interval=1,file.driver=file,"
            f"file.filename={os.path.abspath(self.path)},log.driver=file,"
            f"log.filename={os.path.abspath(self.log)}",
            "-device", f"virtio-blk-pci,drive={node},write-cache=on,"
            f"logical_block_size={self.logical_block_size},"
            f"physical_block_size={self.physical_block_size}",
        ]


@dataclasses.dataclass
class RunResult:
    status: int
    stdout: bytes
    stderr: bytes
    frames: list  # distinct Frames seen while the script ran, when watched; else []


# Loaded here, not in the forked child: between fork and exec only async-signal-safe calls are
# safe while other threads (screen pollers, boots side by side) may hold the loader's locks.
_LIBC = ctypes.CDLL(None, use_errno=True)


def _die_with_parent():
    """Runs in the QEMU child before exec: the kernel kills it when the runner goes away, so a
    crashed or killed scenario leaves no emulator behind."""
    _LIBC.prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


def _read(path):
    with open(path, "rb") as f:
        return f.read()


def _tail(path, count):
    try:
        text = _read(path).decode(errors="replace")
    except OSError:
        return ""
    return "\n".join(text.strip().splitlines()[-count:])


def _indented(text):
    return ["  " + line for line in text.splitlines()]


def describe_status(status):
    """QEMU's exit status in words: None while it runs, negative for a signal."""
    if status is None:
        return "still running"
    if status < 0:
        return f"killed by signal {-status} ({signal.Signals(-status).name})"
    return f"exit status {status}"


class Board:
    """One boot of the emulated board. Use as a context manager: the board boots on entry and
    QEMU is always ended on exit; a QEMU that ended abnormally (a signal, a non-zero status)
    raises BoardError on exit.

    name            folder board/out/<name>/ for the shared folder, the logs and pictures
    gpu             "virtio", "bochs" or None (no display device at all)
    disks           Disk records (or any record with prepare() and qemu_arguments(node)),
                    attached in order as /dev/vda, /dev/vdb, ...
    memory_mb       guest memory
    boot_timeout    seconds until the guest must be ready for scripts
    qemu            the QEMU program
    kernel, initrd  the kernel image and the initramfs (default: the board's own)
    firmware        U-Boot's image (paths.uboot_image()), run first (-bios): it shows the logo
                    and then boots the kernel and initramfs
    icount          run the processor in deterministic virtual time (-icount shift=0,sleep=off):
                    one nanosecond a guest instruction and idle time skipped, so that times
                    measured in the guest count instructions and repeat exactly
    until           "ready": entering returns once the guest is ready for scripts; "logo"
                    (with firmware): once U-Boot has shown the logo or found none, so that the
                    screen can be read while the logo is up; boot_kernel() goes on from there
    """

    def __init__(self, name, gpu="virtio", disks=(), memory_mb=256, boot_timeout=120,
                 qemu="qemu-system-aarch64", kernel=None, initrd=None, firmware=None,
                 icount=False, until="ready"):
        if gpu not in GPUS:
            raise ValueError(f"gpu must be one of {list(GPUS)}")
        if until not in ("ready", "logo") or (until == "logo" and not firmware):
            raise ValueError('until must be "ready", or "logo" with a firmware')
        self.name = name
        self.gpu = gpu
        self.disks = list(disks)
        self.memory_mb = memory_mb
        self.boot_timeout = boot_timeout
        self.qemu = qemu
        self.kernel = kernel
        self.initrd = initrd
        self.firmware = firmware
        self.icount = icount
        self.until = until
        self.work_dir = os.path.join(paths.OUT_DIR, name)
        self.share = os.path.join(self.work_dir, "share")
        self.serial_log = os.path.join(self.work_dir, "serial.log")
        self.qemu_log = os.path.join(self.work_dir, "qemu.log")
        self.lock = None
        self.started = None
        self.command = None
        self.process = None
        self.qmp = None
        self.requests = 0
        self.logo_shown = None
        self.logo_seconds = None
        self.boot_seconds = None
        self.peak_memory_kib = None
        self.exit_status = None

    # -- life cycle --

    def __enter__(self):
        try:
            self.start()
        except BaseException:
            self._release()
            raise
        return self

    def __exit__(self, exc_type, exc, tb):
        try:
            self.stop()
        except BoardError:
            # An error already on its way says what went wrong first.
            if exc_type is None:
                raise

    def start(self):
        """Boots the board: returns when the guest is ready for scripts or, with until="logo",
        when U-Boot has shown the logo or found none."""
        self.started = time.monotonic()
        deadline = self.started + self.boot_timeout
        self._take_work_dir(deadline)
        self._expect_firmware()
        self.qmp = Qmp(os.path.join(self.work_dir, "qmp.sock"))
        self.command = self.qemu_command(*self._boot_files())
        for disk in self.disks:
            disk.prepare()
        self._launch()
        try:
            self.qmp.accept(deadline, self._running)
        except BoardError as error:
            raise self._failure(f"QEMU did not start: {error}") from None
        if self.firmware:
            self._wait_for_logo(deadline)
        if self.until == "ready":
            self._boot_kernel(deadline)

    def boot_kernel(self):
        """Goes on from U-Boot's logo (until="logo") to the guest ready for scripts, within
        boot_timeout from now."""
        self._boot_kernel(time.monotonic() + self.boot_timeout)

    def _wait_for_logo(self, deadline):
        """Waits for U-Boot's word on the logo; sets logo_shown and logo_seconds (from QEMU's
        start)."""
        def marker():
            text = _read(self.serial_log)
            return LOGO_SHOWN in text or NO_LOGO in text

        self._wait_until(marker, deadline, "the wait for U-Boot's logo")
        self.logo_shown = LOGO_SHOWN in _read(self.serial_log)
        self.logo_seconds = time.monotonic() - self.started

    def _boot_kernel(self, deadline):
        """Ends U-Boot's pause over the logo, if there is one, and waits for the guest."""
        if self.logo_shown:
            self._send(CTRL_C, "Ctrl-C")
        self._wait_until(lambda: os.path.exists(os.path.join(self.share, ".board", "ready")),
                         deadline, "boot")
        self.boot_seconds = time.monotonic() - self.started

    def _take_work_dir(self, deadline):
        """Empties board/out/<name>/ for this boot. A second board of the same name (the same
        scenario started twice in one tree) waits for the first to end instead of pulling the
        folder from under it."""
        os.makedirs(paths.OUT_DIR, exist_ok=True)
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

    def _expect_firmware(self):
        """A firmware asked for must be there: uboot.sh builds U-Boot for its inputs as they
        are, and a change to them leaves none until it runs again."""
        if self.firmware and not os.path.exists(self.firmware):
            raise BoardError(f"no firmware {self.firmware}: U-Boot is not built for"
                             " board/uboot/ and board/uboot.sh as they are; run"
                             " bash board/uboot.sh")

    def _boot_files(self):
        """The kernel and the initramfs to boot: the board's own unless given, the initramfs
        built when its inputs changed."""
        try:
            kernel = self.kernel or paths.kernel_image()
        except FileNotFoundError as error:
            raise BoardError(f"the board's kernel is missing ({error}):"
                             " scripts/setup.sh fetches it") from None
        try:
            return kernel, self.initrd or initramfs.build()
        except initramfs.InitramfsError as error:
            raise BoardError(str(error)) from error

    def qemu_command(self, kernel, initrd):
        """QEMU's command line: the machine, its monitor and serial line, what it boots, the
        shared folder, the display and the disks, each from its own part."""
        command = [
            self.qemu, "-M", "virt", "-accel", "tcg", "-cpu", "cortex-a57", "-smp", "1",
            "-m", str(self.memory_mb), "-nodefaults", "-no-reboot", "-display", "none",
            "-serial", "stdio",
        ]
        if self.icount:
            command += ["-icount", "shift=0,sleep=off"]
        command += self.qmp.qemu_arguments()
        if self.firmware:
            command += ["-bios", self.firmware]
        command += ["-kernel", kernel, "-initrd", initrd, "-append", KERNEL_COMMAND_LINE]
        command += ["-virtfs",
                    f"local,path={self.share},mount_tag=host,security_model=none,id=host"]
        if GPUS[self.gpu]:
            command += ["-device", GPUS[self.gpu]]
        for number, disk in enumerate(self.disks):
            command += disk.qemu_arguments(f"disk{number}")
        return command

    def _launch(self):
        """Starts QEMU: the serial line on its standard input and output (the output kept as
        serial.log), its own messages apart in qemu.log."""
        with open(self.serial_log, "wb") as serial, open(self.qemu_log, "wb") as output:
            try:
                self.process = subprocess.Popen(
                    self.command, stdin=subprocess.PIPE, stdout=serial, stderr=output,
                    preexec_fn=_die_with_parent)
            except OSError as error:
                raise BoardError(f"QEMU did not start: {error}",
                                 command=shlex.join(self.command)) from error

    def _running(self):
        return self.process.poll() is None

    def stop(self):
        """Ends QEMU (politely over QMP, then by force), records its peak memory use and its
        exit status, and frees the work folder for the next board of this name. Raises
        BoardError when QEMU had ended abnormally or did not end when asked to."""
        if self.process is None:
            self._release()
            return
        try:
            self.peak_memory_kib = _peak_memory_kib(self.process.pid)
            obeyed = self._quit()
            self.exit_status = self.process.returncode
            if not obeyed:
                raise self._failure(f"QEMU did not end within {QUIT_SECONDS} s of quit;"
                                    " it was killed")
            if self.exit_status != 0:
                raise self._failure(f"QEMU ended abnormally: {describe_status(self.exit_status)}")
        finally:
            self._release()

    def _quit(self):
        """Asks QEMU to end and waits for it; kills it when it does not. Returns whether it
        ended by itself."""
        grace = 0
        if self._running() and self.qmp.sock is not None:
            try:
                self.qmp.execute("quit", deadline=time.monotonic() + QUIT_SECONDS)
                grace = QUIT_SECONDS
            except BoardError:
                # An ending QEMU may close the connection before it replies; one that does
                # not answer at all is not waited for long.
                grace = EXIT_SECONDS
        try:
            self.process.wait(timeout=grace)
            return True
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            return False

    def _release(self):
        """Releases what start() acquired, newest first; safe on a partly started board."""
        if self.process is not None:
            if self.process.poll() is None:
                self.process.kill()
                self.process.wait()
            self.exit_status = self.process.returncode
            self.process.stdin.close()
            self.process = None
        if self.qmp is not None:
            self.qmp.close()
            self.qmp = None
        if self.lock is not None:
            self.lock.close()
            self.lock = None

    def _wait_until(self, done, deadline, what):
        """Polls `done()` until it is true; raises BoardError once QEMU has ended or the
        deadline has passed."""
        while not done():
            if not self._running():
                raise self._failure(f"QEMU ended during {what}")
            if time.monotonic() > deadline:
                raise self._failure(f"{what} timed out")
            time.sleep(0.02)

    def _failure(self, what):
        """A BoardError for `what` with QEMU's exit status, its command line and the ends of
        its output and of the serial log."""
        try:
            # A QEMU whose connection just broke is usually about to exit: wait for its status.
            status = self.process.wait(timeout=EXIT_SECONDS)
        except subprocess.TimeoutExpired:
            status = None
        output = _tail(self.qemu_log, OUTPUT_LINES)
        serial = _tail(self.serial_log, SERIAL_LINES)
        command = shlex.join(self.command)
        # Quoted lines are indented, so that none can pass for a scenario's PASS or FAIL line.
        message = "\n  ".join([
            what, f"QEMU: {describe_status(status)}", f"command: {command}",
            f"QEMU's output ({self.qemu_log}) ends with:", *_indented(output),
            f"serial log ({self.serial_log}) ends with:", *_indented(serial)])
        return BoardError(message, status, command, output, serial)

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
        watch = None
        if watch_screen:
            watch = ScreenWatch(lambda: self.screendump(os.path.join(self.work_dir, "watch.ppm")))
        try:
            # The guest's agent reads the number of the script to run from the serial line.
            self._send(number.encode() + b"\n", f"request {number}")
            status = self._wait_for_status(os.path.join(ctl, number + ".status"),
                                           time.monotonic() + timeout, f"script {number}")
        except BoardError:
            if watch:
                watch.cancel()
            raise
        frames = watch.stop() if watch else []
        return RunResult(status, _read(os.path.join(ctl, number + ".out")),
                         _read(os.path.join(ctl, number + ".err")), frames)

    def _send(self, data, what):
        """Writes `data` to the guest's serial line."""
        try:
            self.process.stdin.write(data)
            self.process.stdin.flush()
        except OSError as error:
            raise self._failure(f"QEMU took no {what} ({error})") from error

    def _wait_for_status(self, path, deadline, what):
        """The exit status in the file the guest writes last; it is complete once it holds its
        line feed."""
        def complete():
            return os.path.exists(path) and _read(path).endswith(b"\n")

        self._wait_until(complete, deadline, what)
        return int(_read(path))

    # -- screen --

    def screendump(self, path=None):
        """The screen now, as a Frame (read through a PPM file at `path`)."""
        path = path or os.path.join(self.work_dir, "screen.ppm")
        self.qmp.execute("screendump", filename=path)
        try:
            return Frame.from_ppm(_read(path))
        except OSError as error:
            raise BoardError(f"screendump left no picture: {error}") from error


def _peak_memory_kib(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None
