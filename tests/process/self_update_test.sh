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
#   self_update_test.sh <source dir> <native build dir> [<row>]
#
# A row cuts the handover at one point; the gate tool (kelva_self_update_gate)
# stops or kills the process there by what it does to a file, so the point is
# reached on every run, whatever the load:
#   after-save       the old updater, once its pending set is complete and
#                    before it announces (the settings file holds "Lista_Path")
#   after-save-both  the same, and the dispatcher with it
#   announced        the old updater and the dispatcher, after the
#                    announcement and before the dispatcher acted on it
#   quit-asked       the dispatcher, after the old updater was asked to quit and
#                    ended, as it starts on the program's file
#   copying          the dispatcher, in the middle of writing
#                    "KelvaUpdater.new"
#   replaced         the dispatcher and the new updater, after the new program
#                    was put in place and started, before it ran
#   not-attached     the new updater only, before it attached: the dispatcher
#                    goes back to the previous program by itself
#   attached         the dispatcher and the new updater, after it attached and
#                    the previous program was deleted, as the new updater
#                    opens the saved content list: the new program stays
#   announced-updater  the old updater only, after its announcement and before
#                    the dispatcher acted: the handover goes on and the new
#                    updater installs the pending items (the full run's checks)
# The dispatcher is then started again where it was killed and the player
# plugged again. Each row but the last checks that the program's path holds
# the old updater (the new one for "attached"), complete, which starts and
# shows the offer; that no "KelvaUpdater.new", ".old" or ".tmp" and no
# content list copy is left; and that the pending set is removed with its
# trace line ("Stale pending updates removed"), never restored.
#
# Every step is waited for by what it leaves (trace lines, files, pages) with
# generous limits; the script ends with 1 when one did not happen.
set -uo pipefail
src=$1
bin=$2
mode=${3:-}
# The rows that hold a process inside a system call need fanotify permission
# events (CAP_SYS_ADMIN, a kernel built with them). Where the machine does
# not give them the row cannot be cut at its point: it is skipped, saying why.
case "$mode" in
  quit-asked|copying|replaced|not-attached|attached)
    case "$mode" in replaced|not-attached) kind=exec ;; copying) kind=read ;; *) kind=open ;; esac
    if ! "$bin/tests/process/kelva_self_update_gate" --probe "$kind" "${TMPDIR:-/tmp}"; then
      echo "SKIP: no fanotify permission events ($kind) on this machine: the row cannot hold its process"
      exit 77
    fi
    ;;
esac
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
  # Updaters of this run (started by a dispatcher, or left by a killed one)
  # that are still there, stopped ones included.
  for p in $(pgrep -f KelvaUpdater); do
    if tr '\0' '\n' <"/proc/$p/environ" 2>/dev/null | grep -qxF "KELVA_ROOT=$root"; then
      kill -KILL "$p" 2>/dev/null || true
    fi
  done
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
  failed=1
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

if [ "$mode" = announced-updater ]; then
  # The old updater dies after its announcement, before the dispatcher acted
  # on it (the dispatcher is held meanwhile): the dispatcher goes on with the
  # handover, and the new updater installs the pending items as in the full
  # run below.
  old_updater=$(ps -o pid= --ppid "$dispatcher" | tr -d ' ' | head -n 1)
  [ -n "$old_updater" ] || fatal
  kill -STOP "$dispatcher"
  click 81
  step 600 "the old updater announces the new program on the link" traced 'SET ----- NewAppReady' || fatal
  kill -KILL "$old_updater"
  step 30 "the old updater is killed" bash -c "! kill -0 $old_updater 2>/dev/null || ps -o stat= -p $old_updater | grep -q Z" ||
    fatal
  kill -CONT "$dispatcher"
elif [ -n "$mode" ]; then
  # A kill row: the handover is cut at one point, then the dispatcher runs
  # again (started afresh when it was killed) and the player is plugged
  # again where needed. Every row ends with the same state: the old program
  # (the new one once it had attached), complete, at the program's path,
  # started and showing the offer; no staging or kept copy beside it; the
  # pending set removed with its trace line, never restored.
  gate=$bin/tests/process/kelva_self_update_gate
  program=$install_dir/KelvaUpdater.exe
  old_updater=$(ps -o pid= --ppid "$dispatcher" | tr -d ' ' | head -n 1)
  [ -n "$old_updater" ] || fatal
  starts_before=$(grep -cF 'KelvaUpdater 1.000, command line' "$KELVA_TRACE_FILE")
  offers_before=$(grep -cF 'display main window' "$KELVA_TRACE_FILE")
  arm() {  # arm <gate arguments...>: the gate in the background, its watch in place
    rm -f "$root/gate.ready" "$root/gate.out"
    "$gate" "$root/gate.ready" 600 "$@" >"$root/gate.out" 2>"$root/gate.err" &
    gate_pid=$!
    pids+=("$gate_pid")
    step 30 "the gate watches" test -e "$root/gate.ready" || { cat "$root/gate.err"; fatal; }
  }
  gate_hit() {  # gate_hit <description>: waits until the gate acted; $gated is the pid it acted on
    step 600 "$1" test -s "$root/gate.out" || { cat "$root/gate.err"; fatal; }
    gated=$(cat "$root/gate.out")
    wait "$gate_pid" 2>/dev/null
  }
  gone() { ! kill -0 "$1" 2>/dev/null || [ "$(ps -o stat= -p "$1" | cut -c1)" = Z ]; }
  not_traced() {  # not_traced <line> <what it would mean>
    if traced "$1"; then
      echo "WRONG    $2"
      failed=1
    fi
  }
  expect_version=1.000
  expect_program=$bin/updater/KelvaUpdater
  dispatcher_killed=0
  kill_dispatcher() {
    kill -KILL "$dispatcher"
    wait "$dispatcher" 2>/dev/null
    dispatcher_killed=1
    echo "ok       the dispatcher is killed"
  }
  # The settings key's folder in the posix registry: the pending set is
  # complete once its file holds "Lista_Path", written last.
  key_file=$(find "$root/registry" -name '@key.reg' -exec grep -lF 'key "Kelva Updater"' {} + | head -n 1)
  [ -n "$key_file" ] || fatal
  key_folder=$(dirname "$key_file")

  case $mode in
    after-save | after-save-both)
      # The old updater stops the moment the set is complete; it announces
      # only after a pause, so the trace must not show the announcement yet.
      arm written "$key_folder" @key.reg "$old_updater" 1 stop '"Lista_Path"='
      click 81
      gate_hit "the pending set is saved: the old updater is stopped"
      if traced 'SET ----- Exec'; then
        echo "WRONG    the old updater announced before it was stopped"
        fatal
      fi
      kill -KILL "$old_updater"
      echo "ok       the old updater is killed after saving, before announcing"
      step 30 "it is gone" gone "$old_updater" || fatal
      [ "$mode" = after-save-both ] && kill_dispatcher
      ;;
    announced)
      # The dispatcher is stopped while it only watches; the old updater
      # saves and announces on the link, and both are killed before the
      # dispatcher could act on the announcement.
      kill -STOP "$dispatcher"
      click 81
      step 600 "the old updater announces the new program on the link" traced 'SET ----- NewAppReady' || fatal
      kill -KILL "$old_updater"
      step 30 "the old updater is killed" gone "$old_updater" || fatal
      kill_dispatcher
      ;;
    quit-asked)
      # The dispatcher asked the old updater to quit and saw it end; it is
      # killed as it opens the program's file for the first time (the copy
      # starts with it).
      arm open "$install_dir" KelvaUpdater.exe "$dispatcher" 1 kill
      click 81
      gate_hit "the dispatcher is killed as it starts on the program's file"
      dispatcher_killed=1
      wait "$dispatcher" 2>/dev/null
      traced 'SET ----- NewAppReady' || { echo "WRONG    no announcement before"; failed=1; }
      traced 'SET ----- Done' || { echo "WRONG    the old updater did not answer the quit request"; failed=1; }
      gone "$old_updater" || { echo "WRONG    the old updater still runs"; failed=1; }
      [ -e "$install_dir/KelvaUpdater.new" ] && { echo "WRONG    the copy had begun"; failed=1; }
      ;;
    copying)
      # Killed in the middle of writing the staging file: after the first
      # block of the announced program was copied, at the read of the next.
      arm read "$install_dir" KelvaUpdater.tmp "$dispatcher" 2 kill
      click 81
      gate_hit "the dispatcher is killed during the copy"
      dispatcher_killed=1
      wait "$dispatcher" 2>/dev/null
      staged=$(stat -c %s "$install_dir/KelvaUpdater.new" 2>/dev/null || echo none)
      full=$(stat -c %s "$bin/updater/KelvaUpdaterNext")
      if [ "$staged" != none ] && [ "$staged" -lt "$full" ]; then
        echo "ok       a partial copy is left ($staged of $full bytes)"
      else
        echo "WRONG    no partial copy at the kill ($staged of $full bytes)"
        failed=1
      fi
      cmp -s "$program" "$bin/updater/KelvaUpdater" || { echo "WRONG    the program was touched"; failed=1; }
      ;;
    replaced | not-attached)
      # The new program is in place and started: its process is stopped
      # before its first instruction, so it cannot have attached.
      arm exec "$install_dir" KelvaUpdater.exe 0 1 stop
      click 81
      gate_hit "the new updater is started and stopped before it runs"
      new_updater=$gated
      # Killed before anything else: left alone it would give up on the
      # new updater after its attach wait.
      [ "$mode" = replaced ] && kill_dispatcher
      cmp -s "$program" "$bin/updater/KelvaUpdaterNext" || { echo "WRONG    the new program is not in place"; failed=1; }
      cmp -s "$install_dir/KelvaUpdater.old" "$bin/updater/KelvaUpdater" ||
        { echo "WRONG    the previous program is not kept"; failed=1; }
      not_traced 'SET ----- Attached' "the new updater attached"
      if [ "$mode" = replaced ]; then
        kill -KILL "$new_updater"
        step 30 "the new updater is killed" gone "$new_updater" || fatal
      else
        # The dispatcher sees it end without attaching and goes back.
        kill -KILL "$new_updater"
        step 60 "the dispatcher puts the previous program back" \
          traced 'New updater did not start (it ended without attaching): previous program put back' || fatal
      fi
      ;;
    attached)
      # The new updater attached and the dispatcher let go of the previous
      # program; the new updater is stopped as it opens the saved content
      # list to restore the set, and both are killed there. The new program
      # stays, and its next start removes the set that was never restored.
      kill -STOP "$dispatcher"
      click 81
      step 600 "the old updater announces the new program on the link" traced 'SET ----- NewAppReady' || fatal
      list=$("$reg" query "$settings" Lista_Path | sed -E 's/.*[\\/]//; s/"$//')
      [ -n "$list" ] || fatal
      arm open "$TEMP" "$list" 0 1 stop
      kill -CONT "$dispatcher"
      gate_hit "the new updater is stopped as it restores the pending set"
      new_updater=$gated
      step 60 "the dispatcher sees the new updater attach" traced 'New updater attached' || fatal
      step 60 "and deletes the previous program" bash -c "! test -e '$install_dir/KelvaUpdater.old'" || fatal
      kill_dispatcher
      kill -KILL "$new_updater"
      step 30 "the new updater is killed" gone "$new_updater" || fatal
      expect_version=1.100
      expect_program=$bin/updater/KelvaUpdaterNext
      starts_before=$(grep -cF 'KelvaUpdater 1.100, command line' "$KELVA_TRACE_FILE")
      ;;
    *)
      echo "unknown row: $mode"
      exit 1
      ;;
  esac

  # The content list copy of the cut set: it goes with the set.
  list_copy=$("$reg" query "$settings" Lista_Path 2>/dev/null | sed -E 's/.*[\\/]//; s/"$//')
  if [ -z "$list_copy" ] || [ ! -e "$TEMP/$list_copy" ]; then
    echo "WRONG    the cut set names no content list copy in TEMP"
    failed=1
  fi
  if [ "$dispatcher_killed" = 1 ]; then
    # Started afresh: it tidies what the cut handover left, then waits for
    # the player, which is plugged again.
    "$sim" unplug >/dev/null
    dispatches=$(grep -cF 'KelvaDispatch : Window created.' "$KELVA_TRACE_FILE")
    "$install_dir/KelvaDispatch" &
    dispatcher=$!
    pids+=("$dispatcher")
    step 60 "the dispatcher runs again" traced_times 'KelvaDispatch : Window created.' $((dispatches + 1)) || fatal
    if [ -e "$install_dir/KelvaUpdater.new" ] || [ -e "$install_dir/KelvaUpdater.old" ]; then
      echo "WRONG    the staging or kept copy is still there after the restart"
      failed=1
    fi
    if [ "$mode" = replaced ]; then
      traced 'Interrupted handover: previous program put back' ||
        { echo "WRONG    the restarted dispatcher did not put the previous program back"; failed=1; }
    fi
    "$sim" plug --model P520 --version 1.00.03 --region E --serial KLV-0001234 --capacity-gb 8 >/dev/null || fatal
  elif [ "$mode" != not-attached ]; then
    "$sim" unplug >/dev/null
    step 60 "the dispatcher sees the player go" traced 'Reset Exited Flag' || fatal
    "$sim" plug --model P520 --version 1.00.03 --region E --serial KLV-0001234 --capacity-gb 8 >/dev/null || fatal
  fi
  step 120 "the updater ($expect_version) starts again" \
    traced_times "KelvaUpdater $expect_version, command line" $((starts_before + 1)) || fatal
  step 60 "it removes the stale pending set" traced 'Stale pending updates removed' || fatal
  step 120 "the offer is shown again" traced_times 'display main window' $((offers_before + 1)) || fatal
  if cmp -s "$program" "$expect_program"; then
    echo "ok       the program's file is the updater $expect_version, complete"
  else
    echo "WRONG    the program's file is not the updater $expect_version"
    failed=1
  fi
  # The stale set goes with the new program it waited for and its content
  # list copy.
  for leftover in KelvaUpdater.new KelvaUpdater.old KelvaUpdater.tmp KelvaUpdater.tmp.sig; do
    if [ -e "$install_dir/$leftover" ]; then
      echo "WRONG    $leftover is left"
      failed=1
    fi
  done
  if [ -n "$list_copy" ] && [ -e "$TEMP/$list_copy" ]; then
    echo "WRONG    the content list copy is left in TEMP: $list_copy"
    failed=1
  fi
  if [ "$expect_version" = 1.000 ]; then
    not_traced 'KelvaUpdater 1.100' "the new updater ran"
    not_traced 'Start After Application Upgrade' "a hand-over happened"
  fi
  not_traced 'Pending updates restored' "the pending set was restored"
  left=$("$reg" export "$settings" | grep -cE '"(Lista_Path|FirmwareDownload|UM_Name|CrossRegion)"' || true)
  if [ "$left" = 0 ]; then
    echo "ok       no pending value is left in the settings"
  else
    echo "WRONG    pending values are left in the settings"
    failed=1
  fi
  exits=$(grep -cF 'TrayIcon--WinMain: exit code 18' "$KELVA_TRACE_FILE")
  "$sim" unplug >/dev/null
  step 60 "the updater ends when the player goes" traced_times 'TrayIcon--WinMain: exit code 18' $((exits + 1)) ||
    true
  kill -TERM "$dispatcher"
  wait "$dispatcher" 2>/dev/null || true
  [ "$failed" = 0 ] || fatal
  echo "self-update cut ($mode): the updater $expect_version is whole and the pending set is gone"
  exit 0
fi

click 81  # Download Now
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
step 60 "the dispatcher sees it attach" traced 'New updater attached' || fatal
step 30 "the previous program is deleted" bash -c "! test -e '$install_dir/KelvaUpdater.old'" || fatal
if [ -e "$install_dir/KelvaUpdater.new" ]; then
  echo "WRONG    KelvaUpdater.new is left"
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

# The dispatcher asks the new updater to quit (the old one ended with the
# same code when it was asked, unless it was killed).
exits=$(grep -cF 'TrayIcon--WinMain: exit code 18' "$KELVA_TRACE_FILE")
"$sim" unplug >/dev/null
step 60 "the new updater ends when the player goes" traced_times 'TrayIcon--WinMain: exit code 18' $((exits + 1)) ||
  true
kill -TERM "$dispatcher"
wait "$dispatcher" 2>/dev/null || true

if [ "$failed" != 0 ]; then
  echo "== trace"
  cat "$KELVA_TRACE_FILE"
  exit 1
fi
echo "self-update: every step happened"
