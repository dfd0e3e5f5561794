#!/usr/bin/env bash
# The wire tests: the real tool over real sockets between two test hosts.
#   scenarios.sh BUILD_DIR SCENARIO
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
    echo "FAIL: line $2: $3 (exit status $1)"
    exit 1
}
set -E
trap 'failed_unchecked $? "$LINENO" "$BASH_COMMAND"' ERR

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
expect_transcript() {
    printf '%s' "$1" >"$HOSTS_TMP/expected.out"
    if ! cmp -s "$HOSTS_TMP/expected.out" "$HOSTS_TMP/station.out"; then
        diff <(cat -A "$HOSTS_TMP/expected.out") <(cat -A "$HOSTS_TMP/station.out") || true
        fail "the station's transcript differs (expected <, got >)"
    fi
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

# The schedule and offsets the instrument measured, within their bounds.
check_time_messages() {
    local line schedule offsets
    line=$(grep -o 'schedule_ms=.*' "$HOSTS_TMP/instrument.out") || fail "no schedule reported"
    schedule=$(sed 's/schedule_ms=\([^ ]*\).*/\1/' <<<"$line")
    offsets=$(sed 's/.*offsets_s=//' <<<"$line")
    awk -F, -v s="$schedule" 'BEGIN {
        split(s, t, ","); want[1] = 1000; want[2] = 3000; want[3] = 6000
        for (i = 1; i <= 3; i++) if (t[i] < want[i] - 300 || t[i] > want[i] + 300) exit 1
        if (t[2] - t[1] < 1700 || t[2] - t[1] > 2300 || t[3] - t[2] < 2700 || t[3] - t[2] > 3300) exit 1
    }' || fail "time messages at $schedule ms after the reply, expected 1000, 3000, 6000 (gaps 2000, 3000) within 300 ms"
    awk -v s="$offsets" 'BEGIN { n = split(s, o, ","); for (i = 1; i <= n; i++) if (o[i] < -2 || o[i] > 2) exit 1 }' ||
        fail "time offsets $offsets s, expected within 2 s"
}

scenario_full() {
    hosts_up
    start_station "$STATION"
    run_instrument --foreign 1 || fail "the instrument did not get its address and time"
    wait_station 15
    expect_status 0
    expect_transcript "$HEAD$LISTENING"$'Waiting for data...Received packet from 10.1.1.77 from their port 68\n'"$REJECTED$SERVED$DONE"
    check_time_messages
    grep -q 'the reply matches the layout expected from the request' "$HOSTS_TMP/instrument.out" || fail "reply not checked"
}

# Another instrument on another network, and the simulated instrument set to
# the same values.
OTHER_STATION=172.29.44.1
OTHER_INSTRUMENT=172.29.44.254
OTHER_MAC=02-AB-cd-00-11-22
OTHER_NAME='ms-"\9'

# serve_other_instrument STATION_COMMAND...: the transcript with the other
# addresses, the reply as the instrument works it out, three time messages
# from and to the other addresses.
serve_other_instrument() {
    local station=$OTHER_STATION instrument=$OTHER_INSTRUMENT
    hosts_up --station-address $station --instrument-mac $OTHER_MAC
    start_station "$@"
    run_instrument --foreign 1 --station-address $station --instrument-address $instrument \
        --instrument-mac $OTHER_MAC --instrument-name "$OTHER_NAME" || fail "the other instrument did not get its address and time"
    wait_station 15
    expect_status 0
    expect_transcript "$(head_for $station $instrument)$LISTENING"$'Waiting for data...Received packet from 10.1.1.77 from their port 68\n'"$REJECTED$SERVED$DONE"
    check_time_messages
    grep -q 'the reply matches the layout expected from the request' "$HOSTS_TMP/instrument.out" || fail "reply not checked"
    grep -qF "address $instrument, server $station, gateway $station" "$HOSTS_TMP/instrument.out" &&
        grep -qF "host name \"$OTHER_NAME\"" "$HOSTS_TMP/instrument.out" || fail "the offer is not the other instrument's"
    [ "$(grep -c "^instrument: time [1-3] from $station:" "$HOSTS_TMP/instrument.out")" -eq 3 ] ||
        fail "three time messages from $station expected"
}

# A build configured for the other instrument.
scenario_other_config() {
    command -v cmake >/dev/null || skip "needs cmake"
    local build=$BUILD/other-config
    cmake -S "$HERE/../.." -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DSTATION_ADDRESS=$OTHER_STATION \
        -DINSTRUMENT_ADDRESS=$OTHER_INSTRUMENT -DINSTRUMENT_MAC=$OTHER_MAC "-DINSTRUMENT_NAME=$OTHER_NAME" >"$build.log" 2>&1 &&
        cmake --build "$build" --target station >>"$build.log" 2>&1 || { cat "$build.log"; fail "the other build failed"; }
    serve_other_instrument "$build/station"
}

# The default build, told the other instrument's values as options.
scenario_options() {
    serve_other_instrument "$STATION" --station-address $OTHER_STATION --instrument-address $OTHER_INSTRUMENT \
        --instrument-mac $OTHER_MAC --instrument-name "$OTHER_NAME"
}

# The preflight check in each case it tells apart; it never sends anything.
CHECK_PORT_OK='ok: port 67 can be bound: it is free, and this user has the privilege'
CHECK_ADDRESS_OK='ok: 10.1.1.100 is an address of this computer'
CHECK_BROADCAST_OK='ok: a socket can be set to send broadcasts (nothing is sent to try it)'

# expect_check STATUS LINE...: `station --check`, run as the rest of the
# arguments' prefix says, exits STATUS and prints LINE... exactly.
expect_check() {
    local want=$1 status=0
    shift
    local lines=()
    while [ "$1" != -- ]; do lines+=("$1"); shift; done
    shift
    local before sockets
    before=$(tx_packets "$STN" "$STN_IF")
    sockets=$(ip netns exec "$STN" ss -Haun | wc -l)
    ip netns exec "$STN" "$@" --check >"$HOSTS_TMP/station.out" 2>"$HOSTS_TMP/station.err" </dev/null || status=$?
    STATION_STATUS=$status
    expect_status "$want"
    expect_transcript "$(printf '%s\n' "${lines[@]}")"$'\n'
    [ ! -s "$HOSTS_TMP/station.err" ] || fail "the check wrote to the error stream"
    [ "$(tx_packets "$STN" "$STN_IF")" = "$before" ] || fail "the check sent something"
    [ "$(ip netns exec "$STN" ss -Haun | wc -l)" = "$sockets" ] || fail "the check left a socket open"
}

scenario_check() {
    command -v setpriv >/dev/null || skip "needs setpriv (util-linux)"
    hosts_up
    # A copy that user nobody can reach, wherever the build is.
    local station=$HOSTS_TMP/bin/station
    mkdir -m 755 "$HOSTS_TMP/bin"
    chmod 755 "$HOSTS_TMP"
    install -m 755 "$STATION" "$station"
    expect_check 0 "$CHECK_PORT_OK" "$CHECK_ADDRESS_OK" "$CHECK_BROADCAST_OK" -- "$station"
    echo "everything in place: status 0, three ok lines"

    expect_check 1 "FAILED: port 67 cannot be bound (error code 13): not privileged enough to bind port 67: run it as root, through the service, or give the binary cap_net_bind_service with setcap" \
        "$CHECK_ADDRESS_OK" "$CHECK_BROADCAST_OK" -- setpriv --reuid=nobody --regid=nogroup --clear-groups "$station"
    echo "no privilege: status 1, error 13 and the remedy"

    start_station "$station"
    expect_check 1 "FAILED: port 67 cannot be bound (error code 98): port 67 is held by another program, usually a DHCP server: stop it while the tool runs (ss -ulpn 'sport = :67' names it)" \
        "$CHECK_ADDRESS_OK" "$CHECK_BROADCAST_OK" -- "$station"
    stop_station
    echo "port 67 held: status 1, error 98 and the remedy"

    ip -n "$STN" addr del 10.1.1.100/24 dev "$STN_IF"
    expect_check 1 "$CHECK_PORT_OK" \
        "FAILED: 10.1.1.100 is not an address of this computer (error code 99): add 10.1.1.100/24 to the interface on the instrument's network" \
        "$CHECK_BROADCAST_OK" -- "$station"
    echo "the address missing: status 1, error 99 and the remedy"
}

# A lab: the station serves a table of two instruments, one after the
# other, names an unknown one and sends it nothing, passes over a listed
# instrument on the site's network, and ends on SIGTERM within 1 s.
# The site's network: a second cable between the two hosts, SITE_STN on the
# station's side (192.168.50.1/24), SITE_INS on the other.
site_network_up() {
    SITE_STN=ss${STN_IF#vs} SITE_INS=si${INS_IF#vi}
    ip link add "$SITE_STN" netns "$STN" type veth peer name "$SITE_INS" netns "$INS"
    ip -n "$STN" addr add 192.168.50.1/24 dev "$SITE_STN"
    ip -n "$STN" link set "$SITE_STN" up
    ip -n "$INS" link set "$SITE_INS" up
}

# serve_lab_pair: LAB_TABLE's two instruments power on one after the other,
# and each gets its reply, as the instrument checks it, and its three time
# messages on schedule.
serve_lab_pair() {
    ip -n "$INS" link set "$INS_IF" address 00:01:e6:02:e4:51
    run_instrument || fail "instr1 was not served"
    check_time_messages
    grep -q 'the reply matches the layout expected from the request' "$HOSTS_TMP/instrument.out" || fail "reply not checked"
    ip -n "$INS" addr flush dev "$INS_IF"
    ip -n "$INS" link set "$INS_IF" address 02:ab:cd:00:11:22
    run_instrument --instrument-address 10.1.1.20 --instrument-mac 02:ab:cd:00:11:22 --instrument-name lab-07 ||
        fail "lab-07 was not served"
    check_time_messages
    ip -n "$INS" addr flush dev "$INS_IF"
}

LAB_TABLE=$'# the lab\n00:01:E6:02:E4:51 10.1.1.101 instr1\n02:ab:cd:00:11:22 10.1.1.20 lab-07  # the second\n'

# serve_lab_table [LOG]: the lab listening now serves LAB_TABLE's two
# instruments, sends nothing to an unknown one but names it, and neither
# sends nor writes anything about a listed instrument on the site's network;
# it writes LOG, its standard output by default.
serve_lab_table() {
    local log=${1:-$HOSTS_TMP/station.out}
    serve_lab_pair
    wait_for_text "$log" "time message 3 of 3 sent to lab-07" 10 || fail "the second schedule did not end"
    echo "two instruments of the table served, each with its reply and its three time messages"

    local sent status=0
    sent=$(tx_packets "$STN" "$STN_IF")
    ip -n "$INS" link set "$INS_IF" address 00:1b:44:11:3a:b7
    run_instrument --instrument-mac 00:1b:44:11:3a:b7 --reply-timeout 2 || status=$?
    [ "$status" -ne 0 ] || fail "the unknown instrument got a reply"
    [ "$(tx_packets "$STN" "$STN_IF")" = "$sent" ] || fail "the station sent the unknown instrument something"
    # Without the CRs of a Windows console, and the times of a service's log.
    tr -d '\r' <"$log" | sed -E 's/^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} //' |
        grep -qxF "unknown instrument 00:1B:44:11:3A:B7 asked for an address; to serve it, add a line such as: 00:1B:44:11:3A:B7 10.1.1.1 inst01" ||
        fail "the unknown instrument was not named with a line to add"
    echo "an unknown instrument: sent nothing, named with the line to add"

    local lines
    lines=$(wc -l <"$log")
    status=0
    local mac
    for mac in 00:01:e6:02:e4:51 02:00:5e:10:09:09; do  # listed, then unknown and not yet named
        status=0
        ip netns exec "$INS" "$SIM" --interface "$SITE_INS" --instrument-mac $mac --reply-timeout 2 \
            >"$HOSTS_TMP/site.out" 2>&1 || status=$?
        [ "$status" -ne 0 ] || fail "$mac on the site's network got a reply"
    done
    [ "$(tx_packets "$STN" "$SITE_STN")" = 0 ] || fail "the station sent something on the site's network"
    [ "$(wc -l <"$log")" = "$lines" ] || fail "the station wrote about the site's network"
    echo "a listed and an unknown instrument on the site's network: nothing sent there, nothing written"
}

scenario_lab() {
    hosts_up
    site_network_up
    local table=$HOSTS_TMP/instruments
    printf '%s' "$LAB_TABLE" >"$table"
    in_station_background "$STATION" --instruments "$table"
    wait_for_text "$HOSTS_TMP/station.out" "station: serving 2 instruments" 10 || fail "the lab did not start"
    grep -qxF "station: serving 2 instruments from $table as 10.1.1.100 on $STN_IF" "$HOSTS_TMP/station.out" ||
        fail "the start line does not name the table, the address and the interface"
    serve_lab_table

    local started
    started=$(now)
    kill -TERM "$STATION_PID"
    wait_station 2
    expect_status 0
    awk -v t="$(elapsed "$started" "$(now)")" 'BEGIN { exit !(t < 1) }' || fail "SIGTERM took over 1 s"
    [ "$(tail -1 "$HOSTS_TMP/station.out")" = "station: stopped" ] || fail "the last line is not the stop"
    echo "SIGTERM: stopped in $(elapsed "$started" "$(now)") s, status 0"
}

# A power cut's end: 24 instruments of the table and 2 unknown ones ask
# within milliseconds; each listed one gets its own reply and its three time
# messages on its own schedule, the unknown ones nothing but a line each.
scenario_lab_burst() {
    hosts_up
    local table=$HOSTS_TMP/instruments k
    for k in $(seq 1 24); do
        printf '02:00:5e:10:00:%02x 10.1.1.%d ins-%02d\n' "$k" $((110 + k)) "$k"
    done >"$table"
    in_station_background "$STATION" --instruments "$table"
    wait_for_text "$HOSTS_TMP/station.out" "station: serving 24 instruments" 10 || fail "the lab did not start"
    run_instrument --table "$table" --unknown 02:00:5e:10:01:01 --unknown 02:00:5e:10:01:02 \
        --reply-timeout 3 --time-timeout 10 || fail "the burst was not served"
    local summary
    summary=$(grep '^instrument: burst: ' "$HOSTS_TMP/instrument.out")
    grep -q "burst: 24 served, .*; 2 unknown sent nothing" <<<"$summary" || fail "the burst's summary: $summary"
    awk -v e="$(sed 's/.*schedule_error_max_ms=\([0-9.]*\).*/\1/' <<<"$summary")" 'BEGIN { exit !(e < 300) }' ||
        fail "a time message came over 300 ms off its schedule: $summary"
    [ "$(grep -c '^reply sent to ins-' "$HOSTS_TMP/station.out")" = 24 ] &&
        [ "$(grep -c '^time message [1-3] of 3 sent to ins-' "$HOSTS_TMP/station.out")" = 72 ] ||
        fail "the log does not hold 24 replies and 72 time messages"
    for k in 1 2; do
        grep -qxF "unknown instrument 02:00:5E:10:01:0$k asked for an address; to serve it, add a line such as: 02:00:5E:10:01:0$k 10.1.1.1 inst01" \
            "$HOSTS_TMP/station.out" || fail "unknown instrument $k was not named"
    done
    echo "${summary#instrument: }"
    kill -TERM "$STATION_PID"
    wait_station 2
    expect_status 0
}

# Discovery: the instrument asks, is named once with its interface and a
# line for the table, and nothing at all is sent.
scenario_discover() {
    hosts_up
    in_station_background "$STATION" --discover --seconds 5
    wait_for_text "$HOSTS_TMP/station.out" "station: listening on port 67 for 5 s, sending nothing" 10 ||
        fail "discovery did not start"
    local status=0
    run_instrument --reply-timeout 2 || status=$?
    [ "$status" -ne 0 ] || fail "the instrument got a reply from discovery"
    wait_station 10
    expect_status 0
    expect_transcript "station: listening on port 67 for 5 s, sending nothing
00:01:E6:02:E4:51 BOOTP on $STN_IF, vendor class \"lab1\", no address yet; table line: 00:01:E6:02:E4:51 10.1.1.1 inst01
station: 1 hardware address asked in 5 s; 0 other datagrams passed over
"
    [ "$(tx_packets "$STN" "$STN_IF")" = 0 ] || fail "discovery sent something"
    echo "the instrument named once, with a line for the table; nothing sent"
}

# The console as a log, where standard output is not a terminal.

port67_bound() { [ -n "$(ip netns exec "$STN" ss -Hlun 'sport = :67')" ]; }
# count_at_least FILE TEXT N: FILE holds TEXT on N lines or more.
count_at_least() { [ "$(grep -c -- "$2" "$1" 2>/dev/null)" -ge "$3" ]; }

# wait_for_port67: until the station's listening socket is bound.
wait_for_port67() { wait_until 10 port67_bound || fail "the station is not listening"; }

# Stopped while it pushes the time, the log still ends with the reply.
scenario_console_sigterm() {
    hosts_up
    start_station "$STATION"
    run_instrument --reply-only || fail "no reply"
    sleep 0.5
    kill -TERM "$STATION_PID"
    wait_station 5
    expect_status 143
    expect_transcript "$HEAD$LISTENING$SERVED"
}

# A reader that goes away early does not stop the instrument from being served.
scenario_console_pipe_gone() {
    hosts_up
    ip netns exec "$STN" bash -c 'set -o pipefail; "$0" 2>"$1" | head -c 10 >/dev/null' "$STATION" \
        "$HOSTS_TMP/station.err" </dev/null &
    STATION_PID=$!
    HOSTS_PIDS+=("$STATION_PID")
    wait_for_port67
    run_instrument || fail "the instrument was not served"
    wait_station 15
    expect_status 0
    [ "$(cat "$HOSTS_TMP/station.err")" = "Console output was lost: Broken pipe" ] ||
        fail "the lost console was not reported"
}

# expect_lost_console FOREIGN REASON: the station started in the background
# serves the instrument after FOREIGN other datagrams, ends with status 0
# and says on its error stream that its console was lost, and why.
expect_lost_console() {
    STATION_PID=$!
    HOSTS_PIDS+=("$STATION_PID")
    wait_for_port67
    run_instrument --foreign "$1" || fail "the instrument was not served"
    wait_station 15
    expect_status 0
    [ "$(cat "$HOSTS_TMP/station.err")" = "Console output was lost: $2" ] || fail "the lost console was not reported as $2"
}

# A full disk under the log: served, status 0, and said on the error stream.
scenario_console_full() {
    hosts_up
    ip netns exec "$STN" "$STATION" >/dev/full 2>"$HOSTS_TMP/station.err" </dev/null &
    expect_lost_console 2 "No space left on device"
}

# Standard input and output closed: no socket takes their place, the
# instrument is served, and the lost console is reported.
scenario_console_closed() {
    hosts_up
    ip netns exec "$STN" "$STATION" <&- >&- 2>"$HOSTS_TMP/station.err" &
    expect_lost_console 1 "Bad file descriptor"
}

# The installed package: a member of the group station runs the tool on the
# capability that the package set on it, and nothing else; a user outside
# the group cannot run it at all.
scenario_installed_user() {
    [ "$STATION" = /usr/bin/station ] || skip "needs the installed package (STATION_BINARY=/usr/bin/station)"
    getcap "$STATION" | grep -q 'cap_net_bind_service=ep' || fail "the package did not set the capability"
    hosts_up
    # setpriv keeps root's capabilities until its own exec: the tool is
    # started by a shell that holds none, so that its file's mode decides.
    local status=0
    ip netns exec "$STN" setpriv --reuid=nobody --regid=nogroup --clear-groups sh -c 'exec "$0"' "$STATION" \
        >"$HOSTS_TMP/station.out" 2>"$HOSTS_TMP/station.err" </dev/null || status=$?
    [ "$status" -ne 0 ] && grep -q "Permission denied" "$HOSTS_TMP/station.err" && [ ! -s "$HOSTS_TMP/station.out" ] ||
        fail "a user outside the group station ran it (status $status)"
    [ "$(tx_packets "$STN" "$STN_IF")" = 0 ] || fail "something was sent"
    echo "user nobody, outside the group: Permission denied (status $status)"
    start_station setpriv --reuid=nobody --regid=nogroup --groups=station --inh-caps=-all \
        --bounding-set=-all,+net_bind_service sh -c 'exec "$0"' "$STATION"
    run_instrument --foreign 1 || fail "the instrument was not served by the normal user's run"
    wait_station 15
    expect_status 0
    expect_transcript "$HEAD$LISTENING"$'Waiting for data...Received packet from 10.1.1.77 from their port 68\n'"$REJECTED$SERVED$DONE"
}

# ---- The installed package under a real systemd: Debian 12's, booted as
# PID 1 in a container that lives in the station's namespace.

# The container's root file system, made once with debootstrap from the
# mirror apt uses here and kept between runs; each run boots a copy.
SYSTEMD_ROOT=${STATION_TEST_CACHE:-/var/cache/station-tests}/bookworm-systemd

systemd_root() {
    [ -f "$SYSTEMD_ROOT/.complete" ] && return 0
    command -v debootstrap >/dev/null || skip "needs debootstrap"
    local mirror
    mirror=$(sed -n 's/^URIs: *//p' /etc/apt/sources.list.d/debian.sources 2>/dev/null | head -1)
    [ -n "$mirror" ] || mirror=$(awk '$1 == "deb" { print $2; exit }' /etc/apt/sources.list 2>/dev/null)
    [ -n "$mirror" ] || fail "no Debian mirror found in apt's sources"
    echo "making the container's root file system from $mirror (once; about a minute)"
    rm -rf "$SYSTEMD_ROOT.new"
    mkdir -p "$SYSTEMD_ROOT.new"
    debootstrap --variant=minbase --include=systemd,systemd-sysv,dbus,libcap2-bin,man-db bookworm \
        "$SYSTEMD_ROOT.new" "$mirror" >"$HOSTS_TMP/debootstrap.log" 2>&1 ||
        { tail -20 "$HOSTS_TMP/debootstrap.log"; fail "debootstrap failed"; }
    touch "$SYSTEMD_ROOT.new/.complete"
    rm -rf "$SYSTEMD_ROOT"
    mv "$SYSTEMD_ROOT.new" "$SYSTEMD_ROOT"
}

# in_container CMD...: runs CMD in the booted container, as its root.
in_container() {
    nsenter -a -t "$CONTAINER_PID1" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin "$@"
}

# boot_container ROOT: boots systemd from ROOT in the station's namespace;
# CONTAINER_PID1 is its PID 1, seen from here. Every exit powers it off.
boot_container() {
    local root=$1 name=stn-${STN#wire-stn-}
    # No systemd on the host to ask for a scope: the container starts from a
    # cgroup of its own, so that two runs never share one.
    CONTAINER_CGROUPS=()
    local hierarchy
    for hierarchy in /sys/fs/cgroup/unified /sys/fs/cgroup/systemd /sys/fs/cgroup; do
        if [ -w "$hierarchy" ] && grep -qs " $hierarchy cgroup" /proc/mounts; then
            mkdir -p "$hierarchy/$name"
            CONTAINER_CGROUPS+=("$hierarchy/$name")
        fi
    done
    HOSTS_ON_EXIT+=("stop_container")
    (
        for cg in "${CONTAINER_CGROUPS[@]}"; do echo "$BASHPID" >"$cg/cgroup.procs"; done
        exec env SYSTEMD_NSPAWN_UNIFIED_HIERARCHY=1 systemd-nspawn --boot --directory="$root" --register=no \
            --keep-unit --link-journal=no --machine="$name" --network-namespace-path="/run/netns/$STN" \
            --system-call-filter='bpf @keyring' --console=read-only
    ) >"$HOSTS_TMP/nspawn.log" 2>&1 </dev/null &
    CONTAINER_NSPAWN=$!
    wait_until 20 container_pid1 || fail "the container's systemd did not start"
    wait_until 30 container_running || fail "the container did not finish booting: $(in_container systemctl is-system-running)"
}

container_pid1() {
    local child
    for child in $(cat /proc/"$CONTAINER_NSPAWN"/task/*/children 2>/dev/null); do
        if [ "$(cat /proc/"$child"/comm 2>/dev/null)" = systemd ]; then
            CONTAINER_PID1=$child
            return 0
        fi
    done
    return 1
}

container_running() {
    case $(in_container systemctl is-system-running 2>/dev/null) in running | degraded) return 0 ;; esac
    return 1
}

stop_container() {
    [ -n "${CONTAINER_NSPAWN:-}" ] || return 0
    kill -TERM "$CONTAINER_NSPAWN" 2>/dev/null
    local tenths=200
    while kill -0 "$CONTAINER_NSPAWN" 2>/dev/null && [ "$tenths" -gt 0 ]; do sleep 0.1; tenths=$((tenths - 1)); done
    if kill -0 "$CONTAINER_NSPAWN" 2>/dev/null; then
        kill -KILL "$CONTAINER_PID1" 2>/dev/null
        wait "$CONTAINER_NSPAWN" 2>/dev/null
    fi
    wait "$CONTAINER_NSPAWN" 2>/dev/null
    local cg
    for cg in "${CONTAINER_CGROUPS[@]}"; do
        find "$cg" -depth -type d -exec rmdir {} + 2>/dev/null
    done
    CONTAINER_NSPAWN=""
}

# service_listening [NOT_PID]: the service's run listens, and is not
# NOT_PID; its pid is SERVICE_PID. The run is a child of the service's main
# process, which checks the station first and waits after a failure.
service_listening() {
    local main child
    main=$(in_container systemctl show -p MainPID --value station.service)
    [ -n "$main" ] && [ "$main" != 0 ] || return 1
    for child in $(in_container cat "/proc/$main/task/$main/children" 2>/dev/null); do
        [ "$child" != "${1:-}" ] || continue
        if service_journal "$child" | grep -qF "Listening on computer port 67"; then
            SERVICE_PID=$child
            return 0
        fi
    done
    return 1
}

# service_journal PID: what one run wrote, as the journal holds it.
service_journal() { in_container journalctl -q -o cat _SYSTEMD_UNIT=station.service _PID="$1"; }

run_finished() { service_journal "$1" | grep -qF -- "$DONE"; }
unit_says() { in_container journalctl -q -o cat _SYSTEMD_UNIT=station.service | grep -qF -- "$1"; }

# expect_journal_run PID TEXT: that run's journal is TEXT, whole.
expect_journal_run() {
    service_journal "$1" >"$HOSTS_TMP/station.out"
    printf '%s\n' "$2" >"$HOSTS_TMP/expected.out"
    cmp -s "$HOSTS_TMP/expected.out" "$HOSTS_TMP/station.out" || {
        diff <(cat -A "$HOSTS_TMP/expected.out") <(cat -A "$HOSTS_TMP/station.out") || true
        fail "run $1's transcript in the journal differs (expected <, got >)"
    }
}

now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", b - a }'; }

# unit_show PROPERTY: the service's property, as systemd holds it.
unit_show() { in_container systemctl show -p "$1" --value station.service; }
unit_failed() { [ "$(unit_show ActiveState)" = failed ]; }

# timed VAR CMD...: runs CMD, its time in seconds into VAR.
timed() {
    local -n into=$1
    shift
    local started
    started=$(now)
    "$@"
    into=$(elapsed "$started" "$(now)")
}

# expect_refused_options OPTIONS REASON: with OPTIONS in the conffile, a
# start leaves the service failed with REASON in systemctl status, and no
# run is tried again.
expect_refused_options() {
    printf 'STATION_OPTIONS="%s"\n' "$1" >"$SYSTEMD_CONF"
    in_container systemctl reset-failed station.service 2>/dev/null || true
    in_container systemctl start station.service || fail "the start with '$1' failed at once"
    wait_until 5 unit_failed || fail "with '$1' the service is $(unit_show ActiveState), expected failed"
    local restarts
    restarts=$(unit_show NRestarts)
    sleep 3  # RestartSec is 2: a restart would show by now
    unit_failed && [ "$(unit_show NRestarts)" = "$restarts" ] ||
        fail "with '$1' the service was restarted ($restarts, then $(unit_show NRestarts) restarts)"
    in_container systemctl status --no-pager --lines=5 station.service >"$HOSTS_TMP/status.out" 2>&1 || true
    grep -qF -- "$2" "$HOSTS_TMP/status.out" || { cat "$HOSTS_TMP/status.out"; fail "systemctl status does not say: $2"; }
    echo "'$1': failed for good, no restart, systemctl status says why"
}

scenario_systemd_service() {
    [ -n "${STATION_DEB:-}" ] && [ -f "$STATION_DEB" ] || skip "needs the package (STATION_DEB)"
    command -v systemd-nspawn >/dev/null && command -v nsenter >/dev/null || skip "needs systemd-nspawn (systemd-container)"
    hosts_up
    systemd_root
    local root=$HOSTS_TMP/root
    SYSTEMD_CONF=$root/etc/default/station
    cp -a "$SYSTEMD_ROOT" "$root"
    cp "$STATION_DEB" "$root/tmp/station.deb"
    chroot "$root" dpkg -i /tmp/station.deb >"$HOSTS_TMP/dpkg.log" 2>&1 ||
        { cat "$HOSTS_TMP/dpkg.log"; fail "the package did not install in the container"; }
    # Enabled, and booted while port 67 is held by another program: the
    # check fails at once, and neither the boot nor a start or stop waits
    # for the back-off that follows.
    chroot "$root" systemctl enable station.service >/dev/null 2>&1 || fail "the service could not be enabled"
    start_station "$STATION"
    boot_container "$root"
    echo "booted systemd $(in_container systemctl --version | sed -n '1s/systemd \([0-9]*\).*/\1/p') as PID 1 in the station's namespace"
    wait_until 10 unit_says "FAILED: port 67 cannot be bound (error code 98)" ||
        fail "the check at boot did not say that port 67 is held: $(in_container systemctl status --no-pager station.service 2>&1)"
    local boot
    boot=$(awk -v u="$(in_container systemctl show -p UserspaceTimestampMonotonic --value)" \
        -v f="$(in_container systemctl show -p FinishTimestampMonotonic --value)" 'BEGIN { printf "%.2f", (f - u) / 1e6 }')
    awk -v t="$boot" 'BEGIN { exit !(t > 0 && t < 5) }' || fail "the boot took $boot s with the station's check failing"
    [ "$(unit_show ActiveState)" = active ] || fail "the service is $(unit_show ActiveState) in its back-off"
    echo "boot with port 67 held: finished in $boot s; the service waits out its back-off"
    local took
    timed took in_container systemctl stop station.service
    awk -v t="$took" 'BEGIN { exit !(t < 1) }' || fail "a stop in the back-off took $took s"
    echo "stopped in the back-off in $took s"
    timed took in_container systemctl start station.service
    awk -v t="$took" 'BEGIN { exit !(t < 1) }' || fail "a start whose check fails took $took s"
    wait_until 10 count_service_lines "error code 98" 2 || fail "the check after the start did not fail"
    local failed_at recovered_at gap
    failed_at=$(now)
    echo "started with port 67 held: returned in $took s, the check failing"
    stop_station
    wait_until 45 service_listening || fail "the service did not recover once the port was free"
    recovered_at=$(now)
    gap=$(elapsed "$failed_at" "$recovered_at")
    awk -v t="$gap" 'BEGIN { exit !(t >= 27 && t <= 40) }' || {
        in_container journalctl -q -o short-precise -u station.service | grep -E "systemd\[1\]|98|FAILED" | tail -14
        fail "the next start came $gap s after the failure, expected about 30"
    }
    count_service_lines "error code 98" 2 && ! count_service_lines "error code 98" 3 ||
        fail "the check failed more than once in the back-off"
    echo "port 67 freed: served again $gap s after the failure, no try in between"

    local warnings
    # About the unit itself: the failures above were the test's own doing.
    warnings=$(in_container journalctl -q -o cat _PID=1 -p warning | grep -F station |
        grep -vE "Main process exited, code=exited, status=1/FAILURE|Failed with result 'exit-code'" || true)
    [ -z "$warnings" ] || fail "PID 1 warned about the unit: $warnings"
    echo "no warning from PID 1 about the unit"

    local status uid
    status=$(in_container cat "/proc/$SERVICE_PID/status")
    uid=$(awk '$1 == "Uid:" { print $2 }' <<<"$status")
    # systemd keeps each dynamic user as a link from its uid to its name.
    [ "$(in_container readlink "/run/systemd/dynamic-uid/direct:$uid")" = station-service ] ||
        fail "uid $uid is not the dynamic user station-service"
    grep -qE "^Groups:.*\b$(in_container getent group station | cut -d: -f3)\b" <<<"$status" ||
        fail "the run is not in the group station: $(grep "^Groups" <<<"$status")"
    local set
    for set in CapPrm CapEff CapBnd; do
        [ "$(awk -v s="$set:" '$1 == s { print $2 }' <<<"$status")" = 0000000000000400 ] ||
            fail "$set is not exactly cap_net_bind_service: $(grep "^$set" <<<"$status")"
    done
    # The ambient set is dropped where the binary carries the capability itself.
    for set in CapInh CapAmb; do
        case $(awk -v s="$set:" '$1 == s { print $2 }' <<<"$status") in 0000000000000400 | 0000000000000000) ;;
            *) fail "$set holds more than cap_net_bind_service: $(grep "^$set" <<<"$status")" ;;
        esac
    done
    echo "runs as dynamic user $uid in the group station; its capabilities are cap_net_bind_service alone"

    # Three power-ons, served by three runs through the service's own restarts.
    local n previous=$SERVICE_PID ended
    gap=""
    for n in 1 2 3; do
        if [ "$n" -gt 1 ]; then
            wait_until 10 service_listening "$previous" || fail "no run $n after run $((n - 1))"
            gap=$(elapsed "$ended" "$(now)")
            awk -v t="$gap" 'BEGIN { exit !(t <= 4) }' || fail "run $n listened $gap s after run $((n - 1)) ended, expected about 2"
        fi
        run_instrument || fail "power-on $n was not served through the service"
        wait_until 15 run_finished "$SERVICE_PID" || fail "run $n did not finish"
        ended=$(now)
        expect_journal_run "$SERVICE_PID" "$HEAD$LISTENING$SERVED$DONE"
        ip -n "$INS" addr flush dev "$INS_IF"  # powered off: the instrument forgets its address
        echo "power-on $n: served by run $SERVICE_PID, its transcript whole in the journal${gap:+, listening again ${gap} s after the last}"
        previous=$SERVICE_PID
    done
    wait_until 10 service_listening "$previous" || fail "no run after the third"

    local exposure
    exposure=$(in_container systemd-analyze security --no-pager station.service |
        sed -n 's/.*Overall exposure level for station.service: \([0-9.]*\).*/\1/p')
    awk -v e="$exposure" 'BEGIN { exit !(e != "" && e <= 1.5) }' || fail "exposure $exposure, expected 1.5 or less"
    local verify
    verify=$(in_container systemd-analyze verify /lib/systemd/system/station.service 2>&1) && [ -z "$verify" ] ||
        fail "systemd-analyze verify: $verify"
    echo "systemd-analyze security in the running system: $exposure; verify: clean"

    timed took in_container systemctl stop station.service
    awk -v t="$took" 'BEGIN { exit !(t < 1) }' || fail "a stop while it waits took $took s"
    echo "stopped while waiting in $took s"

    # The options from the conffile: another instrument on the same network.
    local mac=02:ab:cd:00:11:22 address=10.1.1.20 host=lab-07
    printf 'STATION_OPTIONS="--instrument-address %s --instrument-mac %s --instrument-name %s"\n' \
        "$address" "$mac" "$host" >"$SYSTEMD_CONF"
    ip -n "$INS" link set "$INS_IF" address "$mac"
    in_container systemctl start station.service || fail "the service did not start with the conffile's options"
    wait_until 15 service_listening || fail "the service is not listening with the conffile's options"
    # A reload means nothing to a single run: it goes on waiting.
    local waiting=$SERVICE_PID
    in_container systemctl reload station.service || fail "a reload of a single run failed"
    sleep 0.5
    service_listening && [ "$SERVICE_PID" = "$waiting" ] || fail "a reload ended the single run"
    run_instrument --instrument-address "$address" --instrument-mac "$mac" --instrument-name "$host" ||
        fail "the conffile's instrument was not served"
    wait_until 15 run_finished "$SERVICE_PID" || fail "the conffile's run did not finish"
    expect_journal_run "$SERVICE_PID" "$(head_for 10.1.1.100 "$address")$LISTENING$SERVED$DONE"
    echo "the conffile's options honoured: $address, $mac, $host served"
    in_container systemctl stop station.service

    serve_lab_service "$root/etc/station/instruments"

    # Options that will never serve: the service stops trying.
    expect_refused_options "--help" \
        "station: --help in STATION_OPTIONS (/etc/default/station): expected the options of a run only"
    expect_refused_options "--instruments /etc/station/instruments --discover" \
        "station: --discover in STATION_OPTIONS (/etc/default/station): expected the options of a run only"
    expect_refused_options "--instrument-mac 00-01-e6:02-e4-51" \
        'station: --instrument-mac "00-01-e6:02-e4-51": expected six hexadecimal bytes'
    rm "$SYSTEMD_CONF"  # the default configuration again
    in_container systemctl reset-failed station.service

    # Only root and the group station may run the tool.
    local denied
    denied=$(in_container setpriv --reuid=nobody --regid=nogroup --clear-groups sh -c 'exec /usr/bin/station --version' 2>&1) &&
        fail "user nobody ran the tool: $denied"
    grep -q "Permission denied" <<<"$denied" || fail "user nobody was refused, but not for want of permission: $denied"
    echo "in the container too, a user outside the group station cannot run it"
}

# serve_lab_service TABLE: the service serves a lab from the conffile's
# table TABLE, which the package ships with comments only: two instruments,
# then a third added by a reload, and a bad table refused by one.
serve_lab_service() {
    local table=$1 listed=/etc/station/instruments
    grep -qvE '^(#|$)' "$table" && fail "the shipped table lists something: $(grep -vE '^(#|$)' "$table")"
    printf '00:01:E6:02:E4:51 10.1.1.101 instr1\n02:ab:cd:00:11:22 10.1.1.20 lab-07\n' >>"$table"
    printf 'STATION_OPTIONS="--instruments %s"\n' "$listed" >"$SYSTEMD_CONF"
    in_container systemctl start station.service || fail "the lab service did not start"
    wait_until 10 unit_says "station: serving 2 instruments from $listed as 10.1.1.100 on $STN_IF" ||
        fail "the lab service does not serve the table: $(in_container systemctl status --no-pager station.service 2>&1)"
    local main
    main=$(unit_show MainPID)
    serve_lab_pair
    echo "the lab service: both instruments of the conffile's table served, each with its three time messages"

    local status=0 unknown=00:1b:44:11:3a:b7
    ip -n "$INS" link set "$INS_IF" address $unknown
    run_instrument --instrument-mac $unknown --reply-timeout 2 || status=$?
    [ "$status" -ne 0 ] || fail "the unknown instrument got a reply from the lab service"
    unit_says "unknown instrument 00:1B:44:11:3A:B7 asked for an address; to serve it, add a line such as: 00:1B:44:11:3A:B7 10.1.1.1 inst01" ||
        fail "the journal does not name the unknown instrument"
    printf '%s 10.1.1.30 lab-08\n' $unknown >>"$table"
    in_container systemctl reload station.service || fail "the reload failed"
    wait_until 5 unit_says "table reloaded from $listed: 3 instruments" || fail "the reload did not read the table"
    run_instrument --instrument-address 10.1.1.30 --instrument-mac $unknown --instrument-name lab-08 ||
        fail "the instrument added by the reload was not served"
    ip -n "$INS" addr flush dev "$INS_IF"
    echo "an unknown instrument named in the journal, added to the table, reloaded and served"

    printf '02:ab:cd:00:11:23 10.1.1.31\n' >>"$table"
    in_container systemctl reload station.service || fail "the reload of a bad table failed"
    wait_until 5 unit_says "table not reloaded: $listed:$(wc -l <"$table"): " ||
        fail "the bad table's line was not named"
    unit_says "still serving the table read before, of 3 instruments" || fail "the refusal does not say what is served"
    [ "$(unit_show MainPID)" = "$main" ] && [ "$(unit_show ActiveState)" = active ] ||
        fail "a bad table stopped the lab service"
    echo "a bad table refused by the reload: the lab goes on serving the one read before"

    local took
    timed took in_container systemctl stop station.service
    awk -v t="$took" 'BEGIN { exit !(t < 1) }' || fail "the lab service took $took s to stop"
    unit_says "station: stopped" || fail "the lab did not say it stopped"
    echo "the lab service stopped in $took s"
}

# count_service_lines TEXT N: the service's journal holds TEXT on N lines or more.
count_service_lines() {
    [ "$(in_container journalctl -q -o cat _SYSTEMD_UNIT=station.service | grep -cF -- "$1")" -ge "$2" ]
}

# A real DHCP client's hook, confined to the test host: it only sets the address.
write_client_hook() {
    cat >"$HOSTS_TMP/hook" <<'HOOK'
#!/bin/sh
case "$reason" in
    PREINIT) ip link set "$interface" up ;;
    BOUND|RENEW|REBIND|REBOOT) ip -4 addr replace "$new_ip_address/$new_subnet_mask" dev "$interface" ;;
esac
exit 0
HOOK
    chmod 755 "$HOSTS_TMP/hook"
}

expect_instrument_address() {
    ip -n "$INS" -4 addr show dev "$INS_IF" | grep -q 'inet 10\.1\.1\.101/24' ||
        fail "the client's interface does not carry 10.1.1.101/24: $(ip -n "$INS" -4 -brief addr show dev "$INS_IF")"
}

scenario_dhclient() {
    command -v dhclient >/dev/null || skip "needs dhclient (isc-dhcp-client)"
    hosts_up
    write_client_hook
    start_station "$STATION"
    local status=0
    ip netns exec "$INS" dhclient -1 -4 -v -sf "$HOSTS_TMP/hook" -lf "$HOSTS_TMP/dhclient.leases" \
        -pf "$HOSTS_TMP/dhclient.pid" "$INS_IF" >"$HOSTS_TMP/instrument.out" 2>&1 || status=$?
    # It went to the background once bound: stop it by the pid it wrote.
    [ -s "$HOSTS_TMP/dhclient.pid" ] && HOSTS_PIDS+=("$(cat "$HOSTS_TMP/dhclient.pid")")
    [ "$status" -eq 0 ] || fail "dhclient exited $status"
    wait_station 15
    expect_status 0
    expect_transcript "$HEAD$LISTENING$SERVED$DONE"
    expect_instrument_address
    grep -q 'BOOTREPLY of 10.1.1.101 from 10.1.1.100' "$HOSTS_TMP/instrument.out" || fail "dhclient did not report a BOOTREPLY"
}

scenario_hostile() {
    local burst=200
    hosts_up --mtu 9000
    start_station "$STATION"
    run_instrument --foreign "$burst" || fail "the instrument was not served after the burst"
    wait_station 15
    expect_status 0
    local rejected
    rejected=$(grep -c 'so this message was rejected' "$HOSTS_TMP/station.out" || true)
    [ "$rejected" -eq "$burst" ] || fail "$rejected of $burst foreign datagrams were rejected"
    local out
    out=$(cat "$HOSTS_TMP/station.out"; echo x)
    out=${out%x}
    [[ "$out" == "$HEAD$LISTENING"*"$REJECTED$SERVED$DONE" ]] || fail "the run did not end with the instrument served"
    check_time_messages
}

scenario_port_taken() {
    hosts_up
    # Another program holding port 67: a first station, waiting.
    start_station "$STATION"
    local holder=$STATION_PID before
    before=$(tx_packets "$STN" "$STN_IF")
    ip netns exec "$STN" "$STATION" >"$HOSTS_TMP/station.out" 2>"$HOSTS_TMP/station.err" && STATION_STATUS=0 ||
        STATION_STATUS=$?
    expect_status 1
    expect_transcript "${HEAD}Bind failed with error code : 98"
    [ "$(tx_packets "$STN" "$STN_IF")" = "$before" ] || fail "the station sent something"
    STATION_PID=$holder
    stop_station
}

scenario_no_address() {
    hosts_up --no-station-address
    start_station "$STATION"
    local status=0
    run_instrument --reply-timeout 3 || status=$?
    wait_station 10
    expect_status 1
    expect_transcript "$HEAD$LISTENING"$'Waiting for data...Received packet from 0.0.0.0 from their port 68\n\tParsing\nSending a reply to Agilent BootP\nBind failed with error code : 99'
    [ "$status" -eq 1 ] && grep -q 'FAILED: no reply within 3 s' "$HOSTS_TMP/instrument.out" ||
        fail "the instrument should have had no reply"
    [ "$(tx_packets "$STN" "$STN_IF")" = 0 ] || fail "the station sent something"
}

scenario_unprivileged() {
    command -v setpriv >/dev/null || skip "needs setpriv (util-linux)"
    command -v setcap >/dev/null || skip "needs setcap (libcap2-bin)"
    hosts_up
    local dir=$HOSTS_TMP/bin
    mkdir -m 755 "$dir"
    chmod 755 "$HOSTS_TMP"
    cp "$STATION" "$dir/station"
    chmod 755 "$dir/station"
    local as_nobody=(setpriv --reuid=nobody --regid=nogroup --clear-groups)

    ip netns exec "$STN" "${as_nobody[@]}" "$dir/station" >"$HOSTS_TMP/station.out" 2>"$HOSTS_TMP/station.err" &&
        STATION_STATUS=0 || STATION_STATUS=$?
    expect_status 1
    expect_transcript "${HEAD}Bind failed with error code : 13"

    setcap cap_net_bind_service=+ep "$dir/station"
    start_station "${as_nobody[@]}" "$dir/station"
    run_instrument || fail "the instrument was not served by the unprivileged station"
    wait_station 15
    expect_status 0
    expect_transcript "$HEAD$LISTENING$SERVED$DONE"
}

scenario_dhcpcd() {
    command -v dhcpcd >/dev/null || skip "needs dhcpcd (dhcpcd-base)"
    hosts_up
    write_client_hook
    start_station "$STATION"
    local status=0 lease=/var/lib/dhcpcd/$INS_IF.lease duid_was_there=no
    [ -e /var/lib/dhcpcd/duid ] && duid_was_there=yes
    # One try, IPv4 only, in the foreground; the hook stands in for its own scripts.
    # It keeps its lease where it always does, under a name only this run uses.
    ip netns exec "$INS" timeout 20 dhcpcd --oneshot --ipv4only --nobackground --noarp --debug \
        --script "$HOSTS_TMP/hook" --timeout 10 "$INS_IF" >"$HOSTS_TMP/instrument.out" 2>&1 || status=$?
    rm -f "$lease"
    [ "$duid_was_there" = yes ] || rm -f /var/lib/dhcpcd/duid
    wait_station 15
    expect_status 0
    [ "$status" -eq 0 ] || fail "dhcpcd exited $status"
    grep -q 'leased 10.1.1.101 for infinity' "$HOSTS_TMP/instrument.out" || fail "dhcpcd did not take the BOOTP reply"
    expect_instrument_address
}

# A whole run under valgrind's memcheck: no error, and no heap at all.
scenario_memcheck() {
    command -v valgrind >/dev/null || skip "needs valgrind"
    hosts_up
    start_station valgrind --error-exitcode=3 --leak-check=full --errors-for-leak-kinds=definite,indirect \
        --log-file="$HOSTS_TMP/valgrind.log" "$STATION"
    run_instrument --foreign 4 || fail "the instrument was not served under valgrind"
    wait_station 60
    grep -E 'ERROR SUMMARY|definitely lost|indirectly lost|in use at exit|total heap usage' "$HOSTS_TMP/valgrind.log" |
        sed 's/^==[0-9]*== */valgrind: /'
    [ "$STATION_STATUS" -ne 3 ] || { cat "$HOSTS_TMP/valgrind.log"; fail "memcheck found errors or leaks"; }
    expect_status 0
    grep -q 'ERROR SUMMARY: 0 errors' "$HOSTS_TMP/valgrind.log" || fail "memcheck did not report a clean run"
    grep -q 'total heap usage: 0 allocs, 0 frees, 0 bytes allocated' "$HOSTS_TMP/valgrind.log" ||
        fail "the run used the heap"
    local from foreign=""
    for from in 10.1.1.77 0.0.0.0 10.1.1.150 10.1.1.77; do  # the simulator's four kinds, in turn
        foreign+="Waiting for data...Received packet from $from from their port 68"$'\n'"$REJECTED"
    done
    expect_transcript "$HEAD$LISTENING$foreign$SERVED$DONE"
}

# The Windows build, under Wine. Wine's sockets belong to its wineserver, so
# each run has a prefix of its own and starts its server in the station's
# namespace. Wine binds a missing address as the wildcard: not tested here.
wine_up() {
    [ -n "${STATION_EXE:-}" ] && [ -f "$STATION_EXE" ] || skip "needs the Windows build (STATION_EXE)"
    command -v wine >/dev/null && command -v wineserver >/dev/null || skip "needs wine"
    export WINEPREFIX=$HOSTS_TMP/wine WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
    mkdir -p "$WINEPREFIX"
    HOSTS_ON_EXIT+=('ip netns exec "$STN" wineserver -k')
    # The prefix is made in a session of its own that ends: a prefix made
    # under a persistent server gets a second service manager at the next
    # Wine command, and each answers half of the calls.
    ip netns exec "$STN" wineboot -i >/dev/null 2>&1
    ip netns exec "$STN" wineserver -w
    ip netns exec "$STN" wineserver -p
    ip netns exec "$STN" wineboot >/dev/null 2>&1
}

# A Windows console writes CR LF: the transcript is compared without the CRs,
# after checking that every line end has one.
windows_transcript_to_unix() {
    local lf crlf
    lf=$(tr -cd '\n' <"$HOSTS_TMP/station.out" | wc -c)
    crlf=$(grep -c $'\r$' "$HOSTS_TMP/station.out" || true)
    [ "$lf" -eq "$crlf" ] || fail "$crlf of $lf line ends are CR LF"
    tr -d '\r' <"$HOSTS_TMP/station.out" >"$HOSTS_TMP/station.unix"
    mv "$HOSTS_TMP/station.unix" "$HOSTS_TMP/station.out"
}

scenario_windows_full() {
    hosts_up
    wine_up
    start_station wine "$STATION_EXE"
    run_instrument --foreign 1 || fail "the instrument did not get its address and time from the Windows build"
    wait_station 20
    expect_status 0
    windows_transcript_to_unix
    expect_transcript "$HEAD$LISTENING"$'Waiting for data...Received packet from 10.1.1.77 from their port 68\n'"$REJECTED$SERVED$DONE"
    check_time_messages
}

# The zip's loop under Wine: the instrument powers on twice, served twice.
# (Its firewall helper needs netsh, which Wine does not have.)
scenario_windows_loop() {
    [ -n "${STATION_ZIP_DIR:-}" ] && [ -f "$STATION_ZIP_DIR/serve-forever.cmd" ] || skip "needs the unpacked zip (STATION_ZIP_DIR)"
    STATION_EXE=$STATION_ZIP_DIR/station.exe
    hosts_up
    wine_up
    ip netns exec "$STN" setsid wine cmd /c "$STATION_ZIP_DIR/serve-forever.cmd" >"$HOSTS_TMP/station.out" 2>"$HOSTS_TMP/station.err" </dev/null &
    local loop=$!
    HOSTS_ON_EXIT+=("kill -- -$loop 2>/dev/null")
    local n
    for n in 1 2; do
        wait_until 30 count_at_least "$HOSTS_TMP/station.out" 'Listening on computer port 67' "$n" ||
            fail "run $n is not listening"
        run_instrument || fail "power-on $n was not served through the loop"
        wait_until 15 count_at_least "$HOSTS_TMP/station.out" "$DONE" "$n" || fail "run $n did not end"
        ip -n "$INS" addr flush dev "$INS_IF"
        echo "power-on $n: served through the loop"
    done
    kill -- -"$loop" 2>/dev/null || true
    wait "$loop" 2>/dev/null || true
    windows_transcript_to_unix
    local run="$HEAD$LISTENING$SERVED$DONE"$'\n'  # the loop ends each run's last line
    local out
    out=$(cat "$HOSTS_TMP/station.out"; echo x)
    out=${out%x}
    [[ "$out" == "$run$run"* ]] || fail "the loop's transcript is not two complete runs"
}

scenario_windows_port_taken() {
    hosts_up
    wine_up
    start_station "$STATION"
    local holder=$STATION_PID
    ip netns exec "$STN" wine "$STATION_EXE" >"$HOSTS_TMP/station.out" 2>"$HOSTS_TMP/station.err" &&
        STATION_STATUS=0 || STATION_STATUS=$?
    expect_status 1
    windows_transcript_to_unix
    expect_transcript "${HEAD}Bind failed with error code : 10048"
    STATION_PID=$holder
    stop_station
}

# The Windows build's check, through Winsock: all in place, then port 67 held.
# The Windows build's lab, at a console under Wine: the same table served as
# on Linux, and Ctrl-C stopping it.
scenario_windows_lab() {
    hosts_up
    site_network_up
    wine_up
    local table=$HOSTS_TMP/instruments
    printf '%s' "$LAB_TABLE" | sed 's/$/\r/' >"$table"
    local windows_table="Z:${table//\//\\}"
    in_station_background wine "$STATION_EXE" --instruments "$windows_table"
    wait_for_text "$HOSTS_TMP/station.out" "station: serving 2 instruments" 20 || fail "the lab did not start under Wine"
    tr -d '\r' <"$HOSTS_TMP/station.out" | grep -qE "^station: serving 2 instruments from ${windows_table//\\/\\\\} as 10\.1\.1\.100 on .+$" ||
        fail "the start line does not name the table, the address and an interface"
    echo "$(head -1 "$HOSTS_TMP/station.out" | tr -d '\r')"
    serve_lab_table

    # Wine hands SIGINT to the program as Ctrl-C.
    local started took
    started=$(now)
    kill -INT "$STATION_PID"
    wait_station 3
    took=$(elapsed "$started" "$(now)")
    expect_status 0
    awk -v t="$took" 'BEGIN { exit !(t < 1) }' || fail "Ctrl-C took $took s"
    [ "$(tail -1 "$HOSTS_TMP/station.out" | tr -d '\r')" = "station: stopped" ] || fail "the last line is not the stop"
    echo "Ctrl-C: stopped in $took s, status 0"
}

scenario_windows_check() {
    hosts_up
    wine_up
    local status=0
    ip netns exec "$STN" wine "$STATION_EXE" --check >"$HOSTS_TMP/station.out" 2>"$HOSTS_TMP/station.err" || status=$?
    STATION_STATUS=$status
    expect_status 0
    windows_transcript_to_unix
    expect_transcript "$CHECK_PORT_OK"$'\n'"$CHECK_ADDRESS_OK"$'\n'"$CHECK_BROADCAST_OK"$'\n'

    start_station "$STATION"
    status=0
    ip netns exec "$STN" wine "$STATION_EXE" --check >"$HOSTS_TMP/station.out" 2>"$HOSTS_TMP/station.err" || status=$?
    STATION_STATUS=$status
    expect_status 1
    windows_transcript_to_unix
    expect_transcript "FAILED: port 67 cannot be bound (error code 10048): port 67 is held by another program, usually a DHCP server: stop it while the tool runs (netstat -abno -p UDP, as administrator, names it)"$'\n'"$CHECK_ADDRESS_OK"$'\n'"$CHECK_BROADCAST_OK"$'\n'
    stop_station

    # Discovery: the instrument named, with its interface; nothing sent.
    in_station_background wine "$STATION_EXE" --discover --seconds 4
    wait_for_text "$HOSTS_TMP/station.out" "station: listening on port 67 for 4 s, sending nothing" 20 ||
        fail "discovery did not start under Wine"
    status=0
    run_instrument --reply-timeout 1 || status=$?
    [ "$status" -ne 0 ] || fail "the instrument got a reply from discovery under Wine"
    wait_station 10
    expect_status 0
    windows_transcript_to_unix
    expect_transcript "station: listening on port 67 for 4 s, sending nothing
00:01:E6:02:E4:51 BOOTP on $STN_IF, vendor class \"lab1\", no address yet; table line: 00:01:E6:02:E4:51 10.1.1.1 inst01
station: 1 hardware address asked in 4 s; 0 other datagrams passed over
"
    [ "$(tx_packets "$STN" "$STN_IF")" = 0 ] || fail "discovery sent something under Wine"
}

# The Windows service under Wine, every Wine process of it in the station's
# namespace with a prefix of its own: installed with options for another
# instrument, started by a new session on its own, three power-ons served
# and logged, stopped while it waits, the log rotated, options refused,
# removed by its own copy and installed again before a restart, and removed.
# (Wine runs it as root, keeps no file rights, follows links, has a stub for
# a firewall and stores no failure actions: the LocalService account, the
# log folder's rights, the refusal of a junction, the rule and a restart
# after a crash are Windows'.)
service_query() {
    local status=0
    ip netns exec "$STN" wine "$SERVICE_QUERY" >"$HOSTS_TMP/query.crlf" 2>/dev/null || status=$?
    tr -d '\r' <"$HOSTS_TMP/query.crlf" >"$HOSTS_TMP/query.out"
    return $status
}
service_state_is() { service_query; grep -qx "state: $1" "$HOSTS_TMP/query.out"; }
log_has() { count_at_least "$SERVICE_LOG" "$1" "$2"; }
log_count() { grep -c -- "$1" "$SERVICE_LOG" 2>/dev/null || true; }

# service_stop SECONDS WHY: the stop asked of the service manager, and the
# service STOPPED within SECONDS, or the scenario fails saying WHY, with
# what sc said. The state is the test, not sc's status: Wine's dispatcher
# answers a stop only after the handler returns, and a service that ends at
# once may take its process, and that answer, with it.
service_stop() {
    local status=0
    ip netns exec "$STN" wine sc stop station >"$HOSTS_TMP/sc.out" 2>&1 || status=$?
    wait_until "$1" service_state_is STOPPED ||
        { tr -d '\r' <"$HOSTS_TMP/sc.out"; fail "$2 (sc stop exited $status)"; }
}

# service_start: the start asked of the service manager.
service_start() {
    local status=0
    ip netns exec "$STN" wine sc start station >"$HOSTS_TMP/sc.out" 2>&1 || status=$?
    [ "$status" -eq 0 ] || { tr -d '\r' <"$HOSTS_TMP/sc.out"; fail "sc start station exited $status"; }
}

# expect_query LINE...: the service query shows each LINE exactly.
expect_query() {
    local line
    for line in "$@"; do
        grep -qxF -- "$line" "$HOSTS_TMP/query.out" || { cat "$HOSTS_TMP/query.out"; fail "the query does not show: $line"; }
    done
}

# expect_netsh LINE...: since the last look, the install or uninstall asked
# netsh for exactly LINE..., in that order.
expect_netsh() {
    local log=$WINEPREFIX/drive_c/netsh.log
    printf '%s\n' "$@" >"$HOSTS_TMP/netsh.expected"
    tr -d '\r' <"$log" 2>/dev/null >"$HOSTS_TMP/netsh.got" || true
    rm -f "$log"
    diff "$HOSTS_TMP/netsh.expected" "$HOSTS_TMP/netsh.got" || fail "netsh was asked otherwise (expected <, got >)"
}

# station_exe ARGS...: station.exe's service commands; its output in
# $HOSTS_TMP/command.out, without CRs.
station_exe() {
    local status=0
    ip netns exec "$STN" wine "$@" >"$HOSTS_TMP/command.crlf" 2>&1 || status=$?
    tr -d '\r' <"$HOSTS_TMP/command.crlf" >"$HOSTS_TMP/command.out"
    return $status
}

# windows_service_up: Wine up for the service, with netsh replaced in its
# prefix by a recorder of our own (Wine's is a stub); SERVICE_QUERY reads the
# service back, SERVICE_LOG is where it logs.
windows_service_up() {
    SERVICE_QUERY=${STATION_EXE%/*}/tests/windows_service_query.exe
    local recorder=${STATION_EXE%/*}/tests/windows_netsh_recorder.exe
    [ -f "$SERVICE_QUERY" ] && [ -f "$recorder" ] || skip "needs the service query and netsh programs of the Windows build"
    wine_up
    cp "$recorder" "$WINEPREFIX/drive_c/windows/system32/netsh.exe"
    export WINEDLLOVERRIDES="$WINEDLLOVERRIDES;netsh.exe=n" STATION_NETSH_LOG='C:\netsh.log'
    SERVICE_LOG=$WINEPREFIX/drive_c/ProgramData/station/station.log
}

# The service serving a lab: the table copied where the service reads it,
# one long run, each line of its log with the date and time.
scenario_windows_service_lab() {
    hosts_up
    site_network_up
    windows_service_up
    local table=$HOSTS_TMP/instruments installed='C:\ProgramData\station\instruments.txt'
    printf '%s' "$LAB_TABLE" | sed 's/$/\r/' >"$table"
    station_exe "$STATION_EXE" --install-service --instruments "Z:${table//\//\\}" ||
        fail "--install-service --instruments exited $?: $(cat "$HOSTS_TMP/command.out")"
    sed 's/^/    install: /' "$HOSTS_TMP/command.out"
    grep -qxF "Table: copied to $installed, 2 instruments: edit it there, then restart the service." "$HOSTS_TMP/command.out" ||
        fail "the install did not say where the table went"
    cmp -s "$table" "$WINEPREFIX/drive_c/ProgramData/station/instruments.txt" || fail "the table was not copied whole"
    service_query || fail "the service is not installed"
    expect_query "parameter StationAddress: 10.1.1.100" "parameter Instruments: $installed" "state: RUNNING"
    ! grep -q "^parameter Instrument[AMN]" "$HOSTS_TMP/query.out" || fail "one instrument's values are kept beside the table"
    wait_until 20 log_has "station: serving 2 instruments from " 1 &&
        grep -qF "station: serving 2 instruments from $installed as 10.1.1.100 on $STN_IF" "$SERVICE_LOG" ||
        { tr -d '\r' <"$SERVICE_LOG"; fail "the service is not serving the table"; }
    echo "installed with the table: copied to $installed, its path in the service's key"

    serve_lab_table "$SERVICE_LOG"
    [ "$(log_count "run started")" = 1 ] || fail "the lab did not serve as one run"
    local stamped unstamped
    stamped=$(tr -d '\r' <"$SERVICE_LOG" | grep -cE '^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ')
    unstamped=$(tr -d '\r' <"$SERVICE_LOG" | grep -vcE '^(==== )?[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ' || true)
    [ "$unstamped" = 0 ] && [ "$stamped" -ge 9 ] || { tr -d '\r' <"$SERVICE_LOG"; fail "lines of the log lack their date and time"; }
    echo "one long run; each of its $stamped lines in the log with its date and time"

    local started
    started=$(now)
    service_stop 2 "not STOPPED within 2 s of the stop"
    port67_bound && fail "the lab still holds port 67"
    tr -d '\r' <"$SERVICE_LOG" | tail -1 | grep -q "run stopped: the service is stopping" || fail "the log does not end with the stop"
    echo "stopped: STOPPED $(elapsed "$started" "$(now)") s after the stop, the lab gone"

    # One instrument again: the table's path leaves the service's key.
    station_exe "$STATION_EXE" --install-service || fail "the install for one instrument exited $?"
    service_query
    expect_query "parameter InstrumentAddress: 10.1.1.101" "state: RUNNING"
    ! grep -q "^parameter Instruments:" "$HOSTS_TMP/query.out" || fail "the table's path stayed in the service's key"
    echo "installed again for one instrument: the table's path gone from the key"
}

# msiexec ARGS...: Windows Installer in the prefix; the Windows status it
# returned in MSI_STATUS, read inside Wine (the Unix status is cut to 8 bits).
msiexec() {
    printf '@msiexec %s\r\n@echo msiexec status %%errorlevel%%\r\n' "$*" >"$WINEPREFIX/drive_c/msiexec.cmd"
    MSI_STATUS=$(ip netns exec "$STN" wine cmd /c 'C:\msiexec.cmd' 2>/dev/null | tr -d '\r' | sed -n 's/^msiexec status //p' || true)
    [ -n "$MSI_STATUS" ] || fail "msiexec $* gave no status"
}
# The Windows path of a file of the test's.
windows_path() { printf 'Z:%s' "${1//\//\\}"; }
# msi_log NAME: the install log C:\NAME, without CRs.
msi_log() { tr -d '\r' <"$WINEPREFIX/drive_c/$1"; }

# The Windows Installer package, under Wine: the values checked by station.exe
# itself, a silent install, an upgrade that keeps the values, a downgrade
# refused, the zip's station.exe leaving the package's service alone, and an
# uninstall that keeps the log.
scenario_windows_msi() {
    command -v wixl >/dev/null && command -v msiinfo >/dev/null || skip "needs wixl and msiinfo (wixl, msitools)"
    local dir=${STATION_EXE%/*} mac=02:ab:cd:00:11:22 address=10.1.1.20 host=lab-07
    [ -f "$dir/station_msi.dll" ] && [ -f "$dir/README.txt" ] || skip "needs the Windows build's station_msi.dll and README.txt"
    hosts_up --instrument-mac $mac
    windows_service_up
    local old=$HOSTS_TMP/station-1.0.0-x64.msi new=$HOSTS_TMP/station-1.0.1-x64.msi
    bash "$HERE/../../packaging/windows/build-msi.sh" 1.0.0 "$STATION_EXE" "$dir/station_msi.dll" "$dir/README.txt" "$old" &&
        bash "$HERE/../../packaging/windows/build-msi.sh" 1.0.1 "$STATION_EXE" "$dir/station_msi.dll" "$dir/README.txt" "$new" ||
        fail "the packages could not be built"
    local action
    for action in InstallService UninstallService SetInstallService SetUninstallService SetHelpLink KeepStationAddress \
        KeepInstrumentAddress KeepInstrumentMac KeepInstrumentName KeepInstruments RepairWhenInstalled; do
        msiinfo export "$old" CustomAction | cut -f1 | grep -qx "$action" &&
            msiinfo export "$old" InstallExecuteSequence | cut -f1 | grep -qx "$action" ||
            fail "the package's tables lack the custom action $action"
    done
    echo "built: every custom action of the sequence is in the CustomAction table"

    local program='C:\Program Files\station\station.exe'
    msiexec /i "$(windows_path "$old")" /qn INSTRUMENT_MAC=00-01-e6:02-e4-51 '/l*v' 'C:\bad.log'
    [ "$MSI_STATUS" = 1603 ] || fail "a bad MAC: msiexec returned $MSI_STATUS, expected 1603"
    local status=0
    service_query || status=$?
    [ "$status" -eq 3 ] || fail "a bad MAC left a service: $(cat "$HOSTS_TMP/query.out")"
    [ ! -e "$WINEPREFIX/drive_c/Program Files/station" ] || fail "a bad MAC left files: $(ls -R "$WINEPREFIX/drive_c/Program Files/station")"
    bad_mac_logged() { msi_log bad.log | grep -qF 'station: --instrument-mac "00-01-e6:02-e4-51": expected six hexadecimal bytes'; }
    wait_until 5 bad_mac_logged ||
        { msi_log bad.log | grep -a "^station" || true; fail "the install log lacks the tool's own refusal"; }
    echo "a bad MAC: status 1603, no service, no files, the tool's refusal in the install log"

    msiexec /i "$(windows_path "$old")" /qn INSTRUMENT_ADDRESS=$address INSTRUMENT_MAC=02-AB-cd-00-11-22 \
        INSTRUMENT_NAME=$host '/l*v' 'C:\install.log'
    [ "$MSI_STATUS" = 0 ] || { msi_log install.log | grep "^station: " || true; fail "the install returned $MSI_STATUS"; }
    service_query || fail "the package installed no service"
    expect_query "start: automatic" 'account: NT AUTHORITY\LocalService' "command: \"$program\" --service" \
        "parameter StationAddress: 10.1.1.100" "parameter InstrumentAddress: $address" \
        "parameter InstrumentMac: 02:AB:CD:00:11:22" "parameter InstrumentName: $host" "state: RUNNING"
    echo "installed silently: automatic, LocalService, the quoted program, the values as checked, running"
    local n
    for n in 1 2 3; do
        wait_until 30 log_has "Listening on computer port 67" "$n" || fail "run $n is not listening"
        run_instrument --instrument-address $address --instrument-mac $mac --instrument-name $host ||
            { tr -d '\r' <"$SERVICE_LOG" | tail -20; fail "power-on $n was not served"; }
        wait_until 15 log_has "run ended with exit status 0" "$n" || fail "run $n did not end"
        ip -n "$INS" addr flush dev "$INS_IF"
    done
    echo "three power-ons served, each in the log"
    expect_apps_entry 1.0.0

    # A newer package without the values: they are kept, and so is the log.
    local lines listening
    lines=$(wc -l <"$SERVICE_LOG")
    listening=$(log_count "Listening on computer port 67")
    msiexec /i "$(windows_path "$new")" /qn '/l*v' 'C:\upgrade.log'
    [ "$MSI_STATUS" = 0 ] || { msi_log upgrade.log | grep "^station: " || true; fail "the upgrade returned $MSI_STATUS"; }
    service_query
    expect_query "command: \"$program\" --service" "parameter InstrumentAddress: $address" \
        "parameter InstrumentMac: 02:AB:CD:00:11:22" "parameter InstrumentName: $host" "state: RUNNING"
    [ "$(head -1 "$SERVICE_LOG" | tr -d '\r')" != "" ] && [ "$(wc -l <"$SERVICE_LOG")" -gt "$lines" ] ||
        fail "the log was not kept across the upgrade"
    expect_apps_entry 1.0.1
    wait_until 30 log_has "Listening on computer port 67" $((listening + 1)) || fail "no run after the upgrade"
    run_instrument --instrument-address $address --instrument-mac $mac --instrument-name $host ||
        fail "the power-on after the upgrade was not served"
    ip -n "$INS" addr flush dev "$INS_IF"
    echo "upgraded to 1.0.1 without values: the values and the log kept, the next power-on served"

    msiexec /i "$(windows_path "$old")" /qn '/l*v' 'C:\downgrade.log'
    # Wine's installer logs no launch condition's text: the text is read
    # from the package's table, its failure from the log.
    [ "$MSI_STATUS" = 1603 ] && msi_log downgrade.log | grep -q "LaunchConditions. Return value 0" &&
        msiinfo export "$old" LaunchCondition | grep -F "NOT WIX_DOWNGRADE_DETECTED" |
        grep -qF "A newer version of station is installed already" ||
        fail "the older package: status $MSI_STATUS, or no launch condition that says why"
    service_query
    expect_query "state: RUNNING"
    echo "the older package refused (1603) with its message; the newer one serves on"

    # The zip's station.exe leaves the package's service to it.
    status=0
    station_exe "$STATION_EXE" --install-service --instrument-name lab-09 || status=$?
    [ "$status" -eq 1 ] && grep -qF "station: the service on this computer was installed by the package station-1.0.1-x64.msi: change it with msiexec" \
        "$HOSTS_TMP/command.out" || fail "the zip's install over the package: status $status, $(cat "$HOSTS_TMP/command.out")"
    status=0
    station_exe "$STATION_EXE" --uninstall-service || status=$?
    [ "$status" -eq 1 ] && service_query && expect_query "state: RUNNING" "parameter InstrumentName: $host" ||
        fail "the zip's uninstall touched the package's service: $(cat "$HOSTS_TMP/command.out")"
    echo "the zip's station.exe refuses to change or remove the package's service, and says what to run"

    # The same package again repairs: a file lost comes back, the values stay.
    rm "$WINEPREFIX/drive_c/Program Files/station/README.txt"
    msiexec /i "$(windows_path "$new")" /qn '/l*v' 'C:\repair.log'
    [ "$MSI_STATUS" = 0 ] && [ -f "$WINEPREFIX/drive_c/Program Files/station/README.txt" ] ||
        fail "the same package again: status $MSI_STATUS, README.txt $(ls "$WINEPREFIX/drive_c/Program Files/station")"
    service_query
    expect_query "parameter InstrumentName: $host" "state: RUNNING"
    echo "the same package again repaired it: the lost README.txt back, the values kept, running"

    # A lab by the package: INSTRUMENTS in place of one instrument's values.
    local table=$HOSTS_TMP/instruments
    printf '%s' "$LAB_TABLE" | sed 's/$/\r/' >"$table"
    msiexec /i "$(windows_path "$new")" /qn "INSTRUMENTS=$(windows_path "$table")" '/l*v' 'C:\lab.log'
    [ "$MSI_STATUS" = 0 ] || { msi_log lab.log | grep "^station: " || true; fail "the install with a table returned $MSI_STATUS"; }
    service_query
    expect_query 'parameter Instruments: C:\ProgramData\station\instruments.txt' "state: RUNNING"
    ! grep -q "^parameter Instrument[AMN]" "$HOSTS_TMP/query.out" || fail "one instrument's values are kept beside the table"
    wait_until 20 log_has "station: serving 2 instruments from " 1 || fail "the package's lab does not serve the table"
    echo "INSTRUMENTS=FILE: the table copied and served, one instrument's values dropped"

    msiexec /x "$(windows_path "$new")" /qn '/l*v' 'C:\uninstall.log'
    [ "$MSI_STATUS" = 0 ] || fail "the uninstall returned $MSI_STATUS"
    status=0
    service_query || status=$?
    [ "$status" -eq 3 ] && grep -qx "installed: no (error 1060)" "$HOSTS_TMP/query.out" || fail "the service is still there"
    expect_query "queued for deletion: no"
    [ ! -e "$WINEPREFIX/drive_c/Program Files/station" ] || fail "files are left: $(ls "$WINEPREFIX/drive_c/Program Files/station")"
    [ -s "$SERVICE_LOG" ] || fail "the log was not kept"
    ip netns exec "$STN" wine reg query 'HKLM\SOFTWARE\station' >/dev/null 2>&1 && fail "the package's mark is left"
    ! apps_entry >/dev/null || fail "the Apps & features entry is left"
    echo "uninstalled: the service gone (1060), the files gone, nothing queued, the log kept"
}

# apps_entry: the package's Apps & features entry, as its registry values.
apps_entry() {
    ip netns exec "$STN" wine reg query 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall' /s 2>/dev/null |
        tr -d '\r' | awk '/^HKEY/ { key = $0 } /DisplayName.*REG_SZ.*station$/ { found = key } { lines[key] = lines[key] $0 "\n" }
            END { if (found == "") exit 1; printf "%s", lines[found] }'
}
# expect_apps_entry VERSION: Apps & features lists the package at VERSION,
# with its publisher, a help link to README.txt and an uninstall.
expect_apps_entry() {
    local entry
    entry=$(apps_entry) || fail "no Apps & features entry"
    grep -qE "DisplayVersion +REG_SZ +$1" <<<"$entry" && grep -qE "Publisher +REG_SZ +Station developers" <<<"$entry" &&
        grep -qF 'C:\Program Files\station\README.txt' <<<"$entry" && grep -qiE "UninstallString +REG_(EXPAND_)?SZ +MsiExec" <<<"$entry" ||
        { echo "$entry"; fail "the Apps & features entry lacks the version $1, the publisher, the help link or the uninstall"; }
    echo "Apps & features: station $1, its publisher, help link and uninstall"
}

scenario_windows_service() {
    local mac=02:ab:cd:00:11:22 address=10.1.1.20 host=lab-07
    local instrument=(--instrument-address "$address" --instrument-mac "$mac" --instrument-name "$host")
    # A name with 1100 trailing blanks, which the checks drop.
    local options=(--instrument-address "$address" --instrument-mac 02-AB-cd-00-11-22
        --instrument-name "$host$(printf '%1100s' '')")
    hosts_up --instrument-mac $mac
    windows_service_up
    local program='C:\Program Files\station\station.exe'
    local rules=("advfirewall firewall delete rule name=\"station BOOTP\" program=\"$program\""
        "advfirewall firewall delete rule name=\"station service BOOTP\" program=\"$program\"")
    local add_rule="advfirewall firewall add rule name=\"station service BOOTP\" dir=in action=allow protocol=UDP localport=67 program=\"$program\" enable=yes"
    # The log folder, made first by someone else, with a log of theirs.
    mkdir -p "${SERVICE_LOG%/*}"
    echo "forged" >"$SERVICE_LOG"

    station_exe "$STATION_EXE" --install-service "${options[@]}" || fail "--install-service exited $?: $(cat "$HOSTS_TMP/command.out")"
    sed 's/^/    install: /' "$HOSTS_TMP/command.out"
    grep -q '^Installed the service "station": it starts with Windows, as NT AUTHORITY\\LocalService, and runs' \
        "$HOSTS_TMP/command.out" || fail "the install did not say what it did"
    service_query || fail "the service is not installed"
    expect_query "start: automatic" 'account: NT AUTHORITY\LocalService' "command: \"$program\" --service" \
        "parameter StationAddress: 10.1.1.100" "parameter InstrumentAddress: $address" \
        "parameter InstrumentMac: 02:AB:CD:00:11:22" "parameter InstrumentName: $host"
    expect_netsh "${rules[@]}" "$add_rule"
    echo "installed: automatic start, as LocalService, the quoted program and --service alone in its command line, the options as checked in its registry key, the firewall rules by name and program"

    # A new session, as after a restart of Windows: the service starts on its own.
    service_stop 10 "the service did not stop before the new session"
    head -1 "$SERVICE_LOG" | grep -qx forged && grep -q "run stopped: the service is stopping" "$SERVICE_LOG" ||
        fail "the first run is not in the log that was there"
    rm "$SERVICE_LOG"  # the power-ons below start a log of their own
    ip netns exec "$STN" wineserver -k
    ip netns exec "$STN" wineserver -p
    ip netns exec "$STN" wineboot >/dev/null 2>&1
    wait_until 20 service_state_is RUNNING || fail "the new session did not start the service"
    echo "a new session started it on its own"

    local n
    for n in 1 2 3; do
        wait_until 30 log_has "Listening on computer port 67" "$n" || fail "run $n is not listening"
        run_instrument "${instrument[@]}" || { tr -d '\r' <"$SERVICE_LOG"; fail "power-on $n was not served through the service"; }
        wait_until 15 log_has "run ended with exit status 0; the next starts in 2 s" "$n" || fail "run $n did not end"
        ip -n "$INS" addr flush dev "$INS_IF"
        echo "power-on $n: served through the service"
    done
    wait_until 10 log_has "Listening on computer port 67" 4 || fail "no fourth run"

    # Three complete transcripts, each between its heading and its exit status.
    local run="==== T run started"$'\n'"$(head_for 10.1.1.100 $address)$LISTENING$SERVED$DONE"$'\n'"==== T run ended with exit status 0; the next starts in 2 s"$'\n'
    local text
    text=$(tr -d '\r' <"$SERVICE_LOG" | sed -E 's/^==== [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} /==== T /'; echo x)
    text=${text%x}
    [[ "$text" == "$run$run$run==== T run started"$'\n'* ]] || {
        printf '%s' "$text" | cat -A | head -60
        fail "the log does not hold three complete runs"
    }
    echo "the log holds three complete transcripts, each with its heading and exit status"

    local started stopped
    started=$(now)
    service_stop 2 "not STOPPED within 2 s of the stop"
    stopped=$(now)
    port67_bound && fail "the run still holds port 67"
    pgrep -f 'station\.exe.*--instrument-address' >/dev/null && fail "a run is still there"
    tr -d '\r' <"$SERVICE_LOG" | tail -1 | grep -q "run stopped: the service is stopping" || fail "the log does not end with the stop"
    echo "stopped while waiting: STOPPED $(elapsed "$started" "$stopped") s after the stop, the run gone"

    # Rotation: a log at the limit is moved aside before the next run writes.
    head -c 1048576 /dev/zero | tr '\0' 'x' >"$SERVICE_LOG"
    service_start
    wait_until 20 log_has "Listening on computer port 67" 1 || fail "no run after the restart"
    local old=${SERVICE_LOG%.log}.old.log
    [ "$(stat -c %s "$old" 2>/dev/null)" = 1048576 ] && [ "$(head -c 4 "$old")" = xxxx ] ||
        fail "the full log was not kept as $(basename "$old")"
    [ "$(head -c 5 "$SERVICE_LOG")" = "==== " ] || fail "the new log does not start with a run's heading"
    echo "rotation: the full log kept as station.old.log, a new station.log begun"

    # A run that fails (port 67 held) is followed by the next only 30 s later.
    service_stop 10 "the service did not stop"
    start_station "$STATION"
    service_start
    wait_until 20 log_has "run ended with exit status 1; the next starts in 30 s" 1 ||
        { tr -d '\r' <"$SERVICE_LOG" | tail -5; fail "the failed run was not followed by the longer wait"; }
    tr -d '\r' <"$SERVICE_LOG" | grep -qF "Bind failed with error code : 10048" || fail "the failed run's transcript is not in the log"
    sleep 3
    [ "$(grep -c "run started" "$SERVICE_LOG")" -eq 2 ] || fail "a run started again within 3 s of the failure"
    stop_station
    echo "a failed run (port 67 held): logged, and the next not before 30 s"

    # Installed again, with a name that the command line would expand: the
    # service is updated, the name reaches the run as it was given.
    service_stop 10 "the service did not stop"
    local listening
    listening=$(log_count "Listening on computer port 67")
    station_exe "$STATION_EXE" --install-service "${options[@]:0:4}" --instrument-name '%OS%ab' &&
        grep -q '^Updated the service "station"' "$HOSTS_TMP/command.out" ||
        { cat "$HOSTS_TMP/command.out"; fail "a second install did not update the service"; }
    service_query
    expect_query "command: \"$program\" --service" "parameter InstrumentName: %OS%ab" "state: RUNNING"
    expect_netsh "${rules[@]}" "$add_rule"
    wait_until 20 log_has "Listening on computer port 67" $((listening + 1)) || fail "no run after the update"
    run_instrument "${instrument[@]:0:4}" --instrument-name '%OS%ab' ||
        { tr -d '\r' <"$SERVICE_LOG" | tail -20; fail "the instrument named %OS%ab was not served"; }
    ip -n "$INS" addr flush dev "$INS_IF"
    echo "installed again: updated, and the instrument named %OS%ab served under that name"

    # Options that a run refuses, or that cannot be read: the service stops
    # for good, says why in its log, and reports a non-zero exit code.
    local key='HKLM\SYSTEM\CurrentControlSet\Services\station\Parameters' value why
    for value in "lab-07-too-long" "$(printf 'x%.0s' $(seq 300))"; do
        service_stop 10 "the service did not stop"
        ip netns exec "$STN" wine reg add "$key" /v InstrumentName /t REG_SZ /d "$value" /f >/dev/null 2>&1
        rm -f "$SERVICE_LOG"
        service_start
        wait_until 20 service_state_is STOPPED || fail "with InstrumentName $value the service did not stop"
        sleep 3
        service_query
        expect_query "state: STOPPED" "exit code: 1066" "service exit code: 2"
        if [ ${#value} -lt 260 ]; then
            why="station: --instrument-name \"$value\": expected exactly six printable ASCII characters"
            tr -d '\r' <"$SERVICE_LOG" | grep -qF "$why" && log_has "its options are refused, as it says above; the service stops" 1 ||
                { tr -d '\r' <"$SERVICE_LOG"; fail "the log does not say that the run refused the name"; }
            [ "$(log_count "run started")" -eq 1 ] || fail "the service ran again after its options were refused"
        else
            why="the service cannot start: its option InstrumentName in $key is not text of at most 259 characters"
            tr -d '\r' <"$SERVICE_LOG" | grep -qF "$why" && [ "$(log_count "run started")" -eq 0 ] ||
                { tr -d '\r' <"$SERVICE_LOG"; fail "the log does not say why the service cannot start"; }
        fi
        echo "InstrumentName of ${#value} characters in its key: the service stopped, exit code 2, its log says why"
    done

    # Removed by its own installed copy, which Windows is to delete at the
    # next restart, then installed again before it: the program stays.
    station_exe "$program" --uninstall-service || fail "the installed copy's --uninstall-service exited $?"
    sed 's/^/    uninstall: /' "$HOSTS_TMP/command.out"
    expect_netsh "${rules[@]}"
    local status=0
    service_query || status=$?
    [ "$status" -eq 3 ] && expect_query "queued for deletion: yes" || fail "not removed, or its copy not queued for deletion"
    station_exe "$STATION_EXE" --install-service "${options[@]}" &&
        grep -qF "Kept $program, which an earlier uninstall had queued for deletion at the next restart." "$HOSTS_TMP/command.out" ||
        { cat "$HOSTS_TMP/command.out"; fail "the install did not take its program off the deletion queue"; }
    service_query
    expect_query "queued for deletion: no" "state: RUNNING"
    rm -f "$WINEPREFIX/drive_c/netsh.log"
    service_stop 10 "the service did not stop before the restart"
    ip netns exec "$STN" wineserver -k
    ip netns exec "$STN" wineserver -p
    ip netns exec "$STN" wineboot -r >/dev/null 2>&1
    wait_until 20 service_state_is RUNNING && [ -f "$WINEPREFIX/drive_c/Program Files/station/station.exe" ] ||
        fail "after a restart the program is gone or the service not running: $(cat "$HOSTS_TMP/query.out")"
    echo "removed by its own copy, installed again: after a restart the program is there and the service runs"

    station_exe "$STATION_EXE" --uninstall-service || fail "--uninstall-service exited $?"
    sed 's/^/    uninstall: /' "$HOSTS_TMP/command.out"
    status=0
    service_query || status=$?
    [ "$status" -eq 3 ] || fail "the service is still there: $(cat "$HOSTS_TMP/query.out")"
    [ ! -e "$WINEPREFIX/drive_c/Program Files/station/station.exe" ] || fail "the program is still there"
    [ -f "$SERVICE_LOG" ] || fail "the log was not kept"
    port67_bound && fail "a run still holds port 67"
    echo "uninstalled: the service and the program gone, the log kept"
}

[ -x "$STATION" ] && [ -x "$SIM" ] || { echo "FAIL: build $STATION and $SIM first"; exit 1; }
declare -F "scenario_$SCENARIO" >/dev/null || { echo "FAIL: no scenario $SCENARIO"; exit 1; }
"scenario_$SCENARIO"
if [ -n "${WIRE_SHOW:-}" ]; then cat "$HOSTS_TMP/instrument.out"; fi
echo "PASS: $SCENARIO"
