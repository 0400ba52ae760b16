"""Where the board's parts are: the folders fetch.sh fills and the runner writes, the kernel that
fetch.sh unpacked, the cross build the scenarios take their programs from, and the host's system
tools."""

import functools
import os
import shutil
import subprocess

BOARD_DIR = os.path.dirname(os.path.abspath(__file__))
REPO_DIR = os.path.dirname(BOARD_DIR)
CACHE_DIR = os.path.join(BOARD_DIR, "cache")
UBOOT_SCRIPT = os.path.join(BOARD_DIR, "uboot.sh")
# Work folders of the boards and build products of the scenarios; kept for diagnosis.
OUT_DIR = os.path.join(BOARD_DIR, "out")

# The board's kernel, one of those fetch.sh knows (BSP_KERNEL=6.1 or 6.12). Each has a folder of
# its own, so that one run can boot both without fetching either again.
KERNEL = os.environ.get("BSP_KERNEL", "6.1")
KERNEL_DIR = os.path.join(CACHE_DIR, "kernels", KERNEL)
# The unpacked kernel package (boot/, lib/modules/<abi>/), for modinfo and modprobe -d.
KERNEL_ROOT = os.path.join(KERNEL_DIR, "kernel")
# What is built for that kernel (the initramfs with its modules, out-of-tree modules).
KERNEL_OUT_DIR = os.path.join(OUT_DIR, f"kernel-{KERNEL}")

# Debian keeps modprobe, modinfo and mkfs.vfat in /usr/sbin, which an ordinary user's PATH lacks.
SYSTEM_TOOL_DIRS = ["/usr/sbin", "/sbin"]


def kernel_abi():
    """The kernel ABI fetch.sh resolved, e.g. 6.1.0-59-arm64."""
    with open(os.path.join(KERNEL_DIR, "abi")) as f:
        return f.read().strip()


def kernel_image():
    return os.path.join(KERNEL_ROOT, "boot", f"vmlinuz-{kernel_abi()}")


def kernel_config_path():
    return os.path.join(KERNEL_DIR, "kernel.config")


def headers_dir():
    """The arm64 kernel headers for out-of-tree module builds (make -C this M=... ARCH=arm64
    CROSS_COMPILE=aarch64-linux-gnu- modules)."""
    return os.path.join(KERNEL_DIR, "linux-headers")


def build_dir():
    """The cross build's folder (BSP_AARCH64_BUILD, default build/aarch64), absolute."""
    return os.path.join(REPO_DIR, os.environ.get("BSP_AARCH64_BUILD", "build/aarch64"))


@functools.cache
def uboot_image():
    """The board's U-Boot for uboot/ and uboot.sh as they are now, for Board(firmware=...): the
    path uboot.sh builds it at (scripts/setup.sh runs it), in a folder named by a hash of those
    inputs, so that a change to them never boots the U-Boot built before it."""
    return subprocess.run(["bash", UBOOT_SCRIPT, "--image"], check=True, capture_output=True,
                          text=True).stdout.strip()


def system_tool(name):
    """The path of a host tool, found on PATH or where Debian installs system tools; the bare name
    when it is nowhere, so that running it names what is missing."""
    search = os.pathsep.join([os.environ.get("PATH", os.defpath)] + SYSTEM_TOOL_DIRS)
    return shutil.which(name, path=search) or name
