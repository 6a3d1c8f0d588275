#!/bin/sh
# Test keys and certificates for the HTTP client's tests, made with the
# openssl command at build time:
#   ca.pem          test CA (built into the test executables' trust store)
#   leaf.pem/.key   leaf of the test CA for 127.0.0.1, 127.0.0.2, ::1, localhost (chain: leaf-chain.pem)
#   wrongname.*     leaf of the test CA for another name
#   expired.*       leaf of the test CA that expired
#   selfsigned.*    self-signed certificate for 127.0.0.1
#   ca2.pem, leaf2.* a second CA and its leaf (never built in)
#   s3.pem/.key     leaf of the test CA for the S3 endpoints the tests use (chain: s3-chain.pem):
#                   [*.]s3.eu-west-1.amazonaws.com, [*.]s3.us-east-1.amazonaws.com,
#                   [*.]s3.cn-north-1.amazonaws.com.cn
#   ctlog.key/.pub  a test Certificate Transparency log key (.pub: base64 DER)
set -eu
out=$1
mkdir -p "$out"
cd "$out"
cnf=ca.cnf
cat > $cnf <<CNF
[ req ]
distinguished_name = dn
prompt = no
[ dn ]
CN = zorv test
[ ca ]
default_ca = testca
[ testca ]
dir = .
database = index.txt
new_certs_dir = .
serial = serial.txt
default_md = sha256
policy = any
copy_extensions = copy
unique_subject = no
[ any ]
commonName = supplied
[ v3_ca ]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
[ leaf ]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature,keyEncipherment
extendedKeyUsage = serverAuth
authorityKeyIdentifier = keyid
CNF
ecparam() { openssl ecparam -name prime256v1 -genkey -noout -out "$1" 2>/dev/null; }
make_ca() { # name cn
  ecparam "$1.key"
  openssl req -new -x509 -key "$1.key" -out "$1.pem" -days 3650 -subj "/CN=$2" -config $cnf -extensions v3_ca
}
sign() { # ca leafname cn san startdate enddate
  ecparam "$2.key"
  openssl req -new -key "$2.key" -out "$2.csr" -subj "/CN=$3" -config $cnf -addext "subjectAltName=$4"
  : > index.txt; echo 1000 > serial.txt
  openssl ca -batch -config $cnf -keyfile "$1.key" -cert "$1.pem" -in "$2.csr" -out "$2.pem" \
    -extensions leaf -startdate "$5" -enddate "$6" -notext 2>/dev/null
  cat "$2.pem" "$1.pem" > "$2-chain.pem"
}
make_ca ca "zorv test CA"
make_ca ca2 "zorv second CA"
sign ca leaf 127.0.0.1 "IP:127.0.0.1,IP:127.0.0.2,IP:::1,DNS:localhost" 20200101000000Z 20491231000000Z
sign ca wrongname wrong.example "DNS:wrong.example" 20200101000000Z 20491231000000Z
sign ca expired 127.0.0.1 "IP:127.0.0.1,DNS:localhost" 20200101000000Z 20210101000000Z
sign ca s3 s3.eu-west-1.amazonaws.com \
  "DNS:*.s3.eu-west-1.amazonaws.com,DNS:s3.eu-west-1.amazonaws.com,DNS:*.s3.us-east-1.amazonaws.com,DNS:s3.us-east-1.amazonaws.com,DNS:*.s3.cn-north-1.amazonaws.com.cn,DNS:s3.cn-north-1.amazonaws.com.cn" \
  20200101000000Z 20491231000000Z
sign ca2 leaf2 127.0.0.1 "IP:127.0.0.1,IP:127.0.0.2,DNS:localhost" 20200101000000Z 20491231000000Z
ecparam selfsigned.key
openssl req -new -x509 -key selfsigned.key -out selfsigned.pem -days 3650 -subj "/CN=127.0.0.1" \
  -config $cnf -addext "subjectAltName=IP:127.0.0.1"
cp selfsigned.pem selfsigned-chain.pem
ecparam ctlog.key
openssl ec -in ctlog.key -pubout -outform DER 2>/dev/null | openssl base64 -A > ctlog.pub
rm -f ./*.csr index.txt* serial.txt* ./*.old 1000.pem
touch stamp
