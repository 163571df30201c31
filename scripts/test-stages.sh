#!/usr/bin/env bash
# The stages of ./test. Each stage builds in its own folder under build/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
stages=${LYN_STAGES:-"format release consumer nowindow package asan tsan fuzz"}
fuzz_seconds=${LYN_FUZZ_SECONDS:-45}
jobs=$(nproc)
status=0

# Every build is a configure preset of CMakePresets.json (build folder, build type, sanitizer,
# what is built); the test presets hold the environment and the filters of the sanitizer runs.
# ./test adds nothing to them but the number of jobs.
configure_build() { # preset
  cmake --preset "$1" >/dev/null
  cmake --build --preset "$1" -j "$jobs"
}
run_ctest() { # preset, extra ctest args...
  local preset=$1; shift
  ctest --preset "$preset" -j "$jobs" "$@" || status=1
}

for stage in $stages; do
  echo "=== stage: $stage"
  case $stage in
    format)
      # Code follows .clang-format; a file that does not is named here.
      unformatted=$(git ls-files '*.cpp' '*.h' | while read -r f; do
        clang-format --dry-run -Werror "$f" >/dev/null 2>&1 || echo "$f"; done)
      if [ -n "$unformatted" ]; then
        echo "Not formatted with clang-format:"; echo "$unformatted"; status=1
      fi ;;
    release)
      configure_build dev
      run_ctest dev ;;
    consumer)
      # The installed package must stay usable by a program outside this tree.
      cmake --install build/dev --prefix "$root/build/stage" >/dev/null
      for project in tests/consumer examples; do
        [ -f "$project/CMakeLists.txt" ] || continue
        out="build/consumer-$(basename "$project")"
        cmake -S "$project" -B "$out" -G Ninja -DCMAKE_PREFIX_PATH="$root/build/stage" >/dev/null
        cmake --build "$out" -j "$jobs"
        ctest --test-dir "$out" --output-on-failure || status=1
      done ;;
    nowindow)
      # The program built without Qt: only what its own tests need.
      cmake --preset nowindow >/dev/null
      cmake --build --preset nowindow -j "$jobs" --target lynstun_program app_test_headless \
        app_test_options
      if ldd build/nowindow/app/lynstun/lynstun | grep -i qt; then
        echo "lynstun built without the window still links Qt"; status=1
      fi
      run_ctest nowindow -R '^Headless(Program|Options)\.' ;;
    package)
      # The Debian packages: lintian, the Kubernetes examples against the program, and an
      # install into a fresh Debian 12 root made by mmdebstrap (tests/package/run.sh).
      LYN_JOBS=$jobs tests/package/run.sh || status=1 ;;
    asan)
      configure_build asan
      run_ctest asan ;;
    tsan)
      configure_build tsan
      run_ctest tsan ;;
    fuzz)
      configure_build fuzz
      for bin in build/fuzz/fuzz/fuzz_*; do
        [ -x "$bin" ] || continue
        name=$(basename "$bin")
        corpus="fuzz/corpus/${name#fuzz_}"
        work="build/fuzz/corpus-${name#fuzz_}"
        mkdir -p "$work"
        echo "--- $name for ${fuzz_seconds}s"
        seeds=("$work"); [ -d "$corpus" ] && seeds+=("$corpus")
        if ! "$bin" -max_total_time="$fuzz_seconds" -max_len=9000 -print_final_stats=0 \
             -artifact_prefix=build/fuzz/ "${seeds[@]}" \
             >"build/fuzz/$name.log" 2>&1; then
          tail -50 "build/fuzz/$name.log"
          echo "FAILED: $name"; status=1
        else
          grep -E '^(Done|#[0-9]+ +DONE)' "build/fuzz/$name.log" | tail -1 || true
        fi
      done ;;
    *) echo "unknown stage: $stage" >&2; exit 2 ;;
  esac
done

if [ $status -eq 0 ]; then echo "ALL STAGES PASSED"; else echo "SOME STAGES FAILED"; fi
exit $status
