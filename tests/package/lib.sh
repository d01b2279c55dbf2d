# The checks of drv2h as its users take it, one shell function each,
# sourced by tests/package/run.sh, which sets what they share:
#   source_dir     the source tree, also the current directory
#   release_build  the native release build that is being checked
#   work           the case's own directory, with a blank in its path
#   plain          another, without one, for the docs' commands
#   prefix         the release build installed, the case's own copy

# Succeeds when the command fails.  Unlike "!", which set -e passes over,
# its failure stops the check.
fails() {
	if "$@"; then
		return 1
	fi
}

# --- install -----------------------------------------------------------------

# The install that every other case copies (run.sh makes it whole before
# the others see it).
install_release() {
	cmake --install "$release_build" --prefix "$prefix"
}

# Every file of the install in place.
installs_everything() {
	local f
	for f in bin/drv2h share/man/man1/drv2h.1 share/doc/drv2h/README.md \
		share/doc/drv2h/LICENSE share/doc/drv2h/cmake.md share/drv2h/run_drv2h.py \
		lib/cmake/drv2h/drv2hConfig.cmake \
		lib/cmake/drv2h/drv2hConfigVersion.cmake lib/cmake/drv2h/drv2hAddHeader.cmake; do
		[ -f "$prefix/$f" ] || { echo "missing: $f"; return 1; }
	done
}

# The tool alone, on a machine state with neither GoogleTest nor Google
# Benchmark: configure says what it skips, builds and installs.
builds_without_test_libraries() {
	local build="$work/no test libraries"
	cmake -S . -B "$build" -G Ninja -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON \
		-DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON -DDRV2H_BENCHMARKS=ON |
		tee "$work/configure.log"
	grep -q "drv2h: GoogleTest not found, the tests are not built" "$work/configure.log"
	grep -q "drv2h: Google Benchmark not found, bench/ is not built" "$work/configure.log"
	cmake --build "$build"
	cmake --install "$build" --prefix "$work/tool only"
	[ -x "$work/tool only/bin/drv2h" ]
}

# The whole tree, tests and benchmarks included, under the flags a Debian
# package build gives (dpkg-buildflags: -O2, _FORTIFY_SOURCE, the
# hardening; debhelper hands CMake CPPFLAGS within CFLAGS and CXXFLAGS),
# with every warning an error, as a distribution that builds with -Werror
# would.
builds_under_debian_flags() {
	local build="$work/debian flags" cppflags
	cppflags=$(dpkg-buildflags --get CPPFLAGS)
	CFLAGS="$cppflags $(dpkg-buildflags --get CFLAGS) -Werror" \
		CXXFLAGS="$cppflags $(dpkg-buildflags --get CXXFLAGS) -Werror" \
		LDFLAGS="$(dpkg-buildflags --get LDFLAGS)" \
		cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=None -DDRV2H_BENCHMARKS=ON
	cmake --build "$build"
	expect_targets "$build" yes drv2h run_test header_writer_test fault_shim
}

# --- uninstall -----------------------------------------------------------------

# The build the cases test, once every case that needs its install is
# done: no record of an install of theirs is left in it.
build_left_clean() {
	local record left=""
	for record in "$release_build"/install_records/*.txt; do
		[ -f "$record" ] || continue
		case $(grep -m1 '^root=' "$record") in
		"root=$release_build/package cases/"* | "root=$release_build/package-plain/"*)
			left+=" $record" ;;
		esac
	done
	[ -z "$left" ] || { echo "records the cases left:$left"; return 1; }
}

# A build of the tool of this case's own, whose install records (and
# packages) no other case shares, in $build.
own_tool_build() {
	build="$work/own build"
	cmake -S . -B "$build" -G Ninja -DBUILD_TESTING=OFF >/dev/null
	cmake --build "$build" --target drv2h >/dev/null
}

# A prefix that holds another package's files already, in $1.
another_package_in() {
	mkdir -p "$1/share/another" "$1/bin"
	echo another >"$1/share/another/file"
	echo another >"$1/bin/another"
}

listing_of() {
	(cd "$1" && find . | sort)
}

# An install under the real prefix, another under DESTDIR, and the
# uninstall under that DESTDIR: it removes the DESTDIR's files (the tree it
# made ends gone), and the install under the real prefix stays whole.
uninstall_keeps_to_its_destdir() {
	local build real="$work/real prefix" staged="$work/staged"
	own_tool_build
	another_package_in "$real"
	cmake --install "$build" --prefix "$real" >/dev/null
	local installed
	installed=$(listing_of "$real")
	DESTDIR=$staged cmake --install "$build" --prefix "$real" >/dev/null
	[ -x "$staged$real/bin/drv2h" ]
	DESTDIR=$staged cmake -P "$build/uninstall.cmake"
	[ ! -e "$staged" ] || { echo "left under DESTDIR: $(listing_of "$staged")"; return 1; }
	[ "$(listing_of "$real")" = "$installed" ] || { echo "the real prefix's install changed"; return 1; }
	cmake -P "$build/uninstall.cmake"
	[ "$(listing_of "$real")" = "$(printf '%s\n' . ./bin ./bin/another ./share ./share/another \
		./share/another/file)" ] || { echo "left: $(listing_of "$real")"; return 1; }
}

# cpack's staging installs in the same build, for the Debian package and
# for a plain cpack's own generators, keep no record and leave the user's
# install's record alone: the bare uninstall after them removes that
# install, and no record is left.
uninstall_after_cpack() {
	local build prefix_dir="$work/installed"
	own_tool_build
	another_package_in "$prefix_dir"
	local before
	before=$(listing_of "$prefix_dir")
	cmake --install "$build" --prefix "$prefix_dir" >/dev/null
	(cd "$build" && cpack -G DEB >/dev/null && cpack -G "STGZ;TGZ;TZ" >/dev/null)
	cmake -P "$build/uninstall.cmake"
	[ "$(listing_of "$prefix_dir")" = "$before" ] || {
		echo "left after the uninstall: $(listing_of "$prefix_dir")"; return 1; }
	[ -z "$(ls "$build/install_records")" ] || {
		echo "records left: $(ls "$build/install_records")"; return 1; }
}

# Installs under the words users give, each uninstalled by the same words
# from the same directory, or by none where one install answers: a
# relative prefix (a CI's `--prefix dist`), one with doubled slashes and
# `.` segments, a relative DESTDIR whose top does not exist, a relative
# prefix under a relative DESTDIR, and a DESTDIR given with a trailing
# slash and then without it.  Each install ends (a
# bound of a minute), and each uninstall leaves nothing of it.
uninstall_takes_the_words_of_its_install() {
	local build here="$work/here"
	own_tool_build
	mkdir -p "$here"
	local install=(timeout 60 cmake --install "$build")
	(cd "$here" && "${install[@]}" --prefix dist >/dev/null && [ -x dist/bin/drv2h ] &&
		cmake -DPREFIX=dist -P "$build/uninstall.cmake")
	(cd "$here" && "${install[@]}" --prefix .//dist/./ >/dev/null &&
		cmake -P "$build/uninstall.cmake")
	(cd "$here" && DESTDIR=stage/deep "${install[@]}" --prefix /opt/drv2h >/dev/null &&
		[ -x stage/deep/opt/drv2h/bin/drv2h ] &&
		DESTDIR=stage/deep cmake -P "$build/uninstall.cmake")
	(cd "$here" && DESTDIR=stage "${install[@]}" --prefix relative/drv2h >/dev/null &&
		DESTDIR=stage cmake -P "$build/uninstall.cmake")
	DESTDIR="$here/staged/" "${install[@]}" --prefix /opt/drv2h >/dev/null
	DESTDIR="$here/staged" cmake -DPREFIX=/opt//drv2h -P "$build/uninstall.cmake"
	[ -z "$(listing_of "$here" | grep -v '^\.$')" ] || {
		echo "left: $(listing_of "$here")"; return 1; }
	[ -z "$(ls "$build/install_records")" ] || {
		echo "records left: $(ls "$build/install_records")"; return 1; }
}

# An uninstall run twice: the second removes nothing and says so; one
# under a DESTDIR that no install used, or with a prefix none used, the
# same; with installs under two prefixes, it asks which; an install made
# twice is removed whole, the directories the first made included.
uninstall_removes_nothing_unasked() {
	local build one="$work/one" two="$work/two"
	own_tool_build
	# Installed twice: the second install makes no directory, and its
	# record keeps those the first one made.
	cmake --install "$build" --prefix "$one" >/dev/null
	cmake --install "$build" --prefix "$one" >/dev/null
	DESTDIR=$work/never cmake -P "$build/uninstall.cmake" 2>"$work/never.log" && return 1
	said "nothing that this build installed is recorded under DESTDIR '$work/never'" "$work/never.log"
	said "nothing was removed" "$work/never.log"
	cmake -DPREFIX="$two" -P "$build/uninstall.cmake" 2>"$work/other.log" && return 1
	said "nothing was removed" "$work/other.log"
	[ -x "$one/bin/drv2h" ]
	cmake --install "$build" --prefix "$two" >/dev/null
	cmake -P "$build/uninstall.cmake" 2>"$work/which.log" && return 1
	said "several prefixes" "$work/which.log"
	[ -x "$one/bin/drv2h" ] && [ -x "$two/bin/drv2h" ]
	cmake -DPREFIX="$two" -P "$build/uninstall.cmake"
	[ ! -e "$two" ] && [ -x "$one/bin/drv2h" ]
	cmake -P "$build/uninstall.cmake"
	[ ! -e "$one" ]
	cmake -P "$build/uninstall.cmake" 2>"$work/twice.log" && return 1
	said "nothing that this build installed is recorded under DESTDIR ''" "$work/twice.log"
}

# A record rewritten to name a file outside its install's root: nothing
# is removed, that file included, and the uninstall says which line.
uninstall_refuses_a_rewritten_record() {
	local build prefix_dir="$work/installed" outside="$work/outside"
	own_tool_build
	cmake --install "$build" --prefix "$prefix_dir" >/dev/null
	echo keep >"$outside"
	local record
	record=$(ls "$build"/install_records/*.txt)
	echo "file=$outside" >>"$record"
	cmake -P "$build/uninstall.cmake" 2>"$work/rewritten.log" && return 1
	said "names $outside, which is not under the install's root" "$work/rewritten.log"
	[ -f "$outside" ] && [ -x "$prefix_dir/bin/drv2h" ]
}

# A project declaring cmake_minimum_required(VERSION $1) (old_minimum):
# it configures with no warning from drv2h's files, builds with no
# warning (its C++-only flags reach no C source), and its programs give
# the image back, the static library's users through its header.
old_minimum_project() {
	local project="$work/old minimum" build="$work/old minimum build"
	copy_project old_minimum "$project"
	cp example/drv.sys "$project/"
	cmake -S "$project" -B "$build" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" -DMINIMUM="$1" \
		2>&1 | tee "$work/configure.log"
	fails grep -q "drv2h" <(grep -A3 "CMake Warning" "$work/configure.log")
	fails grep -q "CMake Warning (dev)" "$work/configure.log"
	cmake --build "$build" 2>&1 | tee "$work/build.log"
	fails grep -qi "warning" "$work/build.log"
	"$build/loader" | cmp - example/drv.sys
	"$build/plain" | cmp - example/drv.sys
}

# SOURCE_DATE_EPOCH, where the caller sets it, is every file time of the
# .deb, in place of the commit's.
source_date_epoch_dates_the_package() {
	local build epoch=1234567890 deb
	own_tool_build
	(cd "$build" && SOURCE_DATE_EPOCH=$epoch cpack -G DEB >/dev/null)
	deb=$(ls "$build"/drv2h_*.deb)
	dpkg-deb --fsys-tarfile "$deb" | tar -tv --full-time | awk '{ print $4, $5 }' |
		sort -u >"$work/times"
	[ "$(cat "$work/times")" = "2009-02-13 23:31:30" ] || { cat "$work/times"; return 1; }
}

# DRV2H_EXECUTABLE chooses the drv2h that makes the headers: a wrapper
# that notes each run and then runs the installed drv2h.
drv2h_executable_chooses_the_program() {
	local src="$work/example source" build="$work/example build" wrapper="$work/drv2h wrapper"
	rm -rf "$src" "$build" && cp -r example "$src"
	printf '#!/bin/sh\necho ran >>"%s"\nexec "%s" "$@"\n' "$work/runs" "$prefix/bin/drv2h" \
		>"$wrapper"
	chmod +x "$wrapper"
	cmake -S "$src" -B "$build" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
		-DDRV2H_EXECUTABLE="$wrapper"
	cmake --build "$build"
	[ "$(wc -l <"$work/runs")" = 2 ] || { echo "the wrapper ran $(cat "$work/runs" 2>/dev/null)"; return 1; }
	loader_gives_back "$build/loader" "$src"
}

# Whether the build in $1 has the target $2.
has_target() {
	grep -q "^$2: " <(ninja -C "$1" -t targets all)
}

# Whether the build in $1 has (yes) or lacks (no) each of the targets that
# follow.
expect_targets() {
	local build=$1 wanted=$2 target
	shift 2
	for target in "$@"; do
		if [ "$wanted" = yes ]; then
			has_target "$build" "$target" || { echo "no $target"; return 1; }
		else
			! has_target "$build" "$target" || { echo "$target is built"; return 1; }
		fi
	done
}

# The targets a packager's switches give: $1 the tests (yes or no), $2 the
# benchmarks, the rest the options of the configure.
packagers_switches() {
	local tests=$1 benchmarks=$2 build="$work/switches" portable=yes
	shift 2
	rm -rf "$build"
	cmake -S . -B "$build" -G Ninja "$@"
	expect_targets "$build" yes drv2h
	expect_targets "$build" "$tests" run_test header_writer_test
	expect_targets "$build" "$benchmarks" writer_bench writer_bench_portable
	# The program with the portable writer serves the tests and the
	# benchmarks alone.
	[ "$tests$benchmarks" != nono ] || portable=no
	expect_targets "$build" "$portable" drv2h_portable
}

# A distribution's cross build: a toolchain file with no emulator.  The
# default targets build, tests included, and nothing runs a program of the
# target while building.
cross_build_without_emulator() {
	local build="$work/aarch64 without emulator" toolchain="$work/aarch64 toolchain.cmake"
	grep -v CMAKE_CROSSCOMPILING_EMULATOR cmake/linux-aarch64.cmake >"$toolchain"
	cmake -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
		-DCMAKE_BUILD_TYPE=Release | tee "$work/cross configure.log"
	said "no test is registered: this machine cannot run the target's programs" \
		"$work/cross configure.log"
	cmake --build "$build"
	file "$build/drv2h" | grep -q aarch64
	file "$build/tests/header_writer_test" | grep -q aarch64
	fails grep -q GoogleTestAddTests "$build/build.ninja"
	# ctest, as a packager's dh_auto_test runs it: nothing of the target's
	# is run, its one test says it was skipped and why, and it ends with 0.
	(cd "$build" && ctest --output-on-failure -V) >"$work/cross ctest.log" 2>&1
	cat "$work/cross ctest.log"
	grep -q "target_programs_not_run_here .*Skipped" "$work/cross ctest.log"
	said "skipped: cross-compiling without CMAKE_CROSSCOMPILING_EMULATOR" "$work/cross ctest.log"
	fails grep -q "No tests were found\|not found\|ELF" "$work/cross ctest.log"
}

# The example cross-built as a packager builds it: a toolchain file that
# keeps packages to its root, and no emulator; the installed package named
# with drv2h_DIR, as the README says.  The loader is the target's, and gives
# the images back under qemu-user.
packagers_cross_build() {
	local build="$work/packager's cross build" toolchain="$work/packager's toolchain.cmake"
	local src="$work/packager's example"
	rm -rf "$src" "$build" && cp -r example "$src"
	grep -v 'CMAKE_CROSSCOMPILING_EMULATOR\|CMAKE_FIND_ROOT_PATH_MODE_PACKAGE' \
		cmake/linux-aarch64.cmake >"$toolchain"
	echo 'set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)' >>"$toolchain"
	# What the README rules out first: the prefix alone does not reach it.
	fails cmake -S "$src" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
		-DCMAKE_PREFIX_PATH="$prefix"
	rm -rf "$build"
	cmake -S "$src" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
		-Ddrv2h_DIR="$prefix/lib/cmake/drv2h"
	cmake --build "$build"
	file "$build/loader" | grep -q aarch64
	local arch
	for arch in x86 x64; do
		(cd "$work" && qemu-aarch64-static -L /usr/aarch64-linux-gnu "$build/loader" $arch out.bin)
		cmp "$work/out.bin" "$src/$([ $arch = x86 ] && echo drv.sys || echo drv64.sys)"
	done
}

# With no build type chosen: the Release configuration from a plain cmake
# --build with Ninja Multi-Config.
release_unless_chosen() {
	local build="$work/default multi-config"
	cmake -S . -B "$build" -G "Ninja Multi-Config" -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON \
		-DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON
	cmake --build "$build" --target drv2h
	[ -x "$build/Release/drv2h" ] && [ ! -e "$build/Debug/drv2h" ]
}

# With no build type chosen, for an MSVC-like compiler too (clang-cl over
# Wine's SDK): Release, with its optimisation.
release_unless_chosen_clang_cl() {
	local build="$work/default clang-cl"
	cmake -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$source_dir/cmake/clang-cl-i686.cmake"
	grep -qx 'CMAKE_BUILD_TYPE:STRING=Release' "$build/CMakeCache.txt"
	grep -q 'FLAGS = .* /O2 ' "$build/build.ninja"
}

# --- the example, found through its package -----------------------------------

# The modification times of the images' headers and the loader, to tell a
# build that did nothing.
stamps() {
	stat -c '%n %y' "$1"/drv2h/loader/images/*/_SYS_BIN.h "$2"
}

# Checks that the loader $1 gives back example images in $2.
loader_gives_back() {
	"$1" x86 "$work/out.bin" && cmp "$work/out.bin" "$2/drv.sys"
	"$1" x64 "$work/out.bin" && cmp "$work/out.bin" "$2/drv64.sys"
}

# Builds the example (two images through drv2h_add_image) as a project in
# language $1 (C, or CXX with only C++ enabled) with generator $2, then: the
# loader gives both images back; a changed image gives the new bytes; a
# build with nothing changed does nothing; a newer drv2h makes the headers
# again.
images_round_trip() {
	local language=$1 generator=$2 loader config_args=()
	local src="$work/example source" build="$work/example build $1 $2"
	rm -rf "$src" && cp -r example "$src"
	if [ "$language" = CXX ]; then
		sed -i 's/LANGUAGES C)/LANGUAGES CXX)/; s/loader\.c/loader.cpp/' "$src/CMakeLists.txt"
		mv "$src/loader.c" "$src/loader.cpp"
	fi
	if [ "$generator" = "Ninja Multi-Config" ]; then
		config_args=(--config Release)
		loader="$build/Release/loader"
	else
		loader="$build/loader"
	fi
	cmake -S "$src" -B "$build" -G "$generator" -DCMAKE_PREFIX_PATH="$prefix"
	cmake --build "$build" "${config_args[@]}"
	loader_gives_back "$loader" "$src"

	printf 'a new image, \r\n\032 and more' >"$src/drv64.sys"
	cmake --build "$build" "${config_args[@]}" | tee "$work/changed.log"
	loader_gives_back "$loader" "$src"
	grep -q "Generating the image driver_x64" "$work/changed.log"
	fails grep -q "Generating the image driver_x86" "$work/changed.log"

	local before after
	before=$(stamps "$build" "$loader")
	cmake --build "$build" "${config_args[@]}" | tee "$work/again.log"
	after=$(stamps "$build" "$loader")
	[ "$before" = "$after" ] || { echo "a build with nothing changed changed files"; return 1; }
	fails grep -q "Generating" "$work/again.log"

	touch "$prefix/bin/drv2h"
	cmake --build "$build" "${config_args[@]}" | tee "$work/tool.log"
	[ "$(grep -c "Generating the image" "$work/tool.log")" = 2 ]
}

# A project of the installed drv2h's users (tests/package/projects/calls)
# in language $3 (C, CXX) that ends with the calls of the file $1, with
# drv.sys, a directory sub/ and a stray _SYS_BIN.h when $2 is "stray".
user_project() {
	local project="$work/user calls"
	copy_project calls "$project" "${3:-C}"
	mkdir -p "$project/sub"
	cp example/drv.sys "$project/"
	cp "$1" "$project/calls.cmake"
	if [ "${2:-}" = stray ]; then
		echo "/* stale */" >"$project/_SYS_BIN.h"
	fi
	echo "$project"
}

# Whether CMake's log $2 says $1, however it wrapped the lines.
said() {
	tr -s ' \n' ' ' <"$2" | grep -qF "$1"
}

# Whether CMake's log $1 says each line of the file $2; the log and the
# line not said are shown where it does not.
says_each_line() {
	local line
	while IFS= read -r line; do
		said "$line" "$1" || { cat "$1"; echo "not said: $line"; return 1; }
	done <"$2"
}

# The configure case tests/package/configure/$1.cmake, in the manner of
# CMake's RunCMake: a project that ends with its calls is configured, in
# C++ alone where the case's name begins with cxx_, and in C otherwise;
# where $1-stderr.txt lies beside it, the configure must stop and say each
# of its lines, and otherwise go on (and, for a case of a standard, the
# project build).
configure_case() {
	local calls=tests/package/configure/$1.cmake expected=tests/package/configure/$1-stderr.txt
	local project log="$work/calls.log" language=C
	[[ $1 != cxx_* ]] || language=CXX
	project=$(user_project "$calls" "" "$language")
	if [ ! -e "$expected" ]; then
		cmake -S "$project" -B "$work/calls build" -DCMAKE_PREFIX_PATH="$prefix" \
			-DLANGUAGE="$language"
		# A case of a language's standard builds under it too.
		[[ $1 != *standard_* ]] || cmake --build "$work/calls build"
		return
	fi
	if cmake -S "$project" -B "$work/calls build" -DCMAKE_PREFIX_PATH="$prefix" \
		-DLANGUAGE="$language" >"$log" 2>&1; then
		cat "$log"
		echo "the configure went on"
		return 1
	fi
	says_each_line "$log" "$expected"
	# CMake puts two blanks after what looks to it like a sentence's end,
	# as an image named .. would be.
	if grep -q '  is a directory\|  does not exist' "$log"; then
		cat "$log"
		return 1
	fi
}

stale_header_is_warned_of() {
	local project
	echo "drv2h_add_header(loader drv.sys)" >"$work/calls.cmake"
	project=$(user_project "$work/calls.cmake" stray)
	rm -rf "$work/calls build"
	cmake -S "$project" -B "$work/calls build" -DCMAKE_PREFIX_PATH="$prefix" 2>&1 |
		tee "$work/calls.log"
	said "_SYS_BIN.h stands beside the sources" "$work/calls.log"
}

# Copies the project tests/package/projects/$1 to $2, with the files that
# the projects share (common/), its loader.c made loader.cpp where the
# language $3 is CXX.
copy_project() {
	rm -rf "$2" && mkdir -p "$(dirname "$2")" && cp -r "tests/package/projects/$1" "$2"
	cp tests/package/projects/common/* "$2/"
	if [ "${3:-C}" = CXX ] && [ -e "$2/loader.c" ]; then
		mv "$2/loader.c" "$2/loader.cpp"
	fi
}

# A target whose warnings are as strict as they go, with compilers $1 (C)
# and $2 (C++), in language $3: two images longer than a string literal of
# C (4,095 bytes) or C++ (65,536) need be, one of them CONST,
# build without a warning, come back whole, and lie in writable and
# read-only data; the user's own long literal still fails such a build
# where the compiler warns of it ($4 "warns").
strict_warnings() {
	local cc=$1 cxx=$2 language=$3 user_warns=$4
	local project="$work/strict $cc $language" build="$work/strict build $cc $language"
	local strict="-Wall -Wextra -Wpedantic -Werror -pedantic-errors" ext=c
	[ "$language" = CXX ] && ext=cpp
	rm -rf "$build"
	copy_project strict "$project" "$language"
	head -c 70000 /dev/urandom >"$project/writable.sys"
	head -c 70000 /dev/urandom >"$project/read_only.sys"
	cmake -S "$project" -B "$build" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
		-DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" -DLANGUAGE="$language" \
		-DSTRICT_FLAGS="$strict" -DCMAKE_${language}_FLAGS="$strict" \
		-DCMAKE_COMPILE_WARNING_AS_ERROR=ON
	cmake --build "$build" | tee "$work/strict.log"
	fails grep -q "warning" "$work/strict.log"
	(cd "$build" && ./loader)
	cmp "$build/writable" "$project/writable.sys"
	cmp "$build/read_only" "$project/read_only.sys"
	nm "$build/loader" | grep -qx "[0-9a-f]* D writable"
	nm "$build/loader" | grep -qx "[0-9a-f]* R read_only"
	if [ "$user_warns" = warns ]; then
		printf 'const char *long_text(void);\nconst char *long_text(void) { return "%s"; }\n' \
			"$(head -c 70000 /dev/zero | tr '\0' x)" >"$project/long.$ext"
		cmake "$build" >/dev/null
		fails cmake --build "$build" >"$work/strict long.log" 2>&1
		grep -q "overlength-strings" "$work/strict long.log"
	fi
}

# drv2h_add_header's form under the strict flags, with compilers $1 and
# $2, the loader in language $3: an image of 100 KiB, whose literal is far
# over ISO C's 4095 characters, builds without a warning and comes back;
# the header under the function's own is what drv2h writes, byte for byte.
strict_header_form() {
	local cc=$1 cxx=$2 language=$3
	local project="$work/strict header $cc $language" build="$work/strict header build $cc $language"
	local ext=c
	[ "$language" = CXX ] && ext=cpp
	rm -rf "$build"
	copy_project strict_header "$project"
	head -c 102400 /dev/urandom >"$project/big.bin"
	cp tests/end_to_end/consumer.c "$project/loader.$ext"
	cmake -S "$project" -B "$build" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
		-DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" -DLANGUAGE="$language" \
		-DCMAKE_COMPILE_WARNING_AS_ERROR=ON
	cmake --build "$build" | tee "$work/strict header.log"
	fails grep -q "warning" "$work/strict header.log"
	"$build/loader" "$work/out.bin" && cmp "$work/out.bin" "$project/big.bin"
	rm -rf "$work/by hand" && mkdir -p "$work/by hand"
	cp "$project/big.bin" "$work/by hand/drv.sys"
	(cd "$work/by hand" && "$prefix/bin/drv2h")
	cmp "$work/by hand/_SYS_BIN.h" "$build/drv2h/loader/drv2h/_SYS_BIN.h"
}

# The placement cases' project (tests/package/projects/placed) in $1, its
# loader in language $2: the images page (larger than a page), rom and dma,
# each written back by the loader to a file of its name.
placed_project() {
	copy_project placed "$1" "$2"
	head -c 70000 /dev/urandom >"$1/page.sys"
	head -c 9000 /dev/urandom >"$1/wide.sys"
	head -c 5000 /dev/urandom >"$1/rom.sys"
	head -c 300 /dev/urandom >"$1/dma.sys"
}

# Whether the loader's files in the build $1 are the images of the project
# $2.
placed_images_back() {
	local name
	for name in page wide rom dma; do cmp "$1/$name" "$2/$name.sys"; done
}

# ALIGN and SECTION, with compilers $1 and $2 and the loader in language
# $3, under the strict flags: a writable image aligned to a page, a CONST
# one in a section of its own, a writable one aligned and in another
# section.  The symbols' addresses and sections, read back with nm and
# objdump, are as asked, and the loader gives every image back.
placed_images() {
	local cc=$1 cxx=$2 language=$3
	local project="$work/placed $cc $language" build="$work/placed build $cc $language"
	rm -rf "$build"
	placed_project "$project" "$language"
	cmake -S "$project" -B "$build" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
		-DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" -DLANGUAGE="$language" \
		-DCMAKE_COMPILE_WARNING_AS_ERROR=ON
	cmake --build "$build" | tee "$work/placed.log"
	fails grep -q "warning" "$work/placed.log"
	(cd "$build" && ./loader)
	placed_images_back "$build" "$project"
	objdump -t "$build/loader" >"$work/placed.symbols"
	grep -q "[[:space:]]\.drv2h_rom[[:space:]].*[[:space:]]rom$" "$work/placed.symbols"
	grep -q "[[:space:]]\.drv2h_dma[[:space:]].*[[:space:]]dma$" "$work/placed.symbols"
	nm "$build/loader" | grep -qx "[0-9a-f]* R rom"
	local address
	address=$(nm "$build/loader" | awk '$3 == "page" { print $1 }')
	[ $((16#$address % 4096)) = 0 ] || { echo "page at $address"; return 1; }
	address=$(nm "$build/loader" | awk '$3 == "wide" { print $1 }')
	[ $((16#$address % 8192)) = 0 ] || { echo "wide at $address"; return 1; }
	address=$(nm "$build/loader" | awk '$3 == "dma" { print $1 }')
	[ $((16#$address % 64)) = 0 ] || { echo "dma at $address"; return 1; }
}

# The placed images cross-built with clang-cl, MSVC's command line: the
# objects' sections, read back with llvm-readobj, have the names and
# alignments asked for, and the loader gives every image back under Wine.
clang_cl_placed_images() {
	local project="$work/clang-cl placed" build="$work/clang-cl placed build"
	rm -rf "$build"
	placed_project "$project" C
	cmake -S "$project" -B "$build" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
		-DCMAKE_TOOLCHAIN_FILE="$source_dir/cmake/clang-cl-i686.cmake" -DLANGUAGE=C \
		-DCMAKE_COMPILE_WARNING_AS_ERROR=ON
	cmake --build "$build" | tee "$work/clang-cl placed.log"
	fails grep -q "warning" "$work/clang-cl placed.log"
	(cd "$build" && wine_env windows "$build/loader.exe")
	placed_images_back "$build" "$project"
	sections() {
		llvm-readobj-14 --sections "$(find "$build" -name "$1.c.obj")" |
			awk '/Name: / { name = $2 } /IMAGE_SCN_ALIGN_/ { print name, $1 }'
	}
	sections page | grep -qx ".data IMAGE_SCN_ALIGN_4096BYTES"
	sections wide | grep -qx ".data IMAGE_SCN_ALIGN_8192BYTES"
	sections rom | grep -q "^.fwrom "
	sections dma | grep -qx ".fwdma IMAGE_SCN_ALIGN_64BYTES"
	# What PE/COFF, __declspec and a link of 4 KiB sections cannot take
	# stops the configure (a call of each line, \n a newline).
	local call expected
	while IFS='|' read -r expected call; do
		cp "$project/CMakeLists.txt" "$project/CMakeLists.txt.good"
		printf '%b\n' "$call" >>"$project/CMakeLists.txt"
		fails cmake "$build" >"$work/clang-cl placed.log" 2>&1
		said "$expected" "$work/clang-cl placed.log" || { cat "$work/clang-cl placed.log"; return 1; }
		mv "$project/CMakeLists.txt.good" "$project/CMakeLists.txt"
	done <<-'END'
		the SECTION ".toolongname" is longer than the 8 characters|drv2h_add_image(loader dma.sys NAME far SECTION .toolongname)
		the ALIGN "16384" is more than the 8192 bytes|drv2h_add_image(loader dma.sys NAME wider ALIGN 16384)
		the ALIGN "8192" is more than the 4096 bytes that the linker aligns plain's sections to; give its link /ALIGN:8192|add_executable(plain ${loader_source})\ndrv2h_add_image(plain dma.sys NAME plain_wide ALIGN 8192)
	END
}

# The strict target cross-built with clang-cl, MSVC's command line, under
# the warning flags $1 for every target of the directory: two images longer than
# any literal limit but old MSVC's, one of them CONST, build without a
# warning and come back whole under Wine.
clang_cl_warnings() {
	local flags=$1 project="$work/clang-cl $1" build="$work/clang-cl build $1"
	rm -rf "$build"
	copy_project strict "$project"
	head -c 70000 /dev/urandom >"$project/writable.sys"
	head -c 70000 /dev/urandom >"$project/read_only.sys"
	cmake -S "$project" -B "$build" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
		-DCMAKE_TOOLCHAIN_FILE="$source_dir/cmake/clang-cl-i686.cmake" -DLANGUAGE=C \
		-DSTRICT_FLAGS="$flags" -DCMAKE_COMPILE_WARNING_AS_ERROR=ON
	cmake --build "$build" -v | tee "$work/clang-cl.log"
	grep -q -- " $flags .*read_only.c" "$work/clang-cl.log"
	fails grep -q "warning" "$work/clang-cl.log"
	(cd "$build" && wine_env windows "$build/loader.exe")
	cmp "$build/writable" "$project/writable.sys"
	cmp "$build/read_only" "$project/read_only.sys"
}

# The images in a subdirectory of their own, their calls there, the
# targets defined above it, built with generator $1: both images back
# through drv2h_add_image, one through drv2h_add_header; a changed image
# made again, and nothing done by a build with nothing changed.
images_from_a_subdirectory() {
	local generator=$1 config_args=() bin
	local project="$work/subdirectory calls" build="$work/subdirectory calls $1"
	rm -rf "$build"
	copy_project subdirectory_calls "$project"
	cp example/loader.c tests/end_to_end/consumer.c "$project/"
	cp example/drv.sys example/drv64.sys "$project/images/"
	bin=$build
	if [ "$generator" = "Ninja Multi-Config" ]; then
		config_args=(--config Release)
		bin=$build/Release
	fi
	cmake -S "$project" -B "$build" -G "$generator" -DCMAKE_PREFIX_PATH="$prefix"
	cmake --build "$build" "${config_args[@]}"
	loader_gives_back "$bin/loader" "$project/images"
	"$bin/consumer" "$work/out.bin" && cmp "$work/out.bin" "$project/images/drv64.sys"

	printf 'changed in the subdirectory' >"$project/images/drv64.sys"
	cmake --build "$build" "${config_args[@]}"
	loader_gives_back "$bin/loader" "$project/images"
	"$bin/consumer" "$work/out.bin" && cmp "$work/out.bin" "$project/images/drv64.sys"

	local before after
	# The three that drv2h writes, and the one through which
	# drv2h_add_header's target includes its own.
	before=$(find "$build" -name _SYS_BIN.h -exec stat -c '%n %y' {} + | sort)
	[ "$(echo "$before" | wc -l)" = 4 ] || { echo "not four headers: $before"; return 1; }
	cmake --build "$build" "${config_args[@]}" | tee "$work/again.log"
	after=$(find "$build" -name _SYS_BIN.h -exec stat -c '%n %y' {} + | sort)
	[ "$before" = "$after" ] || { echo "a build with nothing changed made headers"; return 1; }
	fails grep -q "Generating" "$work/again.log"
}

# Images that the build itself makes, with generator $1: a target's file
# through $<TARGET_FILE:...> and a custom command's output by its
# build-tree path.  Both come back, each is embedded again when it changes,
# and the build log names the target's file by its target.
images_made_by_the_build() {
	local generator=$1 config_args=() bin
	local project="$work/made images" build="$work/made images $1"
	rm -rf "$build"
	copy_project made_images "$project"
	bin=$build
	if [ "$generator" = "Ninja Multi-Config" ]; then
		config_args=(--config Release)
		bin=$build/Release
	fi
	cmake -S "$project" -B "$build" -G "$generator" -DCMAKE_PREFIX_PATH="$prefix"
	local round
	for round in first second; do
		cmake --build "$build" "${config_args[@]}" | tee "$work/made.log"
		# The log names the image, not an unevaluated expression.
		grep -q "Generating the image driver for loader from the file of the target driver" \
			"$work/made.log"
		fails grep -qF '$<' "$work/made.log"
		(cd "$work" && "$bin/loader")
		cmp "$work/driver" "$bin/driver"
		cmp "$work/made" "$project/seed.bin"
		sleep 1
		printf 'int main(void) { return 1; }\n' >"$project/driver.c"
		printf 'the second seed' >"$project/seed.bin"
	done
}

# An MSVC older than 19.30 (its identity set by hand; gcc compiles) and
# images whose size the configure cannot check: one that the build makes,
# and one that grows after the configure.  The step that makes the header
# stops the build with the configure's message once an image is over the
# limit, and lets one at the limit through.
old_msvc_checked_at_build() {
	local project="$work/old msvc" build="$work/old msvc build"
	local message="MSVC 19.29.30133 rejects the header of an image of more than 65534 bytes (fatal error C1091"
	rm -rf "$build"
	copy_project old_msvc "$project"
	cmake -S "$project" -B "$build" -DCMAKE_PREFIX_PATH="$prefix" -DMADE_SIZE=65534
	cmake --build "$build"
	cmake -S "$project" -B "$build" -DMADE_SIZE=65535
	fails cmake --build "$build" --target made_loader >"$work/old msvc.log" 2>&1
	said "drv2h_add_image: $build/made.sys: the image is 65535 bytes, and $message" \
		"$work/old msvc.log" || { cat "$work/old msvc.log"; return 1; }
	head -c 65535 /dev/zero >"$project/grows.sys"
	fails cmake --build "$build" --target grown_loader >"$work/old msvc.log" 2>&1
	said "drv2h_add_header: grows.sys: the image is 65535 bytes, and $message" \
		"$work/old msvc.log" || { cat "$work/old msvc.log"; return 1; }
}

# The README's make and Meson excerpts are lines of the recipes in
# example/, which the checks below build.
readme_quotes_the_recipes() {
	python3 - <<-'END'
		import re, sys
		readme = open("README.md").read()
		for language, path in (("make", "example/make/Makefile"),
		                       ("meson", "example/meson/meson.build")):
		    recipe = open(path).read().splitlines()
		    blocks = re.findall(r"```" + language + r"\n(.*?)```", readme, re.S)
		    if not blocks:
		        sys.exit(f"README.md has no {language} excerpt")
		    for line in "".join(blocks).splitlines():
		        if line.strip() and line not in recipe:
		            sys.exit(f"README.md's {language} line is not in {path}: {line}")
	END
}

# Writes the sh blocks of the Markdown file $1 into directory $2, one file
# each, numbered in their order.
sh_blocks() {
	mkdir -p "$2"
	python3 - "$1" "$2" <<-'END'
		import re, sys
		text = open(sys.argv[1]).read()
		for i, block in enumerate(re.findall(r"```sh\n(.*?)```", text, re.S)):
		    open(f"{sys.argv[2]}/{i:02d}.sh", "w").write(block)
	END
}

# The working tree's files, as a fresh clone of it would have them, in $1.
fresh_copy() {
	local file
	mkdir -p "$1"
	while IFS= read -r -d '' file; do
		[ ! -e "$file" ] || cp --parents -d "$file" "$1"
	done < <(git ls-files -z --cached --others --exclude-standard)
	[ -f "$1/README.md" ] && [ -f "$1/CMakeLists.txt" ]
}

# The README's commands, in a fresh copy of the tree, in their order but
# with the install first (the README shows how to use drv2h in a build
# before how to install it, and says so) and the uninstall last, and
# /usr/local a prefix of this test's own, which
# holds a file of another package's in share/: each succeeds, the
# uninstall leaves that file and share/, which were there before, and no
# other file or directory, and git status finds the tree as it was.  The test command is all.sh itself, which is not
# run again here.
readme_commands_work() {
	local tree="$work/readme tree" blocks="$work/readme blocks" block uninstall=""
	local readme_prefix="$plain/readme-prefix"
	rm -rf "$tree" "$blocks" "$readme_prefix"
	mkdir -p "$readme_prefix/share"
	echo another >"$readme_prefix/share/another"
	fresh_copy "$tree"
	# A clone's state, which the commands must leave as they found it.
	git -C "$tree" init -q
	git -C "$tree" add -A
	git -C "$tree" -c user.name=drv2h -c user.email=drv2h@example.invalid \
		commit -q -m "the tree as cloned"
	sh_blocks README.md "$blocks"
	local installs=() others=()
	for block in "$blocks"/*.sh; do
		if grep -q "tests/all.sh" "$block"; then
			continue
		elif grep -q "uninstall" "$block"; then
			uninstall=$block
		elif grep -q "cmake --install" "$block"; then
			installs+=("$block")
		else
			others+=("$block")
		fi
	done
	[ ${#installs[@]} -gt 0 ] || { echo "README.md shows no install"; return 1; }
	for block in "${installs[@]}" "${others[@]}"; do
		echo "-- $(head -n 1 "$block")"
		(cd "$tree" && sed "s|/usr/local|$readme_prefix|g" "$block" | bash -e)
	done
	[ -n "$uninstall" ] || { echo "README.md shows no uninstall"; return 1; }
	[ -x "$readme_prefix/bin/drv2h" ]
	(cd "$tree" && bash -e "$uninstall")
	local left
	left=$(cd "$readme_prefix" && find . | sort | tr '\n' ' ')
	[ "$left" = ". ./share ./share/another " ] || { echo "left after the uninstall: $left"; return 1; }
	[ -z "$(git -C "$tree" status --porcelain)" ] || {
		echo "the commands left the tree changed:"; git -C "$tree" status --porcelain; return 1; }
}

# The make recipe against the installed drv2h, built outside its
# directory: both images back, a changed image made again, nothing to do
# after, and clean leaves nothing of the build.
# The arrays of the recipes' objects $@ lie in read-only data (nm's R),
# as those of xxd -i's static const arrays do (r).
arrays_are_read_only() {
	local object
	for object in "$@"; do
		[ -f "$object" ] || { echo "no object $object"; return 1; }
		nm "$object" | grep -qE " [rR] driver_x(86|64)$" || { nm "$object"; return 1; }
	done
}

# A source that reads an image as text, as a user moving from char
# arrays does, with the cast the README shows, builds under -Wall -Wextra
# -Werror against the named header in $1, into $2.
char_user_builds() {
	cat >"$2/char_user.c" <<-'END'
		#include <string.h>

		#include "driver_x86.h"

		size_t first_line_length(void)
		{
			const char *text = (const char *)driver_x86;
			return strcspn(text, "\n");
		}
	END
	cc -Wall -Wextra -Wpedantic -Werror -I"$1" -c -o "$2/char_user.o" "$2/char_user.c"
}

make_recipe() {
	local src="$work/make example" out
	rm -rf "$src" && cp -r example "$src" && rm -rf "$src/make/build"
	out="$src/make-build"
	local make=(make -C "$src/make" O=../make-build DRV2H="$prefix/bin/drv2h")
	"${make[@]}"
	loader_gives_back "$out/loader" "$src"
	arrays_are_read_only "$out/driver_x86.o" "$out/driver_x64.o"
	char_user_builds "$src/named" "$work"
	# Nothing built beside the recipe.
	diff <(git ls-files example/make | sed 's|^example/make/||' | LC_ALL=C sort) \
		<(cd "$src/make" && find . -type f | sed 's|^\./||' | LC_ALL=C sort)
	sleep 1 && printf 'changed for make' >"$src/drv.sys"
	"${make[@]}"
	loader_gives_back "$out/loader" "$src"
	"${make[@]}" | tee "$work/make.log"
	grep -q "Nothing to be done\|is up to date" "$work/make.log"
	# A new drv2h, under a path with a blank, makes both headers again.
	local program="$work/new drv2h/drv2h"
	mkdir -p "$(dirname "$program")" && cp "$prefix/bin/drv2h" "$program"
	"${make[@]}" DRV2H="$program" | tee "$work/make.log"
	[ "$(grep -c "new drv2h/drv2h" "$work/make.log")" = 2 ]
	"${make[@]}" DRV2H="$program" | tee "$work/make.log"
	grep -q "Nothing to be done\|is up to date" "$work/make.log"
	"${make[@]}" clean
	[ -z "$(find "$out" -type f)" ] || { find "$out" -type f; return 1; }
	# Under strict flags, with an image of 100 KiB, as the README says.
	head -c 102400 /dev/urandom >"$src/drv.sys"
	"${make[@]}" CFLAGS='-O2 -Wall -Wextra -Wpedantic -Werror -pedantic-errors'
	loader_gives_back "$out/loader" "$src"
	"${make[@]}" clean
}

# The Meson recipe against the installed drv2h: both images back, a no-op
# rebuild that does nothing, a changed image picked up.
meson_recipe() {
	local src="$work/meson example" build="$work/meson build"
	rm -rf "$src" "$build" && cp -r example "$src"
	# The helper as a project takes it: the installed one.
	cp "$prefix/share/drv2h/run_drv2h.py" "$src/meson/run_drv2h.py"
	meson setup -Ddrv2h="$prefix/bin/drv2h" "$build" "$src/meson"
	meson compile -C "$build"
	loader_gives_back "$build/loader" "$src"
	arrays_are_read_only "$(find "$build" -name '*driver_x86.c.o')" \
		"$(find "$build" -name '*driver_x64.c.o')"
	char_user_builds "$src/named" "$work"
	meson compile -C "$build" | tee "$work/meson.log"
	grep -q "ninja: no work to do" "$work/meson.log"
	printf 'changed for meson' >"$src/drv64.sys"
	meson compile -C "$build"
	loader_gives_back "$build/loader" "$src"
	# A reconfigure (meson.build touched), with no drv2h on PATH, finds
	# the same drv2h.
	touch "$src/meson/meson.build"
	printf 'changed again for meson' >"$src/drv.sys"
	PATH=/usr/bin:/bin meson compile -C "$build" | tee "$work/reconfigure.log"
	grep -q "Program $prefix/bin/drv2h found: YES" "$work/reconfigure.log"
	loader_gives_back "$build/loader" "$src"
	# Under strict flags, with an image of 100 KiB, as the README says.
	rm -rf "$build"
	head -c 102400 /dev/urandom >"$src/drv.sys"
	meson setup -Ddrv2h="$prefix/bin/drv2h" -Dwarning_level=3 -Dwerror=true \
		-Dc_args=-pedantic-errors "$build" "$src/meson"
	meson compile -C "$build"
	loader_gives_back "$build/loader" "$src"
}

# --- drv2h as a subdirectory ----------------------------------------------------

subdirectory_project() {
	local project="$work/user project"
	rm -rf "$project" && cp -r tests/package/projects/subdirectory "$project"
	mkdir -p "$project/images"
	printf 'first image \000\377' >"$project/images/my image.bin"
	head -c 5000 /dev/urandom >"$project/images/other.bin"
	echo "$project"
}

builds_as_a_subdirectory() {
	local project build="$work/subdirectory build"
	project=$(subdirectory_project)
	cmake -S "$project" -B "$build" -G Ninja -DDRV2H_SOURCE_DIR="$source_dir" \
		-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON
	cmake --build "$build"
	"$build/loader" "$work/out.bin" && cmp "$work/out.bin" "$project/images/my image.bin"
	"$build/second_loader" "$work/out.bin" && cmp "$work/out.bin" "$project/images/other.bin"
	"$build/images" x86 "$work/out.bin" && cmp "$work/out.bin" "$project/images/my image.bin"
	"$build/images" x64 "$work/out.bin" && cmp "$work/out.bin" "$project/images/other.bin"
	# None of drv2h's own tests, benchmarks, portable writer or packages.
	[ ! -e "$build/drv2h/tests" ] && [ ! -e "$build/drv2h/bench" ]
	fails grep -q "drv2h_writer_portable" "$build/build.ninja"
	[ ! -e "$build/CPackConfig.cmake" ]
	printf 'changed' >"$project/images/my image.bin"
	cmake --build "$build"
	"$build/loader" "$work/out.bin" && cmp "$work/out.bin" "$project/images/my image.bin"
	cmake --build "$build" | tee "$work/again.log"
	grep -q "ninja: no work to do" "$work/again.log"
}

# The source package holds the tree as git has it, and no build directory.
source_package_holds_the_tree() {
	rm -rf "$work/source package" && mkdir -p "$work/source package"
	(cd "$release_build" && cpack --config CPackSourceConfig.cmake -G TGZ \
		-B "$work/source package" >/dev/null)
	tar -tzf "$work"/source\ package/drv2h-*-Source.tar.gz | grep -v '/$' |
		sed 's|^[^/]*/||' | sort >"$work/source.list"
	git ls-files | grep -v '^\.gitignore$' | sort | diff - "$work/source.list"
}

# --- man page and Debian package -------------------------------------------------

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

# --- Windows ----------------------------------------------------------------------

# The case's own Wine prefix of width $1 (win32, win64), which the Windows
# builds' suites never touch: a copy of the 32-bit one that tests/all.sh
# makes once (build-wine-prefix/win32), where it is there, or else one
# that Wine makes at its first use.
case_wine_prefix() {
	local prefix="$work/wineprefix-$1" template=$source_dir/build-wine-prefix/$1
	if [ ! -e "$prefix" ] && [ -f "$template/system.reg" ]; then
		cp -a "$template" "$prefix"
	fi
	echo "$prefix"
}

# Runs a command under Wine in the case's own prefix, with the loader of
# the width of build-$1 (windows or windows64).
wine_env() {
	local build=$1 loader=wine arch=win32
	shift
	if [ "$build" = windows64 ]; then
		loader=/usr/lib/wine/wine64 arch=win64
	fi
	WINEPREFIX="$(case_wine_prefix $arch)" WINEARCH=$arch WINEDEBUG=-all \
		WINEDLLOVERRIDES="mscoree,mshtml=" "$loader" "$@"
}

# The example built for Windows, its header made by the installed native
# drv2h, found through drv2h_DIR and through CMAKE_PREFIX_PATH.
cross_built_example() {
	local how=$1 build="$work/cross $1" src="$work/example source"
	rm -rf "$src" && cp -r example "$src"
	local find_arg=-DCMAKE_PREFIX_PATH="$prefix"
	if [ "$how" = drv2h_DIR ]; then
		find_arg=-Ddrv2h_DIR="$prefix/lib/cmake/drv2h"
	fi
	cmake -S "$src" -B "$build" -G Ninja \
		-DCMAKE_TOOLCHAIN_FILE="$source_dir/cmake/mingw-w64-i686.cmake" "$find_arg"
	cmake --build "$build"
	wine_loader_gives_back "$build/loader.exe" "$src"
}

# Checks that the Windows loader $1 gives back the example images in $2.
wine_loader_gives_back() {
	local arch
	for arch in x86 x64; do
		(cd "$work" && wine_env windows "$1" $arch out.bin)
		cmp "$work/out.bin" "$2/$([ $arch = x86 ] && echo drv.sys || echo drv64.sys)"
	done
}

# The zip of preset $1 (windows, windows64), named $2 (win32, win64): its
# files, its program's width, its checksum, its header for the example.
windows_zip() {
	local preset=$1 name=$2 zip
	rm -f build-$preset/drv2h-*-$name.zip*
	cpack --preset "$preset"
	zip=$(ls build-$preset/drv2h-*-$name.zip)
	unzip -Z1 "$zip" | sort >"$work/zip.list"
	printf '%s\n' bin/drv2h.exe lib/cmake/drv2h/drv2hAddHeader.cmake \
		lib/cmake/drv2h/drv2hConfig.cmake lib/cmake/drv2h/drv2hConfigVersion.cmake \
		lib/cmake/drv2h/drv2hTargets-release.cmake lib/cmake/drv2h/drv2hTargets.cmake \
		share/doc/drv2h/LICENSE share/doc/drv2h/README.md share/doc/drv2h/cmake.md \
		share/drv2h/run_drv2h.py |
		diff - <(grep -v '/$' "$work/zip.list" | LC_ALL=C sort)
	(cd "$(dirname "$zip")" && sha256sum -c "$(basename "$zip").sha256")
	rm -rf "$work/zip" && unzip -q -o "$zip" -d "$work/zip"
	file "$work/zip/bin/drv2h.exe" | grep -q "$([ "$name" = win64 ] && echo x86-64 || echo 80386)"
	runs_on_the_example "$work/zip/bin/drv2h.exe" wine_env "$preset"
}

# The example cross-built with the CMake package of the unpacked 32-bit
# zip: its drv2h.exe makes the headers under Wine, as the build's emulator.
zip_package_builds_the_example() {
	local src="$work/example source" build="$work/zip package build"
	rm -rf "$src" "$work/zip" && cp -r example "$src"
	unzip -q "$(ls build-windows/drv2h-*-win32.zip)" -d "$work/zip"
	cmake -S "$src" -B "$build" -G Ninja \
		-DCMAKE_TOOLCHAIN_FILE="$source_dir/cmake/mingw-w64-i686.cmake" \
		-Ddrv2h_DIR="$work/zip/lib/cmake/drv2h" -DCMAKE_CROSSCOMPILING_EMULATOR=wine
	WINEPREFIX="$(case_wine_prefix win32)" WINEARCH=win32 WINEDEBUG=-all \
		cmake --build "$build" | tee "$work/zip build.log"
	grep -q "Generating the image driver_x86" "$work/zip build.log"
	wine_loader_gives_back "$build/loader.exe" "$src"
}

# doc/windows.md's cross build with the 32-bit zip, in a directory that
# holds what the command names: the example, drv2h's toolchain files and
# the zip, with a home of its own for the Wine prefix.
windows_doc_commands_work() {
	local dir="$plain/windows-doc" block
	rm -rf "$dir" && mkdir -p "$dir/build-windows" "$dir/home"
	cp -r example cmake "$dir/"
	cp build-windows/drv2h-*-win32.zip "$dir/build-windows/"
	sh_blocks doc/windows.md "$work/windows blocks"
	for block in "$work/windows blocks"/*.sh; do
		(cd "$dir" && HOME="$dir/home" bash -e "$block")
	done
	[ -f "$dir/build-example-win32/loader.exe" ]
	# The prefixes that the commands made in that home are written to
	# until their servers have gone.
	local wine_prefix
	for wine_prefix in "$dir/home"/.wine*; do
		WINEPREFIX=$wine_prefix wineserver -w
	done
}

# The packages of the presets given (release for the Debian package,
# windows and windows64 for the zips), built twice from this commit in two
# directories of their own: the same bytes, each with a checksum that
# holds.
packages_are_reproducible() {
	local commit round presets=("$@") p
	commit=$(git rev-parse HEAD)
	for round in one two; do
		git clone -q "$source_dir" "$work/clone $round"
		git -C "$work/clone $round" checkout -q "$commit"
		for p in "${presets[@]}"; do
			(cd "$work/clone $round" &&
				cmake --preset "$p" -DBUILD_TESTING=OFF >/dev/null &&
				cmake --build --preset "$p" --target drv2h >/dev/null &&
				cpack --preset "$([ "$p" = release ] && echo deb || echo "$p")" >/dev/null)
		done
	done
	local package count=0
	for package in "$work/clone one"/build-*/drv2h*.{deb,zip}; do
		[ -e "$package" ] || continue
		local twin="$work/clone two/${package#"$work/clone one/"}"
		cmp "$package" "$twin"
		(cd "$(dirname "$package")" && sha256sum -c "$(basename "$package").sha256")
		count=$((count + 1))
	done
	[ "$count" = ${#presets[@]} ] || { echo "$count packages, not ${#presets[@]}"; return 1; }
}

# A shared library whose C_VISIBILITY_PRESET is hidden, set before the
# call, or after it where $1 is "after": its image is in it (the program
# reads its length through the library), and nm -D shows neither the
# image's array nor its length.
hidden_in_a_shared_library() {
	local project="$work/visibility" build="$work/visibility build"
	copy_project visibility "$project"
	cp example/drv.sys "$project/"
	cmake -S "$project" -B "$build" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
		-DPRESET_AFTER="$([ "$1" = after ] && echo ON || echo OFF)"
	cmake --build "$build"
	[ "$("$build/reader")" = "$(stat -c %s example/drv.sys)" ]
	nm -D --defined-only "$build/libfw.so" >"$work/exported"
	cat "$work/exported"
	grep -q " fw_image_size$" "$work/exported"
	fails grep -q "fwso_img" "$work/exported"
}

# A macro of the image's NAME defined after the call, for the target
# ($1 "target") or the whole directory ($1 "directory"): the configure
# goes on, and the build stops with the one line that names the image, the
# NAME and the call.
late_macro_stops_the_build() {
	local project="$work/late macro" build="$work/late macro build"
	copy_project late_macro "$project"
	cp example/drv.sys "$project/"
	cmake -S "$project" -B "$build" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" -DFORM="$1"
	fails cmake --build "$build" >"$work/late.log" 2>&1
	cat "$work/late.log"
	local said="drv2h_add_image: BOARD or BOARD_size is a macro here, so the image drv.sys cannot take the NAME BOARD; see drv2h_add_image(loader drv.sys NAME BOARD) in $project/CMakeLists.txt"
	grep -qF "#error \"$said\"" "$work/late.log"
	# That line, not the preprocessor's debris.
	fails grep -q "expected identifier" "$work/late.log"
}

# The checks of a call made from the project of drv2h's add_subdirectory
# users, whose directories did not include drv2h's functions: the calls
# of the file tests/package/configure/$1.cmake stop the configure, saying
# each line of $1-stderr.txt.
subdirectory_configure_case() {
	local project build="$work/subdirectory build"
	project=$(subdirectory_project)
	cp example/drv.sys "$project/"
	if cmake -S "$project" -B "$build" -G Ninja -DDRV2H_SOURCE_DIR="$source_dir" \
		-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DDRV2H_TEST_CALLS="$source_dir/tests/package/configure/$1.cmake" \
		>"$work/calls.log" 2>&1; then
		cat "$work/calls.log"
		echo "the configure went on"
		return 1
	fi
	says_each_line "$work/calls.log" "tests/package/configure/$1-stderr.txt"
}

# A DLL and a module that hold images, cross-built with clang-cl over
# Wine's SDK: both link, the program reads the DLL's image's length through
# it under Wine, and each exports its own function alone, no image.
# A project of C and C++ under clang-cl and Wine's SDK, whose headers lack
# some of the standard ones (<cassert>): the configure takes the image's
# NAME, and the program, run under Wine, gives the image back.
clang_cl_c_and_cxx() {
	local project="$work/clang-cl c and c++" build="$work/clang-cl c and c++ build"
	copy_project c_and_cxx "$project"
	cp example/drv.sys "$project/"
	cmake -S "$project" -B "$build" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
		-DCMAKE_TOOLCHAIN_FILE="$source_dir/cmake/clang-cl-i686.cmake" \
		-DCMAKE_COMPILE_WARNING_AS_ERROR=ON
	cmake --build "$build"
	(cd "$build" && wine_env windows "$build/loader.exe" copy.bin)
	cmp "$build/copy.bin" example/drv.sys
}

clang_cl_libraries() {
	local project="$work/clang-cl libraries" build="$work/clang-cl libraries build" library
	copy_project windows_dll "$project"
	cp example/drv.sys "$project/"
	cmake -S "$project" -B "$build" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
		-DCMAKE_TOOLCHAIN_FILE="$source_dir/cmake/clang-cl-i686.cmake"
	cmake --build "$build"
	[ "$(cd "$build" && wine_env windows "$build/reader.exe" | tr -d '\r')" = \
		"$(stat -c %s example/drv.sys)" ]
	for library in fw fwmod; do
		llvm-readobj-14 --coff-exports "$build/$library.dll" >"$work/exports"
		# Ordinal 0 is the table's own, nameless.
		[ "$(grep -c 'Name: .' "$work/exports")" = 1 ] || { cat "$work/exports"; return 1; }
		grep -q "Name: ${library}_image_size$" "$work/exports"
	done
}

# Images that depend on the configuration, with Ninja Multi-Config: a
# target's file through $<TARGET_FILE:...>, by drv2h_add_image and by
# drv2h_add_header.  Each configuration's loaders give back that
# configuration's driver, and once both are built, building either again
# does nothing.
images_per_configuration() {
	local project="$work/per configuration" build="$work/per configuration build" config
	copy_project made_images "$project"
	cat >>"$project/CMakeLists.txt" <<-'END'
		add_executable(consumer consumer.c)
		drv2h_add_header(consumer $<TARGET_FILE:driver>)
	END
	cp tests/end_to_end/consumer.c "$project/"
	cmake -S "$project" -B "$build" -G "Ninja Multi-Config" -DCMAKE_PREFIX_PATH="$prefix"
	for config in Release Debug; do
		cmake --build "$build" --config "$config"
	done
	for config in Release Debug; do
		(cd "$work" && "$build/$config/loader")
		cmp "$work/driver" "$build/$config/driver"
		"$build/$config/consumer" "$work/out.bin" && cmp "$work/out.bin" "$build/$config/driver"
	done
	cmp -s "$build/Release/driver" "$build/Debug/driver" && { echo "the drivers are alike"; return 1; }
	for config in Release Debug; do
		cmake --build "$build" --config "$config" | tee "$work/again.log"
		grep -q "ninja: no work to do" "$work/again.log"
	done
}

# An image that a custom command of another directory makes, ordered by
# DEPENDS, with generator $1: both functions' targets get it, and get it
# again when it changes.
images_made_elsewhere() {
	local project="$work/elsewhere" build="$work/elsewhere build $1" round
	copy_project elsewhere "$project"
	cp tests/end_to_end/consumer.c "$project/"
	cmake -S "$project" -B "$build" -G "$1" -DCMAKE_PREFIX_PATH="$prefix"
	for round in first second; do
		cmake --build "$build"
		(cd "$work" && "$build/loader")
		cmp "$work/made" "$project/driver/seed.bin"
		"$build/consumer" "$work/out.bin" && cmp "$work/out.bin" "$project/driver/seed.bin"
		sleep 1
		printf 'changed in the other directory' >"$project/driver/seed.bin"
	done
}

# A DLL that holds an image and asks to export nothing, cross-built with
# MinGW-w64, whose linker then exports every symbol: the program reads
# the image's length through the DLL under Wine, and the DLL exports its
# function but neither the image's array nor its length.
mingw_dll_hides_images() {
	local project="$work/mingw dll" build="$work/mingw dll build"
	copy_project visibility "$project"
	cp example/drv.sys "$project/"
	sed -i 's/^__attribute__((visibility("default"))) //' "$project/fw.c"
	cmake -S "$project" -B "$build" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
		-DCMAKE_TOOLCHAIN_FILE="$source_dir/cmake/mingw-w64-i686.cmake"
	cmake --build "$build"
	[ "$(cd "$build" && wine_env windows "$build/reader.exe" | tr -d '\r')" = \
		"$(stat -c %s example/drv.sys)" ]
	i686-w64-mingw32-objdump -p "$build/libfw.dll" |
		sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' >"$work/exports"
	cat "$work/exports"
	grep -q "] fw_image_size$" "$work/exports"
	fails grep -q "fwso_img" "$work/exports"
}
