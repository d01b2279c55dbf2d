# The package cases' checks: the man page and the Debian package.
# Sourced by tests/package/run.sh with the rest of checks/ (common.sh).

man_page_is_clean() {
	mandoc -Tlint doc/drv2h.1
}

debian_package() {
	rm -f "$release_build"/drv2h_*.deb
	(cd "$release_build" && cpack -G DEB)
	local deb
	deb=$(ls "$release_build"/drv2h_*_*.deb)
	dpkg-deb -c "$deb" | awk '{print $6}' | sort >"$work/deb.list"
	local f
	for f in ./usr/bin/drv2h ./usr/share/man/man1/drv2h.1.gz ./usr/share/doc/drv2h/copyright \
		./usr/share/doc/drv2h/changelog.gz ./usr/share/doc/drv2h/README.md \
		./usr/share/doc/drv2h/cmake.md ./usr/share/drv2h/run_drv2h.py \
		./usr/lib/cmake/drv2h/drv2hConfig.cmake; do
		grep -qx "$f" "$work/deb.list" || { echo "the package lacks $f"; return 1; }
	done
	dpkg-deb -x "$deb" "$work/deb"
	file "$work/deb/usr/bin/drv2h" | grep -q ", stripped"
	head -n 1 "$work/deb/usr/share/doc/drv2h/copyright" |
		grep -qx "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/"
	runs_on_the_example "$work/deb/usr/bin/drv2h"
	# Hardened as dpkg-buildflags hardens with hardening=+all; Debian 12's
	# flags give no control-flow protection, which hardening-check looks
	# for too.
	hardening-check --nocfprotection "$work/deb/usr/bin/drv2h"
	# Not a tag, pedantic ones included: Debian's copyright stands in for
	# a second licence file (extra-license-file).
	lintian --pedantic --fail-on error,warning,info,pedantic "$deb" | tee "$work/lintian.log"
	fails grep -q -E "^[EWIPX]: " "$work/lintian.log"
	fails grep -qx "./usr/share/doc/drv2h/LICENSE" "$work/deb.list"
}

# Runs the program $1 on a copy of the example input, under the launcher
# that the remaining arguments give, if any (the Windows program); its
# header must be the release build's, with CR LF for Windows.
runs_on_the_example() {
	local program=$1 dir="$work/run example"
	shift
	rm -rf "$dir" "$work/reference" && mkdir -p "$dir" "$work/reference"
	cp example/drv.sys "$dir/" && cp example/drv.sys "$work/reference/"
	(cd "$work/reference" && "$release_build/drv2h")
	if [ $# -gt 0 ]; then
		(cd "$dir" && "$@" "$program" >/dev/null 2>&1)
		sed 's/$/\r/' "$work/reference/_SYS_BIN.h" >"$work/reference/expected.h"
	else
		(cd "$dir" && "$program")
		cp "$work/reference/_SYS_BIN.h" "$work/reference/expected.h"
	fi
	cmp "$dir/_SYS_BIN.h" "$work/reference/expected.h"
}
