#!/bin/sh
# Starts or stops the catalogue server for the tests that talk to it.
#   server_fixture.sh start PROGRAM DIR   serves the test routes on a free
#                                          loopback port; DIR/address holds
#                                          its base URL once it listens
#   server_fixture.sh stop DIR            stops it (SIGTERM, then SIGKILL)
set -u
action=$1
if [ "$action" = start ]; then
  program=$2
  dir=$3
  mkdir -p "$dir" || exit 1
  # A server left over by an interrupted run would hold the old address.
  if [ -f "$dir/pid" ]; then
    kill "$(cat "$dir/pid")" 2>/dev/null
    rm -f "$dir/pid"
  fi
  rm -f "$dir/address"
  # Detached from ctest's pipes, so that the test step can end while the
  # server runs on.
  "$program" --host 127.0.0.1 --port 0 --address-file "$dir/address" \
    </dev/null >"$dir/server.log" 2>&1 &
  echo $! >"$dir/pid"
  tries=0
  while [ ! -s "$dir/address" ]; do
    if ! kill -0 "$(cat "$dir/pid")" 2>/dev/null; then
      echo "the server ended:" >&2
      cat "$dir/server.log" >&2
      exit 1
    fi
    tries=$((tries + 1))
    if [ $tries -gt 200 ]; then
      echo "the server did not write $dir/address within 20 s" >&2
      exit 1
    fi
    sleep 0.1
  done
  echo "catalogue server at $(cat "$dir/address")"
  exit 0
elif [ "$action" = stop ]; then
  dir=$2
  [ -f "$dir/pid" ] || exit 0
  pid=$(cat "$dir/pid")
  kill -TERM "$pid" 2>/dev/null
  tries=0
  while kill -0 "$pid" 2>/dev/null; do
    tries=$((tries + 1))
    if [ $tries -gt 50 ]; then
      kill -KILL "$pid" 2>/dev/null
      break
    fi
    sleep 0.1
  done
  rm -f "$dir/pid" "$dir/address"
  exit 0
fi
echo "usage: server_fixture.sh start PROGRAM DIR | stop DIR" >&2
exit 2
