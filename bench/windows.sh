#!/usr/bin/env bash
# The Windows program under Wine against a baseline build, side by side:
#   bash bench/windows.sh [--quick] [--baseline REV]
# The baseline is by default the text-mode program: the last commit whose
# program wrote the header in text mode, through the runtime's newline
# translation (f7b1853).  Needs MinGW-w64, Wine and strace (see
# tests/all.sh).
set -euo pipefail
cd "$(dirname "$0")/.."

# The text-mode program.
text_mode_rev=f7b1853c831fe229b404e325fee4ec517c013034
baseline_rev=$text_mode_rev
quick=()
while [ $# -gt 0 ]; do
	case $1 in
	--quick) quick=(--quick) ;;
	--baseline) baseline_rev=$2; shift ;;
	*) echo "bench/windows.sh: unknown argument $1" >&2; exit 2 ;;
	esac
	shift
done

cmake --preset windows >/dev/null
cmake --build --preset windows --target drv2h >/dev/null

baseline=build-windows/baseline-$baseline_rev
if [ ! -x "$baseline/build/drv2h.exe" ]; then
	rm -rf "$baseline" && mkdir -p "$baseline/src"
	git archive "$baseline_rev" | tar -x -C "$baseline/src"
	cmake -S "$baseline/src" -B "$baseline/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
		-DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64-i686.cmake" \
		-DBUILD_TESTING=OFF -DDRV2H_TESTS=OFF -DDRV2H_BENCHMARKS=OFF -DDRV2H_INSTALL=OFF >/dev/null
	cmake --build "$baseline/build" --target drv2h >/dev/null
fi

python3 bench/windows_run.py --exe build-windows/drv2h.exe \
	--baseline "$baseline/build/drv2h.exe" --prefix build-windows/wineprefix "${quick[@]}"
