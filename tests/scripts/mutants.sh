#!/usr/bin/env bash
# The mutation check: applies each change of tests/scripts/mutants.txt to a copy of
# src/, builds that program (and, for a change of a unit with tests of its
# own, those tests) with the build's own commands, and runs the suites
# against it, stopping at the first failure.
#   bash tests/scripts/mutants.sh BUILD...
#
# Each BUILD is a Ninja build with its end-to-end suite (build-release;
# build-windows, whose suite runs under Wine; build-sanitize, whose
# programs AddressSanitizer watches).  A change is tried in the
# first of them that compiles its file, or, for FILE@NAME, in build-NAME.
# A unit's tests run as CTest runs them too: under the build's launcher,
# with the files they load from beside them.  What the program is made of, and
# with which flags, is what `ninja -t commands` says of the drv2h target
# there, so a new source file or flag is in every mutant; each compile also
# gets -ftrivial-auto-var-init=pattern, so that a change which leaves a
# local unset reads the same bytes on every machine, not whatever the stack
# held, and -Wno-error.  The suite is run as CTest runs it there: its
# command and environment come from `ctest --show-only=json-v1`, with the
# mutant for --program.
#
# A change that every suite passes has survived, and fails this check
# unless the list marks it as equivalent; so does a change that no longer
# applies or compiles.  A change of a source that no build given compiles
# (the Windows platform file, without the Windows build) is skipped.  A failed test counts as
# a kill only when it passes against the program as it is, run once more;
# otherwise it is a flaky test, which fails the check too.
#
# JOBS changes are tried side by side (the machine's cores), each suite in
# MUTANT_SHARDS shards side by side (3); each suite run may take
# MUTANT_TIMEOUT seconds (600).  Whatever of a mutant still runs
# once its suites are done (a program whose handler never lets go outlives
# the suite's end) is killed with its shard's process group.  MUTANTS_LIST names another list
# of the same form, for a try of a few changes.  MUTANT_FILTER narrows the
# end-to-end suite (a --gtest_filter pattern), for a try of one suite.
set -euo pipefail
cd "$(dirname "$0")/../.."
[ $# -gt 0 ] || { echo "usage: bash tests/scripts/mutants.sh BUILD..." >&2; exit 2; }
list=${MUTANTS_LIST:-tests/scripts/mutants.txt}
jobs=${JOBS:-$(nproc)}
timeout_s=${MUTANT_TIMEOUT:-600}
suite_filter=${MUTANT_FILTER:-*}
pattern_init=-ftrivial-auto-var-init=pattern
suite_shards=${MUTANT_SHARDS:-3}
program_target=drv2h
# The units of src/ that have tests of their own, each named by its
# source's stem: a change to src/STEM.* runs STEM_test first.
unit_test_targets=(header_writer_test image_digest_test platform_windows_test)
# The end-to-end suites of each unit's own concern, which a change to
# src/STEM.* runs before the rest (a --gtest_filter pattern): a change is
# then most often killed in seconds, while one that survives runs every
# suite all the same.
declare -A own_suites=(
	[main]="Cases/*:Overlap.*:Input*:SystemCalls.*"
	[input_check]="Input*:UnderTheRun/*:ImageStamp/*"
	[temp_header]="TempNames*:SystemCalls.*:Leftovers/*:Interruption*:Moments/*:Failures/*"
	[platform_posix]="Interruption*:SystemCalls.*:Cases/*:Signals/*:Descriptors.*:ImageStamp/*:UnderALease/*"
	[pacing]="SlowDisk*:SystemCalls.*:UnderALease/*"
	[platform_windows]="Removal*:HeldHeader*:Cases/*:Input*"
	[header_writer]="Images/*:Cases/*"
)
work=$(mktemp -d "${TMPDIR:-/tmp}/drv2h-mutants.XXXXXX")
# The servers of the check's own Wine prefixes write their registries out
# as they end; each is ended, and waited for, before its prefix goes.
remove_work() {
	local prefix
	for prefix in "$work"/build*/wineprefix; do
		[ -d "$prefix" ] || continue
		WINEPREFIX=$prefix wineserver -k 2>/dev/null || true
		WINEPREFIX=$prefix wineserver -w 2>/dev/null || true
	done
	rm -rf "$work"
}
trap remove_work EXIT

# Gives build $1's suites a Wine prefix of this check's own, made by the
# build's own set-up, in place of the build's prefix: a suite of the
# build's that starts meanwhile (its CTest fixture copies the prefix anew)
# would otherwise replace the prefix under this check's wineserver, which
# then writes back a registry of its own making at its end, without the
# relay settings a case reads the run through.
private_wine_prefix() { # BUILD
	local out=$work/build$1 prefix=$work/build$1/wineprefix file
	grep -q '^WINEPREFIX=' "$out/environment" || return 0
	for file in "$out/environment" "$out"/*_test.environment; do
		[ -e "$file" ] || continue
		sed -i "s|^WINEPREFIX=.*|WINEPREFIX=$prefix|" "$file"
	done
	[ -e "$out/setup.json" ] || return 0
	python3 - "$out/setup.json" "$prefix" <<-'END' >"$out/setup.log" 2>&1 ||
		import json, os, subprocess, sys
		setups, prefix = sys.argv[1:]
		for setup in json.load(open(setups)):
		    env = dict(os.environ)
		    env.update(v.split("=", 1) for v in setup["environment"])
		    env["WINEPREFIX"] = prefix
		    subprocess.run(setup["command"], env=env, check=True)
	END
		{ cat "$out/setup.log" >&2; echo "tests/scripts/mutants.sh: the Wine prefix for ${builds[$1]} cannot be made" >&2; exit 2; }
}

# What each build gives: its commands for the program (and the formatter's
# tests, where it has them), the program as it is, and its suite's command
# and environment, one word or NAME=VALUE a line.
builds=()
for build in "$@"; do
	[ -e "$build/build.ninja" ] || { echo "tests/scripts/mutants.sh: $build is not a Ninja build" >&2; exit 2; }
	build=$(cd "$build" && pwd)
	index=${#builds[@]}
	builds+=("$build")
	mkdir -p "$work/build$index"
	ninja -C "$build" -t commands "$program_target" >"$work/build$index/$program_target.commands"
	for unit_test in "${unit_test_targets[@]}"; do
		if ninja -C "$build" -t query "$unit_test" >/dev/null 2>&1; then
			ninja -C "$build" -t commands "$unit_test" >"$work/build$index/$unit_test.commands"
		fi
	done
	ctest --test-dir "$build" --show-only=json-v1 >"$work/build$index/tests.json"
	python3 - "$work/build$index" <<-'END' ||
		import json, os, sys
		out = sys.argv[1]
		tests = json.load(open(os.path.join(out, "tests.json")))["tests"]
		for test in tests:
		    command = test.get("command", [])
		    if "--program" not in command or not test["name"].startswith("run_test"):
		        continue
		    at = command.index("--program")
		    open(os.path.join(out, "program"), "w").write(command[at + 1])
		    words = [w for w in command if not w.startswith("--gtest_filter=")]
		    words[words.index("--program") + 1] = "@PROGRAM@"
		    open(os.path.join(out, "suite"), "w").write("\n".join(words) + "\n")
		    environment = [p["value"] for p in test.get("properties", []) if p["name"] == "ENVIRONMENT"]
		    open(os.path.join(out, "environment"), "w").write(
		        "".join(v + "\n" for v in (environment[0] if environment else [])))
		    break
		else:
		    sys.exit(1)
		# Each unit test program as CTest runs it: the words before it (a
		# launcher), its path, and its environment.
		for commands in os.listdir(out):
		    if not commands.endswith("_test.commands"):
		        continue
		    unit = commands[: -len(".commands")]
		    for test in tests:
		        command = test.get("command", [])
		        at = [i for i, w in enumerate(command) if os.path.basename(w) in (unit, unit + ".exe")]
		        if not at:
		            continue
		        environment = [p["value"] for p in test.get("properties", []) if p["name"] == "ENVIRONMENT"]
		        open(os.path.join(out, unit + ".run"), "w").write(
		            "".join(w + "\n" for w in command[: at[0] + 1]))
		        open(os.path.join(out, unit + ".environment"), "w").write(
		            "".join(v + "\n" for v in (environment[0] if environment else [])))
		        break
		# The set-ups of the fixtures those tests need (the Wine prefix and
		# its server), in CTest's order: each one's command and environment.
		setups = []
		for test in tests:
		    properties = {p["name"]: p["value"] for p in test.get("properties", [])}
		    if "FIXTURES_SETUP" in properties:
		        setups.append({"command": test["command"],
		                       "environment": properties.get("ENVIRONMENT", [])})
		if setups:
		    json.dump(setups, open(os.path.join(out, "setup.json"), "w"))
	END
		{ echo "tests/scripts/mutants.sh: $build has no end-to-end suite; build it with its tests" >&2; exit 2; }
	private_wine_prefix "$index"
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
        sys.exit(f"tests/scripts/mutants.txt:{number}: not FILE, FROM, TO and WHY")
    count += 1
    change = os.path.join(sys.argv[2], f"{count:03d}")
    os.makedirs(change)
    # FILE@BUILD: tried in build-BUILD, which compiles lines of FILE that
    # the first build does not.
    file, _, build = fields[0].partition("@")
    fields[0] = file
    with open(os.path.join(change, "build_name"), "w") as out:
        out.write(build)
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

# Runs build $2's commands for target $3 in change $1's own build tree:
# its copy of src/ for the sources, pattern-initialised locals, and no
# post-build step (the test listing belongs to the real build).  With $4,
# the source that the change is in: where that is a .cpp, every other
# object is copied from the build's baseline (the same commands over src/
# as it stands, made once) instead of compiled again.
build_target() {
	python3 - "$1" "$work/build$2/$3.commands" "$PWD/src" "$pattern_init" \
		"$work/baseline$2/build" "${4:-}" <<-'END'
		import os, re, shlex, shutil, subprocess, sys
		change, commands, source, pattern_init, baseline, changed = sys.argv[1:]
		mutant_source = os.path.join(change, "src")
		changed_path = os.path.join(change, changed) if changed.endswith(".cpp") else ""
		out_dir = os.path.join(change, "build")
		os.makedirs(out_dir, exist_ok=True)
		source_path = re.compile(re.escape(source) + r"(?=[/\s]|$)")
		for command in open(commands).read().splitlines():
		    command = command.split(" && cd ", 1)[0]
		    command = source_path.sub(lambda _: mutant_source, command)
		    words = shlex.split(command)
		    if "-c" in words and "-o" in words:
		        target = words[words.index("-o") + 1]
		        os.makedirs(os.path.join(out_dir, os.path.dirname(target)), exist_ok=True)
		        if changed_path and words[words.index("-c") + 1] != changed_path:
		            shutil.copy2(os.path.join(baseline, target), os.path.join(out_dir, target))
		            continue
		        # A change may leave a variable unused: that is for the suites
		        # to notice, not the build's warnings as errors.
		        command = command.replace(words[0], words[0] + " " + pattern_init, 1) + " -Wno-error"
		    if subprocess.run(command, shell=True, cwd=out_dir).returncode != 0:
		        sys.exit(f"failed: {command}")
	END
}

# Builds each build's baseline: its program and unit tests, compiled as
# every change's are, from src/ as it stands.
build_baselines() {
	local index target commands
	for index in "${!builds[@]}"; do
		mkdir -p "$work/baseline$index"
		cp -r src "$work/baseline$index/src"
		# One target after another: they share objects (the formatter's).
		(
			for commands in "$work/build$index"/*.commands; do
				target=$(basename "$commands" .commands)
				build_target "$work/baseline$index" "$index" "$target" || exit
			done
		) >>"$work/baseline$index/log" 2>&1 &
	done
	if ! wait_all; then
		cat "$work"/baseline*/log >&2
		echo "tests/scripts/mutants.sh: the baseline does not compile" >&2
		exit 1
	fi
}

# Waits for every background job; fails when one failed.
wait_all() {
	local pid failed=0
	for pid in $(jobs -p); do
		wait "$pid" || failed=1
	done
	[ "$failed" = 0 ]
}

# The first build whose program compiles the source $1, or nothing; a
# header is tried in the first build.  With $2, the build named build-$2,
# where it is given.
build_of() {
	local index
	if [ -n "${2:-}" ]; then
		for index in "${!builds[@]}"; do
			if [ "$(basename "${builds[$index]}")" = "build-$2" ]; then
				echo "$index"
				return
			fi
		done
		return
	fi
	if [[ $1 != *.cpp ]]; then
		echo 0
		return
	fi
	for index in "${!builds[@]}"; do
		if grep -q -- " $PWD/$1\( \|$\)" "$work/build$index/$program_target.commands"; then
			echo "$index"
			return
		fi
	done
}

# Build $1's unit test program $2, as CTest runs it (under its launcher,
# in its environment): the words of $1's UNIT.run, but the last, $2.
run_unit_test() { # BUILD PROGRAM FILTER
	local unit words=() environment=() word
	unit=$(basename "$2" .exe)
	while IFS= read -r word; do
		words+=("$word")
	done <"$work/build$1/$unit.run"
	words[${#words[@]} - 1]=$2
	while IFS= read -r word; do
		environment+=("$word")
	done <"$work/build$1/$unit.environment"
	# Not brief: a test that ends its program is the one it started last.
	env "${environment[@]}" timeout "$timeout_s" "${words[@]}" --gtest_filter="$3" \
		--gtest_fail_fast
}

# Build $1's suite, as CTest runs it, against the program $2.
run_suite() { # BUILD PROGRAM FILTER
	local words=() environment=() word
	while IFS= read -r word; do
		words+=("${word/@PROGRAM@/$2}")
	done <"$work/build$1/suite"
	while IFS= read -r word; do
		environment+=("$word")
	done <"$work/build$1/environment"
	# --foreground keeps timeout, and so the harness, in the caller's
	# process group, which a shard's end signals whole.
	(cd "${builds[$1]}/tests" &&
		env "${environment[@]}" timeout --foreground "$timeout_s" "${words[@]}" \
			--gtest_filter="$3" --gtest_fail_fast --gtest_brief=1)
}

# Build $1's suite against the program $2, its tests that match $3 split
# into shards run side by side (most of a case's time is spent waiting for
# the program); fails when a shard fails, and the first to fail ends the
# others, as one suite would end at its first failure.  Each shard is a
# process group of its own (job control), with its harness and what that
# started in it, so that it is ended whole, as CTest ends a test, and never
# by matching command lines; what outlives a shard's end in its group (a
# program whose handler never lets go) is killed.  The harness's janitor,
# in a session of its own, then removes what the shard's cases left.
# Their logs go to change $4's, the first failed shard's first.
run_suite_in_shards() { # BUILD PROGRAM FILTER CHANGE
	local shard pids=() first pid running
	rm -rf "$4/first_failed"
	set -m
	for ((shard = 0; shard < suite_shards; shard++)); do
		(
			GTEST_TOTAL_SHARDS=$suite_shards GTEST_SHARD_INDEX=$shard \
				run_suite "$1" "$2" "$3" >"$4/shard$shard.log" 2>&1 && exit
			if mkdir "$4/first_failed" 2>/dev/null; then
				echo "$shard" >"$4/first_failed/shard"
			fi
			exit 1
		) &
		pids+=($!)
	done
	set +m
	for (( ; ; )); do
		running=0
		for pid in "${pids[@]}"; do
			if kill -0 "$pid" 2>/dev/null; then running=$((running + 1)); fi
		done
		[ "$running" -gt 0 ] || break
		if [ -e "$4/first_failed/shard" ]; then
			for pid in "${pids[@]}"; do
				kill -TERM -- "-$pid" 2>/dev/null || true
			done
			break
		fi
		sleep 0.2
	done
	for pid in "${pids[@]}"; do
		wait "$pid" || true
		kill -KILL -- "-$pid" 2>/dev/null || true
	done
	[ -e "$4/first_failed/shard" ] || return 0
	first=$(cat "$4/first_failed/shard")
	cat "$4/shard$first.log" >>"$4/log"
	for ((shard = 0; shard < suite_shards; shard++)); do
		[ "$shard" = "$first" ] || cat "$4/shard$shard.log" >>"$4/log"
	done
	return 1
}

# The first failed test named in a suite's log, or nothing; a Windows
# program's line ends in a carriage return.
first_failure() {
	local failed
	failed=$(grep -m 1 -o '^\[  FAILED  \] [^ ,]*' "$1" | sed 's/^\[  FAILED  \] //' | tr -d '\r' || true)
	# A test that ended its program (a sanitizer's abort, a crash) names
	# no failure: it is the one started last that never ended.
	if [ -z "$failed" ]; then
		failed=$(tr -d '\r' <"$1" | awk '
			/^\[ RUN      \] / { running = $4 }
			/^\[       OK \] |^\[  SKIPPED \] |^\[  FAILED  \] / { running = "" }
			END { print running }')
	fi
	echo "$failed"
}

# The verdict on a suite that failed against change $1's program: $2 runs
# the suite of build $3, $4 is the program as it is.
judge_failure() {
	local change=$1 runner=$2 index=$3 reference=$4 failed
	failed=$(first_failure "$change/log")
	if [ -z "$failed" ]; then
		echo "flaky: the suite did not finish, and names no failed test" >"$change/verdict"
	elif "$runner" "$index" "$reference" "$failed" >>"$change/reference.log" 2>&1; then
		echo "killed by $failed" >"$change/verdict"
	else
		echo "flaky: $failed fails against the program as it is too" >"$change/verdict"
	fi
}

# Tries the change in directory $1; its verdict goes to $1/verdict.
try_change() {
	local started=$SECONDS
	try_built_change "$1"
	echo $((SECONDS - started)) >"$1/seconds"
}

try_built_change() {
	local change=$1 file index program
	file=$(cat "$change/file")
	index=$(build_of "$file" "$(cat "$change/build_name")")
	if [ -z "$index" ]; then
		echo "skipped: no build given compiles $file" >"$change/verdict"
		return
	fi
	cp -r src "$change/src"
	if ! apply_change "$change" >"$change/log" 2>&1; then
		echo "does not apply: $(tail -n 1 "$change/log")" >"$change/verdict"
		return
	fi
	if ! build_target "$change" "$index" "$program_target" "$file" >>"$change/log" 2>&1; then
		echo "does not compile" >"$change/verdict"
		return
	fi
	local stem=${file#src/}
	local unit_test=${stem%.*}_test
	if [ -e "$work/build$index/$unit_test.run" ]; then
		if ! build_target "$change" "$index" "$unit_test" "$file" >>"$change/log" 2>&1; then
			echo "its unit's tests do not compile" >"$change/verdict"
			return
		fi
		local reference unit_dir
		reference=$(tail -n 1 "$work/build$index/$unit_test.run")
		unit_dir=$change/build/$(dirname "${reference#"${builds[$index]}"/}")
		# What the program loads from beside it (a stand-in DLL) goes with it.
		find "$(dirname "$reference")" -maxdepth 1 -name '*.dll' -exec cp {} "$unit_dir/" \;
		if ! run_unit_test "$index" "$unit_dir/$(basename "$reference")" '*' >>"$change/log" 2>&1; then
			judge_failure "$change" run_unit_test "$index" "$reference"
			return
		fi
	fi
	program=$change/build/$(basename "$(cat "$work/build$index/program")")
	local own=${own_suites[${stem%.*}]:-} filter
	local filters=("$suite_filter")
	if [ "$suite_filter" = "*" ] && [ -n "$own" ]; then
		filters=("$own" "*-$own")
	fi
	for filter in "${filters[@]}"; do
		if ! run_suite_in_shards "$index" "$program" "$filter" "$change"; then
			judge_failure "$change" run_suite "$index" "$(cat "$work/build$index/program")"
			return
		fi
	done
	echo "survived" >"$change/verdict"
}

# The changes marked equivalent run every suite, the longest tries, so
# they start first; then those of the Windows program, whose suites run
# under Wine, and the last to start are the short native ones.
by_length() {
	local change
	for change in "$work"/[0-9]*; do
		if grep -q '^equivalent:' "$change/why"; then echo "$change"; fi
	done
	for change in "$work"/[0-9]*; do
		if ! grep -q '^equivalent:' "$change/why" && tried_under_wine "$change"; then
			echo "$change"
		fi
	done
	for change in "$work"/[0-9]*; do
		if ! grep -q '^equivalent:' "$change/why" && ! tried_under_wine "$change"; then
			echo "$change"
		fi
	done
}

# Whether change $1 is tried in the Windows build.
tried_under_wine() {
	[ "$(cat "$1/file")" = src/platform_windows.cpp ] || [ "$(cat "$1/build_name")" = windows ]
}

SECONDS=0
build_baselines
running=0
mapfile -t order < <(by_length)
for change in "${order[@]}"; do
	try_change "$change" &
	running=$((running + 1))
	if [ "$running" -ge "$jobs" ]; then
		# A try's verdict is in its files; its status tells nothing.
		wait -n || true
		running=$((running - 1))
	fi
done
wait

killed=0 total=0 equivalent=0 failed=0 skipped=0
for change in "$work"/[0-9]*; do
	total=$((total + 1))
	where="$list:$(cat "$change/line")"
	verdict="$(cat "$change/verdict") (in $(cat "$change/seconds") s)"
	why=$(cat "$change/why")
	case $verdict in
	killed*)
		killed=$((killed + 1))
		if [[ $why == equivalent:* ]]; then
			failed=$((failed + 1))
			echo "$where: marked equivalent, but $verdict (${why#equivalent: })" >&2
			{ grep -A 12 ': Failure$' "$change/log" | head -n 60 || true; } | sed 's/^/    /' >&2
		else
			echo "$where: $verdict"
		fi
		;;
	survived*)
		if [[ $why == equivalent:* ]]; then
			equivalent=$((equivalent + 1))
			echo "$where: $verdict, equivalent: ${why#equivalent: }"
		else
			failed=$((failed + 1))
			echo "$where: SURVIVED, and it should not: $why" >&2
		fi
		;;
	skipped*)
		skipped=$((skipped + 1))
		echo "$where: $verdict"
		;;
	*)
		failed=$((failed + 1))
		echo "$where: $verdict" >&2
		{
			tail -n 20 "$change/log" "$change/reference.log" 2>/dev/null || true
			# A flaky test's failure, as the program as it is met it.
			grep -A 12 ': Failure$' "$change/reference.log" 2>/dev/null | head -n 60 || true
		} | sed 's/^/    /' >&2
		;;
	esac
done
echo "tests/scripts/mutants.sh: in $SECONDS s, $killed killed / $total total, $equivalent equivalent, $skipped skipped, $failed failed"
[ "$failed" = 0 ]
