#!/usr/bin/env bash
# Builds the benchmarks in release mode and runs every one of them.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTONVALE_BUILD_TESTS=OFF >/dev/null
cmake --build build-bench --target all
for b in build-bench/bench/bench_*; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b" "$@"
done
