#!/usr/bin/env bash
# A newer updater that must not be handed over, with real processes on the
# posix backend: the catalogue offers a newer updater whose download is bad,
# besides firmware and a manual; the dispatcher starts the installed updater
# for a simulated player; the user ticks the firmware and a manual and
# downloads. The old updater refuses the new program before it saves
# anything or announces it: the trace names the reason and the file, the
# application row fails with the error page, the dispatcher never copies
# (no "KelvaUpdater.new", the program's file unchanged), and the old updater
# is still the one running and answers the dispatcher when the player goes.
#
#   self_update_bad_test.sh <source dir> <native build dir> <row>
#
# Rows (the reason the trace gives):
#   garbage     the updater scrambled with another key byte: it unscrambles to
#               garbage (bad signature)
#   truncated   the published scrambled file cut to half its length, served
#               whole (bad signature)
#   wrong-arch  the newer updater with its ELF machine changed to another
#               architecture, signed by the publisher: only the program's kind
#               tells (wrong architecture)
#
# Every step is waited for by what it leaves (trace lines, files, pages) with
# generous limits; the script ends with 1 when one did not happen.
set -uo pipefail
src=$1
bin=$2
row=$3
case "$row" in
  garbage | truncated) reason='bad signature' ;;
  wrong-arch) reason='wrong architecture' ;;
  *) echo "unknown row: $row" >&2; exit 2 ;;
esac
root=$(mktemp -d "${TMPDIR:-/tmp}/kelva-selfupdate-bad-XXXXXX")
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
check() {  # check <description> <command...>: holds now
  local what=$1; shift
  if "$@" >/dev/null 2>&1; then
    echo "ok       $what"
  else
    echo "WRONG    $what"
    failed=1
  fi
}
traced() { grep -qF -- "$1" "$KELVA_TRACE_FILE"; }
count() { grep -cF -- "$1" "$KELVA_TRACE_FILE" || true; }
fatal() {
  echo "== trace"
  cat "$KELVA_TRACE_FILE"
  exit 1
}

# The catalogue: the sample, with a firmware package, 7-Zip and the row's
# newer updater published into it.
catalogue=$root/catalogue
cp -r "$src/tools/catalogue-server/sample" "$catalogue"
fw_src=$root/firmware-source
mkdir -p "$fw_src"
head -c 200000 /dev/urandom >"$fw_src/p520fw.bin"
"$publish" firmware --catalogue "$catalogue" --id fw-p520-e --device P520 --version 1.01.00 --region E \
  --file "$fw_src/p520fw.bin" --vk KLV03P5201E >/dev/null || fatal
"$publish" 7za --catalogue "$catalogue" --vk KLV03P5201E >/dev/null || fatal
next=$root/KelvaUpdaterNext
cp "$bin/updater/KelvaUpdaterNext" "$next"
key_option=()
case "$row" in
  garbage) key_option=(--key 0x3C) ;;  # the updaters unscramble with 0x5A
  wrong-arch)
    # e_machine (2 bytes at 18, little endian here): aarch64 (183), or
    # x86-64 (62) where this is built for aarch64.
    machine=$(od -An -tu2 -j18 -N2 "$next" | tr -d ' ')
    if [ "$machine" = 183 ]; then other='\076\000'; else other='\267\000'; fi
    printf "$other" | dd of="$next" bs=1 seek=18 conv=notrunc status=none || fatal
    [ "$(od -An -tu2 -j18 -N2 "$next" | tr -d ' ')" != "$machine" ] || fatal
    ;;
esac
"$publish" updater --catalogue "$catalogue" --file "$next" --version 1.100 --date 2026-12-10 \
  "${key_option[@]}" --vk KLV03P5201E >/dev/null || fatal
if [ "$row" = truncated ]; then
  served=$catalogue/files/updater/KelvaUpdater.xor
  truncate -s $(($(stat -c %s "$served") / 2)) "$served" || fatal
fi
echo "ok       the catalogue offers firmware, a manual and a bad newer updater ($row)"

"$bin/tools/catalogue-server/kelva-catalogue-server" --catalogue "$catalogue" --port 0 \
  --address-file "$root/catalogue-address" >"$root/catalogue-server.log" 2>&1 &
pids+=($!)
step 60 "the catalogue server listens" test -s "$root/catalogue-address" || fatal
KELVA_DIRECTORY_SERVER=$(cat "$root/catalogue-address")
export KELVA_DIRECTORY_SERVER KELVA_SUPPORT_SERVER=$KELVA_DIRECTORY_SERVER
export KELVA_CONNECTION_CHECK_URL=$KELVA_DIRECTORY_SERVER/

mkdir -p "$install_dir"
# The program under the name the settings give it (UPDATERAPP), where the
# dispatcher would replace it.
program=$install_dir/KelvaUpdater.exe
cp "$bin/updater/KelvaUpdater" "$program"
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
updater_pid() { ps -o pid= --ppid "$dispatcher" | tr -d ' ' | head -n 1; }
step 30 "it is the dispatcher's child" test -n "$(updater_pid)" || fatal
updater=$(updater_pid)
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

step 120 "the new updater is downloaded and unscrambled" traced 'SET ----- DownloadApplication' || fatal
step 180 "the install stage reaches the application" traced 'URLUpdate: In App' || fatal
refusal="URLUpdate: The new updater is refused ($reason): "
step 60 "the old updater refuses it: $reason" traced "$refusal" || fatal
grep -F -- "$refusal" "$KELVA_TRACE_FILE" | head -n 1
check "the trace names the file" grep -qF -- "${refusal}${app_dir}\\KelvaUpdater.tmp" "$KELVA_TRACE_FILE"
error_page() { grep -q 'Failed to download the selected files' "$pages/iframe.htm" && grep -q 'iframe.htm' "$pages/tmp.htm"; }
step 60 "the error page of a failed download is shown" error_page || fatal
sed -e 's/<[^>]*>/ /g' -e 's/&nbsp;/ /g' "$pages/iframe.htm" | tr -s ' \t' ' ' | grep -v '^ *$' | head -n 5

# Nothing was handed over: the refusal came before the pending set and the
# announcement, so the dispatcher had nothing to copy.
check "the refused program is deleted" test ! -e "$install_dir/KelvaUpdater.tmp"
check "no pending set is saved" bash -c "! '$reg' query '$settings' Lista_Path"
check "the new updater is not announced" bash -c "! grep -qF 'SET ----- Exec' '$KELVA_TRACE_FILE'"
check "the dispatcher made no copy (no KelvaUpdater.new)" test ! -e "$install_dir/KelvaUpdater.new"
check "the dispatcher kept no previous program (no KelvaUpdater.old)" test ! -e "$install_dir/KelvaUpdater.old"
check "the dispatcher did not touch the program" bash -c "! grep -qF 'New program' '$KELVA_TRACE_FILE'"
check "the program's file is the old updater" cmp -s "$program" "$bin/updater/KelvaUpdater"
# The old updater keeps working: the same process, the only one started.
check "the old updater is still running (pid $updater)" kill -0 "$updater"
check "it is still the dispatcher's only updater" test "$(updater_pid)" = "$updater"
check "no other updater was started" test "$(count 'LaunchUpdater succeeded')" = 1
check "no new version started" bash -c "! grep -qF 'KelvaUpdater 1.100' '$KELVA_TRACE_FILE'"
"$sim" unplug >/dev/null
step 60 "the old updater answers the dispatcher's quit request and ends" \
  traced 'TrayIcon--WinMain: exit code 18' || true
check "it was the old updater's only end" test "$(count 'exit code')" = 1
# Once it has ended, a handover would have shown: still nothing copied.
check "after its end: no copy, no new version, the program unchanged" bash -c "[ ! -e '$install_dir/KelvaUpdater.new' ] &&
  ! grep -qE 'New program|KelvaUpdater 1.100|Start After Application Upgrade' '$KELVA_TRACE_FILE' &&
  cmp -s '$program' '$bin/updater/KelvaUpdater'"
kill -TERM "$dispatcher"
wait "$dispatcher" 2>/dev/null || true

if [ "$failed" != 0 ]; then
  echo "== trace"
  cat "$KELVA_TRACE_FILE"
  exit 1
fi
echo "bad newer updater ($row): refused, nothing handed over"
