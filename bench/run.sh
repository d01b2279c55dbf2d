#!/usr/bin/env bash
# Builds the release preset and prints every benchmark figure:
#   bash bench/run.sh [--quick]
# --quick takes smaller images and fewer rounds, for a first look.
set -euo pipefail
cd "$(dirname "$0")/.."

cmake --preset release >/dev/null
cmake --build --preset release >/dev/null

echo "## The header writer alone (Google Benchmark, into /dev/null)"
for bench in writer_bench writer_bench_portable; do
	echo "### $bench"
	build-release/bench/$bench --benchmark_min_time=0.5
done
echo
python3 bench/whole_run.py --drv2h build-release/drv2h \
	--portable build-release/drv2h_portable "$@"
