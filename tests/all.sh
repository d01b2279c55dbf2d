#!/usr/bin/env bash
# Builds every target and runs every test suite: bash tests/all.sh [--werror]
set -euo pipefail
cd "$(dirname "$0")/.."

werror=OFF
if [ "${1:-}" = --werror ]; then
	werror=ON
fi

for preset in release sanitize; do
	echo "== $preset"
	cmake --preset "$preset" -DDRV2H_WERROR="$werror"
	cmake --build --preset "$preset"
	ctest --preset "$preset"
done
