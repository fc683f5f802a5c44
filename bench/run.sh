#!/usr/bin/env bash
# Builds the benchmarks in release mode and runs every one of them.
# Several runs may go at once: they share one build folder, which only one
# of them builds at a time, and every benchmark keeps its files in a folder
# of its own run.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
mkdir -p build-bench
(
  flock 9
  cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTONVALE_BUILD_TESTS=OFF >/dev/null
  cmake --build build-bench --target all
) 9>build-bench/.build-lock
for b in build-bench/bench/bench_*; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b" "$@"
done
