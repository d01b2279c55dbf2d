# The package cases' checks: the README's commands and the make and Meson
# recipes.
# Sourced by tests/package/run.sh with the rest of checks/ (common.sh).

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
