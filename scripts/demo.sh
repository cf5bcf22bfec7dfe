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
# dispatcher asks the updater to quit). Then two self-updates: the catalogue
# offers a newer updater whose published file was changed after it was
# signed; the player is plugged again, the user downloads it, and the old
# updater refuses it (the trace names the reason and the file), hands
# nothing over and stays the running updater with its error page. Then the
# catalogue offers the newer updater as published, with a newer firmware
# and the manual; the user chooses all; the old updater (1.000) downloads,
# saves the firmware and the manual as pending and announces the new
# program; the dispatcher puts it in place and starts it; the new updater
# (1.100) installs the firmware and the manual and its summary lists all
# rows (the versions before and after are shown). The trace and the
# settings left are shown at the end. The demo root is made afresh at each
# run, so the next run installs the old updater again.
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
server=$!
pids+=("$server")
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
# The updater under the name the settings give it (UPDATERAPP): the
# dispatcher keeps and replaces the program by that name in a self-update.
cp "$out/native/updater/KelvaUpdater" "$install_dir/KelvaUpdater.exe"
cp "$out/native/dispatch/KelvaDispatch" "$out/native/schedule/KelvaDispatchSchedule" "$install_dir/"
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

# The self-updates. The catalogue server reads its folder when it starts:
# after a change it is started again on the same address, which the
# dispatcher's environment (and so every updater's) holds.
server_port=${KELVA_DIRECTORY_SERVER##*:}
server_port=${server_port%%/*}
restart_catalogue_server() {  # restart_catalogue_server <description>
  kill -TERM "$server" 2>/dev/null || true
  wait "$server" 2>/dev/null || true
  rm -f "$KELVA_ROOT/catalogue-address"
  "$out/native/tools/catalogue-server/kelva-catalogue-server" --catalogue "$catalogue" \
    --port "$server_port" --address-file "$KELVA_ROOT/catalogue-address" >>"$KELVA_ROOT/catalogue-server.log" 2>&1 &
  server=$!
  pids+=("$server")
  wait_for 60 "$1" eval '[ "$(cat "$KELVA_ROOT/catalogue-address" 2>/dev/null)" = "$KELVA_DIRECTORY_SERVER" ]'
}
count() { grep -cF -- "$1" "$KELVA_TRACE_FILE" || true; }
# The updater the dispatcher runs now (its child), and its page host.
updater_pid() { ps -o pid= --ppid "$dispatcher" 2>/dev/null | tr -d ' ' | head -n 1 || true; }
new_host() {  # new_host <previous address>: the page host of a newer updater
  host_url=$(sed -n 's/^main //p' "$KELVA_BROWSER_HOST_URLS" 2>/dev/null || true)
  [ -n "$host_url" ] && [ "$host_url" != "$1" ]
}
program="$install_dir/KelvaUpdater.exe"
# The newer updater as a publisher ships it: the test build's 1.100 without
# its debugging information (the resources stay), a fourteenth of the size.
next_updater="$KELVA_ROOT/KelvaUpdaterNext"
strip --strip-debug -o "$next_updater" "$out/native/updater/KelvaUpdaterNext" ||
  cp "$out/native/updater/KelvaUpdaterNext" "$next_updater"
# plug_again <step> <what the offer lists> <check of the offer frame>: the
# player comes again (1.01.00 now); the dispatcher starts the updater, its
# offer passes the check, and its page host gives its addresses.
plug_again() {
  launches=$(count 'LaunchUpdater succeeded')
  offers=$(count 'display main window')
  previous_host=$host_url
  rm -f "$pages"/*.htm
  run "$sim" plug --model P520 --version 1.01.00 --region E --serial KLV-0001234 --capacity-gb 8 || true
  wait_for 60 "$1: the dispatcher starts the updater (1.000) again" \
    eval '[ "$(count "LaunchUpdater succeeded")" -gt "$launches" ]' || true
  wait_for 90 "$1: the offer lists $2" eval '[ "$(count "display main window")" -gt "$offers" ] && '"$3" || true
  wait_for 30 "$1: the updater's page host gives its addresses" new_host "$previous_host" || true
}
versions() {  # the updater versions the trace shows started, in order
  grep -oE 'KelvaUpdater [0-9]+\.[0-9]+, command line' "$KELVA_TRACE_FILE" | sed 's/, command line//' |
    tr '\n' ' ' | sed 's/^/   updaters started so far: /; s/ *$/\n/' || true
}

echo "== a tampered updater: the catalogue offers the newer updater (1.100), whose published file is changed after signing"
run "$publish" updater --catalogue "$catalogue" --file "$next_updater" --version 1.100 --date 2026-12-10 \
  --vk KLV03P5201E || true
served="$catalogue/files/updater/KelvaUpdater.xor"
# Eight bytes in the middle of the scrambled program are overwritten; its
# signature (beside it, made before scrambling) no longer fits.
printf 'TAMPERED' | dd of="$served" bs=1 seek=$(($(stat -c %s "$served") / 2)) conv=notrunc status=none || true
ls -l "$served" "$served.sig" | sed 's/^/   | /' || true
restart_catalogue_server "the catalogue server serves the tampered updater" || true
exits=$(count 'exit code 18')
plug_again tampered "the newer updater" 'grep -q "1.100" "$pages/iframe.htm"'
old_updater=$(updater_pid)
echo "   the running updater: pid $old_updater"
[ -z "$old_updater" ] || pids+=("$old_updater")
versions
click 81 "Download Now (the updater row is always chosen)" || true
refusal="URLUpdate: The new updater is refused (bad signature): $app_dir\\KelvaUpdater.tmp"
wait_for 120 "tampered: the old updater refuses the new program, the trace names the reason and the file" \
  traced "$refusal" || true
tampered_page() { grep -q 'iframe.htm' "$pages/tmp.htm" && grep -q 'Failed to download' "$pages/iframe.htm"; }
if wait_for 60 "tampered: the old updater shows its error page" tampered_page; then
  sed -e 's/<[^>]*>/ /g' -e 's/&nbsp;/ /g' "$pages/iframe.htm" | tr -s ' \t' ' ' | grep -v '^ *$' | head -n 8 |
    sed 's/^/   | /' || true
fi
no_handover() {
  ! traced 'SET ----- Exec' && ! traced 'New program' && [ ! -e "$install_dir/KelvaUpdater.new" ] &&
    [ ! -e "$install_dir/KelvaUpdater.tmp" ] && cmp -s "$program" "$out/native/updater/KelvaUpdater"
}
still_old() {
  [ -n "$old_updater" ] && kill -0 "$old_updater" && [ "$(updater_pid)" = "$old_updater" ] &&
    [ "$(count 'LaunchUpdater succeeded')" = $((launches + 1)) ] && ! traced 'KelvaUpdater 1.100'
}
# Both hold at once, after the refusal: nothing was announced, copied or
# replaced, and the same updater process (1.000) is the one running.
wait_for 10 "tampered: no handover, the program's file is unchanged, the same old updater (1.000) still runs" \
  eval 'no_handover && still_old' || true
versions
run "$sim" unplug || true
wait_for 60 "tampered: the old updater answers the quit request and ends" \
  eval '[ "$(count "exit code 18")" -gt "$exits" ]' || true

echo "== a self-update with pending items: the newer updater (1.100) published as it is, a newer firmware (1.02.00), the manual"
run "$publish" updater --catalogue "$catalogue" --file "$next_updater" --version 1.100 --date 2026-12-10 \
  --vk KLV03P5201E || true
head -c 300000 /dev/urandom >"$fw_src/p520fw.bin"
printf 'Kelva P520 firmware 1.02.00 (demo)\r\n' >"$fw_src/readme.txt"
run "$publish" firmware --catalogue "$catalogue" --id fw-p520-e --device P520 --version 1.02.00 --region E \
  --file "$fw_src/p520fw.bin" --file "$fw_src/readme.txt" --vk KLV03P5201E || true
restart_catalogue_server "the catalogue server serves the newer updater and firmware" || true
echo "   the program before: $(cmp -s "$program" "$out/native/updater/KelvaUpdater" && echo 'the old updater (1.000)' || echo 'not the old updater')"
plug_again self-update "the newer updater, the firmware 1.02.00 and the manual" \
  'grep -q "1.100" "$pages/iframe.htm" && grep -q "app:79" "$pages/iframe.htm"'
sed -e 's/<[^>]*>/ /g' -e 's/&nbsp;/ /g' "$pages/iframe.htm" 2>/dev/null | tr -s ' \t' ' ' | grep -v '^ *$' |
  head -n 20 | sed 's/^/   | /' || true
versions
click 79 "tick the firmware" || true
wait_for 30 "self-update: the firmware's disclaimer is shown" grep -q 'app:85' "$pages/tmp.htm" || true
click 85 "accept the disclaimer" || true
click 0 "choose the first manual language" || true
applications=$(count 'SET ----- DownloadApplication')
firmwares=$(count 'SET ----- DownloadFirmware')
click 81 "Download Now" || true
wait_for 120 "self-update: the old updater downloads the new one, the firmware and the manual" \
  eval '[ "$(count "SET ----- DownloadApplication")" -gt "$applications" ] &&
        [ "$(count "SET ----- DownloadFirmware")" -gt "$firmwares" ]' || true
wait_for 90 "self-update: the old updater saves the pending items and announces the new program" \
  traced 'SET ----- Exec' || true
wait_for 90 "self-update: the dispatcher puts the new program in place and starts it" \
  traced 'New program put in place' || true
wait_for 90 "self-update: the new updater (1.100) starts after the upgrade" \
  eval 'traced "KelvaUpdater 1.100, command line" && traced "Start After Application Upgrade"' || true
# The old updater's end (its answer to the handover) is traced before the
# new one starts: from here an end is the new updater's.
exits=$(count 'exit code 18')
new_updater=$(updater_pid)
[ -z "$new_updater" ] || pids+=("$new_updater")
versions
echo "   the program after: $(cmp -s "$program" "$next_updater" && echo 'the newer updater (1.100)' || echo 'not the newer updater')"
record "$(cmp -s "$program" "$next_updater" && echo 0 || echo 1)" "self-update: the program's file is the newer updater"
wait_for 60 "self-update: the new updater restores the pending manual and firmware" \
  traced 'URLUpdate: Pending updates restored: manual firmware' || true
wait_for 180 "self-update: the new updater installs the firmware 1.02.00 on the player" installed || true
all_rows() {
  summary_shown && grep -q '1.100' "$pages/iframeSummary.htm" && grep -q 'Summary_UM' "$pages/iframeSummary.htm" &&
    grep -q 'dorvane_device_out.gif' "$pages/iframeSummary.htm"
}
if wait_for 120 "self-update: the summary lists the updater (1.100), the manual and the firmware" all_rows; then
  sed -e 's/<[^>]*>/ /g' -e 's/&nbsp;/ /g' "$pages/iframeSummary.htm" | tr -s ' \t' ' ' | grep -v '^ *$' | head -n 20 |
    sed 's/^/   | /'
fi
run "$sim" unplug || true
wait_for 60 "self-update: the new updater ends when the player goes" \
  eval '[ "$(count "exit code 18")" -gt "$exits" ]' || true
# The page host of the last updater, for what follows.
host_url=$(sed -n 's/^main //p' "$KELVA_BROWSER_HOST_URLS" 2>/dev/null || true)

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
