"""The emulated AArch64 board: Debian's arm64 kernel under qemu-system-aarch64, driven from
Python for the board scenarios and the demo. board/README.md describes the interface and the
scenario protocol; the names below are what scenarios use."""

from .checks import Checks, Selection, boot, note, run_scenario
from .errors import BoardError
from .frames import Frame
from .machine import PANEL, Board, Disk, FaultyDisk, RecordedDisk, RunResult
from .paths import (KERNEL, KERNEL_ROOT, OUT_DIR, REPO_DIR, build_dir, headers_dir,
                    kernel_abi, kernel_config_path, system_tool, uboot_image)

__all__ = ["Board", "BoardError", "Checks", "Disk", "FaultyDisk", "Frame", "KERNEL",
           "KERNEL_ROOT", "OUT_DIR", "PANEL", "REPO_DIR", "RecordedDisk", "RunResult",
           "Selection", "boot", "build_dir", "headers_dir", "kernel_abi", "kernel_config_path",
           "note", "run_scenario", "system_tool", "uboot_image"]
