"""The initramfs of the emulated board, built from the packages that fetch.sh unpacked: /init
(init.sh), the dynamic busybox with its applets, util-linux's blkid, mount, umount and losetup, the
shared libraries of those and of FreeImage's programs, and the kernel modules the board uses."""

import fcntl
import hashlib
import os
import stat
import struct
import subprocess
import tempfile

from .paths import BOARD_DIR, CACHE_DIR, KERNEL_OUT_DIR, KERNEL_ROOT, kernel_abi, system_tool

USER_ROOT = os.path.join(CACHE_DIR, "root")
# dosfstools, unpacked on its own: its fsck.fat needs only libc, which busybox brings.
DOSFSTOOLS_ROOT = os.path.join(CACHE_DIR, "dosfstools")

# Loaded by /init in this order, each after the modules it depends on.
MODULES = [
    "virtio_pci", "virtio_blk", "virtio-gpu", "bochs", "loop", "fat", "vfat",
    "nls_cp437", "nls_iso8859-1", "nls_ascii", "9pnet_virtio", "9p",
]

# Programs in the guest besides busybox's applets; busybox would shadow them otherwise, and its
# versions lack what the board's tools are used for (PARTLABEL, --show, --sector-size).
UTIL_LINUX_TOOLS = ["sbin/blkid", "bin/mount", "bin/umount", "sbin/losetup"]

# Libraries that programs linked by the project need at run time beyond their own tools'.
RUNTIME_LIBRARIES = ["libfreeimage.so.3", "libstdc++.so.6", "libgcc_s.so.1"]

LIBRARY_DIRS = ["lib/aarch64-linux-gnu", "usr/lib/aarch64-linux-gnu", "lib", "usr/lib"]


class InitramfsError(Exception):
    pass


def _elf_needed(path):
    """The DT_NEEDED names of a 64-bit little-endian ELF file, [] for anything else."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:5] != b"\x7fELF\x02":
        return []
    shoff, = struct.unpack_from("<Q", data, 0x28)
    shentsize, shnum = struct.unpack_from("<HH", data, 0x3A)
    sections = [struct.unpack_from("<IIQQQQIIQQ", data, shoff + i * shentsize)
                for i in range(shnum)]
    needed = []
    for _, kind, _, _, offset, size, link, _, _, _ in sections:
        if kind != 6:  # SHT_DYNAMIC
            continue
        strings = sections[link][4]
        for entry in range(offset, offset + size, 16):
            tag, value = struct.unpack_from("<qQ", data, entry)
            if tag == 1:  # DT_NEEDED
                end = data.index(b"\0", strings + value)
                needed.append(data[strings + value:end].decode())
    return needed


class _Tree:
    """The initramfs's contents: guest path -> (kind, payload), written as a newc cpio."""

    def __init__(self):
        self.entries = {}

    def add_dir(self, path):
        while path and path not in self.entries:
            self.entries[path] = ("dir", None)
            path = os.path.dirname(path)

    def add_file(self, path, data, mode):
        self.add_dir(os.path.dirname(path))
        self.entries[path] = ("file", (data, mode))

    def add_host_file(self, path, source, mode=None):
        if mode is None:
            mode = stat.S_IMODE(os.stat(source).st_mode)
        with open(source, "rb") as f:
            self.add_file(path, f.read(), mode)

    def add_symlink(self, path, target):
        self.add_dir(os.path.dirname(path))
        self.entries[path] = ("symlink", target)

    def add_char_device(self, path, major, minor):
        self.add_dir(os.path.dirname(path))
        self.entries[path] = ("char", (major, minor))

    def add_from_root(self, root, path):
        """Adds `path` of an unpacked package tree, following its symlinks inside that tree."""
        while path not in self.entries:
            host = os.path.join(root, path)
            if not os.path.islink(host):
                self.add_host_file(path, host)
                return
            target = os.readlink(host)
            self.add_symlink(path, target)
            if target.startswith("/"):
                path = target.lstrip("/")
            else:
                path = os.path.normpath(os.path.join(os.path.dirname(path), target))

    def write_cpio(self, out):
        for number, path in enumerate(sorted(self.entries), start=1):
            kind, payload = self.entries[path]
            major = minor = 0
            if kind == "dir":
                mode, data = stat.S_IFDIR | 0o755, b""
            elif kind == "file":
                data, permissions = payload
                mode = stat.S_IFREG | permissions
            elif kind == "symlink":
                mode, data = stat.S_IFLNK | 0o777, payload.encode()
            else:
                mode, data = stat.S_IFCHR | 0o600, b""
                major, minor = payload
            _write_cpio_entry(out, number, path, mode, data, major, minor)
        _write_cpio_entry(out, 0, "TRAILER!!!", 0, b"", 0, 0)


def _write_cpio_entry(out, inode, name, mode, data, rdev_major, rdev_minor):
    name = name.encode() + b"\0"
    fields = (inode, mode, 0, 0, 1, 0, len(data), 0, 0, rdev_major, rdev_minor, len(name), 0)
    out.write(b"070701" + b"".join(b"%08x" % v for v in fields) + name)
    out.write(b"\0" * (-(110 + len(name)) % 4))
    out.write(data)
    out.write(b"\0" * (-len(data) % 4))


def _module_paths(abi):
    """The .ko files that MODULES need, in loading order, as paths below KERNEL_ROOT."""
    paths = []
    for module in MODULES:
        listing = subprocess.run(
            [system_tool("modprobe"), "-d", KERNEL_ROOT, "-S", abi, "--show-depends", module],
            check=True, capture_output=True, text=True).stdout
        for line in listing.splitlines():
            words = line.split()
            if words[0] == "insmod":
                path = os.path.relpath(words[1], KERNEL_ROOT)
                if path not in paths:
                    paths.append(path)
    return paths


def _busybox_applets():
    listing = subprocess.run(
        ["qemu-aarch64-static", "-L", USER_ROOT, os.path.join(USER_ROOT, "bin/busybox"),
         "--list-full"], check=True, capture_output=True, text=True).stdout
    return listing.split()


def _find_library(name, root=USER_ROOT):
    for directory in LIBRARY_DIRS:
        path = os.path.join(directory, name)
        if os.path.lexists(os.path.join(root, path)):
            return path
    raise InitramfsError(f"no library {name} in {root}")


def library_closure(programs, root=USER_ROOT):
    """The programs (paths below `root`, an unpacked package tree) and every library they need,
    transitively, as paths below `root`."""
    pending = list(programs)
    seen = set()
    while pending:
        path = pending.pop()
        if path in seen:
            continue
        seen.add(path)
        real = os.path.realpath(os.path.join(root, path))
        pending.extend(_find_library(name, root) for name in _elf_needed(real))
    return sorted(seen)


def _add_libraries(tree, programs):
    """Adds the dynamic loader and every library the programs need, transitively."""
    tree.add_from_root(USER_ROOT, "lib/ld-linux-aarch64.so.1")
    for path in library_closure(programs):
        tree.add_from_root(USER_ROOT, path)


def _initramfs_tree(abi):
    tree = _Tree()
    for path in ["proc", "sys", "dev", "run", "tmp", "mnt", "host", "root"]:
        tree.add_dir(path)
    # The kernel opens /dev/console for /init before anything can mount devtmpfs.
    tree.add_char_device("dev/console", 5, 1)
    tree.add_host_file("init", os.path.join(BOARD_DIR, "init.sh"), 0o755)
    tree.add_from_root(USER_ROOT, "bin/busybox")
    for tool in UTIL_LINUX_TOOLS:
        tree.add_from_root(USER_ROOT, tool)
    # logoflash checks and mends the boot partition with it.
    tree.add_from_root(DOSFSTOOLS_ROOT, "sbin/fsck.fat")
    for applet in _busybox_applets():
        if applet not in tree.entries:
            tree.add_symlink(applet, "/bin/busybox")
    _add_libraries(tree, ["bin/busybox"] + UTIL_LINUX_TOOLS
                   + [_find_library(name) for name in RUNTIME_LIBRARIES])
    modules = _module_paths(abi)
    for path in modules:
        tree.add_host_file(path, os.path.join(KERNEL_ROOT, path))
    tree.add_file("etc/board/modules", "".join(f"/{path}\n" for path in modules).encode(), 0o644)
    return tree


def _initramfs_key(abi):
    """Changes whenever an input of the initramfs does: packages, /init, this file. Raises
    InitramfsError naming a fetched input that is missing."""
    digest = hashlib.sha256(abi.encode())
    fetched = [os.path.join(root, ".debs") for root in (USER_ROOT, KERNEL_ROOT, DOSFSTOOLS_ROOT)]
    for path in fetched + [os.path.join(BOARD_DIR, "init.sh"), os.path.abspath(__file__)]:
        try:
            with open(path, "rb") as f:
                digest.update(f.read())
        except FileNotFoundError:
            if path not in fetched:
                raise
            raise InitramfsError(f"{path} is missing: scripts/setup.sh fetches it") from None
    return digest.hexdigest()


def _current(path, key_path, key):
    """Whether `path` is there, built from the inputs `key` stands for."""
    try:
        with open(key_path) as f:
            return f.read() == key and os.path.exists(path)
    except FileNotFoundError:
        return False


def _write_atomically(path, write):
    """Writes the file `path` through write(f) into a file of a unique name beside it, renamed
    over `path` once it is whole: a reader sees the old file or the new one."""
    f = tempfile.NamedTemporaryFile(dir=os.path.dirname(path), prefix=os.path.basename(path),
                                    delete=False)
    try:
        with f:
            write(f)
        os.replace(f.name, path)
    except BaseException:
        os.unlink(f.name)
        raise


def build():
    """Builds initramfs.cpio for the board's kernel (board/out/kernel-<kernel>/) when its inputs
    changed; returns its path. Boards that start side by side, in threads or processes, wait
    for one build. Raises InitramfsError for a missing input and for a build that failed."""
    abi = kernel_abi()
    path = os.path.join(KERNEL_OUT_DIR, "initramfs.cpio")
    key_path = path + ".key"
    key = _initramfs_key(abi)
    os.makedirs(KERNEL_OUT_DIR, exist_ok=True)
    with open(path + ".lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if _current(path, key_path, key):
            return path
        try:
            tree = _initramfs_tree(abi)
            _write_atomically(path, tree.write_cpio)
            # The key last: a key that matches vouches for the file beside it.
            _write_atomically(key_path, lambda f: f.write(key.encode()))
        except (OSError, subprocess.CalledProcessError) as error:
            raise InitramfsError(f"the initramfs did not build: {error}") from error
    return path
