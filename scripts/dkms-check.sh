#!/usr/bin/env bash
# Builds the module from the packaged DKMS sources (build/package/root/usr/src, made by
# scripts/package.sh) with dkms itself, in private dkms trees, cross for arm64 against the
# emulated board's kernel headers, and checks what a user of the module would see: that it is
# built for the board's kernel (modinfo) and carries the right configuration. Two builds:
#   board    - /boot/config-<abi> present (the board kernel's configuration, on a private
#              mount of /boot), as on the board; the module must carry that file;
#   no-boot  - no such file (a kernel tree without an installed image); the module must carry
#              the headers' .config.
# The module of the first build is left as build/package/dkms/qz_config.ko for the board.
# Prints a PASS or FAIL line for each check.
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

# The board's kernel (BSP_KERNEL, as for the board itself), as fetch.sh left it.
kernel=$top/board/cache/kernels/${BSP_KERNEL:-6.1}
abi=$(cat "$kernel/abi")
headers=$kernel/linux-headers
version=$(cat VERSION)
sources=$top/build/package/root/usr/src
work=$top/build/package/dkms
rm -rf "$work"

failed=0
check() { # name, status[, why]
    if [ "$2" -eq 0 ]; then
        echo "PASS $1"
    else
        echo "FAIL $1${3:+: $3}"
        failed=1
    fi
}

# Runs dkms add and build for the board's kernel in the private trees under $1.
dkms_build() { # tree
    local tree=$1
    mkdir -p "$tree/dkms" "$tree/install"
    dkms add -m qz_config -v "$version" --dkmstree "$tree/dkms" --sourcetree "$sources" &&
        ARCH=arm64 CROSS_COMPILE=aarch64-linux-gnu- \
            dkms build -m qz_config -v "$version" -k "$abi" -a arm64 \
            --kernelsourcedir "$headers" --dkmstree "$tree/dkms" --sourcetree "$sources" \
            --installtree "$tree/install"
}
export kernel abi headers version sources
export -f dkms_build
# dkms strips the module with the strip on the PATH; the host's cannot read an arm64 module.
mkdir -p "$work/bin"
ln -s "$(command -v aarch64-linux-gnu-strip)" "$work/bin/strip"
export PATH=$work/bin:$PATH

# True when the module file holds exactly the gzip stream that the build makes of the
# configuration file (gzip -n -6, as mkdata.sh does).
carries() { # module, configuration
    gzip -n -6 -c "$2" | python3 -c '
import sys
stream = sys.stdin.buffer.read()
sys.exit(0 if stream in open(sys.argv[1], "rb").read() else 1)' "$1"
}

built_module() { # tree
    echo "$1/dkms/qz_config/$version/$abi/arm64/module/qz_config.ko"
}

# Each build runs in a mount namespace of its own; dkms wants root, so an ordinary user is root
# in a user namespace of their own there. modinfo is where Debian keeps system tools.
export PATH=$PATH:/usr/sbin:/sbin
private=(unshare --mount)
[ "$(id -u)" -eq 0 ] || private=(unshare --user --map-root-user --mount)

# The board case: /boot/config-<abi> appears only inside this build's own mount namespace.
"${private[@]}" bash -c '
    mount -t tmpfs qz-boot /boot && cp "$kernel/kernel.config" "/boot/config-$abi" &&
        dkms_build "$1"' _ "$work/board" >"$work/board.log" 2>&1
check "DKMS builds the packaged module for $abi (arm64)" $? "see $work/board.log"
"${private[@]}" bash -c 'dkms_build "$1"' _ "$work/no-boot" >"$work/no-boot.log" 2>&1
check "DKMS builds it also without /boot/config-$abi" $? "see $work/no-boot.log"

module=$(built_module "$work/board")
module_no_boot=$(built_module "$work/no-boot")
if [ -f "$module" ] && [ -f "$module_no_boot" ]; then
    cp "$module" "$work/qz_config.ko"
    kernel_module=$(find "$kernel/kernel/lib/modules/$abi" -name loop.ko | head -n 1)
    want=$(modinfo -F vermagic "$kernel_module")
    got=$(modinfo -F vermagic "$module")
    [ "$got" = "$want" ]
    check "the DKMS module's vermagic is the board kernel's ($want)" $? "got '$got'"
    [ "$(modinfo -F name "$module")" = qz_config ]
    check "the DKMS module is named qz_config" $? "got '$(modinfo -F name "$module")'"
    carries "$module" "$kernel/kernel.config" && ! carries "$module" "$headers/.config"
    check "with /boot/config-$abi the module carries that file" $?
    carries "$module_no_boot" "$headers/.config" && ! carries "$module_no_boot" "$kernel/kernel.config"
    check "without it the module carries the headers' .config" $?
fi
exit "$failed"
