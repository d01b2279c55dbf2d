# The package cases' checks: packagers' builds: the switches, the old minimum,
# dated and cross builds.
# Sourced by tests/package/run.sh with the rest of checks/ (common.sh).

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
