#!/usr/bin/env bash
# The man page and the manual hold every option the binary lists in --help,
# and the manual every option the Windows build lists too.
#   docs_options.sh SOURCE_DIR STATION
set -euo pipefail
root=$1 station=$2
man=$root/doc/station.8.in
manual=$root/docs/manual.md
failures=0
# options_of: the options a --help lists, one a line.
# --option=VALUE stands for any of them.
options_of() { grep -oE '(^|[ [])(--[a-z][a-z-]*|-h)\b' | tr -d ' [' | grep -vx -- --option | sort -u; }
for option in $("$station" --help | options_of); do
    roff=${option//-/\\-}
    grep -qF -- "$roff" "$man" || { echo "FAIL: the man page lacks $option"; failures=$((failures + 1)); }
    grep -qF -- "\`$option" "$manual" || grep -qE -- "[\` ]$option[\` =]" "$manual" ||
        { echo "FAIL: docs/manual.md lacks $option"; failures=$((failures + 1)); }
done
# The Windows build's --help adds its service's options: the usage's
# Windows block in the source, as that build prints it.
windows=$(sed -n '/^void print_usage/,/^}/p' "$root/src/options.cpp" | sed -n '/^#ifdef _WIN32/,/^#endif/p' |
    sed 's/^ *"//' | options_of)
[ -n "$windows" ] || { echo "FAIL: no Windows option found in src/options.cpp's usage"; exit 1; }
for option in $windows; do
    grep -qE -- "[\` ]$option[\` =]" "$manual" || { echo "FAIL: docs/manual.md lacks $option (Windows)"; failures=$((failures + 1)); }
done
[ "$failures" -eq 0 ] || exit 1
echo "PASS: every option of --help is in the man page and the manual"
