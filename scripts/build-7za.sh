#!/usr/bin/env bash
# Builds the 7-Zip console program 7za.exe for Windows from Debian's "7zip"
# source package with mingw-w64, for the Windows-side unpacking tests under
# wine (the Linux side uses the binary package's 7zz).
#
#   scripts/build-7za.sh [x86_64|i686] [build root]    # default: x86_64 build
#
# Output: <build root>/tools/7za/<arch>/7za.exe. Nothing is done when it is
# there. The source comes from the same Debian suite as the installed "7zip"
# package: a deb-src entry for that suite is added to apt's sources (and apt
# updated) only when apt cannot fetch the source yet, and the source is
# unpacked once into <build root>/tools/7za/src. Ends non-zero with a message
# on any failure. Takes about 25 minutes of two busy cores (x86_64).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
arch=${1:-x86_64}
out=${2:-${KELVA_BUILD_ROOT:-$top/build}}
case "$out" in /*) ;; *) out=$PWD/$out ;; esac
base=$out/tools/7za
target=$base/$arch/7za.exe

fail() { echo "build-7za: $*" >&2; exit 1; }

case "$arch" in
  x86_64) prefix=x86_64-w64-mingw32- x64=(IS_X64=1) pe='PE32+ executable' ;;
  i686) prefix=i686-w64-mingw32- x64=() pe='PE32 executable' ;;
  *) fail "unknown architecture '$arch' (x86_64 or i686)" ;;
esac

if [ -s "$target" ]; then
  echo "build-7za: $target is there; nothing to do"
  exit 0
fi
command -v "${prefix}g++" >/dev/null || fail "no ${prefix}g++ (Debian package g++-mingw-w64-${arch//_/-})"
command -v "${prefix}windres" >/dev/null || fail "no ${prefix}windres (Debian package binutils-mingw-w64)"

as_root() { if [ "$(id -u)" = 0 ]; then "$@"; else sudo "$@"; fi; }

# The installed (else the candidate) version of the binary package, and the
# archive and suite that serve it, e.g.
#   "http://deb.debian.org/debian-security bookworm-security/main".
version=$(dpkg-query -W -f '${Version}' 7zip 2>/dev/null || true)
[ -n "$version" ] || version=$(apt-cache policy 7zip | sed -n 's/^ *Candidate: //p')
[ -n "$version" ] && [ "$version" != "(none)" ] || fail "apt knows no version of the package 7zip"

src=$base/src
tree=$(find "$src" -maxdepth 1 -mindepth 1 -type d -name '7zip-*' 2>/dev/null | head -n 1 || true)
if [ -z "$tree" ] || [ ! -f "$tree/CPP/7zip/Bundles/Alone/makefile.gcc" ]; then
  if ! apt-get source --print-uris "7zip=$version" >/dev/null 2>&1; then
    origin=$(apt-cache madison 7zip | awk -F'|' -v v="$version" '
      { gsub(/^ +| +$/, "", $2); gsub(/^ +| +$/, "", $3) }
      $2 == v && $3 ~ / Packages$/ { print $3; exit }')
    [ -n "$origin" ] || fail "cannot tell which archive serves 7zip $version (apt-cache madison 7zip)"
    read -r uri suite_component _ <<<"$origin"
    suite=${suite_component%%/*}
    component=${suite_component#*/}
    list=/etc/apt/sources.list.d/kelva-7zip-src.sources
    echo "build-7za: adding the source entry $uri $suite $component ($list)"
    printf 'Types: deb-src\nURIs: %s\nSuites: %s\nComponents: %s\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n' \
      "$uri" "$suite" "$component" | as_root tee "$list" >/dev/null || fail "cannot write $list"
    as_root apt-get update -qq || fail "apt-get update failed"
  fi
  rm -rf "$src"
  mkdir -p "$src"
  echo "build-7za: fetching the source of 7zip $version"
  (cd "$src" && apt-get source -qq "7zip=$version") || fail "apt-get source 7zip=$version failed"
  tree=$(find "$src" -maxdepth 1 -mindepth 1 -type d -name '7zip-*' | head -n 1)
  [ -n "$tree" ] && [ -f "$tree/CPP/7zip/Bundles/Alone/makefile.gcc" ] || fail "no console bundle in $src"
fi

# The console bundle "Alone" is 7za. Its GCC makefile builds for Windows
# with IS_MINGW; MSYSTEM selects the makefile's Unix commands (rm, mkdir -p)
# over cmd's; no assembler: the C versions of the optimised routines.
objects=$base/obj-$arch
echo "build-7za: building 7za.exe ($arch) from $tree"
t0=$SECONDS
nice make -C "$tree/CPP/7zip/Bundles/Alone" -f makefile.gcc -j "$(nproc)" \
  IS_MINGW=1 MSYSTEM=1 "${x64[@]}" CC="${prefix}gcc" CXX="${prefix}g++" RC="${prefix}windres" O="$objects" \
  >"$base/make-$arch.log" 2>&1 || { tail -n 30 "$base/make-$arch.log" >&2; fail "make failed (log: $base/make-$arch.log)"; }
file "$objects/7za.exe" | grep -q "$pe" || fail "$objects/7za.exe is not a $pe"
mkdir -p "$(dirname "$target")"
cp "$objects/7za.exe" "$target.tmp"
mv "$target.tmp" "$target"
echo "build-7za: $target ($((SECONDS - t0)) s)"
