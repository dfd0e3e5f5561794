#!/usr/bin/env bash
# Builds what users install, into build/package/ (or $STATION_PACKAGE_DIR):
#   station_VERSION_ARCH.deb           the Debian package, checked with lintian
#   station-VERSION-windows-x64.zip    station.exe (stripped), README.txt and the .cmd helpers
#   station-VERSION-x64.msi            the same station.exe, with a README.txt of its own, as
#                                      a Windows Installer package, with the service
# for the station configuration in the environment (STATION_ADDRESS,
# INSTRUMENT_ADDRESS, INSTRUMENT_MAC, INSTRUMENT_NAME; the default build's
# where unset), as scripts/run.sh takes it. Installs what it needs: run it as
# root or through sudo. STATION_SKIP_WINDOWS=1 leaves out the zip, the
# package and the cross compiler and wixl they need.
# With SIGN_PKCS12 (a PKCS#12 file) and SIGN_PASSWORD_FILE (a file holding
# its password), and SIGN_TIMESTAMP_URL where wanted, station.exe, the
# installer's DLL and the .msi are signed (packaging/windows/sign.sh);
# without them they are built unsigned, and it says so.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh

windows=yes
[ "${STATION_SKIP_WINDOWS:-}" = 1 ] && windows=no
need_packages cmake g++ make debhelper dpkg-dev fakeroot lintian
[ "$windows" = yes ] && need_packages g++-mingw-w64-x86-64-posix zip wixl msitools osslsigncode
OUT=${STATION_PACKAGE_DIR:-build/package}
rm -rf "$OUT"
mkdir -p "$OUT"
mapfile -d '' config < <(station_config_args)
version=$(sed -n 's/^project(station VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)
[ -n "$version" ] || { echo "FAIL: no project version in CMakeLists.txt" >&2; exit 1; }

# A configure step first: it checks the configuration and says what is wrong.
cmake -S . -B "$OUT/check" -DBUILD_TESTING=OFF "${config[@]}" >/dev/null
# Another configuration than the default one is carried in the version.
project_version=$version
version=$version$(station_config_value "$OUT/check" STATION_CONFIG_TAG)

# The Debian package, from a copy of the sources: dpkg-buildpackage leaves
# its results beside the source folder.
src=$OUT/source/station-$version
mkdir -p "$src"
tar --exclude=./build --exclude=./.git -cf - . | tar -xf - -C "$src"
# Dated by the last commit, so that the same sources give the same package.
when=$(git log -1 --format=%ct 2>/dev/null || date +%s)
cat >"$src/debian/changelog" <<CHANGELOG
station ($version) unstable; urgency=medium

  * Release $version: the CMake project's version, and for a
    configuration other than the default one a digest of it.

 -- Station developers <station@example.org>  $(LC_ALL=C date -R -u -d "@$when")
CHANGELOG
if ! (cd "$src" && dpkg-buildpackage -us -uc -b) >"$OUT/deb-build.log" 2>&1; then
    tail -40 "$OUT/deb-build.log"
    echo "FAIL: the Debian package did not build (all of it in $OUT/deb-build.log)" >&2
    exit 1
fi
mv "$OUT"/source/station_"$version"_*.deb "$OUT/"
deb=$(ls "$OUT"/station_"$version"_*.deb)
# Any error or warning fails the build; an override carries its reason.
lintian --fail-on error,warning --display-info "$deb" || {
    echo "FAIL: lintian found errors or warnings in $deb" >&2
    exit 1
}

echo "$deb"
[ "$windows" = yes ] || exit 0

# The Windows zip: text files with Windows line ends.
cmake -S . -B "$OUT/windows" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake -DCMAKE_BUILD_TYPE=Release \
    -DBUILD_TESTING=OFF "${config[@]}" >/dev/null
cmake --build "$OUT/windows" --target station station_msi -j"$(build_jobs)" >/dev/null
zipdir=station-$project_version-windows-x64
mkdir -p "$OUT/$zipdir"
x86_64-w64-mingw32-strip -o "$OUT/$zipdir/station.exe" "$OUT/windows/station.exe"
x86_64-w64-mingw32-strip -o "$OUT/windows/station_msi.stripped.dll" "$OUT/windows/station_msi.dll"
# Signed before they are packed: the zip and the .msi carry the signed files.
if [ -n "${SIGN_PKCS12:-}" ]; then
    bash packaging/windows/sign.sh "$OUT/$zipdir/station.exe" "$OUT/windows/station_msi.stripped.dll"
else
    echo "UNSIGNED: no SIGN_PKCS12 given: station.exe, the installer's DLL and the .msi are built without a signature (SmartScreen warns of them, Smart App Control blocks them)" >&2
fi
crlf() { sed 's/\r*$/\r/' "$1" >"$2"; }
crlf "$OUT/windows/README.txt" "$OUT/$zipdir/README.txt"
for helper in packaging/windows/*.cmd; do
    crlf "$helper" "$OUT/$zipdir/$(basename "$helper")"
done
(cd "$OUT" && rm -f "$zipdir.zip" && zip -qrX "$zipdir.zip" "$zipdir")
echo "$OUT/$zipdir.zip"

# The Windows Installer package: the zip's station.exe, a README.txt of its
# own (the zip's names helpers the package does not install), and the
# custom actions that have that station.exe install the service.
msi=$OUT/station-$project_version-x64.msi
crlf "$OUT/windows/README-msi.txt" "$OUT/windows/README-msi.crlf.txt"
bash packaging/windows/build-msi.sh "$project_version" "$OUT/$zipdir/station.exe" \
    "$OUT/windows/station_msi.stripped.dll" "$OUT/windows/README-msi.crlf.txt" "$msi"
[ -z "${SIGN_PKCS12:-}" ] || bash packaging/windows/sign.sh "$msi"
echo "$msi"
