#!/usr/bin/env bash
# tools/sign-exe.sh on a small exe, without a release: each wrong input gets
# its one line and leaves no OUT, and what is refused before the token is
# asked spends none of the token's tries.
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

. tests/release/signing_fixture.sh
printf 'int main(void) { return 0; }\n' >small.c
i686-w64-mingw32-gcc -o small.exe small.c
# osslsigncode and p11tool, as the script finds them, note each start: what
# is refused before the token is asked must start neither.
mkdir bin
for tool in osslsigncode p11tool; do
  printf '#!/bin/sh\necho %s >>%s/started\nexec %s "$@"\n' "$tool" "$PWD" "$(command -v "$tool")" >"bin/$tool"
done
chmod +x bin/*
export PATH=$PWD/bin:$PATH
# Sign commands: CERTIFICATES... sign in turn, the later ones nested; each
# notes what it was given and its core file limit.
signing_with() { # NAME CERTIFICATE...
  local command="$PWD/$1" certificate
  {
    echo '#!/bin/sh'
    echo "echo \"\$1 \$2 \$(ulimit -c)\" >>$PWD/given"
    # shellcheck disable=SC2016 # for the command's own shell
    echo 'cp "$1" "$2.0"'
    local step=0 nest=""
    for certificate in "${@:2}"; do
      echo "osslsigncode sign $nest -certs $PWD/$certificate.pem -key $PWD/$certificate.key -h sha256 -in \"\$2.$step\" -out \"\$2.$((step + 1))\" >/dev/null || exit 1"
      step=$((step + 1)) nest=-nest
    done
    echo "mv \"\$2.$step\" \"\$2\""
  } >"$command"
  chmod +x "$command"
}
signing_with other-then-given other signing
signing_with given-then-other signing other
signing_with self self
signing_with server server
signing_with expired expired
signing_with revoked-list revoked-list
cat >sign-another-exe <<SH
#!/bin/sh
cp "\$1" "\$1.changed" && printf X | dd of="\$1.changed" bs=1 seek=512 conv=notrunc 2>/dev/null
exec $PWD/sign-with-token "\$1.changed" "\$2"
SH
chmod +x sign-another-exe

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
[ ! -s started ] || fail "the token was asked: $(sort -u started | paste -sd' ')"
p11tool --provider "$module" --list-tokens 2>/dev/null | grep -q 'Flags:.*Requires login' || fail "no token to ask"
! p11tool --provider "$module" --list-tokens 2>/dev/null | grep -q 'low count' || fail "a try of the token's PIN was spent"

echo "== refused: not the certificate given, or one Windows does not take"
refused "another certificate's signature, the given one's nested" \
  "the primary signature of what the sign command .*other-then-given returned is made by CN = Korvane release test other, not by the certificate given, CN = Korvane release test signing" \
  --sign-command ./other-then-given --cert signing.pem "${with_ca[@]}"
refused "the given certificate's signature, another's nested" \
  "signature 1 of what the sign command .*given-then-other returned is made by CN = Korvane release test other" \
  --sign-command ./given-then-other --cert signing.pem "${with_ca[@]}"
refused "a self-signed certificate" "the certificate CN = Korvane release test self is self-signed: Windows will not trust" \
  --sign-command ./self --cert self.pem
refused "a certificate for servers" "the certificate CN = Korvane release test server is not for code signing" \
  --sign-command ./server --cert server.pem "${with_ca[@]}"
refused "an expired certificate" "the certificate CN = Korvane release test expired expired on" \
  --sign-command ./expired --cert expired.pem "${with_ca[@]}"
refused "a revocation list out of reach" \
  "the revocation list at http://127.0.0.1:9/ca.crl cannot be fetched: .* --no-revocation-check" \
  --sign-command ./revoked-list --cert revoked-list.pem "${with_ca[@]}"
refused "another exe signed" "what the sign command .*sign-another-exe returned is not .*small.exe signed" \
  --sign-command ./sign-another-exe --cert token.pem "${with_ca[@]}"
refused "a failing sign command" "the sign command false failed" --sign-command false --cert token.pem
refused "a missing module" "the PKCS#11 module /nowhere/pkcs11.so does not exist" \
  --pkcs11-module /nowhere/pkcs11.so --pkcs11-key "$token_key" --pkcs11-cert token.pem --pin-file pin
refused "another key's certificate" "the certificate .*signing.pem is not the one of the key" \
  "${token[@]:0:4}" --pkcs11-cert signing.pem --pin-file pin "${with_ca[@]}"
refused "a wrong PIN" "the token refused the PIN in .*wrong-pin: wrong PIN" "${token[@]}" --pin-file wrong-pin "${with_ca[@]}"

echo "== signed"
# SIGNER: OUT is written, and the line names the signer.
signed() { # SIGNER OPTIONS...
  local said
  rm -f signed.exe
  said=$("$here/tools/sign-exe.sh" "${@:2}" small.exe signed.exe 2>&1) || fail "not signed: $said"
  grep -q "signed as $1" <<<"$said" || fail "the line does not name $1: $said"
  [ "$(sha256sum <signed.exe | cut -d' ' -f1)" = "${said##*SHA-256 }" ] || fail "not the SHA-256 of OUT: $said"
  echo "$said"
}
chmod 644 pin
said=$(signed "CN = Korvane release test token, time-stamped by $tsa" "${token[@]}" --cert-chain intermediate.pem \
  --pin-file pin "${with_ca[@]}" --timestamp-url "$tsa")
grep -q "warning: other users may read the PIN file .*pin" <<<"$said" || fail "no warning for a PIN file others may read"
: >given
signed "CN = Korvane release test self" --sign-command ./self --cert self.pem --test-certificate
signed "CN = Korvane release test self" --sign-command ./self --cert self.pem --ca-file self.pem
signed "CN = Korvane release test revoked-list (revocation not checked)" --sign-command ./revoked-list \
  --cert revoked-list.pem "${with_ca[@]}" --no-revocation-check
# The sign command got absolute paths and no core files; its report is its
# owner's alone.
while read -r unsigned target limit; do
  [[ $unsigned == /* && $target == /* ]] || fail "the sign command got paths that are not absolute: $unsigned $target"
  [ "$limit" = 0 ] || fail "core files were on while signing (ulimit -c: $limit)"
done <given
[ "$(stat -c %a signed.exe.signing/sign.log)" = 600 ] || fail "the sign command's report can be read by others"
echo "sign-exe test passed"
