#!/usr/bin/env bash
# Benchmarks of kmsshow, in one run on this machine:
# - its JPEG path (decode into the picture block, stretch onto a 1024x600 panel of the fake
#   device, release) against the decode alone of the same file with the same library, for a
#   6000x4000 and a 1920x1080 photo-like JPEG: CPU time (user + system) and user-space
#   instructions of the measured step, medians of alternating runs, as ratios;
# - the size of the static board program, stripped;
# - the instructions from exec to the mode set when it shows a 1920x1080 JPEG (callgrind).
# Targets: 1.10 and 1.25 in CPU time, at most 880,000 bytes.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
runs=${BENCH_RUNS:-9}

cmake -S . -B build/host -G Ninja >/dev/null
cmake --build build/host --target bench_jpeg >/dev/null
cmake -S . -B build/aarch64 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake >/dev/null
cmake --build build/aarch64 --target kmsshow >/dev/null
bench=build/host/kmsshow/tests/bench_jpeg
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# Prints "<cpu seconds> <instructions>" medians of kmsshow's path and of the decode alone.
paired() { # size, target
    local photo="$work/photo-$1.jpg" i
    "$bench" make "${1%x*}" "${1#*x}" "$photo"
    : >"$work/decode" && : >"$work/scale"
    for ((i = 0; i < runs; i++)); do
        "$bench" decode "$photo" | tail -n 1 >>"$work/decode"
        "$bench" scale "$photo" | tail -n 1 >>"$work/scale"
    done
    local dc ds ic is
    dc=$(cut -d' ' -f1 "$work/decode" | median)
    ds=$(cut -d' ' -f1 "$work/scale" | median)
    ic=$(cut -d' ' -f2 "$work/decode" | median)
    is=$(cut -d' ' -f2 "$work/scale" | median)
    awk -v size="$1" -v t="$2" -v dc="$dc" -v ds="$ds" -v ic="$ic" -v is="$is" 'BEGIN {
        printf "%s: kmsshow %.4f s, decode %.4f s: CPU time ratio %.3f (target <= %.2f: %s)\n",
            size, ds, dc, ds / dc, t, ds / dc <= t ? "met" : "NOT met"
        if (ic > 0)
            printf "%s: kmsshow %d, decode %d instructions: ratio %.3f\n", size, is, ic, is / ic
    }'
}

echo "== JPEG path against the decode alone, medians of $runs alternating runs"
paired 6000x4000 1.10
paired 1920x1080 1.25

echo "== static board program"
aarch64-linux-gnu-strip -o "$work/kmsshow" build/aarch64/kmsshow/kmsshow
size=$(stat -c %s "$work/kmsshow")
echo "kmsshow for the board, stripped: $size bytes (target <= 880000: $([ "$size" -le 880000 ] && echo met || echo NOT met))"

echo "== time to first frame, 1920x1080 JPEG"
valgrind --tool=callgrind --callgrind-out-file="$work/first.out" --dump-before=drmModeSetCrtc \
    "$bench" show "$work/photo-1920x1080.jpg" >/dev/null 2>&1
first=$(sed -n 's/^summary: *\([0-9]*\).*/\1/p' "$work/first.out.1")
echo "instructions from exec to the mode set: $first"
