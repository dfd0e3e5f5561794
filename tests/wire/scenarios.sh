#!/usr/bin/env bash
# The wire tests: the real tool over real sockets between two test hosts.
#   scenarios.sh BUILD_DIR SCENARIO
# What every scenario shares is here; the scenarios are in scenarios/, a
# file for each place they run.
# Needs root and network namespaces; without them a scenario reports itself
# skipped (status 77), except in CI (CI=true), where that is a failure.
# WIRE_SHOW=1 also prints what the instrument side reported.
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
BUILD=$(cd "$1" && pwd)
SCENARIO=$2
STATION=${STATION_BINARY:-$BUILD/station}  # the installed tool, for the package's scenarios
SIM=$BUILD/instrument_sim
. "$HERE/hosts.sh"

skip() {
    if [ "${CI:-}" = true ]; then
        echo "FAIL: cannot run here, and CI must: $*"
        exit 1
    fi
    echo "SKIPPED: $*"
    exit 77
}

fail() {
    echo "FAIL: $*"
    echo "--- station output:"; cat "$HOSTS_TMP/station.out" 2>/dev/null || true; echo
    echo "--- station errors:"; cat "$HOSTS_TMP/station.err" 2>/dev/null || true
    echo "--- instrument:"; cat "$HOSTS_TMP/instrument.out" 2>/dev/null || true
    exit 1
}

# A command that fails outside a check ends the scenario (set -e): say which,
# so that no scenario fails without a word, and never with the status that
# means skipped. Command substitutions, which carry on after a failure, are
# left to do so.
failed_unchecked() {
    [ "$BASH_SUBSHELL" -eq 0 ] || return 0
    echo "FAIL: $4 line $2: $3 (exit status $1)"
    exit 1
}
set -E
trap 'failed_unchecked $? "$LINENO" "$BASH_COMMAND" "${BASH_SOURCE[0]##*/}"' ERR

# descendants PID [SKIP]: the processes PID started, and theirs, by id;
# SKIP's branch left out.
descendants() {
    local child
    for child in $(pgrep -P "$1"); do
        [ "$child" != "${2:-}" ] || continue
        echo "$child"
        descendants "$child" "${2:-}"
    done
}

# A scenario that outruns its time ends itself, WIRE_SECONDS after its start,
# rather than wait for ctest's time-out: that kills it outright and leaves its
# namespaces and Wine session behind. The watchdog ends what the scenario is
# waiting on, so that the scenario's own exit removes its hosts; it ends with
# the scenario.
watchdog_start() {
    [ -n "${WIRE_SECONDS:-}" ] || return 0
    local scenario_pid=$$
    (
        local until=$((SECONDS + WIRE_SECONDS))
        while [ "$SECONDS" -lt "$until" ]; do
            kill -0 "$scenario_pid" 2>/dev/null || exit 0
            sleep 0.2
        done
        echo "FAIL: $SCENARIO did not end within $WIRE_SECONDS s: ended here, so that its hosts are removed"
        kill -TERM "$scenario_pid"
        local watchdog=$BASHPID
        # shellcheck disable=SC2046  # one id a word
        kill -TERM $(descendants "$scenario_pid" "$watchdog") 2>/dev/null || true
    ) &
    trap 'exit 130' INT TERM
}

[ "$(id -u)" -eq 0 ] || skip "needs root for network namespaces"
command -v ip >/dev/null || skip "needs ip (iproute2)"
probe=wire-probe-$$-$RANDOM
ip netns add "$probe" 2>/dev/null || skip "network namespaces are not available"
ip netns del "$probe"

# head_for STATION INSTRUMENT: the transcript up to the listening bind.
head_for() {
    printf 'Using Winsock to setup socket...Succesful!\nCreating socket...Sockets created.\n'
    printf 'Binding sockets to their addresses and ports:\n'
    printf '\tCreating a socket with the address of %s\n' 0.0.0.0:67 "$1:67" 255.255.255.255:68 "$2:123" "$1:0"
    printf 'Starting to bind...'
}
HEAD=$(head_for 10.1.1.100 10.1.1.101)
LISTENING=$'Bind done\nListening on computer port 67 for Agilent broadcast.\n'
REJECTED=$'We are looking for a packet from 0.0.0.0, so this message was rejected\n'
SERVED=$'Waiting for data...Received packet from 0.0.0.0 from their port 68\n\tParsing\nSending a reply to Agilent BootP\n'
DONE='-----DONE!-----'

# expect_transcript TEXT: the station's standard output is TEXT, byte for byte.
# expect_transcript TEXT [FILE]: the station's transcript (or FILE) is TEXT.
expect_transcript() {
    local got=${2:-$HOSTS_TMP/station.out}
    printf '%s' "$1" >"$HOSTS_TMP/expected.out"
    if ! cmp -s "$HOSTS_TMP/expected.out" "$got"; then
        diff <(cat -A "$HOSTS_TMP/expected.out") <(cat -A "$got") || true
        fail "the station's transcript differs (expected <, got >)"
    fi
}

# A line on this computer's own clock, in the check's words or the lab's,
# in any of its forms: whether the host's clock is kept synchronised is the
# host's, not the test's (the unit tests hold each form's words).
CLOCK_LINE_RE="^(ok: this computer's clock is synchronised \(.+\)|warning: this computer's clock is not synchronised \(.+\): the instruments would be given its time all the same; .+|station: this computer's clock is synchronised \(.+\): the instruments are given its time|station: WARNING: this computer's clock is not synchronised \(.+\): the instruments are given its time all the same; .+)"$'\r'"?$"

# take_clock_line [FILE]: FILE (the station's transcript) holds one line on
# this computer's clock, which is taken out of it.
take_clock_line() {
    local file=${1:-$HOSTS_TMP/station.out} found
    found=$(grep -cE "$CLOCK_LINE_RE" "$file" || true)
    [ "$found" = 1 ] || fail "$found lines on this computer's clock, expected one: $(grep -n clock "$file" || true)"
    grep -vE "$CLOCK_LINE_RE" "$file" >"$file.rest" || true
    mv "$file.rest" "$file"
}

# expect_lab_transcript TEXT: the lab's transcript so far is TEXT and one
# line on this computer's clock.
expect_lab_transcript() {
    cp "$HOSTS_TMP/station.out" "$HOSTS_TMP/station.seen"
    take_clock_line "$HOSTS_TMP/station.seen"
    expect_transcript "$1" "$HOSTS_TMP/station.seen"
}

expect_status() {
    [ "$STATION_STATUS" -eq "$1" ] || fail "the station exited $STATION_STATUS, expected $1"
}

start_station() {
    in_station_background "$@"
    wait_for_text "$HOSTS_TMP/station.out" "Listening on computer port 67" 10 || fail "the station is not listening"
}

run_instrument() {
    local status=0
    ip netns exec "$INS" "$SIM" --interface "$INS_IF" "$@" >"$HOSTS_TMP/instrument.out" 2>&1 || status=$?
    return $status
}

# The schedule and offsets the instrument measured, within their bounds:
# the first within the second from 1 s after the reply (each goes as the
# whole second it carries begins), then 2 s and 3 s apart; each came after
# the second it carries had begun, by less than STAMP_WITHIN_MS.
STAMP_WITHIN_MS=${STAMP_WITHIN_MS:-50}
check_time_messages() {
    local line schedule offsets
    line=$(grep -o 'schedule_ms=.*' "$HOSTS_TMP/instrument.out") || fail "no schedule reported"
    schedule=$(sed 's/schedule_ms=\([^ ]*\).*/\1/' <<<"$line")
    offsets=$(sed 's/.*offsets_s=//' <<<"$line")
    awk -F, -v s="$schedule" 'BEGIN {
        split(s, t, ",")
        if (t[1] < 950 || t[1] > 2300) exit 1
        if (t[2] - t[1] < 1700 || t[2] - t[1] > 2300 || t[3] - t[2] < 2700 || t[3] - t[2] > 3300) exit 1
    }' || fail "time messages at $schedule ms after the reply, expected the first within 1000-2000 and gaps of 2000 and 3000 within 300 ms"
    awk -v s="$offsets" 'BEGIN { n = split(s, o, ","); for (i = 1; i <= n; i++) if (o[i] < -2 || o[i] > 2) exit 1 }' ||
        fail "time offsets $offsets s, expected within 2 s"
    check_stamps "$(sed -n 's/.*stamp_late_ms=\([^ ]*\).*/\1/p' <<<"$line")"
}

# check_stamps LATE_MS,...: each message came at or after the second it
# carries, by less than STAMP_WITHIN_MS.
check_stamps() {
    [ -n "$1" ] || fail "no stamps reported"
    awk -v s="$1" -v within="$STAMP_WITHIN_MS" 'BEGIN { n = split(s, l, ",")
        for (i = 1; i <= n; i++) if (l[i] < 0 || l[i] >= within) exit 1 }' ||
        fail "time messages came $1 ms after the seconds they carry, expected 0 to $STAMP_WITHIN_MS each"
}

# address_back_then_asking INSTRUMENT_OPTIONS...: the station address
# comes back, and the instrument asks every second until a reply comes, which
# must be within 5 s; SERVED_IN is how long after the address it came.
address_back_then_asking() {
    local added tries=0
    ip -n "$STN" addr add 10.1.1.100/24 dev "$STN_IF"
    added=$(now)
    until run_instrument "$@" --reply-only --reply-timeout 1; do
        tries=$((tries + 1))
        [ "$tries" -lt 10 ] || fail "not answered within 10 s of the address coming back"
    done
    SERVED_IN=$(elapsed "$added" "$(now)")
    awk -v t="$SERVED_IN" 'BEGIN { exit !(t <= 5) }' || fail "answered $SERVED_IN s after the address came back, expected 5 at most"
}

# notepad_table ENCODING: LAB_TABLE as Notepad saves it in ENCODING (UTF-8
# or UTF-16LE, "Unicode"): CR LF line ends, a byte order mark first.
notepad_table() {
    printf '\xEF\xBB\xBF' | iconv -f UTF-8 -t "$1"
    printf '%s' "$LAB_TABLE" | sed 's/$/\r/' | iconv -f UTF-8 -t "$1"
}

# The Windows path of a file of the test's.
windows_path() { printf 'Z:%s' "${1//\//\\}"; }

# A service log's time stamp: the local date and time, and the UTC offset.
LOG_STAMP='[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} [+-][0-9]{2}:[0-9]{2}'

# port67_bound: the station's namespace has a socket bound to UDP port 67.
port67_bound() { [ -n "$(ip netns exec "$STN" ss -Hlun 'sport = :67')" ]; }
# count_at_least FILE TEXT N: FILE holds TEXT on N lines or more.
count_at_least() { [ "$(grep -cF -- "$2" "$1" 2>/dev/null)" -ge "$3" ]; }

# wait_for_port67: until the station's listening socket is bound.
wait_for_port67() { wait_until 10 port67_bound || fail "the station is not listening"; }

# now, elapsed START END: a time stamp, and the seconds between two.
now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", b - a }'; }

# The scenarios, each a function scenario_NAME, by where they run.
for part in console real_lab status time shared_pc installed systemd windows windows_service windows_quick_start harness; do
    . "$HERE/scenarios/$part.sh"
done

[ -x "$STATION" ] && [ -x "$SIM" ] || { echo "FAIL: build $STATION and $SIM first"; exit 1; }
declare -F "scenario_$SCENARIO" >/dev/null || { echo "FAIL: no scenario $SCENARIO"; exit 1; }
watchdog_start
"scenario_$SCENARIO"
if [ -n "${WIRE_SHOW:-}" ]; then cat "$HOSTS_TMP/instrument.out"; fi
echo "PASS: $SCENARIO"
