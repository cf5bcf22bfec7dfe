#!/usr/bin/env bash
# The updater replaces itself, with the Windows build under wine64: the native
# catalogue server offers a newer updater (KelvaUpdaterNext.exe, the same
# program with version resource 1.1.0.0, published scrambled with the native
# kelva-publish) besides a firmware package, the real 7za.exe and a manual.
# KelvaDispatch.exe runs in a Wine prefix of its own; the player's disk
# enumeration is written into the prefix's registry while it runs, and the
# dispatcher starts KelvaUpdater.exe. The clicks are page commands posted to
# the updater's event window (kelva-wine-click). The old updater downloads,
# saves the firmware and the manual as pending and announces the new program;
# the dispatcher ends it, puts the new program in place and starts it; the new
# updater restores the pending items, installs them and shows the summary.
#
#   self_update_road.sh <source dir> <native build dir> <KelvaDispatch.exe>
#                       <KelvaUpdater.exe> <KelvaUpdaterNext.exe>
#                       <kelva-wine-click.exe> <kelva-wine-version.exe>
#                       <7za.exe> <work dir> [kill-before-attach]
#
# kill-before-attach: the dispatcher is killed once the new program is in
# place and before it starts it (the 500 ms between the two); restarted, it
# puts the previous program back; the player plugged again starts the old
# updater, which removes the stale pending set and offers the items again.
# When the kill came too late (the new updater was already started) the
# scenario was not reached: exit 77.
#
# Exit codes: 0 every step happened, 1 a step did not, 77 skipped (no 7za.exe,
# no X display, no native tools, or the kill missed its window). Every wait
# is bounded and polls for what the step leaves behind.
# KELVA_WINE_ROAD_KEEP=1 keeps the prefix afterwards.
set -u
src=$1 host=$2 dispatch_exe=$3 updater_exe=$4 next_exe=$5 click_exe=$6 version_exe=$7 seven_za=$8 work=$9
mode=${10:-}

skip() { echo "SKIP: $*"; exit 77; }
[ -n "$seven_za" ] && [ -f "$seven_za" ] || skip "no 7za.exe configured (KELVA_7ZA_EXE)"
[ -n "${DISPLAY:-}" ] || skip "no X display (DISPLAY) for Wine's windows"
server_exe="$host/tools/catalogue-server/kelva-catalogue-server"
publish="$host/tools/kelva-publish/kelva-publish"
sim="$host/tools/kelva-sim"
reg="$host/tools/kelva-reg"
for t in "$server_exe" "$publish" "$sim" "$reg"; do [ -x "$t" ] || skip "no native tool $t"; done

wine_run="$src/tools/wine-run"
wineserver=/usr/lib/wine/wineserver64
rm -rf "$work"
mkdir -p "$work"
work=$(cd "$work" && pwd)
export KELVA_WINEPREFIX="$work/prefix"
export WINEPREFIX="$KELVA_WINEPREFIX"
# No menu entries of the host's desktop for the shell links the updater makes.
export WINEDLLOVERRIDES="winemenubuilder.exe=d"
unset KELVA_ROOT KELVA_TRACE_FILE
winpath() { printf 'Z:%s' "$1" | tr / '\\'; }

declare -a story=() missing=()
record() {  # record <0 happened|1 not> <description>
  if [ "$1" = 0 ]; then story+=("  ok       $2"); else story+=("  MISSING  $2"); missing+=("$2"); fi
}
# wait_for <seconds> <description> <command...>: polls until the command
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
check() {  # check <description> <command...>: records whether it holds now
  local what=$1; shift
  if "$@" >/dev/null 2>&1; then record 0 "$what"; else record 1 "$what"; fi
}

server_pid="" dispatcher_pid=""
finish() {
  local rc=$1
  # Every Windows process of the prefix ends with its wineserver.
  WINEPREFIX="$KELVA_WINEPREFIX" "$wineserver" -k >/dev/null 2>&1
  [ -n "$dispatcher_pid" ] && wait "$dispatcher_pid" 2>/dev/null
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null
  [ -n "$server_pid" ] && wait "$server_pid" 2>/dev/null
  if [ -f "$trace" ]; then
    echo "== trace ($trace)"
    cat "$trace"
  fi
  echo "== the story"
  printf '%s\n' "${story[@]}"
  [ "${KELVA_WINE_ROAD_KEEP:-0}" = 1 ] || rm -rf "$KELVA_WINEPREFIX"
  if [ "$rc" = 77 ]; then
    echo "self-update road: SKIPPED (the scenario was not reached)"
    exit 77
  fi
  if [ "$rc" -ne 0 ] || [ ${#missing[@]} -ne 0 ]; then
    echo "self-update road: ${#missing[@]} step(s) did not happen" >&2
    exit 1
  fi
  echo "self-update road: every step happened"
  exit 0
}
trace="$work/trace.log"
: >"$trace"
# Ended from outside (ctest's time limit, ^C): the server, the programs and
# the prefix's wineserver go too.
trap 'record 1 "the run was not ended from outside"; finish 1' TERM INT HUP
traced() { grep -qF -- "$1" "$trace"; }
traced_times() { [ "$(grep -cF -- "$1" "$trace")" -ge "$2" ]; }

echo "== the catalogue: firmware, the Windows 7za.exe and the newer updater published into the sample"
catalogue="$work/catalogue"
cp -r "$src/tools/catalogue-server/sample" "$catalogue"
fw_src="$work/firmware-source"
mkdir -p "$fw_src"
head -c 300000 /dev/urandom >"$fw_src/p520fw.bin"
printf 'Kelva P520 firmware 1.01.00 (self-update road)\r\n' >"$fw_src/readme.txt"
rc=0
"$publish" firmware --catalogue "$catalogue" --id fw-p520-e --device P520 --version 1.01.00 --region E \
  --file "$fw_src/p520fw.bin" --file "$fw_src/readme.txt" --vk KLV03P5201E || rc=$?
"$publish" 7za --catalogue "$catalogue" --vk KLV03P5201E --binary "$seven_za" || rc=$?
# The key byte is the updaters' build default (KELVA_UNSCRAMBLE_KEY), named
# here so that the test can unscramble the served file itself.
key=0x5A
"$publish" updater --catalogue "$catalogue" --file "$next_exe" --version 1.100 --date 2026-12-10 \
  --vk KLV03P5201E --key "$key" || rc=$?
record "$rc" "the publishing tool adds firmware, the Windows 7za.exe and the newer updater to the catalogue"
# The program as the updater will have it after unscrambling: signed (the
# publishing tool signs before it scrambles), so not the build's bytes.
served=$(find "$catalogue" -name 'KelvaUpdater.xor' | head -n 1)
published="$work/published-updater.exe"
if [ -n "$served" ]; then
  python3 - "$served" "$published" "$key" <<'EOF'
import sys
data = open(sys.argv[1], 'rb').read()
key = int(sys.argv[3], 0)
open(sys.argv[2], 'wb').write(bytes(b ^ key for b in data))
EOF
fi
check "the served updater unscrambles to a program (MZ)" bash -c "[ \"\$(head -c 2 '$published')\" = MZ ]"

echo "== the catalogue server (native, loopback)"
"$server_exe" --catalogue "$catalogue" --port 0 --address-file "$work/catalogue-address" \
  >"$work/catalogue-server.log" 2>&1 &
server_pid=$!
wait_for 60 "the catalogue server listens" test -s "$work/catalogue-address" || finish 1
address=$(cat "$work/catalogue-address")
echo "   $address"

echo "== the player: its folder with the version file, as kelva-sim makes it"
player="$work/player-e"
KELVA_ROOT="$work/sim-root" "$sim" plug --model P520 --version 1.00.03 --region E --serial KLV-0001234 \
  --folder "$player" || finish 1
enum_key='HKLM\System\CurrentControlSet\Services\Disk\Enum'
KELVA_ROOT="$work/sim-root" "$reg" export "$enum_key" | sed 's/^\[HKLM\\/[HKEY_LOCAL_MACHINE\\/' >"$work/disk-enum.reg"
sed 's/^/   | /' "$work/disk-enum.reg"
grep -q '^"0"="USBSTOR' "$work/disk-enum.reg" || { record 1 "the simulated player's disk enumeration entry"; finish 1; }
{
  printf 'Windows Registry Editor Version 5.00\r\n\r\n'
  sed 's/$/\r/' "$work/disk-enum.reg"
  printf '\r\n'
} >"$work/plug.reg"
# Unplugged: the key is there, with no disk.
{
  printf 'Windows Registry Editor Version 5.00\r\n\r\n'
  printf '[HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\Disk\\Enum]\r\n'
  printf '"Count"=dword:00000000\r\n"0"=-\r\n\r\n'
} >"$work/unplug.reg"

echo "== the Wine prefix: drive E: (removable) is the player's folder, the programs installed on C:"
"$wine_run" cmd /c exit 0 || finish 1
ln -sfn "$player" "$WINEPREFIX/dosdevices/e:"
app_dir='C:\Program Files\Dorvane\Kelva Updater'
app_dir_unix="$WINEPREFIX/drive_c/Program Files/Dorvane/Kelva Updater"
program="$app_dir_unix/KelvaUpdater.exe"
mkdir -p "$app_dir_unix"
cp "$updater_exe" "$program"
cp "$dispatch_exe" "$app_dir_unix/KelvaDispatch.exe"
settings_key='HKLM\Software\Wow6432Node\Dorvane\Kelva Updater'
{
  printf 'Windows Registry Editor Version 5.00\r\n\r\n'
  printf '[HKEY_LOCAL_MACHINE\\Software\\Wine\\Drives]\r\n"e:"="floppy"\r\n\r\n'
  printf '[HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\Disk\\Enum]\r\n"Count"=dword:00000000\r\n\r\n'
  # The settings, in the registry view the programs read (the 32-bit one,
  # where the installer of the shipped 32-bit programs writes them).
  printf '[HKEY_LOCAL_MACHINE\\Software\\Wow6432Node\\Dorvane\\Kelva Updater]\r\n'
  printf '"UPDATERPATH"="C:\\\\Program Files\\\\Dorvane\\\\Kelva Updater"\r\n'
  printf '"UPDATERAPP"="KelvaUpdater.exe"\r\n"CheckForUpdatesAuto"=dword:00000001\r\n'
} >"$work/prefix.reg"
rc=0
"$wine_run" reg import "$(winpath "$work/prefix.reg")" || rc=$?
# The drive's type is read when the prefix's services start: restart them.
"$wineserver" -k >/dev/null 2>&1
"$wineserver" -w
"$wine_run" reg query "$settings_key" || rc=$?
record "$rc" "the prefix has drive E: as a removable drive, the settings and no player yet"
the_version() { "$wine_run" "$version_exe" "$(winpath "$program")" 2>/dev/null | tr -d '\r'; }
echo "   the installed program: $(the_version)"

start_dispatcher() {
  (
    export KELVA_DIRECTORY_SERVER="$address" KELVA_SUPPORT_SERVER="$address" KELVA_CONNECTION_CHECK_URL="$address/"
    export KELVA_TRACE_FILE="$(winpath "$trace")"
    exec "$wine_run" "$app_dir\\KelvaDispatch.exe"
  ) >>"$work/dispatcher.out" 2>&1 &
  dispatcher_pid=$!
}
# The Linux process of the running KelvaDispatch.exe of this prefix: the Wine
# process whose program name (its first argument, not that of the wine-run
# script that started it) is the program, and whose environment names the
# prefix.
dispatcher_process() {
  local pid
  for pid in $(pgrep -f 'KelvaDispatch\.exe'); do
    tr '\0' '\n' <"/proc/$pid/cmdline" 2>/dev/null | head -n 1 | grep -q 'KelvaDispatch\.exe$' || continue
    tr '\0' '\n' <"/proc/$pid/environ" 2>/dev/null | grep -qxF "WINEPREFIX=$WINEPREFIX" || continue
    echo "$pid"
    return 0
  done
  return 1
}
plug() {  # plug <plug.reg|unplug.reg>
  "$wine_run" reg import "$(winpath "$work/$1")" >/dev/null 2>&1
}

echo "== KelvaDispatch.exe (under wine64), then the player appears"
start_dispatcher
wait_for 120 "the dispatcher runs and watches the registry" traced 'KelvaDispatch : Window created.' || finish 1
# Found now, so that a kill later costs no search.
dispatcher_proc=$(dispatcher_process)
echo "   the dispatcher's process: ${dispatcher_proc:-not found}"
plugged_at=$(date +%s%N)
plug plug.reg
# Wine's registry change notification wakes the dispatcher's watch loop.
if wait_for 60 "the registry change notification wakes the dispatcher" traced 'Disk\Enum registry Key changed'; then
  echo "   (seen $((($(date +%s%N) - plugged_at) / 1000000)) ms after the import began, polled every 200 ms)"
fi
wait_for 120 "the dispatcher starts the old updater" traced 'KelvaDispatch - Run: LaunchUpdater succeeded' || finish 1
wait_for 120 "the old updater (1.000) starts" traced 'KelvaUpdater 1.000, command line' || finish 1

pages=""
find_pages() {
  local f
  f=$(find "$WINEPREFIX/drive_c" -path '*/KelvaUpdater/tmp.htm' 2>/dev/null | head -n 1)
  [ -n "$f" ] || return 1
  pages=$(dirname "$f")
}
offer_shown() { traced 'display main window' && find_pages && [ -s "$pages/tmp.htm" ] && [ -s "$pages/iframe.htm" ]; }
wait_for 180 "the updater identifies the player and shows the offer" offer_shown || finish 1
grep -E 'Device(Drive|Type|Version|Region)=' "$trace" | sed 's/^/   | /'

click() {  # click <command> <what>
  echo "== click: $2 (page command $1)"
  local rc=0
  "$wine_run" "$click_exe" "$1" --wait-ms 30000 || rc=$?
  record "$rc" "page command $1 ($2) reaches the event window"
}
click 79 "tick the firmware"
wait_for 60 "the firmware's disclaimer is shown" grep -q 'app:85' "$pages/tmp.htm" || true
click 85 "accept the disclaimer"
click 0 "choose the first manual language"
click 81 "Download Now"

wait_for 300 "the new updater is downloaded and unscrambled" traced 'SET ----- DownloadApplication' || true
wait_for 300 "the firmware package is downloaded and checked" traced 'SET ----- DownloadFirmware' || true
wait_for 180 "the install stage reaches the application" traced 'URLUpdate: In App' || true

if [ "$mode" = kill-before-attach ]; then
  # The new program is in place; 500 ms later the dispatcher would start it.
  # Killed as soon as the trace says so (read as it grows, through tail's
  # file notification), it must not get that far.
  if [ -z "$dispatcher_proc" ]; then record 1 "the dispatcher's process is found"; finish 1; fi
  in_place=0
  while IFS= read -r line; do
    kill -KILL "$dispatcher_proc"
    in_place=1
    break
  done < <(timeout 240 tail -n +1 -F "$trace" 2>/dev/null | grep --line-buffered -F 'New program put in place')
  if [ "$in_place" = 0 ]; then record 1 "the dispatcher puts the new program in place"; finish 1; fi
  wait_for 30 "the dispatcher's process is gone" bash -c "! kill -0 $dispatcher_proc" || true
  if traced 'ProcessIntercommunication: LaunchUpdater succeeded'; then
    echo "   the dispatcher was not killed before it started the new updater"
    finish 77
  fi
  record 0 "the dispatcher is killed after the replacement, before the new updater starts"
  wait "$dispatcher_pid" 2>/dev/null
  check "the program's path holds the new updater (1.1.0.0) meanwhile" bash -c "[[ \"\$1\" == 1.1.0.0\ * ]]" _ \
    "$(the_version)"
  check "the previous program is kept beside it" test -f "$app_dir_unix/KelvaUpdater.old"
  plug unplug.reg
  echo "== KelvaDispatch.exe started again"
  start_dispatcher
  wait_for 120 "the restarted dispatcher puts the previous program back" \
    traced 'Interrupted handover: previous program put back' || true
  wait_for 60 "it runs and watches the registry" traced_times 'KelvaDispatch : Window created.' 2 || finish 1
  check "the program's path holds the old updater, whole" cmp -s "$program" "$updater_exe"
  echo "   the installed program: $(the_version)"
  plug plug.reg
  wait_for 120 "the old updater (1.000) starts again" traced_times 'KelvaUpdater 1.000, command line' 2 || finish 1
  wait_for 60 "it removes the stale pending set" traced 'Stale pending updates removed' || true
  wait_for 180 "the offer is shown again" traced_times 'display main window' 2 || true
  if traced 'Start After Application Upgrade' || traced 'KelvaUpdater 1.100'; then
    record 1 "no handover happened"
  else
    record 0 "no handover happened"
  fi
  check "nothing of the firmware was installed" test ! -e "$player/P520FW.BIN"
  echo "   the application folder:"
  (cd "$app_dir_unix" && find . -type f | sort | sed 's/^/   | /')
  # The dispatcher's own files of the handover; the updater's download
  # (KelvaUpdater.tmp) is listed above.
  check "no KelvaUpdater.new or KelvaUpdater.old is left" \
    test ! -e "$app_dir_unix/KelvaUpdater.new" -a ! -e "$app_dir_unix/KelvaUpdater.old"
else
  wait_for 120 "the pending items are saved and the new updater announced" traced 'SET ----- Exec' || true
  check "the old updater did not install the firmware before the handover" test ! -e "$player/P520FW.BIN"
  wait_for 120 "the dispatcher puts the new program in place" traced 'New program put in place' || true
  wait_for 120 "the dispatcher starts the new updater" \
    traced 'KelvaDispatch - ProcessIntercommunication: LaunchUpdater succeeded' || true
  wait_for 120 "the new updater (1.100) starts" traced 'KelvaUpdater 1.100, command line' || true
  wait_for 60 "the new updater attaches to the link" traced 'ProcessIntercommunication: New updater attached' || true
  # Read from the file by the system's version API, not from the trace.
  now=$(the_version)
  echo "   the installed program: $now"
  check "the program's version resource is 1.1.0.0 (Kelva Updater)" test "$now" = "1.1.0.0 Kelva Updater"
  check "the program's file is the published updater, byte for byte" cmp -s "$program" "$published"
  wait_for 60 "the new updater takes the after-update path" traced 'Start After Application Upgrade' || true
  wait_for 60 "it restores the manual and the firmware" traced 'URLUpdate: Pending updates restored: manual firmware' ||
    true
  installed() {
    [ -f "$player/P520FW.BIN" ] && cmp -s "$player/P520FW.BIN" "$fw_src/p520fw.bin" &&
      [ -f "$player/README.TXT" ] && cmp -s "$player/README.TXT" "$fw_src/readme.txt"
  }
  wait_for 300 "the firmware files are installed on drive E:" installed || true
  summary_shown() {
    [ -s "$pages/iframeSummary.htm" ] && grep -q 'iframeSummary.htm' "$pages/tmp.htm" &&
      grep -q '1.100' "$pages/iframeSummary.htm" &&  # the application row, the new version
      grep -q 'Summary_UM' "$pages/iframeSummary.htm" &&  # the manual's row, installed
      grep -q 'dorvane_device_out.gif' "$pages/iframeSummary.htm"  # the firmware's row, installed
  }
  if wait_for 180 "the summary shows the application (1.100), the manual and the firmware" summary_shown; then
    sed -e 's/<[^>]*>/ /g' -e 's/&nbsp;/ /g' "$pages/iframeSummary.htm" | tr -s ' \t\r' ' ' | grep -v '^ *$' |
      head -n 20 | sed 's/^/   | /'
  fi
  echo "   the application folder:"
  (cd "$app_dir_unix" && find . -type f | sort | sed 's/^/   | /')
  leftovers() { find "$app_dir_unix" "$player" \( -name '*.new' -o -name '*.tmp' -o -name '*.old' \) | grep -q .; }
  if leftovers; then record 1 "no .new, .tmp or .old file is left"; else record 0 "no .new, .tmp or .old file is left"; fi
fi

# The settings: still there (the query works), with no pending value left.
settings_now=$("$wine_run" reg query "$settings_key" 2>/dev/null | tr -d '\r')
printf '%s\n' "$settings_now" | sed 's/^/   | /'
if printf '%s\n' "$settings_now" | grep -q 'UPDATERPATH' &&
  ! printf '%s\n' "$settings_now" | grep -qE '^ *(Lista_Path|CrossRegion|Device_Image|UM_(Name|Path|Language|Version)|SMC_(Name|Path|Version)|Firmware(Download|Size|Date)) '; then
  record 0 "the settings keep no pending value"
else
  record 1 "the settings keep no pending value"
fi
finish 0
