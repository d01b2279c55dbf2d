#!/usr/bin/env bash
# Runs one check of drv2h as its users take it, as CTest runs it (the cases
# are listed in tests/package/CMakeLists.txt):
#   bash tests/package/run.sh [--windows] [--require] BUILD CASE FUNCTION [ARGUMENT...]
# BUILD is the native release build being checked, CASE the case's name,
# FUNCTION one of those of tests/package/checks/, called with the arguments in the
# source tree.  Each case works in directories of its own, made afresh
# under BUILD: one with a blank in its path, as every path the users'
# builds see has, and one without, for the docs' commands, whose paths take
# none.  The release build is installed once, by the case whose FUNCTION
# is install_release; every other case works on a copy of its own of
# that prefix, so that none sees another's changes.
#
# --windows marks a case that needs the Windows builds (build-windows and
# build-windows64 in the source tree), Wine and Wine's SDK for clang-cl:
# where one is missing the case is skipped with status 77, or, with
# --require, fails.
set -euo pipefail
cd "$(dirname "$0")/../.."
source_dir=$PWD
skipped_status=77
needs_windows=false
require=false
while [ $# -gt 0 ]; do
	case $1 in
	--windows) needs_windows=true ;;
	--require) require=true ;;
	*) break ;;
	esac
	shift
done
[ $# -ge 3 ] || {
	echo "usage: bash tests/package/run.sh [--windows] [--require] BUILD CASE FUNCTION [ARGUMENT...]" >&2
	exit 2
}
release_build=$(cd "$1" && pwd)
case_name=$2
function_name=$3
shift 3

# Why the Windows cases cannot run here, or nothing.
windows_missing() {
	local build
	for build in build-windows build-windows64; do
		[ -f "$build/build.ninja" ] || { echo "no $build in the source tree"; return; }
	done
	command -v wine >/dev/null || { echo "no wine"; return; }
	[ -d build-sdk/libwine-dev-i386 ] ||
		echo "no Wine SDK in build-sdk/libwine-dev-i386 (sh cmake/fetch-wine-sdk.sh build-sdk/libwine-dev-i386)"
}

if $needs_windows; then
	missing=$(windows_missing)
	if [ -n "$missing" ]; then
		echo "tests/package/run.sh: $case_name needs the Windows builds and tools: $missing" >&2
		$require && exit 1
		exit "$skipped_status"
	fi
fi

cases="$release_build/package cases"
shared_prefix="$cases/installed prefix"
work="$cases/$case_name"
plain="$release_build/package-plain/$case_name"
rm -rf "$work" "$plain"
mkdir -p "$work" "$plain"
# What the tools leave in their temporary directory (Wine, lintian) goes
# with the case's directory.
export TMPDIR="$work/tmp"
mkdir -p "$TMPDIR"
# The shared prefix is a link to the install, swapped by a rename once a
# new one is whole, so that a case copying it while another ctest installs
# again copies one whole install.
# Earlier installs stay: a case of another ctest may be copying one.
if [ "$function_name" = install_release ]; then
	prefix="$cases/installed prefix.$$"
	rm -rf "$prefix"
else
	[ -x "$shared_prefix/bin/drv2h" ] || {
		echo "tests/package/run.sh: no install in $shared_prefix: run the case package.install first" >&2
		exit 1
	}
	prefix="$work/installed prefix"
	mkdir -p "$prefix"
	cp -a "$shared_prefix/." "$prefix"
fi

for checks in tests/package/checks/*.sh; do
	# shellcheck source=/dev/null
	source "$checks"
done
"$function_name" "$@"
if [ "$function_name" = install_release ]; then
	ln -sfn "$(basename "$prefix")" "$shared_prefix.link.$$"
	mv -T "$shared_prefix.link.$$" "$shared_prefix"
fi
# What the case made is kept only when it failed, set -e having ended the
# run before this line.  A Wine prefix of the case's is written to until
# its server has gone.
for wine_prefix in "$work"/wineprefix-*; do
	[ ! -e "$wine_prefix" ] || WINEPREFIX=$wine_prefix wineserver -w
done
rm -rf "$work" "$plain"
# The records of the installs the case made from the build it tests, which
# are the case's, not the developer's: the build's next uninstall finds
# only the developer's own.
for record in "$release_build"/install_records/*.txt; do
	[ -f "$record" ] || continue
	case $(grep -m1 '^root=' "$record") in
	"root=$work" | "root=$work/"* | "root=$plain" | "root=$plain/"* | "root=$prefix") rm -f "$record" ;;
	esac
done
