#!/usr/bin/env bash
# A player in MTP mode, end to end on the posix backend: the catalogue server
# with a published firmware package, the dispatcher, and a simulated player
# plugged in MTP mode, whose responder answers at <root>/usb/wpdusb0. The real
# updater identifies it over its own MTP initiator (the raw way), the
# server's MTPConfig.xml permits it, the firmware is offered; the clicks of a
# user (posted to the updater's page host, as scripts/demo.sh does) download
# the package, 7-Zip unpacks it, and the firmware goes onto the player over
# raw MTP: the files appear in the responder's storage (its mirror folder)
# with the package's bytes, the summary page reports success, and unplugging
# stops the responder.
#
#   mtp_road_test.sh <source dir> <native build dir> [responder habits]
#
# With habits (kelva-sim --mtp-habits), the responder behaves as stricter real
# ones do; the road must survive them. Every step waits for what it leaves,
# with generous limits; the script exits 1 when one did not happen.
set -u
src=$1
bin=$2
habits=${3:-}

scratch=$(mktemp -d /tmp/kelva-mtp-road.XXXXXX)
export KELVA_ROOT=$scratch/root
export KELVA_TRACE_FILE=$KELVA_ROOT/trace.log
export XDG_CONFIG_HOME=$KELVA_ROOT/config
export XDG_DATA_HOME=$KELVA_ROOT/data
export KELVA_BROWSER_HOST_URLS=$KELVA_ROOT/browser-host-urls
export TEMP=$KELVA_ROOT/temp
export HOME=$scratch/home
mkdir -p "$KELVA_ROOT" "$TEMP" "$HOME"
: >"$KELVA_TRACE_FILE"
sim=$bin/tools/kelva-sim
reg=$bin/tools/kelva-reg
settings='HKLM\Software\Dorvane\Kelva Updater'
app_dir='C:\Program Files\Dorvane\Kelva Updater'
pages=$TEMP/KelvaUpdater
mirror=$KELVA_ROOT/players/mtp
socket=$KELVA_ROOT/usb/wpdusb0

pids=()
cleanup() {
  "$sim" unplug >/dev/null 2>&1 || true
  # The updater the dispatcher started runs from the install folder inside
  # the root: after a failed step it may still run.
  local exe
  for p in /proc/[0-9]*; do
    exe=$(readlink "$p/exe" 2>/dev/null) || continue
    case "$exe" in "$KELVA_ROOT"/*) pids+=("${p#/proc/}") ;; esac
  done
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do timeout 20 tail --pid="$p" -f /dev/null 2>/dev/null || true; done
  if [ "${KELVA_KEEP_SCRATCH:-0}" = 1 ]; then echo "kept: $scratch"; else rm -rf "$scratch"; fi
}
trap cleanup EXIT

failed=0
ok() { echo "ok       $1"; }
missing() { echo "MISSING  $1" >&2; failed=$((failed + 1)); }
# wait_for <seconds> <what> <command...>: polls until the command succeeds.
wait_for() {
  local secs=$1 what=$2
  shift 2
  local t0=$SECONDS
  while ((SECONDS - t0 < secs)); do
    if "$@" >/dev/null 2>&1; then
      ok "$what (after $((SECONDS - t0)) s)"
      return 0
    fi
    sleep 0.2
  done
  missing "$what (not seen within $secs s)"
  return 1
}
check() {  # check <what> <command...>
  local what=$1
  shift
  if "$@"; then ok "$what"; else missing "$what"; fi
}
traced() { grep -qF -- "$1" "$KELVA_TRACE_FILE"; }
watching() {
  local fd
  for fd in /proc/"$1"/fd/*; do
    [ "$(readlink "$fd" 2>/dev/null)" = "anon_inode:inotify" ] || continue
    grep -q '^inotify wd:' /proc/"$1"/fdinfo/"${fd##*/}" 2>/dev/null && return 0
  done
  return 1
}
finish() {
  if [ "$failed" -ne 0 ]; then
    echo "---- trace" >&2
    tail -n 150 "$KELVA_TRACE_FILE" >&2
    echo "---- responder log" >&2
    cat "$KELVA_ROOT/kelva-sim-responder.log" >&2 2>/dev/null
    echo "mtp road: $failed step(s) did not happen" >&2
    exit 1
  fi
  echo "mtp road: every step happened"
  exit 0
}

# The catalogue: the sample, with a P520 firmware package and 7-Zip.
catalogue=$KELVA_ROOT/catalogue
cp -r "$src/tools/catalogue-server/sample" "$catalogue"
fw_src=$scratch/firmware-source
mkdir -p "$fw_src"
head -c 300000 /dev/urandom >"$fw_src/p520fw.bin"
printf 'Kelva P520 firmware 1.01.00\r\n' >"$fw_src/readme.txt"
publish=$bin/tools/kelva-publish/kelva-publish
rc=0
"$publish" firmware --catalogue "$catalogue" --id fw-p520-e --device P520 --version 1.01.00 --region E \
  --file "$fw_src/p520fw.bin" --file "$fw_src/readme.txt" \
  --message 1033="Keep the player connected until the update has finished." --message-version 1.00.03 \
  --vk KLV03P5201E >/dev/null || rc=$?
"$publish" 7za --catalogue "$catalogue" --vk KLV03P5201E >/dev/null || rc=$?
check "the firmware package and 7-Zip are published" [ "$rc" = 0 ]
check "the server's MTP configuration permits the P500 series in region E" \
  grep -q 'series=P500 regions=[A-Z,]*E' "$catalogue/Config/MTPConfig.xml"

"$bin/tools/catalogue-server/kelva-catalogue-server" --catalogue "$catalogue" --port 0 \
  --address-file "$KELVA_ROOT/catalogue-address" >"$KELVA_ROOT/catalogue-server.log" 2>&1 &
pids+=($!)
wait_for 60 "the catalogue server listens" test -s "$KELVA_ROOT/catalogue-address" || finish
KELVA_DIRECTORY_SERVER=$(cat "$KELVA_ROOT/catalogue-address")
export KELVA_DIRECTORY_SERVER KELVA_SUPPORT_SERVER=$KELVA_DIRECTORY_SERVER
export KELVA_CONNECTION_CHECK_URL=$KELVA_DIRECTORY_SERVER/

install_dir="$KELVA_ROOT/drive_c/Program Files/Dorvane/Kelva Updater"
mkdir -p "$install_dir"
cp "$bin/updater/KelvaUpdater" "$bin/dispatch/KelvaDispatch" "$install_dir/"
"$reg" set "$settings" UPDATERPATH sz "$app_dir" >/dev/null
"$reg" set "$settings" UPDATERAPP sz KelvaUpdater.exe >/dev/null
"$reg" set "$settings" CheckForUpdatesAuto dword 1 >/dev/null
# This PC has never seen an MTP device: the MTP enumeration is made by the
# player's plug-in, after the dispatcher started watching.
no_mtp_enum() { ! "$reg" query 'HKLM\System\CurrentControlSet\Services\wpdusb\Enum' Count >/dev/null 2>&1; }
check "no MTP device was ever enumerated on this PC" no_mtp_enum

"$install_dir/KelvaDispatch" &
dispatcher=$!
pids+=("$dispatcher")
wait_for 60 "the dispatcher watches the device enumeration" watching "$dispatcher" || finish

plug=("$sim" plug --mode mtp --model P520 --version 1.00.03 --region E --serial KLV0005678 --capacity-gb 4)
[ -n "$habits" ] && plug+=(--mtp-habits "$habits")
check "the MTP player is plugged in (habits: ${habits:-none})" "${plug[@]}"
socket_private() { [ -S "$socket" ] && [ "$(stat -c %a "$socket")" = 600 ] && [ "$(stat -c %a "${socket%/*}")" = 700 ]; }
check "its responder answers at <root>/usb/wpdusb0, a socket only its owner may use" socket_private
responder=$(sed -n 's/^mtp-responder\t//p' "$KELVA_ROOT/kelva-sim.state")

wait_for 60 "the dispatcher starts the updater" traced 'LaunchUpdater succeeded' || finish
wait_for 120 "the updater identifies the player" traced 'DeviceType=' || finish
identified_mtp() {
  traced 'Found device - MTP mode' && traced 'DeviceType= P520' && traced 'DeviceSeries= P500' &&
    traced 'DeviceVersion= 1.00.03' && traced 'DeviceRegion= E' && traced 'DeviceSerial= KLV0005678'
}
check "as an MTP player: P520, series P500, version 1.00.03, region E, its serial" identified_mtp
# Neither the initiator's open nor the media-device way was needed or failed.
check "over the raw way" eval "! traced 'Open Failed' && ! traced 'FindKelvaVersionRegionMTP_WMP11 failed'"
check "the server's MTPConfig.xml permits it" traced 'Check MTP Mode = ALLOWED'
offer_shown() { traced 'display main window' && [ -s "$pages/tmp.htm" ] && grep -q 'app:79' "$pages/iframe.htm"; }
wait_for 120 "the MTP permission lets the firmware be offered" offer_shown || finish
# Nothing has been sent to the player yet.
check "the player's storage holds no firmware before the clicks" [ ! -e "$mirror/p520fw.bin" ]

host_url=$(sed -n 's/^main //p' "$KELVA_BROWSER_HOST_URLS" 2>/dev/null)
click() {  # click <command>
  local origin token
  origin=$(printf '%s' "$host_url" | sed -E 's#^(https?://[^/]+).*#\1#')
  token=$(printf '%s' "$origin" | sed -E 's#^https?://([^.]+)\..*#\1#')
  curl -sS --max-time 10 -o /dev/null -X POST -H "X-Kelva-Token: $token" -H "Origin: $origin" \
    -H 'Content-Type: text/plain;charset=UTF-8' --data "app:$1" "$host_url/command"
}
check "the page host gives its address" [ -n "$host_url" ]
click 79
wait_for 30 "ticking the firmware shows its disclaimer" grep -q 'app:85' "$pages/tmp.htm"
click 85
click 0
click 81
wait_for 180 "the package is downloaded, unpacked and fits the player" traced 'SET ----- DownloadFirmware' || finish
installed() {
  cmp -s "$mirror/p520fw.bin" "$fw_src/p520fw.bin" && cmp -s "$mirror/readme.txt" "$fw_src/readme.txt"
}
wait_for 180 "the firmware files arrive in the player's storage over raw MTP, byte for byte" installed
summary_text() { sed -e 's/<[^>]*>/ /g' -e 's/&nbsp;/ /g' "$pages/iframeSummary.htm" 2>/dev/null | tr -s ' \t\r\n' ' '; }
summary_ok() {
  [ -s "$pages/iframeSummary.htm" ] && grep -q 'iframeSummary.htm' "$pages/tmp.htm" && traced 'SET ----- UpgradeFirm'
}
wait_for 120 "the summary page is shown" summary_ok
echo "   summary: $(summary_text | head -c 400)"
check "the summary reports the firmware 1.01.00 installed" \
  eval "summary_text | grep -q 'Firmware: Version: 1.01.00 .*Your device is now up-to-date'"

"$sim" unplug >/dev/null
# The responder's process has ended (a zombie nobody reaps counts as ended).
ended() { [ ! -e /proc/"$1" ] || grep -q '^[0-9]* ([^)]*) Z' /proc/"$1"/stat 2>/dev/null; }
gone() { [ ! -e "$socket" ] && [ -n "$responder" ] && ended "$responder"; }
check "unplugging stops the responder and removes its socket" gone

# The responder's log lists the commands it took (SendObjectInfo is 0x100C,
# its first two parameters the storage and the parent).
log=$KELVA_ROOT/kelva-sim-responder.log
sends() { grep -c "^command 0x100C $1" "$log"; }
# The raw way identified the player: GetDeviceInfo, GetStorageIDs and
# GetStorageInfo came before any object was announced.
first_send=$(grep -n '^command 0x100C' "$log" | head -n 1 | cut -d: -f1)
identified_raw() {
  local n
  for n in 0x1001 0x1004 0x1005; do
    local at
    at=$(grep -n "^command $n" "$log" | head -n 1 | cut -d: -f1)
    [ -n "$at" ] && [ -n "$first_send" ] && [ "$at" -lt "$first_send" ] || return 1
  done
}
check "the responder was asked for its identity over raw MTP before the installation" identified_raw
if [[ ",$habits," == *,storage-zero-refused,* ]]; then
  # Refused "any storage" first, then sent to the first storage's root.
  check "the strict responder refused storage 0 and the initiator sent to its first storage" \
    [ "$(sends '0x00000000')" -ge 1 -a "$(sends '0x00010001 0xFFFFFFFF')" = 2 ]
else
  check "each file was announced once, to storage 0 and parent 0" [ "$(sends '0x00000000 0x00000000')" = 2 ]
fi
wait_for 60 "the updater ends through its exit path" traced 'exit code 18'
finish
