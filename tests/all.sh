#!/usr/bin/env bash
# Builds every target and runs every test suite: bash tests/all.sh [--werror]
#
# The native suites need only what a fresh build machine has. The Windows
# suite needs MinGW-w64 and 32-bit Wine, the package checks mandoc and
# lintian, the fuzzers clang's runtime libraries; run as root with apt, this
# script installs them, otherwise it names them and skips those suites.
# Under CI=true a missing tool or library fails the run instead.
# FUZZ_SECONDS sets how long each fuzz target runs (30).
set -euo pipefail
cd "$(dirname "$0")/.."

werror=OFF
if [ "${1:-}" = --werror ]; then
	werror=ON
fi
require=OFF
if [ "${CI:-}" = true ]; then
	require=ON
fi

windows_packages="g++-mingw-w64-i686 wine wine32:i386"
fuzz_packages="libclang-rt-14-dev"
package_tools="mandoc lintian"

configure_and_build() {
	echo "== $1"
	cmake --preset "$1" -DDRV2H_WERROR="$werror" -DDRV2H_REQUIRE_TEST_TOOLS="$require"
	cmake --build --preset "$1"
}

run_suite() {
	configure_and_build "$1"
	ctest --preset "$1"
}

run_fuzzers() {
	configure_and_build fuzz
	local target found log
	mkdir -p build-fuzz/artifacts
	for target in header_writer_fuzz header_writer_fuzz_portable; do
		found=$(mktemp -d)
		log=build-fuzz/$target.log
		echo "-- $target for ${FUZZ_SECONDS:-30} s"
		if ! build-fuzz/tests/fuzz/$target -max_total_time="${FUZZ_SECONDS:-30}" \
			-max_len=70000 -print_final_stats=1 -artifact_prefix=build-fuzz/artifacts/ \
			"$found" tests/fuzz/corpus >"$log" 2>&1; then
			tail -n 40 "$log"
			echo "tests/all.sh: $target failed; its input is in build-fuzz/artifacts/" >&2
			exit 1
		fi
		grep -E '^(Done|stat::number_of_executed_units)' "$log"
		rm -rf "$found"
	done
}

run_package_checks() {
	echo "== $1"
	if [ -z "$(missing_packages $windows_packages)" ]; then
		bash tests/package.sh --windows
	else
		bash tests/package.sh
	fi
}

missing_packages() {
	local p
	for p in "$@"; do
		dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || printf '%s ' "$p"
	done
}

install_packages() {
	[ "$(id -u)" = 0 ] && command -v apt-get >/dev/null || return 0
	echo "== installing $*"
	dpkg --add-architecture i386 &&
		apt-get update -q &&
		DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "$@"
}

# Runs suite $1 with function $2 when packages $3 are there.
optional_suite() {
	local missing
	missing=$(missing_packages $3)
	if [ -z "$missing" ]; then
		$2 "$1"
	elif [ "${CI:-}" = true ]; then
		echo "tests/all.sh: the $1 suite needs: $missing" >&2
		exit 1
	else
		echo "== SKIPPED the $1 suite: it needs $missing"
		echo "   as root: dpkg --add-architecture i386 && apt-get update && apt-get install $missing"
	fi
}

run_suite release
run_suite sanitize

missing=$(missing_packages $windows_packages $fuzz_packages $package_tools)
if [ -n "$missing" ]; then
	install_packages $missing || true
fi
optional_suite windows run_suite "$windows_packages"
optional_suite packages run_package_checks "$package_tools"
optional_suite fuzz run_fuzzers "$fuzz_packages"
