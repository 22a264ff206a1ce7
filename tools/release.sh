#!/usr/bin/env bash
# Makes a release of the updater with the given firmware embedded:
#
#   tools/release.sh FIRMWARE.hex [OPTIONS]
#   tools/release.sh --placeholder [OPTIONS]
#
# Signing the Windows exe (Authenticode, SHA-256) by tools/sign-exe.sh, with
# its options, passed on as they are (see that script):
#   --pkcs11-module PATH --pkcs11-key URI --pkcs11-cert URI|FILE --pin-file FILE
#     [--cert-chain FILE]   with a key held by a PKCS#11 token or HSM
#   --sign-command CMD --cert FILE [--cert-chain FILE]
#                           with a command that signs with that certificate
#   --pkcs12 FILE --password-file FILE
#                           with a certificate and key in a PKCS#12 file
#   --timestamp-url URL  --ca-file FILE  --no-revocation-check
# Every signature in the signed exe is checked: made by the certificate
# given, verifying, its time stamps too (one required when a service was
# given), over exactly the exe that was built and tested. The signed exe is kept only while the
# release goes on: a release that stops leaves none behind, nor a folder or
# zip that holds it. A PIN file is read once: --pin-file <(COMMAND) works.
#
#   --gpg-key KEYID         sign the checksum file (OpenPGP, with the key
#                           from the user's GNUPGHOME)
#   --no-tests              skip the test suites; only for the release
#                           test's comparing runs
#   --builds DIR            package the presets already built and tested in
#                           DIR/PRESET (the test command's), building nothing
#                           and running no tests; for the release test
#
# Builds every platform from scratch with the firmware built in, the Windows
# exe first, signed as soon as it is built so that a wrong PIN shows in
# minutes; runs their tests (all but the virtual-machine ones; a failing
# suite stops the release), and puts the release into dist/, which it
# empties first and writes only once everything is made:
#   korvane-updater-9.32-windows-x86.zip          the exe, README.txt,
#                                                 THIRD-PARTY-NOTICES.txt, SHA256SUMS
#   korvane-updater-9.32-linux-ARCH.tar.gz        the static file, its udev rule, man page,
#     (ARCH: x86_64, aarch64, armhf)              README.txt, THIRD-PARTY-NOTICES.txt
#   korvane-updater_9.32_ARCH.deb                 /usr/bin/korvane-updater, udev rule, man page
#     (ARCH: amd64, arm64, armhf)
#   korvane-updater-9.32-web.zip                  the browser page: its files, the udev rule,
#                                                 README.txt, THIRD-PARTY-NOTICES.txt
#   korvane-updater-9.32-SHA256SUMS               the checksums of all of them
#   korvane-updater-9.32-SHA256SUMS.asc           its signature, with --gpg-key
# Without a signing key the exe is unsigned and the release says so.
# --placeholder makes a test release of the placeholder build, whose file
# names say "placeholder"; it must never reach a user.
#
# The same commit and firmware give the same bytes (but for the exe's
# signature) whatever the folder, clock, time zone, locale, umask or user:
# every date is the commit's (SOURCE_DATE_EPOCH), and the archives get fixed
# owners, modes, times and order.
set -euo pipefail
# Sorting and names that do not depend on the caller's language.
export LC_ALL=C

usage() {
  cat >&2 <<'TEXT'
usage: tools/release.sh FIRMWARE.hex|--placeholder
         [--pkcs11-module PATH --pkcs11-key URI --pkcs11-cert URI|FILE --pin-file FILE [--cert-chain FILE]
          | --sign-command CMD --cert FILE [--cert-chain FILE] | --pkcs12 FILE --password-file FILE]
         [--timestamp-url URL] [--ca-file FILE] [--no-revocation-check] [--gpg-key KEYID] [--no-tests | --builds DIR]
TEXT
  exit 2
}
refuse() {
  echo "tools/release.sh: $*" >&2
  exit 2
}
# NAME as an absolute path from the caller's folder, into $path; a name
# with a line break is refused (a command substitution drops a trailing
# one, naming another file).
absolute() { # NAME
  [[ $1 != *$'\n'* ]] || refuse "a name with a line break is refused: $(printf '%q' "$1")"
  path=$(realpath -ms -- "$1")
}

# The signing options go to tools/sign-exe.sh as they are, with files named
# from the caller's folder; the release then works from the repository's
# root.
firmware=""
placeholder=no
sign_options=() how_signed=""
gpg_key=""
tests=yes
builds=""
while [ $# -gt 0 ]; do
  case $1 in
  --placeholder) placeholder=yes ;;
  --pkcs11-module | --pin-file | --cert-chain | --cert | --pkcs12 | --password-file | --ca-file)
    [ $# -ge 2 ] || usage
    absolute "$2"
    sign_options+=("$1" "$path")
    [ "$1" != --pkcs12 ] || how_signed="with $(basename "$2")"
    shift
    ;;
  --pkcs11-key) [ $# -ge 2 ] || usage; sign_options+=("$1" "$2"); how_signed="through PKCS#11 with $2"; shift ;;
  --pkcs11-cert)
    [ $# -ge 2 ] || usage
    path=$2
    [[ $2 == pkcs11:* ]] || absolute "$2"
    sign_options+=("$1" "$path")
    shift
    ;;
  # A program named with a folder is found from the caller's folder, one
  # named alone on the PATH.
  --sign-command)
    [ $# -ge 2 ] || usage
    path=$2
    [[ $2 != */* ]] || absolute "$2"
    sign_options+=("$1" "$path") how_signed="by $path"
    shift
    ;;
  --timestamp-url) [ $# -ge 2 ] || usage; sign_options+=("$1" "$2"); shift ;;
  --no-revocation-check) sign_options+=("$1") ;;
  --builds) [ $# -ge 2 ] || usage; absolute "$2"; builds=$path tests=no; shift ;;
  --gpg-key) [ $# -ge 2 ] || usage; gpg_key=$2; shift ;;
  --no-tests) tests=no ;;
  -*) usage ;;
  *) [ -z "$firmware" ] || usage; absolute "$1"; firmware=$path ;;
  esac
  shift
done
here=$(cd "$(dirname "$0")" && pwd)
cd "$here/.."
if [ -z "$firmware" ] && [ "$placeholder" = no ]; then
  cat >&2 <<'TEXT'
tools/release.sh: no firmware given, so there is nothing to release.
Give the Intel HEX file of the Korvane firmware 9.32:
    tools/release.sh /path/to/korvane-9.32.hex
(tools/release.sh --placeholder makes a test release of the placeholder
build, which must never reach a user.)
TEXT
  exit 2
fi
if [ -n "$firmware" ] && [ "$placeholder" = yes ]; then usage; fi
if [ -n "$firmware" ] && [ ! -f "$firmware" ]; then refuse "$firmware: no such file"; fi

# The signing options checked before the long build (tools/sign-exe.sh says
# what is wrong; a PIN file that is a pipe is left for the signing to read).
# A test release may be signed with a self-signed certificate.
signing=no
if [ ${#sign_options[@]} -gt 0 ]; then
  [ "$placeholder" = no ] || sign_options+=(--test-certificate)
  reason=$(tools/sign-exe.sh "${sign_options[@]}" --check-options 2>&1) || refuse "${reason#tools/sign-exe.sh: }"
  [ -z "$reason" ] || echo "$reason" >&2
  signing=yes
fi

tools/setup-debian.sh release

# Before the long build: the OpenPGP key must be there to sign with.
if [ -n "$gpg_key" ] && ! gpg --batch --list-secret-keys "$gpg_key" >/dev/null 2>&1; then
  refuse "no secret OpenPGP key \"$gpg_key\" in ${GNUPGHOME:-~/.gnupg}"
fi

# Every date in the release is the commit's, not the hour of the build.
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=$(git log -1 --format=%ct) ||
    refuse "not in a git checkout: set SOURCE_DATE_EPOCH to the date of the sources"
fi
export SOURCE_DATE_EPOCH

version=9.32
if [ "$placeholder" = yes ]; then
  release="korvane-updater-$version-placeholder"
  deb_version="$version~placeholder"
  firmware_option=()
else
  release="korvane-updater-$version"
  deb_version="$version"
  firmware_option=("-DKORVANE_FIRMWARE_HEX=$firmware")
fi
test_option=()
[ "$tests" = yes ] || test_option=(-DKORVANE_BUILD_TESTS=OFF)

build=build/release
dist=$PWD/dist
rm -rf "$build" "$dist"
# Linux presets: the CPU's name in the archive's name, and Debian's in the package's.
declare -A archive_cpu=([linux]=x86_64 [linux-arm64]=aarch64 [linux-armhf]=armhf)
declare -A debian_cpu=([linux]=amd64 [linux-arm64]=arm64 [linux-armhf]=armhf)
# Windows first: its exe is signed as soon as it is built. The page's tests
# use the native build's test programs, so it comes after linux.
presets=(windows-i686 linux linux-arm64 linux-armhf web)

# Signing, by tools/sign-exe.sh. A failure stops the release with the one
# line it says; the tools' own words are kept in build/release/signing/.
# The signed exe lives only as long as the release goes on: whatever stops
# the release removes it (and one still being written beside it), its
# staged copy and the zip, so that no signed exe that was not tested, or not
# released, is left behind.
built_exe=$build/windows-i686/korvane_updater.exe
signing_dir=$build/signing
signed_exe=$signing_dir/korvane_updater.exe
windows="$release-windows-x86"
released=no
trap '[ "$released" = yes ] || rm -rf "$signed_exe" "$signed_exe".* "$build/$windows" "$build/dist/$windows.zip"' EXIT
fail() {
  echo "tools/release.sh: $*; nothing was released" >&2
  exit 1
}
# Signs the built exe into $signed_exe, and notes the SHA-256 of both.
sign_exe() {
  local said
  mkdir -p "$signing_dir"
  said=$(tools/sign-exe.sh "${sign_options[@]}" --log-dir "$signing_dir" "$built_exe" "$signed_exe" 2>&1) ||
    fail "$(grep -v ': warning: ' <<<"$said" | sed 's|^tools/sign-exe.sh: ||')"
  rm -f "$signing_dir/sign-exe.log"
  (umask 077 && printf '%s\n' "$said" >"$signing_dir/sign-exe.log")
  grep ': warning: ' <<<"$said" >&2 || true
  signed_line=$(tail -n 1 <<<"$said")
  signed_sha256=${signed_line##*SHA-256 }
  built_sha256=$(sha256sum "$built_exe" | cut -d' ' -f1)
}

if [ -n "$builds" ]; then
  # Built and tested already: only their firmware and build type are checked.
  mkdir -p "$build"
  for preset in "${presets[@]}"; do
    cache="$builds/$preset/CMakeCache.txt"
    if [ "$(sed -n 's/^KORVANE_FIRMWARE_HEX:[A-Z]*=//p' "$cache" 2>/dev/null)" != "$firmware" ] ||
      ! grep -qx 'CMAKE_BUILD_TYPE:STRING=Release' "$cache"; then
      refuse "$builds/$preset is not a Release build of ${firmware:-the placeholder}"
    fi
    ln -s "$builds/$preset" "$build/$preset"
  done
  [ "$signing" = no ] || sign_exe
fi
for preset in "${presets[@]}"; do
  [ -z "$builds" ] || break
  echo "== $preset =="
  cmake --preset "$preset" -B "$build/$preset" "${firmware_option[@]}" "${test_option[@]}"
  cmake --build "$build/$preset"
  if [ "$preset" = windows-i686 ] && [ "$signing" = yes ]; then sign_exe; fi
  if [ "$tests" = yes ]; then
    # The virtual-machine tests take minutes each and need no second run
    # here: the test command runs them.
    run_tests=(ctest --test-dir "$build/$preset")
    [ "$preset" != windows-i686 ] || run_tests=(tools/windows-ctest.sh "$build/$preset")
    "${run_tests[@]}" --output-on-failure --no-tests=error -LE vm
  fi
done
# The tests ran on the exe that was signed.
if [ "$signing" = yes ] && [ "$(sha256sum "$built_exe" | cut -d' ' -f1)" != "$built_sha256" ]; then
  fail "the exe changed after it was signed"
fi

echo "== packages =="
# CPack gives the folders and the members of a package the modes the umask
# leaves, and the folders in the package would be made so on installing it.
umask 022
# Everything is made in the build folder and becomes dist/ only when whole.
out=$PWD/$build/dist
mkdir -p "$out"
# A tar.gz of FOLDER in the build folder whose bytes depend on the files'
# contents and the commit alone.
pack_tar() { # FOLDER
  tar -C "$build" --sort=name --format=gnu --owner=0 --group=0 --numeric-owner --mode=u+rw,go=u,go-w \
    --mtime="@$SOURCE_DATE_EPOCH" -cf - "$1" | gzip -9n >"$out/$1.tar.gz"
}

staging="$build/$windows"
mkdir -p "$staging"
exe="$staging/korvane_updater.exe"
if [ "$signing" = yes ]; then
  cp "$signed_exe" "$exe"
  signed=${signed_line%; SHA-256 *}
  signed="signed $how_signed, as ${signed#signed as }"
else
  cp "$built_exe" "$exe"
  signed="UNSIGNED: no signing key given (--pkcs11-module ..., --sign-command CMD or --pkcs12 FILE)"
fi
sed 's/$/\r/' tools/packaging/README-windows.txt >"$staging/README.txt"
tools/packaging/third-party-notices.sh korvane_updater.exe "$build/windows-i686/korvane_updater.map" | sed 's/$/\r/' >"$staging/THIRD-PARTY-NOTICES.txt"
# What ships is what was checked: the staged copy hashed again just before
# its checksum and the zip are made.
if [ "$signing" = yes ] && [ "$(sha256sum "$exe" | cut -d' ' -f1)" != "$signed_sha256" ]; then
  fail "the signed exe changed after it was checked (SHA-256 $signed_sha256 then)"
fi
(cd "$staging" && sha256sum korvane_updater.exe README.txt THIRD-PARTY-NOTICES.txt >SHA256SUMS)
(cd "$build" && cmake -E tar cf "$out/$windows.zip" --format=zip "$windows")
# Debian's normaliser gives the zip's entries a fixed order, the commit's
# time, and modes and owners that the umask and user do not change.
strip-nondeterminism --type zip --timestamp "$SOURCE_DATE_EPOCH" "$out/$windows.zip" >/dev/null

for preset in linux linux-arm64 linux-armhf; do
  linux="$release-linux-${archive_cpu[$preset]}"
  staging="$build/$linux"
  mkdir -p "$staging"
  cp "$build/$preset/package/static/korvane-updater" tools/udev/70-korvane-bootloader.rules \
    tools/packaging/korvane-updater.1 "$staging/"
  cp tools/packaging/README-linux.txt "$staging/README.txt"
  tools/packaging/third-party-notices.sh korvane-updater "$build/$preset/korvane_updater_static.map" >"$staging/THIRD-PARTY-NOTICES.txt"
  pack_tar "$linux"

  cpack -G DEB --config "$build/$preset/CPackConfig.cmake" -B "$build/deb-$preset" >/dev/null
  # CPack counts each folder's own size on disk into Installed-Size, and that
  # differs between filesystems (4 KiB on ext4, less on tmpfs). The field is
  # set as Debian's tools count it (each file's KiB, one per folder) and the
  # package made again by dpkg-deb, with the modes and owners it had.
  deb_file="korvane-updater_${deb_version}_${debian_cpu[$preset]}.deb"
  tree="$build/deb-$preset/tree"
  dpkg-deb -R "$build/deb-$preset/$deb_file" "$tree"
  chmod -R u+rwX,go=u,go-w "$tree"
  installed_size=$(cd "$tree" && find . -mindepth 1 -path ./DEBIAN -prune -o \( -type d -printf 'd\n' \) -o -printf '%s\n' |
    awk '{ kib += $1 == "d" ? 1 : int(($1 + 1023) / 1024) } END { print kib }')
  sed -i "s/^Installed-Size: .*/Installed-Size: $installed_size/" "$tree/DEBIAN/control"
  dpkg-deb --root-owner-group -Zgzip --build "$tree" "$out/$deb_file" >/dev/null
done

# The page: its folder as the build leaves it, ready for any static HTTPS
# host.
web="$release-web"
staging="$build/$web"
mkdir -p "$staging"
cp "$build/web/page/"* "$staging/"
cp tools/packaging/README-web.txt "$staging/README.txt"
tools/packaging/third-party-notices.sh "the Korvane Updater page" "$build/web/korvane_updater.map" \
  /usr/share/emscripten/src/preamble.js /usr/share/emscripten/src/library.js >"$staging/THIRD-PARTY-NOTICES.txt"
(cd "$build" && cmake -E tar cf "$out/$web.zip" --format=zip "$web")
strip-nondeterminism --type zip --timestamp "$SOURCE_DATE_EPOCH" "$out/$web.zip" >/dev/null

sums="$release-SHA256SUMS"
(cd "$out" && sha256sum -- * >"$sums")
if [ -n "$gpg_key" ]; then
  gpg --batch --yes --local-user "$gpg_key" --armor --detach-sign --output "$out/$sums.asc" "$out/$sums"
  gpg --batch --verify "$out/$sums.asc" "$out/$sums" 2>/dev/null
fi
mv "$out" "$dist"
released=yes

echo
echo "Release $version in dist/:"
sed 's/^/  /' "$dist/$sums"
echo "  $sums"
if [ -n "$gpg_key" ]; then
  echo "  $sums.asc: the checksums signed with OpenPGP key $gpg_key"
else
  echo "Checksums not signed: no OpenPGP key given (--gpg-key KEYID)"
fi
echo "Windows exe: $signed"
if [ "$placeholder" = yes ]; then
  echo "TEST RELEASE of the placeholder build: never give it to a user."
fi
if [ "$signing" = yes ] && [[ $signed != *", time-stamped"* ]]; then
  echo "The exe's signature carries NO time stamp: Windows will take it as invalid once the certificate expires (--timestamp-url URL)."
fi
