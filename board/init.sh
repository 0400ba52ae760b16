#!/bin/sh
# /init of the emulated board: brings up the kernel's file systems and the modules, mounts the
# host's shared folder on /host and then serves the host's requests (see machine.py):
# the host writes /host/.board/N.sh and sends the line "N" on the serial console; this runs the
# script and leaves N.out, N.err and, last, N.status (its exit status and a line feed) beside it.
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

# Runs request $1 with no standard input, so that the script cannot read the requests that
# follow it. The redirections are made inside the subshell: the shell's own report of a script
# ended by a signal ("Aborted") then goes to the console, not into the script's standard error.
# Under emulation every process costs tens of milliseconds, so the agent starts no other: the
# status comes last, by the shell's echo in one write that ends with a line feed.
serve_request() {
	(exec sh ".board/$1.sh" </dev/null >".board/$1.out" 2>".board/$1.err")
	echo $? >".board/$1.status"
}

# Scripts run with the host folder as their working directory.
serve_requests() {
	cd /host || return
	: >.board/ready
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
