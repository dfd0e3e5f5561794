#!/usr/bin/env bash
# Builds and runs every test: the Windows build's tests under Wine, the unit
# tests and the wire tests (the real tool between two network namespaces, as
# root, one of them under valgrind), the package (built, checked with lintian,
# installed, run on the wire and purged again), 60 seconds of fuzzing, then
# the unit tests again under AddressSanitizer and UndefinedBehaviorSanitizer.
# STATION_SKIP_WINDOWS=1 leaves out the Windows part, which needs about
# 1.5 GB of packages.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh
section() { echo "== $* (at ${SECONDS} s)"; }

need_packages cmake g++ make libgtest-dev
mapfile -d '' default_config < <(default_config_args)
# A test run in which ctest finds no test has tested nothing.
ctest_all() { ctest --test-dir "$1" --output-on-failure --no-tests=error; }
want_packages iproute2 isc-dhcp-client dhcpcd-base busybox nftables libcap2-bin valgrind mandoc unzip file binutils \
    debootstrap systemd-container chromium python3 strace ntpsec-ntpdig
# chronyd, a strict time client (and a server beside the lab), run by the
# wire tests in their namespaces only: its install must not start it.
want_packages_unstarted chrony
# promtool and node_exporter read the lab's metrics in the wire tests, in
# their namespaces only: neither is started by its install.
want_packages_unstarted prometheus prometheus-node-exporter

windows_exe=""
if [ "${STATION_SKIP_WINDOWS:-}" != 1 ]; then
    section "the Windows build, its unit tests under Wine"
    need_packages g++-mingw-w64-x86-64-posix wine wine64 file googletest wixl msitools osslsigncode openssl
    cmake -S . -B build/windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake -DCMAKE_BUILD_TYPE=Release \
        "${default_config[@]}" >/dev/null
    cmake --build build/windows -j"$(build_jobs)"
    ctest_all build/windows
    windows_exe=$PWD/build/windows/station.exe
fi

section "unit tests and wire tests"
cmake -S . -B build/test -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSTATION_WINDOWS_EXE="$windows_exe" \
    "${default_config[@]}" >/dev/null
cmake --build build/test -j"$(build_jobs)"
ctest_all build/test

section "the package: built, checked, installed, run and purged"
package_status=0
bash tests/package_test.sh build/test || package_status=$?
[ "$package_status" -eq 0 ] || [ "$package_status" -eq 77 ]

section "fuzzing intake and reply layout"
bash scripts/fuzz.sh "${STATION_FUZZ_SECONDS:-60}"

section "unit tests under AddressSanitizer and UndefinedBehaviorSanitizer"
cmake -S . -B build/sanitize -DCMAKE_BUILD_TYPE=Debug -DSTATION_SANITIZE=ON -DSTATION_WIRE_TESTS=OFF \
    "${default_config[@]}" >/dev/null
cmake --build build/sanitize -j"$(build_jobs)"
ctest_all build/sanitize
