#!/usr/bin/env bash
# Makes test releases of the placeholder build with tools/release.sh and
# checks what a vendor would publish and a user would check:
#
#   tests/release/release_test.sh [BUILD_DIR]
#
# BUILD_DIR (default build) holds the five presets built and tested, as the
# test command leaves them; the signed release packages them.
# - the refusal without firmware;
# - the test gate: the release runs every preset's suite, and a failing one
#   stops it before dist/ is written (with stand-ins for cmake and ctest);
#   a release stopped there, or after its Windows zip is made, leaves no
#   signed exe anywhere in build/release;
# - a release signed through PKCS#11 with a key made inside a SoftHSM token
#   of the test's own and never extractable, its certificate on the token
#   and issued by the test's CA: an Authenticode signature time-stamped by a
#   time-stamp authority on 127.0.0.1, over exactly the exe the build made,
#   the PIN read from a pipe, on no command line and in no output; and an
#   OpenPGP signature of the checksum file that fails once a byte of the
#   file changes;
# - the Windows zip (checksums, CRLF texts, third-party notices naming every
#   library the link map shows), the Linux archives (contents, modes, static
#   files for the right CPU, notices, musl and no glibc in their link maps),
#   the Debian packages of every CPU (control fields, contents, lintian) and
#   an install of the amd64 one into and its removal from a throw-away root;
# - the browser page's zip: the page as built, with the udev rule, a README
#   and third-party notices naming every library its link took;
# - that a release from scratch without the test suites (run beside the
#   checks above, signed with a PKCS#12 file and not time-stamped) gives
#   the same bytes as the signed release of the test command's builds but
#   for the exe's signature, from a folder of another path and depth, as
#   another user with another clock, time zone, locale and umask; on a
#   difference diffoscope shows what differs.
set -euo pipefail
cd "$(dirname "$0")/../.."
export LC_ALL=C
builds=$(realpath "${1:-build}")
for preset in linux windows-i686 linux-arm64 linux-armhf web; do
  [ -f "$builds/$preset/CMakeCache.txt" ] || {
    echo "release test: no $preset build in $builds; build the five presets first (tools/run-tests.sh does)" >&2
    exit 1
  }
done

work=$(mktemp -d)
export GNUPGHOME="$work/gnupg"
tsa_pid="" from_scratch=""
cleanup() {
  # The release from scratch ends on its own: its folder goes after it.
  [ -z "$from_scratch" ] || wait "$from_scratch" 2>/dev/null || true
  [ -z "$tsa_pid" ] || kill "$tsa_pid" 2>/dev/null || true
  gpgconf --kill all 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "release test FAILED: $*" >&2
  exit 1
}
# Runs COMMAND with its output in LOG; a failure shows the log's end.
logged() { # LOG WHAT COMMAND...
  "${@:3}" >"$1" 2>&1 || { tail -n 60 "$1" >&2; fail "$2 failed"; }
}

status=0
tools/release.sh >"$work/refusal" 2>&1 || status=$?
[ "$status" = 2 ] || fail "without firmware the release ended with status $status"
grep -q 'tools/release.sh /path/to/korvane-9.32.hex' "$work/refusal" || fail "the refusal does not say how to give the firmware"

echo "== the signing set-up: certificates, a time-stamp authority, a token"
. tests/release/signing_fixture.sh
mkdir -m 700 "$GNUPGHOME"
gpg --batch --passphrase '' --quick-generate-key "Korvane release test <release-test@korvane.example>" ed25519 sign 2d 2>/dev/null
key=$(gpg --batch --with-colons --list-secret-keys 2>/dev/null | awk -F: '$1 == "fpr" { print $10; exit }')

# osslsigncode, as tools/sign-exe.sh finds it, notes the process list each
# time it starts.
mkdir bin
printf '#!/bin/sh\nps -eo args >>%s/processes\nexec %s "$@"\n' "$PWD" "$(command -v osslsigncode)" >bin/osslsigncode
chmod +x bin/osslsigncode
cd - >/dev/null

# A copy of the working tree, without its history: the date is given.
copy_files() { # FOLDER
  mkdir -p "$1"
  git ls-files -z --cached --others --exclude-standard | xargs -0 cp --parents -t "$1"
}
# The release from scratch builds every preset, much of it on one core: it
# starts now, and the checks below run beside it on the other.
echo "== a release from scratch, without the test suites, started"
# A copy of the working tree with its history, which dates the release, in
# a deeper folder; a day over a year later by the clock (the commit's date
# must count), 14 hours east of UTC, Turkish (its own idea of upper and
# lower case) where installed, umask 077, and, as root, user nobody.
copy_files "$work/other/folder/further/down/src"
git clone --quiet --bare . "$work/other/folder/further/down/src/.git"
git -C "$work/other/folder/further/down/src/.git" config core.bare false
locale=$(locale -a | grep -m1 -E '^tr_TR\.utf-?8$' || echo C.UTF-8)
as_other_user=()
if [ "$(id -u)" = 0 ]; then
  chown -R nobody:nogroup "$work/other"
  chmod o+x "$work"
  as_other_user=(setpriv --reuid=nobody --regid=nogroup --init-groups)
else
  echo "(not root: the release from scratch runs as the same user)"
fi
(umask 077 && logged "$work/other.log" "the release from scratch" "${as_other_user[@]}" env HOME="$work/other" \
  TZ=KORV-14 LC_ALL="$locale" LANG="$locale" faketime -f '+400d' \
  "$work/other/folder/further/down/src/tools/release.sh" --placeholder --no-tests \
  --pkcs12 "$work/ca/signing.p12" --password-file "$work/ca/password" --ca-file "$work/ca/ca.pem") &
from_scratch=$!

echo "== the test gate"
copy_files "$work/gate/src"
mkdir "$work/gate/bin"
# cmake builds nothing but a small exe for the Windows preset, which the
# release signs, with its link map (and makes archives as cmake does); ctest notes each suite it is asked to
# run and fails the arm64 one; Wine "starts", so the Windows suite runs
# here too.
printf 'int main(void) { return 0; }\n' >"$work/gate/small.c"
(cd "$work/gate" && i686-w64-mingw32-gcc -c small.c && i686-w64-mingw32-gcc -o small.exe -Wl,-Map,small.map small.o)
# shellcheck disable=SC2016 # for the stand-in's own shell
printf '#!/bin/sh\ncase "$*" in
-E*) exec %s "$@" ;;
*--build*windows-i686*) mkdir -p "$2" && cp %s "$2/korvane_updater.exe" && cp %s "$2/korvane_updater.map" ;;
esac\n' "$(command -v cmake)" "$work/gate/small.exe" "$work/gate/small.map" >"$work/gate/bin/cmake"
# shellcheck disable=SC2016
printf '#!/bin/sh\necho "$*" >>"%s"\ncase "$*" in *linux-arm64*) [ -n "$GATE_PASSES" ] || exit 1 ;; esac\n' \
  "$work/gate/suites" >"$work/gate/bin/ctest"
printf '#!/bin/sh\necho wine-stand-in\n' >"$work/gate/bin/wine"
chmod +x "$work/gate/bin/"*
# A release stopped by a failing suite (signed with a PKCS#12 file), and
# one whose suites pass but that stops after the Windows zip is made, with
# no Linux files to package (signed by a sign command of the test's own,
# with the token, and time-stamped): no dist/, and nowhere in build/release
# a zip or an exe but the built one, unsigned.
gate_signing=(--pkcs12 "$work/ca/signing.p12" --password-file "$work/ca/password")
signer="CN = Korvane release test signing"
for stop in suite packages; do
  if [ $stop = packages ]; then
    gate_signing=(--sign-command "$work/ca/sign-with-token" --cert "$work/ca/token.pem" --cert-chain "$work/ca/intermediate.pem"
      --timestamp-url "$tsa")
    signer="CN = Korvane release test token, time-stamped by $tsa"
  fi
  status=0
  (cd "$work/gate/src" && PATH="$work/gate/bin:$PATH" SOURCE_DATE_EPOCH=0 GATE_PASSES=${stop#suite} tools/release.sh \
    --placeholder "${gate_signing[@]}" --ca-file "$work/ca/ca.pem") >"$work/gate/log" 2>&1 || status=$?
  [ "$status" != 0 ] || fail "the release did not stop: $(cat "$work/gate/log")"
  [ ! -e "$work/gate/src/dist" ] || fail "a stopped release left dist/ behind"
  grep -q "signed as $signer" "$work/gate/src/build/release/signing/sign-exe.log" ||
    fail "the release did not sign the exe before its tests: $(cat "$work/gate/log")"
  left=$(cd "$work/gate/src/build/release" && find . \( -name '*.zip' -o -name '*.exe*' \) ! -path ./windows-i686/korvane_updater.exe)
  { [ -z "$left" ] && cmp -s "$work/gate/small.exe" "$work/gate/src/build/release/windows-i686/korvane_updater.exe"; } ||
    fail "a release stopped at its $stop left a signed exe behind: ${left:-the built exe changed}"
  if [ $stop = suite ]; then
    suites=$(sed -E 's|.*--test-dir [^ ]*/([a-z0-9-]+) (.*)|\1 \2|' "$work/gate/suites")
    [ "$suites" = "$(printf '%s --output-on-failure --no-tests=error -LE vm\n' windows-i686 linux linux-arm64)" ] ||
      fail "the release ran these suites before it stopped: $suites"
  else
    grep -q 'linux/package/static/korvane-updater' "$work/gate/log" ||
      fail "the release did not stop at the Linux files: $(cat "$work/gate/log")"
  fi
done
echo "the release runs each suite and stops at a failing one; stopped, there or after the Windows zip, it leaves no dist/ and no signed exe"

echo "== the release signed through PKCS#11"
logged "$work/release.log" "the signed release" env PATH="$work/ca/bin:$PATH" tools/release.sh --placeholder --builds "$builds" \
  --pkcs11-module "$module" --pkcs11-key "$token_key" --pkcs11-cert "$token_key;type=cert" \
  --cert-chain "$work/ca/intermediate.pem" --pin-file <(cat "$work/ca/pin") --ca-file "$work/ca/ca.pem" \
  --timestamp-url "$tsa" --gpg-key "$key"
grep -q 'TEST RELEASE' "$work/release.log" || fail "a test release does not say so"
grep -q 'Windows exe: signed through PKCS#11 .*, as CN = Korvane release test token, time-stamped' "$work/release.log" ||
  fail "the release does not say the exe is signed through PKCS#11 and time-stamped"
grep -q 'osslsigncode sign -pkcs11module' "$work/ca/processes" || fail "no process list was taken while signing"
! grep -rqF "$pin" "$work/ca/processes" "$work/release.log" build/release dist || fail "the PIN is on a command line, in the output or in a file"
cp -a dist "$work/signed"

release=korvane-updater-9.32-placeholder
sums=dist/$release-SHA256SUMS
(cd dist && sha256sum --quiet -c "$(basename "$sums")") || fail "the release checksums"
[ "$(ls dist)" = "$(printf '%s\n' "$release"-{SHA256SUMS,SHA256SUMS.asc,linux-{aarch64,armhf,x86_64}.tar.gz,web.zip,windows-x86.zip} \
  korvane-updater_9.32~placeholder_{amd64,arm64,armhf}.deb)" ] || fail "release files: $(ls dist)"
gpg --batch --verify "$sums.asc" "$sums" 2>/dev/null || fail "the checksums' signature does not verify"
{ printf x && tail -c +2 "$sums"; } >"$work/tampered"
! gpg --batch --verify "$sums.asc" "$work/tampered" 2>/dev/null || fail "the signature verifies a changed checksum file"

# NOTICES MAP: each third-party library in the link map (an absolute path
# on any line that names a member of it) is named in the notices.
notices_name_every_library() {
  local library
  while read -r library; do
    grep -q "^$library, from " "$1" || fail "$1 does not name $library, linked from $2"
  done < <(grep -oE '(^|[[:space:]])/[^ ()]+\.a\(' "$2" | sed 's|.*/||; s|($||' | sort -u)
}

echo "== the Windows zip"
python3 -m zipfile -e "dist/$release-windows-x86.zip" "$work/zip"
folder="$work/zip/$release-windows-x86"
[ "$(cd "$folder" && ls)" = "$(printf 'README.txt\nSHA256SUMS\nTHIRD-PARTY-NOTICES.txt\nkorvane_updater.exe')" ] ||
  fail "zip contents: $(ls -R "$work/zip")"
(cd "$folder" && sha256sum --quiet -c SHA256SUMS) || fail "the zip's SHA256SUMS"
for text in README.txt THIRD-PARTY-NOTICES.txt; do
  [ "$(grep -cv $'\r$' "$folder/$text")" = 0 ] || fail "$text has lines without CRLF"
done
notices_name_every_library "$folder/THIRD-PARTY-NOTICES.txt" build/release/windows-i686/korvane_updater.map
osslsigncode verify -CAfile "$work/ca/ca.pem" -TSA-CAfile "$work/ca/ca.pem" -in "$folder/korvane_updater.exe" \
  >"$work/verify" 2>&1 || { cat "$work/verify" >&2; fail "the signature does not verify"; }
# verify succeeds even when only the time stamp fails, so its own line counts.
for line in 'Signature verification: ok' 'Timestamp Server Signature verification: ok'; do
  grep -qx "$line" "$work/verify" || { cat "$work/verify" >&2; fail "no \"$line\""; }
done
grep -E 'Timestamp time|timestamped|verification: ok' "$work/verify"
osslsigncode remove-signature -in "$folder/korvane_updater.exe" -out "$work/unsigned.exe" >/dev/null
cmp -s "$work/unsigned.exe" build/release/windows-i686/korvane_updater.exe || fail "the signed exe is not the one built"

echo "== the Linux archives"
for build in linux:x86_64:X86-64 linux-arm64:aarch64:AArch64 linux-armhf:armhf:ARM; do
  IFS=: read -r preset cpu machine <<<"$build"
  name="$release-linux-$cpu"
  listing=$(tar -tvzf "dist/$name.tar.gz" | awk '{ print $1, $2, $6 }')
  expected="drwxr-xr-x 0/0 $name/
-rw-r--r-- 0/0 $name/70-korvane-bootloader.rules
-rw-r--r-- 0/0 $name/README.txt
-rw-r--r-- 0/0 $name/THIRD-PARTY-NOTICES.txt
-rwxr-xr-x 0/0 $name/korvane-updater
-rw-r--r-- 0/0 $name/korvane-updater.1"
  [ "$listing" = "$expected" ] || fail "$name.tar.gz holds: $listing"
  tar -xzf "dist/$name.tar.gz" -C "$work"
  readelf -h "$work/$name/korvane-updater" | grep -q "Machine: .*$machine" || fail "$name: not a $machine file"
  ! readelf -l "$work/$name/korvane-updater" | grep -q INTERP || fail "$name: the updater is not static"
  notices=$work/$name/THIRD-PARTY-NOTICES.txt
  notices_name_every_library "$notices" "build/release/$preset/korvane_updater_static.map"
  # Linked against musl: nothing in the link map comes from a glibc package.
  grep -q '^libc\.a, from musl-dev' "$notices" || fail "$name: musl's libc.a is not named in its notices"
  ! grep '^[^ ]*, from libc6' "$notices" || fail "$name: glibc files in its link map (above)"
done

echo "== the Debian packages"
for cpu in amd64 arm64 armhf; do
  deb="dist/korvane-updater_9.32~placeholder_$cpu.deb"
  [ "$(dpkg-deb -f "$deb" Package Version Architecture | tr '\n' ' ')" = \
    "Package: korvane-updater Version: 9.32~placeholder Architecture: $cpu " ] || fail "control fields: $(dpkg-deb -f "$deb")"
  dpkg-deb -f "$deb" Depends | grep -q libc6 || fail "$deb: no dependency on the C library"
  files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6}')
  expected="./usr/bin/korvane-updater
./usr/lib/udev/rules.d/70-korvane-bootloader.rules
./usr/share/doc/korvane-updater/changelog.gz
./usr/share/doc/korvane-updater/copyright
./usr/share/lintian/overrides/korvane-updater
./usr/share/man/man1/korvane-updater.1.gz"
  [ "$files" = "$expected" ] || fail "$deb holds: $files"
  lintian --fail-on error,warning "$deb" >"$work/lintian" 2>&1 || { cat "$work/lintian" >&2; fail "lintian on $deb"; }
done
deb=dist/korvane-updater_9.32~placeholder_amd64.deb
root="$work/root"
mkdir -p "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/info"
touch "$root/var/lib/dpkg/status"
# The throw-away root holds no C library package: the dependency is the host's.
dpkg --root="$root" --force-depends -i "$deb" >"$work/dpkg.log" 2>&1 || fail "dpkg could not install the package: $(cat "$work/dpkg.log")"
[ -x "$root/usr/bin/korvane-updater" ] || fail "not installed"
run_status=0
faketime -f '+0 x1000' "$root/usr/bin/korvane-updater" >"$work/run.out" 2>&1 || run_status=$?
echo "== the page's zip"
python3 -m zipfile -e "dist/$release-web.zip" "$work/web-zip"
folder="$work/web-zip/$release-web"
[ "$(find "$folder" -mindepth 1 -printf '%f\n' | LC_ALL=C sort)" = "$( (find build/release/web/page -mindepth 1 -printf '%f\n' &&
  printf '%s\n' README.txt THIRD-PARTY-NOTICES.txt) | LC_ALL=C sort)" ] || fail "the page's zip holds: $(ls -R "$work/web-zip")"
# The program's files under the names index.html gives them, with a hash.
grep -o '[a-z_]*\.[0-9a-f]\{12\}\.[a-z]*' "$folder/index.html" | while read -r name; do
  [ -f "$folder/$name" ] || fail "the page's zip lacks $name, which its index.html names"
done
for file in build/release/web/page/*; do
  cmp -s "$file" "$folder/$(basename "$file")" || fail "the page's zip holds another $(basename "$file") than the build's"
done
notices_name_every_library "$folder/THIRD-PARTY-NOTICES.txt" build/release/web/korvane_updater.map

{ [ "$run_status" = 1 ] && grep -q 'Korvane_Updater with firmware version 9.32' "$work/run.out"; } ||
  fail "the installed updater (status $run_status): $(cat "$work/run.out")"
dpkg --root="$root" -r korvane-updater >/dev/null || fail "dpkg could not remove the package"
{ [ ! -e "$root/usr/bin/korvane-updater" ] && [ ! -e "$root/usr/lib/udev/rules.d/70-korvane-bootloader.rules" ]; } ||
  fail "files left after removal"

echo "== reproducible: the release from scratch and the signed one of the test command's builds"
wait "$from_scratch" || exit 1
grep -q 'signature carries NO time stamp' "$work/other.log" || fail "a release without a time stamp does not say so"
signed=$work/signed other=$work/other/folder/further/down/src/dist
# All the same but for the exe's signature: the zips' other members and
# their metadata, the exes without their signatures, and every other file.
if ! diff -r -x '*.zip' -x '*-SHA256SUMS*' "$signed" "$other" >/dev/null; then
  diffoscope --text - --exclude-directory-metadata=yes -x '*.zip' -x '*.asc' "$signed" "$other" >&2 || true
  fail "two releases of one commit differ (diffoscope's report above)"
fi
python3 - "$signed" "$other" <<'PY' || fail "the two releases' zips differ in more than the exe's signature"
import os, sys, zipfile
def entries(path):
    with zipfile.ZipFile(path) as archive:
        for entry in archive.infolist():
            data = archive.read(entry)
            if entry.filename.endswith(".exe"):
                data = None
            elif entry.filename.endswith("/SHA256SUMS"):
                data = [line for line in data.splitlines() if not line.endswith(b".exe")]
            yield entry.filename, entry.date_time, entry.external_attr, entry.create_system, entry.compress_type, data
for name in sorted(n for n in os.listdir(sys.argv[1]) if n.endswith(".zip")):
    one, other = (list(entries(os.path.join(folder, name))) for folder in sys.argv[1:])
    if one != other:
        names = {a[0] for a in one} ^ {b[0] for b in other} | {a[0] for a, b in zip(one, other) if a != b}
        sys.exit(f"{name}: differ: " + " ".join(sorted(names)))
PY
python3 -m zipfile -e "$other/$release-windows-x86.zip" "$work/other-zip"
osslsigncode remove-signature -in "$work/other-zip/$release-windows-x86/korvane_updater.exe" -out "$work/other.exe" >/dev/null
cmp -s "$work/other.exe" "$work/unsigned.exe" || fail "the exe of the release from scratch without its signature is not the built one"
(cd "$other" && sha256sum -- *.*)

echo "release test passed"
