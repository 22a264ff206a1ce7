#!/usr/bin/env bash
# Signs a Windows exe (Authenticode, SHA-256) and checks the signature
# before anything is written to OUT:
#
#   tools/sign-exe.sh [OPTIONS] [--] IN OUT
#
# One way of signing:
#   --pkcs11-module PATH --pkcs11-key URI --pkcs11-cert URI|FILE --pin-file FILE
#                           with a key held by a PKCS#11 token or HSM; the
#                           certificate from the token or a PEM file
#     [--cert-chain FILE]   the CA's intermediate certificates (PEM), added
#                           to the signature
#   --sign-command CMD --cert FILE [--cert-chain FILE]
#                           runs CMD UNSIGNED_EXE SIGNED_EXE (absolute paths)
#                           in a sandbox (bwrap); it must sign with the
#                           certificate in FILE (PEM), and may add the
#                           certificates after it and in --cert-chain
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
# part of it. It is read once (a pipe will do), into a file of the script's
# own that osslsigncode reads: the PIN is on no command line, in no variable
# and so in no shell trace. --check-options reads only a PIN file that is a
# regular file. Core dumps are off. Names with a line break are refused;
# names starting with "-" go after "--".
#
# The check is made on the signature as data (tools/signing/
# authenticode_facts.cpp, OpenSSL's parser): every Authenticode signature
# in what came back, the primary one that Windows shows and judges and
# every nested one at any depth, must be made by the certificate given (its
# DER bytes) over the built exe's SHA-256 digest, name the program
# "Korvane Updater 9.32" and no URL, and carry no certificate but the given
# ones, no revocation list and no unauthenticated attribute but nested
# signatures and one RFC 3161 time stamp; each one, alone on IN, must
# verify against the roots (osslsigncode, whose verify of a whole file
# succeeds when any one signature at depth 0 or 1 does, and looks no
# deeper), and again past the certificate's
# end when it carries a time stamp, which so must verify; the primary one
# must carry one when a time-stamp service was given. What ships is made
# here, IN with that signature attached, and must be what came back, byte
# for byte. On success OUT is written (with the modes a new file gets from
# the caller's umask), and one line says who signed it and OUT's SHA-256;
# on any failure one line on standard error says what is wrong, and there
# is no OUT. Runs into one folder of OUT wait for each other.
set -euo pipefail
export LC_ALL=C
# A module holding the PIN leaves no core file behind.
ulimit -c 0

me=tools/sign-exe.sh
here=$(cd "$(dirname "$0")" && pwd)
usage() {
  cat >&2 <<'TEXT'
usage: tools/sign-exe.sh [--pkcs11-module PATH --pkcs11-key URI --pkcs11-cert URI|FILE --pin-file FILE [--cert-chain FILE]
                          | --sign-command CMD --cert FILE [--cert-chain FILE] | --pkcs12 FILE --password-file FILE]
                         [--timestamp-url URL] [--ca-file FILE] [--test-certificate] [--no-revocation-check]
                         [--log-dir DIR] [--] IN OUT | --check-options
TEXT
  exit 2
}
refuse() {
  echo "$me: $*" >&2
  exit 2
}
# NAME as an absolute path, from the caller's folder, into the variable
# named VARIABLE. A line break in a name is refused: it would split the
# lines the script and its tools write, and a command substitution drops a
# trailing one, naming another file.
absolute() { # VARIABLE NAME
  [[ $2 != *$'\n'* ]] || refuse "a name with a line break is refused: $(printf '%q' "$2")"
  printf -v "$1" '%s' "$(realpath -ms -- "$2")"
}

pkcs11_module="" pkcs11_key="" pkcs11_cert="" pin_file="" cert_chain=""
sign_command="" cert="" pkcs12="" password_file=""
timestamp_url="" ca_file="" test_certificate=no revocation=yes log_dir="" check_only=no
files=()
while [ $# -gt 0 ]; do
  case $1 in
  --pkcs11-module | --pin-file | --cert-chain | --cert | --pkcs12 | --password-file | --ca-file | --log-dir)
    [ $# -ge 2 ] || usage
    option=${1#--}
    absolute "${option//-/_}" "$2"
    shift
    ;;
  --pkcs11-key) [ $# -ge 2 ] || usage; pkcs11_key=$2; shift ;;
  # A URI as it is; a file from the caller's folder.
  --pkcs11-cert) [ $# -ge 2 ] || usage; pkcs11_cert=$2; [[ $2 == pkcs11:* ]] || absolute pkcs11_cert "$2"; shift ;;
  # A program named with a folder is found from the caller's folder, one
  # named alone on the PATH.
  --sign-command) [ $# -ge 2 ] || usage; sign_command=$2; [[ $2 != */* ]] || absolute sign_command "$2"; shift ;;
  --timestamp-url) [ $# -ge 2 ] || usage; timestamp_url=$2; shift ;;
  --test-certificate) test_certificate=yes ;;
  --no-revocation-check) revocation=no ;;
  --check-options) check_only=yes ;;
  --) shift; for name in "$@"; do absolute file "$name"; files+=("$file"); done; break ;;
  -*) usage ;;
  *) absolute file "$1"; files+=("$file") ;;
  esac
  shift
done
for value in "$pkcs11_key" "$pkcs11_cert" "$sign_command" "$timestamp_url"; do
  [[ $value != *$'\n'* ]] || refuse "an option with a line break is refused: $(printf '%q' "$value")"
done
if [ "$check_only" = yes ]; then
  [ ${#files[@]} = 0 ] || usage
else
  [ ${#files[@]} = 2 ] || usage
  in=${files[0]} out=${files[1]}
  # Refused before anything is removed: the same file, by any name.
  if [ "$(realpath -m -- "$in")" = "$(realpath -m -- "$out")" ] || [ "$in" -ef "$out" ]; then
    refuse "OUT is IN ($in): give another name for the signed exe"
  fi
  [ ! -d "$out" ] || refuse "$out is a folder: give a file name for the signed exe"
  [ -d "$(dirname "$out")" ] || refuse "$(dirname "$out"): no such folder for OUT"
  # One run at a time into OUT's folder, held to the end: another run's OUT
  # is neither removed nor replaced while it is made and checked.
  exec {lock}<"$(dirname "$out")" || refuse "$(dirname "$out"): cannot be read"
  flock "$lock"
  rm -f -- "$out"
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
  command -v -- "$sign_command" >/dev/null || refuse "the sign command $sign_command is not a program that can be run"
fi
if [ -n "$pkcs12$password_file" ]; then
  method=pkcs12 ways=$((ways + 1))
  { [ -n "$pkcs12" ] && [ -n "$password_file" ]; } || refuse "signing needs both --pkcs12 FILE and --password-file FILE"
fi
[ "$ways" != 0 ] || refuse "no way of signing given: through PKCS#11 (--pkcs11-module ...), with --sign-command CMD --cert FILE or with --pkcs12 FILE --password-file FILE"
[ "$ways" = 1 ] || refuse "sign one way: through PKCS#11, with --sign-command or with --pkcs12"
if [ -n "$cert_chain" ] && [ "$method" = pkcs12 ]; then
  refuse "--cert-chain names the intermediate certificates of a PKCS#11 signature or a sign command's; a PKCS#12 file brings its own"
fi
# The sign command runs where it can write only its own folder and $HOME,
# sees neither this script's work folder nor its processes, changes no file
# of the repository, and leaves nothing running.
if [ "$method" = command ]; then
  command -v bwrap >/dev/null ||
    refuse "the sign command runs in a sandbox, which needs bwrap (Debian's bubblewrap: tools/setup-debian.sh release)"
  sandbox=(bwrap --ro-bind / / --dev-bind /dev /dev --proc /proc --unshare-pid --die-with-parent --cap-drop ALL)
  why=$("${sandbox[@]}" true 2>&1) ||
    refuse "bwrap cannot make the sign command's sandbox here (${why//$'\n'/ }): are user namespaces off (sysctl kernel.unprivileged_userns_clone)?"
fi
for file in "$pin_file" "$cert_chain" "$cert" "$pkcs12" "$password_file" "$ca_file"; do
  if [ -n "$file" ] && [ ! -r "$file" ]; then refuse "$file: cannot be read"; fi
done
if [ "$method" = pkcs11 ] && [[ $pkcs11_cert != pkcs11:* ]] && [ ! -r "$pkcs11_cert" ]; then
  refuse "$pkcs11_cert: cannot be read"
fi

# osslsigncode 2.9 is the first to take -ignore-crl (--no-revocation-check);
# from 2.8 on, a revocation list that cannot be fetched fails the check, and
# extract-data is there. Where it is not installed yet, the release's set-up
# brings it.
oldest=2.9
if command -v osslsigncode >/dev/null || [ "$check_only" = no ]; then
  found=$( (osslsigncode --version 2>&1 || true) | sed -n '1s/^osslsigncode \([0-9][0-9]*\.[0-9][0-9]*\).*/\1/p')
  [ -n "$found" ] || refuse "osslsigncode is not installed, or does not say its version: signing needs osslsigncode $oldest or later"
  if [ "$(printf '%s\n' "$oldest" "$found" | sort -V | head -n 1)" != "$oldest" ]; then
    refuse "osslsigncode $found is too old: signing and its check need $oldest or later (Debian 12 has it in bookworm-backports: apt-get install -t bookworm-backports osslsigncode)"
  fi
fi

# The tools' reports, and every file made on the way, readable by their
# owner alone; the work folders go when the script ends, whatever happens.
caller_umask=$(umask)
umask 077
work=$(realpath "$(mktemp -d "${TMPDIR:-/tmp}/sign-exe.XXXXXX")")
command_dir="" partial=""
trap 'rm -rf "$work" ${command_dir:+"$command_dir"} ${partial:+"$partial"}' EXIT

# A secret's file (a PIN, a password), read once into a file of the
# work folder, which the tools then read; its shape checked there. A file
# that is not a regular one (a pipe) is left for the signing run to read.
secret_from() { # FILE WHAT COPY
  # No shell trace shows the secret's length or last character.
  { local trace=$-; set +x; } 2>/dev/null
  if [ "$check_only" = yes ] && [ ! -f "$1" ]; then return 0; fi
  head -c 4096 -- "$1" >"$3" || refuse "$1: cannot be read"
  if [ "$(wc -c <"$3")" -ge 4096 ]; then refuse "the $2 file $1 is longer than any $2"; fi
  [ "$(tr -d '\r\n' <"$3" | wc -c)" != 0 ] || refuse "the $2 file $1 is empty"
  local breaks
  breaks=$(tr -cd '\n' <"$3" | wc -c)
  if [ "$breaks" -gt 1 ] || { [ "$breaks" = 1 ] && [ "$(tail -c 1 "$3" | od -An -tx1 | tr -d ' ')" != 0a ]; }; then
    refuse "the $2 file $1 holds more than one line: it must hold the $2 alone, on one line"
  fi
  if [ -f "$1" ] && [ -n "$(find "$1" -perm /044)" ]; then
    echo "$me: warning: other users may read the $2 file $1 (chmod 600 $1)" >&2
  fi
  [[ $trace != *x* ]] || set -x
}
# The PIN: anything but one line is refused before the token is asked, as
# each wrong PIN spends one of its few tries.
[ -z "$pin_file" ] || secret_from "$pin_file" PIN "$work/pin"
[ -z "$password_file" ] || secret_from "$password_file" password "$work/password"
[ "$check_only" = no ] || exit 0

fail() {
  echo "$me: $*" >&2
  exit 1
}
{ mkdir -p -- "$log_dir" && probe=$(mktemp -p "$log_dir") && rm -f -- "$probe"; } 2>/dev/null ||
  fail "the log folder $log_dir cannot be made or written"
# Reports written anew, so that one left by an earlier run with other modes
# gets the owner's alone too.
for report in certificate sign timestamp signature verify facts-build; do rm -f -- "$log_dir/$report.log"; done

# The reader of signatures as data, built from its source once and kept in
# the build folder while the source is unchanged; this run's own copy is
# what runs, which nothing after this point can replace.
repository=$(realpath "$here/..")
kept=$repository/build/signing/authenticode_facts
source=$here/signing/authenticode_facts.cpp
facts=$work/authenticode_facts
if [ -x "$kept" ] && [ ! "$source" -nt "$kept" ]; then
  cp -- "$kept" "$facts"
else
  c++ -std=c++17 -O1 -o "$facts" "$source" -lcrypto >"$log_dir/facts-build.log" 2>&1 ||
    fail "the signature reader does not build (c++ and libssl-dev are needed: tools/setup-debian.sh release; the compiler's report: $log_dir/facts-build.log)"
  # Kept for the next run where the build folder can be written, made here
  # as the caller's umask makes it.
  { (umask "$caller_umask" && mkdir -p "$(dirname "$kept")") && cp -- "$facts" "$work/kept" && chmod 755 "$work/kept" &&
    mv -f -- "$work/kept" "$kept"; } 2>/dev/null || true
fi

# The certificate given, and the others a signature may carry (the chain
# after it in its file, --cert-chain's, the PKCS#12 file's), in PEM; its DER
# and what it is good for, read before the token is asked. Reading it from
# a token needs no PIN.
signer=$work/signer.pem
case $method in
pkcs11)
  if [[ $pkcs11_cert == pkcs11:* ]]; then
    uri=$pkcs11_cert
    [[ $uri == *type=* ]] || uri+=";type=cert"
    { p11tool --provider "$pkcs11_module" --export "$uri" >"$signer" 2>"$log_dir/certificate.log" && [ -s "$signer" ]; } ||
      fail "the certificate $pkcs11_cert cannot be read from the token (p11tool --provider $pkcs11_module --list-all-certs lists them)"
  else
    cat -- "$pkcs11_cert" >"$signer"
  fi
  ;;
command) cat -- "$cert" >"$signer" ;;
pkcs12)
  # OpenSSL 3 reads files made with old ciphers only with its legacy provider.
  p12() { # WHICH
    openssl pkcs12 -in "$pkcs12" -passin "file:$work/password" -nokeys "$1" 2>/dev/null ||
      openssl pkcs12 -legacy -in "$pkcs12" -passin "file:$work/password" -nokeys "$1" 2>"$log_dir/certificate.log"
  }
  { p12 -clcerts >"$signer" && p12 -cacerts >"$work/chain.pem"; } ||
    fail "no certificate can be read from $pkcs12 with the password in $password_file"
  ;;
esac
cat "$signer" ${cert_chain:+"$cert_chain"} >>"$work/chain.pem"
"$facts" certificate "$signer" "$work/signer.der" >"$work/signer.facts" 2>>"$log_dir/certificate.log" ||
  fail "${pkcs11_cert:-${cert:-$pkcs12}} holds no PEM certificate"
# A certificate's name, on one line whatever it holds: for messages only,
# never for a decision.
name_of() { "$facts" name "$1"; }
name=$(name_of "$work/signer.der")
not_after=$(sed -n 's/^not-after //p' "$work/signer.facts")
if grep -qx expired "$work/signer.facts"; then
  fail "the certificate $name expired on $(date -u -d "@$not_after"): signatures made with it do not verify; renew it with its certificate authority"
fi
if ! grep -qx code-signing "$work/signer.facts"; then
  fail "the certificate $name is not for code signing (its extended key usage lacks the code-signing OID, 1.3.6.1.5.5.7.3.3): Windows takes no Authenticode signature made with it; use a code-signing certificate"
fi
# The roots: the CA file's or the system's. A self-signed certificate is its
# own root only where the caller says so: Windows trusts no such signature.
roots=$work/roots.pem
against="this system's root certificates (give yours with --ca-file FILE)"
[ -z "$ca_file" ] || against=$ca_file
cat "${ca_file:-/etc/ssl/certs/ca-certificates.crt}" >"$roots"
if grep -qx self-signed "$work/signer.facts"; then
  if [ "$test_certificate" = yes ]; then
    openssl x509 -inform DER -in "$work/signer.der" >>"$roots"
  elif ! openssl verify -CAfile "$roots" "$signer" >/dev/null 2>&1; then
    fail "the certificate $name is self-signed: Windows will not trust what it signs; sign a release for users with a certificate from a certificate authority (a test release takes it with --test-certificate, or with --ca-file naming it)"
  fi
fi
# The built exe's Authenticode digest, which every signature must be over.
osslsigncode extract-data -h sha256 -in "$in" -out "$work/content.der" >"$log_dir/signature.log" 2>&1 ||
  fail "$in is not an exe osslsigncode can sign (osslsigncode's report: $log_dir/signature.log)"

# Signing. The signed exe comes back into a folder of its own, and is read
# from there once.
returned=$work/signed.exe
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
  elif grep -qE 'key (values|type) mismatch' "$log"; then
    echo "the certificate $pkcs11_cert is not the one of the key $pkcs11_key"
  else
    echo "signing through PKCS#11 failed: $(grep -m1 -iE 'error|fail' "$log") (osslsigncode's report: $log)"
  fi
}
program="Korvane Updater 9.32"
common=(-h sha256 -n "$program" ${timestamp_url:+-ts "$timestamp_url"} -in "$in" -out "$returned")
case $method in
pkcs11)
  certificate=(-certs "$pkcs11_cert")
  [[ $pkcs11_cert != pkcs11:* ]] || certificate=(-pkcs11cert "$pkcs11_cert")
  osslsigncode sign -pkcs11module "$pkcs11_module" -key "$pkcs11_key" "${certificate[@]}" \
    ${cert_chain:+-ac "$cert_chain"} -readpass "$work/pin" "${common[@]}" >"$report" 2>&1 || fail "$(pkcs11_failure "$report")"
  ;;
command)
  # The command gets a copy in a folder of its own, its temporary files'
  # too, and absolute paths: IN stays as it is. In its sandbox the
  # repository and the log folder are read-only and the work folder empty;
  # whatever it started ends with it.
  command_dir=$(realpath "$(mktemp -d "${TMPDIR:-/tmp}/sign-exe-command.XXXXXX")")
  mkdir "$command_dir/tmp"
  cp -- "$in" "$command_dir/unsigned.exe"
  home=$(realpath -- "${HOME:-/}")
  [ "$home" = / ] || [ ! -d "$home" ] || sandbox+=(--bind "$home" "$home")
  logs=$(realpath -- "$log_dir")
  sandbox+=(--ro-bind "$repository" "$repository" --ro-bind "$logs" "$logs" --tmpfs "$work"
    --bind "$command_dir" "$command_dir" --setenv TMPDIR "$command_dir/tmp" --)
  status=0
  "${sandbox[@]}" "$sign_command" "$command_dir/unsigned.exe" "$command_dir/signed.exe" >"$report" 2>&1 {lock}<&- ||
    status=$?
  [ "$status" = 0 ] || fail "the sign command $sign_command failed (exit status $status; its output: $report)"
  # A regular file: a link or a pipe in its place would be followed, or wait.
  signed=$command_dir/signed.exe
  { [ -f "$signed" ] && [ ! -L "$signed" ] && cp -- "$signed" "$returned" 2>/dev/null && [ -s "$returned" ]; } ||
    fail "the sign command $sign_command returned no signed exe"
  if [ -n "$timestamp_url" ]; then
    mv "$returned" "$work/untimed.exe"
    osslsigncode add -h sha256 -ts "$timestamp_url" -in "$work/untimed.exe" -out "$returned" >"$log_dir/timestamp.log" 2>&1 ||
      fail "what the sign command $sign_command returned could not be time-stamped by $timestamp_url (osslsigncode's report: $log_dir/timestamp.log)"
  fi
  what="what the sign command $sign_command returned"
  ;;
pkcs12)
  osslsigncode sign -pkcs12 "$pkcs12" -readpass "$work/password" "${common[@]}" >"$report" 2>&1 ||
    fail "signing with $pkcs12 failed: $(grep -m1 -iE 'error|fail' "$report") (osslsigncode's report: $report)"
  ;;
esac

# The check, on the signature as data first.
report=$log_dir/signature.log
read -r table_offset table_size file_size checksum_offset < <("$facts" pe "$returned" 2>>"$report" || echo - - - -) || true
[ "$table_offset" != - ] || fail "$what is not a PE file (the reader's report: $report)"
[ "$table_size" != 0 ] || fail "$what carries no Authenticode signature"
if [ $((table_offset + table_size)) -lt "$file_size" ]; then
  fail "$what has $((file_size - table_offset - table_size)) bytes after its signature, which the signature does not cover: Windows refuses such a file"
fi
[ $((table_offset + table_size)) = "$file_size" ] || fail "$what is cut short: its signature's table runs past its end"
osslsigncode extract-signature -in "$returned" -out "$work/signature.der" >>"$report" 2>&1 ||
  fail "the signature of $what cannot be read (osslsigncode's report: $report)"
mkdir "$work/signatures"
"$facts" signatures "$work/signature.der" "$work/signer.der" "$work/chain.pem" "$work/content.der" "$program" \
  "$work/signatures" >"$work/signatures.facts" 2>>"$report" ||
  fail "in $what, $(tail -n 1 "$report" | sed 's/^authenticode_facts: //')"
which_signature() { # NUMBER DEPTH
  if [ "$1" = 0 ]; then
    echo "the primary signature of $what"
  else
    echo "signature $1 of $what (nested, at depth $2)"
  fi
}
fingerprint() { sha256sum "$1" | cut -d' ' -f1; }
primary_stamp=none
while read -r number depth made_by digest stamp; do
  which=$(which_signature "$number" "$depth")
  [ "$number" != 0 ] || primary_stamp=$stamp
  case $made_by in
  same-subject)
    fail "$which is made by another certificate with the same subject, $name: SHA-256 fingerprint $(fingerprint "$work/signatures/signer-$number.der"), not $(fingerprint "$work/signer.der") of the certificate given"
    ;;
  other) fail "$which is made by $(name_of "$work/signatures/signer-$number.der"), not by the certificate given, $name" ;;
  esac
done <"$work/signatures.facts"
# Over the built exe: the bytes outside the signature, and each digest.
osslsigncode remove-signature -in "$returned" -out "$work/bare.exe" >>"$report" 2>&1 || true
if ! cmp -s "$work/bare.exe" "$in"; then
  if grep -qv ' over-in ' "$work/signatures.facts"; then
    fail "$what is not $in signed: it is signed over other bytes, and its bytes outside the signature are not IN's"
  fi
  fail "$what was changed after signing: its signature is over $in, but its bytes outside the signature differ from IN's"
fi
while read -r number depth made_by digest stamp; do
  [ "$digest" != not-over-in ] || fail "$(which_signature "$number" "$depth") is over another exe's bytes, not $in's"
done <"$work/signatures.facts"
# What ships: IN with the signature attached, made here; it must be what
# came back, byte for byte. attach-signature checks what it wrote and keeps
# it when only that check fails: the check is made below, with the options
# given, so here it has no roots and fails at once, fetching nothing.
: >"$work/no-roots.pem"
attach() { # SIGNATURE OUT
  osslsigncode attach-signature -sigin "$1" -CAfile "$work/no-roots.pem" -in "$in" -out "$2" >>"$report" 2>&1 || true
  [ -s "$2" ] || fail "osslsigncode could not attach the signature to $in (its report: $report)"
}
shipped=$work/shipped/korvane_updater.exe
mkdir "$work/shipped"
attach "$work/signature.der" "$shipped"
if ! cmp -s "$shipped" "$returned"; then
  made=$(wc -c <"$shipped")
  if [ "$file_size" -gt "$made" ]; then
    fail "$what holds $((file_size - made)) bytes in its certificate table beyond its signature: Windows refuses such padding where certificate padding checks are on"
  fi
  first=$( (cmp -l "$shipped" "$returned" 2>/dev/null || true) | awk 'NR == 1 { print $1 }')
  if [ -n "$first" ] && [ "$((first - 1))" -ge "$checksum_offset" ] && [ "$((first - 1))" -lt "$((checksum_offset + 4))" ]; then
    fail "$what has a PE checksum that is not its bytes' checksum"
  fi
  fail "$what is not $in with its signature attached: it differs at byte ${first:-?} (a header or its certificate table)"
fi

# Each signature alone on IN, verified by osslsigncode against the roots:
# its verify of a whole file succeeds when any one signature does, and looks
# at nested signatures only at the first depth. A lone
# signature is verified in the file that ships. One that carries a time
# stamp is verified again at a time past the certificate's end, when it
# holds only through the time its stamp gives, which osslsigncode takes only
# from a stamp that verifies: a stamp anywhere is trusted or refused.
verify=(osslsigncode verify -CAfile "$roots" -TSA-CAfile "$roots")
[ "$revocation" = yes ] || verify+=(-ignore-crl)
report=$log_dir/verify.log
lone=no
[ "$(wc -l <"$work/signatures.facts")" != 1 ] || lone=yes
while read -r number depth made_by digest stamp; do
  one=$shipped
  if [ "$lone" = no ]; then
    one=$work/signatures/signed-$number.exe
    attach "$work/signatures/signature-$number.der" "$one"
  fi
  which=$(which_signature "$number" "$depth")
  if ! "${verify[@]}" -in "$one" >>"$report" 2>&1; then
    list=$(sed -n 's/^revocation-list //p' "$work/signer.facts" | head -n 1)
    if [ "$revocation" = yes ] && [ -n "$list" ] && "${verify[@]}" -ignore-crl -in "$one" >>"$report" 2>&1; then
      fail "the revocation list at $list cannot be fetched, or lists the certificate as revoked: $which verifies only without it; check from a machine that reaches it, or give --no-revocation-check to check the signature without it (the certificate's revocation is then not checked; osslsigncode's report: $report)"
    fi
    fail "$which does not verify against $against (osslsigncode's report: $report)"
  fi
  if [ "$stamp" != none ] && ! "${verify[@]}" -ignore-crl -time "$((not_after + 1))" -in "$one" >>"$report" 2>&1; then
    fail "the time stamp of $which does not verify against $against (osslsigncode's report: $report)"
  fi
done <"$work/signatures.facts"
if [ -n "$timestamp_url" ] && [ "$primary_stamp" = none ]; then
  fail "the primary signature of $what carries no time stamp"
fi

# Written only now, whole, from the file checked, under a name of its own
# beside OUT (removed if the script is stopped) and then renamed.
sha256=$(sha256sum "$shipped" | cut -d' ' -f1)
partial=$(mktemp -- "$out.XXXXXX")
cat -- "$shipped" >"$partial"
chmod -- "$(printf '%o' $((0666 & ~8#$caller_umask)))" "$partial"
mv -fT -- "$partial" "$out"
stamped=""
[ "$primary_stamp" = none ] || stamped=", time-stamped${timestamp_url:+ by $timestamp_url}"
checked=""
[ "$revocation" = yes ] || checked=" (revocation not checked)"
echo "signed as $name$stamped$checked; SHA-256 $sha256"
