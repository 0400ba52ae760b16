#!/usr/bin/env bash
# Installs everything the builds, the tests and the emulated board need, on Debian bookworm, as
# root. Safe to run again: apt skips what is there, sources and downloads are fetched once.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)

export DEBIAN_FRONTEND=noninteractive

# Cross builds and the board's libraries come from the arm64 architecture; the jpeg8 build of
# libjpeg-turbo comes from Debian's source package.
dpkg --add-architecture arm64
if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    src=/etc/apt/sources.list.d/debian-src.sources
    [ -f "$src" ] || sed 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources >"$src"
else
    # An older machine lists its sources in the one-line format.
    src=/etc/apt/sources.list.d/debian-src.list
    [ -f "$src" ] || sed -n 's/^deb /deb-src /p' /etc/apt/sources.list >"$src"
fi
apt-get update

apt-get install -y --no-install-recommends \
    build-essential cmake ninja-build pkg-config nasm dpkg-dev file \
    clang clang-format libclang-rt-14-dev \
    googletest libgtest-dev libgmock-dev libgtest-dev:arm64 libgmock-dev:arm64 \
    libdrm-dev libdrm-dev:arm64 \
    libfreeimage-dev libfreeimage-dev:arm64 \
    gcc-aarch64-linux-gnu g++-aarch64-linux-gnu \
    qemu-user-static qemu-system-arm \
    python3 python3-pyflakes kmod dosfstools mtools \
    valgrind time
# The peer of scripts/bench-logoflash.py; the photographs of scripts/bench-board.py.
apt-get install -y --no-install-recommends imagemagick mate-backgrounds
# Kernel builds inside linux-source (qz_config/tests/intree.sh): unpacking and modules_prepare.
apt-get install -y --no-install-recommends xz-utils bc bison flex libssl-dev libelf-dev
# The Debian packages (scripts/package.sh) and the DKMS build of the module (scripts/dkms-check.sh).
apt-get install -y --no-install-recommends \
    debhelper dh-dkms dkms scdoc lintian crossbuild-essential-arm64 pkgconf:arm64
# pahole: modules built against the board's 6.12 kernel carry BTF.
apt-get install -y --no-install-recommends dwarves

# libjpeg-turbo's source, unpacked once into deps/ (not part of the tree).
mkdir -p "$top/deps"
if ! compgen -G "$top/deps/libjpeg-turbo-*/CMakeLists.txt" >/dev/null; then
    (cd "$top/deps" && apt-get source libjpeg-turbo)
fi

# Both board kernels (BSP_KERNEL), side by side in board/cache/kernels/.
for kernel in 6.1 6.12; do
    BSP_KERNEL=$kernel "$top/board/fetch.sh"
done
"$top/board/uboot.sh" # the board's bootloader, built once into board/cache/u-boot/

# Run as root in an ordinary user's clone, what this made in the tree belongs to that user: the
# tests then run as them, and their clone stays theirs to clean or remove.
owner=$(stat -c %u:%g "$top")
chown -R "$owner" "$top/deps" "$top/board/cache"
