#!/usr/bin/env bash
# The main job: installs what it needs, builds the native programs and runs
# them on the Linux backend, in a demo root of their own (build/demo-root), as
# the installer and a user would: the installer's settings are written, the
# registration tool and the dispatcher run, a simulated player is plugged in,
# the updater identifies it, and the trace and the settings left are shown.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
out=${KELVA_BUILD_ROOT:-$top/build}

scripts/install-deps.sh
cmake -S . -B "$out/native" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$out/native" -j "$(nproc)"

export KELVA_ROOT=${KELVA_ROOT:-$out/demo-root}
export KELVA_TRACE_FILE="$KELVA_ROOT/trace.log"
rm -rf "$KELVA_ROOT"
mkdir -p "$KELVA_ROOT"
reg="$out/native/tools/kelva-reg"
settings='HKLM\Software\Dorvane\Kelva Updater'
app_dir='C:\Program Files\Dorvane\Kelva Updater'

echo "== installing into drive C: of $KELVA_ROOT"
install_dir="$KELVA_ROOT/drive_c/Program Files/Dorvane/Kelva Updater"
mkdir -p "$install_dir"
cp "$out/native/updater/KelvaUpdater" "$out/native/dispatch/KelvaDispatch" \
   "$out/native/schedule/KelvaDispatchSchedule" "$install_dir/"
"$reg" set "$settings" UPDATERPATH sz "$app_dir"
"$reg" set "$settings" UPDATERAPP sz KelvaUpdater

run() {
  echo "== $*"
  local rc=0
  "$@" || rc=$?
  echo "   exit code $rc"
}
run "$install_dir/KelvaDispatchSchedule" -i "$app_dir\\KelvaDispatch"
run "$install_dir/KelvaDispatch"
sim="$out/native/tools/kelva-sim"
run "$sim" plug --model P520 --version 1.00.03 --region E --serial KLV-0001234 --capacity-gb 8
run "$install_dir/KelvaUpdater" -kelvastart
run "$sim" unplug

echo "== trace ($KELVA_TRACE_FILE)"
cat "$KELVA_TRACE_FILE"
echo "== settings key"
"$reg" export "$settings"
