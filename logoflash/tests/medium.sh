#!/bin/sh
# Writes the medium of the host tests' partition: the files at the top of the partition folder
# as a FAT, made by mkfs.fat and filled by mtools, in the file that stands in for the
# partition's device node, which logoflash reads back.
#   medium.sh FOLDER DEVICE BITS [STATE]
# BITS is 12, 16 or 32. STATE is empty for the folder as it is, "absent" for a FAT without
# bootlogo.bmp, "dirty" for the folder's files with the FAT's dirty bit set, which fsck.fat -n
# finds unclean.
set -e
folder=$1
device=$2
bits=$3
state=$4
PATH=/usr/sbin:/usr/bin:/sbin:/bin
# Sizes in KiB and sectors per cluster: each the least that holds its type's count of clusters
# and a logo of the tests (small.jpg's logo takes 1.1 MB).
case $bits in
12) size=8192 cluster=4 ;;
16) size=32768 cluster=4 ;;
32) size=40960 cluster=1 ;;
*) echo "medium.sh: no FAT$bits" >&2 && exit 1 ;;
esac
rm -f "$device"
mkfs.fat -C -F "$bits" -s "$cluster" -S 512 "$device" "$size" >/dev/null
for file in "$folder"/*; do
    [ -f "$file" ] || continue
    [ "$state" = absent ] && [ "${file##*/}" = bootlogo.bmp ] && continue
    MTOOLS_SKIP_CHECK=1 mcopy -i "$device" "$file" ::
done
if [ "$state" = dirty ]; then
    # The boot sector's state byte: offset 37 on FAT12 and FAT16, 65 on FAT32.
    at=37
    [ "$bits" = 32 ] && at=65
    printf '\001' | dd of="$device" bs=1 seek=$at conv=notrunc 2>/dev/null
fi
