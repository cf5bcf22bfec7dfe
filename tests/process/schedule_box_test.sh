#!/usr/bin/env bash
# KelvaDispatchSchedule under wine64, whose task scheduler refuses parts of a
# logon task (principal, run level, logon trigger): the install must end in
# the one error box ("Kelva Dispatcher Component") and exit code 0 once the
# box is answered; the uninstall must end with 1 and no box.
#
# A message box waits for the user, so the test answers it: it finds the box
# by its caption on the X display (xdotool) and presses Return.
#   schedule_box_test.sh <wine-run> <KelvaDispatchSchedule.exe>
# Exit 77 (skipped) without a display or without xdotool.
set -u
wine_run=$1
program=$2
caption="Kelva Dispatcher Component"
if [ -z "${DISPLAY:-}" ] || ! command -v xdotool >/dev/null; then
  echo "skipped: needs DISPLAY and xdotool"
  exit 77
fi

boxes() { xdotool search --name "^${caption}\$" 2>/dev/null; }
leftover=$(boxes)
if [ -n "$leftover" ]; then echo "a box of an earlier run is still open" >&2; exit 1; fi

# Runs the program with its arguments; answers a box when one shows.
# Prints "<exit code> <boxes answered>".
run() {
  local out; out=$(mktemp)
  ( timeout 120 "$wine_run" "$program" "$@"; echo $? > "$out" ) &
  local answered=0 window seen=" "
  for _ in $(seq 1 600); do
    [ -s "$out" ] && break
    for window in $(boxes); do
      # A box answered may linger for a moment while it goes away.
      case "$seen" in *" $window "*) continue ;; esac
      sleep 0.3
      xdotool key --window "$window" Return >/dev/null 2>&1
      seen="$seen$window "
      answered=$((answered + 1))
    done
    sleep 0.1
  done
  wait
  echo "$(cat "$out") $answered"
  rm -f "$out"
}

failed=0
read -r code answered < <(run -i 'C:\Program Files\Dorvane\Kelva Updater\KelvaDispatch.exe')
echo "install: exit code $code, boxes answered $answered"
[ "$code" = 0 ] && [ "$answered" = 1 ] || { echo "FAIL: install should show one box and exit 0" >&2; failed=1; }

read -r code answered < <(run -u)
echo "uninstall: exit code $code, boxes answered $answered"
[ "$code" = 1 ] && [ "$answered" = 0 ] || { echo "FAIL: uninstall should exit 1 without a box" >&2; failed=1; }

read -r code answered < <(run -x)
echo "unknown switch: exit code $code, boxes answered $answered"
[ "$code" = 1 ] && [ "$answered" = 0 ] || { echo "FAIL: an unknown switch should exit 1 without a box" >&2; failed=1; }

if [ $failed = 0 ]; then echo "3 passed, 0 failed"; else echo "FAILED"; fi
exit $failed
