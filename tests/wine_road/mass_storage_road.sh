#!/usr/bin/env bash
# The mass-storage road of the Windows build under wine64, as scripts/demo.sh
# runs it on Linux: a catalogue with a firmware package and the real 7za.exe
# (published with the native kelva-publish), served by the native catalogue
# server on loopback; KelvaUpdater.exe in a Wine prefix of its own, with the
# player's folder as removable drive E: and the player's disk enumeration in
# the prefix's registry; the user's clicks posted as page commands to the
# updater's event window (kelva-wine-click), since Wine's WebBrowser control
# renders nothing. Checked on disk and in the trace: the downloads, the
# package unpacked by the fetched 7za.exe, the firmware files on the player's
# drive, the manual's shell link in the prefix's Start menu, the summary page
# and the exit through the exit path.
#
#   mass_storage_road.sh <source dir> <native build dir> <KelvaUpdater.exe>
#                        <kelva-wine-click.exe> <7za.exe> <work dir>
#
# Exit codes: 0 every step happened, 1 a step did not, 77 skipped (no 7za.exe,
# no X display, no native tools). Every wait is bounded and polls for what the
# step leaves behind. KELVA_WINE_ROAD_KEEP=1 keeps the prefix afterwards.
set -u
src=$1 host=$2 updater_exe=$3 click_exe=$4 seven_za=$5 work=$6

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

server_pid="" updater_pid=""
finish() {
  local rc=$1
  [ -n "$updater_pid" ] && kill "$updater_pid" 2>/dev/null
  WINEPREFIX="$KELVA_WINEPREFIX" "$wineserver" -k >/dev/null 2>&1
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null
  [ -n "$server_pid" ] && wait "$server_pid" 2>/dev/null
  if [ -f "$trace" ]; then
    echo "== trace ($trace)"
    cat "$trace"
  fi
  echo "== the story"
  printf '%s\n' "${story[@]}"
  [ "${KELVA_WINE_ROAD_KEEP:-0}" = 1 ] || rm -rf "$KELVA_WINEPREFIX"
  if [ "$rc" -ne 0 ] || [ ${#missing[@]} -ne 0 ]; then
    echo "wine road: ${#missing[@]} step(s) did not happen" >&2
    exit 1
  fi
  echo "wine road: every step happened"
  exit 0
}
trace="$work/trace.log"
: >"$trace"
# Ended from outside (ctest's time limit, ^C): the server, the updater and
# the prefix's wineserver go too.
trap 'record 1 "the run was not ended from outside"; finish 1' TERM INT HUP
traced() { grep -qF -- "$1" "$trace"; }

echo "== the catalogue: the sample catalogue, a firmware package and the Windows 7za.exe published into it"
catalogue="$work/catalogue"
cp -r "$src/tools/catalogue-server/sample" "$catalogue"
fw_src="$work/firmware-source"
mkdir -p "$fw_src"
head -c 300000 /dev/urandom >"$fw_src/p520fw.bin"
printf 'Kelva P520 firmware 1.01.00 (wine road)\r\n' >"$fw_src/readme.txt"
rc=0
"$publish" firmware --catalogue "$catalogue" --id fw-p520-e --device P520 --version 1.01.00 --region E \
  --file "$fw_src/p520fw.bin" --file "$fw_src/readme.txt" \
  --message 1033="Keep the player connected until the update has finished." --message-version 1.00.03 \
  --vk KLV03P5201E || rc=$?
"$publish" 7za --catalogue "$catalogue" --vk KLV03P5201E --binary "$seven_za" || rc=$?
record "$rc" "the publishing tool adds a firmware package and the Windows 7za.exe to the catalogue"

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
# The disk enumeration kelva-sim wrote into its registry store, exported in
# the registry editor's syntax, goes into the prefix's registry as it is.
enum_key='HKLM\System\CurrentControlSet\Services\Disk\Enum'
KELVA_ROOT="$work/sim-root" "$reg" export "$enum_key" | sed 's/^\[HKLM\\/[HKEY_LOCAL_MACHINE\\/' >"$work/disk-enum.reg"
sed 's/^/   | /' "$work/disk-enum.reg"
grep -q '^"0"="USBSTOR' "$work/disk-enum.reg" || { record 1 "the simulated player's disk enumeration entry"; finish 1; }
echo "   files before the update:"
(cd "$player" && find . -type f | sort | sed 's/^/   | /')

echo "== the Wine prefix: drive E: (removable) is the player's folder, the updater installed on C:"
"$wine_run" cmd /c exit 0 || finish 1
ln -sfn "$player" "$WINEPREFIX/dosdevices/e:"
app_dir_unix="$WINEPREFIX/drive_c/Program Files/Dorvane/Kelva Updater"
mkdir -p "$app_dir_unix"
cp "$updater_exe" "$app_dir_unix/KelvaUpdater.exe"
{
  printf 'Windows Registry Editor Version 5.00\r\n\r\n'
  printf '[HKEY_LOCAL_MACHINE\\Software\\Wine\\Drives]\r\n"e:"="floppy"\r\n\r\n'
  sed 's/$/\r/' "$work/disk-enum.reg"
  printf '\r\n'
  # The settings, in the registry view the program reads (the 32-bit one,
  # where the installer of the shipped 32-bit program writes them).
  printf '[HKEY_LOCAL_MACHINE\\Software\\Wow6432Node\\Dorvane\\Kelva Updater]\r\n'
  printf '"UPDATERPATH"="C:\\\\Program Files\\\\Dorvane\\\\Kelva Updater"\r\n'
  printf '"UPDATERAPP"="KelvaUpdater.exe"\r\n"CheckForUpdatesAuto"=dword:00000001\r\n'
} >"$work/player.reg"
rc=0
"$wine_run" reg import 'Z:'"$(printf '%s' "$work/player.reg" | tr / '\\')" || rc=$?
# The drive's type is read when the prefix's services start: restart them.
"$wineserver" -k >/dev/null 2>&1
"$wineserver" -w
"$wine_run" reg query "$enum_key" || rc=$?
record "$rc" "the prefix has drive E: as a removable drive and the player's disk enumeration entry"

echo "== KelvaUpdater.exe -kelvastart (under wine64)"
start_marker="$work/started"
touch "$start_marker"
(
  export KELVA_DIRECTORY_SERVER="$address" KELVA_SUPPORT_SERVER="$address" KELVA_CONNECTION_CHECK_URL="$address/"
  export KELVA_TRACE_FILE="Z:$(printf '%s' "$trace" | tr / '\\')"
  exec "$wine_run" 'C:\Program Files\Dorvane\Kelva Updater\KelvaUpdater.exe' -kelvastart
) >"$work/updater.out" 2>&1 &
updater_pid=$!

wait_for 120 "the updater identifies the player on drive E:" traced 'DeviceType=' || true
grep -E 'Device(Drive|Type|Version|Region|Series|Serial)=|Found drive' "$trace" | sed 's/^/   | /'
pages=""
find_pages() {
  local f
  f=$(find "$WINEPREFIX/drive_c" -path '*/KelvaUpdater/tmp.htm' 2>/dev/null | head -n 1)
  [ -n "$f" ] || return 1
  pages=$(dirname "$f")
}
offer_shown() { traced 'display main window' && find_pages && [ -s "$pages/tmp.htm" ] && [ -s "$pages/iframe.htm" ]; }
if wait_for 180 "the updater asks the catalogue and shows the offer page" offer_shown; then
  echo "   the offer page: $pages/tmp.htm"
  sed -e 's/<[^>]*>/ /g' -e 's/&nbsp;/ /g' "$pages/iframe.htm" | tr -s ' \t\r' ' ' | grep -v '^ *$' | head -n 20 |
    sed 's/^/   | /'
fi

click() {  # click <command> <what>
  echo "== click: $2 (page command $1)"
  local rc=0
  "$wine_run" "$click_exe" "$1" --wait-ms 30000 || rc=$?
  record "$rc" "page command $1 ($2) reaches the event window"
}
if [ -n "$pages" ]; then
  click 79 "tick the firmware"
  wait_for 60 "the firmware's disclaimer is shown" grep -q 'app:85' "$pages/tmp.htm" || true
  click 85 "accept the disclaimer"
  click 0 "choose the first manual language"
  # Up to here nothing may have been downloaded or installed.
  if [ ! -e "$player/P520FW.BIN" ] && ! traced 'SET ----- DownloadFirmware'; then
    record 0 "nothing downloaded or installed before Download Now"
  else
    record 1 "nothing downloaded or installed before Download Now"
  fi
  click 81 "Download Now"
fi
wait_for 300 "the firmware package and the manual are downloaded" traced 'SET ----- DownloadUserManual' || true
wait_for 300 "the firmware package is downloaded and checked" traced 'SET ----- DownloadFirmware' || true
tool="$app_dir_unix/7za.exe"
# The catalogue's copy: the publishing tool signs the program it publishes.
fetched_tool() { [ -f "$tool" ] && cmp -s "$tool" "$catalogue/files/tools/7za.exe"; }
wait_for 30 "the 7za.exe fetched from the catalogue is in the application folder" fetched_tool || true
wait_for 30 "the fetched 7za.exe unpacks the package" traced 'Extract package successfuly into:' || true
installed() {
  [ -f "$player/P520FW.BIN" ] && cmp -s "$player/P520FW.BIN" "$fw_src/p520fw.bin" &&
    [ -f "$player/README.TXT" ] && cmp -s "$player/README.TXT" "$fw_src/readme.txt"
}
wait_for 300 "the firmware files are installed on drive E:" installed || true
echo "   files after the update:"
(cd "$player" && find . -type f | sort | sed 's/^/   | /')
shell_link() {
  find "$WINEPREFIX/drive_c" -path '*Start Menu*' -name '*.lnk' -newer "$start_marker" 2>/dev/null | grep -q .
}
if wait_for 60 "the manual's shell link is in the Start menu" shell_link; then
  find "$WINEPREFIX/drive_c" -path '*Start Menu*' -name '*.lnk' -newer "$start_marker" | sed 's/^/   | /'
fi
summary_shown() { [ -s "$pages/iframeSummary.htm" ] && grep -q 'iframeSummary.htm' "$pages/tmp.htm"; }
if [ -n "$pages" ] && wait_for 180 "the summary page is shown" summary_shown; then
  sed -e 's/<[^>]*>/ /g' -e 's/&nbsp;/ /g' "$pages/iframeSummary.htm" | tr -s ' \t\r' ' ' | grep -v '^ *$' |
    head -n 20 | sed 's/^/   | /'
fi
# Nothing of the package is left in the work folders, nothing on the player
# but its files.
leftovers() { find "$player" \( -name '*.tmp' -o -name '*.old' -o -name 'KelvaUpdate.journal' \) | grep -q .; }
if leftovers; then record 1 "no temporary, old or journal file left on the player"; else
  record 0 "no temporary, old or journal file left on the player"; fi

echo "== asking the updater to end (WM_CLOSE to its hidden main window, as at logoff)"
"$wine_run" "$click_exe" close --wait-ms 30000 || true
wait_for 120 "the updater ends through its exit path" traced 'TrayIcon--WinMain: exit code 18' || true
ended() { ! kill -0 "$updater_pid" 2>/dev/null; }
wait_for 60 "the updater's process ends" ended || true
finish 0
