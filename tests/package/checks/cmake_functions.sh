# The package cases' checks: the example found through its package, and the
# CMake functions in users' projects.
# Sourced by tests/package/run.sh with the rest of checks/ (common.sh).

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
