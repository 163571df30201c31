#!/usr/bin/env bash
# Renders the real lynstun window on a virtual X display into docs/window.png (the picture in the
# README). Builds the program first when build/run has none. Installs Xvfb, xauth and
# ImageMagick when they are missing.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
out=${1:-docs/window.png}
build=${LYN_SCREENSHOT_BUILD:-build/run} # a build folder that has the program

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

if [ ! -x "$build/app/lynstun/lynstun" ] || [ ! -x "$build/app/lynstun/lynstun-window" ]; then
  scripts/deps.sh run
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DLYN_BUILD_TESTS=OFF \
    -DLYN_BUILD_BENCH=OFF >/dev/null
  cmake --build "$build" -j "$(nproc)" --target lynstun_program
fi

mkdir -p "$(dirname "$out")"
export LYN_SHOT_BIN="$root/$build/app/lynstun/lynstun" LYN_SHOT_OUT="$root/$out"
# The window opens on 127.0.0.1:3478; if another server holds that port its log says so.
# There is no window manager: the window is the only thing on the black root window, so the
# screen trimmed of its black border is the window.
xvfb-run -a -s "-screen 0 1024x768x24 -br -nolisten tcp" bash -c '
  set -u
  for _ in $(seq 50); do import -window root png:/dev/null 2>/dev/null && break; sleep 0.1; done
  env -u WAYLAND_DISPLAY QT_QPA_PLATFORM=xcb "$LYN_SHOT_BIN" >/dev/null 2>&1 &
  pid=$!
  shot="$LYN_SHOT_OUT.tmp.png"
  status=1
  for _ in $(seq 50); do
    sleep 0.2
    import -window root -trim +repage "$shot" 2>/dev/null || continue
    if [ "$(identify -format %wx%h "$shot")" != "1x1" ]; then
      sleep 1 # let the first paint finish
      import -window root -trim +repage "$LYN_SHOT_OUT" && status=0
      break
    fi
  done
  rm -f "$shot"
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  exit $status'
echo "wrote $out"
