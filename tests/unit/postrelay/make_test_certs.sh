#!/bin/sh
# A test CA and two server certificates it signed: one for 127.0.0.1 (as a
# DNS name, which is what the client compares) and one for another name.
set -eu
out=$1
mkdir -p "$out"
cd "$out"
key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:prime256v1 -out "$1" 2>/dev/null; }
key ca.key
openssl req -x509 -key ca.key -out ca.pem -days 3650 -subj "/CN=unit test CA" \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
for pair in good:127.0.0.1 wrongname:elsewhere.example; do
  name=${pair%%:*} host=${pair#*:}
  key "$name.key"
  openssl req -new -key "$name.key" -out "$name.csr" -subj "/CN=$host" 2>/dev/null
  printf 'subjectAltName=DNS:%s\nbasicConstraints=CA:FALSE\n' "$host" > "$name.ext"
  openssl x509 -req -in "$name.csr" -CA ca.pem -CAkey ca.key -CAcreateserial -days 3650 \
    -extfile "$name.ext" -out "$name.pem" 2>/dev/null
done
