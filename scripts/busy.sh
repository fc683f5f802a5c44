#!/usr/bin/env bash
# Runs a command beside N busy loops, to try the tests on a busy machine:
#   scripts/busy.sh $(( $(nproc) * 2 )) ./test.sh
#   taskset -c 0,1 scripts/busy.sh 4 ctest --test-dir build -j"$(nproc)"
# The loops end with the command; its exit status is the script's.
set -u
count=$1
shift
loops=()
for _ in $(seq "$count"); do
    (while :; do :; done) &
    loops+=($!)
done
trap 'kill "${loops[@]}" 2>/dev/null' EXIT
"$@"
