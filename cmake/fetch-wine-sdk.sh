#!/bin/sh
# Unpacks Wine's Windows and C runtime headers and its PE import libraries
# (Debian's libwine-dev:i386) into DIR, the SDK of the clang-cl build:
#   sh cmake/fetch-wine-sdk.sh DIR
# Nothing is installed: the package is downloaded with apt-get download
# and unpacked with dpkg-deb -x.  Does nothing when DIR already holds it.
set -eu
dir=$1
if [ -f "$dir/complete" ]; then
	exit 0
fi
download=$(mktemp -d)
trap 'rm -rf "$download"' EXIT
(cd "$download" && apt-get download -q libwine-dev:i386) || {
	echo "fetch-wine-sdk.sh: apt-get download libwine-dev:i386 failed;" \
		"as root: dpkg --add-architecture i386 && apt-get update" >&2
	exit 1
}
rm -rf "$dir" && mkdir -p "$dir"
dpkg-deb -x "$download"/libwine-dev_*_i386.deb "$dir"
# The import libraries also under the names MSVC's linker looks for.
mkdir -p "$dir/lib"
for archive in "$dir"/usr/lib/i386-linux-gnu/wine/i386-windows/lib*.a; do
	name=$(basename "$archive" .a)
	ln -s "../usr/lib/i386-linux-gnu/wine/i386-windows/$name.a" "$dir/lib/${name#lib}.lib"
done
dpkg-deb -f "$download"/libwine-dev_*_i386.deb Version >"$dir/complete"
