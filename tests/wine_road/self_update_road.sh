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
#                       <7za.exe> <work dir> [<row>]
#
# A row cuts the handover at one point and kills there. Where the point is a
# file call, the gate tool of the native build (tests/process) holds the
# Windows program at it, so the point is reached on every run, whatever the
# load; otherwise the dispatcher is held (SIGSTOP) while it only watches:
#   after-save       the old updater, once its pending set is complete and
#                    before it announces
#   after-save-both  the same, and the dispatcher with it
#   announced        the old updater and the dispatcher, after the
#                    announcement and before the dispatcher acted on it
#   announced-updater  the old updater only, at the same point: the
#                    dispatcher goes on with the handover and the new updater
#                    installs the pending items (the full run's checks)
#   copying          the dispatcher, in the middle of writing
#                    "KelvaUpdater.new"
#   kill-before-attach  the dispatcher, once the new program is in place, as
#                    it starts it (the restarted dispatcher puts the previous
#                    program back)
# In every row but announced-updater the dispatcher is then started again
# where it was killed, the player plugged again, and the old updater must be
# at the program's path, whole, start, remove the stale pending set ("Stale
# pending updates removed") and show the offer; nothing is restored and no
# "KelvaUpdater.new", ".old" or ".tmp" is left.
#
# Exit codes: 0 every step happened, 1 a step did not, 77 skipped (no 7za.exe,
# no X display, no native tools, or no fanotify permission events for a row
# that needs them). Every wait is bounded and polls for what the step leaves
# behind.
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
case "$mode" in
  "" | announced | announced-updater) ;;
  after-save | after-save-both | copying | kill-before-attach)
    [ -x "$host/tests/process/kelva_self_update_gate" ] || skip "no native gate tool (tests/process)"
    # The rows that hold a program inside a system call need fanotify
    # permission events (CAP_SYS_ADMIN, a kernel built with them).
    kind=""
    [ "$mode" = copying ] && kind=read
    [ "$mode" = kill-before-attach ] && kind=open
    if [ -n "$kind" ] && ! "$host/tests/process/kelva_self_update_gate" --probe "$kind" "${TMPDIR:-/tmp}"; then
      skip "no fanotify permission events ($kind) on this machine: the row cannot hold its process"
    fi
    ;;
  *)
    echo "unknown row: $mode" >&2
    exit 1
    ;;
esac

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
  # A gate still watching lets its held calls through as it ends; a held
  # dispatcher is let go so that it can end with its wineserver.
  [ -n "${gate_pid:-}" ] && kill "$gate_pid" 2>/dev/null
  [ -n "${dispatcher_proc:-}" ] && kill -CONT "$dispatcher_proc" 2>/dev/null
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
# The Linux process of a running Windows program of this prefix: the Wine
# process whose program name (its first argument, not that of the wine-run
# script that started it) is the program, and whose environment names the
# prefix.
wine_process() {  # wine_process <program file name>
  local pid pattern=${1//./\\.}
  for pid in $(pgrep -f "$pattern"); do
    tr '\0' '\n' <"/proc/$pid/cmdline" 2>/dev/null | head -n 1 | grep -q "$pattern\$" || continue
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
dispatcher_proc=$(wine_process KelvaDispatch.exe)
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
# The cut rows. The gate tool (native, tests/process) stops or kills a Wine
# program at an exact point of the handover by what is done to a file. A
# Wine program's file opens are made by its wineserver, so an "open" gate
# holds the wineserver in that open and kills the program itself (--act-on);
# its reads are its own.
gate="$host/tests/process/kelva_self_update_gate"
gate_pid=""
dispatcher_killed=0
starts_before=$(grep -cF 'KelvaUpdater 1.000, command line' "$trace")
offers_before=$(grep -cF 'display main window' "$trace")
old_updater=""
if [ -n "$mode" ]; then
  old_updater=$(wine_process KelvaUpdater.exe) || { record 1 "the old updater's process is found"; finish 1; }
  [ -n "$dispatcher_proc" ] || { record 1 "the dispatcher's process is found"; finish 1; }
fi
arm() {  # arm <gate arguments...>: the gate in the background, its watch in place
  rm -f "$work/gate.ready" "$work/gate.out"
  "$gate" "$work/gate.ready" 600 "$@" >"$work/gate.out" 2>"$work/gate.err" &
  gate_pid=$!
  wait_for 30 "the gate watches" test -e "$work/gate.ready" || { cat "$work/gate.err"; finish 1; }
}
gate_hit() {  # gate_hit <description>: waits until the gate acted
  wait_for 600 "$1" test -s "$work/gate.out" || { cat "$work/gate.err"; finish 1; }
  wait "$gate_pid" 2>/dev/null
  gate_pid=""
}
gone() { ! kill -0 "$1" 2>/dev/null || [ "$(ps -o stat= -p "$1" | cut -c1)" = Z ]; }
kill_process() {  # kill_process <pid> <what>
  kill -KILL "$1" 2>/dev/null
  wait_for 30 "$2 is killed" gone "$1" || finish 1
}
kill_dispatcher() {
  kill_process "$dispatcher_proc" "the dispatcher"
  wait "$dispatcher_pid" 2>/dev/null
  dispatcher_killed=1
}
# Before "Download Now": the watches that must be in place before the
# handover can begin.
prepare_row() {
  case "$mode" in
    announced | announced-updater)
      # The dispatcher is held while it only watches: the old updater's
      # announcement reaches it, but it cannot act on it.
      kill -STOP "$dispatcher_proc"
      ;;
    copying)
      # The dispatcher reads the announced program block by block into
      # "KelvaUpdater.new": killed in its second read, one block written.
      arm read "$app_dir_unix" KelvaUpdater.tmp "$dispatcher_proc" 2 kill
      ;;
    kill-before-attach)
      # The first open of the program's path once it holds the new program:
      # the dispatcher's start of it, before the new process exists.
      arm open "$app_dir_unix" KelvaUpdater.exe 0 1 kill --act-on "$dispatcher_proc" --same-as "$published"
      ;;
  esac
}
# Once the new program is downloaded: the pending set is saved next.
prepare_save_row() {
  # The set is complete once "Lista_Path" is in the registry, which Wine
  # keeps in its wineserver (no file of its own is written then). The file
  # call that comes right after it, 2 s before the announcement, is the
  # application's progress page rewritten at 100 % (the save starts it at
  # 10 %, after the download had left it at 100 %).
  arm rewritten "$pages" iframeApp.htm "$old_updater" 1 stop '<td width="0%">'
}
cut_row() {
  case "$mode" in
    after-save | after-save-both)
      gate_hit "the pending set is saved: the old updater is stopped"
      if traced 'SET ----- Exec' || traced 'SET ----- NewAppReady'; then
        record 1 "the old updater had not announced when it was stopped"
        finish 1
      fi
      record 0 "the old updater had not announced when it was stopped"
      # Read through the wineserver, which the stopped program does not hold.
      check "the pending set is complete when it is stopped (Lista_Path is saved)" \
        bash -c "'$wine_run' reg query '$settings_key' /v Lista_Path | grep -q Lista_Path"
      kill_process "$old_updater" "the old updater (after saving, before announcing)"
      [ "$mode" = after-save-both ] && kill_dispatcher
      ;;
    announced)
      wait_for 300 "the old updater announces the new program on the link" traced 'SET ----- NewAppReady' || finish 1
      kill_process "$old_updater" "the old updater (after announcing)"
      kill_dispatcher
      check "the dispatcher had not acted on it" test ! -e "$app_dir_unix/KelvaUpdater.new"
      ;;
    announced-updater)
      wait_for 300 "the old updater announces the new program on the link" traced 'SET ----- NewAppReady' || finish 1
      kill_process "$old_updater" "the old updater (after announcing)"
      kill -CONT "$dispatcher_proc"
      ;;
    copying)
      gate_hit "the dispatcher is killed during the copy"
      dispatcher_killed=1
      wait "$dispatcher_pid" 2>/dev/null
      staged=$(stat -c %s "$app_dir_unix/KelvaUpdater.new" 2>/dev/null || echo none)
      full=$(stat -c %s "$published")
      echo "   KelvaUpdater.new at the kill: $staged of $full bytes"
      check "a partial copy is left at the kill" bash -c "[ '$staged' != none ] && [ '$staged' -lt '$full' ]"
      check "the program's file was not touched" cmp -s "$program" "$updater_exe"
      ;;
    kill-before-attach)
      gate_hit "the dispatcher is killed as it starts the new program"
      dispatcher_killed=1
      wait "$dispatcher_pid" 2>/dev/null
      if traced 'ProcessIntercommunication: LaunchUpdater succeeded' || traced 'KelvaUpdater 1.100'; then
        record 1 "the new updater was not started"
      else
        record 0 "the new updater was not started"
      fi
      check "the dispatcher had put the new program in place" traced 'New program put in place'
      check "the program's path holds the new updater meanwhile" cmp -s "$program" "$published"
      check "the previous program is kept beside it" cmp -s "$app_dir_unix/KelvaUpdater.old" "$updater_exe"
      ;;
  esac
}
[ -n "$mode" ] && prepare_row
click 79 "tick the firmware"
wait_for 60 "the firmware's disclaimer is shown" grep -q 'app:85' "$pages/tmp.htm" || true
click 85 "accept the disclaimer"
click 0 "choose the first manual language"
click 81 "Download Now"
wait_for 300 "the new updater is downloaded and unscrambled" traced 'SET ----- DownloadApplication' || true
case "$mode" in after-save | after-save-both) prepare_save_row ;; esac
wait_for 300 "the firmware package is downloaded and checked" traced 'SET ----- DownloadFirmware' || true
wait_for 180 "the install stage reaches the application" traced 'URLUpdate: In App' || true

if [ -n "$mode" ] && [ "$mode" != announced-updater ]; then
  cut_row
  # Every row ends in the same state: the old updater, complete, at the
  # program's path, started again and showing the offer; nothing of the
  # handover beside it; the pending set removed with its trace line.
  if [ "$dispatcher_killed" = 1 ]; then
    plug unplug.reg
    echo "== KelvaDispatch.exe started again"
    dispatches=$(grep -cF 'KelvaDispatch : Window created.' "$trace")
    start_dispatcher
    if [ "$mode" = kill-before-attach ]; then
      wait_for 120 "the restarted dispatcher puts the previous program back" \
        traced 'Interrupted handover: previous program put back' || true
    fi
    wait_for 120 "it runs and watches the registry" traced_times 'KelvaDispatch : Window created.' $((dispatches + 1)) ||
      finish 1
    check "no KelvaUpdater.new or KelvaUpdater.old is left after the restart" \
      test ! -e "$app_dir_unix/KelvaUpdater.new" -a ! -e "$app_dir_unix/KelvaUpdater.old"
  else
    resets=$(grep -cF 'Reset Exited Flag' "$trace")
    plug unplug.reg
    wait_for 60 "the dispatcher sees the player go" traced_times 'Reset Exited Flag' $((resets + 1)) || finish 1
  fi
  check "the program's path holds the old updater, whole" cmp -s "$program" "$updater_exe"
  now=$(the_version)
  echo "   the installed program: $now"
  check "its version resource is 1.0.0.0" bash -c "[[ \"\$1\" == 1.0.0.0\ * ]]" _ "$now"
  plug plug.reg
  wait_for 120 "the old updater (1.000) starts again" \
    traced_times 'KelvaUpdater 1.000, command line' $((starts_before + 1)) || finish 1
  wait_for 60 "it removes the stale pending set" traced 'Stale pending updates removed' || true
  wait_for 180 "the offer is shown again" traced_times 'display main window' $((offers_before + 1)) || true
  if traced 'Start After Application Upgrade' || traced 'KelvaUpdater 1.100' || traced 'Pending updates restored'; then
    record 1 "no handover happened and nothing was restored"
  else
    record 0 "no handover happened and nothing was restored"
  fi
  check "nothing of the firmware was installed" test ! -e "$player/P520FW.BIN"
  echo "   the application folder:"
  (cd "$app_dir_unix" && find . -type f | sort | sed 's/^/   | /')
  # The dispatcher's files of the handover, and the new program the stale
  # set waited for (removed with the set).
  check "no KelvaUpdater.new, .old or .tmp is left" \
    test ! -e "$app_dir_unix/KelvaUpdater.new" -a ! -e "$app_dir_unix/KelvaUpdater.old" \
    -a ! -e "$app_dir_unix/KelvaUpdater.tmp"
else
  [ "$mode" = announced-updater ] && cut_row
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
