#!/usr/bin/env bash
# drv2h as its users take it: the install, the CMake function in a user's
# build (found, added as a subdirectory, cross-compiled), the man page and
# the packages.  Run by tests/all.sh after the release, windows and
# windows64 builds:
#   bash tests/package.sh [--windows]
# --windows adds the cross-built example and the zips, which need MinGW-w64
# and Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
source_dir=$PWD
windows=false
if [ "${1:-}" = --windows ]; then
	windows=true
fi

# A blank in every path the users' builds see.
work=$(mktemp -d "${TMPDIR:-/tmp}/drv2h package.XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix="$work/installed prefix"
passed=0
failed=0

pass() {
	echo "ok: $*"
	passed=$((passed + 1))
}

fail() {
	echo "FAILED: $*" >&2
	failed=$((failed + 1))
}

# Runs one check: check NAME COMMAND...; its output is shown only when it
# fails.  In the background, so that set -e holds inside it: a function
# called as a condition would run on past its first failure.
check() {
	local name=$1 log="$work/log"
	shift
	"$@" >"$log" 2>&1 &
	if wait $!; then
		pass "$name"
	else
		tail -n 30 "$log" >&2
		fail "$name"
	fi
}

# --- install -----------------------------------------------------------------

installs_everything() {
	cmake --install build-release --prefix "$prefix"
	local f
	for f in bin/drv2h share/man/man1/drv2h.1 share/doc/drv2h/README.md \
		share/doc/drv2h/LICENSE lib/cmake/drv2h/drv2hConfig.cmake \
		lib/cmake/drv2h/drv2hConfigVersion.cmake lib/cmake/drv2h/drv2hAddHeader.cmake; do
		[ -f "$prefix/$f" ] || { echo "missing: $f"; return 1; }
	done
}

# The tool alone, on a machine state with neither GoogleTest nor Google
# Benchmark: configure says what it skips, builds and installs.
builds_without_test_libraries() {
	local build="$work/no test libraries"
	cmake -S . -B "$build" -G Ninja -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON \
		-DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON | tee "$work/configure.log"
	grep -q "drv2h: GoogleTest not found, the tests are not built" "$work/configure.log"
	grep -q "drv2h: Google Benchmark not found, bench/ is not built" "$work/configure.log"
	cmake --build "$build"
	cmake --install "$build" --prefix "$work/tool only"
	[ -x "$work/tool only/bin/drv2h" ]
}

# With no build type chosen: Release with a single-config generator, for
# an MSVC-like compiler too (clang-cl, where the Wine SDK is there), and
# the Release configuration from a plain cmake --build with Ninja
# Multi-Config.
release_unless_chosen() {
	local build="$work/default multi-config"
	cmake -S . -B "$build" -G "Ninja Multi-Config" -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON \
		-DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON
	cmake --build "$build" --target drv2h
	[ -x "$build/Release/drv2h" ] && [ ! -e "$build/Debug/drv2h" ]
	if $windows; then
		build="$work/default clang-cl"
		cmake -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$source_dir/cmake/clang-cl-i686.cmake"
		grep -qx 'CMAKE_BUILD_TYPE:STRING=Release' "$build/CMakeCache.txt"
		grep -q 'FLAGS = .* /O2 ' "$build/build.ninja"
	fi
}

# --- the example, found through its package -----------------------------------

# The modification times of the header and the loader, to tell a build
# that did nothing.
stamps() {
	stat -c '%n %y' "$1/drv2h/loader/_SYS_BIN.h" "$2"
}

# Builds the example in $2 with generator $1, then: the loader gives the
# image back; a new image gives the new bytes; a build with nothing changed
# does nothing; a newer drv2h makes the header again.
example_round_trip() {
	local generator=$1 build=$2 loader config_args=()
	local src="$work/example source"
	rm -rf "$src" && cp -r example "$src" && rm -f "$src/_SYS_BIN.h"
	if [ "$generator" = "Ninja Multi-Config" ]; then
		config_args=(--config Release)
		loader="$build/Release/loader"
	else
		loader="$build/loader"
	fi
	cmake -S "$src" -B "$build" -G "$generator" -DCMAKE_PREFIX_PATH="$prefix"
	cmake --build "$build" "${config_args[@]}"
	"$loader" "$work/out.bin" && cmp "$work/out.bin" "$src/drv.sys"

	printf 'a new image, \r\n\032 and more' >"$src/drv.sys"
	cmake --build "$build" "${config_args[@]}"
	"$loader" "$work/out.bin" && cmp "$work/out.bin" "$src/drv.sys"

	local before after
	before=$(stamps "$build" "$loader")
	cmake --build "$build" "${config_args[@]}" | tee "$work/again.log"
	after=$(stamps "$build" "$loader")
	[ "$before" = "$after" ] || { echo "a build with nothing changed changed files"; return 1; }
	! grep -q "Generating _SYS_BIN.h" "$work/again.log"

	touch "$prefix/bin/drv2h"
	cmake --build "$build" "${config_args[@]}" | tee "$work/tool.log"
	grep -q "Generating _SYS_BIN.h" "$work/tool.log"
}

# --- drv2h as a subdirectory ----------------------------------------------------

subdirectory_project() {
	local project="$work/user project"
	rm -rf "$project" && cp -r tests/subdirectory "$project"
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
	# None of drv2h's own tests or benchmarks.
	[ ! -e "$build/drv2h/tests" ] && [ ! -e "$build/drv2h/bench" ]
	printf 'changed' >"$project/images/my image.bin"
	cmake --build "$build"
	"$build/loader" "$work/out.bin" && cmp "$work/out.bin" "$project/images/my image.bin"
	cmake --build "$build" | tee "$work/again.log"
	grep -q "ninja: no work to do" "$work/again.log"
}

second_call_stops_the_configure() {
	local project build="$work/second call"
	project=$(subdirectory_project)
	if cmake -S "$project" -B "$build" -G Ninja -DDRV2H_SOURCE_DIR="$source_dir" \
		-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DSECOND_CALL=ON >"$work/second.log" 2>&1; then
		echo "the configure went on"
		return 1
	fi
	grep -q "loader already has a header" "$work/second.log"
}

# --- man page and Debian package -------------------------------------------------

man_page_is_clean() {
	mandoc -Tlint doc/drv2h.1
}

debian_package() {
	rm -f build-release/drv2h_*.deb
	cpack --preset deb
	local deb
	deb=$(ls build-release/drv2h_*_*.deb)
	dpkg-deb -c "$deb" | awk '{print $6}' | sort >"$work/deb.list"
	local f
	for f in ./usr/bin/drv2h ./usr/share/man/man1/drv2h.1.gz ./usr/share/doc/drv2h/copyright \
		./usr/share/doc/drv2h/changelog.gz ./usr/share/doc/drv2h/README.md \
		./usr/lib/cmake/drv2h/drv2hConfig.cmake; do
		grep -qx "$f" "$work/deb.list" || { echo "the package lacks $f"; return 1; }
	done
	dpkg-deb -x "$deb" "$work/deb"
	file "$work/deb/usr/bin/drv2h" | grep -q ", stripped"
	head -n 1 "$work/deb/usr/share/doc/drv2h/copyright" |
		grep -qx "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/"
	runs_on_the_example "$work/deb/usr/bin/drv2h"
	lintian --fail-on error "$deb"
}

# Runs the program $1 on a copy of the example input, under the launcher
# that the remaining arguments give, if any (the Windows program); its
# header must be the release build's, with CR LF for Windows.
runs_on_the_example() {
	local program=$1 dir="$work/run example"
	shift
	rm -rf "$dir" "$work/reference" && mkdir -p "$dir" "$work/reference"
	cp example/drv.sys "$dir/" && cp example/drv.sys "$work/reference/"
	(cd "$work/reference" && "$source_dir/build-release/drv2h")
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

# Runs a command under Wine in the prefix of build-$1 (windows or
# windows64), with the loader of that width.
wine_env() {
	local build=$1 loader=wine arch=win32
	shift
	if [ "$build" = windows64 ]; then
		loader=/usr/lib/wine/wine64 arch=win64
	fi
	WINEPREFIX="$source_dir/build-$build/wineprefix" WINEARCH=$arch WINEDEBUG=-all \
		WINEDLLOVERRIDES="mscoree,mshtml=" "$loader" "$@"
}

# The example built for Windows, its header made by the installed native
# drv2h, found through drv2h_DIR and through CMAKE_PREFIX_PATH.
cross_built_example() {
	local how=$1 build="$work/cross $1" src="$work/example source"
	rm -rf "$src" && cp -r example "$src" && rm -f "$src/_SYS_BIN.h"
	local find_arg=-DCMAKE_PREFIX_PATH="$prefix"
	if [ "$how" = drv2h_DIR ]; then
		find_arg=-Ddrv2h_DIR="$prefix/lib/cmake/drv2h"
	fi
	cmake -S "$src" -B "$build" -G Ninja \
		-DCMAKE_TOOLCHAIN_FILE="$source_dir/cmake/mingw-w64-i686.cmake" "$find_arg"
	cmake --build "$build"
	(cd "$work" && wine_env windows "$build/loader.exe" out.bin)
	cmp "$work/out.bin" "$src/drv.sys"
}

# The zip of preset $1 (windows, windows64), named $2 (win32, win64).
windows_zip() {
	local preset=$1 name=$2 zip
	rm -f build-$preset/drv2h-*-$name.zip
	cpack --preset "$preset"
	zip=$(ls build-$preset/drv2h-*-$name.zip)
	[ "$(unzip -Z1 "$zip" | sort | tr '\n' ' ')" = "LICENSE README.md drv2h.exe " ]
	rm -rf "$work/zip" && unzip -q -o "$zip" -d "$work/zip"
	file "$work/zip/drv2h.exe" | grep -q "$([ "$name" = win64 ] && echo x86-64 || echo 80386)"
	runs_on_the_example "$work/zip/drv2h.exe" wine_env "$preset"
}

check "install puts every file in place" installs_everything
check "Release unless a build type is chosen" release_unless_chosen
check "the tool builds and installs without GoogleTest and Google Benchmark" \
	builds_without_test_libraries
for generator in Ninja "Unix Makefiles" "Ninja Multi-Config"; do
	check "the example through find_package, $generator" \
		example_round_trip "$generator" "$work/example build $generator"
done
check "drv2h_add_header through add_subdirectory, without GoogleTest" builds_as_a_subdirectory
check "a second header for one target stops the configure" second_call_stops_the_configure
check "mandoc -Tlint finds nothing in the man page" man_page_is_clean
check "the Debian package: contents, its drv2h on the example, lintian" debian_package
if $windows; then
	check "the example cross-built, drv2h found through drv2h_DIR" cross_built_example drv2h_DIR
	check "the example cross-built, drv2h found through CMAKE_PREFIX_PATH" \
		cross_built_example CMAKE_PREFIX_PATH
	check "the 32-bit Windows zip: contents, its drv2h.exe on the example" \
		windows_zip windows win32
	check "the 64-bit Windows zip: contents, its drv2h.exe on the example" \
		windows_zip windows64 win64
fi

echo "tests/package.sh: $passed passed, $failed failed"
[ "$failed" = 0 ]
