# Sourced by ../scenarios.sh.
# The installed package under a real systemd: Debian 12's, booted as PID 1
# in a container that lives in the station's namespace.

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
# nspawn's own filter forbids a container without CAP_SYS_TIME every clock
# call; adjtimex is let through (clock_adjtime, as the C library makes it),
# as a host has it, so that the unit's own filter is what the service's
# reading of the clock meets (without that capability, the container still
# cannot set the clock).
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
            --system-call-filter='bpf @keyring adjtimex clock_adjtime' --console=read-only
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

# service_listening [NOT_PID]: the service's lab serves at the station
# address, and is not NOT_PID; its pid is SERVICE_PID. The lab is a child of
# the service's main process, which checks the station first and waits after
# a failure.
service_listening() {
    local main child
    main=$(in_container systemctl show -p MainPID --value station.service)
    [ -n "$main" ] && [ "$main" != 0 ] || return 1
    for child in $(in_container cat "/proc/$main/task/$main/children" 2>/dev/null); do
        [ "$child" != "${1:-}" ] || continue
        if service_journal "$child" | has -E "^station: serving .* on $STN_IF|^station: 10.1.1.100 is on $STN_IF now; serving"; then
            SERVICE_PID=$child
            return 0
        fi
    done
    return 1
}

# service_journal PID: what one run wrote, as the journal holds it.
service_journal() { in_container journalctl -q -o cat _SYSTEMD_UNIT=station.service _PID="$1"; }

unit_says() { in_container journalctl -q -o cat _SYSTEMD_UNIT=station.service | has -F -- "$1"; }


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
    # The sandbox lets it read whether this computer's clock is synchronised.
    # The check says so after the port, and the journal may take the lines
    # apart: waited for, not read at once.
    local clock
    clock_checked() {
        clock=$(in_container journalctl -q -o cat _SYSTEMD_UNIT=station.service | grep -m1 "computer's clock" || true)
        [ -n "$clock" ]
    }
    wait_until 5 clock_checked || true
    grep -qE "^(ok: this computer's clock is synchronised|warning: this computer's clock is not synchronised) \(maximum error " \
        <<<"$clock" || fail "the check in the service did not read this computer's clock: $clock"
    echo "the check in the service reads this computer's clock: $clock"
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

    # Without options, the built-in instrument served as a lab of one: three
    # power-ons by the one lab, each with its three time messages, and its
    # time requests answered.
    local lab=$SERVICE_PID n
    unit_says "station: serving 1 instrument from the station's values as 10.1.1.100 on $STN_IF" ||
        fail "the service without options is not a lab of one: $(service_journal "$SERVICE_PID" | head -3)"
    for n in 1 2 3; do
        run_instrument || fail "power-on $n was not served through the service"
        check_time_messages
        wait_until 10 count_service_lines "time message 3 of 3 sent to instr1" "$n" ||
            fail "power-on $n's time messages were not told"
        ip -n "$INS" addr flush dev "$INS_IF"  # powered off: the instrument forgets its address
    done
    service_listening && [ "$SERVICE_PID" = "$lab" ] || fail "the lab of one did not serve all three power-ons itself"
    echo "three power-ons served by the one lab of the service, $lab, each with its three time messages"
    service_answers_time
    lab_service_status "the station's values" 1 \
        "^instr1 00:01:E6:02:E4:51 10.1.1.101: served by BOOTP, asked .* by BOOTP, 3 of 3 time messages .*, [0-9]+ time requests? answered "
    has -E "^station: time requests answered at 10.1.1.100, stratum [0-9]+; 0 from addresses the table does not list$" \
        <"$HOSTS_TMP/status.out" || fail "--status does not say that the service answers time requests"
    serve_through_address_loss

    local exposure
    exposure=$(in_container systemd-analyze security --no-pager station.service |
        sed -n 's/.*Overall exposure level for station.service: \([0-9.]*\).*/\1/p')
    # 1.4 but for the read of adjtimex, which systemd-analyze counts as setting
    # the clock, and netlink, for the neighbour table.
    awk -v e="$exposure" 'BEGIN { exit !(e != "" && e <= 2.2) }' || fail "exposure $exposure, expected 2.2 or less"
    local verify
    verify=$(in_container systemd-analyze verify /lib/systemd/system/station.service 2>&1) && [ -z "$verify" ] ||
        fail "systemd-analyze verify: $verify"
    echo "systemd-analyze security in the running system: $exposure; verify: clean"

    timed took in_container systemctl stop station.service
    awk -v t="$took" 'BEGIN { exit !(t < 1) }' || fail "a stop while it serves took $took s"
    echo "stopped while serving in $took s"

    # The options from the conffile: another instrument on the same network.
    local mac=02:ab:cd:00:11:22 address=10.1.1.20 host=lab-07
    printf 'STATION_OPTIONS="--instrument-address %s --instrument-mac %s --instrument-name %s"\n' \
        "$address" "$mac" "$host" >"$SYSTEMD_CONF"
    ip -n "$INS" link set "$INS_IF" address "$mac"
    in_container systemctl start station.service || fail "the service did not start with the conffile's options"
    wait_until 15 service_listening || fail "the service is not listening with the conffile's options"
    # A lab of one has no table to read again: a reload says so, and it
    # serves on.
    local serving=$SERVICE_PID
    in_container systemctl reload station.service || fail "a reload of a lab of one failed"
    wait_until 5 unit_says "station: a lab of one reads no table again: " || fail "the reload of a lab of one said nothing"
    service_listening && [ "$SERVICE_PID" = "$serving" ] || fail "a reload ended the lab of one"
    run_instrument --instrument-address "$address" --instrument-mac "$mac" --instrument-name "$host" ||
        fail "the conffile's instrument was not served"
    check_time_messages
    wait_until 10 unit_says "time message 3 of 3 sent to $host" || fail "the conffile's instrument's time messages were not told"
    ip -n "$INS" addr flush dev "$INS_IF"
    ip -n "$INS" link set "$INS_IF" address 00:01:e6:02:e4:51
    echo "the conffile's options honoured: $address, $mac, $host served by a lab of one, which a reload leaves serving"
    in_container systemctl stop station.service

    serve_lab_service "$root/etc/station/instruments"
    serve_firewalled_dhcp_service "$root/etc/station/instruments"

    # Options that will never serve: the service stops trying.
    expect_refused_options "--help" \
        "station: --help in STATION_OPTIONS (/etc/default/station): expected the options of a run only"
    expect_refused_options "--instruments /etc/station/instruments --discover" \
        "station: --discover in STATION_OPTIONS (/etc/default/station): expected the options of a run only"
    expect_refused_options "--wait-for-address" \
        "station: --wait-for-address in STATION_OPTIONS (/etc/default/station): expected the options of a run only"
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
    watch_lab_policy "$main" 12 &
    local watcher=$!
    serve_lab_pair
    echo "the lab service: both instruments of the conffile's table served, each with its three time messages"
    wait "$watcher"
    # 0: the ordinary policy; 1: real-time FIFO, which the unit's limit lets
    # the lab take for the moments before each time message, and only then.
    # A machine whose root may not raise limits (no CAP_SYS_RESOURCE, as in
    # some sandboxes) leaves the limit at 0: the lab then keeps its ordinary
    # place, silently, as a console run without the right does.
    local seen limit
    seen=$(sort "$HOSTS_TMP/policies" | uniq -c | awk '{ printf "%s%d looks at policy %d", s, $1, $2; s = ", " }')
    [ "$(unit_show LimitRTPRIO)" = 1 ] || fail "the unit's real-time limit is $(unit_show LimitRTPRIO), not 1"
    limit=$(in_container sh -c 'awk "/^Max realtime priority/ { print \$4 }" "/proc/$(cat /proc/$1/task/$1/children | cut -d" " -f1)/limits"' sh "$main")
    if [ "$limit" = 1 ]; then
        grep -qx 1 "$HOSTS_TMP/policies" && grep -qx 0 "$HOSTS_TMP/policies" || fail "the lab's scheduling policies: $seen"
        echo "the lab ran ahead of the load before its time messages, and in its ordinary place otherwise: $seen"
    else
        grep -qx 1 "$HOSTS_TMP/policies" && fail "the lab ran real-time without the limit: $seen"
        echo "this machine keeps the lab's real-time limit at ${limit:-?} (its root may not raise limits): the lab" \
            "kept its ordinary place, silently: $seen"
    fi
    lab_service_status /etc/station/instruments 2 \
        "^lab-07 02:AB:CD:00:11:22 10.1.1.20: served by BOOTP, asked "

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
    local status=0
    in_container station --status >"$HOSTS_TMP/status.out" 2>&1 || status=$?
    [ "$status" = 1 ] &&
        grep -qxF "station: no lab is running: /run/station/status.json does not exist (a lab writes it while it runs: the service, or --instruments with --status-file)" \
            "$HOSTS_TMP/status.out" || { cat "$HOSTS_TMP/status.out"; fail "--status after the stop exited $status"; }
    in_container test ! -e /run/station || fail "the service's runtime folder outlived it"
    echo "stopped: its runtime folder gone, --status says that no lab is running"
}

# watch_lab_policy MAIN SECONDS: the scheduling policy of the lab, the
# child of the service's main process MAIN, looked at again and again for
# SECONDS, one a line into $HOSTS_TMP/policies (field 41 of its stat).
watch_lab_policy() {
    in_container sh -c 'lab=$(cat /proc/$1/task/$1/children); end=$(($(date +%s) + $2))
        while [ "$(date +%s)" -lt "$end" ]; do cut -d" " -f41 "/proc/${lab% }/stat"; done' sh "$1" "$2" \
        >"$HOSTS_TMP/policies"
}

# serve_firewalled_dhcp_service TABLE: under the real unit, a DHCP
# instrument behind a firewall that drops the lab's probe, powered on again
# while the station's neighbour table still holds its entry, stale, from
# before, is found at its address as soon as the system confirms that entry
# again: the unit lets the lab read over netlink when that was. The system
# confirms a stale entry only after its first datagram's delay
# (delay_first_probe_time, 5 s), so it is found after about 5 s, where
# without netlink it waited the full 15 s.
serve_firewalled_dhcp_service() {
    local table=$1 listed=/etc/station/instruments who="udhcpc 02:00:5E:00:0D:01 10.1.1.11"
    command -v nft >/dev/null || skip "needs nft (nftables)"
    printf '02:00:5e:00:0d:01 10.1.1.11 udhcpc\n' >"$table"
    printf 'STATION_OPTIONS="--instruments %s"\n' "$listed" >"$SYSTEMD_CONF"
    in_container systemctl start station.service || fail "the lab service did not start"
    wait_until 10 unit_says "station: serving 1 instrument from $listed as 10.1.1.100 on $STN_IF" ||
        fail "the lab service does not serve the DHCP instrument's table"
    write_bound_hook
    ip -n "$INS" addr flush dev "$INS_IF"
    ip -n "$INS" link set "$INS_IF" address 02:00:5e:00:0d:01
    instrument_firewall drop
    # Its entry from the last time it was on, gone stale since.
    ip -n "$STN" neigh replace 10.1.1.11 lladdr 02:00:5e:00:0d:01 dev "$STN_IF" nud stale
    ip netns exec "$INS" timeout 20 busybox udhcpc -f -q -n -t 5 -T 1 -i "$INS_IF" -s "$HOSTS_TMP/bound-hook" \
        >"$HOSTS_TMP/udhcpc.out" 2>&1 || fail "udhcpc was not bound by the lab service: $(cat "$HOSTS_TMP/udhcpc.out")"
    said_after() { unit_says "$who answers at its address after " || unit_says "$who did not answer at its address"; }
    wait_until 20 said_after || fail "the lab service said nothing of udhcpc at its address"
    instrument_firewall none
    local after
    after=$(in_container journalctl -q -o cat _SYSTEMD_UNIT=station.service |
        sed -nE "s/^$who answers at its address after ([0-9.]+) s: its time messages follow$/\1/p" | tail -1)
    awk -v a="$after" 'BEGIN { exit !(a != "" && a <= 8) }' ||
        fail "behind a firewall, with its entry stale, found after ${after:-no} s, expected within 8 (the system's 5 s delay and its probe): $(in_container journalctl -q -o cat _SYSTEMD_UNIT=station.service | grep -F "$who" | tail -3)"
    in_container systemctl stop station.service
    ip -n "$INS" addr flush dev "$INS_IF"
    ip -n "$INS" link set "$INS_IF" address 00:01:e6:02:e4:51
    echo "the lab service: a firewalled DHCP instrument with a stale entry found at its address after $after s (15 s without netlink)"
}

# lab_service_status TABLE COUNT INSTRUMENT_RE: the lab service's status,
# in its runtime folder, which only it may write and everyone read, as
# --status shows it: TABLE served, of COUNT instruments, and a line that
# matches INSTRUMENT_RE.
lab_service_status() {
    sleep 1.2  # written at most once a second
    local folder file plural=s
    [ "$2" = 1 ] && plural=""
    folder=$(in_container stat -c '%a %u' /run/station) || fail "the service has no runtime folder"
    file=$(in_container stat -c '%a %u' /run/station/status.json) || fail "the lab service wrote no status"
    [ "${folder%% *}" = 755 ] && [ "${file%% *}" = 644 ] && [ "${folder#* }" = "${file#* }" ] &&
        [ "${file#* }" != 0 ] || fail "the folder is $folder and the file $file (mode, owner): expected 755 and 644, the service's own user"
    in_container station --status >"$HOSTS_TMP/status.out" 2>&1 || true
    grep -qE "^(all well|no trouble|needs attention): " "$HOSTS_TMP/status.out" &&
        grep -qE "$3" "$HOSTS_TMP/status.out" &&
        grep -qE "^station: table $1, read .*, $2 instrument$plural$" "$HOSTS_TMP/status.out" ||
        { cat "$HOSTS_TMP/status.out"; fail "--status does not show the lab service's table $1"; }
    in_container test -s /run/station/status.html || fail "the lab service wrote no page"
    echo "its status: /run/station/status.json ($file, in a folder $folder), and its page; --status: $(head -1 "$HOSTS_TMP/status.out")"
}

# service_answers_time: the service answers an instrument's time requests at
# the station address, as a strict client (chronyd -Q) takes them.
service_answers_time() {
    command -v chronyd >/dev/null || skip "needs chronyd (chrony)"
    ip -n "$INS" addr replace 10.1.1.101/24 dev "$INS_IF"
    chronyd_query
    has -F "System clock wrong by" <"$HOSTS_TMP/chrony-q.out" ||
        fail "the service did not answer chronyd -Q: $(cat "$HOSTS_TMP/chrony-q.out")"
    ip -n "$INS" addr flush dev "$INS_IF"
    echo "its time requests answered: chronyd -Q $(grep -o 'System clock wrong by .*' "$HOSTS_TMP/chrony-q.out")"
}

# serve_through_address_loss: the station's card loses its address with the
# instrument's power. The lab says so at once and waits for it without a
# line more; a stop then, and a start without it, are prompt, and the lab
# serves an instrument that asks every second within 5 s of the address
# coming back.
serve_through_address_loss() {
    local lab=$SERVICE_PID status=0
    ip -n "$STN" addr del 10.1.1.100/24 dev "$STN_IF"
    wait_until 3 unit_says "station: 10.1.1.100 is gone from $STN_IF; waiting for it to come back" ||
        fail "the lab did not say that the address has gone: $(service_journal "$lab" | tail -2)"
    run_instrument --reply-timeout 2 || status=$?
    [ "$status" -ne 0 ] || fail "a reply came without the station address"
    local lines
    lines=$(journal_lines)
    sleep 5
    [ "$(journal_lines)" = "$lines" ] ||
        fail "the journal grew while the service waited: $(in_container journalctl -q -o cat -u station.service | tail -n +"$((lines + 1))")"
    echo "the address gone: one line, nothing more in 5 s, nothing sent"
    local took
    timed took in_container systemctl stop station.service
    awk -v t="$took" 'BEGIN { exit !(t < 1) }' || fail "a stop while the service waits for the address took $took s"
    in_container systemctl start station.service || fail "the start without the address failed"
    wait_until 10 unit_says "station: serving 1 instrument from the station's values as 10.1.1.100 once it is an address of this computer; waiting for it" ||
        fail "the new start does not wait for the address: $(in_container journalctl -q -o cat -u station.service | tail -4)"
    unit_says "wait: 10.1.1.100 is not an address of this computer yet" || fail "the check failed the missing address"
    echo "stopped while it waits for the address in $took s; started again, its check and the lab wait for it"

    address_back_then_asking
    wait_until 2 unit_says "station: 10.1.1.100 is on $STN_IF now; serving" ||
        fail "the address's return was not told: $(in_container journalctl -q -o cat -u station.service | tail -n +"$lines" | head -5)"
    wait_until 10 unit_says "time message 3 of 3 sent to instr1" || fail "the lab did not finish the instrument's time messages"
    service_listening || fail "the lab is not serving after the address came back"
    ip -n "$INS" addr flush dev "$INS_IF"
    echo "the address back: the reply within $SERVED_IN s"
}

journal_lines() { in_container journalctl -q -o cat -u station.service | wc -l; }

# count_service_lines TEXT N: the service's journal holds TEXT on N lines or more.
count_service_lines() {
    [ "$(in_container journalctl -q -o cat _SYSTEMD_UNIT=station.service | grep -cF -- "$1")" -ge "$2" ]
}
