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
options=$("$station" --help | options_of)
[ -n "$options" ] || { echo "FAIL: $station --help lists no option"; exit 1; }
for option in $options; do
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
# The options the Debian service refuses, as its wrapper's case lists them,
# are the ones its three documents name: the paragraph of the man page and
# of the manual that begins where they are said to be refused, and the
# default file's comment.
refused=$(sed -n '/^    case \$arg in/,/exit 2/p' "$root/debian/station-service" | sed -n '1,/)$/p' |
    grep -oE -- '--[a-z][a-z-]*' | sort -u)
[ -n "$refused" ] || { echo "FAIL: no refused option found in debian/station-service"; exit 1; }
listed_in() { grep -oE -- '--[a-z][a-z-]*' | sed 's/--$//' | sort -u; }
man_list=$(sed 's/\\-/-/g' "$man" | sed -n '/the options of a run only:/,/are refused)/p' | listed_in)
manual_list=$(sed -n '/^run, and `--time-only-when-synchronised`/,/refused there/p' "$manual" | listed_in |
    grep -vx -- '--time-only-when-synchronised\|--isolated-network\|--status-file\|--metrics-file')
default_list=$(sed -n '/^# The options are those of a run/,/); a$/p' "$root/debian/station.default" | listed_in)
for doc in man_list manual_list default_list; do
    [ "${!doc}" = "$refused" ] || {
        echo "FAIL: the options the service refuses differ in $doc: $(echo ${!doc}), against the wrapper's $(echo $refused)"
        failures=$((failures + 1))
    }
done
[ "$failures" -eq 0 ] || exit 1
echo "PASS: every option of --help is in the man page and the manual; the service's refused options alike in all three"
