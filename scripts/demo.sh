#!/usr/bin/env bash
# The main job: installs what it needs, builds the native programs and runs
# them on the Linux backend, in a demo root of their own (build/demo-root), as
# the installer, the system and a user would: the catalogue server starts with
# the sample catalogue, the installer's settings are written, the
# registration tool registers the dispatcher for logon, the dispatcher runs,
# a simulated player is plugged in (the dispatcher starts the updater, which
# identifies it, asks the catalogue server what exists for it and writes the
# offer page), the catalogue check prints the same offer, the user clicks
# through the offer (firmware, its disclaimer, a manual, Download Now) in the
# updater's page host, the firmware package and the manual are downloaded,
# the package is unpacked with 7-Zip and checked, the manual's Start-menu
# entry is made and the firmware is installed on the player (its files before
# and after are shown), the summary page comes, the player is unplugged (the
# dispatcher asks the updater to quit), and the trace and the settings left
# are shown.
#
# Every step of that story is waited for by what it leaves in the trace, with
# generous limits for a busy machine; the demo ends with a list of the steps
# and exits 1 when one of them did not happen.
#
#   scripts/demo.sh                  # installs, builds, runs
#   KELVA_DEMO_NO_BUILD=1 scripts/demo.sh   # runs what is built (the test run does this)
#   KELVA_DEMO_MTP=1 scripts/demo.sh        # then the same player in MTP mode: identified and
#                                           # updated over raw MTP through its simulated responder
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
out=${KELVA_BUILD_ROOT:-$top/build}

if [ "${KELVA_DEMO_NO_BUILD:-0}" != 1 ]; then
  scripts/install-deps.sh
  scripts/build-native.sh "$out"
fi

export KELVA_ROOT=${KELVA_DEMO_ROOT:-$out/demo-root}
export KELVA_TRACE_FILE="$KELVA_ROOT/trace.log"
# The logon registration and the Start-menu entries go into the demo root,
# not the user's desktop.
export XDG_CONFIG_HOME="$KELVA_ROOT/config"
export XDG_DATA_HOME="$KELVA_ROOT/data"
# The updater's page host writes the addresses of its two windows here; the
# demo "clicks" through them as the window's page would.
export KELVA_BROWSER_HOST_URLS="$KELVA_ROOT/browser-host-urls"
# The updater's temp folder (its page files), inside the demo root too.
export TEMP="$KELVA_ROOT/temp"
rm -rf "$KELVA_ROOT"
mkdir -p "$KELVA_ROOT" "$TEMP"
: >"$KELVA_TRACE_FILE"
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

declare -a story=() missing=()
# Records a step of the story and whether it happened.
record() {  # record <ok 0|1> <description>
  if [ "$1" = 0 ]; then story+=("  ok       $2"); else story+=("  MISSING  $2"); missing+=("$2"); fi
}
run() {
  echo "== $*"
  local rc=0
  "$@" || rc=$?
  echo "   exit code $rc"
  return "$rc"
}
# wait_for <seconds> <description> <command...>: polls the command until it
# succeeds or the time is up, and records the step.
wait_for() {
  local secs=$1 what=$2; shift 2
  local t0=$SECONDS
  while ((SECONDS - t0 < secs)); do
    if "$@" >/dev/null 2>&1; then
      echo "   ($what, after $((SECONDS - t0)) s)"
      record 0 "$what"
      return 0
    fi
    sleep 0.2
  done
  echo "   ($what: NOT SEEN within $secs s)"
  record 1 "$what"
  return 1
}
# traced <text>: the trace holds a line with the text; shows it.
traced() { grep -F -- "$1" "$KELVA_TRACE_FILE" | head -n 1 | sed 's/^/   | /' >&2; grep -qF -- "$1" "$KELVA_TRACE_FILE"; }
# watching <pid>: the process has a change notification on the registry
# store in place (an inotify descriptor with at least one watch).
watching() {
  local fd
  for fd in /proc/"$1"/fd/*; do
    [ "$(readlink "$fd" 2>/dev/null)" = "anon_inode:inotify" ] || continue
    grep -q '^inotify wd:' /proc/"$1"/fdinfo/"${fd##*/}" 2>/dev/null && return 0
  done
  return 1
}

echo "== the catalogue: the sample catalogue, with a firmware package and 7-Zip published into it"
catalogue="$KELVA_ROOT/catalogue"
cp -r tools/catalogue-server/sample "$catalogue"
publish="$out/native/tools/kelva-publish/kelva-publish"
fw_src="$KELVA_ROOT/firmware-source"
mkdir -p "$fw_src"
head -c 300000 /dev/urandom >"$fw_src/p520fw.bin"
printf 'Kelva P520 firmware 1.01.00 (demo)\r\n' >"$fw_src/readme.txt"
rc=0
run "$publish" firmware --catalogue "$catalogue" --id fw-p520-e --device P520 --version 1.01.00 --region E \
  --file "$fw_src/p520fw.bin" --file "$fw_src/readme.txt" \
  --message 1033="Keep the player connected until the update has finished." --message-version 1.00.03 \
  --vk KLV03P5201E || rc=$?
run "$publish" 7za --catalogue "$catalogue" --vk KLV03P5201E || rc=$?
record "$rc" "the publishing tool adds a firmware package and 7-Zip to the catalogue"

echo "== the catalogue server"
"$out/native/tools/catalogue-server/kelva-catalogue-server" --catalogue "$catalogue" \
  --port 0 --address-file "$KELVA_ROOT/catalogue-address" >"$KELVA_ROOT/catalogue-server.log" 2>&1 &
pids+=($!)
if ! wait_for 60 "the catalogue server listens" test -s "$KELVA_ROOT/catalogue-address"; then
  cat "$KELVA_ROOT/catalogue-server.log"
  exit 1
fi
KELVA_DIRECTORY_SERVER=$(cat "$KELVA_ROOT/catalogue-address")
export KELVA_DIRECTORY_SERVER KELVA_SUPPORT_SERVER=$KELVA_DIRECTORY_SERVER
export KELVA_CONNECTION_CHECK_URL=$KELVA_DIRECTORY_SERVER/
echo "   $KELVA_DIRECTORY_SERVER"

echo "== installing into drive C: of $KELVA_ROOT"
install_dir="$KELVA_ROOT/drive_c/Program Files/Dorvane/Kelva Updater"
mkdir -p "$install_dir"
cp "$out/native/updater/KelvaUpdater" "$out/native/dispatch/KelvaDispatch" \
   "$out/native/schedule/KelvaDispatchSchedule" "$install_dir/"
"$reg" set "$settings" UPDATERPATH sz "$app_dir"
"$reg" set "$settings" UPDATERAPP sz KelvaUpdater.exe
# The user has automatic checking on (the tray menu's setting), so the offer
# comes on screen by itself.
"$reg" set "$settings" CheckForUpdatesAuto dword 1

# The registration tool ends with 1 when it registered, 0 when it failed.
rc=0; run "$install_dir/KelvaDispatchSchedule" -i "$app_dir\\KelvaDispatch.exe" || rc=$?
entry=$(ls "$XDG_CONFIG_HOME"/autostart/*.desktop 2>/dev/null | head -n 1 || true)
if [ "$rc" = 1 ] && [ -n "$entry" ]; then
  record 0 "the registration tool registers the dispatcher for logon"
  echo "== the logon entry it wrote"
  cat "$entry"
else
  record 1 "the registration tool registers the dispatcher for logon"
fi

if [ "${KELVA_DEMO_MTP:-0}" = 1 ]; then
  # This PC has seen an MTP device before: its MTP enumeration exists when
  # the dispatcher starts watching.
  "$reg" set 'HKLM\System\CurrentControlSet\Services\wpdusb\Enum' Count dword 0
fi

echo "== KelvaDispatch (in the background, as at logon)"
"$install_dir/KelvaDispatch" &
dispatcher=$!
pids+=("$dispatcher")
wait_for 60 "the dispatcher watches the device enumeration" watching "$dispatcher" || true

run "$sim" plug --model P520 --version 1.00.03 --region E --serial KLV-0001234 --capacity-gb 8 || true
wait_for 60 "the dispatcher sees the player and starts the updater" traced 'LaunchUpdater succeeded' || true
wait_for 90 "the updater identifies the player" traced 'DeviceType=' || true
grep -E 'Device(Drive|Type|Version|Region|Series|Serial)=' "$KELVA_TRACE_FILE" | sed 's/^/   | /' || true

pages="$TEMP/KelvaUpdater"
# The offer is on screen when the main window shows "tmp.htm" with the update
# list in its frame "iframe.htm".
offer_shown() { traced 'display main window' && [ -s "$pages/tmp.htm" ] && [ -s "$pages/iframe.htm" ]; }
if wait_for 90 "the updater asks the catalogue and shows the offer page" offer_shown; then
  echo "   the offer page: $pages/tmp.htm (its update list: $pages/iframe.htm)"
  # The rows of the update list, as text.
  sed -e 's/<[^>]*>/ /g' -e 's/&nbsp;/ /g' "$pages/iframe.htm" | tr -s ' \t' ' ' | grep -v '^ *$' | head -n 20 | sed 's/^/   | /'
  if command -v chromium >/dev/null; then
    shot="$KELVA_ROOT/offer.png"
    if timeout 60 chromium --headless --no-sandbox --disable-gpu --no-first-run --disable-background-networking \
         --disable-component-update --disable-sync --user-data-dir="$KELVA_ROOT/chromium" \
         --window-size=705,435 --screenshot="$shot" "file://$pages/tmp.htm" >/dev/null 2>&1 && [ -s "$shot" ]; then
      echo "   a screenshot of it: $shot"
    else
      echo "   (no screenshot: chromium could not take one)"
    fi
  fi
fi

rc=0; run "$out/native/tools/kelva-check/kelva-check" --app-version 1.000 || rc=$?
record "$([ "$rc" = 0 ] && echo 0 || echo 1)" "the catalogue check shows the offer for the player"

# The user's clicks: each is what the window's page sends for a control
# ("app:N"), posted to the updater's page host with the run's token.
host_url=$(sed -n 's/^main //p' "$KELVA_BROWSER_HOST_URLS" 2>/dev/null || true)
click() {  # click <command> <what>
  echo "== click: $2 (app:$1)"
  local origin; origin=$(printf '%s' "$host_url" | sed -E 's#^(https?://[^/]+).*#\1#')
  local token; token=$(printf '%s' "$origin" | sed -E 's#^https?://([^.]+)\..*#\1#')
  curl -sS --max-time 10 -o /dev/null -w '   host answered %{http_code}\n' -X POST \
    -H "X-Kelva-Token: $token" -H "Origin: $origin" -H 'Content-Type: text/plain;charset=UTF-8' \
    --data "app:$1" "$host_url/command"
}
player="$KELVA_ROOT/players/E"
echo "== the player's files before the update"
(cd "$player" && find . -type f | sort | sed 's/^/   | /')
if [ -n "$host_url" ]; then
  click 79 "tick the firmware"
  wait_for 30 "the firmware's disclaimer is shown" grep -q 'app:85' "$pages/tmp.htm" || true
  click 85 "accept the disclaimer"
  click 0 "choose the first manual language"
  click 81 "Download Now"
else
  record 1 "the updater's page host gives the addresses of its windows"
fi
wait_for 120 "the firmware package and the manual are downloaded" \
  traced 'SET ----- DownloadUserManual' || true
wait_for 120 "7-Zip unpacks the package and the package fits the player" \
  grep -qE 'SET ----- DownloadFirmware' "$KELVA_TRACE_FILE" || true
installed() { [ -f "$player/P520FW.BIN" ] && cmp -s "$player/P520FW.BIN" "$fw_src/p520fw.bin"; }
wait_for 180 "the firmware is installed on the player" installed || true
echo "== the player's files after the update"
(cd "$player" && find . -type f | sort | sed 's/^/   | /')
start_menu_entry() { find "$XDG_DATA_HOME/applications" -name '*.desktop' 2>/dev/null | grep -q .; }
if wait_for 60 "the manual's Start-menu entry is made" start_menu_entry; then
  find "$XDG_DATA_HOME/applications" -name '*.desktop' | sed 's/^/   | /'
fi
summary_shown() { [ -s "$pages/iframeSummary.htm" ] && grep -q 'iframeSummary.htm' "$pages/tmp.htm"; }
if wait_for 120 "the summary page is shown" summary_shown; then
  sed -e 's/<[^>]*>/ /g' -e 's/&nbsp;/ /g' "$pages/iframeSummary.htm" | tr -s ' \t' ' ' | grep -v '^ *$' | head -n 20 |
    sed 's/^/   | /'
fi

run "$sim" unplug || true
wait_for 60 "the dispatcher asks the updater to quit and the updater answers" traced 'SET ----- Done' || true
wait_for 60 "the updater ends through its exit path" traced 'TrayIcon--WinMain: exit code 18' || true

# The same player in MTP mode: its simulated responder answers as the USB
# device "\\.\wpdusb0"; the updater identifies it over raw MTP, the server's
# MTPConfig.xml permits it, and the firmware goes onto it as objects.
if [ "${KELVA_DEMO_MTP:-0}" = 1 ]; then
  echo "== the player in MTP mode"
  count() { grep -cF -- "$1" "$KELVA_TRACE_FILE" || true; }
  launches=$(count 'LaunchUpdater succeeded')
  identified=$(count 'DeviceType=')
  rm -f "$pages"/*.htm
  run "$sim" plug --mode mtp --model P520 --version 1.00.03 --region E --serial KLV-0001234 --capacity-gb 8 || true
  wait_for 60 "MTP: the dispatcher starts the updater again" \
    eval '[ "$(count "LaunchUpdater succeeded")" -gt "$launches" ]' || true
  wait_for 90 "MTP: the updater identifies the player over raw MTP and the server permits it" \
    eval '[ "$(count "DeviceType=")" -gt "$identified" ] && traced "Check MTP Mode = ALLOWED"' || true
  wait_for 90 "MTP: the offer page is shown" eval 'grep -q "app:79" "$pages/iframe.htm"' || true
  # This updater's page host has addresses of its own.
  first_host_url=$host_url
  host_changed() {
    host_url=$(sed -n 's/^main //p' "$KELVA_BROWSER_HOST_URLS" 2>/dev/null || true)
    [ -n "$host_url" ] && [ "$host_url" != "$first_host_url" ]
  }
  wait_for 30 "MTP: the updater's page host gives its addresses" host_changed || true
  host_changed || true
  click 79 "tick the firmware" || true
  wait_for 30 "MTP: the firmware's disclaimer is shown" grep -q 'app:85' "$pages/tmp.htm" || true
  click 85 "accept the disclaimer" || true
  click 0 "choose the first manual language" || true
  click 81 "Download Now" || true
  mtp_storage="$KELVA_ROOT/players/mtp"
  mtp_installed() { cmp -s "$mtp_storage/p520fw.bin" "$fw_src/p520fw.bin"; }
  wait_for 180 "MTP: the firmware arrives in the player's storage as objects" mtp_installed || true
  echo "== the MTP player's objects"
  (cd "$mtp_storage" 2>/dev/null && ls -l | sed 's/^/   | /') || true
  mtp_summary() { [ -s "$pages/iframeSummary.htm" ] && grep -q 'up-to-date' "$pages/iframeSummary.htm"; }
  wait_for 120 "MTP: the summary page reports the player up to date" mtp_summary || true
  exits=$(count 'exit code 18')
  run "$sim" unplug || true
  wait_for 60 "MTP: the updater ends when the player goes" eval '[ "$(count "exit code 18")" -gt "$exits" ]' || true
fi

echo "== stopping the dispatcher (as at logoff)"
kill -TERM "$dispatcher"
rc=0; wait "$dispatcher" || rc=$?
echo "   exit code $rc"
record "$([ "$rc" = 0 ] && echo 0 || echo 1)" "the dispatcher ends at logoff"

echo "== trace ($KELVA_TRACE_FILE)"
cat "$KELVA_TRACE_FILE"
echo "== settings key"
"$reg" export "$settings"

echo "== the story"
printf '%s\n' "${story[@]}"
if [ ${#missing[@]} -ne 0 ]; then
  echo "demo: ${#missing[@]} step(s) did not happen" >&2
  exit 1
fi
echo "demo: every step happened"
