#!/usr/bin/env bash
# The configure-time checks of the station configuration, as a table: each
# bad value stops the configure step with its message, each good one passes
# and reaches the generated header as expected. Configures only, builds
# nothing.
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

# bad MESSAGE VAR=VALUE...: the configure step fails and says MESSAGE.
bad() {
    local message=$1 name=case$((cases += 1))
    shift
    if configure "$name" "$@"; then
        echo "FAIL: $* configured, expected: $message"
        failures=$((failures + 1))
    elif ! tr -s ' \n' ' ' <"$WORK/$name.log" | grep -qF -- "$message"; then
        echo "FAIL: $* did not say: $message"
        sed 's/^/    /' "$WORK/$name.log"
        failures=$((failures + 1))
    else
        echo "ok: $* -> refused"
    fi
    rm -rf "${WORK:?}/$name"
}

# good 'HEADER LINE' VAR=VALUE...: the configure step passes and the
# generated header holds HEADER LINE.
good() {
    local line=$1 name=case$((cases += 1))
    shift
    if ! configure "$name" "$@"; then
        echo "FAIL: $* was refused"
        sed 's/^/    /' "$WORK/$name.log"
        failures=$((failures + 1))
    elif ! grep -qxF -- "$line" "$WORK/$name/generated/station_values.h"; then
        echo "FAIL: $*: the header lacks: $line"
        sed 's/^/    /' "$WORK/$name/generated/station_values.h"
        failures=$((failures + 1))
    else
        echo "ok: $* -> $line"
    fi
    rm -rf "${WORK:?}/$name"
}

ADDRESS='expected an IPv4 address as four decimal numbers 0 to 255 without leading zeros'
HOST='expected a host address'
MAC='expected six hexadecimal bytes separated by ":" or "-"'
GROUP='so this is a group (multicast) address'
NAME='expected exactly six printable ASCII characters: the reply carries the host name in exactly six bytes'

bad "STATION_ADDRESS is \"10.1.1.300\": $ADDRESS" STATION_ADDRESS=10.1.1.300
bad "STATION_ADDRESS is \"10.1.1\": $ADDRESS" STATION_ADDRESS=10.1.1
bad "STATION_ADDRESS is \"10.1.1.100.5\": $ADDRESS" STATION_ADDRESS=10.1.1.100.5
bad "STATION_ADDRESS is \"station\": $ADDRESS" STATION_ADDRESS=station
bad "STATION_ADDRESS is \"\": $ADDRESS" STATION_ADDRESS=
bad "INSTRUMENT_ADDRESS is \"10.1.1.0101\": $ADDRESS" INSTRUMENT_ADDRESS=10.1.1.0101
bad "INSTRUMENT_ADDRESS is \"10.1.1.-1\": $ADDRESS" INSTRUMENT_ADDRESS=10.1.1.-1
bad "INSTRUMENT_ADDRESS is \" 10.1.1.101\": $ADDRESS" "INSTRUMENT_ADDRESS= 10.1.1.101"
bad "INSTRUMENT_ADDRESS is \"10.1.2.101\": expected an address in STATION_ADDRESS's network 10.1.1.0/24" \
    INSTRUMENT_ADDRESS=10.1.2.101
bad "INSTRUMENT_ADDRESS is \"10.1.1.100\": expected an address other than STATION_ADDRESS" INSTRUMENT_ADDRESS=10.1.1.100
bad "STATION_ADDRESS is \"0.0.0.0\": $HOST" STATION_ADDRESS=0.0.0.0
bad "INSTRUMENT_ADDRESS is \"255.255.255.255\": $HOST" INSTRUMENT_ADDRESS=255.255.255.255
bad "STATION_ADDRESS is \"10.1.1.0\": $HOST, such as 10.1.1.100: it is the network or broadcast address of its /24" \
    STATION_ADDRESS=10.1.1.0
bad "INSTRUMENT_ADDRESS is \"10.1.1.255\": $HOST, such as 10.1.1.100: it is the network or broadcast address of its /24" \
    INSTRUMENT_ADDRESS=10.1.1.255
bad "STATION_ADDRESS is \"127.0.0.1\": $HOST, such as 10.1.1.100: a loopback address" \
    STATION_ADDRESS=127.0.0.1 INSTRUMENT_ADDRESS=127.0.0.2
bad "INSTRUMENT_ADDRESS is \"224.0.0.9\": $HOST, such as 10.1.1.100: a multicast address" \
    INSTRUMENT_ADDRESS=224.0.0.9
bad "STATION_ADDRESS is \"240.1.1.1\": $HOST, such as 10.1.1.100: 240.0.0.0/4 is reserved" STATION_ADDRESS=240.1.1.1
bad "STATION_ADDRESS is \"0.1.1.100\": $HOST, such as 10.1.1.100: 0.x.x.x addresses" STATION_ADDRESS=0.1.1.100
bad "INSTRUMENT_MAC is \"00:01:E6:02:E4\": $MAC" INSTRUMENT_MAC=00:01:E6:02:E4
bad "INSTRUMENT_MAC is \"00:01:E6:02:E4:51:07\": $MAC" INSTRUMENT_MAC=00:01:E6:02:E4:51:07
bad "INSTRUMENT_MAC is \"00:01:E6:02:E4:5G\": $MAC" INSTRUMENT_MAC=00:01:E6:02:E4:5G
bad "INSTRUMENT_MAC is \"0001.E602.E451\": $MAC" INSTRUMENT_MAC=0001.E602.E451
bad "INSTRUMENT_MAC is \"0:1:E6:2:E4:51\": $MAC" INSTRUMENT_MAC=0:1:E6:2:E4:51
bad "INSTRUMENT_MAC is \"01:00:5E:00:00:01\": expected the address of one network card: the lowest bit of the first byte is set, $GROUP" \
    INSTRUMENT_MAC=01:00:5E:00:00:01
bad "INSTRUMENT_MAC is \"ff-ff-ff-ff-ff-ff\": expected the address of one network card: the lowest bit of the first byte is set, $GROUP" \
    INSTRUMENT_MAC=ff-ff-ff-ff-ff-ff
bad "INSTRUMENT_MAC is \"00:00:00:00:00:00\": expected the address of one network card: an all-zero address" \
    INSTRUMENT_MAC=00:00:00:00:00:00
bad "INSTRUMENT_NAME is \"instr\": $NAME" INSTRUMENT_NAME=instr
bad "INSTRUMENT_NAME is \"instr12\": $NAME" INSTRUMENT_NAME=instr12
bad "INSTRUMENT_NAME is \"\": $NAME" INSTRUMENT_NAME=
bad "INSTRUMENT_NAME is \"ins$(printf '\t')tr\": $NAME" "INSTRUMENT_NAME=ins$(printf '\t')tr"
bad "INSTRUMENT_NAME is \"inst$(printf '\303\251')\": $NAME" "INSTRUMENT_NAME=inst$(printf '\303\251')"

good '#define STATION_MAC_BYTES 0x00, 0x01, 0xE6, 0x02, 0xE4, 0x51'
good '#define STATION_MAC_BYTES 0x02, 0xAB, 0xCD, 0x00, 0x11, 0x22' INSTRUMENT_MAC=02-ab-Cd-00-11-22
good '#define STATION_MY_IP "192.168.7.1"' STATION_ADDRESS=192.168.7.1 INSTRUMENT_ADDRESS=192.168.7.254
good '#define STATION_AGILENT_IP "172.16.0.1"' STATION_ADDRESS=172.16.0.254 INSTRUMENT_ADDRESS=172.16.0.1
good '#define STATION_NAME "a\"b\\ c"' 'INSTRUMENT_NAME=a"b\ c'
good '#define STATION_NAME "LAB-07"' INSTRUMENT_NAME=LAB-07

echo "$((cases - failures)) passed, $failures failed"
[ "$failures" -eq 0 ]
