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

echo "## The header formatter alone (Google Benchmark, into memory)"
for bench in writer_bench writer_bench_portable; do
	echo "### $bench"
	build-release/bench/$bench --benchmark_min_time=0.5
done

# Builds the program of commit $1 into build-release/bench-$1; prints its path.
build_commit() {
	local dir=build-release/bench-$1
	if [ ! -x "$dir/build/drv2h" ]; then
		rm -rf "$dir" && mkdir -p "$dir/src"
		git archive "$1" | tar -x -C "$dir/src"
		cmake -S "$dir/src" -B "$dir/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
			-DBUILD_TESTING=OFF -DDRV2H_TESTS=OFF -DDRV2H_BENCHMARKS=OFF -DDRV2H_INSTALL=OFF >/dev/null
		cmake --build "$dir/build" --target drv2h >/dev/null
	fi
	echo "$dir/build/drv2h"
}

# Baselines, each named by what it is:
#   unflushed  the last commit that renamed the header without flushing it
#              to the disk first (69ae7c4), for the flush's cost;
#   whole      the last commit that read the whole image before writing
#              the header (55009d1), for what streaming changed.
#   before     the last commit before the run's transaction moved into one
#              place and the header was written back as it goes (89aeebb).
#   two behind the last commit that waited for the write-back of every
#              block but the last two, and kept no digest of the image
#              (addce54).
unflushed=$(build_commit 69ae7c4)
whole=$(build_commit 55009d1)
before=$(build_commit 89aeebb)
two_behind=$(build_commit addce54)

echo
python3 bench/whole_run.py --drv2h build-release/drv2h \
	--portable build-release/drv2h_portable --unflushed "$unflushed" --baseline "$whole" \
	--before "$before" "$@"

echo "## The image's digest alone (Google Benchmark)"
build-release/bench/digest_bench --benchmark_min_time=0.5
echo
python3 bench/write_back.py --drv2h build-release/drv2h --before "$before" \
	--two-behind "$two_behind" "$@"
