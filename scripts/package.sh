#!/usr/bin/env bash
# Builds the Debian packages for the board (dpkg-buildpackage -aarm64 -b, a cross build) from a
# copy of the git tree in build/package/src, checks them with lintian --pedantic, and unpacks
# them into build/package/root, whose usr/bin holds the packaged programs and usr/src the
# module's DKMS sources. Prints the packages with their sizes and lintian's output; fails when
# the build fails or lintian reports an error or a warning.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
out=$top/build/package

rm -rf "$out"
mkdir -p "$out/src" "$out/root"
# Tracked and new files as they are in the working tree, nothing ignored; libjpeg-turbo's
# source (unpacked by scripts/setup.sh) is reached through deps/.
git -C "$top" ls-files -z --cached --others --exclude-standard -- . ':!deps' |
    (cd "$top" && tar --null -T - -cf -) | tar -xf - -C "$out/src"
ln -s "$(realpath "$top/deps")" "$out/src/deps"

start=$SECONDS
(cd "$out/src" &&
    DEB_BUILD_OPTIONS="parallel=$(nproc)" dpkg-buildpackage -aarm64 -b -us -uc) \
    >"$out/build.log" 2>&1 || {
    tail -n 40 "$out/build.log"
    echo "package build failed; the whole log is $out/build.log" >&2
    exit 1
}
echo "packages built in $((SECONDS - start)) s"

for deb in "$out"/*.deb; do
    case $deb in *-dbgsym_*) ;; *) dpkg-deb -x "$deb" "$out/root" ;; esac
    printf '%-40s %8s bytes, installed %s KiB\n' "$(basename "$deb")" "$(stat -c %s "$deb")" \
        "$(dpkg-deb -f "$deb" Installed-Size)"
done

echo "lintian --pedantic:"
lintian --pedantic --fail-on error,warning "$out"/*.changes
