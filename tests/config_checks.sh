#!/usr/bin/env bash
# The configure-time checks of the station configuration, over the cases of
# tests/config_cases.txt: each refused value stops the configure step with
# its message, each accepted one reaches the generated header as expected.
# Configures only, builds nothing.
#   config_checks.sh SOURCE_DIR
set -uo pipefail
SOURCE=$(cd "$1" && pwd)
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
failures=0
cases=0

# configure NAME VAR=VALUE...: configures a build of its own; output in $WORK/NAME.log.
configure() {
    local name=$1 args=() kv
    shift
    for kv in "$@"; do args+=("-D$kv"); done
    cmake -S "$SOURCE" -B "$WORK/$name" -DBUILD_TESTING=OFF "${args[@]}" >"$WORK/$name.log" 2>&1
}

# failed WHY [FILE]: counts a failed case, says why and shows FILE.
failed() {
    echo "FAIL: $1"
    [ -z "${2:-}" ] || sed 's/^/    /' "$2"
    failures=$((failures + 1))
}

# refuse NAMED REASON VAR=VALUE...: the configure step fails, names NAMED with
# its value and gives REASON.
refuse() {
    local named=$1 reason=$2 name=case$((cases += 1)) value
    shift 2
    value=$(value_of "$named" "$@")
    local message="$named is \"$value\": $reason"
    if configure "$name" "$@"; then
        failed "$* configured, expected: $message"
    elif ! tr -s ' \n' ' ' <"$WORK/$name.log" | grep -qF -- "$message"; then
        failed "$* did not say: $message" "$WORK/$name.log"
    else
        echo "ok: $* -> refused"
    fi
    rm -rf "${WORK:?}/$name"
}

# accept VAR=VALUE VAR=VALUE...: the configure step passes and the generated
# header carries VALUE for VAR.
accept() {
    local effective=$1 name=case$((cases += 1)) line
    shift
    line=$(header_line "${effective%%=*}" "${effective#*=}")
    if ! configure "$name" "$@"; then
        failed "$* was refused" "$WORK/$name.log"
    elif ! grep -qxF -- "$line" "$WORK/$name/generated/station_values.h"; then
        failed "$*: the header lacks: $line" "$WORK/$name/generated/station_values.h"
    else
        echo "ok: $* -> $line"
    fi
    rm -rf "${WORK:?}/$name"
}

# value_of VAR VAR=VALUE...: VAR's value among the settings, trailing blanks
# dropped, or the default build's.
value_of() {
    local var=$1 kv value=""
    shift
    case $var in
        STATION_ADDRESS) value=10.1.1.100 ;;
        INSTRUMENT_ADDRESS) value=10.1.1.101 ;;
        INSTRUMENT_MAC) value=00:01:E6:02:E4:51 ;;
        INSTRUMENT_NAME) value=instr1 ;;
    esac
    for kv in "$@"; do [ "${kv%%=*}" = "$var" ] && value=${kv#*=}; done
    sed 's/[ \t\r]*$//' <<<"$value"
}

# header_line VAR VALUE: the line of the generated header that carries it.
header_line() {
    case $1 in
        STATION_ADDRESS) printf '#define STATION_MY_IP "%s"' "$2" ;;
        INSTRUMENT_ADDRESS) printf '#define STATION_AGILENT_IP "%s"' "$2" ;;
        INSTRUMENT_MAC) printf '#define STATION_MAC_BYTES 0x%s' "$(sed 's/:/, 0x/g' <<<"$2")" ;;
        INSTRUMENT_NAME) printf '#define STATION_NAME "%s"' "$(sed 's/[\\"]/\\&/g' <<<"$2")" ;;
    esac
}

# The cases, shared with the options test.
while IFS= read -r line; do
    case $line in '#'* | '') continue ;; esac
    fields=()
    while IFS= read -r -d $'\t' field; do
        fields+=("$(printf '%b' "$field")")
    done <<<"$line"$'\t'
    "${fields[@]}"
done <"$SOURCE/tests/config_cases.txt"

echo "$((cases - failures)) passed, $failures failed"
[ "$failures" -eq 0 ]
