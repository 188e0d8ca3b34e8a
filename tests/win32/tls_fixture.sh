#!/bin/sh
# tls_fixture.sh -- the Windows TLS tests' peers: a CA made at test time, certificates good and bad, and Linux TLS servers (openssl s_server) that the client under wine talks to.
#
#   tls_fixture.sh start DIR   make DIR's CA, certificates, keys and CRL, start the peers,
#                              write DIR/peers (NAME PORT a line) and DIR/<name>.sha256
#   tls_fixture.sh stop DIR    end the peers started by start
#
# Nothing of it is kept: DIR is made anew at every start. The test under wine
# reads the files (wine sees / as its drive Z:).
set -eu

[ $# -eq 2 ] || { echo "usage: $0 start|stop DIR" >&2; exit 2; }
cmd=$1
dir=$(realpath -m "$2")

peers_stop() {
  [ -f "$dir/pids" ] || return 0
  while read -r pid; do
    kill "$pid" 2>/dev/null || true
  done <"$dir/pids"
  rm -f "$dir/pids"
}

if [ "$cmd" = stop ]; then
  peers_stop
  exit 0
fi
[ "$cmd" = start ] || { echo "usage: $0 start|stop DIR" >&2; exit 2; }

peers_stop
rm -rf "$dir"
mkdir -p "$dir"
cd "$dir"

# A CA of the test and a second one that nobody trusts; each signs with
# `openssl ca`, which alone sets validity dates in the past and the future.
ca_make() {
  name=$1
  mkdir -p "$name.db"
  : >"$name.db/index"
  echo 1000 >"$name.db/serial"
  echo 1000 >"$name.db/crlnumber"
  cat >"$name.cnf" <<EOF
[ca]
default_ca = this
[this]
database = $dir/$name.db/index
serial = $dir/$name.db/serial
crlnumber = $dir/$name.db/crlnumber
new_certs_dir = $dir/$name.db
certificate = $dir/$name.crt
private_key = $dir/$name.key
default_md = sha256
default_crl_days = 30
policy = any
unique_subject = no
copy_extensions = none
[any]
commonName = supplied
[server]
basicConstraints = CA:FALSE
keyUsage = digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = DNS:localhost, IP:127.0.0.1
[client]
basicConstraints = CA:FALSE
keyUsage = digitalSignature, keyEncipherment
extendedKeyUsage = clientAuth
[clientonly]
basicConstraints = CA:FALSE
keyUsage = digitalSignature, keyEncipherment
extendedKeyUsage = clientAuth
subjectAltName = DNS:localhost, IP:127.0.0.1
EOF
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$name.key" -out "$name.crt" -days 30 \
    -subj "/CN=$name" -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign \
    2>/dev/null
}

# cert CA NAME CN SECTION START END [KEYTYPE]: a key (PKCS#8) and its certificate.
cert() {
  ca=$1 name=$2 cn=$3 section=$4 start=$5 end=$6 keytype=${7:-rsa:2048}
  if [ "$keytype" = ec ]; then
    openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$name.key" 2>/dev/null
    openssl req -new -key "$name.key" -out "$name.csr" -subj "/CN=$cn" 2>/dev/null
  else
    openssl req -new -newkey "$keytype" -nodes -keyout "$name.key" -out "$name.csr" -subj "/CN=$cn" 2>/dev/null
  fi
  openssl ca -batch -notext -config "$ca.cnf" -extensions "$section" -startdate "$start" -enddate "$end" \
    -in "$name.csr" -out "$name.crt" 2>/dev/null
  openssl x509 -in "$name.crt" -outform DER | openssl dgst -sha256 -r | cut -d' ' -f1 >"$name.sha256"
}

now=$(date -u +%Y%m%d%H%M%SZ)
later=$(date -u -d '+30 days' +%Y%m%d%H%M%SZ)
ca_make ca
ca_make otherca
cert ca server localhost server "$now" "$later"
cert ca expired localhost server 20200101000000Z 20210101000000Z
cert ca notyet localhost server 20400101000000Z 20410101000000Z
cert ca revoked localhost server "$now" "$later"
cert ca clientonly localhost clientonly "$now" "$later"
cert otherca stranger localhost server "$now" "$later"
cert ca analyser analyser client "$now" "$later"
cert ca analyser_ec analyser-ec client "$now" "$later" ec
cert otherca analyser_other analyser client "$now" "$later"
# The same keys in the older forms (PKCS#1, SEC 1).
openssl rsa -in analyser.key -traditional -out analyser_pkcs1.key 2>/dev/null
openssl ec -in analyser_ec.key -out analyser_ec_sec1.key 2>/dev/null
openssl ca -batch -config ca.cnf -revoke revoked.crt 2>/dev/null
openssl ca -batch -config ca.cnf -gencrl -out ca.crl 2>/dev/null
openssl ca -batch -config otherca.cnf -gencrl -out otherca.crl 2>/dev/null

# One peer a server certificate; each asks for and checks a client
# certificate of the test's CA, and answers every line reversed.
: >peers
: >pids
port=$(( 20000 + $$ % 20000 ))
for name in server expired notyet revoked clientonly stranger; do
  while :; do
    port=$((port + 1))
    openssl s_server -quiet -rev -accept "127.0.0.1:$port" -cert "$name.crt" -key "$name.key" \
      -CAfile ca.crt -Verify 1 -verify_return_error -verify_quiet >"$name.log" 2>&1 </dev/null &
    pid=$!
    sleep 0.3
    if kill -0 "$pid" 2>/dev/null; then
      break
    fi
  done
  echo "$pid" >>pids
  echo "$name $port" >>peers
done
