#!/bin/sh
# Signs copies of one Windows program in every way the signature tests need:
#   make-signed-samples.sh <certificate folder> <program.exe> <output folder>
# (the certificate folder is what make-test-certificates.sh made).
set -eu
certs=$1
in=$2
out=$3
mkdir -p "$out"
cd "$out"
sign() { # sign <certificate> <key> <output> [osslsigncode options...]
  cert=$1 key=$2 to=$3
  shift 3
  rm -f "$to"
  osslsigncode sign -certs "$certs/$cert" -key "$certs/$key" -h sha256 -n "Kelva test" "$@" -in "$in" -out "$to" \
    >/dev/null
}
cp "$in" unsigned.exe
sign publisher.pem publisher-key.pem signed.exe
sign other.pem other-key.pem other.exe
# The expired certificate was valid in May 2020; the time stamp says so.
sign expired.pem publisher-key.pem expired.exe -time 1590000000
sign expired.pem publisher-key.pem expired-timestamped.exe -time 1590000000 \
  -TSA-certs "$certs/tsa.pem" -TSA-key "$certs/tsa-key.pem" -TSA-time 1590000000
# Time stamps that must not save the expired certificate: one of a time after
# it expired, and one by an authority that no trusted root vouches for.
sign expired.pem publisher-key.pem expired-stamped-late.exe -time 1590000000 \
  -TSA-certs "$certs/tsa.pem" -TSA-key "$certs/tsa-key.pem" -TSA-time 1700000000
openssl req -x509 -newkey rsa:2048 -nodes -keyout rogue-tsa-key.pem -out rogue-tsa.pem -days 7300 \
  -set_serial 7 -subj "/O=Nobody/CN=Unknown Time Stamps" -addext "extendedKeyUsage=critical,timeStamping" \
  -addext "basicConstraints=critical,CA:false" -addext "keyUsage=critical,digitalSignature" 2>/dev/null
sign expired.pem publisher-key.pem expired-stamped-untrusted.exe -time 1590000000 \
  -TSA-certs rogue-tsa.pem -TSA-key rogue-tsa-key.pem -TSA-time 1590000000
rm -f rogue-tsa-key.pem rogue-tsa.pem
# One byte of the signed code changed after signing.
cp signed.exe changed.exe
printf 'X' | dd of=changed.exe bs=1 seek=1100 conv=notrunc 2>/dev/null
# The signature's end cut off.
size=$(wc -c < signed.exe)
head -c $((size - 64)) signed.exe > truncated.exe
openssl x509 -in "$certs/root.pem" -outform DER -out root.der
