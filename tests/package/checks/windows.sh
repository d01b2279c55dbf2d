# The package cases' checks: the Windows builds and packages, under Wine.
# Sourced by tests/package/run.sh with the rest of checks/ (common.sh).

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
