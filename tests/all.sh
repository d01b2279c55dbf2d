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
# The legs run side by side, each as soon as what it needs is built (the
# graph below): the suites of every preset, the package cases (CTest's
# package and package-windows presets), the fuzzers, and the mutation
# check (tests/scripts/mutants.sh) over the release build and the 32-bit Windows
# one.  Each one's output is kept in build-logs/<leg>.log and shown when
# it ends.  The legs run with a private TMPDIR of their own; at the end,
# whatever they left there, and any mount, loop device, cgroup or process
# of theirs, fails the run (tests/scripts/leaks.sh, whose own check runs first).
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
	[packages]="mandoc lintian devscripts dpkg-dev meson unzip file g++-aarch64-linux-gnu googletest"
	[fuzz]="libclang-rt-14-dev"
	[release]="strace"
	[sanitize]="strace"
	[multi-config]="strace"
	[mutants]="strace"
	[wine-prefix]="wine wine32:i386"
	[packages-windows]="mandoc lintian meson unzip file"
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

# --- the graph of the legs ------------------------------------------------------
#
# Each leg runs in the background once what it needs is there: a step of
# another leg that it waits for, marked by a file in build-logs/marks
# (STEP.done, STEP.failed or STEP.skipped).  The steps: release.built (the native harness, which
# every other leg's suite runs, and the program the package cases check),
# windows.built and windows64.built (what the Windows package cases and
# the mutation check take) and wine-prefix.built (the 32-bit prefix that
# the 32-bit Windows legs copy).  A leg that cannot run here marks
# NAME.built.skipped.

marks=build-logs/marks
rm -rf "$marks" && mkdir -p "$marks"

mark() { # STEP done|failed|skipped
	: >"$marks/$1.$2"
}

# Waits for each step named; fails, saying which, when one of them failed
# or its leg cannot run here (STEP.skipped).
wait_for() {
	local step
	for step in "$@"; do
		until [ -e "$marks/$step.done" ]; do
			if [ -e "$marks/$step.failed" ] || [ -e "$marks/$step.skipped" ]; then
				echo "tests/all.sh: $step $([ -e "$marks/$step.failed" ] && echo failed ||
					echo "cannot be made here"), which this leg needs" >&2
				return 1
			fi
			sleep 1
		done
	done
}

# The steps of other legs that leg $1's suite needs: the release build's
# harness, which every other suite runs, and the Wine prefix that the
# 32-bit Windows legs copy.
suite_needs() {
	case $1 in
	release) ;;
	windows | windows-msvc | windows-msvc-sse2) echo release.built wine-prefix.built ;;
	*) echo release.built ;;
	esac
}

# The cache setting through which a build takes the step $1.
setting_of() {
	case $1 in
	release.built) echo "-DDRV2H_HOST_HARNESS=$PWD/build-release/tests/run_test" ;;
	wine-prefix.built) echo "-DDRV2H_WINE_PREFIX_TEMPLATE=$PWD/build-wine-prefix/win32" ;;
	esac
}

# Configures and builds preset $1, marking $1.built; then, once what its
# suite needs is there, tests it.
suite_leg() {
	local needs settings=() step
	needs=$(suite_needs "$1")
	for step in $needs; do
		settings+=("$(setting_of "$step")")
	done
	if cmake --preset "$1" -DCMAKE_COMPILE_WARNING_AS_ERROR="$werror" \
		-DDRV2H_REQUIRE_TEST_TOOLS="$require" "${settings[@]}" && cmake --build --preset "$1"; then
		mark "$1.built" done
	else
		mark "$1.built" failed
		return 1
	fi
	# shellcheck disable=SC2086
	wait_for $needs
	ctest --preset "$1" -j 4
}

# The 32-bit Wine prefix that the 32-bit Windows legs copy.
wine_prefix_leg() {
	local prefix=$PWD/build-wine-prefix/win32
	rm -rf "$prefix" && mkdir -p "$(dirname "$prefix")"
	if WINEPREFIX=$prefix WINEARCH=win32 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" \
		sh tests/windows/make_wine_prefix.sh wine; then
		mark wine-prefix.built done
	else
		mark wine-prefix.built failed
		return 1
	fi
}

# The package cases that need the release build alone.
package_leg() {
	wait_for release.built
	ctest --preset package -j 8
}

# Those that need the Windows builds too.
package_windows_leg() {
	wait_for release.built windows.built windows64.built wine-prefix.built
	ctest --preset package-windows -j 8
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

# The mutation check, over the release build and, where its leg runs, the
# 32-bit Windows one.
mutants_leg() {
	local builds=(build-release)
	wait_for release.built
	if [ ! -e "$marks/windows.built.skipped" ]; then
		wait_for windows.built
		builds+=(build-windows)
	fi
	# For the lines a change names FILE@sanitize: an overrun that only
	# AddressSanitizer sees.
	if [ ! -e "$marks/sanitize.built.skipped" ]; then
		wait_for sanitize.built
		builds+=(build-sanitize)
	fi
	bash tests/scripts/mutants.sh "${builds[@]}"
}

# What ctest said of leg $1's tests, if it ran any.
test_counts() {
	local log=build-logs/$1.log total left_out
	total=$(grep -o 'tests failed out of [0-9]*' "$log" | grep -o '[0-9]*$') || return 0
	# The harness leaves out the cases a leg cannot run; ctest says how
	# many and why once, as it lists them.
	# Only the harnesses whose cases the leg ran: ctest reads every
	# harness's listing, whatever the leg selects.
	left_out=$(grep -E '^[A-Za-z0-9_]+: left out: [0-9]+ ' "$log" | while read -r prefix _ _ count _; do
		if grep -q -E "Test +#[0-9]+: ${prefix%:}\." "$log"; then
			echo "$count"
		fi
	done | awk '{ n += $1 } END { print n + 0 }')
	echo ", $total tests, $(grep -c '(Skipped)$' "$log") of them skipped, $left_out left out" \
		"(why: the head of $log)"
}

# Each leg: its name, the function that runs it, and the other legs whose
# tools it needs beyond its own (a leg that cannot run makes those that
# need it unable to run too).
legs=(
	"release suite_leg"
	"sanitize suite_leg"
	"multi-config suite_leg"
	"wine-prefix wine_prefix_leg"
	"windows suite_leg wine-prefix"
	"windows-msvc suite_leg wine-prefix"
	"windows-msvc-sse2 suite_leg wine-prefix"
	"windows64 suite_leg"
	"aarch64 suite_leg"
	"s390x suite_leg"
	"packages package_leg"
	"packages-windows package_windows_leg windows windows64 windows-msvc"
	"fuzz fuzz_leg"
	"mutants mutants_leg"
)

# The legs started, each a process group of its own, by leader pid.
declare -A pid_of=()

# Ends every leg still running, with all it started, and waits for them:
# on any exit of this script, an error or a signal included.
end_legs() {
	local pid
	for pid in "${!pid_of[@]}"; do
		kill -TERM -- "-$pid" 2>/dev/null || true
	done
	for pid in "${!pid_of[@]}"; do
		wait "$pid" 2>/dev/null || true
	done
	# The suites' TMPDIR, once made, goes with them however the run ends.
	if [ -n "${tests_tmp:-}" ]; then
		rm -rf "$tests_tmp"
	fi
}
tests_tmp=
trap end_legs EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Decides which legs can run here before any starts, so that one that
# cannot (which fails the run under CI) never leaves others running; then
# starts those, and reports each as it ends.
run_legs() {
	local entry name fn reason need failed=() runnable=()
	for entry in "${legs[@]}"; do
		read -r name fn needs_of <<<"$entry"
		reason=$(cannot_run "$name")
		for need in $needs_of; do
			[ -n "$reason" ] || reason=$(cannot_run "$need")
		done
		if [ -n "$reason" ]; then
			if [ "$require" = ON ]; then
				echo "tests/all.sh: the $name leg cannot run: $reason" >&2
				exit 1
			fi
			skipped+=("$name ($reason)")
			mark "$name.built" skipped
			continue
		fi
		runnable+=("$name $fn")
	done
	set -m
	for entry in "${runnable[@]}"; do
		read -r name fn <<<"$entry"
		{ SECONDS=0; "$fn" "$name" && echo "passed in $SECONDS s"; } \
			>"build-logs/$name.log" 2>&1 &
		pid_of[$!]=$name
	done
	set +m
	# Each leg is reported as it ends, found by polling: bash's wait -n can
	# miss a job that ended before it was called.  What outlives a leg in
	# its group is ended with it.
	local pid status
	while [ ${#pid_of[@]} -gt 0 ]; do
		for pid in "${!pid_of[@]}"; do
			! kill -0 "$pid" 2>/dev/null || continue
			status=0
			wait "$pid" || status=$?
			kill -KILL -- "-$pid" 2>/dev/null || true
			name=${pid_of[$pid]}
			unset "pid_of[$pid]"
			report_leg "$name" "$status"
		done
		sleep 1
	done
	if [ ${#failed[@]} -gt 0 ]; then
		echo "tests/all.sh: failed: ${failed[*]}" >&2
		exit 1
	fi
}

# Reports leg $1, which ended with status $2.
report_leg() {
	local name=$1 status=$2
	{
		if [ "$status" = 0 ]; then
			passed+=("$name")
			echo "== $name: $(tail -n 1 "build-logs/$name.log")$(test_counts "$name")"
		else
			echo "== $name FAILED; the end of build-logs/$name.log:" >&2
			tail -n 60 "build-logs/$name.log" >&2
			failed+=("$name")
		fi
	}
}

missing=$(missing_packages ${needs[*]})
if [ -n "$missing" ] && $install_deps; then
	install_packages $missing || true
fi

# The suites run with a TMPDIR of their own, private as mktemp makes it,
# and must leave nothing behind: there, nor a mount, loop device, cgroup
# or process of theirs (tests/scripts/leaks.sh).
tests_tmp=$(mktemp -d "${TMPDIR:-/tmp}/drv2h-suites.XXXXXX")
# The run's own name, in the names of all it makes, so that the check
# counts only its own: another run's suites on this machine are not its.
export DRV2H_TEST_RUN=${tests_tmp##*.}
bash tests/scripts/leaks.sh before build-logs/leaks.before
export TMPDIR=$tests_tmp

SECONDS=0
run_legs
[ ! -x build-release/tests/run_test ] || bash tests/scripts/leaks.sh selftest build-release
bash tests/scripts/leaks.sh after build-logs/leaks.before "$tests_tmp"

summary="tests/all.sh: in $SECONDS s, passed: ${passed[*]}"
if [ ${#skipped[@]} -gt 0 ]; then
	summary+="; skipped: $(IFS=';'; echo "${skipped[*]}")"
fi
echo "$summary"
