"""Build steps that scenarios and the demo share: where the cross-built programs are, the
host's test-picture tool and logoflash's test build, and the kernel module built against the
board kernel."""

import os
import shutil
import subprocess

from . import paths

# The host build the scenarios take host programs from (BSP_HOST_BUILD, default build/host).
HOST_BUILD = os.path.join(paths.REPO_DIR, os.environ.get("BSP_HOST_BUILD", "build/host"))
PICTURE_TOOL = os.path.join(HOST_BUILD, "kmsshow", "tests", "picture_tool")
# kmsshow's benchmark program, whose photo-like pictures the board's tests show too.
BENCH_JPEG = os.path.join(HOST_BUILD, "kmsshow", "tests", "bench_jpeg")
# logoflash linked with stand-ins for the board's probes (logoflash/tests/platform_stand_ins.cpp),
# and the folder of the stand-in tools it is to find first on PATH.
LOGOFLASH_WITH_STAND_INS = os.path.join(HOST_BUILD, "logoflash", "tests",
                                        "logoflash_with_stand_ins")
LOGOFLASH_STAND_IN_TOOLS = os.path.join(HOST_BUILD, "logoflash", "tests", "stand-ins")
# Writes the stand-in partition's files as a FAT into its device node, which logoflash reads
# back: at the start, and at each unmount (the stand-in umount runs it).
LOGOFLASH_MEDIUM_TOOL = os.path.join(paths.REPO_DIR, "logoflash", "tests", "medium.sh")

MODULE_SRC = os.path.join(paths.REPO_DIR, "qz_config")
MODULE_SOURCES = ["Kbuild", "Makefile", "mkdata.sh", "qz_config.h", "qz_config_proc.c"]
MODULE_BUILD = os.path.join(paths.KERNEL_OUT_DIR, "qz_config-build")


def program(name):
    """The board program `name` (kmsshow, logoflash): from the folder BSP_BOARD_PROGRAMS names
    (installed programs, such as the unpacked packages' usr/bin), else from the cross build."""
    installed = os.environ.get("BSP_BOARD_PROGRAMS")
    if installed:
        return os.path.join(paths.REPO_DIR, installed, name)
    return os.path.join(paths.build_dir(), name, name)


def reader_stand_ins():
    """The cross build's library of the image library's misbehaviours, to preload into logoflash
    on the board (logoflash/tests/reader_stand_ins.h)."""
    return os.path.join(paths.build_dir(), "logoflash", "tests", "libreader_stand_ins.so")


def host_program(path, target):
    """The host build's program at `path`, built (target `target`) first if this tree has not
    built it yet."""
    if not os.path.exists(path):
        # A build folder keeps the generator it was configured with; configure only a new one.
        if not os.path.exists(os.path.join(HOST_BUILD, "CMakeCache.txt")):
            subprocess.run(["cmake", "-S", paths.REPO_DIR, "-B", HOST_BUILD, "-G", "Ninja"],
                           check=True, stdout=subprocess.DEVNULL)
        subprocess.run(["cmake", "--build", HOST_BUILD, "--target", target], check=True,
                       stdout=subprocess.DEVNULL)
    return path


def picture_tool(*arguments):
    """Runs the host's test-picture tool."""
    subprocess.run([host_program(PICTURE_TOOL, "picture_tool"), *arguments], check=True)


def photo(width, height, path):
    """Writes a photo-like JPEG of width x height (seeded: the same each time) to `path`."""
    subprocess.run([host_program(BENCH_JPEG, "bench_jpeg"), "make", str(width), str(height),
                    path], check=True)


def logoflash_with_stand_ins():
    """logoflash's test build (the program as the board runs it, with the frame buffer, uname
    and the partition's device node stood in); its stand-in tools are in
    LOGOFLASH_STAND_IN_TOOLS."""
    return host_program(LOGOFLASH_WITH_STAND_INS, "logoflash_with_stand_ins")


def make_module(*arguments):
    """make for the board kernel, with that kernel's own configuration as the module's
    payload."""
    subprocess.run(["make", "-s", *arguments, "ARCH=arm64", "CROSS_COMPILE=aarch64-linux-gnu-",
                    f"QZ_CONFIG_SOURCE={paths.kernel_config_path()}"],
                   check=True, stdout=subprocess.DEVNULL)


def copy_module_sources(dest, names):
    """A fresh folder `dest` holding the named files of the module's source."""
    shutil.rmtree(dest, ignore_errors=True)
    os.makedirs(dest)
    for name in names:
        shutil.copy(os.path.join(MODULE_SRC, name), dest)


def build_qz_config():
    """The module as the board gets it: its own Makefile against the board kernel's headers.
    Returns the folder that holds qz_config.ko and its stream qz_config_data.gz."""
    folder = os.path.join(MODULE_BUILD, "qz_config")
    copy_module_sources(folder, MODULE_SOURCES)
    make_module("-C", folder, f"KDIR={paths.headers_dir()}")
    return folder
