#!/usr/bin/env bash
# Builds every target and runs every test suite: bash tests/all.sh [--werror]
#
# The native suites need only what a fresh build machine has. The Windows
# suite needs MinGW-w64 and 32-bit Wine; run as root with apt, this script
# installs them, otherwise it names them and skips that suite. Under CI=true
# a missing tool fails the run instead.
set -euo pipefail
cd "$(dirname "$0")/.."

werror=OFF
if [ "${1:-}" = --werror ]; then
	werror=ON
fi

windows_packages="g++-mingw-w64-i686 wine wine32:i386"

run_suite() {
	echo "== $1"
	cmake --preset "$1" -DDRV2H_WERROR="$werror"
	cmake --build --preset "$1"
	ctest --preset "$1"
}

have_windows_tools() {
	command -v i686-w64-mingw32-g++ >/dev/null &&
		command -v wine >/dev/null &&
		dpkg-query -W -f='${Status}' wine32:i386 2>/dev/null | grep -q 'ok installed'
}

install_windows_tools() {
	[ "$(id -u)" = 0 ] && command -v apt-get >/dev/null || return 0
	echo "== installing $windows_packages"
	dpkg --add-architecture i386 &&
		apt-get update -q &&
		DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends $windows_packages
}

run_suite release
run_suite sanitize

have_windows_tools || install_windows_tools || true
if have_windows_tools; then
	run_suite windows
elif [ "${CI:-}" = true ]; then
	echo "tests/all.sh: the Windows suite needs: $windows_packages (dpkg --add-architecture i386 first)" >&2
	exit 1
else
	echo "== SKIPPED the Windows suite: it needs $windows_packages"
	echo "   as root: dpkg --add-architecture i386 && apt-get update && apt-get install $windows_packages"
fi
