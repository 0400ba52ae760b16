#!/usr/bin/env bash
# Builds the three builds (host, host with ASan+UBSan, board) and runs every test: the host tests
# in both host builds, then each scenario on the emulated board. Ends with "N passed, N failed".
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

# Each PASS or FAIL line of a check script counts once; a script that fails without saying so
# counts as one failure.
counted_checks() { # command...
    local out status
    out=$("$@" 2>&1)
    status=$?
    echo "$out"
    local p f
    p=$(echo "$out" | grep -c '^PASS ')
    f=$(echo "$out" | grep -c '^FAIL ')
    passed=$((passed + p))
    failed=$((failed + f))
    if [ "$status" -ne 0 ] && [ "$f" -eq 0 ]; then record "$*" 1; fi
}

board_scenario() { # script
    counted_checks python3 "$1"
}

echo "== formatting"
files=$(git ls-files '*.cpp' '*.h' | grep -v '^qz_config/')
clang-format --dry-run -Werror $files
record "clang-format" $?

echo "== host build and tests"
host_tests host
echo "== host tests under AddressSanitizer and UndefinedBehaviorSanitizer"
host_tests asan -DBSP_SANITIZE=ON
echo "== fuzzing the JPEG path (clang, libFuzzer, ASan + UBSan), two minutes"
if build fuzz -DBSP_FUZZ=ON -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++; then
    corpus=$(mktemp -d)
    build/fuzz/kmsshow/tests/kmsshow_fuzz -max_total_time=120 -artifact_prefix=build/fuzz/ \
        "$corpus" kmsshow/tests/fuzz_seeds 2>&1 | tail -n 3
    record "fuzzing the JPEG path" "${PIPESTATUS[0]}"
    rm -rf "$corpus"
else
    record "build fuzz" 1
fi

echo "== board build"
if build aarch64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake; then
    file build/aarch64/kmsshow/kmsshow | grep -q 'statically linked'
    record "kmsshow for the board is one static executable" $?
    for scenario in board/scenarios/*.py; do
        [ -e "$scenario" ] || continue
        echo "== board: $scenario"
        board_scenario "$scenario"
    done
else
    record "build aarch64" 1
fi

echo "== Debian packages (cross, arm64), lintian --pedantic, and the module built by DKMS"
if bash scripts/package.sh; then
    record "packages built, lintian reports no error and no warning" 0
    aarch64-linux-gnu-nm build/package/src/obj-aarch64-linux-gnu/kmsshow/kmsshow |
        grep ' jsimd_idct_islow_neon$' >/dev/null
    record "the packaged kmsshow decodes with libjpeg-turbo's NEON code" $?
    counted_checks bash scripts/dkms-check.sh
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
else
    record "packages built, lintian reports no error and no warning" 1
fi

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
