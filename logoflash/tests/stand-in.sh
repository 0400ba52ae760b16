#!/bin/sh
# Stands in for the board's tools in the host tests; installed under each tool's name (blkid,
# mount, umount, losetup, cp, sync, fsck.fat) and as "pwned", which nothing may ever start. Every call is
# logged to $STAND_IN_LOG as the tool's name followed by each argument in brackets, so that the
# tests see exactly where one argument ends. The tests choose the answers through STAND_IN_*.
tool=${0##*/}
{
    printf '%s' "$tool"
    for argument; do printf ' [%s]' "$argument"; done
    printf '\n'
} >>"$STAND_IN_LOG"

last=
for argument; do last=$argument; done
# logoflash's PATH holds the stand-ins alone; the stand-ins themselves use the host's tools.
PATH=/usr/sbin:/usr/bin:/sbin:/bin

# Once unmounted, the partition's files reach the medium as STAND_IN_MEDIUM has it: empty as
# they are, "lost" not at all (the medium keeps what it held), "absent" or "dirty" as medium.sh
# makes it; with "-once" after it, only the first unmount is so and later ones write the files
# as they are.
write_medium() {
    state=$STAND_IN_MEDIUM
    case $state in
    *-once)
        if [ -e "$STAND_IN_LOG.medium" ]; then state=; else state=${state%-once}; fi
        : >"$STAND_IN_LOG.medium"
        ;;
    esac
    [ "$state" = lost ] && return
    sh "$STAND_IN_MEDIUM_TOOL" "$STAND_IN_PARTITION" "$LOGOFLASH_TEST_DEVICE" "$STAND_IN_FAT" \
        "$state"
}

case $tool in
blkid)
    printf '%s' "$STAND_IN_BLKID"
    ;;
mount)
    # A mount that works binds the test's partition folder on the mount point.
    if [ "$1" = -t ]; then fails=$STAND_IN_LOOP_MOUNT_FAILS; else fails=$STAND_IN_DIRECT_MOUNT_FAILS; fi
    if [ -n "$fails" ]; then
        echo "mount: $last: wrong fs type, bad option, bad superblock." >&2
        exit 32
    fi
    exec /bin/mount --bind "$STAND_IN_PARTITION" "$last"
    ;;
umount)
    # A leftover mount that only the test's mount table lists goes with its line, unless the
    # test makes it stay; a mount the stand-in mount really made is unmounted.
    if [ -n "$LOGOFLASH_TEST_MOUNTINFO" ] &&
        [ "$(grep -c ' /mnt ' /proc/self/mountinfo)" -le "$STAND_IN_MNT_MOUNTS" ]; then
        if [ -n "$STAND_IN_UMOUNT_FAILS" ]; then
            echo "umount: /mnt: target is busy." >&2
            exit 32
        fi
        grep -v ' /mnt ' "$LOGOFLASH_TEST_MOUNTINFO" >"$LOGOFLASH_TEST_MOUNTINFO.left"
        mv "$LOGOFLASH_TEST_MOUNTINFO.left" "$LOGOFLASH_TEST_MOUNTINFO"
        exit 0
    fi
    # The update's own unmount fails while the test keeps /mnt busy: STAND_IN_UMOUNT_BUSY
    # times, or "always".
    if [ -n "$STAND_IN_UMOUNT_BUSY" ]; then
        echo >>"$STAND_IN_LOG.busy"
        if [ "$STAND_IN_UMOUNT_BUSY" = always ] ||
            [ "$(wc -l <"$STAND_IN_LOG.busy")" -le "$STAND_IN_UMOUNT_BUSY" ]; then
            echo "umount: /mnt: target is busy." >&2
            exit 32
        fi
    fi
    /bin/umount "$@" || exit
    write_medium
    ;;
losetup)
    case $1 in
    -d) ;;
    -f)
        if [ "$2" != --show ]; then
            echo /dev/loop3
        elif [ -n "$STAND_IN_ATTACH_FAILS" ]; then
            echo "losetup: $last: failed to set up loop device: No such device" >&2
            exit 1
        elif [ -n "$STAND_IN_ATTACH_SILENT" ]; then
            exit 0
        else
            echo /dev/loop7
        fi
        ;;
    esac
    ;;
cp)
    # A copy that fails part way, as on a full partition, leaves a part of the file behind.
    if [ -n "$STAND_IN_CP_FAILS" ]; then
        head -c 100 /run/bootlogo.bmp >"$last"
        echo "cp: error writing '$last': No space left on device" >&2
        exit 1
    fi
    # One that reports success on a part of the file, as a tool that lost writes would.
    if [ -n "$STAND_IN_CP_SHORT" ]; then
        head -c 100 /run/bootlogo.bmp >"$last"
        exit 0
    fi
    exec /bin/cp "$@"
    ;;
fsck.fat)
    # STAND_IN_FSCK names the partition's damage: "repairable" until a repair (-a) has run,
    # which drops the bootlogo.new that -d names and saves lost chains as fsck.fat does, here
    # the files of STAND_IN_SALVAGED;
    # "unrepairable" for good. Unset, the partition is clean.
    repaired=$STAND_IN_LOG.repaired
    case $STAND_IN_FSCK in
    repairable)
        if [ "$1" = -a ]; then
            echo "Dirty bit is set. Fs was not properly unmounted and some data may be corrupt."
            rm -f "$STAND_IN_PARTITION/bootlogo.new"
            find "$STAND_IN_SALVAGED" -type f -exec cp {} "$STAND_IN_PARTITION/" \;
            : >"$repaired"
            exit 1
        fi
        [ -e "$repaired" ] || exit 1
        ;;
    unrepairable)
        [ "$1" = -a ] && echo "Logical sector size is zero."
        exit 1
        ;;
    esac
    # Otherwise the medium is checked, or repaired, for real.
    case $1 in
    -n) fsck.fat -n "$LOGOFLASH_TEST_DEVICE" >/dev/null 2>&1; exit ;;
    -a) fsck.fat -a -w "$LOGOFLASH_TEST_DEVICE" >/dev/null 2>&1 || true ;;
    esac
    ;;
esac
exit 0
