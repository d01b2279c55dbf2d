#!/usr/bin/env bash
# The mutation check: applies each change of tests/mutants.txt to a copy of
# src/, builds that program (and, for a change of the formatter, its
# tests) with the build's own commands, and runs the suites against it,
# stopping at the first failure.
#   bash tests/mutants.sh [BUILD]
#
# BUILD is a native Ninja build with its tests (build-release).  What the
# program is made of, and with which flags, is what `ninja -t commands`
# says of its targets there, so a new source file or flag is in every
# mutant; each compile also gets -ftrivial-auto-var-init=pattern, so that
# a change which leaves a local unset reads the same bytes on every
# machine, not whatever the stack held, and -Wno-error.
#
# A change that every suite passes has survived, and fails this check
# unless the list marks it as equivalent; so does a change that no longer
# applies or compiles.  A failed test counts as a kill only when it passes
# against the program as it is, run once more; otherwise it is a flaky
# test, which fails the check too.
#
# JOBS changes are tried side by side (the machine's cores); each suite run
# may take MUTANT_TIMEOUT seconds (600).  MUTANTS_LIST names another list
# of the same form, for a try of a few changes.  MUTANT_FILTER narrows the
# end-to-end suite (a --gtest_filter pattern), for a try of one suite.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-release}
list=${MUTANTS_LIST:-tests/mutants.txt}
jobs=${JOBS:-$(nproc)}
timeout_s=${MUTANT_TIMEOUT:-600}
suite_filter=${MUTANT_FILTER:-*}
pattern_init=-ftrivial-auto-var-init=pattern
program_target=drv2h
writer_test_target=header_writer_test
for tool in "$build/build.ninja" "$build/$program_target" "$build/tests/run_test" \
	"$build/tests/$writer_test_target" "$build/tests/libpause_shim.so" \
	"$build/tests/liballocation_shim.so" "$build/tests/libfault_shim.so"; do
	[ -e "$tool" ] || { echo "tests/mutants.sh: $tool is missing; build $build with Ninja first" >&2; exit 2; }
done
build=$(cd "$build" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/drv2h-mutants.XXXXXX")
trap 'rm -rf "$work"' EXIT

# The build's commands for each target, once.
for target in "$program_target" "$writer_test_target"; do
	ninja -C "$build" -t commands "$target" >"$work/$target.commands"
done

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

# Runs the build's commands for target $2 in change $1's own build tree:
# its copy of src/ for the sources, pattern-initialised locals, and no
# post-build step (the test listing belongs to the real build).
build_target() {
	python3 - "$1" "$work/$2.commands" "$PWD/src" "$pattern_init" <<-'END'
		import os, re, shlex, subprocess, sys
		change, commands, source, pattern_init = sys.argv[1:]
		mutant_source = os.path.join(change, "src")
		out_dir = os.path.join(change, "build")
		os.makedirs(out_dir, exist_ok=True)
		source_path = re.compile(re.escape(source) + r"(?=[/\s]|$)")
		for command in open(commands).read().splitlines():
		    command = command.split(" && cd ", 1)[0]
		    command = source_path.sub(lambda _: mutant_source, command)
		    words = shlex.split(command)
		    if "-c" in words and "-o" in words:
		        os.makedirs(os.path.join(out_dir, os.path.dirname(words[words.index("-o") + 1])),
		                    exist_ok=True)
		        # A change may leave a variable unused: that is for the suites
		        # to notice, not the build's warnings as errors.
		        command = command.replace(words[0], words[0] + " " + pattern_init, 1) + " -Wno-error"
		    if subprocess.run(command, shell=True, cwd=out_dir).returncode != 0:
		        sys.exit(f"failed: {command}")
	END
}

run_writer_test() { # PROGRAM FILTER
	timeout "$timeout_s" "$1" --gtest_filter="$2" --gtest_fail_fast --gtest_brief=1
}

run_suite() { # PROGRAM FILTER
	timeout "$timeout_s" "$build/tests/run_test" --program "$1" --gtest_filter="$2" \
		--consumer tests/consumer.c --compiler gcc \
		--pause-shim "$build/tests/libpause_shim.so" \
		--allocation-shim "$build/tests/liballocation_shim.so" \
		--fault-shim "$build/tests/libfault_shim.so" \
		--gtest_fail_fast --gtest_brief=1
}

# The first failed test named in a suite's log, or nothing.
first_failure() {
	grep -m 1 -o '^\[  FAILED  \] [^ ,]*' "$1" | sed 's/^\[  FAILED  \] //' || true
}

# The verdict on a suite that failed against change $1's program: $2 runs
# the suite, $3 is the program as it is.
judge_failure() {
	local change=$1 runner=$2 reference=$3 failed
	failed=$(first_failure "$change/log")
	if [ -z "$failed" ]; then
		echo "flaky: the suite did not finish, and names no failed test" >"$change/verdict"
	elif "$runner" "$reference" "$failed" >>"$change/reference.log" 2>&1; then
		echo "killed by $failed" >"$change/verdict"
	else
		echo "flaky: $failed fails against the program as it is too" >"$change/verdict"
	fi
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
	if ! build_target "$change" "$program_target" >>"$change/log" 2>&1; then
		echo "does not compile" >"$change/verdict"
		return
	fi
	if [[ $file == src/header_writer.* ]]; then
		if ! build_target "$change" "$writer_test_target" >>"$change/log" 2>&1; then
			echo "its formatter's tests do not compile" >"$change/verdict"
			return
		fi
		if ! run_writer_test "$change/build/tests/$writer_test_target" '*' >>"$change/log" 2>&1; then
			judge_failure "$change" run_writer_test "$build/tests/$writer_test_target"
			return
		fi
	fi
	if ! run_suite "$change/build/$program_target" "$suite_filter" >>"$change/log" 2>&1; then
		judge_failure "$change" run_suite "$build/$program_target"
		return
	fi
	echo "survived" >"$change/verdict"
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
			failed=$((failed + 1))
			echo "$where: marked equivalent, but $verdict (${why#equivalent: })" >&2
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
		{ tail -n 20 "$change/log" "$change/reference.log" 2>/dev/null || true; } | sed 's/^/    /' >&2
		;;
	esac
done
echo "tests/mutants.sh: in $SECONDS s, $killed killed / $total total, $equivalent equivalent, $failed failed"
[ "$failed" = 0 ]
