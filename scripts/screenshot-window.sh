#!/usr/bin/env bash
# Renders the real lynstun window on a virtual X display into docs/window.png (the picture in the
# README). Builds the program first when build/run has none. Installs Xvfb, xauth and
# ImageMagick when they are missing.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
out=${1:-docs/window.png}
build=build/run

missing=()
command -v Xvfb >/dev/null || missing+=(xvfb)
command -v xvfb-run >/dev/null || missing+=(xvfb)
command -v xauth >/dev/null || missing+=(xauth)
command -v import >/dev/null || missing+=(imagemagick)
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo=sudo
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

if [ ! -x "$build/app/lynstun/lynstun" ]; then
  scripts/deps.sh run
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DLYN_BUILD_TESTS=OFF \
    -DLYN_BUILD_BENCH=OFF >/dev/null
  cmake --build "$build" -j "$(nproc)" --target lynstun_program
fi

mkdir -p "$(dirname "$out")"
export LYN_SHOT_BIN="$root/$build/app/lynstun/lynstun" LYN_SHOT_OUT="$root/$out"
# The window opens on 127.0.0.1:3478; if another server holds that port its log says so.
xvfb-run -a -s "-screen 0 1024x768x24 -nolisten tcp" bash -c '
  set -u
  env -u WAYLAND_DISPLAY QT_QPA_PLATFORM=xcb "$LYN_SHOT_BIN" >/dev/null 2>&1 &
  pid=$!
  found=0
  for _ in $(seq 50); do
    if import -window FRMSTUNServer png:/dev/null 2>/dev/null; then found=1; break; fi
    sleep 0.2
  done
  sleep 1 # let the first paint finish
  status=1
  if [ $found -eq 1 ] && import -window FRMSTUNServer "$LYN_SHOT_OUT"; then status=0; fi
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  exit $status'
echo "wrote $out"
