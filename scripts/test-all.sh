#!/usr/bin/env bash
# The whole test run, from a fresh clone: installs the dependencies, builds
# native and both Windows cross builds, runs the native tests and the demo
# once, checks the shipped 32-bit programs, and runs the Windows-side tests
# under wine64 in a throw-away prefix. Prints how long each stage took.
#
#   scripts/test-all.sh            # everything
#   KELVA_SKIP_WINE=1 scripts/test-all.sh   # native only (quicker)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
out=${KELVA_BUILD_ROOT:-$top/build}
jobs=$(nproc)

declare -a stage_names=() stage_secs=()
passed=0 failed=0
# Runs ctest, keeping its totals for the closing line.
run_ctest() {
  local log; log=$(mktemp)
  local rc
  set +e
  ctest "$@" 2>&1 | tee "$log"
  rc=${PIPESTATUS[0]}
  set -e
  local line; line=$(grep -E 'tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1 || true)
  if [ -n "$line" ]; then
    local f t
    f=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$line")
    t=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\2/' <<<"$line")
    passed=$((passed + t - f)); failed=$((failed + f))
  elif [ "$rc" -ne 0 ]; then
    failed=$((failed + 1))
  fi
  rm -f "$log"
  return "$rc"
}
# The Windows tests run under Wine, whose own start of a program has been
# seen to fail now and then (the test program ends within milliseconds,
# before a line of its output), and, on a loaded machine, to stall every
# program that started in the same moment. A test that fails there, or
# outlives its time limit (the caller's --timeout, for the tests without one
# of their own: every unit, contract and HTTP test ends within 20 s under
# Wine), is run once more, on its own; it counts as passed only when that run
# passes, and the closing lines name it, so a fault that comes back every
# time still fails the run.
declare -a second_run_passed=()
wine_test_timeout=300
run_ctest_wine() {  # run_ctest_wine <test dir> <ctest arguments...>
  local dir=$1; shift
  local rc=0
  run_ctest --test-dir "$dir" "$@" || rc=$?
  local list="$dir/Testing/Temporary/LastTestsFailed.log"
  if [ "$rc" -eq 0 ] || [ ! -s "$list" ]; then return "$rc"; fi
  local -a names=()
  mapfile -t names < <(sed -E 's/^[0-9]+://' "$list")
  echo "==== ${#names[@]} Windows test(s) failed; each runs once more: ${names[*]}"
  local log; log=$(mktemp)
  set +e
  ctest --test-dir "$dir" --rerun-failed --output-on-failure --timeout "$wine_test_timeout" 2>&1 | tee "$log"
  set -e
  local passed_now; passed_now=$(sed -nE 's/.*Test +#[0-9]+: (.*[^ ]) \.+ +Passed.*/\1/p' "$log")
  local name still=0
  for name in "${names[@]}"; do
    if grep -qxF -- "$name" <<<"$passed_now"; then
      second_run_passed+=("$name")
      passed=$((passed + 1)); failed=$((failed - 1))
    else
      still=1
    fi
  done
  rm -f "$log"
  return "$still"
}
# start_xvfb <n>: an X server on display :n for the Wine stages, exported as
# DISPLAY; its pid in the caller's xvfb_pid. Returns once its socket shows
# that it listens (ten seconds at most).
start_xvfb() {
  Xvfb ":$1" -nolisten tcp >/dev/null 2>&1 &
  xvfb_pid=$!
  export DISPLAY=":$1"
  local i
  for i in $(seq 100); do [ -S "/tmp/.X11-unix/X$1" ] && break; sleep 0.1; done
}
stage() {  # stage <name> <command...>
  local name=$1; shift
  echo "==== $name"
  local t0=$SECONDS
  "$@"
  stage_names+=("$name"); stage_secs+=($((SECONDS - t0)))
  echo "==== $name: $((SECONDS - t0)) s"
}
summary() {
  echo "==== stage times"
  for i in "${!stage_names[@]}"; do printf '  %-28s %5d s\n' "${stage_names[$i]}" "${stage_secs[$i]}"; done
  if [ ${#second_run_passed[@]} -gt 0 ]; then
    echo "passed only when run a second time (Wine): ${second_run_passed[*]}"
  fi
  echo "$passed passed, $failed failed"
  echo "whole run: $((SECONDS / 60)) min $((SECONDS % 60)) s"
}
trap summary EXIT

stage "install dependencies" scripts/install-deps.sh

stage "native build" scripts/build-native.sh "$out"
# The browser check of every page in every language (ctest -L browser, about
# 360 Chromium starts: 15-30 minutes on two cores) runs on its own, not here:
#   ctest --test-dir build/native -L browser --output-on-failure
stage "native tests" run_ctest --test-dir "$out/native" --output-on-failure -j "$jobs" -LE browser

# The main job, once, on what was just built: the demo checks every step of
# its story and fails when one is missing.
demo_check() {
  local rc=0
  KELVA_DEMO_NO_BUILD=1 scripts/demo.sh >"$out/demo.log" 2>&1 || rc=$?
  sed -n '/^== the story/,$p' "$out/demo.log"
  if [ "$rc" -eq 0 ]; then passed=$((passed + 1)); else failed=$((failed + 1)); echo "demo failed: $out/demo.log" >&2; fi
  return "$rc"
}
stage "demo (the main job)" demo_check

i686() {
  cmake -S . -B "$out/i686" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKELVA_WERROR=ON -DKELVA_BUILD_TESTS=OFF \
    -DCMAKE_TOOLCHAIN_FILE="$top/cmake/toolchain-i686-w64-mingw32.cmake"
  cmake --build "$out/i686" -j "$jobs"
  local exes=("$out"/i686/updater/KelvaUpdater.exe "$out"/i686/dispatch/KelvaDispatch.exe
              "$out"/i686/schedule/KelvaDispatchSchedule.exe)
  for e in "${exes[@]}"; do
    file "$e"
    file "$e" | grep -q 'PE32 executable' || { echo "not a PE32 program: $e" >&2; return 1; }
  done
  tools/check-imports.sh -m -s nt40,xp "${exes[@]}"
  # Windows 95's kernel32 list holds only what has been looked up in it so
  # far: its verdict is shown, not yet a gate.
  tools/check-imports.sh -q -s win95 "${exes[@]}" || echo "WARNING: the Windows 95 import check did not pass (above)"
}
stage "i686 build + import check" i686

if [ "${KELVA_SKIP_WINE:-0}" != 1 ]; then
  # The real 7-Zip console program for the Windows unpacking tests, built
  # from Debian's source once per build folder (scripts/build-7za.sh). A
  # failed build does not stop the run: those tests then skip.
  seven_za=""
  seven_za_from_source() {
    if scripts/build-7za.sh x86_64 "$out"; then
      seven_za="$out/tools/7za/x86_64/7za.exe"
    else
      echo "WARNING: no 7za.exe could be built; the Windows tests with the real 7-Zip skip"
    fi
  }
  stage "7za.exe from source (x86_64)" seven_za_from_source

  x64() {
    # The Windows test build accepts unsigned programs (traced at every start):
    # the test programs it hands over and runs under Wine are not signed by
    # the test publisher, whose root a Wine prefix does not trust. The
    # Authenticode table needs a build with the switch off.
    # The Windows tests reach the native catalogue server of the native build.
    cmake -S . -B "$out/x86_64" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELVA_WERROR=ON \
      -DCMAKE_TOOLCHAIN_FILE="$top/cmake/toolchain-x86_64-w64-mingw32.cmake" -DKELVA_HOST_TOOLS_DIR="$out/native" \
      -DKELVA_7ZA_EXE="$seven_za" -DKELVA_ACCEPT_UNSIGNED=ON
    cmake --build "$out/x86_64" -j "$jobs"
    for e in "$out"/x86_64/updater/KelvaUpdater.exe "$out"/x86_64/dispatch/KelvaDispatch.exe \
             "$out"/x86_64/schedule/KelvaDispatchSchedule.exe; do
      file "$e" | grep -q 'PE32+ executable' || { echo "not a PE32+ program: $e" >&2; return 1; }
    done
  }
  stage "x86_64 build" x64

  wine_tests() {
    # A throw-away prefix and a display of our own for this run.
    local scratch; scratch=$(mktemp -d)
    export KELVA_WINEPREFIX="$scratch/prefix"
    local xvfb_pid=""
    if [ -z "${DISPLAY:-}" ] && command -v Xvfb >/dev/null; then
      start_xvfb 87
    fi
    # wine64's own server (the "wineserver" command comes with the optional
    # "wine" package).
    local wineserver=/usr/lib/wine/wineserver64
    # Make the prefix, then keep one wineserver up for the whole run: without
    # it every test program pays for a server start.
    tools/wine-run cmd /c exit 0
    WINEPREFIX="$KELVA_WINEPREFIX" "$wineserver" -w
    WINEPREFIX="$KELVA_WINEPREFIX" "$wineserver" -p || echo "no persistent wineserver: the tests run slower"
    # One quiet start of each test program first: in a fresh prefix, test
    # discovery started in parallel has been seen to hang at process exit.
    local exe
    for exe in $(find "$out/x86_64/tests" -name '*.exe' -path '*tests*'); do
      timeout 300 tools/wine-run "$exe" --gtest_list_tests >/dev/null 2>&1 || true
    done
    local rc=0
    run_ctest_wine "$out/x86_64" --output-on-failure -j "$jobs" --timeout "$wine_test_timeout" || rc=$?
    WINEPREFIX="$KELVA_WINEPREFIX" "$wineserver" -k >/dev/null 2>&1 || true
    [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
    rm -rf "$scratch"
    return $rc
  }
  stage "windows tests (wine64)" wine_tests

  # The Windows program check itself: the build above accepts unsigned
  # programs, so a second, small x86_64 build with the switch off (only the
  # signature table, the date rule's tests and the publishing tool's signing
  # test: a couple of minutes with a warm cache) runs under wine64 in a
  # prefix of its own. Its own, because the table trusts this build's test
  # root in the prefix's root store, which the tests of the accepting build
  # must not see, and because the wine stage's prefix is gone by now.
  windows_signing() {
    local dir="$out/x86_64-signing"
    local t0=$SECONDS
    cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELVA_WERROR=ON \
      -DCMAKE_TOOLCHAIN_FILE="$top/cmake/toolchain-x86_64-w64-mingw32.cmake" -DKELVA_HOST_TOOLS_DIR="$out/native" \
      -DKELVA_ACCEPT_UNSIGNED=OFF
    cmake --build "$dir" -j "$jobs" --target kelva_contract_tests kelva_signing_tests kelva-verify-program
    echo "x86_64 signing build: $((SECONDS - t0)) s"
    local scratch; scratch=$(mktemp -d)
    export KELVA_WINEPREFIX="$scratch/prefix"
    local xvfb_pid="" display_was=${DISPLAY:-}
    if [ -z "${DISPLAY:-}" ] && command -v Xvfb >/dev/null; then
      start_xvfb 88
    fi
    local wineserver=/usr/lib/wine/wineserver64
    timeout 600 tools/wine-run cmd /c exit 0 </dev/null >/dev/null 2>&1 || true
    WINEPREFIX="$KELVA_WINEPREFIX" "$wineserver" -p || true
    local rc=0
    run_ctest --test-dir "$dir" --output-on-failure \
      -R '^(contract\.ProgramSignatureContract\.|signing\.)' -FA catalogue_server </dev/null || rc=$?
    WINEPREFIX="$KELVA_WINEPREFIX" "$wineserver" -k >/dev/null 2>&1 || true
    [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
    if [ -n "$xvfb_pid" ]; then
      if [ -n "$display_was" ]; then export DISPLAY=$display_was; else unset DISPLAY; fi
    fi
    rm -rf "$scratch"
    return $rc
  }
  stage "windows signature check (wine64)" windows_signing
fi
