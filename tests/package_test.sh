#!/usr/bin/env bash
# The package as a user gets it: builds it with scripts/package.sh (lintian
# included) into a folder of the test's own, installs it for real, checks the
# capability, the man page and the service unit, runs the installed tool on
# the wire as a normal user, proves the service under a real systemd booted
# in a container, checks the Windows zip and runs its loop under Wine; the
# package is purged again on every exit.
#   package_test.sh BUILD_DIR     (BUILD_DIR holds station and instrument_sim)
# Needs root; without it the test reports itself skipped (77), except in CI.
# A station package that is already installed is the user's: the test then
# stops before doing anything (77; in CI, a failure).
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/.." && pwd)
BUILD=$(cd "$1" && pwd)
WORK=$(mktemp -d)
failures=0
checks=0

if [ "$(id -u)" -ne 0 ]; then
    [ "${CI:-}" = true ] && { echo "FAIL: the package test needs root, and CI must run it"; exit 1; }
    echo "SKIPPED: the package test installs the package: run it as root"
    exit 77
fi

installed=$(dpkg-query -W -f='${db:Status-Abbrev}' station 2>/dev/null || true)
if [ -n "$installed" ] && [ "${installed:1:1}" != n ]; then
    why="a station package is on this machine (dpkg status '${installed% }'): it is not the test's to purge, nor its enabled service to stop. Remove it (apt purge station), or run the tests on another machine"
    [ "${CI:-}" = true ] && { echo "FAIL: $why"; exit 1; }
    echo "SKIPPED: $why"
    exit 77
fi

we_installed=no
# The package makes the group station, and a purge keeps it, as system groups
# are kept: the test removes it again unless it was there before.
group_was_there=no
getent group station >/dev/null && group_was_there=yes
cleanup() {
    [ "$we_installed" = no ] || dpkg --purge station >/dev/null 2>&1 || true
    [ "$group_was_there" = yes ] || ! getent group station >/dev/null || groupdel station
    rm -rf "$WORK"
}
trap cleanup EXIT

check() {
    local what=$1
    shift
    checks=$((checks + 1))
    if "$@" >"$WORK/check.log" 2>&1; then
        echo "ok: $what"
    else
        echo "FAIL: $what"
        sed 's/^/    /' "$WORK/check.log"
        failures=$((failures + 1))
    fi
}

# The default build's package: the environment's configuration is not the
# tests'. Never into build/package/, which holds what the user built.
# Signed with a certificate of the test's own making, as a release is
# signed with the project's.
mkdir "$WORK/signer"
printf 'a test password' >"$WORK/signer/password"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=station package test" \
    -addext "keyUsage=critical,digitalSignature" -addext "extendedKeyUsage=codeSigning" \
    -keyout "$WORK/signer/key.pem" -out "$WORK/signer/cert.pem" >/dev/null 2>&1
openssl pkcs12 -export -inkey "$WORK/signer/key.pem" -in "$WORK/signer/cert.pem" \
    -passout "file:$WORK/signer/password" -out "$WORK/signer/signer.p12"
env -u STATION_ADDRESS -u INSTRUMENT_ADDRESS -u INSTRUMENT_MAC -u INSTRUMENT_NAME -u SIGN_TIMESTAMP_URL \
    STATION_PACKAGE_DIR="$WORK/package" SIGN_PKCS12="$WORK/signer/signer.p12" SIGN_PASSWORD_FILE="$WORK/signer/password" \
    bash "$ROOT/scripts/package.sh" >"$WORK/package.log" 2>&1 || { cat "$WORK/package.log"; exit 1; }
grep -E "^(E|W|I|N): " "$WORK/package.log" | sed "s/^/lintian: /" || echo "lintian: no tag (the overrides in debian/ carry their reasons)"
version=$(sed -n 's/^project(station VERSION \([0-9.]*\) .*/\1/p' "$ROOT/CMakeLists.txt")
deb=$(ls "$WORK"/package/station_"$version"_*.deb)
echo "built $(basename "$deb")"

we_installed=yes
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$deb" >"$WORK/install.log" 2>&1 ||
    { cat "$WORK/install.log"; exit 1; }

check "the package's version is the CMake project's ($version)" \
    test "$(dpkg-query -W -f='${Version}' station)" = "$version"
check "the binary is hardened: PIE, full RELRO, immediate binding, stack protector, fortify" sh -c '
    readelf -h /usr/bin/station | grep -q "Type: *DYN" &&
    readelf -l /usr/bin/station | grep -q GNU_RELRO &&
    readelf -d /usr/bin/station | grep -q "FLAGS.*BIND_NOW" &&
    readelf --dyn-syms -W /usr/bin/station | grep -q __stack_chk_fail &&
    readelf --dyn-syms -W /usr/bin/station | grep -q "__[a-z]*printf_chk"'
check "the group station is a system group" sh -c 'gid=$(getent group station | cut -d: -f3) && [ "$gid" -lt 1000 ]'
check "only root and the group station may run it: root:station 0750, as a statoverride" sh -c '
    test "$(dpkg-statoverride --list /usr/bin/station)" = "root station 750 /usr/bin/station" &&
    test "$(stat -c "%U:%G %a" /usr/bin/station)" = "root:station 750"'
check "the install gave the binary cap_net_bind_service, after its owner" sh -c 'getcap /usr/bin/station | grep -q "cap_net_bind_service=ep"'
check "the options and the lab's table are conffiles, the table holding comments only" sh -c '
    test "$(dpkg-query -W -f="\${Conffiles}" station | awk "{ print \$1 }" | sort | tr "\n" " ")" = "/etc/default/station /etc/station/instruments " &&
    test "$(stat -c "%U:%G %a" /etc/station/instruments)" = "root:root 644" &&
    ! grep -qvE "^(#|\$)" /etc/station/instruments'
check "station-status is for any user: root:root 0755, and holds no capability" sh -c '
    test "$(stat -c "%U:%G %a" /usr/bin/station-status)" = "root:root 755" && test -z "$(getcap /usr/bin/station-status)"'
check "an ordinary user reads a lab's status with station-status" sh -c '
    cp "$1" "$2/status.json" && chmod 644 "$2/status.json" && chmod 755 "$2" &&
    out=$(setpriv --reuid=nobody --regid=nogroup --clear-groups station-status --status-file "$2/status.json"); status=$?
    test "$status" = 1 && printf "%s\n" "$out" | grep -q "^station: no lab is running: process 4242" &&
    printf "%s\n" "$out" | grep -q "^instr1 00:01:E6:02:E4:51 10.1.1.101: served by BOOTP"' sh "$ROOT/tests/golden/status.json" "$WORK"
check "station-status has its man page" test "$(man -w station-status)" = /usr/share/man/man1/station-status.1.gz
check "the service's main process is installed, executable by all" \
    test "$(stat -c "%U:%G %a" /usr/libexec/station/station-service)" = "root:root 755"
check "the man page is installed in section 8" test "$(man -w station)" = /usr/share/man/man8/station.8.gz
check "man --warnings reports nothing" sh -c 'test -z "$(LC_ALL=C.UTF-8 man --warnings station 2>&1 >/dev/null)"'
check "mandoc -T lint reports nothing" sh -c 'zcat /usr/share/man/man8/station.8.gz | mandoc -T lint'
check "the man page shows the built-in configuration" sh -c '
    MANWIDTH=100 man station 2>/dev/null | grep -Eq "INSTRUMENT_MAC\) +00:01:E6:02:E4:51" &&
    MANWIDTH=100 man station 2>/dev/null | grep -Eq "STATION_ADDRESS\) +10.1.1.100"'
check "the service is installed, not enabled" sh -c '
    test -f /lib/systemd/system/station.service &&
    test "$(systemctl is-enabled station.service 2>/dev/null)" = disabled'
check "systemd-analyze verify is clean" sh -c 'out=$(systemd-analyze verify /lib/systemd/system/station.service 2>&1) && test -z "$out" || { echo "$out"; false; }'
exposure=$(systemd-analyze security --offline=true --no-pager /lib/systemd/system/station.service |
    sed -n 's/.*Overall exposure level for station.service: \([0-9.]*\).*/\1/p')
echo "service exposure (systemd-analyze security --offline=true): $exposure"
# 1.4 but for adjtimex, which the service calls to read whether the clock is
# synchronised, and which systemd-analyze counts as setting it three times.
check "the service's exposure is 2.0 or less" awk -v e="$exposure" 'BEGIN { exit !(e != "" && e <= 2.0) }'

# Where the capability cannot be set, the install still succeeds and says how
# to run the tool. The group and the statoverride are in place already, so
# the postinst's own calls for them change nothing here.
mkdir -p "$WORK/no-setcap" "$WORK/failing-setcap" "$WORK/postinst-tools"
printf '#!/bin/sh\necho "Operation not supported" >&2\nexit 1\n' >"$WORK/failing-setcap/setcap"
chmod 755 "$WORK/failing-setcap/setcap"
ln -s "$(command -v addgroup)" "$(command -v dpkg-statoverride)" "$WORK/postinst-tools/"
for bin in no-setcap failing-setcap; do
    check "postinst with $bin: succeeds and says how to run it" sh -c '
        PATH=$1:$4 /bin/sh "$2" configure 2>"$3" &&
        grep -q "could not be given the capability" "$3" &&
        grep -q "run it as root, or through the service: systemctl enable --now station.service" "$3"' \
        sh "$WORK/$bin" "$ROOT/debian/station.postinst" "$WORK/$bin.err" "$WORK/postinst-tools"
done
check "the postinst left the owner, the mode and the capability as they were" sh -c '
    test "$(stat -c "%U:%G %a" /usr/bin/station)" = "root:station 750" &&
    getcap /usr/bin/station | grep -q "cap_net_bind_service=ep"'

check "wire: installed_user" env STATION_BINARY=/usr/bin/station bash "$HERE/wire/scenarios.sh" "$BUILD" installed_user
check "wire: the README's Debian quick start, line by line" \
    env STATION_BINARY=/usr/bin/station bash "$HERE/wire/scenarios.sh" "$BUILD" installed_quick_start
sed 's/^/    /' "$WORK/check.log"
if command -v systemd-nspawn >/dev/null && command -v debootstrap >/dev/null; then
    check "wire: the service under a real systemd" env STATION_DEB="$deb" \
        bash "$HERE/wire/scenarios.sh" "$BUILD" systemd_service
    sed 's/^/    /' "$WORK/check.log"
elif [ "${CI:-}" = true ]; then
    check "systemd-nspawn and debootstrap are here to boot the service's systemd" false
else
    echo "(no systemd-nspawn or debootstrap: the service is not proven under systemd here)"
fi

# A package built for another instrument installs over the default one, and
# says which configuration it serves.
env -u STATION_ADDRESS STATION_PACKAGE_DIR="$WORK/other-package" STATION_SKIP_WINDOWS=1 \
    INSTRUMENT_ADDRESS=10.1.1.20 INSTRUMENT_MAC=00-1B-44-11-3A-B7 INSTRUMENT_NAME=lab-07 \
    bash "$ROOT/scripts/package.sh" >"$WORK/other-package.log" 2>&1 || { cat "$WORK/other-package.log"; exit 1; }
other_version=$version+cfg.f056e6bc  # a digest of the configuration
check "the other instrument's package is named by its configuration" \
    test -f "$WORK/other-package/station_${other_version}_amd64.deb"
check "it installs over the default one" env DEBIAN_FRONTEND=noninteractive \
    apt-get install -y -qq "$WORK/other-package/station_${other_version}_amd64.deb"
check "dpkg -s shows its version and configuration" sh -c '
    dpkg -s station | grep -qx "Version: $1" &&
    dpkg -s station | grep -qx " station address 10.1.1.100, instrument address 10.1.1.20," &&
    dpkg -s station | grep -qx " hardware address 00:1B:44:11:3A:B7, host name lab-07."' sh "$other_version"
check "man 8 station shows its configuration" sh -c '
    MANWIDTH=100 man station 2>/dev/null | grep -Eq "INSTRUMENT_MAC\) +00.1B.44.11.3A.B7" &&
    MANWIDTH=100 man station 2>/dev/null | grep -Eq "INSTRUMENT_ADDRESS\) +10.1.1.20\b"'
check "station --version shows it" sh -c '/usr/bin/station --version | grep -qx "  instrument MAC      00:1B:44:11:3A:B7"'
check "the default package installs over it again" env DEBIAN_FRONTEND=noninteractive \
    apt-get install -y -qq --allow-downgrades "$deb"
check "an upgrade keeps the owner, the mode and the capability" sh -c '
    test "$(stat -c "%U:%G %a" /usr/bin/station)" = "root:station 750" &&
    getcap /usr/bin/station | grep -q "cap_net_bind_service=ep"'
check "a purge removes the statoverride and the files" sh -c '
    dpkg --purge station >/dev/null &&
    test -z "$(dpkg-statoverride --list /usr/bin/station)" &&
    test ! -e /usr/bin/station && test ! -e /usr/libexec/station'
we_installed=no

# The Windows zip.
zip=$WORK/package/station-$version-windows-x64.zip
if [ -f "$zip" ]; then
    unzip -q "$zip" -d "$WORK/zip"
    dir=$WORK/zip/station-$version-windows-x64
    check "the zip holds station.exe, README.txt and the four helpers" test "$(cd "$dir" && ls | tr '\n' ' ')" = \
        "README.txt add-firewall-rule.cmd install-service.cmd serve-forever.cmd station.exe uninstall-service.cmd "
    check "station.exe is a stripped PE32+ console program with its version resource, needing only system DLLs" \
        sh "$HERE/windows_exe_check.sh" "$dir/station.exe" stripped
    for text in README.txt add-firewall-rule.cmd install-service.cmd serve-forever.cmd uninstall-service.cmd; do
        check "$text has CR LF line ends, every one" sh -c \
            'test "$(tr -cd "\n" <"$1" | wc -c)" -gt 0 && test "$(grep -c "$(printf "\r")\$" "$1")" = "$(tr -cd "\n" <"$1" | wc -c)"' \
            sh "$dir/$text"
    done
    check "README.txt names the exact firewall command, for cmd and for PowerShell" sh -c '
        grep -qF "netsh advfirewall firewall add rule name=\"station BOOTP\" dir=in action=allow protocol=UDP localport=67,123 program=\"%CD%\\station.exe\"" "$1" &&
        grep -qF "netsh advfirewall firewall add rule name=\"station BOOTP\" dir=in action=allow protocol=UDP localport=67,123 program=\"\$PWD\\station.exe\"" "$1"' sh "$dir/README.txt"
    check "README.txt names the service's own rule and registry key, and deletes the console's rule by program" sh -c '
        grep -qF "\"station service BOOTP\"" "$1" &&
        grep -qF "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\station\\Parameters" "$1" &&
        grep -qF "netsh advfirewall firewall delete rule name=\"station BOOTP\" program=\"%CD%\\station.exe\"" "$1" &&
        ! grep -qE "delete rule name=\"[^\"]*\"[[:space:]]*$" "$1"' sh "$dir/README.txt"
    check "README.txt says how to unblock the downloaded zip before unpacking it" \
        grep -qF "Unblock-File -Path .\\station-$version-windows-x64.zip" "$dir/README.txt"
    for helper in add-firewall-rule.cmd install-service.cmd uninstall-service.cmd; do
        check "$helper pauses at the end, so that its result can be read" grep -qx "pause$(printf '\r')" "$dir/$helper"
    done
    for helper in install-service.cmd uninstall-service.cmd; do
        # A test through a service (net session needs the Server service)
        # would refuse an administrator where that service is disabled.
        check "$helper leaves the rights to station.exe, and passes its arguments on" sh -c '
            ! grep -qi "net session" "$1" && grep -q "station.exe\" --[a-z]*-service %\*" "$1"' sh "$dir/$helper"
    done
    msi=$WORK/package/station-$version-x64.msi
    check "the Windows Installer package holds the zip's station.exe and README.txt, at the project's version" sh -c '
        test "$(msiinfo export "$1" Property | awk -F"\t" "\$1 == \"ProductVersion\" { print \$2 }" | tr -d "\r")" = "$2" &&
        msiinfo export "$1" File | cut -f3 | tr -d "\r" | grep -qx "station.exe" &&
        msiinfo export "$1" File | cut -f3 | tr -d "\r" | grep -qx "README.txt" &&
        msiinfo export "$1" CustomAction | cut -f1 | grep -qx InstallService' sh "$msi" "$version"
    check "the package puts \"Station status\" in the Start menu of all users, to the service's status page" sh -c '
        msiinfo export "$1" Shortcut | tr -d "\r" | awk -F "\t" "\$1 == \"StatusPage\" && \$2 == \"ProgramMenuFolder\" &&
            \$3 == \"STATUS~1|Station status\" && \$5 == \"[CommonAppDataFolder]station\\\\status.html\" { found = 1 }
            END { exit !found }" &&
        msiinfo export "$1" Property | tr -d "\r" | grep -qx "ALLUSERS	1"' sh "$msi"
    # signed_by_test FILE: FILE carries an Authenticode signature that
    # verifies against the test's certificate.
    signed_by_test() { osslsigncode verify -CAfile "$WORK/signer/cert.pem" -in "$1"; }
    check "the zip's station.exe is signed" signed_by_test "$dir/station.exe"
    check "the .msi is signed" signed_by_test "$msi"
    mkdir "$WORK/msi"
    msiinfo extract "$msi" Binary.Actions >"$WORK/msi/station_msi.dll"
    check "the installer's DLL in the .msi is signed" signed_by_test "$WORK/msi/station_msi.dll"
    (cd "$WORK/msi" && msiextract "$msi" >/dev/null)
    check "the .msi installs the zip's signed station.exe" sh -c '
        exe=$(find "$1" -name station.exe) && [ "$(echo "$exe" | wc -l)" = 1 ] && cmp "$exe" "$2"' \
        sh "$WORK/msi" "$dir/station.exe"
    check "the .msi's README.txt is its own: it names none of the zip's helpers, and says what a double-click installs" sh -c '
        readme=$(find "$1" -name README.txt) && ! grep -qiE "[a-z-]+\.cmd" "$readme" &&
        grep -qF "Installed with a double-click, it asks nothing and serves" "$readme" &&
        grep -qF -- "--discover --seconds 120" "$readme" && grep -qF "msiexec /i station-$2-x64.msi /qn INSTRUMENTS=" "$readme"' \
        sh "$WORK/msi" "$version"
    check "the .msi carries no program but its DLL: the check runs no station.exe from the temporary folder" \
        test "$(msiinfo streams "$msi" | grep '^Binary\.' | tr '\n' ' ')" = "Binary.Actions "
    check "a wrong password signs nothing, fails, and leaves the file as it was" sh -c '
        printf wrong >"$3/wrong" && cp "$1" "$3/plain.exe" &&
        ! SIGN_PKCS12="$2" SIGN_PASSWORD_FILE="$3/wrong" bash "$4" "$3/plain.exe" && cmp "$3/plain.exe" "$1" &&
        ! osslsigncode verify -in "$3/plain.exe"' \
        sh "$WORK/package/windows/station.exe" "$WORK/signer/signer.p12" "$WORK/signer" "$ROOT/packaging/windows/sign.sh"
    if command -v wine >/dev/null; then
        check "wire: the zip's loop under Wine serves two power-ons" \
            env STATION_ZIP_DIR="$dir" bash "$HERE/wire/scenarios.sh" "$BUILD" windows_loop
    else
        echo "(no wine: the zip's loop is not run here)"
    fi
else
    echo "(no zip: built with STATION_SKIP_WINDOWS=1)"
fi

echo "package: $((checks - failures)) passed, $failures failed"
[ "$failures" -eq 0 ]
