# Sourced by ../scenarios.sh.
# The README's Debian quick start, line by line, on the installed package:
# every line is one this scenario runs, or one the package test has run
# already (the build and the install), or one the systemd scenario proves
# (the service's start). A line it does not know fails it, so that the front
# door cannot drift from what works.

# quick_start_block README: the quick start's lines as written, one a line;
# quick_start_lines README: its commands, without the comments that follow
# some.
quick_start_block() {
    sed -n '/^<!-- debian quick start/,/^<!-- end of the debian quick start -->/p' "$1" | sed -n 's/^    //p'
}
quick_start_lines() { quick_start_block "$1" | sed -E 's/ +# .*$//'; }

scenario_installed_quick_start() {
    [ "$STATION" = /usr/bin/station ] || skip "needs the installed package (STATION_BINARY=/usr/bin/station)"
    local readme=$HERE/../../README.md version line ran=0
    version=$(sed -n 's/^project(station VERSION \([0-9.]*\) .*/\1/p' "$HERE/../../CMakeLists.txt")
    [ -n "$(quick_start_lines "$readme")" ] || fail "the README has no Debian quick start"
    # The manual's quick start is the same, line for line.
    while IFS= read -r line; do
        grep -qxF "    $line" "$HERE/../../docs/manual.md" || fail "the manual's Debian quick start lacks \"$line\""
    done < <(quick_start_block "$readme")
    hosts_up
    # The station address as the quick start gives it, on the test's card.
    ip -n "$STN" addr flush dev "$STN_IF"
    cp /etc/station/instruments "$HOSTS_TMP/instruments.before"
    cp /etc/default/station "$HOSTS_TMP/default.before"
    while IFS= read -r line; do
        local command=${line//sudo /}  # run as root here
        echo "quick start: $line"
        case "$command" in
            "apt install ./station_${version}_amd64.deb")
                # The package test installed the .deb it built so.
                dpkg-query -W -f='${Version}' station | has -x "$version" || fail "the installed package is not $version" ;;
            "ip -br link")
                ip -n "$STN" -br link | has "^$STN_IF" || fail "ip -br link does not list the card" ;;
            "ip addr add 10.1.1.100/24 dev eth1")
                ip -n "$STN" addr add 10.1.1.100/24 dev "$STN_IF" ;;
            "station --discover --seconds 120")
                # Shortened; the instrument asks meanwhile.
                in_station_background station --discover --seconds 4
                wait_for_text "$HOSTS_TMP/station.out" "sending nothing" 10 || fail "discovery did not start"
                run_instrument --reply-timeout 2 || true
                wait_station 10
                expect_status 0
                grep -qF "table line: 00:01:E6:02:E4:51 " "$HOSTS_TMP/station.out" ||
                    fail "discovery did not name the instrument: $(cat "$HOSTS_TMP/station.out")" ;;
            "echo '00:01:e6:02:e4:51 10.1.1.101 instr1' | tee -a /etc/station/instruments" | \
                "echo 'STATION_OPTIONS=\"--instruments /etc/station/instruments\"' | tee -a /etc/default/station")
                sh -c "$command" >/dev/null ;;
            "station --check --instruments /etc/station/instruments")
                local status=0
                ip netns exec "$STN" station --check --instruments /etc/station/instruments >"$HOSTS_TMP/check.out" 2>&1 ||
                    status=$?
                [ "$status" = 0 ] && grep -qx "ok: the table /etc/station/instruments holds 1 instrument" "$HOSTS_TMP/check.out" ||
                    fail "the check of the table: status $status, $(cat "$HOSTS_TMP/check.out")" ;;
            "station-status")
                # As a user outside the group station, which may not run the
                # tool: no lab runs on this host, and it says so.
                local out status=0
                out=$(setpriv --reuid=nobody --regid=nogroup --clear-groups station-status 2>&1) || status=$?
                [ "$status" = 1 ] && has -F "station: no lab is running: /run/station/status.json does not exist" <<<"$out" ||
                    fail "station-status as nobody: status $status, $out" ;;
            "systemctl enable --now station")
                # Never on this host: the systemd scenario enables and
                # starts the unit, serving a table, in its own container.
                grep -q 'systemctl enable station.service' "$HERE/scenarios/systemd.sh" ||
                    fail "the systemd scenario no longer enables the unit" ;;
            *)
                fail "the quick start's line \"$line\" is one the tests do not run" ;;
        esac
        ran=$((ran + 1))
    done < <(quick_start_lines "$readme")
    # The files as the package left them, for the rest of the package test.
    cp "$HOSTS_TMP/instruments.before" /etc/station/instruments
    cp "$HOSTS_TMP/default.before" /etc/default/station
    echo "the README's Debian quick start: $ran lines, each run or proven"
}
