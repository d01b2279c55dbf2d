# The package cases' checks: the install that every case copies, and its
# uninstall.
# Sourced by tests/package/run.sh with the rest of checks/ (common.sh).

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
