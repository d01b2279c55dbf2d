# The package cases' checks: drv2h as a subdirectory, and its source package.
# Sourced by tests/package/run.sh with the rest of checks/ (common.sh).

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
