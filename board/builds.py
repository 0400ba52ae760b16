"""Build steps that scenarios and the demo share: where the cross-built programs are, the
host's test-picture tool, and the kernel module built against the board kernel."""

import os
import shutil
import subprocess

from . import paths

HOST_BUILD = os.path.join(paths.REPO_DIR, "build", "host")
PICTURE_TOOL = os.path.join(HOST_BUILD, "kmsshow", "tests", "picture_tool")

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


def picture_tool(*arguments):
    """Runs the host's test-picture tool, built first if this tree has not built it yet."""
    if not os.path.exists(PICTURE_TOOL):
        # A build folder keeps the generator it was configured with; configure only a new one.
        if not os.path.exists(os.path.join(HOST_BUILD, "CMakeCache.txt")):
            subprocess.run(["cmake", "-S", paths.REPO_DIR, "-B", HOST_BUILD, "-G", "Ninja"],
                           check=True, stdout=subprocess.DEVNULL)
        subprocess.run(["cmake", "--build", HOST_BUILD, "--target", "picture_tool"], check=True,
                       stdout=subprocess.DEVNULL)
    subprocess.run([PICTURE_TOOL, *arguments], check=True)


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
