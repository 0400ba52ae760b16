#!/bin/sh
# /init of the emulated board: brings up the kernel's file systems and the modules, mounts the
# host's shared folder on /host and then serves the host's requests (see board.py):
# the host writes /host/.board/N.sh and sends the line "N" on the serial console; this runs the
# script and leaves N.out, N.err and, last, N.status beside it.
export PATH=/host/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root

mount_kernel_file_systems() {
	mount -t devtmpfs devtmpfs /dev
	mount -t proc proc /proc
	mount -t sysfs sysfs /sys
	mount -t debugfs debugfs /sys/kernel/debug
	mount -t tmpfs tmpfs /run
	mount -t tmpfs tmpfs /tmp
}

# /etc/board/modules lists the modules in dependency order, one path a line.
load_modules() {
	while read -r module; do
		insmod "$module" || echo "board: insmod $module failed"
	done </etc/board/modules
}

mount_host_folder() {
	mount -t 9p -o trans=virtio,version=9p2000.L,msize=512000 host /host
}

# Runs request $1 with the host folder as working directory and no standard input, so that the
# script cannot read the requests that follow it. The output is collected in the guest's memory
# first and copied when the script has ended; the status file comes last and appears by a
# rename, so the host never reads a half-written result.
serve_request() {
	ctl=/host/.board
	work=/tmp/board/$1
	mkdir -p "$work"
	(cd /host && exec sh "$ctl/$1.sh") </dev/null >"$work/out" 2>"$work/err"
	echo $? >"$work/status"
	cp "$work/out" "$ctl/$1.out"
	cp "$work/err" "$ctl/$1.err"
	cp "$work/status" "$ctl/$1.status.part"
	mv "$ctl/$1.status.part" "$ctl/$1.status"
	rm -r "$work"
}

serve_requests() {
	: >/host/.board/ready
	echo "board: ready"
	while read -r request; do
		case $request in
		[0-9]*) serve_request "$request" ;;
		esac
	done
}

# Without the host folder no request can be served: ending the board at once lets the host
# report it instead of waiting for a readiness that never comes.
mount_kernel_file_systems
load_modules
if mount_host_folder; then
	serve_requests
else
	echo "board: cannot mount the host folder"
fi
poweroff -f
