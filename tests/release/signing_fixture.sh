# shellcheck shell=bash disable=SC2034 # what it sets is for the scripts that source it
# The signing tests' certificates, time-stamp authority and token, sourced
# by tests/release/release_test.sh and tests/release/sign_exe_test.sh with
# $work set (made in $work/ca) and fail defined. Afterwards the working
# folder is $work/ca, and these are set: tsa (the time-stamp service's URL),
# tsa_pid, module, pin, token_key, program (the name a signature must give).

# A throw-away root CA issues an intermediate CA, the code-signing
# certificates and the time-stamping one; the time-stamp authority is
# openssl's behind a small HTTP server, on 127.0.0.1. The certificates stay
# valid past the clock of the second release from scratch. Beside them,
# those a release must refuse: a self-signed one, one for servers (no code
# signing), one whose revocation list cannot be fetched, an expired one.
mkdir "${work:?}/ca" && cd "$work/ca" || exit
cat >openssl.cnf <<'CONF'
[req]
distinguished_name = name
[name]
[ca]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign
[signing]
keyUsage = critical,digitalSignature
extendedKeyUsage = codeSigning
[server]
keyUsage = critical,digitalSignature
extendedKeyUsage = serverAuth
[revoked-list]
keyUsage = critical,digitalSignature
extendedKeyUsage = codeSigning
crlDistributionPoints = URI:http://127.0.0.1:9/ca.crl
[stamping]
keyUsage = critical,digitalSignature
extendedKeyUsage = critical,timeStamping
[tsa]
default_tsa = stamps
[stamps]
serial = serial
default_policy = 1.2.3.4.1
digests = sha256
signer_digest = sha256
ess_cert_id_alg = sha256
CONF
# The subject is "CN=Korvane release test NAME", or $subject where set. The
# keys are EC ones, made in no time, but for RSA ones where $rsa is set (as
# for the given certificate and the token's: the common kind, and the one
# that signs with MD5 and SHA-1).
certificate() { # NAME EXTENSIONS [ISSUER OPTIONS]
  local new_key=(-newkey ec -pkeyopt ec_paramgen_curve:P-256)
  [ -z "${rsa:-}" ] || new_key=(-newkey rsa:2048)
  openssl req -x509 -config openssl.cnf -extensions "$2" "${new_key[@]}" -nodes -days 800 \
    -subj "${subject:-/CN=Korvane release test $1}" -keyout "$1.key" -out "$1.pem" "${@:3}" 2>/dev/null
}
certificate ca ca
rsa=yes certificate signing signing -CA ca.pem -CAkey ca.key
certificate stamping stamping -CA ca.pem -CAkey ca.key
certificate intermediate ca -CA ca.pem -CAkey ca.key
certificate other signing -CA ca.pem -CAkey ca.key
certificate self signing
certificate server server -CA ca.pem -CAkey ca.key
certificate revoked-list revoked-list -CA ca.pem -CAkey ca.key
faketime -f -900d openssl req -x509 -config openssl.cnf -extensions signing -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 30 \
  -subj "/CN=Korvane release test expired" -keyout expired.key -out expired.pem -CA ca.pem -CAkey ca.key 2>/dev/null
echo "throw-away password" >password
openssl pkcs12 -export -inkey signing.key -in signing.pem -out signing.p12 -passout file:password
# The second release from scratch runs as another user.
chmod a+r signing.p12 password
echo 01 >serial
cat >tsa.py <<'PY'
import subprocess
from http.server import BaseHTTPRequestHandler, HTTPServer

class TimeStamps(BaseHTTPRequestHandler):
    def do_POST(self):
        query = self.rfile.read(int(self.headers["Content-Length"]))
        reply = subprocess.run(["openssl", "ts", "-reply", "-config", "openssl.cnf", "-queryfile", "/dev/stdin",
                                "-signer", "stamping.pem", "-inkey", "stamping.key", "-chain", "ca.pem"],
                               input=query, capture_output=True, check=True).stdout
        self.send_response(200)
        self.send_header("Content-Type", "application/timestamp-reply")
        self.send_header("Content-Length", str(len(reply)))
        self.end_headers()
        self.wfile.write(reply)

server = HTTPServer(("127.0.0.1", 0), TimeStamps)
print(server.server_port, flush=True)
server.serve_forever()
PY
python3 tsa.py >port 2>tsa.log &
tsa_pid=$!
for _ in $(seq 100); do [ -s port ] && break; sleep 0.1; done
[ -s port ] || fail "the time-stamp authority did not start: $(cat tsa.log)"
tsa=http://127.0.0.1:$(cat port)
# The token: SoftHSM's, in a folder of the test's own, with a PIN that
# no output and no command line of the release may show. Its key pair is
# made inside it, never extractable; the certificate, issued by the
# intermediate CA, is kept on the token too.
export SOFTHSM2_CONF=$work/ca/softhsm2.conf
mkdir tokens
printf 'directories.tokendir = %s\nobjectstore.backend = file\nlog.level = ERROR\n' "$PWD/tokens" >"$SOFTHSM2_CONF"
module=/usr/lib/softhsm/libsofthsm2.so
pin=korvane-test-PIN-4711
echo "$pin" >pin
echo wrong-PIN >wrong-pin
chmod 600 pin wrong-pin
token_key='pkcs11:token=korvane-test;object=signing'
softhsm2-util --init-token --free --label korvane-test --pin "$pin" --so-pin "SO-$pin" >/dev/null
GNUTLS_PIN=$pin p11tool --provider "$module" --login --generate-privkey rsa --bits 2048 --label signing --id 01 \
  'pkcs11:token=korvane-test' >token.pub 2>/dev/null
GNUTLS_PIN=$pin p11tool --provider "$module" --login --list-privkeys "$token_key" 2>/dev/null |
  grep -q 'Flags:.*CKA_NEVER_EXTRACTABLE.*CKA_SENSITIVE' || fail "the token's key can be extracted"
openssl x509 -new -subj "/CN=Korvane release test token" -force_pubkey token.pub -CA intermediate.pem \
  -CAkey intermediate.key -extfile openssl.cnf -extensions signing -days 800 -out token.pem 2>/dev/null
GNUTLS_PIN=$pin p11tool --provider "$module" --login --write --load-certificate token.pem --label signing --id 01 \
  'pkcs11:token=korvane-test' >/dev/null 2>&1
# A sign command, run as SIGN_COMMAND UNSIGNED SIGNED, that signs with the
# token, naming the program as every signature must.
program="Korvane Updater 9.32"
cat >sign-with-token <<SH
#!/bin/sh
exec osslsigncode sign -pkcs11module $module -key '$token_key' -certs $PWD/token.pem -ac $PWD/intermediate.pem \
  -readpass $PWD/pin -h sha256 -n "$program" -in "\$1" -out "\$2"
SH
chmod +x sign-with-token
