"""qz_config on the emulated board, in one boot: the module built out-of-tree against the board
kernel's headers with that kernel's own configuration file as its payload, loaded into the real
kernel, and /proc/qz-config.gz checked as its readers see it. When BSP_DKMS_MODULE names the
module that DKMS built from the package's sources (scripts/test.sh sets it), that one is loaded
last and must serve the board kernel's configuration too."""

import math
import os
import subprocess
import sys
import zlib

import board
from board import builds

ENTRY = "/proc/qz-config.gz"
HEADER = bytes.fromhex("1f8b0800000000000003")
UNUSED_UID = 4242
TWIN = "qz_config_twin"


def build_twin():
    """The same module under another module name, so that a second entry of the same name can
    be attempted: its Kbuild takes the module's own rules and renames only the result."""
    folder = os.path.join(builds.MODULE_BUILD, TWIN)
    builds.copy_module_sources(folder, [name for name in builds.MODULE_SOURCES
                                        if name not in ("Kbuild", "Makefile")])
    with open(os.path.join(folder, "Kbuild"), "w") as f:
        f.write(f"include {builds.MODULE_SRC}/Kbuild\n"
                f"obj-m := {TWIN}.o\n"
                f"{TWIN}-y := $(qz_config-y)\n")
    builds.make_module("-C", board.headers_dir(), f"M={folder}", "modules")
    return folder


def build_reader():
    path = os.path.join(builds.MODULE_BUILD, "qz_reader")
    os.makedirs(builds.MODULE_BUILD, exist_ok=True)
    subprocess.run(["aarch64-linux-gnu-gcc", "-static", "-O2", "-Wall", "-Wextra", "-Werror",
                    "-pthread", "-o", path,
                    os.path.join(builds.MODULE_SRC, "tests", "qz_reader.c")], check=True)
    return path


def read(path):
    with open(path, "rb") as f:
        return f.read()


def modinfo(ko, field):
    return subprocess.run([board.system_tool("modinfo"), "-F", field, ko], check=True,
                          capture_output=True, text=True).stdout.strip()


def board_module_vermagic():
    """The vermagic of a module that came with the board kernel."""
    abi = board.kernel_abi()
    listing = subprocess.run([board.system_tool("modprobe"), "-d", board.KERNEL_ROOT, "-S", abi,
                              "--show-depends", "virtio_blk"], check=True, capture_output=True,
                             text=True).stdout
    return modinfo(listing.split()[-1], "vermagic")


def unpack_one_member(stream):
    """The text of a stream that holds exactly one gzip member, else None."""
    inflater = zlib.decompressobj(wbits=31)
    text = inflater.decompress(stream) + inflater.flush()
    return text if inflater.eof and not inflater.unused_data else None


def check_build(checks, module, twin, stream, config):
    """What the host can see before the board runs it."""
    ko = os.path.join(module, "qz_config.ko")
    checks.equal("stream header is 1f 8b 08 00 00 00 00 00 00 03", stream[:10].hex(" "),
                 HEADER.hex(" "))
    checks.check("stream is one gzip member holding the kernel configuration",
                 unpack_one_member(stream) == config, "it unpacks to something else")
    checks.check("same configuration, same stream bytes (second build)",
                 read(os.path.join(twin, "qz_config_data.gz")) == stream, "the builds differ")
    symbols = subprocess.run(["aarch64-linux-gnu-nm", "-S", ko], check=True,
                             capture_output=True, text=True).stdout.split("\n")
    data = [line.split() for line in symbols if line.endswith(" qz_config_data")]
    checks.equal("qz_config_data: global, read-only, exactly the stream's length",
                 [(kind, int(size, 16)) for _, size, kind, _ in data], [("R", len(stream))])
    checks.check("qz_config_data_len: global, read-only",
                 any(line.endswith(" R qz_config_data_len") for line in symbols), "missing")
    checks.equal("modinfo: name, no parameters, no dependencies",
                 [modinfo(ko, f) for f in ("name", "parm", "depends")], ["qz_config", "", ""])
    checks.equal("modinfo: vermagic of the board kernel", modinfo(ko, "vermagic"),
                 board_module_vermagic())


class Guest:
    """Runs scripts on the board and checks what they showed."""

    def __init__(self, checks, b, stream):
        self.checks = checks
        self.board = b
        self.stream = stream

    def expect(self, name, script, stdout=b"", status=0, stderr=b"", timeout=60):
        result = self.board.run(script, timeout=timeout)
        return self.checks.equal(name, (result.status, result.stdout, result.stderr),
                                 (status, stdout, stderr))

    def expect_file(self, name, file, want):
        got = read(self.board.path(file))
        self.checks.check(name, got == want, f"{len(got)} bytes that differ from the"
                          f" {len(want)} expected")

    def expect_stream(self, name):
        """Reads the entry whole with cat and compares it with the generated stream."""
        if self.expect(f"{name}: cat succeeds", f"cat {ENTRY} >whole.gz"):
            self.expect_file(f"{name}: the stored stream, byte for byte", "whole.gz",
                             self.stream)


def check_entry(guest, config):
    n = len(guest.stream)
    guest.expect("insmod qz_config", "insmod qz_config.ko")
    guest.expect(f"stat: -r--r--r-- regular file of the stream's length {n}, not the text's"
                 f" {len(config)}", f"stat -c '%A %F %s' {ENTRY}",
                 f"-r--r--r-- regular file {n}\n".encode())
    guest.expect_stream("whole read")
    if guest.expect("zcat succeeds", f"zcat {ENTRY} >config"):
        guest.expect_file("zcat gives the kernel configuration, byte for byte", "config", config)


def check_reads(guest):
    n = len(guest.stream)
    pieces = [("1-byte reads", 1, n), ("4 KiB reads", 4096, math.ceil(n / 4096)),
              ("one large read", 1 << 20, 1)]
    for name, piece, reads in pieces:
        out = f"piece{piece}.gz"
        if guest.expect(f"{name}: {reads} reads", f"qz_reader read {ENTRY} {piece} {out}",
                        f"{n} bytes in {reads} reads\n".encode()):
            guest.expect_file(f"{name}: the stored stream", out, guest.stream)
    tail10, tail100 = guest.stream[-10:].hex(), guest.stream[-100:].hex()
    guest.expect("pread at and past the end give 0, across the end only the last bytes,"
                 " seek -100 from the end then read the last 100 bytes",
                 f"qz_reader edges {ENTRY}",
                 (f"pread at end: 0\npread past end: 0\npread across end: 10 {tail10}\n"
                  f"seek -100 from end: {n - 100}\nread after seek: 100 {tail100}\n").encode())


def check_writes(checks, guest):
    result = guest.board.run(f"qz_reader write {ENTRY} {UNUSED_UID}")
    lines = result.stdout.decode().splitlines()
    root = [line for line in lines if line.startswith("root: ")]
    checks.check("root: open for writing refused, or the write fails",
                 root in (["root: open for writing: Permission denied"],
                          ["root: open for writing: done", "root: write: Input/output error"]),
                 f"got {root}")
    checks.equal(f"uid {UNUSED_UID}: open for writing refused",
                 [line for line in lines if not line.startswith("root: ")],
                 [f"uid {UNUSED_UID}: open for writing: Permission denied"])
    guest.expect("shell redirection onto the entry fails", f"echo x >{ENTRY} 2>/dev/null",
                 status=1)
    guest.expect_stream("after the write attempts")


def check_load_unload(guest):
    # busybox's insmod exits with the error number the kernel gave.
    guest.expect("second entry of the same name: load fails with ENOMEM (12)",
                 f"insmod {TWIN}.ko", status=12,
                 stderr=f"insmod: can't insert '{TWIN}.ko': Cannot allocate memory\n".encode())
    guest.expect("the failed module is not loaded", f"grep -c '^{TWIN} ' /proc/modules",
                 b"0\n", status=1)
    guest.expect_stream("first entry after the failed load")
    guest.expect("rmmod: the entry is gone", f"rmmod qz_config && test ! -e {ENTRY}")
    guest.expect("insmod again", "insmod qz_config.ko")
    guest.expect_stream("after reloading")
    guest.expect("100 load/unload cycles",
                 "i=0; while [ $i -lt 100 ] && rmmod qz_config && insmod qz_config.ko; do"
                 " i=$((i + 1)); done; echo $i cycles", b"100 cycles\n", timeout=300)
    guest.expect_stream("after 100 cycles")


def check_concurrent_readers(guest):
    guest.expect("8 concurrent readers, 1000 whole reads each, all the stored stream",
                 f"qz_reader readers {ENTRY} stream.gz 8 1000",
                 b"8 readers, 1000 whole reads each: 8000 identical to the stream\n",
                 timeout=300)


def check_dkms_module(guest, config):
    """The module as DKMS built it from the package's sources serves the configuration of the
    kernel it was built for, the board's, in place of the module built here."""
    guest.expect("DKMS-built module: loads in place of the other", "rmmod qz_config &&"
                 " insmod qz_config_dkms.ko && grep -c '^qz_config ' /proc/modules", b"1\n")
    if guest.expect("DKMS-built module: zcat succeeds", f"zcat {ENTRY} >dkms-config"):
        guest.expect_file("DKMS-built module: the board kernel's configuration, byte for byte",
                          "dkms-config", config)
    guest.expect("DKMS-built module: rmmod, the entry is gone",
                 f"rmmod qz_config && test ! -e {ENTRY}")


def check_on_board(checks, module, twin, reader, stream, config):
    dkms_module = os.environ.get("BSP_DKMS_MODULE")
    with board.Board("qz_config", gpu=None) as b:
        if dkms_module:
            b.put(os.path.join(board.REPO_DIR, dkms_module), "qz_config_dkms.ko")
        b.put(os.path.join(module, "qz_config.ko"), "qz_config.ko")
        b.put(os.path.join(twin, f"{TWIN}.ko"), f"{TWIN}.ko")
        b.put(os.path.join(module, "qz_config_data.gz"), "stream.gz")
        b.put(reader, "bin/qz_reader")
        guest = Guest(checks, b, stream)
        check_entry(guest, config)
        check_reads(guest)
        check_writes(checks, guest)
        check_concurrent_readers(guest)
        check_load_unload(guest)
        if dkms_module:
            check_dkms_module(guest, config)
    board.note(f"boot {b.boot_seconds:.1f} s; serial log {b.serial_log}")


def qz_config(checks):
    try:
        module, twin, reader = builds.build_qz_config(), build_twin(), build_reader()
    except subprocess.CalledProcessError as error:
        # Without the module there is nothing to look at on the host or on the board.
        return checks.check("module, its twin and the reader program build", False, str(error))
    stream = read(os.path.join(module, "qz_config_data.gz"))
    config = read(board.kernel_config_path())
    lines = config.count(b"\n")
    board.note(f"stream {len(stream)} bytes; configuration {len(config)} bytes, {lines} lines")
    check_build(checks, module, twin, stream, config)
    check_on_board(checks, module, twin, reader, stream, config)


if __name__ == "__main__":
    sys.exit(board.run_scenario([qz_config], wanted=board.Selection(sys.argv[1:])))
