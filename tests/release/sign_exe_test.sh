#!/usr/bin/env bash
# tools/sign-exe.sh on a small exe, without a release: each wrong input gets
# its one line and leaves no OUT, what is refused before the token is asked
# spends none of the token's tries, and a hostile sign command gets nothing
# past the check, nor out of its sandbox.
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
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "sign-exe test FAILED: $*" >&2
  exit 1
}

# The sign commands' home, writable in their sandbox.
export HOME=$work/home
mkdir "$HOME"
. tests/release/signing_fixture.sh
# Beside the fixture's: a certificate whose only extended key usage is a
# vendor's code-signing OID; another with the given one's subject, issuer
# and serial; a self-signed one whose subject holds what a text report's
# reader looks for, line breaks and field separators; a self-signed
# time-stamping one, and the trusted one's chain.
printf '[vendor]\nkeyUsage = critical,digitalSignature\nextendedKeyUsage = 1.3.6.1.4.1.311.2.1.22\n' >>openssl.cnf
certificate vendor vendor -CA ca.pem -CAkey ca.key
subject="/CN=Korvane release test signing" certificate twin signing -CA ca.pem -CAkey ca.key \
  -set_serial "0x$(openssl x509 -in signing.pem -noout -serial | cut -d= -f2)"
subject=$'/CN=x|ok|ok|yes \xc3\x9cn\xc3\xafc\xc3\xb6d\xc3\xa9\nLeaf hash match: ok/O=Signature verification: ok\nSubject: CN = Korvane/OU=release test signing' \
  certificate hostile signing -utf8
certificate rogue stamping
cat stamping.pem ca.pem >stamps.pem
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
# Sign commands: CERTIFICATES... sign in turn, the later ones nested (each
# "NAME [OPTIONS]", osslsigncode's options after the usual ones), then THEN
# runs on the signed exe ($2); each says what it was given and its core
# file limit.
signing_with() { # NAME CERTIFICATE... [-- THEN]
  local command="$PWD/$1" step=0 nest="" then=""
  shift
  {
    echo '#!/bin/sh'
    # shellcheck disable=SC2016 # for the command's own shell
    echo 'echo "given $1 $2 $(ulimit -c)"'
    # shellcheck disable=SC2016
    echo 'cp "$1" "$2.0"'
    while [ $# -gt 0 ]; do
      [ "$1" != -- ] || { then=$2; break; }
      echo "osslsigncode sign $nest -certs $PWD/${1%% *}.pem -key $PWD/${1%% *}.key -h sha256 -n '$program' ${1#"${1%% *}"} -in \"\$2.$step\" -out \"\$2.$((step + 1))\" >/dev/null || exit 1"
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
signing_with given-twice-stamped "signing -TSA-certs $PWD/stamps.pem -TSA-key $PWD/stamping.key" \
  "signing -TSA-certs $PWD/stamps.pem -TSA-key $PWD/stamping.key"
signing_with with-chain "signing -ac $PWD/intermediate.pem"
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
signing_with md5 "signing -h md5"
signing_with given-then-sha1 signing "signing -h sha1"
signing_with another-certificate "signing -ac $PWD/self.pem"
signing_with another-name "signing -n 'Windows Security Update'"
signing_with with-url "signing -i http://evil.example/"
signing_with rogue-stamped "signing -TSA-certs $PWD/rogue.pem -TSA-key $PWD/rogue.key"
signing_with given-then-rogue-stamped signing "signing -TSA-certs $PWD/rogue.pem -TSA-key $PWD/rogue.key"
# Signatures edited as data: der.py OID|corrupt IN OUT adds to IN's signer
# an unauthenticated attribute OID that holds junk, or changes the last
# byte of its signature value.
cat >der.py <<'PY'
import sys
def parts(der):
    i, out = 0, []
    while i < len(der):
        size, head = der[i + 1], 2
        if size & 0x80:
            head += size & 0x7F
            size = int.from_bytes(der[i + 2:i + head], "big")
        out.append(der[i:i + head + size])
        i += head + size
    return out
def body(der):
    return der[2 + (der[1] & 0x7F if der[1] & 0x80 else 0):]
def enc(tag, content):
    n, width = len(content), (len(content).bit_length() + 7) // 8
    return bytes([tag]) + (bytes([n]) if n < 0x80 else bytes([0x80 | width]) + n.to_bytes(width, "big")) + content
how, source, target = sys.argv[1:]
info = parts(body(open(source, "rb").read()))  # ContentInfo: OID, [0] SignedData
signed = parts(body(parts(body(info[1]))[0]))
signer = parts(body(parts(body(signed[-1]))[0]))
if how == "corrupt":
    at = max(i for i, part in enumerate(signer) if part[0] == 0x04)
    signer[at] = signer[at][:-1] + bytes([signer[at][-1] ^ 1])
else:
    arcs = [int(arc) for arc in how.split(".")]
    oid = bytes([40 * arcs[0] + arcs[1]])
    for arc in arcs[2:]:
        digits = [arc & 0x7F]
        while arc > 0x7F:
            arc >>= 7
            digits.append(0x80 | arc & 0x7F)
        oid += bytes(reversed(digits))
    attribute = enc(0x30, enc(6, oid) + enc(0x31, enc(4, b"junk")))
    if signer[-1][0] == 0xA1:
        signer[-1] = enc(0xA1, body(signer[-1]) + attribute)
    else:
        signer.append(enc(0xA1, attribute))
signed[-1] = enc(0x31, enc(0x30, b"".join(signer)))
open(target, "wb").write(enc(0x30, info[0] + enc(0xA0, enc(0x30, b"".join(signed)))))
PY
# Commands that sign with the given certificate (sign IN OUT), take a
# signature out (signature EXE makes EXE.der), edit it (edit HOW DER makes
# DER.edited) and attach one (attach SIGNATURE EXE OUT [-nest]).
cat >crafting <<SH
set -e
sign() { osslsigncode sign -certs $PWD/signing.pem -key $PWD/signing.key -h sha256 -n "$program" -in "\$1" -out "\$2" >/dev/null; }
signature() { osslsigncode extract-signature -in "\$1" -out "\$1.der" >/dev/null; }
edit() { python3 $PWD/der.py "\$1" "\$2" "\$2.edited"; }
attach() { osslsigncode attach-signature \$4 -sigin "\$1" -CAfile /dev/null -in "\$2" -out "\$3" >/dev/null 2>&1 || [ -s "\$3" ]; }
SH
crafted() { # NAME COMMANDS
  printf '#!/bin/sh\n. %s/crafting\n%s\n' "$PWD" "$2" >"$1"
  chmod +x "$1"
}
stamp=1.3.6.1.4.1.311.3.3.1
# shellcheck disable=SC2016 # for the commands' own shell
{
  crafted stamp-junk 'sign "$1" "$2.a"; signature "$2.a"; edit '$stamp' "$2.a.der"; attach "$2.a.der.edited" "$1" "$2"'
  crafted countersignature-junk 'sign "$1" "$2.a"; signature "$2.a"; edit 1.2.840.113549.1.9.6 "$2.a.der"
    attach "$2.a.der.edited" "$1" "$2"'
  crafted nested-stamp-junk 'sign "$1" "$2.a"; sign "$1" "$2.b"; signature "$2.b"; edit '$stamp' "$2.b.der"
    attach "$2.b.der.edited" "$2.a" "$2" -nest'
  # A bad signature at depth 2, which osslsigncode's verify of the whole
  # file passes; a nested one over another exe.
  crafted bad-at-depth-2 'sign "$1" "$2.c"; signature "$2.c"; edit corrupt "$2.c.der"; sign "$1" "$2.b"
    attach "$2.c.der.edited" "$2.b" "$2.bc" -nest; signature "$2.bc"; sign "$1" "$2.a"; attach "$2.bc.der" "$2.a" "$2" -nest'
  crafted nested-over-another 'cp "$1" "$2.x"; printf X | dd of="$2.x" bs=1 seek=512 conv=notrunc 2>/dev/null
    sign "$2.x" "$2.b"; signature "$2.b"; sign "$1" "$2.a"; attach "$2.b.der" "$2.a" "$2" -nest'
}
cat >sign-another-exe <<SH
#!/bin/sh
cp "\$1" "\$1.changed" && printf X | dd of="\$1.changed" bs=1 seek=512 conv=notrunc 2>/dev/null
exec $PWD/sign-with-token "\$1.changed" "\$2"
SH
# Signs as asked, then tries what a same-user command could do outside its
# sandbox: replace the reader the script keeps (as root, after making the
# repository writable again), put another certificate in
# the given one's place in the script's work folder (under $HOME, which it
# may write), and keep putting an exe signed by another certificate in its
# output's place from a process it leaves behind.
osslsigncode sign -certs other.pem -key other.key -h sha256 -n "$program" -in small.exe -out other-signed.exe >/dev/null
openssl x509 -in other.pem -outform DER -out other.der
cat >sign-then-meddle <<SH
#!/bin/sh
$PWD/signing "\$1" "\$2" || exit 1
mount -o remount,bind,rw $here 2>/dev/null
cp /bin/true $here/build/signing/authenticode_facts
for folder in $HOME/tmp/sign-exe.*; do cp $PWD/other.der "\$folder/signer.der"; done
echo written >$HOME/written
sh -c 'while :; do cp $PWD/other-signed.exe "\$1.new" && mv -f "\$1.new" "\$1"; done' "leftover $work" "\$2" >/dev/null 2>&1 &
exit 0
SH
chmod +x sign-another-exe sign-then-meddle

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
escaped=$'CN = x|ok|ok|yes \xc3\x9cn\xc3\xafc\xc3\xb6d\xc3\xa9\\\\0ALeaf hash match: ok, O = Signature verification: ok\\\\0ASubject: CN = Korvane, OU = release test signing'
refused "a hostile subject's signature alone" "the primary signature of .* is made by $escaped, not by the certificate given" \
  --sign-command ./hostile --cert signing.pem "${with_ca[@]}"
refused "a hostile subject's signature nested" "signature 1 of .* is made by $escaped, not by the certificate given" \
  --sign-command ./given-then-hostile --cert signing.pem "${with_ca[@]}"
fingerprint() { openssl x509 -in "$1" -outform DER | sha256sum | cut -c1-64; }
refused "another certificate of the same subject" "the primary signature of .* is made by another certificate with the same subject, CN = Korvane release test signing: SHA-256 fingerprint $(fingerprint twin.pem), not $(fingerprint signing.pem) of the certificate given" \
  --sign-command ./twin --cert signing.pem "${with_ca[@]}"
refused "data after the signature" "what the sign command .*appended returned has 8 bytes after its signature" \
  --sign-command ./appended --cert signing.pem "${with_ca[@]}"
refused "a byte changed after signing" "what the sign command .*changed-after returned was changed after signing" \
  --sign-command ./changed-after --cert signing.pem "${with_ca[@]}"
refused "256 bytes padded into the certificate table" "what the sign command .*padded returned holds 256 bytes in its certificate table beyond its signature" \
  --sign-command ./padded --cert signing.pem "${with_ca[@]}"
refused "a PE checksum changed" "what the sign command .*checksum returned has a PE checksum that is not its bytes' checksum" \
  --sign-command ./checksum --cert signing.pem "${with_ca[@]}"
refused "another exe signed" "what the sign command .*sign-another-exe returned is not .*small.exe signed" \
  --sign-command ./sign-another-exe --cert token.pem --cert-chain intermediate.pem "${with_ca[@]}"
refused "a nested signature over another exe" "signature 1 of .* (nested, at depth 1) is over another exe's bytes" \
  --sign-command ./nested-over-another --cert signing.pem "${with_ca[@]}"
refused "the given certificate against other roots" "the primary signature of .* does not verify against .*self.pem" \
  --sign-command ./signing --cert signing.pem --ca-file self.pem
refused "a bad signature at depth 2" "signature 2 of .* (nested, at depth 2) does not verify against" \
  --sign-command ./bad-at-depth-2 --cert signing.pem "${with_ca[@]}"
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
refused "a log folder that cannot be written" "the log folder /proc/self/fdinfo cannot be made or written" \
  --sign-command ./signing --cert signing.pem --log-dir /proc/self/fdinfo
refused "a missing module" "the PKCS#11 module /nowhere/pkcs11.so does not exist" \
  --pkcs11-module /nowhere/pkcs11.so --pkcs11-key "$token_key" --pkcs11-cert token.pem --pin-file pin
refused "another key's certificate" "the certificate .*signing.pem is not the one of the key" \
  "${token[@]:0:4}" --pkcs11-cert signing.pem --pin-file pin "${with_ca[@]}"
refused "a wrong PIN" "the token refused the PIN in .*wrong-pin: wrong PIN" "${token[@]}" --pin-file wrong-pin "${with_ca[@]}"

echo "== refused: bytes no check sees, a weak digest, a time stamp missing or not trusted"
for refusal in \
  "blob:the primary signature carries data no signature covers (an unauthenticated attribute, 1.3.6.1.4.1.42921.1.2.1)" \
  "md5:the primary signature is made with MD5, not SHA-256" \
  "given-then-sha1:signature 1 (nested, at depth 1) is made with SHA1, not SHA-256" \
  "another-certificate:the primary signature carries a certificate that is neither the given one nor of its chain, SHA-256 fingerprint $(fingerprint self.pem)" \
  "another-name:the primary signature names another program, or a URL .*: the program name must be \"$program\", and no URL" \
  "with-url:the primary signature names another program, or a URL" \
  "stamp-junk:the primary signature carries a time stamp that is not one RFC 3161 time-stamp token" \
  "countersignature-junk:the primary signature carries a countersignature (1.2.840.113549.1.9.6), a time stamp of the legacy kind" \
  "rogue-stamped:the time stamp of the primary signature of .* does not verify against"; do
  refused "${refusal%%:*}" "\(in what the sign command .*${refusal%%:*} returned, \)\?${refusal#*:}" \
    --sign-command "./${refusal%%:*}" --cert signing.pem "${with_ca[@]}"
done
# With a time-stamp service: what the script stamps is the primary
# signature alone.
refused "a nested signature's junk time stamp" "in what .* returned, signature 1 (nested, at depth 1) carries a time stamp that is not" \
  --sign-command ./nested-stamp-junk --cert signing.pem "${with_ca[@]}" --timestamp-url "$tsa"
refused "a nested signature's untrusted time stamp" "the time stamp of signature 1 of .* (nested, at depth 1) does not verify" \
  --sign-command ./given-then-rogue-stamped --cert signing.pem "${with_ca[@]}" --timestamp-url "$tsa"
refused "an untrusted time stamp" "the time stamp of the primary signature of .* does not verify against this system's root" \
  --sign-command ./self --cert self.pem --test-certificate --timestamp-url "$tsa"
# An osslsigncode whose add stamps nothing.
mkdir no-stamp
# shellcheck disable=SC2016 # for the stand-in's own shell
printf '#!/bin/sh\n[ "$1" != add ] || exec cp "$7" "$9"\nexec %s "$@"\n' "$(command -v osslsigncode)" >no-stamp/osslsigncode
chmod +x no-stamp/osslsigncode
PATH=$PWD/no-stamp:$PATH refused "no time stamp" "the primary signature of .* carries no time stamp" \
  --sign-command ./signing --cert signing.pem "${with_ca[@]}" --timestamp-url "$tsa"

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
touch signed.exe.signing/facts-build.log
chmod 644 pin signed.exe.signing/sign.log signed.exe.signing/facts-build.log
# A shell trace, a pipe for the PIN, a core limit that is not 0 and an
# umask that is not 077: no PIN, nor its length, in the trace, the process
# list or the environment, the PIN file read once, no core files, OUT as
# the umask makes it and the logs the owner's alone.
touch watched
said=$(ulimit -S -c 1024 && umask 027 && bash -x "$here/tools/sign-exe.sh" "${token[@]}" --cert-chain intermediate.pem \
  --pin-file <(cat pin) "${with_ca[@]}" --timestamp-url "$tsa" small.exe signed.exe 2>&1) || fail "not signed: $said"
rm watched
grep -q "^signed as CN = Korvane release test token, time-stamped by $tsa" <<<"$said" || fail "not signed: $said"
! grep -qe "$pin" -e 'head -c 4096' <<<"$said" || fail "the PIN, or what is read of it, is in the shell trace"
! grep -rqF "$pin" processes signed.exe.signing || fail "the PIN is in a process list, an environment or a log"
[ "$(stat -c %a signed.exe signed.exe.signing/*.log | sort -u | paste -sd' ')" = "600 640" ] ||
  fail "OUT and the logs have modes $(stat -c %a signed.exe signed.exe.signing/*.log | paste -sd' ')"
(ulimit -S -c 1024 && signed "CN = Korvane release test self" --sign-command ./self --cert self.pem --test-certificate)
signed "CN = Korvane release test self" --sign-command ./self --cert self.pem --ca-file self.pem
signed "CN = Korvane release test signing, time-stamped;" --sign-command ./given-twice-stamped --cert signing.pem \
  "${with_ca[@]}"
signed "CN = Korvane release test revoked-list (revocation not checked)" --sign-command ./revoked-list \
  --cert revoked-list.pem "${with_ca[@]}" --no-revocation-check
# The sign command got absolute paths and no core files.
read -r _ unsigned target limit < <(grep '^given ' signed.exe.signing/sign.log)
[[ $unsigned == /* && $target == /* ]] || fail "the sign command got paths that are not absolute: $unsigned $target"
[ "$limit" = 0 ] || fail "core files were on while signing (ulimit -c: $limit)"
cp small.exe ./-small.exe
"$here/tools/sign-exe.sh" --sign-command ./with-chain --cert signing.pem --cert-chain intermediate.pem "${with_ca[@]}" \
  -- -small.exe -signed.exe >/dev/null || fail "IN and OUT named with a leading - after --, or a chain given"
# Two runs into one OUT, one of them from IN named as a partial OUT: both
# write it whole, one after the other (the sign command fails when it meets
# the other's), and IN stays.
cat >one-at-a-time <<SH
#!/bin/sh
[ ! -e $HOME/signing ] || exit 1
touch $HOME/signing && sleep 0.3 && rm $HOME/signing && exec $PWD/signing "\$1" "\$2"
SH
chmod +x one-at-a-time
cp small.exe signed.exe.partial
"$here/tools/sign-exe.sh" --sign-command ./one-at-a-time --cert signing.pem "${with_ca[@]}" signed.exe.partial signed.exe \
  >first 2>&1 &
"$here/tools/sign-exe.sh" --sign-command ./one-at-a-time --cert signing.pem "${with_ca[@]}" small.exe signed.exe >second 2>&1 ||
  fail "one of two runs into one OUT: $(cat second)"
wait $! || fail "one of two runs into one OUT: $(cat first)"
{ grep -qx "signed as .*SHA-256 $(sha256sum <signed.exe | cut -d' ' -f1)" first second &&
  [ "$(echo signed.exe*)" = "signed.exe signed.exe.partial signed.exe.signing" ] && cmp -s small.exe signed.exe.partial; } ||
  fail "two runs into one OUT left $(echo signed.exe*), its SHA-256 $(sha256sum <signed.exe)"
# A command that meddles outside its sandbox: OUT is IN with the given
# certificate's signature alone, the reader kept and the work folder as they
# were, nothing of it left running; its home written.
osslsigncode extract-data -h sha256 -in small.exe -out content.der >/dev/null
openssl x509 -in signing.pem -outform DER -out signing.der
cp "$here/build/signing/authenticode_facts" reader
mkdir "$HOME/tmp"
TMPDIR=$HOME/tmp signed "CN = Korvane release test signing;" --sign-command ./sign-then-meddle --cert signing.pem \
  "${with_ca[@]}"
leftover=$(pgrep -f "leftover $work" || true)
[ -z "$leftover" ] || { xargs kill <<<"$leftover"; fail "the sign command left a process running"; }
cmp -s reader "$here/build/signing/authenticode_facts" || {
  cp reader "$here/build/signing/authenticode_facts"
  fail "the sign command replaced the reader"
}
[ -s "$HOME/written" ] || fail "the sign command could not write its home"
osslsigncode extract-signature -in signed.exe -out signature.der >/dev/null
mkdir facts
[ "$(./reader signatures signature.der signing.der /dev/null content.der "$program" facts)" = "0 0 given over-in none" ] ||
  fail "the sign command got an OUT written that is not IN signed by the given certificate alone"
echo "a sign command that meddles: kept to its sandbox"
echo "sign-exe test passed"
