#!/usr/bin/env bash
# The updater replaces itself, with real processes on the posix backend: the
# catalogue offers a newer updater (KelvaUpdaterNext, the same program with a
# higher version resource, published scrambled) besides firmware and a manual;
# the dispatcher starts the installed updater for a simulated player; the
# user ticks the firmware and a manual and downloads; the old updater saves
# the firmware and the manual as pending and announces the new program; the
# dispatcher ends it, puts the new program in place and starts it; the new
# updater (its trace shows the new version) restores the pending items,
# installs them and shows the summary with the application row.
#
#   self_update_test.sh <source dir> <native build dir> [kill-after-save]
#
# kill-after-save: the old updater is killed once its pending set is saved
# and before it announces the new program; the player is plugged again. The
# dispatcher then starts the old program as usual, which removes the stale
# set and offers the items again; the program's file is still the old one.
#
# Every step is waited for by what it leaves (trace lines, files, pages) with
# generous limits; the script ends with 1 when one did not happen.
set -uo pipefail
src=$1
bin=$2
mode=${3:-}
root=$(mktemp -d "${TMPDIR:-/tmp}/kelva-selfupdate-XXXXXX")
export KELVA_ROOT=$root
export KELVA_TRACE_FILE=$root/trace.log
export XDG_CONFIG_HOME=$root/config XDG_DATA_HOME=$root/data
export KELVA_BROWSER_HOST_URLS=$root/browser-host-urls
export TEMP=$root/temp
mkdir -p "$TEMP"
: >"$KELVA_TRACE_FILE"
reg=$bin/tools/kelva-reg
sim=$bin/tools/kelva-sim
publish=$bin/tools/kelva-publish/kelva-publish
settings='HKLM\Software\Dorvane\Kelva Updater'
app_dir='C:\Program Files\Dorvane\Kelva Updater'
install_dir="$root/drive_c/Program Files/Dorvane/Kelva Updater"
pages=$TEMP/KelvaUpdater

pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  "$sim" unplug >/dev/null 2>&1 || true
  if [ "${failed:-1}" = 0 ]; then rm -rf "$root"; else echo "(kept for inspection: $root)"; fi
}
trap cleanup EXIT

failed=0
step() {  # step <seconds> <description> <command...>: polls until it holds
  local secs=$1 what=$2; shift 2
  local t0=$SECONDS
  while ((SECONDS - t0 < secs)); do
    if "$@" >/dev/null 2>&1; then
      echo "ok       $what ($((SECONDS - t0)) s)"
      return 0
    fi
    sleep 0.2
  done
  echo "MISSING  $what (not within $secs s)"
  failed=1
  return 1
}
traced() { grep -qF -- "$1" "$KELVA_TRACE_FILE"; }
traced_times() { [ "$(grep -cF -- "$1" "$KELVA_TRACE_FILE")" -ge "$2" ]; }
fatal() {
  echo "== trace"
  cat "$KELVA_TRACE_FILE"
  exit 1
}

# The catalogue: the sample, with a firmware package, 7-Zip and the newer
# updater published into it.
catalogue=$root/catalogue
cp -r "$src/tools/catalogue-server/sample" "$catalogue"
fw_src=$root/firmware-source
mkdir -p "$fw_src"
head -c 200000 /dev/urandom >"$fw_src/p520fw.bin"
"$publish" firmware --catalogue "$catalogue" --id fw-p520-e --device P520 --version 1.01.00 --region E \
  --file "$fw_src/p520fw.bin" --vk KLV03P5201E >/dev/null || fatal
"$publish" 7za --catalogue "$catalogue" --vk KLV03P5201E >/dev/null || fatal
"$publish" updater --catalogue "$catalogue" --file "$bin/updater/KelvaUpdaterNext" --version 1.100 \
  --date 2026-12-10 --vk KLV03P5201E >/dev/null || fatal
echo "ok       the catalogue offers firmware, a manual and the newer updater"

"$bin/tools/catalogue-server/kelva-catalogue-server" --catalogue "$catalogue" --port 0 \
  --address-file "$root/catalogue-address" >"$root/catalogue-server.log" 2>&1 &
pids+=($!)
step 60 "the catalogue server listens" test -s "$root/catalogue-address" || fatal
KELVA_DIRECTORY_SERVER=$(cat "$root/catalogue-address")
export KELVA_DIRECTORY_SERVER KELVA_SUPPORT_SERVER=$KELVA_DIRECTORY_SERVER
export KELVA_CONNECTION_CHECK_URL=$KELVA_DIRECTORY_SERVER/

mkdir -p "$install_dir"
# The program under the name the settings give it (UPDATERAPP), as the
# dispatcher replaces it.
cp "$bin/updater/KelvaUpdater" "$install_dir/KelvaUpdater.exe"
cp "$bin/dispatch/KelvaDispatch" "$install_dir/"
"$reg" set "$settings" UPDATERPATH sz "$app_dir" || fatal
"$reg" set "$settings" UPDATERAPP sz KelvaUpdater.exe || fatal
"$reg" set "$settings" CheckForUpdatesAuto dword 1 || fatal

"$install_dir/KelvaDispatch" &
dispatcher=$!
pids+=("$dispatcher")
step 60 "the dispatcher runs" traced 'KelvaDispatch' || fatal
"$sim" plug --model P520 --version 1.00.03 --region E --serial KLV-0001234 --capacity-gb 8 >/dev/null || fatal
step 90 "the old updater (1.000) starts" traced 'KelvaUpdater 1.000, command line' || fatal
offer_shown() { traced 'display main window' && [ -s "$pages/tmp.htm" ] && [ -s "$pages/iframe.htm" ]; }
step 120 "the offer is shown" offer_shown || fatal

host_url=$(sed -n 's/^main //p' "$KELVA_BROWSER_HOST_URLS")
click() {  # click <command>: what the page sends for a control, with the run's token
  local origin token
  origin=$(printf '%s' "$host_url" | sed -E 's#^(https?://[^/]+).*#\1#')
  token=$(printf '%s' "$origin" | sed -E 's#^https?://([^.]+)\..*#\1#')
  curl -sS --max-time 10 -o /dev/null -X POST -H "X-Kelva-Token: $token" -H "Origin: $origin" \
    -H 'Content-Type: text/plain;charset=UTF-8' --data "app:$1" "$host_url/command"
}
click 79  # tick the firmware
step 30 "the firmware's disclaimer is shown" grep -q 'app:85' "$pages/tmp.htm" || fatal
click 85  # accept it
click 0   # the first manual language
click 81  # Download Now

if [ "$mode" = kill-after-save ]; then
  # The set is complete once "Lista_Path" is written; the announcement
  # follows 2 s later.
  saved() { "$reg" query "$settings" Lista_Path 2>/dev/null | grep -q 'Lista_Path'; }
  step 240 "the pending set is saved" saved || fatal
  updater=$(ps -o pid= --ppid "$dispatcher" | tr -d ' ' | head -n 1)
  kill -STOP "$updater" 2>/dev/null || true
  if traced 'SET ----- Exec' || [ -z "$updater" ]; then
    # The 2 s between saving and announcing passed before the poll saw the
    # set (a busy machine): the scenario was not reached, which proves
    # nothing either way.
    echo "SKIPPED  the old updater could not be stopped between saving and announcing"
    [ -n "$updater" ] && kill -KILL "$updater" 2>/dev/null
    failed=0
    exit 77
  fi
  kill -KILL "$updater"
  echo "ok       the old updater is killed after saving, before announcing"
  step 30 "it is gone" bash -c "! kill -0 $updater" || fatal
  if traced 'SET ----- Exec'; then
    echo "WRONG    the announcement was made"
    failed=1
  fi
  "$sim" unplug >/dev/null
  step 60 "the dispatcher sees the player go" traced 'Device is not present' || true
  "$sim" plug --model P520 --version 1.00.03 --region E --serial KLV-0001234 --capacity-gb 8 >/dev/null || fatal
  step 90 "the old updater starts again" traced_times 'KelvaUpdater 1.000, command line' 2 || fatal
  step 60 "it removes the stale pending set" traced 'Stale pending updates removed' || fatal
  step 120 "the offer is shown again" traced_times 'display main window' 2 || fatal
  if cmp -s "$install_dir/KelvaUpdater.exe" "$bin/updater/KelvaUpdater"; then
    echo "ok       the program's file is still the old updater"
  else
    echo "WRONG    the program's file changed"
    failed=1
  fi
  if traced 'Start After Application Upgrade' || traced 'KelvaUpdater 1.100'; then
    echo "WRONG    a hand-over happened"
    failed=1
  fi
  left=$("$reg" export "$settings" | grep -cE '"(Lista_Path|FirmwareDownload|UM_Name|CrossRegion)"' || true)
  if [ "$left" = 0 ]; then
    echo "ok       no pending value is left in the settings"
  else
    echo "WRONG    pending values are left in the settings"
    failed=1
  fi
  "$sim" unplug >/dev/null
  kill -TERM "$dispatcher"
  wait "$dispatcher" 2>/dev/null || true
  [ "$failed" = 0 ] || fatal
  echo "self-update interrupted after saving: every step happened"
  exit 0
fi

step 120 "the new updater is downloaded and unscrambled" traced 'SET ----- DownloadApplication' || fatal
step 180 "the firmware package is unpacked and checked" traced 'SET ----- DownloadFirmware' || fatal
step 120 "the install stage reaches the application" traced 'URLUpdate: In App' || fatal
step 60 "the pending items are saved and the new updater announced" traced 'SET ----- Exec' || fatal
# Not installed by the old updater: the firmware waits for the new one.
if [ -f "$root/players/E/P520FW.BIN" ]; then
  echo "WRONG    the old updater installed the firmware before the hand-over"
  failed=1
fi
step 90 "the dispatcher restarts the updater" \
  traced_times 'KelvaDispatch - ProcessIntercommunication: LaunchUpdater succeeded' 1 || fatal
step 90 "the new updater (1.100) starts" traced 'KelvaUpdater 1.100, command line' || fatal
# The file the dispatcher starts: "KelvaUpdater.exe" (UPDATERAPP).
program=$install_dir/KelvaUpdater.exe
if cmp -s "$program" "$bin/updater/KelvaUpdaterNext"; then
  echo "ok       the program's file is the new updater"
else
  echo "WRONG    the program's file is not the new updater"
  failed=1
fi
step 60 "the new updater takes the after-update path" traced 'Start After Application Upgrade' || fatal
step 60 "it restores the manual and the firmware" traced 'URLUpdate: Pending updates restored: manual firmware' || fatal
installed() { cmp -s "$root/players/E/P520FW.BIN" "$fw_src/p520fw.bin"; }
step 180 "the firmware is installed on the player" installed || fatal
summary_shown() {
  [ -s "$pages/iframeSummary.htm" ] && grep -q 'iframeSummary.htm' "$pages/tmp.htm" &&
    grep -q '1.100' "$pages/iframeSummary.htm" &&  # the application row, the new version
    grep -q 'Summary_UM' "$pages/iframeSummary.htm" &&  # the manual's row, installed
    grep -q 'dorvane_device_out.gif' "$pages/iframeSummary.htm"  # the firmware's row, installed
}
step 120 "the summary shows the items and the new updater's version" summary_shown || fatal
sed -e 's/<[^>]*>/ /g' -e 's/&nbsp;/ /g' "$pages/iframeSummary.htm" | tr -s ' \t' ' ' | grep -v '^ *$' | head -n 20
left=$("$reg" export "$settings" | grep -cE '"(Lista_Path|FirmwareDownload|UM_Name|CrossRegion)"' || true)
if [ "$left" = 0 ]; then
  echo "ok       no pending value is left in the settings"
else
  echo "WRONG    pending values are left in the settings"
  failed=1
fi

"$sim" unplug >/dev/null
step 60 "the new updater ends when the player goes" traced_times 'TrayIcon--WinMain: exit code 18' 2 || true
kill -TERM "$dispatcher"
wait "$dispatcher" 2>/dev/null || true

if [ "$failed" != 0 ]; then
  echo "== trace"
  cat "$KELVA_TRACE_FILE"
  exit 1
fi
echo "self-update: every step happened"
