#!/usr/bin/env bash
# host_in_chromium.sh <kelva-browser-host-driver> <kelva-page-gallery> <out> [<script>]
#
# The posix browser host with a real browser: headless Chromium, driven by
# playwright-core from the npm registry (pinned in package-lock.json beside
# this script), loads the shell pages of the two windows, clicks every
# control of every page the gallery builds and checks the commands the host
# delivers (host_in_chromium.mjs, or the <script> beside this one, e.g.
# tray_in_chromium.mjs for the tray's page). The npm packages are installed with
# `npm ci` into <out>/node, once per lock file. Screenshots: <out>/screenshots.
# Exit 0 all good, 1 a check failed, 77 Chromium, Node.js or the npm packages
# are not to be had (skipped, with the reason).
set -u
driver=${1:?usage: host_in_chromium.sh <driver> <page-gallery> <out>}
tool=${2:?usage: host_in_chromium.sh <driver> <page-gallery> <out>}
out=${3:?usage: host_in_chromium.sh <driver> <page-gallery> <out>}
script=${4:-host_in_chromium.mjs}
here=$(cd "$(dirname "$0")" && pwd)
started=$(date +%s)

chromium=${CHROMIUM:-}
if [ -z "$chromium" ]; then
  for c in /usr/bin/chromium chromium chromium-browser; do
    if command -v "$c" >/dev/null 2>&1; then chromium=$(command -v "$c"); break; fi
  done
fi
if [ -z "$chromium" ]; then
  echo "chromium is not installed: the browser host test is skipped"
  exit 77
fi
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  echo "Node.js or npm is not installed: the browser host test is skipped"
  exit 77
fi

# playwright-core, as the lock file pins it; installed again only when the
# lock file changed.
node_dir="$out/node"
mkdir -p "$node_dir"
if ! cmp -s "$here/package-lock.json" "$node_dir/package-lock.json" || [ ! -d "$node_dir/node_modules/playwright-core" ]; then
  cp "$here/package.json" "$here/package-lock.json" "$node_dir/"
  if ! (cd "$node_dir" && timeout 300 npm ci --no-audit --no-fund --loglevel=error); then
    rm -f "$node_dir/package-lock.json"
    echo "npm ci failed (is the npm registry reachable?): the browser host test is skipped"
    exit 77
  fi
fi

gallery="$out/gallery"
rm -rf "$gallery" "$out/screenshots"
mkdir -p "$gallery"
"$tool" "$gallery" || { echo "the page gallery tool failed"; exit 1; }
gallery=$(cd "$gallery" && pwd)

cp "$here/$script" "$node_dir/"
# The host runs headless here, whatever the caller's desktop asks for.
KELVA_BROWSER_WINDOWS= timeout 1200 node "$node_dir/$script" "$driver" "$gallery" "$out" "$chromium"
status=$?
echo "browser host test: $(( $(date +%s) - started )) s"
exit $status
