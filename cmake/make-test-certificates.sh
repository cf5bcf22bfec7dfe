#!/bin/sh
# Makes the test Authenticode chain in $1 (throw-away keys, never shipped):
#   root.pem                    the test root (trusted only in test prefixes)
#   publisher.pem/-key.pem      our publisher, code signing, valid now
#   expired.pem                 our publisher's key in a certificate that expired in 2021
#   other.pem/-key.pem          another publisher under the same root
#   tsa.pem/-key.pem            a time-stamping authority under the root
#   publisher-key.sha1          SHA-1 of the publisher's RSA public key (PKCS#1 DER): the pin
set -eu
dir=$1
mkdir -p "$dir"
cd "$dir"
rm -rf ca && mkdir ca && : > ca/index.txt && echo 1000 > ca/serial
cat > ca.cnf <<'CNF'
[ca]
default_ca = test
[test]
dir = ca
database = ca/index.txt
serial = ca/serial
new_certs_dir = ca
default_md = sha256
policy = any
unique_subject = no
copy_extensions = none
[any]
commonName = supplied
organizationName = optional
[root]
basicConstraints = critical, CA:true
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[signer]
basicConstraints = critical, CA:false
keyUsage = critical, digitalSignature
extendedKeyUsage = codeSigning
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[tsa]
basicConstraints = critical, CA:false
keyUsage = critical, digitalSignature
extendedKeyUsage = critical, timeStamping
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
CNF
key() { openssl genrsa -out "$1" 2048 2>/dev/null; }
key root-key.pem
# Valid from before the expired certificate, so that time stamps of its days chain.
openssl req -new -key root-key.pem -subj "/O=Dorvane Test/CN=Dorvane Test Root" -out root.csr 2>/dev/null
openssl ca -batch -selfsign -config ca.cnf -keyfile root-key.pem -in root.csr -out root.pem -extensions root \
  -startdate 20190101000000Z -enddate 20391231000000Z -notext 2>/dev/null
rm -f root.csr
# sign <name> <key> <CN> <extensions> <start> <end>
sign() {
  openssl req -new -key "$2" -subj "/O=Dorvane Test/CN=$3" -out "$1.csr" 2>/dev/null
  openssl ca -batch -config ca.cnf -cert root.pem -keyfile root-key.pem -in "$1.csr" -out "$1.pem" \
    -extensions "$4" -startdate "$5" -enddate "$6" -notext 2>/dev/null
  rm -f "$1.csr"
}
key publisher-key.pem
key other-key.pem
key tsa-key.pem
sign publisher publisher-key.pem "Dorvane Test Publisher" signer 20240101000000Z 20351231000000Z
sign expired publisher-key.pem "Dorvane Test Publisher" signer 20200101000000Z 20210101000000Z
sign other other-key.pem "Other Test Publisher" signer 20240101000000Z 20351231000000Z
sign tsa tsa-key.pem "Dorvane Test Time Stamps" tsa 20190101000000Z 20351231000000Z
openssl rsa -in publisher-key.pem -RSAPublicKey_out -outform DER 2>/dev/null | openssl dgst -sha1 -r | cut -c1-40 \
  > publisher-key.sha1
