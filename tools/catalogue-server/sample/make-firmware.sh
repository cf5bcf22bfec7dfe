#!/bin/sh
# Rebuilds the sample firmware packages in files/firmware/ (needs 7za, from
# the Debian package p7zip-full). Each package holds header.txt and one
# firmware file for the simulated P520 player.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
version=1.01.00
for region in E U; do
  rm -rf "$work/pkg" && mkdir -p "$work/pkg"
  # 4096 bytes of a fixed pattern stand in for the firmware image.
  python3 -c "import sys; sys.stdout.buffer.write(bytes((i * 7 + 3) % 256 for i in range(4096)))" \
    > "$work/pkg/P520FW.BIN"
  size=$(wc -c < "$work/pkg/P520FW.BIN")
  printf 'DEVICE: P520\r\nVERSION: %s\r\nREGION: %s\r\nTOTAL FILES: 1\r\nFILENAME: P520FW.BIN\r\nSIZE: %s\r\nTARGET: /\r\n' \
    "$version" "$region" "$size" > "$work/pkg/header.txt"
  out="$here/files/firmware/P520_${version}_${region}.7z"
  rm -f "$out"
  (cd "$work/pkg" && touch -d '2026-11-20 12:00:00' header.txt P520FW.BIN && 7za a -t7z -mx=9 "$out" header.txt P520FW.BIN >/dev/null)
  echo "wrote $out"
done
