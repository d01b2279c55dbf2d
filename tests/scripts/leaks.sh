#!/usr/bin/env bash
# What the tests leave on the machine: mounts, loop devices and cgroups of
# theirs, processes, and anything in their TMPDIR.
#
#   bash tests/scripts/leaks.sh before STATE       records what is there already
#   bash tests/scripts/leaks.sh after STATE TMPDIR fails, naming each, where
#                                          something new is left
#   bash tests/scripts/leaks.sh selftest BUILD     shows that the check fails on a
#                                          case killed mid-way with no
#                                          janitor to clean up after it
#
# The tests' own are named drv2h-test-*, drv2h-test-RUN-* where
# DRV2H_TEST_RUN names the run (tests/all.sh names its own), or lie under
# their TMPDIR.  A mount of theirs in the host's namespace, a loop device
# whose file is theirs, a cgroup of that name, a process whose working
# directory is theirs: each left after the suites is a leak.  Only the
# run's own count, so that another suite's on the same machine, running
# beside this one, is none of its leaks.
set -euo pipefail
cd "$(dirname "$0")/../.."

prefix="drv2h-test-${DRV2H_TEST_RUN:+$DRV2H_TEST_RUN-}"

ours() { # PATTERN-BEARING LINES on stdin: those that name the tests' files
	grep -F -e "$prefix" ${1:+-e "$1"} || true
}

state() { # [TMPDIR]
	echo "# mounts"
	ours "${1:-}" </proc/self/mountinfo | awk '{print $5}'
	echo "# loop devices"
	losetup -l -n -O NAME,BACK-FILE 2>/dev/null | ours "${1:-}" || true
	echo "# directories in /tmp, where TMPDIR is private"
	find /tmp -maxdepth 1 -name "$prefix*" 2>/dev/null || true
	echo "# cgroups"
	find /sys/fs/cgroup -maxdepth 3 -type d -name "$prefix*" 2>/dev/null || true
	echo "# processes"
	local cwd pid
	for cwd in /proc/[0-9]*/cwd; do
		pid=${cwd#/proc/}
		pid=${pid%/cwd}
		readlink "$cwd" 2>/dev/null | ours "${1:-}" | sed "s|^|$pid |" || true
	done
}

case ${1:-} in
before)
	state >"$2"
	;;
after)
	tmp=$3
	now=$(mktemp "$2.now.XXXXXX")
	state "$tmp" >"$now"
	{
		# Wine keeps its server's directory (wine-*/server-*) for the next
		# server, wherever TMPDIR is: Wine's own, not the tests'.
		echo "# in $tmp"
		find "$tmp" -mindepth 1 -maxdepth 2 2>/dev/null |
			grep -v -E "^$tmp/wine-[^/]+(/server-[^/]+)?\$" || true
	} >>"$now"
	# What is there now and was not before, headings kept.
	left=$(grep -vxF -f <(grep -v '^#' "$2" || true) "$now" | awk '
		/^#/ { heading = $0; next }
		{ if (heading != "") { print heading; heading = "" } print "  " $0 }')
	rm -f "$now"
	if [ -n "$left" ]; then
		echo "tests/scripts/leaks.sh: the tests left these behind:" >&2
		echo "$left" >&2
		exit 1
	fi
	echo "tests/scripts/leaks.sh: the tests left nothing behind"
	;;
selftest)
	build=$2
	harness=$build/tests/run_test
	[ -x "$harness" ] || { echo "tests/scripts/leaks.sh: no harness in $build" >&2; exit 1; }
	tmp=$(mktemp -d)
	record=$(mktemp)
	state >"$record"
	# A case that holds its image under a lease for a second, killed
	# outright with no janitor once its directory holds the image: the
	# harness is stopped first, so that the directory seen is the one the
	# kill leaves; where the case ended first, it is tried again.
	planted=false
	for attempt in 1 2 3 4 5; do
		TMPDIR=$tmp DRV2H_TEST_NO_JANITOR=1 setsid "$harness" \
			--gtest_filter='UnderALease/Leased.ImageIsWaitedFor/converted_once_let_go_a_second_later' \
			--program "$build/drv2h" >/dev/null 2>&1 &
		leader=$!
		deadline=$((SECONDS + 60))
		while kill -0 "$leader" 2>/dev/null && [ $SECONDS -le $deadline ] &&
			[ -z "$(find "$tmp" -mindepth 2 -name drv.sys 2>/dev/null)" ]; do
			sleep 0.05
		done
		kill -STOP -- "-$leader" 2>/dev/null || true
		if [ -n "$(find "$tmp" -mindepth 2 -name drv.sys 2>/dev/null)" ]; then
			planted=true
		fi
		kill -KILL -- "-$leader" 2>/dev/null || true
		wait "$leader" 2>/dev/null || true
		! $planted || break
	done
	if ! $planted; then
		echo "tests/scripts/leaks.sh: the planted case never left its image" >&2
		rm -rf "$tmp" "$record"
		exit 1
	fi
	if bash "$0" after "$record" "$tmp" 2>"$tmp.said"; then
		echo "tests/scripts/leaks.sh: the check found nothing where a killed case left its files" >&2
		rm -rf "$tmp" "$tmp.said" "$record"
		exit 1
	fi
	found=$(grep -c -F "$prefix" "$tmp.said" || true)
	rm -rf "$tmp" "$tmp.said" "$record"
	echo "tests/scripts/leaks.sh: the check names what a killed case left ($found entries)"
	;;
*)
	echo "usage: bash tests/scripts/leaks.sh before STATE | after STATE TMPDIR | selftest BUILD" >&2
	exit 2
	;;
esac
