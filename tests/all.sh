#!/usr/bin/env bash
# Builds every target and runs every test suite:
#   bash tests/all.sh [--werror] [--install-deps]
#
# The native suites need only what a fresh build machine has.  The other
# legs need the cross compilers, Wine, qemu-user, the package tools and
# clang's runtime libraries; with --install-deps, run as root with apt,
# this script installs them first.  Otherwise it names what is missing and
# skips those legs.  The clang-cl legs also fetch Wine's SDK
# (libwine-dev:i386) with apt-get download into build-sdk/, which installs
# nothing.  Under CI=true a missing tool or library fails the run instead.
# --werror sets CMAKE_COMPILE_WARNING_AS_ERROR.  FUZZ_SECONDS sets how long
# each fuzz target runs (30).
#
# The last leg is the mutation check (tests/mutants.sh), over the release
# leg's build and the 32-bit Windows one's.  The legs of one group build and test side by side; each one's output is
# kept in build-logs/<leg>.log and shown when the group is done.
set -euo pipefail
cd "$(dirname "$0")/.."

werror=OFF
install_deps=false
for arg in "$@"; do
	case $arg in
	--werror) werror=ON ;;
	--install-deps) install_deps=true ;;
	*)
		echo "usage: bash tests/all.sh [--werror] [--install-deps]" >&2
		exit 2
		;;
	esac
done
require=OFF
if [ "${CI:-}" = true ]; then
	require=ON
fi

# What each leg needs beyond a fresh machine, as Debian packages.
mingw32_packages="g++-mingw-w64-i686 wine wine32:i386"
declare -A needs=(
	[windows]="$mingw32_packages"
	[windows-msvc]="clang-14 lld-14 llvm-14 wine wine32:i386"
	[windows-msvc-sse2]="clang-14 lld-14 llvm-14 wine wine32:i386"
	[windows64]="g++-mingw-w64-x86-64 wine64"
	[aarch64]="g++-aarch64-linux-gnu qemu-user-static googletest"
	[s390x]="g++-s390x-linux-gnu qemu-user-static googletest"
	[packages]="mandoc lintian meson unzip file g++-aarch64-linux-gnu googletest"
	[fuzz]="libclang-rt-14-dev"
	[release]="strace"
	[sanitize]="strace"
	[multi-config]="strace"
	[mutants]="strace"
)
wine_sdk=build-sdk/libwine-dev-i386
mkdir -p build-logs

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

passed=()
skipped=()

# Why leg $1 cannot run here, or nothing when it can.
cannot_run() {
	local missing
	missing=$(missing_packages ${needs[$1]:-})
	if [ -n "$missing" ]; then
		echo "it needs $missing(as root: dpkg --add-architecture i386 && apt-get update && apt-get install $missing)"
	elif [[ $1 == windows-msvc* ]] && ! sh cmake/fetch-wine-sdk.sh "$wine_sdk" >build-logs/wine-sdk.log 2>&1; then
		echo "Wine's SDK could not be fetched: $(tail -n 1 build-logs/wine-sdk.log)"
	fi
}

# Configures, builds and tests preset $1, its output into its log.
suite_leg() {
	cmake --preset "$1" -DCMAKE_COMPILE_WARNING_AS_ERROR="$werror" \
		-DDRV2H_REQUIRE_TEST_TOOLS="$require"
	cmake --build --preset "$1"
	ctest --preset "$1" -j 4
}

package_leg() {
	if [ -z "$(cannot_run windows)" ] && [ -z "$(cannot_run windows64)" ] &&
		[ -z "$(cannot_run windows-msvc)" ]; then
		bash tests/package.sh --windows
	else
		bash tests/package.sh
	fi
}

fuzz_leg() {
	cmake --preset fuzz -DCMAKE_COMPILE_WARNING_AS_ERROR="$werror"
	cmake --build --preset fuzz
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
			return 1
		fi
		grep -E '^(Done|stat::number_of_executed_units)' "$log"
		rm -rf "$found"
	done
}

# The mutation check, in the release leg's build and, where its leg has
# passed, the 32-bit Windows one's.
mutants_leg() {
	local builds=(build-release)
	if [[ " ${passed[*]} " == *" windows "* ]]; then
		builds+=(build-windows)
	fi
	bash tests/mutants.sh "${builds[@]}"
}

# What ctest said of leg $1's tests, if it ran any.
test_counts() {
	local log=build-logs/$1.log total
	total=$(grep -o 'tests failed out of [0-9]*' "$log" | grep -o '[0-9]*$') || return 0
	echo ", $total tests, $(grep -c '(Skipped)$' "$log") of them skipped"
}

# Runs the legs given side by side, each with its function (suite_leg
# unless named LEG:FUNCTION), and shows each one's log in order.
run_group() {
	local leg name fn reason failed=() pids=() names=()
	for leg in "$@"; do
		name=${leg%%:*}
		fn=suite_leg
		[ "$leg" = "$name" ] || fn=${leg#*:}
		reason=$(cannot_run "$name")
		if [ -n "$reason" ]; then
			if [ "$require" = ON ]; then
				echo "tests/all.sh: the $name leg cannot run: $reason" >&2
				exit 1
			fi
			skipped+=("$name ($reason)")
			continue
		fi
		{ SECONDS=0; "$fn" "$name" && echo "passed in $SECONDS s"; } \
			>"build-logs/$name.log" 2>&1 &
		pids+=($!)
		names+=("$name")
	done
	local i
	for i in "${!pids[@]}"; do
		if wait "${pids[$i]}"; then
			passed+=("${names[$i]}")
			echo "== ${names[$i]}: $(tail -n 1 "build-logs/${names[$i]}.log")$(test_counts "${names[$i]}")"
		else
			echo "== ${names[$i]} FAILED; the end of build-logs/${names[$i]}.log:" >&2
			tail -n 60 "build-logs/${names[$i]}.log" >&2
			failed+=("${names[$i]}")
		fi
	done
	if [ ${#failed[@]} -gt 0 ]; then
		echo "tests/all.sh: failed: ${failed[*]}" >&2
		exit 1
	fi
}

missing=$(missing_packages ${needs[*]})
if [ -n "$missing" ] && $install_deps; then
	install_packages $missing || true
fi

SECONDS=0
run_group release sanitize multi-config
run_group windows windows-msvc windows-msvc-sse2 windows64 aarch64 s390x
run_group packages:package_leg fuzz:fuzz_leg
run_group mutants:mutants_leg

summary="tests/all.sh: in $SECONDS s, passed: ${passed[*]}"
if [ ${#skipped[@]} -gt 0 ]; then
	summary+="; skipped: $(IFS=';'; echo "${skipped[*]}")"
fi
echo "$summary"
