#!/usr/bin/env bash
# Fetches and unpacks everything the emulated board is made of, from Debian's packages by name,
# for the kernel BSP_KERNEL names (6.1, the default, or 6.12):
#   cache/debs/                    the downloaded packages
#   cache/root/                    the guest's userland: busybox, libc, util-linux tools,
#                                  FreeImage's closure
#   cache/dosfstools/              dosfstools, for its fsck.fat in the guest
#   cache/peers/                   the board benchmark's peers: djpeg and ImageMagick's convert
#                                  with their closures
#   cache/kernels/<kernel>/kernel/ the arm64 kernel image and its modules (boot/,
#                                  lib/modules/<abi>/)
#   cache/kernels/<kernel>/linux-headers  the arm64 kernel headers, ready for out-of-tree modules
#   cache/kernels/<kernel>/kernel.config  the kernel's build configuration
#   cache/kernels/<kernel>/abi     the kernel ABI that was resolved, e.g. 6.1.0-59-arm64
# Each kernel has its own folder, so both can be fetched and used side by side. Safe to run
# again: a package already downloaded is not fetched again, a folder whose packages have not
# changed is not unpacked again.
set -euo pipefail
board=$(cd "$(dirname "$0")" && pwd)
cache=$board/cache
debs=$cache/debs
mkdir -p "$debs"

kernel=${BSP_KERNEL:-6.1}
# The metapackage that follows each kernel line's current ABI.
case $kernel in
6.1) metapackage=linux-image-arm64 ;;
6.12) metapackage=linux-image-6.12-arm64 ;;
*)
    echo "fetch.sh: no kernel $kernel (BSP_KERNEL is 6.1 or 6.12)" >&2
    exit 1
    ;;
esac
kernel_dir=$cache/kernels/$kernel

# The kernel metapackage names the current ABI; following it keeps the board on the kernel that
# the archive serves today, and the headers match that kernel by construction.
resolve_abi() {
    apt-cache depends "$metapackage:arm64" |
        sed -n 's/^ *Depends: linux-image-\(.*-arm64\):arm64$/\1/p' | head -n1
}

# Sets the array `files` to the .deb file names of the named packages (their candidate versions),
# downloading those not yet in cache/debs whole (an interrupted download leaves a short file).
# apt-get names a file by package, version (epoch colon as %3a) and architecture.
download() {
    local stanzas
    stanzas=$(apt-cache show --no-all-versions "$@" |
        awk '/^Package:/ {p = $2} /^Version:/ {v = $2} /^Architecture:/ {a = $2}
             /^Size:/ {s = $2} /^$/ && p != "" {print p, v, a, s; p = ""}
             END {if (p != "") print p, v, a, s}')
    files=()
    local missing=() name version arch size file
    while read -r name version arch size; do
        file="${name}_${version/:/%3a}_${arch}.deb"
        files+=("$file")
        if [ "$(stat -c %s "$debs/$file" 2>/dev/null)" != "$size" ]; then
            missing+=("$name:$arch=$version")
        fi
    done <<<"$stanzas"
    if [ ${#files[@]} -ne $# ]; then
        echo "fetch.sh: found ${#files[@]} of the $# packages $*" >&2
        return 1
    fi
    if [ ${#missing[@]} -gt 0 ]; then
        (cd "$debs" && apt-get download -o APT::Sandbox::User=root "${missing[@]}")
    fi
}

# Unpacks the given .deb files into one folder, replacing it when the set of packages changed.
unpack() {
    local dest=$1
    shift
    local manifest
    manifest=$(printf '%s\n' "$@" | sort)
    if [ -f "$dest/.debs" ] && [ "$(cat "$dest/.debs")" = "$manifest" ]; then
        return 0
    fi
    rm -rf "$dest.new"
    mkdir -p "$dest.new"
    local file
    for file in "$@"; do
        dpkg-deb -x "$debs/$file" "$dest.new"
    done
    printf '%s\n' "$manifest" >"$dest.new/.debs"
    rm -rf "$dest"
    mv "$dest.new" "$dest"
}

# Package names of FreeImage and everything it depends on, so that a program linked dynamically
# against it (and the C++ runtime) runs in the guest.
freeimage_closure() {
    apt-cache depends --recurse --no-recommends --no-suggests --no-conflicts --no-breaks \
        --no-replaces --no-enhances libfreeimage3:arm64 libstdc++6:arm64 libgcc-s1:arm64 |
        grep -E '^[a-z0-9][^ ]*:arm64$' | sort -u
}

# The arm64 headers' Makefile includes the -common headers by an absolute path below /usr/src;
# pointing it into the unpacked folder makes the tree usable where it lies.
prepare_headers() {
    local abi=$1
    local common=${abi%-arm64}-common
    local root=$kernel_dir/headers
    local makefile=$root/usr/src/linux-headers-$abi/Makefile
    sed -i "s|^include .*/linux-headers-$common/|include $root/usr/src/linux-headers-$common/|" \
        "$makefile"
    grep -q "^include $root/" "$makefile"
    ln -sfn "headers/usr/src/linux-headers-$abi" "$kernel_dir/linux-headers"
}

# The amd64 build tools that the arm64 headers name (linux-kbuild-6.1, linux-kbuild-6.12.x).
resolve_kbuild() {
    apt-cache depends "linux-headers-$1:arm64" |
        sed -n 's/^ *Depends: \(linux-kbuild-[^:]*\):arm64$/\1/p' | head -n1
}

main() {
    local abi
    abi=$(resolve_abi)
    if [ -z "$abi" ]; then
        echo "fetch.sh: cannot resolve the kernel ABI from $metapackage:arm64" >&2
        return 1
    fi
    echo "board kernel $kernel, ABI: $abi"
    local version=${abi%-arm64}
    local kbuild
    kbuild=$(resolve_kbuild "$abi")
    if [ -z "$kbuild" ]; then
        echo "fetch.sh: linux-headers-$abi:arm64 names no linux-kbuild package" >&2
        return 1
    fi

    mkdir -p "$kernel_dir"
    download "linux-image-$abi:arm64"
    unpack "$kernel_dir/kernel" "${files[@]}"
    # The package leaves the module index to its install script; the initramfs builder needs it.
    [ -f "$kernel_dir/kernel/lib/modules/$abi/modules.dep" ] ||
        depmod -b "$kernel_dir/kernel" "$abi"
    cp "$kernel_dir/kernel/boot/config-$abi" "$kernel_dir/kernel.config"

    download "linux-headers-$abi:arm64" "linux-headers-$version-common" "$kbuild:amd64"
    unpack "$kernel_dir/headers" "${files[@]}"
    prepare_headers "$abi"

    # util-linux's blkid, mount, umount and losetup (busybox's lack PARTLABEL, --show and
    # --sector-size) with the libraries they link, and the dynamic busybox, whose shell finds
    # those tools through PATH instead of its own applets.
    local userland
    userland=$( (printf '%s\n' busybox:arm64 util-linux:arm64 mount:arm64 libblkid1:arm64 \
        libmount1:arm64 libsmartcols1:arm64 libselinux1:arm64 libpcre2-8-0:arm64
        freeimage_closure) | sort -u)
    download $userland
    unpack "$cache/root" "${files[@]}"

    # fsck.fat, with which logoflash checks and mends the boot partition; it needs only libc.
    download dosfstools:arm64
    unpack "$cache/dosfstools" "${files[@]}"

    # The programs the board benchmark (scripts/bench-board.py) measures ours against, as
    # Debian builds them for arm64: djpeg and ImageMagick, which with its configuration (all)
    # and its libraries is too large for the initramfs and is copied in only for the benchmark.
    local peers
    peers=$( (echo imagemagick-6-common
        apt-cache depends --recurse --no-recommends --no-suggests --no-conflicts --no-breaks \
            --no-replaces --no-enhances libjpeg-turbo-progs:arm64 imagemagick-6.q16:arm64 |
            grep -E '^[a-z0-9][^ ]*:arm64$') | sort -u)
    download $peers
    unpack "$cache/peers" "${files[@]}"

    echo "$abi" >"$kernel_dir/abi"
    echo "board files in $cache (kernel $kernel in $kernel_dir)"
}

main "$@"
