#!/usr/bin/env bash
# Builds qz_config inside Debian's linux-source-6.1 for arm64, dropped into the
# tree the way a board kernel build carries it, and shows that the result is an
# in-tree module with the tree's vermagic that carries the tree's .config.
# Slow (source download and modules_prepare), so it is not part of .ci/run.
#
#   qz_config/tests/intree.sh [work folder, default build/intree of this tree]
set -euo pipefail

module_src=$(cd "$(dirname "$0")/.." && pwd)
work=${1:-$(dirname "$module_src")/build/intree}
tree=$work/linux-source-6.1
make_arm64=(make -C "$tree" -j"$(nproc)" ARCH=arm64 CROSS_COMPILE=aarch64-linux-gnu-)

# The source package holds one tarball; it is unpacked once and reused.
unpack_source() {
	[ -f "$tree/Makefile" ] && return
	mkdir -p "$work"
	(cd "$work" && apt-get download linux-source-6.1)
	dpkg-deb --fsys-tarfile "$work"/linux-source-6.1_*_all.deb |
		tar -xO ./usr/src/linux-source-6.1.tar.xz | tar -xJ -C "$work"
}

# drivers/misc/qz_config with its Kconfig entry and Makefile line; the lines
# are added once, the module's files are replaced on every run.
drop_in_module() {
	local dest=$tree/drivers/misc/qz_config

	rm -rf "$dest"
	mkdir -p "$dest"
	cp "$module_src"/{Kbuild,Kconfig,mkdata.sh,qz_config.h,qz_config_proc.c} "$dest"
	grep -qx 'source "drivers/misc/qz_config/Kconfig"' "$tree/drivers/misc/Kconfig" ||
		echo 'source "drivers/misc/qz_config/Kconfig"' >>"$tree/drivers/misc/Kconfig"
	grep -qx 'obj-$(CONFIG_QZ_CONFIG)	+= qz_config/' "$tree/drivers/misc/Makefile" ||
		echo 'obj-$(CONFIG_QZ_CONFIG)	+= qz_config/' >>"$tree/drivers/misc/Makefile"
}

configure_tree() {
	"${make_arm64[@]}" defconfig
	sed -i 's/^# CONFIG_QZ_CONFIG is not set$/CONFIG_QZ_CONFIG=m/' "$tree/.config"
	"${make_arm64[@]}" olddefconfig
	grep -x CONFIG_QZ_CONFIG=m "$tree/.config"
}

build_module() {
	"${make_arm64[@]}" modules_prepare
	"${make_arm64[@]}" drivers/misc/qz_config/qz_config.ko
}

# The module must say it is in-tree, and its stream must unpack to the
# tree's configuration as it stood when the module was built.
check_module() {
	local ko=$tree/drivers/misc/qz_config/qz_config.ko

	echo "modinfo $ko:"
	modinfo "$ko" | grep -E '^(intree|vermagic|name|license):'
	[ "$(modinfo -F intree "$ko")" = Y ]
	[ "$(modinfo -F name "$ko")" = qz_config ]
	zcat "$tree/drivers/misc/qz_config/qz_config_data.gz" | cmp - "$tree/.config"
	echo "stream: $(stat -c %s "$tree/drivers/misc/qz_config/qz_config_data.gz") bytes," \
		"text: $(stat -c %s "$tree/.config") bytes, $(wc -l <"$tree/.config") lines"
	echo "in-tree build: OK"
}

unpack_source
drop_in_module
configure_tree
build_module
check_module
