#!/usr/bin/env bash
# Builds the release preset and prints every benchmark figure:
#   bash bench/run.sh [--quick]
# --quick takes smaller images and fewer rounds, for a first look.
# DRV2H_BENCH_DISK_DIR names the disk-backed directory for the flush's cost
# (the system's temporary directory by default).
set -euo pipefail
cd "$(dirname "$0")/.."

cmake --preset release >/dev/null
cmake --build --preset release >/dev/null

echo "## The header writer alone (Google Benchmark, into /dev/null)"
for bench in writer_bench writer_bench_portable; do
	echo "### $bench"
	build-release/bench/$bench --benchmark_min_time=0.5
done

# The flush's cost is measured against the last commit whose program
# renamed the header without flushing it to the disk first.
unflushed_rev=69ae7c4
unflushed=build-release/bench-unflushed-$unflushed_rev
if [ ! -x "$unflushed/build/drv2h" ]; then
	rm -rf "$unflushed" && mkdir -p "$unflushed/src"
	git archive "$unflushed_rev" | tar -x -C "$unflushed/src"
	cmake -S "$unflushed/src" -B "$unflushed/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
		-DDRV2H_TESTS=OFF -DDRV2H_BENCHMARKS=OFF -DDRV2H_INSTALL=OFF >/dev/null
	cmake --build "$unflushed/build" --target drv2h >/dev/null
fi

echo
python3 bench/whole_run.py --drv2h build-release/drv2h \
	--portable build-release/drv2h_portable --unflushed "$unflushed/build/drv2h" "$@"
