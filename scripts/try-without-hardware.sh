#!/usr/bin/env bash
# Starts the program against the simulated device, so the whole road can be
# seen on a machine without hardware: an 18-output processor with four
# speakers mapped, set up for a vehicle of its product (Audi MMI2G), plugged
# in once the program runs.
# Builds what it needs first, like run.sh.
# Usage: scripts/try-without-hardware.sh [build folder]   (default: build)
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
"$root/scripts/install-deps.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target tonvale-dsp tonvale_simdevice_d2xx
program="$build/src/app/tonvale-dsp"
driver="$build/tests/support/libtonvale_simdevice_d2xx.so"

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
  echo "No display found: start it under a virtual one:  xvfb-run -a $0" >&2
  exit 1
fi

folder="$(mktemp -d)"
control="$folder/simdevice.sock"
export TONVALE_D2XX_LIBRARY="$driver"
export TONVALE_SIMDEVICE_CONTROL="$control"
"$program" &
pid=$!
trap 'kill "$pid" 2>/dev/null || true' INT TERM
trap 'rm -rf "$folder"' EXIT

# The simulated device waits unplugged until it is told what it is.
python3 - "$control" <<'EOF'
import socket, sys, time
path = sys.argv[1]
deadline = time.monotonic() + 60
while True:
    try:
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.connect(path)
        break
    except OSError:
        if time.monotonic() > deadline:
            sys.exit("the program did not load the simulated device")
        time.sleep(0.1)
f = s.makefile("rw")
for line in ["identity 5000 1.2.0 3.14.2 TV005000", "channels 18",
             "speaker 0 1", "speaker 1 3", "speaker 2 4", "speaker 3 6",
             r"configfile [vehicle]\ntype=audi\n", "plug 1"]:
    f.write(line + "\n")
    f.flush()
    answer = f.readline().strip()
    if not answer.startswith("ok"):
        sys.exit(f"simulated device refused '{line}': {answer}")
EOF
wait "$pid"
