#!/usr/bin/env bash
# Signs a Windows exe (Authenticode, SHA-256) and checks the signature
# before anything is written to OUT:
#
#   tools/sign-exe.sh [OPTIONS] IN OUT
#
# One way of signing:
#   --pkcs11-module PATH --pkcs11-key URI --pkcs11-cert URI|FILE --pin-file FILE
#                           with a key held by a PKCS#11 token or HSM; the
#                           certificate from the token or a PEM file
#     [--cert-chain FILE]   the CA's intermediate certificates (PEM), added
#                           to the signature
#   --sign-command CMD --cert FILE
#                           runs CMD UNSIGNED_EXE SIGNED_EXE (absolute paths),
#                           which must sign with the certificate in FILE (PEM)
#   --pkcs12 FILE --password-file FILE
#                           with a certificate and key in a PKCS#12 file
# and, whichever way:
#   --timestamp-url URL     time-stamp the signature (RFC 3161)
#   --ca-file FILE          the root certificates (PEM) the signature and its
#                           time stamp are checked against; default: the
#                           system's
#   --test-certificate      a self-signed certificate counts as its own root
#                           (test releases; Windows trusts no such signature)
#   --no-revocation-check   check without fetching the certificate
#                           authority's revocation lists (a signing machine
#                           offline); revocation is then not checked
#   --log-dir DIR           where the tools' reports go (default: a folder
#                           beside OUT, OUT.signing)
#   --check-options         only check the options and their files, as
#                           before a long build; no IN and OUT then
#
# The PIN file holds the PIN on one line; a line break at its end is not
# part of it. Neither the PIN nor a password is ever on a command line: the
# tools read them from their files or standard input. Core dumps are off.
#
# The check: every Authenticode signature in the signed exe, the primary
# one that Windows shows and judges and any nested one, is made by the
# certificate given and verifies against the roots; the primary one carries
# a time stamp that verifies when a time-stamp service was given; and the
# exe without its signatures is IN, byte for byte. On success OUT is
# written and one line says who signed it, and its SHA-256; on any failure
# one line on standard error says what is wrong, and there is no OUT.
set -euo pipefail
export LC_ALL=C
# A module holding the PIN leaves no core file behind.
ulimit -c 0

me=tools/sign-exe.sh
usage() {
  cat >&2 <<'TEXT'
usage: tools/sign-exe.sh [--pkcs11-module PATH --pkcs11-key URI --pkcs11-cert URI|FILE --pin-file FILE [--cert-chain FILE]
                          | --sign-command CMD --cert FILE | --pkcs12 FILE --password-file FILE]
                         [--timestamp-url URL] [--ca-file FILE] [--test-certificate] [--no-revocation-check]
                         [--log-dir DIR] IN OUT | --check-options
TEXT
  exit 2
}
refuse() {
  echo "$me: $*" >&2
  exit 2
}

pkcs11_module="" pkcs11_key="" pkcs11_cert="" pin_file="" cert_chain=""
sign_command="" cert="" pkcs12="" password_file=""
timestamp_url="" ca_file="" test_certificate=no revocation=yes log_dir="" check_only=no
files=()
while [ $# -gt 0 ]; do
  case $1 in
  --pkcs11-module | --pin-file | --cert-chain | --cert | --pkcs12 | --password-file | --ca-file | --log-dir)
    [ $# -ge 2 ] || usage
    path=$(realpath -ms -- "$2")
    case $1 in
    --pkcs11-module) pkcs11_module=$path ;;
    --pin-file) pin_file=$path ;;
    --cert-chain) cert_chain=$path ;;
    --cert) cert=$path ;;
    --pkcs12) pkcs12=$path ;;
    --password-file) password_file=$path ;;
    --ca-file) ca_file=$path ;;
    --log-dir) log_dir=$path ;;
    esac
    shift
    ;;
  --pkcs11-key) [ $# -ge 2 ] || usage; pkcs11_key=$2; shift ;;
  # A URI as it is; a file from the caller's folder.
  --pkcs11-cert) [ $# -ge 2 ] || usage; pkcs11_cert=$2; [[ $2 == pkcs11:* ]] || pkcs11_cert=$(realpath -ms -- "$2"); shift ;;
  # A program named with a folder is found from the caller's folder, one
  # named alone on the PATH.
  --sign-command) [ $# -ge 2 ] || usage; sign_command=$2; [[ $2 != */* ]] || sign_command=$(realpath -ms -- "$2"); shift ;;
  --timestamp-url) [ $# -ge 2 ] || usage; timestamp_url=$2; shift ;;
  --test-certificate) test_certificate=yes ;;
  --no-revocation-check) revocation=no ;;
  --check-options) check_only=yes ;;
  -*) usage ;;
  *) files+=("$(realpath -ms -- "$1")") ;;
  esac
  shift
done
if [ "$check_only" = yes ]; then
  [ ${#files[@]} = 0 ] || usage
else
  [ ${#files[@]} = 2 ] || usage
  in=${files[0]} out=${files[1]}
  rm -f "$out"
  [ -f "$in" ] || refuse "$in: no such file"
  [ -n "$log_dir" ] || log_dir=$out.signing
fi

# One way of signing, given whole.
method="" ways=0
if [ -n "$pkcs11_module$pkcs11_key$pkcs11_cert$pin_file" ]; then
  method=pkcs11 ways=$((ways + 1))
  { [ -n "$pkcs11_module" ] && [ -n "$pkcs11_key" ] && [ -n "$pkcs11_cert" ] && [ -n "$pin_file" ]; } ||
    refuse "signing through PKCS#11 needs --pkcs11-module PATH, --pkcs11-key URI, --pkcs11-cert URI|FILE and --pin-file FILE"
  [[ $pkcs11_key == pkcs11:* ]] || refuse "--pkcs11-key takes a PKCS#11 URI (pkcs11:token=...;object=...), not \"$pkcs11_key\""
  # A PIN in a URI would reach the tools' command lines and their reports.
  for option in --pkcs11-key --pkcs11-cert; do
    uri=$pkcs11_key
    [ $option = --pkcs11-key ] || uri=$pkcs11_cert
    if [[ $uri == pkcs11:* ]] && [[ $uri =~ (:|[\;?\&])pin-(value|source)= ]]; then
      refuse "the URI of $option carries a PIN (pin-${BASH_REMATCH[2]}): take it out and give the PIN with --pin-file FILE"
    fi
  done
  [ -f "$pkcs11_module" ] || refuse "the PKCS#11 module $pkcs11_module does not exist: give the token's library (its vendor's, or OpenSC's opensc-pkcs11.so)"
fi
if [ -n "$sign_command$cert" ]; then
  method=command ways=$((ways + 1))
  { [ -n "$sign_command" ] && [ -n "$cert" ]; } ||
    refuse "signing with a command needs --sign-command CMD and --cert FILE, the certificate it signs with"
  command -v "$sign_command" >/dev/null || refuse "the sign command $sign_command is not a program that can be run"
fi
if [ -n "$pkcs12$password_file" ]; then
  method=pkcs12 ways=$((ways + 1))
  { [ -n "$pkcs12" ] && [ -n "$password_file" ]; } || refuse "signing needs both --pkcs12 FILE and --password-file FILE"
fi
[ "$ways" != 0 ] || refuse "no way of signing given: through PKCS#11 (--pkcs11-module ...), with --sign-command CMD --cert FILE or with --pkcs12 FILE --password-file FILE"
[ "$ways" = 1 ] || refuse "sign one way: through PKCS#11, with --sign-command or with --pkcs12"
if [ -n "$cert_chain" ] && [ "$method" != pkcs11 ]; then
  refuse "--cert-chain adds intermediate certificates to a PKCS#11 signature; a PKCS#12 file or a sign command brings its own"
fi
for file in "$pin_file" "$cert_chain" "$cert" "$pkcs12" "$password_file" "$ca_file"; do
  if [ -n "$file" ] && [ ! -r "$file" ]; then refuse "$file: cannot be read"; fi
done
if [ "$method" = pkcs11 ] && [[ $pkcs11_cert != pkcs11:* ]] && [ ! -r "$pkcs11_cert" ]; then
  refuse "$pkcs11_cert: cannot be read"
fi

# The PIN: the file's one line, without its line break. Anything else is
# refused before the token is asked, as each wrong PIN spends one of its
# few tries.
pin=""
if [ -n "$pin_file" ]; then
  pin=$(<"$pin_file")
  pin=${pin%$'\r'}
  [ -n "$pin" ] || refuse "the PIN file $pin_file is empty"
  if [ "$(wc -l <"$pin_file")" -gt 1 ] || [[ $pin == *$'\n'* ]]; then
    refuse "the PIN file $pin_file holds more than one line: it must hold the PIN alone, on one line"
  fi
  if [ -n "$(find "$pin_file" -perm /044)" ]; then
    echo "$me: warning: other users may read the PIN file $pin_file (chmod 600 $pin_file)" >&2
  fi
fi
[ "$check_only" = no ] || exit 0

fail() {
  echo "$me: $*" >&2
  exit 1
}
# The tools' reports, and every file made on the way, readable by their
# owner alone; the work folder goes when the script ends, whatever happens.
# OUT gets the modes the caller's umask gives.
caller_umask=$(umask)
umask 077
mkdir -p "$log_dir"
work=$(realpath "$(mktemp -d "${TMPDIR:-/tmp}/sign-exe.XXXXXX")")
trap 'rm -rf "$work"' EXIT

subject_of() { # CERTIFICATE
  openssl x509 -in "$1" -noout -subject -nameopt oneline | sed 's/^subject= *//'
}

# The certificate given, in PEM, and what it is good for. Reading it from a
# token needs no PIN.
signer=$work/signer.pem
case $method in
pkcs11)
  if [[ $pkcs11_cert == pkcs11:* ]]; then
    uri=$pkcs11_cert
    [[ $uri == *type=* ]] || uri+=";type=cert"
    { p11tool --provider "$pkcs11_module" --export "$uri" >"$signer" 2>"$log_dir/certificate.log" && [ -s "$signer" ]; } ||
      fail "the certificate $pkcs11_cert cannot be read from the token (p11tool --provider $pkcs11_module --list-all-certs lists them)"
  else
    openssl x509 -in "$pkcs11_cert" -out "$signer" 2>"$log_dir/certificate.log" || fail "$pkcs11_cert holds no PEM certificate"
  fi
  ;;
command) openssl x509 -in "$cert" -out "$signer" 2>"$log_dir/certificate.log" || fail "$cert holds no PEM certificate" ;;
pkcs12)
  # OpenSSL 3 reads files made with old ciphers only with its legacy provider.
  openssl pkcs12 -in "$pkcs12" -passin "file:$password_file" -nokeys -clcerts 2>/dev/null | openssl x509 -out "$signer" 2>/dev/null ||
    openssl pkcs12 -legacy -in "$pkcs12" -passin "file:$password_file" -nokeys -clcerts 2>"$log_dir/certificate.log" |
    openssl x509 -out "$signer" 2>>"$log_dir/certificate.log" || fail "no certificate can be read from $pkcs12 with the password in $password_file"
  ;;
esac
name=$(subject_of "$signer")
if ! openssl x509 -in "$signer" -noout -checkend 0 >/dev/null; then
  fail "the certificate $name expired on $(openssl x509 -in "$signer" -noout -enddate | cut -d= -f2): signatures made with it do not verify; renew it with its certificate authority"
fi
if ! openssl x509 -in "$signer" -noout -ext extendedKeyUsage 2>/dev/null | grep -q 'Code Signing'; then
  fail "the certificate $name is not for code signing (its extended key usage lacks codeSigning): Windows takes no Authenticode signature made with it; use a code-signing certificate"
fi
# The roots: the CA file's or the system's. A self-signed certificate is its
# own root only where the caller says so: Windows trusts no such signature.
roots=$work/roots.pem
against="this system's root certificates (give yours with --ca-file FILE)"
[ -z "$ca_file" ] || against=$ca_file
cat "${ca_file:-/etc/ssl/certs/ca-certificates.crt}" >"$roots"
if [ "$(openssl x509 -in "$signer" -noout -subject -nameopt oneline | cut -d= -f2-)" = \
  "$(openssl x509 -in "$signer" -noout -issuer -nameopt oneline | cut -d= -f2-)" ] &&
  openssl verify -CAfile "$signer" "$signer" >/dev/null 2>&1; then
  if [ "$test_certificate" = yes ]; then
    cat "$signer" >>"$roots"
  elif ! openssl verify -CAfile "$roots" "$signer" >/dev/null 2>&1; then
    fail "the certificate $name is self-signed: Windows will not trust what it signs; sign a release for users with a certificate from a certificate authority (a test release takes it with --test-certificate, or with --ca-file naming it)"
  fi
fi

# Signing, into the work folder.
signed=$work/signed.exe
report=$log_dir/sign.log
what="the signed exe"
# What went wrong in a PKCS#11 signing, from osslsigncode's report (the
# reasons are libp11's and the PKCS#11 return codes').
pkcs11_failure() { # LOG
  local log=$1
  if grep -q 'PIN incorrect' "$log"; then
    echo "the token refused the PIN in $pin_file: wrong PIN (many tokens lock after a few wrong PINs: check it before trying again)"
  elif grep -q 'PIN locked' "$log"; then
    echo "the token is locked after too many wrong PINs: its security officer's PIN (or PUK) unlocks it"
  elif grep -qi 'Unable to load.*module' "$log"; then
    echo "the PKCS#11 module $pkcs11_module does not load: $(grep -m1 -v 'Unable to load' "$log")"
  elif grep -q 'No matching initialized token' "$log"; then
    echo "no token of $pkcs11_module matches $pkcs11_key: is it plugged in? (p11tool --provider $pkcs11_module --list-tokens lists them)"
  elif grep -q 'private key was not found' "$log"; then
    echo "no private key $pkcs11_key on the token (p11tool --provider $pkcs11_module --login --list-privkeys lists them)"
  elif grep -q 'certificate was not found' "$log"; then
    echo "no certificate $pkcs11_cert on the token (p11tool --provider $pkcs11_module --list-all-certs lists them)"
  elif grep -q 'key values mismatch' "$log"; then
    echo "the certificate $pkcs11_cert is not the one of the key $pkcs11_key"
  else
    echo "signing through PKCS#11 failed: $(grep -m1 -iE 'error|fail' "$log") (osslsigncode's report: $log)"
  fi
}
common=(-h sha256 -n "Korvane Updater 9.32" ${timestamp_url:+-ts "$timestamp_url"} -in "$in" -out "$signed")
case $method in
pkcs11)
  certificate=(-certs "$pkcs11_cert")
  [[ $pkcs11_cert != pkcs11:* ]] || certificate=(-pkcs11cert "$pkcs11_cert")
  # The PIN on standard input, from the shell itself: on no command line.
  printf '%s' "$pin" | osslsigncode sign -pkcs11module "$pkcs11_module" -key "$pkcs11_key" "${certificate[@]}" \
    ${cert_chain:+-ac "$cert_chain"} -readpass - "${common[@]}" >"$report" 2>&1 || fail "$(pkcs11_failure "$report")"
  ;;
command)
  # The command gets a copy, and absolute paths: IN stays as it is, to be
  # compared with what comes back.
  cp "$in" "$work/unsigned.exe"
  status=0
  "$sign_command" "$work/unsigned.exe" "$signed" >"$report" 2>&1 || status=$?
  [ "$status" = 0 ] || fail "the sign command $sign_command failed (exit status $status; its output: $report)"
  [ -s "$signed" ] || fail "the sign command $sign_command returned no signed exe"
  if [ -n "$timestamp_url" ]; then
    mv "$signed" "$work/untimed.exe"
    osslsigncode add -h sha256 -ts "$timestamp_url" -in "$work/untimed.exe" -out "$signed" >"$log_dir/timestamp.log" 2>&1 ||
      fail "what the sign command $sign_command returned could not be time-stamped by $timestamp_url (osslsigncode's report: $log_dir/timestamp.log)"
  fi
  what="what the sign command $sign_command returned"
  ;;
pkcs12)
  osslsigncode sign -pkcs12 "$pkcs12" -readpass "$password_file" "${common[@]}" >"$report" 2>&1 ||
    fail "signing with $pkcs12 failed: $(grep -m1 -iE 'error|fail' "$report") (osslsigncode's report: $report)"
  ;;
esac

# The check. osslsigncode's verify succeeds when each signature verifies on
# its own terms, so each signature's section of its report is read: its
# signer, whether that is the certificate given (its leaf hash), whether it
# verifies, and, for the primary one, its time stamp.
report=$log_dir/verify.log
leaf=$(openssl x509 -in "$signer" -outform DER | sha256sum | cut -d' ' -f1)
check=(-in "$signed" -CAfile "$roots" -TSA-CAfile "$roots" -require-leaf-hash "sha256:$leaf")
[ "$revocation" = yes ] || check+=(-ignore-crl)
osslsigncode verify "${check[@]}" >"$report" 2>&1 || true
if grep -qE 'Failed to get data from|Faild to get CRL|Failed to get CRL' "$report"; then
  fail "the revocation list at $(grep -m1 -oE 'from (http|ldap)[^ ]*' "$report" | cut -c6-) cannot be fetched: check from a machine that reaches it, or give --no-revocation-check to check the signature without it (the certificate's revocation is then not checked; osslsigncode's report: $report)"
fi
grep -q '^Signature Index' "$report" || fail "$what carries no Authenticode signature (osslsigncode's report: $report)"
# One line per signature: INDEX|SIGNER|LEAF|VERIFIED|TIME-STAMPED.
signatures=$(awk '
  function done() { if (index_ != "") print index_ "|" signer "|" leaf "|" verified "|" stamped }
  /^Signature Index:/ { done(); index_ = $3; signer = ""; leaf = "?"; verified = "failed"; stamped = "no"; wanted = 0 }
  /^Signer.s certificate:/ { wanted = 1 }
  wanted && /Subject:/ { signer = $0; sub(/^[ \t]*Subject: */, "", signer); wanted = 0 }
  /^Leaf hash match: / { leaf = $4 }
  /^Signature verification: / { verified = $3 }
  /^Timestamp Server Signature verification: ok/ { stamped = "yes" }
  END { done() }' "$report")
while IFS='|' read -r number found leaf_match verified stamped; do
  which="signature $number of $what"
  [ "$number" != 0 ] || which="the primary signature of $what"
  # osslsigncode writes names /CN=.../O=...; openssl, as they are given here.
  [ "$leaf_match" = ok ] || fail "$which is made by $(sed 's|^/||; s|/|, |g; s|=| = |g' <<<"$found"), not by the certificate given, $name"
  [ "$verified" = ok ] || fail "$which does not verify against $against (osslsigncode's report: $report)"
  if [ "$number" = 0 ] && [ -n "$timestamp_url" ] && [ "$stamped" != yes ]; then
    fail "the primary signature of $what carries no time stamp that verifies against $against (osslsigncode's report: $report)"
  fi
done <<<"$signatures"
{ osslsigncode remove-signature -in "$signed" -out "$work/bare.exe" >/dev/null 2>&1 && cmp -s "$work/bare.exe" "$in"; } ||
  fail "$what is not $in signed: its bytes outside the signature differ"

# Written only now, whole.
umask "$caller_umask"
cp "$signed" "$out.partial"
mv "$out.partial" "$out"
stamped=""
[ -z "$timestamp_url" ] || stamped=", time-stamped by $timestamp_url"
checked=""
[ "$revocation" = yes ] || checked=" (revocation not checked)"
echo "signed as $name$stamped$checked; SHA-256 $(sha256sum "$out" | cut -d' ' -f1)"
