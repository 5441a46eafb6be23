#!/usr/bin/env bash
# Makes a throwaway CA and the certificates the TLS tests use, in folder $1:
#   ca.pem            the trusted root (tests point SSL_CERT_FILE at it)
#   leaf.key          RSA-2048 key of every leaf below (PKCS#8, unencrypted)
#   localhost.pem     for localhost, 127.0.0.1 and ::1
#   other.pem         for other.test only
#   unknown.pem       for localhost, under a CA nobody trusts
#   expired.pem       for localhost, valid in 2020 only
#   chain.pem         for localhost under an intermediate, then the intermediate
#   leaf-rsa.key      leaf.key in the traditional "RSA PRIVATE KEY" form
#   leaf-encrypted.key leaf.key under the pass phrase "secret"
#   mismatched.key    an RSA key that belongs to no certificate
#   ec.pem, ec.key    a P-256 certificate and its key
set -euo pipefail
cd "$1"

rsa_key() { openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$1" 2>/dev/null; }

cat > ca.cnf <<'CNF'
[ca]
default_ca = local
[local]
database = index.txt
new_certs_dir = .
serial = serial
default_md = sha256
policy = anything
unique_subject = no
copy_extensions = none
[anything]
commonName = supplied
[leaf]
basicConstraints = critical,CA:false
keyUsage = critical,digitalSignature,keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = $ENV::SAN
[intermediate]
basicConstraints = critical,CA:true,pathlen:0
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
CNF
: > index.txt
echo 1000 > serial

root_ca() {  # key cert name
  rsa_key "$1"
  openssl req -x509 -new -key "$1" -sha256 -days 30 -subj "/CN=$3" -out "$2" \
    -addext "basicConstraints=critical,CA:true" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
}

sign() {  # csr-key name signer-cert signer-key extensions san out [dates...]
  local key=$1 name=$2 cert=$3 cakey=$4 ext=$5 san=$6 out=$7
  shift 7
  openssl req -new -key "$key" -subj "/CN=$name" -out "$out.csr" 2>/dev/null
  SAN="$san" openssl ca -batch -notext -config ca.cnf -cert "$cert" -keyfile "$cakey" -in "$out.csr" \
    -out "$out" -extensions "$ext" "$@" 2>/dev/null
  rm -f "$out.csr"
}

root_ca ca.key ca.pem "qk test CA"
root_ca unknown-ca.key unknown-ca.pem "qk unknown CA"
rsa_key leaf.key
rsa_key inter.key
rsa_key mismatched.key

LOCAL="DNS:localhost,IP:127.0.0.1,IP:::1"
sign leaf.key localhost ca.pem ca.key leaf "$LOCAL" localhost.pem -days 30
sign leaf.key other.test ca.pem ca.key leaf "DNS:other.test" other.pem -days 30
sign leaf.key localhost unknown-ca.pem unknown-ca.key leaf "$LOCAL" unknown.pem -days 30
sign leaf.key localhost ca.pem ca.key leaf "$LOCAL" expired.pem \
  -startdate 20200101000000Z -enddate 20201231000000Z
sign inter.key "qk intermediate" ca.pem ca.key intermediate "DNS:unused" inter.pem -days 30
sign leaf.key localhost inter.pem inter.key leaf "$LOCAL" chained-leaf.pem -days 30
cat chained-leaf.pem inter.pem > chain.pem

openssl pkey -in leaf.key -traditional -out leaf-rsa.key
openssl pkey -in leaf.key -aes256 -passout pass:secret -out leaf-encrypted.key
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ec.key 2>/dev/null
openssl req -x509 -new -key ec.key -sha256 -days 30 -subj "/CN=localhost" -out ec.pem 2>/dev/null
