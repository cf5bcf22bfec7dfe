#!/usr/bin/env bash
# The command lines of the documentation reach the programs (posix build):
# the registration tool installs and removes its autostart entry with
# "-i <path>", "-u" and "-u " typed in a shell, and refuses anything else
# (exit code 1, the entry stays); the updater refuses "wrong" and takes
# "-kelvastart" and "-LISTA". Everything runs on a scratch root with its own
# configuration folder; the updater has no install folder set, so its
# language libraries must land on the root's drive C:.
#   schedule_command_line_test.sh <KelvaDispatchSchedule> <KelvaUpdater> <kelva-sim>
set -u
schedule=$1
updater=$2
sim=$3

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export KELVA_ROOT=$scratch/root
export XDG_CONFIG_HOME=$scratch/config
export HOME=$scratch/home
mkdir -p "$KELVA_ROOT" "$XDG_CONFIG_HOME" "$HOME"
entry="$XDG_CONFIG_HOME/autostart/Kelva Dispatcher.desktop"
dispatcher='C:\Program Files\Dorvane\Kelva Updater\KelvaDispatch.exe'
mapped="$KELVA_ROOT/drive_c/Program Files/Dorvane/Kelva Updater/KelvaDispatch"

failed=0
passed=0
check() {  # check <what> <condition command...>
  local what=$1
  shift
  if "$@"; then
    passed=$((passed + 1))
  else
    echo "FAIL: $what" >&2
    failed=$((failed + 1))
  fi
}
present() { [ -f "$entry" ]; }
absent() { [ ! -e "$entry" ]; }
names_dispatcher() { grep -q "^Exec=.*Program Files/Dorvane/Kelva Updater/KelvaDispatch" "$entry"; }

# Runs the registration tool (bounded); its exit code goes to $code.
run_schedule() {
  timeout 60 "$schedule" "$@" >>"$scratch/schedule.log" 2>&1
  code=$?
  echo "KelvaDispatchSchedule $(printf '[%s]' "$@"): exit code $code"
}

# Install, then every wrong command line leaves the entry in place.
check "no entry before the install" absent
run_schedule -i "$dispatcher"
check "-i <path> exits with 1" [ "$code" = 1 ]
check "-i <path> writes the autostart entry" present
present && check "the entry starts the dispatcher" names_dispatcher
for wrong in -x -U -I -iu --u "" "-u-"; do
  run_schedule "$wrong"
  check "'$wrong' exits with 1" [ "$code" = 1 ]
  check "'$wrong' leaves the entry" present
done
run_schedule
check "no command line exits with 1" [ "$code" = 1 ]
check "no command line leaves the entry" present

# "-u" as a shell passes it, and "-u " with its blank quoted.
run_schedule -u
check "-u exits with 1" [ "$code" = 1 ]
check "-u removes the entry" absent
run_schedule -i "$mapped"
check "-i with a posix path writes the entry" present
run_schedule "-u "
check "'-u ' exits with 1" [ "$code" = 1 ]
check "'-u ' removes the entry" absent

# The updater: a wrong switch is refused at once (exit code 0, before any
# player is looked for); the launch switch and list mode pass the check.
"$sim" unplug >/dev/null 2>&1
if ! "$sim" plug >"$scratch/sim.log" 2>&1; then
  echo "FAIL: kelva-sim plug" >&2
  cat "$scratch/sim.log" >&2
  failed=$((failed + 1))
fi
timeout 60 "$updater" wrong >"$scratch/wrong.log" 2>&1
code=$?
echo "KelvaUpdater wrong: exit code $code"
check "KelvaUpdater wrong exits with 0" [ "$code" = 0 ]
check "KelvaUpdater wrong looks for no player" bash -c "! grep -q 'DeviceType=' '$scratch/wrong.log'"

# The launch switch and list mode pass the check, identify the player and run
# on (the catalogue check and the window) until they are asked to end: the
# test waits for the identification line, then ends the updater as a closed
# window would (SIGTERM), which takes the exit path (18).
run_updater() {  # run_updater <log name> <switch>
  "$updater" "$2" >"$scratch/$1.log" 2>&1 &
  local pid=$! i
  seen=no
  for i in $(seq 1 1200); do
    if grep -q 'DeviceType= P520' "$scratch/$1.log"; then seen=yes; break; fi
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -TERM "$pid" 2>/dev/null
  for i in $(seq 1 600); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$pid" 2>/dev/null
  code=0
  wait "$pid" 2>/dev/null || code=$?
  echo "KelvaUpdater $2: identification seen: $seen, exit code $code"
}
run_updater start -kelvastart
check "KelvaUpdater -kelvastart identifies the player" [ "$seen" = yes ]
check "KelvaUpdater -kelvastart ends through its exit path (18)" [ "$code" = 18 ]
# Without an install folder the language libraries go to the top of drive C:,
# which is inside the root.
check "the language libraries are on drive C: of the root" [ -f "$KELVA_ROOT/drive_c/common.dll" ]

run_updater list -LISTA
check "KelvaUpdater -LISTA passes the switch check and identifies the player" [ "$seen" = yes ]
check "KelvaUpdater -LISTA ends through its exit path (18)" [ "$code" = 18 ]
"$sim" unplug >/dev/null 2>&1

if [ $failed != 0 ]; then
  echo "--- registration tool output" >&2
  cat "$scratch/schedule.log" >&2
  for f in wrong start list; do
    echo "--- KelvaUpdater $f" >&2
    tail -n 20 "$scratch/$f.log" >&2
  done
fi
echo "$passed passed, $failed failed"
[ $failed = 0 ]
