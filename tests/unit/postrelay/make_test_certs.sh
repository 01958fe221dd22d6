#!/bin/sh
# A test CA and the server certificates it signed: "good" for localhost and
# 127.0.0.1 (an iPAddress entry), "wrongname" for another name, and
# "addressasdns" with 127.0.0.1 only as a DNS name, which does not name the
# address.
set -eu
out=$1
mkdir -p "$out"
cd "$out"
key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:prime256v1 -out "$1" 2>/dev/null; }
key ca.key
openssl req -x509 -key ca.key -out ca.pem -days 3650 -subj "/CN=unit test CA" \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
for entry in good:localhost:DNS:localhost,IP:127.0.0.1 wrongname:elsewhere.example:DNS:elsewhere.example \
             addressasdns:127.0.0.1:DNS:127.0.0.1; do
  name=${entry%%:*} rest=${entry#*:}
  host=${rest%%:*} san=${rest#*:}
  key "$name.key"
  openssl req -new -key "$name.key" -out "$name.csr" -subj "/CN=$host" 2>/dev/null
  printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\n' "$san" > "$name.ext"
  openssl x509 -req -in "$name.csr" -CA ca.pem -CAkey ca.key -CAcreateserial -days 3650 \
    -extfile "$name.ext" -out "$name.pem" 2>/dev/null
done
