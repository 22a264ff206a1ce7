#!/usr/bin/env bash
# tools/sign-exe.sh on a small exe, without a release: each wrong input gets
# its one line and leaves no OUT, what is refused before the token is asked
# spends none of the token's tries, and a hostile sign command gets nothing
# past the check.
#
#   tests/release/sign_exe_test.sh
set -euo pipefail
cd "$(dirname "$0")/../.."
export LC_ALL=C
here=$PWD
work=$(mktemp -d)
tsa_pid=""
cleanup() {
  [ -z "$tsa_pid" ] || kill "$tsa_pid" 2>/dev/null || true
  [ ! -s "$work/ca/replacer" ] || kill "$(cat "$work/ca/replacer")" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "sign-exe test FAILED: $*" >&2
  exit 1
}

. tests/release/signing_fixture.sh
# Beside the fixture's: a certificate whose only extended key usage is a
# vendor's code-signing OID; another with the given one's subject; and a
# self-signed one whose subject holds what a text report's reader looks
# for, line breaks and field separators.
printf '[vendor]\nkeyUsage = critical,digitalSignature\nextendedKeyUsage = 1.3.6.1.4.1.311.2.1.22\n' >>openssl.cnf
certificate vendor vendor -CA ca.pem -CAkey ca.key
subject="/CN=Korvane release test signing" certificate twin signing -CA ca.pem -CAkey ca.key
subject=$'/CN=x|ok|ok|yes\nLeaf hash match: ok/O=Signature verification: ok\nSubject: CN = Korvane/OU=release test signing' \
  certificate hostile signing
printf 'int main(void) { return 0; }\n' >small.c
i686-w64-mingw32-gcc -o small.exe small.c
cp small.exe small.copy
# osslsigncode and p11tool, as the script finds them, note each start, and
# while the file "watched" is there the process list and their
# environment: what is refused before the token is asked starts neither,
# but to ask a version.
mkdir bin
for tool in osslsigncode p11tool; do
  # shellcheck disable=SC2016 # for the stand-in's own shell
  printf '#!/bin/sh\necho %s "$1" >>%s/started\n[ ! -e %s/watched ] || { ps -eo args; env; } >>%s/processes\nexec %s "$@"\n' \
    "$tool" "$PWD" "$PWD" "$PWD" "$(command -v "$tool")" >"bin/$tool"
done
chmod +x bin/*
export PATH=$PWD/bin:$PATH
# Sign commands: CERTIFICATES... sign in turn, the later ones nested, then
# THEN runs on the signed exe ($2); each notes what it was given and its
# core file limit.
signing_with() { # NAME CERTIFICATE... [-- THEN]
  local command="$PWD/$1" step=0 nest="" then=""
  shift
  {
    echo '#!/bin/sh'
    echo "echo \"\$1 \$2 \$(ulimit -c)\" >>$PWD/given"
    # shellcheck disable=SC2016 # for the command's own shell
    echo 'cp "$1" "$2.0"'
    while [ $# -gt 0 ]; do
      [ "$1" != -- ] || { then=$2; break; }
      echo "osslsigncode sign $nest -certs $PWD/$1.pem -key $PWD/$1.key -h sha256 -in \"\$2.$step\" -out \"\$2.$((step + 1))\" >/dev/null || exit 1"
      step=$((step + 1)) nest=-nest
      shift
    done
    echo "mv \"\$2.$step\" \"\$2\""
    echo "$then"
  } >"$command"
  chmod +x "$command"
}
signing_with signing signing
signing_with other-then-given other signing
signing_with given-then-other signing other
signing_with given-twice signing signing
signing_with self self
signing_with server server
signing_with expired expired
signing_with revoked-list revoked-list
signing_with twin twin
signing_with hostile hostile
signing_with given-then-hostile signing hostile
# shellcheck disable=SC2016 # for the commands' own shell
signing_with appended signing -- 'printf appended >>"$2"'
# shellcheck disable=SC2016
signing_with blob signing -- 'osslsigncode add -addUnauthenticatedBlob -in "$2" -out "$2.blob" >/dev/null && mv "$2.blob" "$2"'
# shellcheck disable=SC2016
signing_with changed-after signing -- 'printf X | dd of="$2" bs=1 seek=1024 conv=notrunc 2>/dev/null'
# The certificate table 256 bytes longer, in its entry and the PE header;
# or only the PE checksum changed.
cat >pe.py <<'PY'
import struct, sys
how, path = sys.argv[1:]
exe = bytearray(open(path, "rb").read())
optional = struct.unpack_from("<I", exe, 0x3C)[0] + 24
table = optional + (96 if struct.unpack_from("<H", exe, optional)[0] == 0x10B else 112) + 4 * 8
offset, size = struct.unpack_from("<II", exe, table)
if how == "pad":
    struct.pack_into("<I", exe, table + 4, size + 256)
    struct.pack_into("<I", exe, offset, struct.unpack_from("<I", exe, offset)[0] + 256)
    exe += bytes(256)
else:
    exe[optional + 64] ^= 1
open(path, "wb").write(exe)
PY
signing_with padded signing -- "python3 $PWD/pe.py pad \"\$2\""
signing_with checksum signing -- "python3 $PWD/pe.py checksum \"\$2\""
cat >sign-another-exe <<SH
#!/bin/sh
cp "\$1" "\$1.changed" && printf X | dd of="\$1.changed" bs=1 seek=512 conv=notrunc 2>/dev/null
exec $PWD/sign-with-token "\$1.changed" "\$2"
SH
# Signs as asked, then keeps putting an exe signed by another certificate
# in its output's place, from a process it leaves behind.
osslsigncode sign -certs other.pem -key other.key -h sha256 -in small.exe -out other-signed.exe >/dev/null
cat >sign-then-replace <<SH
#!/bin/sh
$PWD/signing "\$1" "\$2" || exit 1
(while :; do cp $PWD/other-signed.exe "\$2.new" 2>/dev/null && mv -f "\$2.new" "\$2" 2>/dev/null; done) >/dev/null 2>&1 &
echo \$! >$PWD/replacer
SH
chmod +x sign-another-exe sign-then-replace

# WHAT, the line expected, the options: the script refuses with that line
# and leaves no OUT.
refused() { # WHAT LINE OPTIONS...
  local status=0
  tools_out=$("$here/tools/sign-exe.sh" "${@:3}" small.exe signed.exe 2>&1) || status=$?
  { [ "$status" != 0 ] && [ ! -e signed.exe ] && grep -q "^tools/sign-exe.sh: $2" <<<"$tools_out"; } ||
    fail "$1: status $status, OUT $([ -e signed.exe ] && echo written || echo not written): $tools_out"
  ! grep -qe "$pin" <<<"$tools_out" || fail "$1: the PIN is shown"
  echo "$1: ${tools_out#tools/sign-exe.sh: }"
}
token=(--pkcs11-module "$module" --pkcs11-key "$token_key" --pkcs11-cert "$PWD/token.pem")
with_ca=(--ca-file "$PWD/ca.pem")

echo "== refused before the token is asked"
: >started
refused "a PIN in the key's URI" "the URI of --pkcs11-key carries a PIN (pin-value)" \
  --pkcs11-module "$module" --pkcs11-key "$token_key;pin-value=$pin" --pkcs11-cert token.pem --pin-file pin
refused "a PIN file in the certificate's URI" "the URI of --pkcs11-cert carries a PIN (pin-source)" \
  "${token[@]:0:4}" --pkcs11-cert "$token_key;type=cert?pin-source=file:$PWD/pin" --pin-file pin
printf '%s\n%s\n' "$pin" second-line >two-lines
printf '\n' >empty
refused "a PIN file of two lines" "the PIN file .*two-lines holds more than one line" "${token[@]}" --pin-file two-lines
refused "an empty PIN file" "the PIN file .*empty is empty" "${token[@]}" --pin-file empty
refused "a vendor's code-signing OID alone" "the certificate CN = Korvane release test vendor is not for code signing" \
  "${token[@]:0:4}" --pkcs11-cert vendor.pem --pin-file pin
! grep -v '^osslsigncode --version$' started || fail "the token was asked (above)"
p11tool --provider "$module" --list-tokens 2>/dev/null | grep -q 'Flags:.*Requires login' || fail "no token to ask"
! p11tool --provider "$module" --list-tokens 2>/dev/null | grep -q 'low count' || fail "a try of the token's PIN was spent"
# The version osslsigncode gives, as Debian 12's own package gives it.
mkdir old
printf '#!/bin/sh\necho "osslsigncode 2.5, using:"\n' >old/osslsigncode
chmod +x old/osslsigncode
PATH=$PWD/old:$PATH refused "osslsigncode 2.5" "osslsigncode 2.5 is too old: .* need 2.9 or later (Debian 12 has it in bookworm-backports" \
  --sign-command ./signing --cert signing.pem "${with_ca[@]}"
# OUT with a line break at its end, and OUT as another name of IN: refused,
# with the file named without the line break and IN untouched.
cp small.exe signed.exe && ln -f small.exe same.exe
for out in $'signed.exe\n' same.exe small.exe; do
  status=0
  "$here/tools/sign-exe.sh" --sign-command ./signing --cert signing.pem small.exe "$out" 2>/dev/null || status=$?
  { [ "$status" = 2 ] && [ -e signed.exe ] && cmp -s small.exe small.copy; } || fail "OUT $(printf %q "$out"): status $status"
done
rm signed.exe same.exe

echo "== refused: not the certificate given, or not a file Windows takes"
refused "another certificate's signature, the given one's nested" \
  "the primary signature of what the sign command .*other-then-given returned is made by CN = Korvane release test other, not by the certificate given, CN = Korvane release test signing" \
  --sign-command ./other-then-given --cert signing.pem "${with_ca[@]}"
refused "the given certificate's signature, another's nested" \
  "signature 1 of what the sign command .*given-then-other returned (nested, at depth 1) is made by CN = Korvane release test other" \
  --sign-command ./given-then-other --cert signing.pem "${with_ca[@]}"
escaped='CN = x|ok|ok|yes\\0ALeaf hash match: ok, O = Signature verification: ok\\0ASubject: CN = Korvane, OU = release test signing'
refused "a hostile subject's signature alone" "the primary signature of .* is made by $escaped, not by the certificate given" \
  --sign-command ./hostile --cert signing.pem "${with_ca[@]}"
refused "a hostile subject's signature nested" "signature 1 of .* is made by $escaped, not by the certificate given" \
  --sign-command ./given-then-hostile --cert signing.pem "${with_ca[@]}"
refused "another certificate of the same subject" "the primary signature of .* is made by another certificate with the same subject, CN = Korvane release test signing: SHA-256 fingerprint $(openssl x509 -in twin.pem -outform DER | sha256sum | cut -c1-64), not $(openssl x509 -in signing.pem -outform DER | sha256sum | cut -c1-64) of the certificate given" \
  --sign-command ./twin --cert signing.pem "${with_ca[@]}"
refused "data after the signature" "what the sign command .*appended returned has 8 bytes after its signature" \
  --sign-command ./appended --cert signing.pem "${with_ca[@]}"
refused "unsigned data in the signature" "the signature of .*blob returned is not one this check reads: a signature that carries data no signature covers" \
  --sign-command ./blob --cert signing.pem "${with_ca[@]}"
refused "a byte changed after signing" "what the sign command .*changed-after returned was changed after signing" \
  --sign-command ./changed-after --cert signing.pem "${with_ca[@]}"
refused "256 bytes padded into the certificate table" "what the sign command .*padded returned holds 256 bytes in its certificate table beyond its signature" \
  --sign-command ./padded --cert signing.pem "${with_ca[@]}"
refused "a PE checksum changed" "what the sign command .*checksum returned has a PE checksum that is not its bytes' checksum" \
  --sign-command ./checksum --cert signing.pem "${with_ca[@]}"
refused "another exe signed" "what the sign command .*sign-another-exe returned is not .*small.exe signed" \
  --sign-command ./sign-another-exe --cert token.pem "${with_ca[@]}"
refused "the given certificate against other roots" "the primary signature of .* does not verify against .*self.pem" \
  --sign-command ./signing --cert signing.pem --ca-file self.pem
refused "an untrusted time stamp" "the time stamp of the primary signature of .* does not verify against this system's root" \
  --sign-command ./self --cert self.pem --test-certificate --timestamp-url "$tsa"
refused "a self-signed certificate" "the certificate CN = Korvane release test self is self-signed: Windows will not trust" \
  --sign-command ./self --cert self.pem
refused "a certificate for servers" "the certificate CN = Korvane release test server is not for code signing" \
  --sign-command ./server --cert server.pem "${with_ca[@]}"
refused "an expired certificate" "the certificate CN = Korvane release test expired expired on" \
  --sign-command ./expired --cert expired.pem "${with_ca[@]}"
refused "a revocation list out of reach" \
  "the revocation list at http://127.0.0.1:9/ca.crl cannot be fetched, or lists the certificate as revoked: .* --no-revocation-check" \
  --sign-command ./revoked-list --cert revoked-list.pem "${with_ca[@]}"
refused "a failing sign command" "the sign command false failed" --sign-command false --cert token.pem
refused "a missing module" "the PKCS#11 module /nowhere/pkcs11.so does not exist" \
  --pkcs11-module /nowhere/pkcs11.so --pkcs11-key "$token_key" --pkcs11-cert token.pem --pin-file pin
refused "another key's certificate" "the certificate .*signing.pem is not the one of the key" \
  "${token[@]:0:4}" --pkcs11-cert signing.pem --pin-file pin "${with_ca[@]}"
refused "a wrong PIN" "the token refused the PIN in .*wrong-pin: wrong PIN" "${token[@]}" --pin-file wrong-pin "${with_ca[@]}"

echo "== signed"
# SIGNER: OUT is written, and the line names the signer; OUT is IN with
# only the given certificate's signatures.
signed() { # SIGNER OPTIONS...
  local said
  rm -f signed.exe
  said=$("$here/tools/sign-exe.sh" "${@:2}" small.exe signed.exe 2>&1) || fail "not signed: $said"
  grep -q "signed as $1" <<<"$said" || fail "the line does not name $1: $said"
  [ "$(sha256sum <signed.exe | cut -d' ' -f1)" = "${said##*SHA-256 }" ] || fail "not the SHA-256 of OUT: $said"
  echo "$said"
}
chmod 644 pin signed.exe.signing/sign.log
# A shell trace, a pipe for the PIN, a core limit that is not 0 and an
# umask that is not 077: no PIN in the trace, the process list or the
# environment, the PIN file read once, no core files, OUT as the umask makes
# it and the logs the owner's alone.
touch watched
said=$(ulimit -S -c 1024 && umask 027 && bash -x "$here/tools/sign-exe.sh" "${token[@]}" --cert-chain intermediate.pem \
  --pin-file <(cat pin) "${with_ca[@]}" --timestamp-url "$tsa" small.exe signed.exe 2>&1) || fail "not signed: $said"
rm watched
grep -q "^signed as CN = Korvane release test token, time-stamped by $tsa" <<<"$said" || fail "not signed: $said"
! grep -qF "$pin" <<<"$said" || fail "the PIN is in the shell trace"
! grep -rqF "$pin" processes signed.exe.signing || fail "the PIN is in a process list, an environment or a log"
[ "$(stat -c %a signed.exe signed.exe.signing/sign.log)" = "$(printf '640\n600')" ] ||
  fail "OUT and the log have modes $(stat -c %a signed.exe signed.exe.signing/sign.log | paste -sd' ')"
: >given
(ulimit -S -c 1024 && signed "CN = Korvane release test self" --sign-command ./self --cert self.pem --test-certificate)
signed "CN = Korvane release test self" --sign-command ./self --cert self.pem --ca-file self.pem
signed "CN = Korvane release test signing" --sign-command ./given-twice --cert signing.pem "${with_ca[@]}"
signed "CN = Korvane release test revoked-list (revocation not checked)" --sign-command ./revoked-list \
  --cert revoked-list.pem "${with_ca[@]}" --no-revocation-check
# The sign command got absolute paths and no core files; its report is its
# owner's alone.
while read -r unsigned target limit; do
  [[ $unsigned == /* && $target == /* ]] || fail "the sign command got paths that are not absolute: $unsigned $target"
  [ "$limit" = 0 ] || fail "core files were on while signing (ulimit -c: $limit)"
done <given
cp small.exe ./-small.exe
"$here/tools/sign-exe.sh" --sign-command ./signing --cert signing.pem "${with_ca[@]}" -- -small.exe -signed.exe >/dev/null ||
  fail "IN and OUT named with a leading - after --"
# Whatever the sign command leaves behind puts in its output's place,
# every OUT written is IN with the given certificate's signature alone.
osslsigncode extract-data -h sha256 -in small.exe -out content.der >/dev/null
openssl x509 -in signing.pem -outform DER -out signing.der
written=0
for try in 1 2 3; do
  rm -f signed.exe replacer signature.der
  "$here/tools/sign-exe.sh" --sign-command ./sign-then-replace --cert signing.pem "${with_ca[@]}" small.exe signed.exe \
    >/dev/null 2>&1 || true
  kill "$(cat replacer)"
  [ -e signed.exe ] || continue
  osslsigncode extract-signature -in signed.exe -out signature.der >/dev/null
  mkdir -p "facts-$try"
  [ "$("$here/build/signing/authenticode_facts" signatures signature.der signing.der content.der "facts-$try")" = \
    "0 0 given over-in none" ] ||
    fail "try $try wrote an OUT that is not IN signed by the given certificate alone"
  written=$((written + 1))
done
echo "a sign command that keeps replacing its output: $written of 3 OUTs written, each IN signed by the given certificate alone"
echo "sign-exe test passed"
