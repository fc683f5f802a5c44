#!/usr/bin/env bash
# Installs what is missing, builds the application and starts it.
set -euo pipefail
cd "$(dirname "$0")"
./scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target tonvale-dsp

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
  echo "No display found: Tonvale DSP needs a graphical session." >&2
  echo "Without one, start it under a virtual display:  xvfb-run -a ./run.sh" >&2
  exit 1
fi
exec ./build/src/app/tonvale-dsp "$@"
