#!/usr/bin/env bash
# Builds the emulated board's bootloader: U-Boot for qemu_arm64 from Debian trixie's u-boot
# source package (bookworm's has no video driver for QEMU), with the options and environment in
# uboot/, cross-compiled with aarch64-linux-gnu-gcc. Leaves in cache/u-boot/:
#   <hash>/u-boot.bin   the firmware, for qemu-system-aarch64 -bios; <hash> is a hash of
#                       everything the build was made from besides the source package, so that
#                       checkouts that share the cache each boot the U-Boot of their own uboot/
#   <hash>/source       the source version it was built from
#   downloads/          the source package's files
# Safe to run again: while <hash>/u-boot.bin is there, nothing is fetched or built.
# `uboot.sh --image` prints the path of <hash>/u-boot.bin for uboot/ as it is now, built or not.
set -euo pipefail
shopt -s inherit_errexit nullglob
board=$(cd "$(dirname "$0")" && pwd)
inputs=$board/uboot
out=$board/cache/u-boot
downloads=$out/downloads
apt_dir=$out/apt

# trixie is known to apt only through this private configuration: the machine's own apt never
# sees trixie's sources, so no trixie package becomes installable and `apt-get source` of any
# package still takes bookworm's.
trixie_apt() {
    local tool=$1
    shift
    "$tool" -o Dir::Etc::SourceList=/dev/null -o Dir::Etc::SourceParts="$apt_dir/sources.list.d" \
        -o Dir::State::Lists="$apt_dir/lists" -o Dir::Cache="$apt_dir/cache" \
        -o APT::Sandbox::User=root "$@"
}

update_trixie_sources() {
    mkdir -p "$apt_dir/sources.list.d" "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
    cat >"$apt_dir/sources.list.d/trixie-src.sources" <<'EOF'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: trixie
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
    trixie_apt apt-get update -qq >&2
}

# Everything the build is made from besides the source package: a change to any of these builds
# again.
inputs_hash() {
    cat "$0" "$inputs"/qemu_arm64.config "$inputs"/panel.env "$inputs"/*.patch |
        sha256sum | cut -d' ' -f1
}

# Downloads the source package's tarballs, each checked against the hash in trixie's signed
# Sources index. The .dsc and the upstream signature are left out: the index vouches for the
# tarballs, and the archive proxy of these machines answers 404 for a .dsc whose name holds a
# '+'.
# Prints the source version.
fetch_source() {
    update_trixie_sources
    local version
    version=$(trixie_apt apt-cache showsrc --only-source u-boot | sed -n 's/^Version: //p' | head -n1)
    case $version in
    2025.01-*) ;;
    *)
        echo "uboot.sh: trixie's u-boot is '$version'; uboot/ is made for 2025.01" >&2
        return 1
        ;;
    esac
    mkdir -p "$downloads"
    rm -f "$downloads"/*
    local uri name size hash
    trixie_apt apt-get --print-uris source "u-boot=$version" |
        sed -n "s/^'\([^']*\)' \([^ ]*\) \([0-9]*\) \(SHA256:[0-9a-f]*\)$/\1 \2 \3 \4/p" |
        while read -r uri name size hash; do
            [[ $name == *.dsc || $name == *.asc ]] && continue
            trixie_apt /usr/lib/apt/apt-helper download-file "$uri" "$downloads/$name" "$hash" >&2
        done
    echo "$version" >"$downloads/version"
    echo "$version"
}

# Unpacks the source the way dpkg-source does for a 3.0 (quilt) package: the upstream tarball,
# Debian's folder over it, Debian's patches in their order; then this board's patches and its
# environment file.
unpack_source() {
    local src=$1
    rm -rf "$src"
    mkdir -p "$src"
    tar -xf "$downloads"/u-boot_*.orig.tar.* -C "$src" --strip-components=1
    tar -xf "$downloads"/u-boot_*.debian.tar.* -C "$src"
    local patch
    while read -r patch; do
        [ -n "$patch" ] && [[ $patch != \#* ]] || continue
        patch -d "$src" -p1 -s --no-backup-if-mismatch <"$src/debian/patches/$patch"
    done <"$src/debian/patches/series"
    for patch in "$inputs"/*.patch; do
        patch -d "$src" -p1 -s --no-backup-if-mismatch <"$patch"
    done
    cp "$inputs/panel.env" "$src/board/emulation/qemu-arm/panel.env"
}

# qemu_arm64_defconfig with uboot/qemu_arm64.config merged over it; every line of that file must
# have survived Kconfig's dependency resolution.
configure() {
    local src=$1 build=$2
    make -C "$src" O="$build" CROSS_COMPILE=aarch64-linux-gnu- qemu_arm64_defconfig >/dev/null
    (cd "$build" && "$src/scripts/kconfig/merge_config.sh" -m .config "$inputs/qemu_arm64.config") \
        >/dev/null
    make -C "$src" O="$build" CROSS_COMPILE=aarch64-linux-gnu- olddefconfig >/dev/null
    local line missing=0
    while read -r line; do
        [[ $line == CONFIG_* || $line == "# CONFIG_"* ]] || continue
        if ! grep -qxF "$line" "$build/.config"; then
            echo "uboot.sh: Kconfig did not take: $line" >&2
            missing=1
        fi
    done <"$inputs/qemu_arm64.config"
    return "$missing"
}

main() {
    local keyed
    keyed=$out/$(inputs_hash)
    if [ "${1:-}" = --image ]; then
        echo "$keyed/u-boot.bin"
        return 0
    fi
    if [ -f "$keyed/u-boot.bin" ]; then
        echo "U-Boot is current: $(cat "$keyed/source")"
        return 0
    fi
    local version
    if [ -f "$downloads/version" ]; then
        version=$(cat "$downloads/version")
    else
        version=$(fetch_source)
    fi
    echo "building U-Boot from trixie's u-boot $version"
    local src=$keyed/src build=$keyed/build
    mkdir -p "$keyed"
    unpack_source "$src"
    rm -rf "$build"
    configure "$src" "$build"
    make -C "$src" O="$build" CROSS_COMPILE=aarch64-linux-gnu- -j"$(nproc)" -s u-boot.bin
    echo "u-boot $version" >"$keyed/source"
    # Renamed into place whole: a board that starts meanwhile finds no image or the whole one.
    cp "$build/u-boot.bin" "$keyed/u-boot.bin.part"
    mv "$keyed/u-boot.bin.part" "$keyed/u-boot.bin"
    rm -rf "$src" "$build"
    echo "U-Boot in $keyed/u-boot.bin"
}

main "$@"
