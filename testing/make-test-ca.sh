#!/usr/bin/env bash
# make-test-ca.sh [--prefix NAME] [--ip-as-dns] DIR [NAME ...]
#
# Makes a test CA in DIR (ca.pem, ca.key), unless DIR already holds one, and
# a server certificate signed by it: DIR/<prefix>.pem and DIR/<prefix>.key
# (prefix "server" by default). Each NAME goes into subjectAltName, as an IP
# address when it looks like one (127.0.0.1, ::1), else as a DNS name; with
# no NAME: localhost 127.0.0.1 ::1. The first NAME is also the subject CN.
#
# Calling it again on the same DIR with another prefix issues a second
# certificate from the same CA, e.g. one for a wrong-name test.
#
# --ip-as-dns also lists every IP address as a DNS name. mbedtls 2.28 checks
# only dNSName entries (and the CN) against the expected host name, so a
# client on it that connects to 127.0.0.1 finds no match in an iPAddress entry.
#
# Keys are ECDSA P-256, signatures SHA-256 (mbedtls 2.28 verifies both),
# valid for 30 days from now.
set -euo pipefail

prefix=server
ip_as_dns=0
while [ $# -gt 0 ]; do
  case $1 in
    --prefix) prefix=$2; shift 2 ;;
    --ip-as-dns) ip_as_dns=1; shift ;;
    --) shift; break ;;
    -*) echo "make-test-ca.sh: unknown option $1" >&2; exit 2 ;;
    *) break ;;
  esac
done
if [ $# -lt 1 ]; then
  echo "usage: make-test-ca.sh [--prefix NAME] [--ip-as-dns] DIR [NAME ...]" >&2
  exit 2
fi
dir=$1
shift
names=("$@")
if [ ${#names[@]} -eq 0 ]; then
  names=(localhost 127.0.0.1 ::1)
fi
case $prefix in
  ''|*/*|ca) echo "make-test-ca.sh: bad prefix '$prefix'" >&2; exit 2 ;;
esac

mkdir -p "$dir"
cd "$dir"

san=""
for n in "${names[@]}"; do
  if [[ $n =~ ^[0-9]+\.[0-9]+\.[0-9]+\.[0-9]+$ || $n == *:* ]]; then
    san+="IP:$n,"
    if [ $ip_as_dns -eq 1 ]; then san+="DNS:$n,"; fi
  elif [[ $n =~ ^[A-Za-z0-9*]([A-Za-z0-9.*-]*[A-Za-z0-9])?$ ]]; then
    san+="DNS:$n,"
  else
    echo "make-test-ca.sh: bad name '$n'" >&2
    exit 2
  fi
done
san=${san%,}

if [ ! -f ca.pem ]; then
  openssl ecparam -name prime256v1 -genkey -noout -out ca.key 2>/dev/null
  cat > ca.cnf <<EOF
[req]
distinguished_name = dn
prompt = no
[dn]
CN = Lirra Test CA
O = Lirra Music tests
[ext]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
EOF
  openssl req -new -key ca.key -config ca.cnf -out ca.csr
  openssl x509 -req -in ca.csr -signkey ca.key -sha256 -extfile ca.cnf -extensions ext \
    -days 30 -set_serial "0x$(openssl rand -hex 8)" -out ca.pem 2>/dev/null
  rm -f ca.csr ca.cnf
fi

openssl ecparam -name prime256v1 -genkey -noout -out "$prefix.key" 2>/dev/null
cat > "$prefix.cnf" <<EOF
[req]
distinguished_name = dn
prompt = no
[dn]
CN = ${names[0]}
[ext]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = $san
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
EOF
openssl req -new -key "$prefix.key" -config "$prefix.cnf" -out "$prefix.csr"
openssl x509 -req -in "$prefix.csr" -CA ca.pem -CAkey ca.key -sha256 \
  -extfile "$prefix.cnf" -extensions ext -days 30 \
  -set_serial "0x$(openssl rand -hex 8)" -out "$prefix.pem" 2>/dev/null
rm -f "$prefix.csr" "$prefix.cnf"
chmod 600 ./*.key
