#!/usr/bin/env bash
# The mutation check: applies each change of tests/mutants.txt to a copy of
# src/, builds that program (and, for a change of the formatter, its
# tests), and runs the suites against it, stopping at the first failure;
# the slow crash test is left out.
# A change that every suite passes has survived, and fails this check
# unless the list marks it as equivalent; so does a change that no longer
# applies, or no longer compiles.
#   bash tests/mutants.sh [BUILD]
# BUILD is a native build with its tests (build-release), whose harness
# and shims run the suites.  JOBS changes are tried side by side (2);
# each suite run may take MUTANT_TIMEOUT seconds (600).  MUTANTS_LIST names
# another list of the same form, for a try of a few changes.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-release}
list=${MUTANTS_LIST:-tests/mutants.txt}
jobs=${JOBS:-2}
timeout_s=${MUTANT_TIMEOUT:-600}
cxx=${CXX:-c++}
flags=(-O2 -std=c++17 -D_FILE_OFFSET_BITS=64)
for tool in "$build/tests/run_test" "$build/tests/libpause_shim.so" \
	"$build/tests/liballocation_shim.so" "$build/tests/libfault_shim.so"; do
	[ -e "$tool" ] || { echo "tests/mutants.sh: $tool is missing; build $build first" >&2; exit 2; }
done
# Left out: the crash's copy of the disk waits seconds for ext4's journal,
# and what it pins (the flush before the rename) the system-call suite
# pins too.
slow_tests="Crash.*"
work=$(mktemp -d "${TMPDIR:-/tmp}/drv2h-mutants.XXXXXX")
trap 'rm -rf "$work"' EXIT

# Splits the list into one directory per change: its file, its two texts
# (escapes undone) and its reason.
python3 - "$list" "$work" <<'END'
import os, re, sys
unescape = lambda text: re.sub(r"\\([nt])", lambda m: "\n" if m[1] == "n" else "\t", text)
count = 0
for number, line in enumerate(open(sys.argv[1]).read().split("\n"), 1):
    if not line or line.startswith("#"):
        continue
    fields = line.split("\t|\t")
    if len(fields) != 4:
        sys.exit(f"tests/mutants.txt:{number}: not FILE, FROM, TO and WHY")
    count += 1
    change = os.path.join(sys.argv[2], f"{count:03d}")
    os.makedirs(change)
    for name, text in zip(("file", "from", "to", "why"), fields):
        with open(os.path.join(change, name), "w") as out:
            out.write(unescape(text) if name in ("from", "to") else text)
    with open(os.path.join(change, "line"), "w") as out:
        out.write(str(number))
END

# Applies the change in directory $1 to its copy of src/.
apply_change() {
	python3 - "$1" <<-'END'
		import os, sys
		change = sys.argv[1]
		read = lambda name: open(os.path.join(change, name)).read()
		path = os.path.join(change, read("file"))
		text, old = open(path).read(), read("from")
		if text.count(old) != 1:
		    sys.exit(f"its text is in {read('file')} {text.count(old)} times, not once")
		open(path, "w").write(text.replace(old, read("to")))
	END
}

# Tries the change in directory $1; its verdict goes to $1/verdict.
try_change() {
	local change=$1 file
	file=$(cat "$change/file")
	cp -r src "$change/src"
	if ! apply_change "$change" >"$change/log" 2>&1; then
		echo "does not apply: $(tail -n 1 "$change/log")" >"$change/verdict"
		return
	fi
	if ! "$cxx" "${flags[@]}" -I"$change/src" "$change"/src/main.cpp "$change"/src/temp_header.cpp \
		"$change"/src/platform_posix.cpp "$change"/src/header_writer.cpp -o "$change/drv2h" \
		>>"$change/log" 2>&1; then
		echo "does not compile" >"$change/verdict"
		return
	fi
	if [[ $file == src/header_writer.* ]]; then
		if ! "$cxx" "${flags[@]}" -std=c++20 -I"$change/src" -Itests tests/header_writer_test.cpp \
			"$change"/src/header_writer.cpp -o "$change/header_writer_test" \
			-lgtest_main -lgtest -pthread >>"$change/log" 2>&1; then
			echo "its formatter's tests do not compile" >"$change/verdict"
			return
		fi
		if ! timeout "$timeout_s" "$change/header_writer_test" --gtest_fail_fast --gtest_brief=1 \
			>>"$change/log" 2>&1; then
			echo "killed by $(first_failure "$change/log")" >"$change/verdict"
			return
		fi
	fi
	if ! timeout "$timeout_s" "$build/tests/run_test" --program "$change/drv2h" \
		--gtest_filter="-$slow_tests" \
		--consumer tests/consumer.c --compiler gcc \
		--pause-shim "$build/tests/libpause_shim.so" \
		--allocation-shim "$build/tests/liballocation_shim.so" \
		--fault-shim "$build/tests/libfault_shim.so" \
		--gtest_fail_fast --gtest_brief=1 >>"$change/log" 2>&1; then
		echo "killed by $(first_failure "$change/log")" >"$change/verdict"
		return
	fi
	echo "survived" >"$change/verdict"
}

# The first failed test named in a suite's log, or how the suite ended.
first_failure() {
	grep -m 1 -o '^\[  FAILED  \] [^ ,]*' "$1" | sed 's/^\[  FAILED  \] //' ||
		echo "a suite that did not finish"
}

SECONDS=0
running=0
for change in "$work"/[0-9]*; do
	try_change "$change" &
	running=$((running + 1))
	if [ "$running" -ge "$jobs" ]; then
		wait -n
		running=$((running - 1))
	fi
done
wait

killed=0 total=0 equivalent=0 failed=0
for change in "$work"/[0-9]*; do
	total=$((total + 1))
	where="$list:$(cat "$change/line")"
	verdict=$(cat "$change/verdict")
	why=$(cat "$change/why")
	case $verdict in
	killed*)
		killed=$((killed + 1))
		if [[ $why == equivalent:* ]]; then
			echo "$where: marked equivalent, but $verdict (${why#equivalent: })"
		else
			echo "$where: $verdict"
		fi
		;;
	survived)
		if [[ $why == equivalent:* ]]; then
			equivalent=$((equivalent + 1))
			echo "$where: survived, equivalent: ${why#equivalent: }"
		else
			failed=$((failed + 1))
			echo "$where: SURVIVED, and it should not: $why" >&2
		fi
		;;
	*)
		failed=$((failed + 1))
		echo "$where: $verdict" >&2
		;;
	esac
done
echo "tests/mutants.sh: in $SECONDS s, $killed killed / $total total, $equivalent equivalent, $failed failed"
[ "$failed" = 0 ]
