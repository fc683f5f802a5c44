#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test CTest knows,
# then runs the Qt-free layers and the model again under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")"
./scripts/install-deps.sh

jobs=$(nproc)
export QT_QPA_PLATFORM=offscreen
# Compiler results are shared between clones and build folders: paths are
# hashed relative to the checkout.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$jobs"
(cd build && ctest --output-on-failure -j "$jobs" --timeout 600)

# Memory errors of the Lua host (finalizers called by hand, values freed
# across restarts) are checked under AddressSanitizer in a small build of the
# Qt-free layers and the host's tests; -DTONVALE_ASAN=ON without
# -DTONVALE_BUILD_APP=OFF builds every layer so (see the README).
cmake -S . -B build-asan -G Ninja -DTONVALE_ASAN=ON -DTONVALE_BUILD_APP=OFF >/dev/null
cmake --build build-asan -j "$jobs" --target test_scripting
ASAN_OPTIONS=detect_leaks=0 build-asan/tests/scripting/test_scripting --gtest_brief=1

# Threads and lock-free rings are checked for data races in a separate build
# that holds every layer with threads of its own (the Qt-free layers, the
# model, the connection, the Lua libraries; Qt itself uninstrumented) and
# their tests. Qt's hand-overs of our data are announced to the sanitizer by
# the tests' main; the suppressions name only Qt's own code (and libc's
# time-zone cache) and match only reports that lie inside it; QT_NO_GLIB
# keeps Qt's event dispatcher (and its wake-up descriptor) inside Qt Core.
cmake -S . -B build-tsan -G Ninja -DTONVALE_TSAN=ON >/dev/null
cmake --build build-tsan -j "$jobs"
(cd build-tsan && QT_NO_GLIB=1 TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/../tests/support/tsan-qt.supp" \
  ctest --output-on-failure -j "$jobs" --timeout 900)
