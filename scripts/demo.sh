#!/usr/bin/env bash
# The main job: builds the programs for the board, boots the emulated board, runs them there and
# prints the folder with the screenshots (demo-out/, or the folder given with --out DIR).
# Run scripts/setup.sh once before.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
build=${BSP_AARCH64_BUILD:-build/aarch64}

# A build folder keeps the generator it was configured with; configure only a new one.
if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
fi
cmake --build "$build"
python3 -m board.demo "$@"
