#!/usr/bin/env bash
# The main job: installs what it needs, builds the native programs and runs
# them on the Linux backend, in a demo root of their own (build/demo-root), as
# the installer, the system and a user would: the catalogue server starts with
# the sample catalogue, the installer's settings are written, the
# registration tool registers the dispatcher for logon, the dispatcher runs,
# a simulated player is plugged in (the dispatcher starts the updater, which
# identifies it), the catalogue check shows what the player would be offered,
# the player is unplugged (the dispatcher asks the updater to quit), and the
# trace and the settings left are shown.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
out=${KELVA_BUILD_ROOT:-$top/build}

scripts/install-deps.sh
cmake -S . -B "$out/native" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$out/native" -j "$(nproc)"

export KELVA_ROOT=${KELVA_ROOT:-$out/demo-root}
export KELVA_TRACE_FILE="$KELVA_ROOT/trace.log"
# The logon registration goes into the demo root, not the user's desktop.
export XDG_CONFIG_HOME="$KELVA_ROOT/config"
rm -rf "$KELVA_ROOT"
mkdir -p "$KELVA_ROOT"
reg="$out/native/tools/kelva-reg"
sim="$out/native/tools/kelva-sim"
settings='HKLM\Software\Dorvane\Kelva Updater'
app_dir='C:\Program Files\Dorvane\Kelva Updater'

pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  "$sim" unplug >/dev/null 2>&1 || true
}
trap cleanup EXIT

run() {
  echo "== $*"
  local rc=0
  "$@" || rc=$?
  echo "   exit code $rc"
}
# wait_for <seconds> <description> <command...>: polls the command.
wait_for() {
  local secs=$1 what=$2; shift 2
  local i
  for ((i = 0; i < secs * 10; i++)); do
    if "$@" >/dev/null 2>&1; then echo "   ($what after $((i / 10)).$((i % 10)) s)"; return 0; fi
    sleep 0.1
  done
  echo "   ($what: not seen within $secs s)"
  return 1
}

echo "== the catalogue server, with the sample catalogue"
"$out/native/tools/catalogue-server/kelva-catalogue-server" --catalogue tools/catalogue-server/sample \
  --port 0 --address-file "$KELVA_ROOT/catalogue-address" >"$KELVA_ROOT/catalogue-server.log" 2>&1 &
pids+=($!)
wait_for 10 "listening" test -s "$KELVA_ROOT/catalogue-address"
KELVA_DIRECTORY_SERVER=$(cat "$KELVA_ROOT/catalogue-address")
export KELVA_DIRECTORY_SERVER KELVA_SUPPORT_SERVER=$KELVA_DIRECTORY_SERVER
echo "   $KELVA_DIRECTORY_SERVER"

echo "== installing into drive C: of $KELVA_ROOT"
install_dir="$KELVA_ROOT/drive_c/Program Files/Dorvane/Kelva Updater"
mkdir -p "$install_dir"
cp "$out/native/updater/KelvaUpdater" "$out/native/dispatch/KelvaDispatch" \
   "$out/native/schedule/KelvaDispatchSchedule" "$install_dir/"
"$reg" set "$settings" UPDATERPATH sz "$app_dir"
"$reg" set "$settings" UPDATERAPP sz KelvaUpdater.exe

run "$install_dir/KelvaDispatchSchedule" -i "$app_dir\\KelvaDispatch.exe"
echo "== the logon entry it wrote"
cat "$XDG_CONFIG_HOME"/autostart/*.desktop

echo "== KelvaDispatch (in the background, as at logon)"
"$install_dir/KelvaDispatch" &
dispatcher=$!
pids+=("$dispatcher")

run "$sim" plug --model P520 --version 1.00.03 --region E --serial KLV-0001234 --capacity-gb 8
wait_for 20 "the dispatcher started the updater" grep -q 'LaunchUpdater succeeded' "$KELVA_TRACE_FILE" || true
wait_for 30 "the updater identified the player" grep -q 'DeviceType=' "$KELVA_TRACE_FILE" || true

run "$out/native/tools/kelva-check/kelva-check" --app-version 1.000

run "$sim" unplug
wait_for 20 "the updater answered the quit request" grep -q 'SET ----- Done' "$KELVA_TRACE_FILE" || true
sleep 2

echo "== stopping the dispatcher (as at logoff)"
kill -TERM "$dispatcher"
rc=0; wait "$dispatcher" || rc=$?
echo "   exit code $rc"

echo "== trace ($KELVA_TRACE_FILE)"
cat "$KELVA_TRACE_FILE"
echo "== settings key"
"$reg" export "$settings"
