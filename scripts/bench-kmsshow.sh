#!/usr/bin/env bash
# Benchmarks of kmsshow, in one run on this machine:
# - its JPEG path (decode into the picture block, stretch onto a 1024x600 panel of the fake
#   device, release) against the decode alone of the same file with the same library, for a
#   6000x4000 and a 1920x1080 photo-like JPEG: CPU time (user + system) and user-space
#   instructions of the measured step, medians of alternating runs, as ratios. The ratios held
#   to the targets come from rounds in one process, less the fake device's own share of the path
#   (making and clearing its buffer, which a driver does in the kernel): this machine is a VM
#   whose host backs fresh memory only at its first touch, at a cost that varies tenfold from
#   run to run and that a board never pays; each round still maps the picture block afresh and
#   gives it back, so the kernel's faults and zeroing are counted. The same steps run each in a
#   fresh process are shown beside them, as they stand;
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
# The median of one column (2: CPU seconds, 3: instructions) of one step's lines in a file of
# the work folder.
of() { awk -v step="$2" -v col="$3" '$1 == step { print $col }' "$work/$1" | median; }

# Prints the ratios of kmsshow's path to the decode alone for one picture size, from rounds in
# one process (the fake device's share taken out) and from runs in fresh processes.
paired() { # size, target
    local photo="$work/photo-$1.jpg" i
    "$bench" make "${1%x*}" "${1#*x}" "$photo"
    "$bench" rounds "$photo" "$runs" | grep -E '^(decode|scale|device) ' >"$work/rounds"
    : >"$work/fresh"
    for ((i = 0; i < runs; i++)); do
        "$bench" decode "$photo" | tail -n 1 >>"$work/fresh"
        "$bench" scale "$photo" | tail -n 1 >>"$work/fresh"
    done
    awk -v size="$1" -v t="$2" \
        -v dc="$(of rounds decode 2)" -v sc="$(of rounds scale 2)" -v fc="$(of rounds device 2)" \
        -v di="$(of rounds decode 3)" -v si="$(of rounds scale 3)" -v fi="$(of rounds device 3)" \
        -v dfresh="$(of fresh decode 2)" -v sfresh="$(of fresh scale 2)" 'BEGIN {
        r = (sc - fc) / dc
        printf "%s: kmsshow %.4f s (the fake device %.4f s of it), decode %.4f s:" \
            " CPU time ratio %.3f (target <= %.2f: %s)\n", size, sc, fc, dc, r, t,
            r <= t ? "met" : "NOT met"
        if (di > 0)
            printf "%s: kmsshow %d (the fake device %d), decode %d instructions: ratio %.3f\n",
                size, si, fi, di, (si - fi) / di
        printf "%s in fresh processes: kmsshow %.4f s, decode %.4f s: CPU time ratio %.3f," \
            " fake device and first touch included\n", size, sfresh, dfresh, sfresh / dfresh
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
