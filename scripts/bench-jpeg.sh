#!/usr/bin/env bash
# Benchmark of kmsshow's JPEG path on the host: instructions (callgrind, stable on a busy machine)
# of decode + stretch of a 6000x4000 JPEG onto 1024x600, against the decode alone of the same
# file with the same library; then the peak memory of decode + stretch. Target: ratio <= 1.05.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

cmake -S . -B build/host -G Ninja >/dev/null
cmake --build build/host --target bench_jpeg >/dev/null
bench=build/host/kmsshow/tests/bench_jpeg
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$bench" make "$work/photo.jpg"

instructions() { # mode, function
    valgrind --tool=callgrind --callgrind-out-file="$work/$1.out" --toggle-collect="$2" \
        "$bench" "$1" "$work/photo.jpg" >/dev/null 2>&1
    sed -n 's/^summary: *\([0-9]*\).*/\1/p' "$work/$1.out"
}
scale=$(instructions scale bench_load_and_scale)
decode=$(instructions decode bench_decode_only)
echo "decode + stretch: $scale instructions"
echo "decode alone:     $decode instructions"
awk -v s="$scale" -v d="$decode" 'BEGIN { r = s / d;
    printf "ratio: %.4f (target <= 1.05): %s\n", r, r <= 1.05 ? "met" : "NOT met" }'

peak=$(/usr/bin/time -v "$bench" scale "$work/photo.jpg" 2>&1 >/dev/null |
    sed -n 's/.*Maximum resident set size (kbytes): //p')
echo "peak memory of decode + stretch: $peak kB" \
    "(picture block $((6000 * 4000 * 3 / 1024)) kB, framebuffer $((1024 * 600 * 4 / 1024)) kB)"
