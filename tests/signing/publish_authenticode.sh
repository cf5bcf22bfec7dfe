#!/usr/bin/env bash
# The publishing tool's Authenticode signature, checked by the Windows
# program check under wine64 (the build's switch off):
#   publish_authenticode.sh <kelva-publish> <kelva-verify-program.exe> <program.exe> <certificates> <work folder>
# A program published with our publisher's certificate is accepted; one
# published with another publisher's certificate is refused as a wrong
# signer; without the certificate the tool refuses to publish, leaves nothing
# in the catalogue, and the program as it stands is refused as not signed.
set -euo pipefail
publish=$1 verify=$2 program=$3 certs=$4 work=$5
top=$(cd "$(dirname "$0")/../.." && pwd)
rm -rf "$work"
mkdir -p "$work"
cp "$program" "$work/KelvaMediaConverter.exe"
openssl x509 -in "$certs/root.pem" -outform DER -out "$work/root.der"
fail=0
check() {  # check <what> <command...>
  local what=$1; shift
  if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; fail=1; fi
}
# publish <catalogue> [VAR=value...]: the converter item, signed with the keys given.
publish() {
  local catalogue=$1; shift
  env "$@" "$publish" converter --catalogue "$catalogue" --id smc --file "$work/KelvaMediaConverter.exe" \
    --version 2.0 >"$catalogue.log" 2>&1
}
published() { echo "$1/files/converter/KelvaMediaConverter.exe"; }
# verify <expected status> <expected verdict> <program>: the Windows check's answer.
verify() {
  local expected=$1 verdict=$2 file=$3 out rc=0
  out=$(timeout 300 "$top/tools/wine-run" "$verify" "Z:$work/root.der" "Z:$file" </dev/null 2>&1) || rc=$?
  echo "  $out"
  [ "$rc" -eq "$expected" ] && grep -q "^$verdict: " <<<"$out"
}

check "published with our publisher's certificate" \
  publish "$work/ours" KELVA_PUBLISH_CERT="$certs/publisher.pem" KELVA_PUBLISH_CERT_KEY="$certs/publisher-key.pem"
osslsigncode_verifies() { osslsigncode verify -CAfile "$certs/root.pem" -in "$1" >"$work/osslsigncode.log" 2>&1; }
check "osslsigncode verifies it against the test root" osslsigncode_verifies "$(published "$work/ours")"
check "the Windows check accepts it" verify 0 "signed by the publisher" "$(published "$work/ours")"

check "published with another publisher's certificate" \
  publish "$work/other" KELVA_PUBLISH_CERT="$certs/other.pem" KELVA_PUBLISH_CERT_KEY="$certs/other-key.pem"
check "the Windows check refuses it" verify 1 "wrong signer" "$(published "$work/other")"

refused() { ! "$@"; }
check "without the certificate the tool refuses to publish" \
  refused publish "$work/nokey" KELVA_PUBLISH_CERT="$work/missing.pem" KELVA_PUBLISH_CERT_KEY="$work/missing-key.pem"
check "because the certificate is missing" grep -q "missing.pem" "$work/nokey.log"
check "and leaves no program in the catalogue" test ! -e "$(published "$work/nokey")"
check "the program as it stands is refused" verify 1 "not signed" "$work/KelvaMediaConverter.exe"
exit $fail
