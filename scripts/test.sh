#!/usr/bin/env bash
# Builds the builds (host, host with ASan+UBSan, board, board with its unit tests) and runs every
# test: the host tests in both host builds, the board's unit tests under qemu-aarch64-static, then
# each scenario on the emulated board. Ends with "N passed, N failed".
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
mkdir -p build

passed=0
failed=0
record() { # name, status
    if [ "$2" -eq 0 ]; then
        passed=$((passed + 1))
        echo "PASS $1"
    else
        failed=$((failed + 1))
        echo "FAIL $1"
    fi
}

build() { # dir, cmake arguments...
    local dir=$1
    shift
    cmake -S . -B "build/$dir" -G Ninja "$@" >"build/$dir.configure.log" 2>&1 &&
        cmake --build "build/$dir"
}

# Each ctest case counts once; a build that fails counts as one failure.
host_tests() { # dir, cmake arguments...
    local dir=$1 log
    if ! build "$@"; then
        record "build $dir" 1
        return
    fi
    log=$(ctest --test-dir "build/$dir" --output-on-failure -j "$(nproc)" 2>&1)
    # The cases that passed are counted, not listed.
    echo "$log" | grep -v -E '^ *[0-9]+/[0-9]+ Test +#[0-9]+: .* Passed +[0-9.]+ sec$'
    local total fails
    total=$(echo "$log" | sed -n 's/.*tests failed out of \([0-9]*\).*/\1/p')
    fails=$(echo "$log" | sed -n 's/.* \([0-9]*\) tests failed out of.*/\1/p')
    if [ -z "$total" ]; then
        record "ctest $dir" 1
        return
    fi
    passed=$((passed + total - fails))
    failed=$((failed + fails))
}

# A scenario boots the board a few times (a minute on 15 cores); one that runs past its limit
# has hung, whatever it printed before.
scenario_limit=600
# The runner's own tests and those of the crash-state replay take about 25 s.
runner_tests_limit=300

# Runs a command under a time limit: its output (both streams) lands in `out`, its status in
# `status`.
run_limited() { # limit, command...
    local limit=$1
    shift
    out=$(timeout --kill-after=10 "$limit" "$@" 2>&1)
    status=$?
}

# Counts the lines of `out` that match a passed or a failed case; a limit that fired, or a
# failure that names no case, counts as one failure more.
tally() { # name, limit, passed pattern, failed pattern
    local p f
    p=$(echo "$out" | grep -c -E "$3")
    f=$(echo "$out" | grep -c -E "$4")
    passed=$((passed + p))
    failed=$((failed + f))
    if [ "$status" -eq 124 ] || [ "$status" -eq 137 ]; then
        record "$1: no end within $2 s" 1
    elif [ "$status" -ne 0 ] && [ "$f" -eq 0 ]; then
        record "$1" 1
    fi
}

# The board's kernel for the whole suite (BSP_KERNEL, 6.1 by default).
suite_kernel=${BSP_KERNEL:-6.1}

# Each PASS or FAIL line of a scenario counts once. On a kernel other than the default one, the
# lines name it: "PASS 6.12: <check>".
board_scenario() { # module, kernel
    local out status name=$1
    run_limited "$scenario_limit" env BSP_KERNEL="$2" python3 -m "$1"
    if [ "$2" != 6.1 ]; then
        out=$(echo "$out" | sed -E "s/^(PASS|FAIL) /\1 $2: /")
        name="$1 on $2"
    fi
    echo "$out"
    tally "$name" "$scenario_limit" '^PASS ' '^FAIL '
}

# Each case of the runner's own tests counts once; the passed ones are counted, not listed.
runner_tests() {
    local out status
    run_limited "$runner_tests_limit" python3 -m unittest -v board.tests.test_runner \
        board.tests.test_powercut
    echo "$out" | grep -v ' \.\.\. ok$'
    tally "the runner's tests" "$runner_tests_limit" ' \.\.\. ok$' ' \.\.\. (FAIL|ERROR)$'
}

echo "== formatting"
files=$(git ls-files '*.cpp' '*.h' | grep -v '^qz_config/')
clang-format --dry-run -Werror $files
record "clang-format" $?
# Debian's interpreter, which python3-pyflakes installs for: the python3 on PATH may be another.
/usr/bin/python3 -m pyflakes $(git ls-files 'board/*.py' 'scripts/*.py')
record "pyflakes" $?
git ls-files '*.py' |
    xargs awk 'length > 100 { print FILENAME ":" FNR ": " length " columns"; long = 1 }
        END { exit long }'
record "Python lines of at most 100 columns" $?

echo "== host build and tests"
host_tests host
echo "== host tests under AddressSanitizer and UndefinedBehaviorSanitizer"
host_tests asan -DBSP_SANITIZE=ON
echo "== the board build's unit tests, on the host under qemu-aarch64-static"
host_tests aarch64-tests -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake -DBSP_TESTS=ON
echo "== fuzzing kmsshow's JPEG path (clang, libFuzzer, ASan + UBSan), two minutes"
if build fuzz -DBSP_FUZZ=ON -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++; then
    corpus=$(mktemp -d)
    # An input that takes more than a few seconds fails the step like a crash; inputs may grow to
    # 64 KiB, room for files of a few thousand scans.
    build/fuzz/kmsshow/tests/kmsshow_fuzz -max_total_time=120 -timeout=5 -max_len=65536 \
        -artifact_prefix=build/fuzz/ "$corpus" kmsshow/tests/fuzz_seeds 2>&1 | tail -n 3
    record "fuzzing the JPEG path" "${PIPESTATUS[0]}"
    rm -rf "$corpus"
    echo "== fuzzing logoflash's confined conversion (clang, libFuzzer, ASan + UBSan), two minutes"
    corpus=$(mktemp -d)
    # Each input is read in the confined child as on the board: the library crashing or spinning
    # there is the reader's failure, told as such; the updater's own crash or hang fails the
    # step. A blocked reader is killed after 90 s, so an input may take up to that.
    build/fuzz/logoflash/tests/logoflash_fuzz -max_total_time=120 -timeout=100 -max_len=4096 \
        -artifact_prefix=build/fuzz/ "$corpus" logoflash/tests/fuzz_seeds logoflash/tests/hostile \
        2>&1 | tail -n 3
    record "fuzzing logoflash's confined conversion" "${PIPESTATUS[0]}"
    rm -rf "$corpus"
else
    record "build fuzz" 1
fi

echo "== the board runner against stand-in QEMU programs"
runner_tests

# Checks a script prints as PASS and FAIL lines, under the scenarios' limit.
counted_checks() { # name, command...
    local out status name=$1
    shift
    run_limited "$scenario_limit" "$@"
    echo "$out"
    tally "$name" "$scenario_limit" '^PASS ' '^FAIL '
}

# The packages' own autopkgtest (debian/tests/smoke) on the unpacked arm64 packages, each program
# started through qemu-aarch64-static: this machine has no binfmt_misc.
smoke_test() {
    local bin program
    bin=$(mktemp -d)
    for program in kmsshow logoflash; do
        printf '#!/bin/sh\nexec qemu-aarch64-static %s "$@"\n' \
            "$top/build/package/root/usr/bin/$program" >"$bin/$program"
        chmod +x "$bin/$program"
    done
    PATH="$bin:$PATH" SMOKE_ROOT="$top/build/package/root" sh debian/tests/smoke
    record "the packages' smoke test (debian/tests/smoke)" $?
    rm -rf "$bin"
}

# The packages are what the board gets, so the scenarios take the programs and the module from
# them; when the packages could not be made, they take the cross build's.
packaged_programs() {
    echo "== Debian packages (cross, arm64), lintian --pedantic, and the module built by DKMS"
    if ! bash scripts/package.sh; then
        record "packages built, lintian reports no error and no warning" 1
        return
    fi
    record "packages built, lintian reports no error and no warning" 0
    aarch64-linux-gnu-nm build/package/src/obj-aarch64-linux-gnu/kmsshow/kmsshow |
        grep ' jsimd_idct_islow_neon$' >/dev/null
    record "the packaged kmsshow decodes with libjpeg-turbo's NEON code" $?
    counted_checks "the DKMS build" bash scripts/dkms-check.sh
    # A distribution's own jpeg8 libjpeg (here the one the package build made) takes the bundled
    # build's place; a libjpeg of another interface is refused when the build is configured.
    rm -rf build/system-jpeg8 build/system-jpeg62
    build system-jpeg8 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake -DBSP_SYSTEM_JPEG8=ON \
        -DCMAKE_PREFIX_PATH="$top/build/package/src/obj-aarch64-linux-gnu/jpeg8" >/dev/null &&
        [ ! -e build/system-jpeg8/jpeg8 ]
    record "the board build takes a system jpeg8 libjpeg in place of its own" $?
    ! cmake -S . -B build/system-jpeg62 -DBSP_TESTS=OFF -DBSP_SYSTEM_JPEG8=ON \
        >build/system-jpeg62.log 2>&1 &&
        grep -q '/usr/include/jpeglib.h is not the libjpeg version-8 interface' build/system-jpeg62.log
    record "a system libjpeg of version 6.2 is refused" $?
    smoke_test
    export BSP_BOARD_PROGRAMS=build/package/root/usr/bin
    [ -f build/package/dkms/qz_config.ko ] && export BSP_DKMS_MODULE=build/package/dkms/qz_config.ko
}

echo "== board build"
if build aarch64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake; then
    file build/aarch64/kmsshow/kmsshow | grep -q 'statically linked'
    record "kmsshow for the board is one static executable" $?
    packaged_programs
    for scenario in board/scenarios/[!_]*.py; do
        [ -e "$scenario" ] || continue
        scenario=$(basename "$scenario" .py)
        echo "== board ($suite_kernel): $scenario"
        board_scenario "board.scenarios.$scenario" "$suite_kernel"
    done
    # The second kernel: the module built against its headers, and its DRM driving the panel.
    # The DKMS build is the first kernel's, so it is not loaded there.
    if [ "$suite_kernel" = 6.1 ]; then
        for scenario in qz_config kmsshow_colours; do
            echo "== board (6.12): $scenario"
            BSP_DKMS_MODULE= board_scenario "board.scenarios.$scenario" 6.12
        done
    fi
else
    record "build aarch64" 1
fi

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
