#!/usr/bin/env bash
# The one list of Debian packages the project needs to build, run and test.
# Idempotent: does nothing when everything is already installed.
set -euo pipefail

packages=(
  cmake ninja-build pkg-config g++ ccache clang-format
  qt6-base-dev qt6-base-private-dev qt6-svg-dev qt6-declarative-dev qt6-5compat-dev
  qt6-tools-dev qt6-tools-dev-tools qt6-l10n-tools
  qml6-module-qtquick qml6-module-qtqml qml6-module-qtqml-workerscript
  libgl-dev libluajit2-5.1-dev libyaml-cpp-dev libfmt-dev zlib1g-dev libftdi1-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  # the fonts compiled into the program's resources (src/resources/fonts.cmake)
  fonts-open-sans fonts-roboto-unhinted fonts-dejavu-core
  lrzsz python3 python3-numpy python3-scipy libxml2-utils xvfb xauth libx11-dev
  # the whole-program road: input from outside the program and screenshots
  xdotool imagemagick
  # the optional fuzz build: clang and its libFuzzer and sanitizer runtimes
  clang libclang-rt-14-dev
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "Installing: ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
# Two set-ups started at once (two benchmark runs, say) take turns at apt
# rather than one of them failing on its lock.
$SUDO flock /tmp/tonvale-install-deps.lock sh -c \
  'apt-get update && apt-get install -y --no-install-recommends "$@"' sh "${missing[@]}"
