# Sourced by ../scenarios.sh.
# The Windows service, and the Windows Installer package that installs it,
# under Wine.

service_query() {
    local status=0
    ip netns exec "$STN" wine "$SERVICE_QUERY" "$@" >"$HOSTS_TMP/query.crlf" 2>/dev/null || status=$?
    tr -d '\r' <"$HOSTS_TMP/query.crlf" >"$HOSTS_TMP/query.out"
    return $status
}
service_state_is() { service_query; grep -qx "state: $1" "$HOSTS_TMP/query.out"; }
# error_event_says TEXT, warning_event_says TEXT: an error or a warning
# event of the service's holds TEXT.
error_event_says() { grep -F 'err:eventlog:ReportEventW L"' "$WINE_SESSION_ERR" 2>/dev/null | has -F -- "$1"; }
warning_event_says() { grep -F 'warn:eventlog:ReportEventW L"' "$WINE_SESSION_ERR" 2>/dev/null | has -F -- "$1"; }

# paramchange: the service asked to read its settings again, through the
# service manager's API ("sc.exe control station paramchange" on Windows).
paramchange() {
    service_query --paramchange
    grep -qx "paramchange: accepted" "$HOSTS_TMP/query.out" || { cat "$HOSTS_TMP/query.out"; fail "paramchange was refused"; }
}
service_process() { service_query; sed -n 's/^process: //p' "$HOSTS_TMP/query.out"; }
log_has() { count_at_least "$SERVICE_LOG" "$1" "$2"; }
log_count() { grep -c -- "$1" "$SERVICE_LOG" 2>/dev/null || true; }
# The lab's lines on this computer's clock, said just after its serving line
# once it has looked at the clock: waited for, never read at once.
log_clock_lines() { tr -d '\r' <"$SERVICE_LOG" | sed -E "s/^$LOG_STAMP //" | grep -E "$CLOCK_LINE_RE" || true; }
clock_logged() { [ -n "$(log_clock_lines)" ]; }

# service_stop SECONDS WHY: the stop asked of the service manager, and the
# service STOPPED within SECONDS, or the scenario fails saying WHY, with
# what sc said. The state is the test, not sc's status: Wine's dispatcher
# answers a stop only after the handler returns, and a service that ends at
# once may take its process, and that answer, with it.
service_stop() {
    local status=0
    ip netns exec "$STN" wine sc stop station >"$HOSTS_TMP/sc.out" 2>&1 || status=$?
    wait_until "$1" service_state_is STOPPED ||
        { tr -d '\r' <"$HOSTS_TMP/sc.out"; fail "$2 (sc.exe stop exited $status)"; }
}

# service_start: the start asked of the service manager.
service_start() {
    local status=0
    ip netns exec "$STN" wine sc start station >"$HOSTS_TMP/sc.out" 2>&1 || status=$?
    [ "$status" -eq 0 ] || { tr -d '\r' <"$HOSTS_TMP/sc.out"; fail "sc.exe start station exited $status"; }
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
# windows_service_status STATES LINE_RE: the lab service's status beside its
# log, the page too, as station.exe --status shows it from there: each
# instrument's state as STATES ("name=state ..."), and a line that matches
# LINE_RE.
windows_service_status() {
    local file=$WINEPREFIX/drive_c/ProgramData/station/status.json
    wait_until 3 test -s "$file" || fail "the service wrote no status in C:\\ProgramData\\station"
    sleep 1.2  # written at most once a second
    [ -s "${file%.json}.html" ] || fail "the service wrote no page beside its status"
    local states
    states=$(python3 -c 'import json, sys; print(" ".join(i["name"] + "=" + i["state"] for i in json.load(open(sys.argv[1]))["instruments"]))' "$file") ||
        fail "the status is not JSON: $(cat "$file")"
    [ "$states" = "$1" ] || fail "the service's status says: $states"
    station_exe "$STATION_EXE" --status || true
    grep -qE "^(all well|no trouble|needs attention): " "$HOSTS_TMP/command.out" && grep -qE "$2" "$HOSTS_TMP/command.out" ||
        { cat "$HOSTS_TMP/command.out"; fail "station.exe --status does not show the service's status"; }
    echo "its status: C:\\ProgramData\\station\\status.json ($states) and status.html; --status: $(head -1 "$HOSTS_TMP/command.out")"
}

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

# windows_service_address_loss INSTRUMENT_OPTIONS...: the station's card
# loses its address with the instrument's power while the lab of one
# serves. The lab says so in one line and waits, sending nothing and
# logging nothing more; a stop then is prompt, a start without the address
# waits for it in one line, and an instrument that asks every second is
# served within 5 s of the address coming back.
windows_service_address_loss() {
    service_stop 10 "the service did not stop"
    rm -f "$SERVICE_LOG"
    service_start
    wait_until 20 lab_of_one_serving 1 || fail "no lab of one serving"
    ip -n "$STN" addr del 10.1.1.100/24 dev "$STN_IF"
    wait_until 5 log_has "station: 10.1.1.100 is gone from $STN_IF; waiting for it to come back" 1 ||
        { tr -d '\r' <"$SERVICE_LOG" | tail -5; fail "the lab does not say that the address has gone"; }
    local status=0
    run_instrument "$@" --reply-timeout 2 || status=$?
    [ "$status" -ne 0 ] || fail "a reply came without the station address"
    local lines
    lines=$(wc -l <"$SERVICE_LOG")
    sleep 5
    [ "$(wc -l <"$SERVICE_LOG")" = "$lines" ] && [ "$(log_count "run started")" = 1 ] ||
        { tr -d '\r' <"$SERVICE_LOG" | tail -n +"$lines"; fail "the log grew while the lab waited"; }
    echo "the address gone: one line, and nothing more while it is away, nothing sent"
    service_stop 2 "not STOPPED within 2 s of a stop while it waits for the address"
    service_start
    wait_until 20 log_has "station: serving 1 instrument from the station's values as 10.1.1.100 once it is an address of this computer; waiting for it" 1 ||
        { tr -d '\r' <"$SERVICE_LOG" | tail -5; fail "started again, the lab does not wait for the address"; }
    echo "stopped while it waits for the address; started again, it waits again"

    address_back_then_asking "$@"
    log_has "station: 10.1.1.100 is on $STN_IF now; serving" 1 || fail "the address's return was not logged"
    ip -n "$INS" addr flush dev "$INS_IF"
    # The reply alone was taken: its time messages, sent to an address that
    # nobody took, wait no more for its hardware address.
    ip -n "$STN" neigh flush dev "$STN_IF"
    echo "the address back: the reply within $SERVED_IN s"
}

# lab_of_one_serving N: the log holds N starts of a lab of one serving at
# the station address: serving at once, or once the address came (Wine may
# show it a moment after a new session starts the service).
lab_of_one_serving() {
    [ "$(tr -d '\r' <"$SERVICE_LOG" 2>/dev/null | grep -cE "station: (serving 1 instrument from the station's values as 10\.1\.1\.100 on|10\.1\.1\.100 is on) $STN_IF( now; serving)?$" || true)" -ge "$1" ]
}

# unknown_asks MAC: an instrument not in the table asks, and gets nothing.
unknown_asks() {
    local status=0
    ip -n "$INS" link set "$INS_IF" address "$1"
    run_instrument --instrument-mac "$1" --reply-timeout 1 || status=$?
    [ "$status" -ne 0 ] || fail "the unknown instrument $1 got a reply"
}

# The service serving a lab: the table copied where the service reads it,
# one long run, each line of its log with the date and time.
scenario_windows_service_lab() {
    hosts_up
    site_network_up
    windows_service_up
    local table=$HOSTS_TMP/instruments installed='C:\ProgramData\station\instruments.txt'
    notepad_table UTF-16LE >"$table"  # as Notepad's "Unicode" saves it
    station_exe "$STATION_EXE" --install-service --instruments "$(windows_path "$table")" ||
        fail "--install-service --instruments exited $?: $(cat "$HOSTS_TMP/command.out")"
    sed 's/^/    install: /' "$HOSTS_TMP/command.out"
    grep -qxF "Table: copied to $installed, 2 instruments: edit it there, then sc.exe control station paramchange." "$HOSTS_TMP/command.out" ||
        fail "the install did not say where the table went"
    cmp -s "$table" "$WINEPREFIX/drive_c/ProgramData/station/instruments.txt" || fail "the table was not copied whole"
    service_query || fail "the service is not installed"
    expect_query "parameter StationAddress: 10.1.1.100" "parameter Instruments: $installed" "state: RUNNING"
    ! grep -q "^parameter Instrument[AMN]" "$HOSTS_TMP/query.out" || fail "one instrument's values are kept beside the table"
    wait_until 20 log_has "station: serving 2 instruments from " 1 &&
        grep -qF "station: serving 2 instruments from $installed as 10.1.1.100 on $STN_IF" "$SERVICE_LOG" ||
        { tr -d '\r' <"$SERVICE_LOG"; fail "the service is not serving the table"; }
    echo "installed with the table: copied to $installed, its path in the service's key"
    # The lab says whether this computer's clock is synchronised, once; the
    # service makes a warning event of a clock that is not (Wine has no time
    # service).
    local clock
    wait_until 5 clock_logged || true
    clock=$(log_clock_lines)
    [ "$(grep -c . <<<"$clock")" = 1 ] || fail "not one line on this computer's clock in the lab's log: $clock"
    if [[ $clock == *"WARNING: this computer's clock is not synchronised"* ]]; then
        wait_until 5 warning_event_says "this computer's clock is not synchronised" ||
            { cat "$WINE_SESSION_ERR"; fail "the lab's clock that is not synchronised is not a warning event"; }
    fi
    echo "the lab's log says this computer's clock: ${clock#station: }"

    serve_lab_table "$SERVICE_LOG"
    windows_service_status "instr1=served_bootp lab-07=served_bootp" \
        "^lab-07 02:AB:CD:00:11:22 10.1.1.20: served by BOOTP, asked .* by BOOTP, 3 of 3 time messages "
    [ "$(log_count "run started")" = 1 ] || fail "the lab did not serve as one run"
    local stamped unstamped
    stamped=$(tr -d '\r' <"$SERVICE_LOG" | grep -cE "^$LOG_STAMP ")
    unstamped=$(tr -d '\r' <"$SERVICE_LOG" | grep -vcE "^(==== )?$LOG_STAMP " || true)
    [ "$unstamped" = 0 ] && [ "$stamped" -ge 9 ] || { tr -d '\r' <"$SERVICE_LOG"; fail "lines of the log lack their date and time"; }
    echo "one long run; each of its $stamped lines in the log with its date, time and UTC offset"

    # The log deleted while the lab runs: made anew at its next line. Then
    # held by a program that lets nobody else write it: one error event, the
    # lab serving on, and the log written again once it is let go.
    rm "$SERVICE_LOG"
    unknown_asks 02:00:5e:10:09:0a
    wait_until 5 log_has "unknown instrument 02:00:5E:10:09:0A asked" 1 || fail "the deleted log was not made anew"
    rm "$SERVICE_LOG"
    local holder=${STATION_EXE%/*}/tests/windows_file_holder.exe
    : >"$HOSTS_TMP/holder.out"
    ip netns exec "$STN" wine "$holder" 'C:\ProgramData\station\station.log' 6 >"$HOSTS_TMP/holder.out" 2>&1 &
    local holding=$!
    HOSTS_PIDS+=("$holding")
    wait_for_text "$HOSTS_TMP/holder.out" holding 10 || fail "the holder did not take the log"
    unknown_asks 02:00:5e:10:09:0b
    wait_until 5 error_event_says "station.log cannot be opened (error 32); the service serves on" ||
        { cat "$WINE_SESSION_ERR"; fail "a log that cannot be opened is not an error event"; }
    wait "$holding" || fail "the holder failed: $(cat "$HOSTS_TMP/holder.out")"  # it lets go
    forget_pid "$holding"
    unknown_asks 02:00:5e:10:09:0c
    wait_until 5 log_has "unknown instrument 02:00:5E:10:09:0C asked" 1 || fail "the log was not written again once let go"
    echo "the log deleted: made anew at the next line; held by another program: one error event, then written again"

    # A line whose stamp still fits under the limit, but not the line: the
    # log is moved aside first, and the line goes whole, with its stamp,
    # into the new one.
    local old=${SERVICE_LOG%.log}.old.log
    rm -f "$old" "${SERVICE_LOG%.log}.old.2.log" "$SERVICE_LOG"
    y_log() { { head -c $(($1 - 2)) /dev/zero | tr '\0' y; printf '\r\n'; } >"$SERVICE_LOG"; }
    y_log $((1048576 - 40))
    unknown_asks 02:00:5e:10:09:0d
    wait_until 5 log_has "unknown instrument 02:00:5E:10:09:0D asked" 1 || fail "no line after the log reached its limit"
    head -1 "$SERVICE_LOG" | tr -d '\r' | has -E "^$LOG_STAMP unknown instrument 02:00:5E:10:09:0D asked" &&
        [ "$(tail -c 4 "$old" | od -An -c | tr -d ' ')" = 'yy\r\n' ] ||
        { tail -c 60 "$old" | cat -A; head -2 "$SERVICE_LOG" | cat -A; fail "a line was split from its stamp as the log was moved aside"; }
    echo "at the limit: the log moved aside before the line, which goes whole with its stamp into the new log"

    # At the limit while a viewer holds station.old.log open: nothing is
    # moved onto another log, one warning event says so, and the log grows
    # on; once let go, the next line moves it aside, the older one a place
    # further.
    printf 'older\r\n' >"$old"
    rm -f "$SERVICE_LOG"
    y_log 1048576
    hold_file 'C:\ProgramData\station\station.old.log'
    unknown_asks 02:00:5e:10:09:0e
    wait_until 5 log_has "unknown instrument 02:00:5E:10:09:0E asked" 1 || fail "the log at its limit took no line while an older one was held"
    wait_until 5 warning_event_says "station.log cannot be moved aside: " ||
        { cat "$WINE_SESSION_ERR"; fail "a log that cannot be moved aside is not a warning event"; }
    [ ! -e "$SERVICE_LOG.moving" ] && [ "$(cat "$old")" = $'older\r' ] && [ "$(head -c 4 "$SERVICE_LOG")" = yyyy ] ||
        fail "the held older log was moved onto, or the log moved aside: $(ls "${SERVICE_LOG%/*}")"
    let_go_of_file
    unknown_asks 02:00:5e:10:09:0f
    wait_until 5 log_has "unknown instrument 02:00:5E:10:09:0F asked" 1 || fail "no line once the older log was let go"
    [ "$(cat "${SERVICE_LOG%.log}.old.2.log")" = $'older\r' ] && [ "$(head -c 4 "$old")" = yyyy ] &&
        tr -d '\r' <"$old" | tail -1 | has -E "^$LOG_STAMP unknown instrument 02:00:5E:10:09:0E asked" ||
        fail "once let go, the logs were not moved each a place further: $(ls -l "${SERVICE_LOG%/*}")"
    [ ! -e "$SERVICE_LOG.moving" ] || fail "a log is left half moved"
    echo "at the limit with station.old.log held: one warning event, nothing moved onto it; let go, each log a place further"

    # The table edited in place, then applied as Windows administrators apply
    # settings: the service's process stays, the new instrument is served.
    local process listed=$WINEPREFIX/drive_c/ProgramData/station/instruments.txt
    process=$(service_process)
    printf '00:1b:44:11:3a:b7 10.1.1.30 lab-08\r\n' | iconv -f UTF-8 -t UTF-16LE >>"$listed"
    paramchange
    wait_until 5 log_has "table reloaded from $installed: 3 instruments" 1 ||
        { tr -d '\r' <"$SERVICE_LOG" | tail -3; fail "paramchange did not reload the table"; }
    ip -n "$INS" link set "$INS_IF" address 00:1b:44:11:3a:b7
    run_instrument --instrument-address 10.1.1.30 --instrument-mac 00:1b:44:11:3a:b7 --instrument-name lab-08 ||
        fail "the instrument added by paramchange was not served"
    ip -n "$INS" addr flush dev "$INS_IF"
    [ "$(service_process)" = "$process" ] || fail "paramchange restarted the service"
    echo "paramchange: the edited table read again, its new instrument served, the service's process the same"

    printf '02:ab:cd:00:11:23 10.1.1.31\r\n' | iconv -f UTF-8 -t UTF-16LE >>"$listed"
    paramchange
    local refused="table not reloaded: $installed:5: the line: expected three fields, MAC ADDRESS NAME, separated by blanks, and found 2; still serving the table read before, of 3 instruments"
    wait_until 5 log_has "$refused" 1 || { tr -d '\r' <"$SERVICE_LOG" | tail -3; fail "the refused table is not in the log"; }
    wait_until 5 warning_event_says "${refused//\\/\\\\}" || { cat "$WINE_SESSION_ERR"; fail "the refused table is not a warning event"; }
    [ "$(service_process)" = "$process" ] && service_state_is RUNNING || fail "a refused table stopped the service"
    echo "paramchange with a bad line: the old table serves on, the log and a warning event say why"
    notepad_table UTF-16LE >"$listed"  # put right again

    # Stopped just after a reply: the log names what the stop drops.
    ip -n "$INS" link set "$INS_IF" address 00:01:e6:02:e4:51
    run_instrument --reply-only || fail "instr1 was not answered"
    local started
    started=$(now)
    service_stop 2 "not STOPPED within 2 s of the stop"
    ip -n "$STN" neigh flush dev "$STN_IF"
    log_has "station: stopping with time messages still due to 1 instrument, not sent: instr1 00:01:E6:02:E4:51 10.1.1.101 (1, 2 and 3 of 3)" 1 &&
        log_has "station: stopped" 1 || { tr -d '\r' <"$SERVICE_LOG" | tail -4; fail "the stop did not name what it dropped"; }
    port67_bound && fail "the lab still holds port 67"
    tr -d '\r' <"$SERVICE_LOG" | tail -1 | has "run stopped: the service is stopping" || fail "the log does not end with the stop"
    echo "stopped: STOPPED $(elapsed "$started" "$(now)") s after the stop, the lab gone"

    # A table that is bad at a start: the service stops, and its log says
    # how to put it right and keep the lab.
    printf '02:ab:cd:00:11:23 10.1.1.31\r\n' | iconv -f UTF-8 -t UTF-16LE >>"$listed"
    rm -f "$SERVICE_LOG"
    service_start
    wait_until 20 service_state_is STOPPED || fail "with a bad table the service did not stop"
    expect_query "service exit code: 2"
    log_has "its table or options are refused, as it says above; the service stops until they are put right: correct $installed (station.exe --check --instruments \"$installed\" checks it), then sc.exe start station" 1 ||
        { tr -d '\r' <"$SERVICE_LOG"; fail "the log does not say how to put the table right"; }
    notepad_table UTF-16LE >"$listed"
    echo "a bad table at a start: stopped (service code 2), the log naming the file, its check and sc.exe start"

    # Started while the station's card has no address: the lab waits for it
    # in one line, and serves within 5 s of its coming.
    ip -n "$STN" addr del 10.1.1.100/24 dev "$STN_IF"
    rm -f "$SERVICE_LOG"
    service_start
    wait_until 20 log_has "as 10.1.1.100 once it is an address of this computer; waiting for it" 1 ||
        { tr -d '\r' <"$SERVICE_LOG"; fail "the lab does not say that it waits for its address"; }
    wait_until 5 clock_logged || fail "the lab waiting for its address said nothing of this computer's clock"
    local lines
    lines=$(wc -l <"$SERVICE_LOG")
    sleep 3
    [ "$(wc -l <"$SERVICE_LOG")" = "$lines" ] || { tr -d '\r' <"$SERVICE_LOG"; fail "the log grew while the lab waited"; }
    ip -n "$INS" link set "$INS_IF" address 00:01:e6:02:e4:51
    address_back_then_asking
    log_has "station: 10.1.1.100 is on $STN_IF now; serving" 1 || fail "the lab did not log the address's coming"
    echo "started without its address: one line while it waited, the reply $SERVED_IN s after the address came"
    service_stop 2 "not STOPPED within 2 s of the stop"
    ip -n "$STN" neigh flush dev "$STN_IF"

    # Installed again with a table while the one there was edited by hand:
    # the edited one is kept beside it, and the install says so.
    printf '00:1b:44:11:3a:b7 10.1.1.30 lab-08\r\n' | iconv -f UTF-8 -t UTF-16LE >>"$listed"
    cp "$listed" "$HOSTS_TMP/edited"
    station_exe "$STATION_EXE" --install-service --instruments "$(windows_path "$table")" ||
        fail "installing again with a table exited $?: $(cat "$HOSTS_TMP/command.out")"
    grep -qxF 'Table: the one there before, which differs from the new one, is kept as C:\ProgramData\station\instruments.old.txt.' \
        "$HOSTS_TMP/command.out" || { cat "$HOSTS_TMP/command.out"; fail "the install did not say that it kept the edited table"; }
    cmp -s "$HOSTS_TMP/edited" "${listed%.txt}.old.txt" && cmp -s "$table" "$listed" ||
        fail "the edited table was not kept, or the new one not installed"
    station_exe "$STATION_EXE" --install-service --instruments "$(windows_path "$table")" ||
        fail "a third install exited $?: $(cat "$HOSTS_TMP/command.out")"
    ! grep -q "is kept as" "$HOSTS_TMP/command.out" || fail "the same table again was kept as an edited one"
    echo "installed again with a table: the one edited by hand kept as instruments.old.txt, and said; the same again: nothing kept"

    # The installed table held by a program that shares it with readers
    # only: the same table again is no change; another is said and the one
    # there left as it stands, the service stopped and started again.
    hold_file 'C:\ProgramData\station\instruments.txt'
    station_exe "$STATION_EXE" --install-service --instruments "$(windows_path "$table")" ||
        fail "the same table over a held one exited $?: $(cat "$HOSTS_TMP/command.out")"
    ! grep -q "is kept as\|left as it stands" "$HOSTS_TMP/command.out" ||
        { cat "$HOSTS_TMP/command.out"; fail "the same table over a held one was taken for a change"; }
    { printf '%s' "$LAB_TABLE"; printf '00:1b:44:11:3a:b7 10.1.1.30 lab-08\n'; } >"$HOSTS_TMP/other"
    station_exe "$STATION_EXE" --install-service --instruments "$(windows_path "$HOSTS_TMP/other")" ||
        fail "another table over a held one exited $?: $(cat "$HOSTS_TMP/command.out")"
    grep -qxF 'Table: C:\ProgramData\station\instruments.txt cannot be kept as instruments.old.txt (error 32), so it is left as it stands and the service serves it as before. To serve the new table, close the program that holds it, then install again.' \
        "$HOSTS_TMP/command.out" || { cat "$HOSTS_TMP/command.out"; fail "the install did not say that it left the held table"; }
    cmp -s "$table" "$listed" || fail "the held table changed"
    service_query
    expect_query "parameter Instruments: $installed" "state: RUNNING"
    let_go_of_file
    echo "the installed table held: the same table again no change; another said and left as it stands, the service running"

    # The installed program held open by another program: the install,
    # which stops the service to replace it, cannot, says so, and starts
    # the service again.
    hold_file 'C:\Program Files\station\station.exe' read
    station_exe "$STATION_EXE" --install-service --instruments "$(windows_path "$table")" &&
        fail "an install over a held program exited 0: $(cat "$HOSTS_TMP/command.out")"
    grep -qxF 'Stopped the service that was running.' "$HOSTS_TMP/command.out" &&
        grep -qF 'station: copying station.exe to C:\Program Files\station\station.exe failed (error 32)' "$HOSTS_TMP/command.out" &&
        grep -qxF 'Started the service again: it runs as before.' "$HOSTS_TMP/command.out" ||
        { cat "$HOSTS_TMP/command.out"; fail "the install over a held program did not say that it started the service again"; }
    service_query
    expect_query "state: RUNNING"
    let_go_of_file
    echo "the installed program held: the install fails, says so, and the stopped service runs again"

    # One instrument again: the table's path leaves the service's key.
    station_exe "$STATION_EXE" --install-service || fail "the install for one instrument exited $?"
    service_query
    expect_query "parameter InstrumentAddress: 10.1.1.101" "state: RUNNING"
    ! grep -q "^parameter Instruments:" "$HOSTS_TMP/query.out" || fail "the table's path stayed in the service's key"
    echo "installed again for one instrument: the table's path gone from the key"
}

# hold_file PATH [read]: a program holds the file PATH (a Windows path) as a
# viewer that shares it with readers only does, until let_go_of_file; with
# read, it reads it only.
hold_file() {
    : >"$HOSTS_TMP/holder.out"  # not an earlier holder's "holding": the background's redirection comes later
    ip netns exec "$STN" wine "${STATION_EXE%/*}/tests/windows_file_holder.exe" "$1" 120 ${2:-} >"$HOSTS_TMP/holder.out" 2>&1 &
    HOLDER_PID=$!
    HOSTS_PIDS+=("$HOLDER_PID")
    wait_for_text "$HOSTS_TMP/holder.out" holding 10 || fail "the holder did not take $1: $(cat "$HOSTS_TMP/holder.out")"
}
let_go_of_file() {
    kill "$HOLDER_PID" 2>/dev/null || true
    wait "$HOLDER_PID" 2>/dev/null || true
    forget_pid "$HOLDER_PID"
}

# msiexec ARGS...: Windows Installer in the prefix; the Windows status it
# returned in MSI_STATUS, read inside Wine (the Unix status is cut to 8 bits).
# A call has WINE_CALL_SECONDS, 30 unless set, before it is taken for stuck.
msiexec() {
    printf '@msiexec %s\r\n@echo msiexec status %%errorlevel%%\r\n' "$*" >"$WINEPREFIX/drive_c/msiexec.cmd"
    wine_call "${WINE_CALL_SECONDS:-30}" "$HOSTS_TMP/msiexec.out" cmd /c 'C:\msiexec.cmd' || true
    MSI_STATUS=$(tr -d '\r' <"$HOSTS_TMP/msiexec.out" | sed -n 's/^msiexec status //p')
    [ -n "$MSI_STATUS" ] || fail "msiexec $* gave no status"
}
# msi_log NAME: the install log C:\NAME, without CRs.
msi_log() { tr -d '\r' <"$WINEPREFIX/drive_c/$1"; }

# The Windows Installer package, under Wine: the values checked by station.exe
# itself, a silent install, an upgrade that keeps the values, a downgrade
# refused, the zip's station.exe leaving the package's service alone, an
# uninstall that keeps the log, and the package taking over the zip's service.
scenario_windows_msi() {
    command -v wixl >/dev/null && command -v msiinfo >/dev/null || skip "needs wixl and msiinfo (wixl, msitools)"
    # A name that begins with "#", which the package's search of the
    # service's key returns doubled: each upgrade and repair below keeps it.
    local dir=${STATION_EXE%/*} mac=02:ab:cd:00:11:22 address=10.1.1.20 host='#lab07'
    [ -f "$dir/station_msi.dll" ] && [ -f "$dir/README-msi.txt" ] || skip "needs the Windows build's station_msi.dll and README-msi.txt"
    hosts_up --instrument-mac $mac
    windows_service_up
    local old=$HOSTS_TMP/station-1.0.0-x64.msi new=$HOSTS_TMP/station-1.0.1-x64.msi
    bash "$HERE/../../packaging/windows/build-msi.sh" 1.0.0 "$STATION_EXE" "$dir/station_msi.dll" "$dir/README-msi.txt" "$old" &&
        bash "$HERE/../../packaging/windows/build-msi.sh" 1.0.1 "$STATION_EXE" "$dir/station_msi.dll" "$dir/README-msi.txt" "$new" ||
        fail "the packages could not be built"
    local action
    for action in CheckValues SetCheckValues InstallService UninstallService SetInstallService SetUninstallService \
        SetHelpLink KeepStationAddress KeepInstrumentAddress KeepInstrumentMac KeepInstrumentName KeepInstruments \
        RepairWhenInstalled StageTable KeepDisabled KeepManual UnescapeKept; do
        msiinfo export "$old" CustomAction | cut -f1 | has -x "$action" &&
            msiinfo export "$old" InstallExecuteSequence | cut -f1 | has -x "$action" ||
            fail "the package's tables lack the custom action $action"
    done
    echo "built: every custom action of the sequence is in the CustomAction table"
    # What Wine's installer cannot show (it sets no UPGRADINGPRODUCTCODE when
    # an upgrade removes the older version): the service is removed when the
    # package is, never when an upgrade removes the older version.
    local condition
    for action in SetUninstallService UninstallService; do
        condition=$(msiinfo export "$old" InstallExecuteSequence | awk -F'\t' -v a="$action" '$1 == a { print $2 }' | tr -d '\r')
        [ "$condition" = 'REMOVE="ALL" AND NOT UPGRADINGPRODUCTCODE' ] ||
            fail "$action runs on \"$condition\": an upgrade would remove the service and what an administrator set on it"
    done
    echo "built: the service is removed with the package, not by an upgrade"
    # Public properties that an elevated install keeps: each is secure.
    local secure property
    secure=$(msiinfo export "$old" Property | awk -F'\t' '$1 == "SecureCustomProperties" { print $2 }' | tr -d '\r')
    for property in STATION_ADDRESS INSTRUMENT_ADDRESS INSTRUMENT_MAC INSTRUMENT_NAME INSTRUMENTS; do
        tr ';' '\n' <<<"$secure" | has -x "$property" ||
            fail "SecureCustomProperties ($secure) lacks $property: an elevated install would drop it"
    done
    echo "SecureCustomProperties holds every public property: $secure"

    local program='C:\Program Files\station\station.exe'
    msiexec /i "$(windows_path "$old")" /qn INSTRUMENT_MAC=00-01-e6:02-e4-51 '/l*v' 'C:\bad.log'
    [ "$MSI_STATUS" = 1603 ] || fail "a bad MAC: msiexec returned $MSI_STATUS, expected 1603"
    local status=0
    service_query || status=$?
    [ "$status" -eq 3 ] || fail "a bad MAC left a service: $(cat "$HOSTS_TMP/query.out")"
    [ ! -e "$WINEPREFIX/drive_c/Program Files/station" ] || fail "a bad MAC left files: $(ls -R "$WINEPREFIX/drive_c/Program Files/station")"
    bad_mac_logged() { msi_log bad.log | has -F 'station: --instrument-mac "00-01-e6:02-e4-51": expected six hexadecimal bytes'; }
    wait_until 5 bad_mac_logged ||
        { msi_log bad.log | grep -a "^station" || true; fail "the install log lacks the tool's own refusal"; }
    echo "a bad MAC: status 1603, no service, no files, the tool's refusal in the install log"

    # Values too long for the service: refused before anything changes,
    # naming the property (a table's path of 260 characters or more was
    # taken for none).
    local long_path long_name
    long_path='C:\lab\'$(printf 't%.0s' {1..289})'.txt'
    long_name=$(printf 'n%.0s' {1..300})
    msiexec /i "$(windows_path "$old")" /qn "INSTRUMENTS=$long_path" '/l*v' 'C:\long-path.log'
    [ "$MSI_STATUS" = 1603 ] || fail "a table's path of 300 characters: msiexec returned $MSI_STATUS, expected 1603"
    long_path_logged() { msi_log long-path.log | has -F "station: INSTRUMENTS is 300 characters long: no value of the service is longer than 259"; }
    wait_until 5 long_path_logged || { msi_log long-path.log | grep -a "^station" || true; fail "the install log does not name the long INSTRUMENTS"; }
    msiexec /i "$(windows_path "$old")" /qn "INSTRUMENT_NAME=$long_name" '/l*v' 'C:\long-name.log'
    [ "$MSI_STATUS" = 1603 ] || fail "a name of 300 characters: msiexec returned $MSI_STATUS, expected 1603"
    long_name_logged() { msi_log long-name.log | has -F "station: INSTRUMENT_NAME is 300 characters long: no value of the service is longer than 259"; }
    wait_until 5 long_name_logged || { msi_log long-name.log | grep -a "^station" || true; fail "the install log does not name the long INSTRUMENT_NAME"; }
    status=0
    service_query || status=$?
    [ "$status" -eq 3 ] || fail "a value too long left a service: $(cat "$HOSTS_TMP/query.out")"
    echo "values too long (a table's path, a name, 300 characters each): status 1603, the property named, nothing installed"

    # A table named by a relative path: refused before anything changes, for
    # on Windows the installer's service would look for it in system32.
    msiexec /i "$(windows_path "$old")" /qn INSTRUMENTS=instruments.txt '/l*v' 'C:\relative.log'
    [ "$MSI_STATUS" = 1603 ] || fail "a relative INSTRUMENTS: msiexec returned $MSI_STATUS, expected 1603"
    status=0
    service_query || status=$?
    [ "$status" -eq 3 ] && [ ! -e "$WINEPREFIX/drive_c/Program Files/station" ] || fail "a relative INSTRUMENTS changed something"
    relative_logged() {
        msi_log relative.log | has -F 'station: INSTRUMENTS "instruments.txt": expected the full path of the table, such as C:\lab\instruments.txt'
    }
    wait_until 5 relative_logged ||
        { msi_log relative.log | grep -a "^station" || true; fail "the install log does not ask for a full path"; }
    echo "a relative INSTRUMENTS: status 1603, nothing changed, the log asks for the full path"

    msiexec /i "$(windows_path "$old")" /qn INSTRUMENT_ADDRESS=$address INSTRUMENT_MAC=02-AB-cd-00-11-22 \
        INSTRUMENT_NAME=$host ISOLATED_NETWORK=1 '/l*v' 'C:\install.log'
    [ "$MSI_STATUS" = 0 ] || { msi_log install.log | grep "^station: " || true; fail "the install returned $MSI_STATUS"; }
    service_query || fail "the package installed no service"
    expect_query "start: automatic" 'account: NT AUTHORITY\LocalService' "command: \"$program\" --service" \
        "parameter StationAddress: 10.1.1.100" "parameter InstrumentAddress: $address" \
        "parameter InstrumentMac: 02:AB:CD:00:11:22" "parameter InstrumentName: $host" "state: RUNNING" \
        "parameter IsolatedNetwork: 1" "event source: $program, types 7"
    echo "installed silently: automatic, LocalService, the quoted program, the values as checked (its network" \
        "isolated on purpose too), running, its event source"
    # In the Start menu of all users (ALLUSERS=1), where Windows puts it;
    # Wine puts it in the installing user's.
    local shortcut
    shortcut=$(find "$WINEPREFIX/drive_c" -path '*/Start Menu/Programs/Station status.lnk' | head -1)
    [ -s "$shortcut" ] && grep -aq 'station.status\.html' "$shortcut" ||
        fail "no Start menu shortcut \"Station status\" to the status page: $(find "$WINEPREFIX/drive_c" -name '*.lnk')"
    echo "the Start menu's \"Station status\" opens C:\\ProgramData\\station\\status.html"
    local n
    wait_until 30 lab_of_one_serving 1 || { tr -d '\r' <"$SERVICE_LOG"; fail "the package's service is not a lab of one"; }
    for n in 1 2 3; do
        run_instrument --instrument-address $address --instrument-mac $mac --instrument-name $host ||
            { tr -d '\r' <"$SERVICE_LOG" | tail -20; fail "power-on $n was not served"; }
        wait_until 10 log_has "time message 3 of 3 sent to $host" "$n" || fail "power-on $n's time messages were not logged"
        ip -n "$INS" addr flush dev "$INS_IF"
    done
    [ "$(log_count "run started")" = 1 ] || fail "the three power-ons were not served by one lab"
    wait_until 5 test -s "$WINEPREFIX/drive_c/ProgramData/station/status.html" ||
        fail "the service of one instrument wrote no page for the Start menu's shortcut"
    echo "three power-ons served by one lab of one, each in the log; the shortcut's page is there"
    expect_apps_entry 1.0.0

    # A newer package with a value that the run refuses: refused before it
    # changes anything, the installed one left as it was, serving on.
    msiexec /i "$(windows_path "$new")" /qn INSTRUMENT_NAME=lab-07-too-long '/l*v' 'C:\bad-upgrade.log'
    [ "$MSI_STATUS" = 1603 ] || fail "an upgrade with a bad name: msiexec returned $MSI_STATUS, expected 1603"
    msi_log bad-upgrade.log | has -F 'station: --instrument-name "lab-07-too-long": expected exactly six' ||
        fail "the upgrade's log lacks the tool's own refusal"
    service_query || fail "the refused upgrade left no service: $(cat "$HOSTS_TMP/query.out")"
    expect_query "command: \"$program\" --service" "parameter InstrumentAddress: $address" \
        "parameter InstrumentMac: 02:AB:CD:00:11:22" "parameter InstrumentName: $host"
    wait_until 20 service_state_is RUNNING || fail "the refused upgrade left the service $(grep '^state' "$HOSTS_TMP/query.out")"
    [ -f "$WINEPREFIX/drive_c/Program Files/station/station.exe" ] || fail "the refused upgrade left no program"
    expect_apps_entry 1.0.0
    local unpacked
    unpacked=$(find "$WINEPREFIX/drive_c" -name 'station-check-*')
    [ -z "$unpacked" ] || fail "the check's folder is left: $unpacked"
    # The check ran inside the installer's DLL: no program was run from the
    # temporary folder, where WDAC or AppLocker rules may forbid programs.
    checked_inside() { msi_log bad-upgrade.log | has -F 'station: checking the values here, as station.exe would: --install-service --check'; }
    wait_until 5 checked_inside && ! msi_log bad-upgrade.log | grep -a '^station: running' | has -i 'temp' ||
        fail "the check did not run inside the installer: $(msi_log bad-upgrade.log | grep -a '^station: ')"
    echo "a newer package with a bad name: status 1603, the installed one as it was, its service running"

    # A log that the install would refuse to take (a hard link someone made):
    # found by the check, before the older version is removed, so that the
    # install cannot fail on it afterwards; the older one serves on.
    ln "$SERVICE_LOG" "$HOSTS_TMP/taken.log"
    msiexec /i "$(windows_path "$new")" /qn '/l*v' 'C:\linked-upgrade.log'
    [ "$MSI_STATUS" = 1603 ] || fail "an upgrade over a hard-linked log: msiexec returned $MSI_STATUS, expected 1603"
    linked_logged() { msi_log linked-upgrade.log | has -F 'station.log is a hard link to another file too'; }
    wait_until 5 linked_logged ||
        { msi_log linked-upgrade.log | grep -a "^station" || true; fail "the check did not name the hard-linked log"; }
    wait_until 20 service_state_is RUNNING || fail "the refused upgrade left the service $(grep '^state' "$HOSTS_TMP/query.out")"
    expect_apps_entry 1.0.0
    rm "$HOSTS_TMP/taken.log"
    echo "a newer package over a hard-linked log: refused by the check (1603), the installed one serving on"

    # A newer package without the values, over a service that the
    # administrator disabled, while a program holds the service open (as
    # Services left open does): the older version's service, removed, goes
    # only once that lets go, and the install waits for it rather than fail
    # with no service left. The values, the log and the start type are kept,
    # and the service is not started.
    local lines listening holder
    service_stop 10 "the service did not stop before it was disabled"
    service_query --disable
    expect_query "disable: accepted" "start: disabled"
    lines=$(wc -l <"$SERVICE_LOG")
    listening=$(log_count "station: serving 1 instrument from the station's values")
    ip netns exec "$STN" wine "$SERVICE_QUERY" --hold 8 >"$HOSTS_TMP/hold.out" 2>&1 &
    holder=$!
    HOSTS_PIDS+=("$holder")
    wait_for_text "$HOSTS_TMP/hold.out" "hold: holding" 20 || fail "nothing held the service"
    msiexec /i "$(windows_path "$new")" /qn '/l*v' 'C:\upgrade.log'
    [ "$MSI_STATUS" = 0 ] || { msi_log upgrade.log | grep "^station: " || true; fail "the upgrade returned $MSI_STATUS"; }
    waited_logged() { msi_log upgrade.log | has -F "The service is being removed, and a program holds it open (Services, say): waiting"; }
    wait_until 5 waited_logged || fail "the upgrade did not wait for the older service to go"
    wait "$holder" || true
    forget_pid "$holder"
    service_query
    expect_query "command: \"$program\" --service" "parameter InstrumentAddress: $address" \
        "parameter InstrumentMac: 02:AB:CD:00:11:22" "parameter InstrumentName: $host" "parameter IsolatedNetwork: 1" \
        "start: disabled" "state: STOPPED"
    [ "$(head -1 "$SERVICE_LOG" | tr -d '\r')" != "" ] && [ "$(wc -l <"$SERVICE_LOG")" -ge "$lines" ] ||
        fail "the log was not kept across the upgrade"
    expect_apps_entry 1.0.1
    echo "upgraded to 1.0.1 over a disabled service held open: waited for the older one to go; still disabled, not started"
    service_query --enable
    expect_query "enable: accepted" "start: automatic"
    service_start
    wait_until 30 log_has "station: serving 1 instrument from the station's values" $((listening + 1)) ||
        fail "no lab after the upgrade"
    run_instrument --instrument-address $address --instrument-mac $mac --instrument-name $host ||
        fail "the power-on after the upgrade was not served"
    ip -n "$INS" addr flush dev "$INS_IF"
    echo "enabled again: the values and the log kept, the next power-on served"

    msiexec /i "$(windows_path "$old")" /qn '/l*v' 'C:\downgrade.log'
    # Wine's installer logs no launch condition's text: the text is read
    # from the package's table, its failure from the log.
    [ "$MSI_STATUS" = 1603 ] && msi_log downgrade.log | has "LaunchConditions. Return value 0" &&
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

    # So does the package's own copy, run by hand: the service goes with
    # the package, never while it stays installed.
    local own="$WINEPREFIX/drive_c/Program Files/station/station.exe"
    status=0
    station_exe "$own" --uninstall-service || status=$?
    [ "$status" -eq 1 ] && grep -qF "station: the service on this computer was installed by the package station-1.0.1-x64.msi: remove it with msiexec" \
        "$HOSTS_TMP/command.out" && service_query && expect_query "state: RUNNING" "parameter InstrumentName: $host" ||
        fail "the package's own copy removed its service by hand: status $status, $(cat "$HOSTS_TMP/command.out")"
    status=0
    station_exe "$own" --install-service --instrument-name lab-09 || status=$?
    [ "$status" -eq 1 ] && grep -qF "station: the service on this computer was installed by the package station-1.0.1-x64.msi: change it with msiexec" \
        "$HOSTS_TMP/command.out" && service_query && expect_query "parameter InstrumentName: $host" ||
        fail "the package's own copy changed its service by hand: status $status, $(cat "$HOSTS_TMP/command.out")"
    echo "the package's own station.exe, run by hand, refuses too"

    # The same package again repairs: a file lost comes back, the values stay.
    rm "$WINEPREFIX/drive_c/Program Files/station/README.txt"
    msiexec /i "$(windows_path "$new")" /qn ISOLATED_NETWORK=0 '/l*v' 'C:\repair.log'
    [ "$MSI_STATUS" = 0 ] && [ -f "$WINEPREFIX/drive_c/Program Files/station/README.txt" ] ||
        fail "the same package again: status $MSI_STATUS, README.txt $(ls "$WINEPREFIX/drive_c/Program Files/station")"
    service_query
    expect_query "parameter InstrumentName: $host" "state: RUNNING"
    grep -q "^parameter IsolatedNetwork:" "$HOSTS_TMP/query.out" && fail "ISOLATED_NETWORK=0 did not drop the kept choice"
    echo "the same package again repaired it: the lost README.txt back, the values kept, ISOLATED_NETWORK=0 dropped, running"

    # A lab by the package: INSTRUMENTS in place of one instrument's values,
    # from a folder whose name is outside the ANSI code page. msiexec is
    # called without a batch file, which would take its line as ANSI.
    local table="$HOSTS_TMP/Стенд/instruments.txt"
    mkdir "${table%/*}"
    printf '%s' "$LAB_TABLE" | sed 's/$/\r/' >"$table"
    LC_ALL=C.UTF-8 wine_call 30 "$HOSTS_TMP/msiexec.out" msiexec /i "$(windows_path "$new")" /qn \
        "INSTRUMENTS=$(windows_path "$table")" '/l*v' 'C:\lab.log' ||
        { msi_log lab.log | grep -a "^station: " || true; fail "the install with a table failed: $(cat "$HOSTS_TMP/msiexec.out")"; }
    service_query
    expect_query 'parameter Instruments: C:\ProgramData\station\instruments.txt' "state: RUNNING"
    ! grep -q "^parameter Instrument[AMN]" "$HOSTS_TMP/query.out" || fail "one instrument's values are kept beside the table"
    wait_until 20 log_has "station: serving 2 instruments from " 1 || fail "the package's lab does not serve the table"
    # Read once, as the installing user reads it: the check and the install
    # (as SYSTEM) took the same copy, which is gone afterwards.
    # Wine's installer may still be writing its log as msiexec returns.
    # Wine writes the log in the ANSI code page, where each of the folder's
    # letters is a "?"; the line is whole.
    local as_logged
    as_logged=$(windows_path "$table")
    as_logged=${as_logged//Стенд/?????}
    staged_logged() {
        msi_log lab.log | has -F "station: the table $as_logged, as read now, is installed from " &&
            msi_log lab.log | grep -a "^station: checking the values here" | grep -c -- "--instruments=.*station-table-" | has -x 1 &&
            msi_log lab.log | grep -a "^station: running" | grep -c -- "--instruments=.*station-table-" | has -x 1
    }
    wait_until 5 staged_logged ||
        fail "the install log does not say that the table was staged, read by the check and the install: $(msi_log lab.log | grep -a '^station: ')"
    [ -z "$(find "$WINEPREFIX/drive_c" -name 'station-table-*')" ] || fail "the table's staged copy is left"
    echo "INSTRUMENTS=FILE: the table staged once for the check and the install, copied and served, one instrument's values dropped"

    # An upgrade while a program holds the installed table open. The older
    # version is gone before the install runs, so nothing there may fail on
    # it: another table is left as it stands and said, the service serving
    # on; the same table again is no change.
    local newer=$HOSTS_TMP/station-1.0.2-x64.msi
    bash "$HERE/../../packaging/windows/build-msi.sh" 1.0.2 "$STATION_EXE" "$dir/station_msi.dll" "$dir/README-msi.txt" "$newer" ||
        fail "the third package could not be built"
    hold_file 'C:\ProgramData\station\instruments.txt'
    { printf '%s' "$LAB_TABLE"; printf '00:1b:44:11:3a:b7 10.1.1.30 lab-08\r\n'; } >"$HOSTS_TMP/other"
    msiexec /i "$(windows_path "$newer")" /qn "INSTRUMENTS=$(windows_path "$HOSTS_TMP/other")" '/l*v' 'C:\held-upgrade.log'
    [ "$MSI_STATUS" = 0 ] ||
        { msi_log held-upgrade.log | grep -a "^station: \|^Table: " || true; fail "an upgrade over a held table returned $MSI_STATUS"; }
    service_query
    expect_query 'parameter Instruments: C:\ProgramData\station\instruments.txt' "state: RUNNING"
    expect_apps_entry 1.0.2
    held_logged() {
        msi_log held-upgrade.log | has -F 'Table: C:\ProgramData\station\instruments.txt cannot be kept as instruments.old.txt (error 32), so it is left as it stands'
    }
    wait_until 5 held_logged || { msi_log held-upgrade.log | grep -a "^station: \|^Table: " || true; fail "the upgrade did not say that it left the held table"; }
    cmp -s "$table" "$WINEPREFIX/drive_c/ProgramData/station/instruments.txt" || fail "the held table changed"
    msiexec /i "$(windows_path "$newer")" /qn '/l*v' 'C:\held-repair.log'
    [ "$MSI_STATUS" = 0 ] || fail "the same package again over a held table returned $MSI_STATUS"
    ! msi_log held-repair.log | has -a "left as it stands\|is kept as" || fail "the same table over a held one was taken for a change"
    service_query
    expect_query "state: RUNNING"
    let_go_of_file
    echo "an upgrade over a held table: status 0, the table left as it stands and said, the service running; the same again: no change"

    msiexec /x "$(windows_path "$newer")" /qn '/l*v' 'C:\uninstall.log'
    [ "$MSI_STATUS" = 0 ] || fail "the uninstall returned $MSI_STATUS"
    status=0
    service_query || status=$?
    [ "$status" -eq 3 ] && grep -qx "installed: no (error 1060)" "$HOSTS_TMP/query.out" || fail "the service is still there"
    expect_query "event source: none"
    expect_query "queued for deletion: no"
    [ ! -e "$WINEPREFIX/drive_c/Program Files/station" ] || fail "files are left: $(ls "$WINEPREFIX/drive_c/Program Files/station")"
    [ -z "$(find "$WINEPREFIX/drive_c" -path '*/Start Menu/Programs/Station status.lnk')" ] ||
        fail "the Start menu shortcut is left"
    [ -s "$SERVICE_LOG" ] || fail "the log was not kept"
    ip netns exec "$STN" wine reg query 'HKLM\SOFTWARE\station' >/dev/null 2>&1 && fail "the package's mark is left"
    ! apps_entry || fail "the Apps & features entry is left"
    echo "uninstalled: the service gone (1060), its event source and the files gone, nothing queued, the log kept"

    # The package where the zip's service is: it takes the service over,
    # with the values the zip's install stored, and removes it again.
    listening=$(log_count "station: serving 1 instrument from the station's values")
    station_exe "$STATION_EXE" --install-service --instrument-address $address --instrument-mac $mac --instrument-name lab-09 ||
        fail "the zip's install exited $?: $(cat "$HOSTS_TMP/command.out")"
    wait_until 30 log_has "station: serving 1 instrument from the station's values" $((++listening)) ||
        fail "the zip's service does not run"
    msiexec /i "$(windows_path "$new")" /qn '/l*v' 'C:\takeover.log'
    [ "$MSI_STATUS" = 0 ] || { msi_log takeover.log | grep "^station: " || true; fail "the package over the zip's service returned $MSI_STATUS"; }
    service_query
    expect_query "command: \"$program\" --service" "parameter InstrumentAddress: $address" \
        "parameter InstrumentMac: 02:AB:CD:00:11:22" "parameter InstrumentName: lab-09" "state: RUNNING"
    expect_apps_entry 1.0.1
    wait_until 30 log_has "station: serving 1 instrument from the station's values" $((listening + 1)) ||
        fail "no lab after the package took the service over"
    msiexec /x "$(windows_path "$new")" /qn '/l*v' 'C:\uninstall2.log'
    status=0
    service_query || status=$?
    [ "$MSI_STATUS" = 0 ] && [ "$status" -eq 3 ] && [ ! -e "$WINEPREFIX/drive_c/Program Files/station" ] ||
        fail "the package did not remove the service it took over: status $MSI_STATUS, $(cat "$HOSTS_TMP/query.out")"
    echo "the package over the zip's service: one service, taken over with the zip's values, removed by the package"
}

# apps_entry: the package's Apps & features entry, as its registry values,
# in APPS_ENTRY; fails when there is none. What reg said besides is kept in
# $HOSTS_TMP/reg.err.
apps_entry() {
    APPS_ENTRY=$(ip netns exec "$STN" wine reg query 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall' /s 2>"$HOSTS_TMP/reg.err" |
        tr -d '\r' | awk '/^HKEY/ { key = $0 } /DisplayName.*REG_SZ.*station$/ { found = key } { lines[key] = lines[key] $0 "\n" }
            END { if (found == "") exit 1; printf "%s", lines[found] }')
}

# expect_apps_entry VERSION: Apps & features lists the package at VERSION,
# with its publisher, a help link to README.txt and an uninstall.
expect_apps_entry() {
    # Read again for a while: one `wine reg` that fails while the session
    # is busy is no missing entry.
    wait_until 5 apps_entry || { tr -d '\r' <"$HOSTS_TMP/reg.err"; fail "no Apps & features entry"; }
    local entry=$APPS_ENTRY
    grep -qE "DisplayVersion +REG_SZ +$1" <<<"$entry" && grep -qE "Publisher +REG_SZ +Station developers" <<<"$entry" &&
        grep -qF 'C:\Program Files\station\README.txt' <<<"$entry" && grep -qiE "UninstallString +REG_(EXPAND_)?SZ +MsiExec" <<<"$entry" ||
        { echo "$entry"; fail "the Apps & features entry lacks the version $1, the publisher, the help link or the uninstall"; }
    echo "Apps & features: station $1, its publisher, help link and uninstall"
}

# How many products named station Apps & features lists.
apps_entries() {
    ip netns exec "$STN" wine reg query 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall' /s 2>/dev/null |
        tr -d '\r' | grep -cE 'DisplayName +REG_SZ +station$' || true
}

# The package installed where the administrator asked (INSTALLDIR), serving
# from there; then the same version built again (another ProductCode)
# installed over it: one product is left, its service serving with the
# second install's values; and removed whole.
scenario_windows_msi_rebuild() {
    command -v wixl >/dev/null && command -v msiinfo >/dev/null || skip "needs wixl and msiinfo (wixl, msitools)"
    local dir=${STATION_EXE%/*} mac=02:ab:cd:00:11:22 address=10.1.1.20
    [ -f "$dir/station_msi.dll" ] && [ -f "$dir/README-msi.txt" ] || skip "needs the Windows build's station_msi.dll and README-msi.txt"
    hosts_up --instrument-mac $mac
    windows_service_up
    mkdir "$HOSTS_TMP/first" "$HOSTS_TMP/second"
    local first=$HOSTS_TMP/first/station-1.0.0-x64.msi second=$HOSTS_TMP/second/station-1.0.0-x64.msi
    bash "$HERE/../../packaging/windows/build-msi.sh" 1.0.0 "$STATION_EXE" "$dir/station_msi.dll" "$dir/README-msi.txt" "$first" &&
        bash "$HERE/../../packaging/windows/build-msi.sh" 1.0.0 "$STATION_EXE" "$dir/station_msi.dll" "$dir/README-msi.txt" "$second" ||
        fail "the packages could not be built"
    product_code() { msiinfo export "$1" Property | awk -F'\t' '$1 == "ProductCode" { print $2 }' | tr -d '\r'; }
    [ "$(product_code "$first")" != "$(product_code "$second")" ] || fail "two builds share a ProductCode"

    local program='C:\Apps\station\station.exe'
    msiexec /i "$(windows_path "$first")" /qn 'INSTALLDIR=C:\Apps\station\' INSTRUMENT_ADDRESS=$address \
        INSTRUMENT_MAC=$mac INSTRUMENT_NAME=lab-01 '/l*v' 'C:\first.log'
    [ "$MSI_STATUS" = 0 ] || { msi_log first.log | grep -a "^station" || true; fail "the install into C:\\Apps\\station returned $MSI_STATUS"; }
    service_query || fail "the package installed no service"
    expect_query "command: $program --service" "parameter InstrumentName: lab-01" "state: RUNNING"
    [ -f "$WINEPREFIX/drive_c/Apps/station/station.exe" ] && [ ! -e "$WINEPREFIX/drive_c/Program Files/station" ] ||
        fail "the program is not (only) where INSTALLDIR asked"
    wait_until 30 lab_of_one_serving 1 || fail "the service is not serving"
    run_instrument --instrument-address $address --instrument-mac $mac --instrument-name lab-01 ||
        { tr -d '\r' <"$SERVICE_LOG" | tail -20; fail "the instrument was not served from C:\\Apps\\station"; }
    ip -n "$INS" addr flush dev "$INS_IF"
    echo "installed into C:\\Apps\\station: the service runs from there and serves"

    local listening
    wait_until 10 log_has "time message 3 of 3 sent to lab-01" 1 || fail "the time messages were not logged"
    listening=$(log_count "station: serving 1 instrument from the station's values")
    msiexec /i "$(windows_path "$second")" /qn INSTRUMENT_NAME=lab-02 '/l*v' 'C:\second.log'
    [ "$MSI_STATUS" = 0 ] || { msi_log second.log | grep -a "^station" || true; fail "the same version built again returned $MSI_STATUS"; }
    [ "$(apps_entries)" = 1 ] || fail "Apps & features lists $(apps_entries) products named station, not one"
    service_query || fail "the second build left no service"
    expect_query "parameter InstrumentName: lab-02" "state: RUNNING"
    wait_until 30 log_has "station: serving 1 instrument from the station's values" $((listening + 1)) ||
        fail "the second build's service is not serving"
    run_instrument --instrument-address $address --instrument-mac $mac --instrument-name lab-02 ||
        { tr -d '\r' <"$SERVICE_LOG" | tail -20; fail "the second build's values do not serve"; }
    echo "the same version built again: an upgrade, one product listed, serving with its values"

    msiexec /x "$(windows_path "$second")" /qn '/l*v' 'C:\remove.log'
    [ "$MSI_STATUS" = 0 ] || fail "the removal returned $MSI_STATUS"
    local status=0
    service_query || status=$?
    [ "$status" -eq 3 ] || fail "the removal left a service: $(cat "$HOSTS_TMP/query.out")"
    [ "$(apps_entries)" = 0 ] || fail "the removal left $(apps_entries) products listed"
    echo "removed: no service, nothing listed"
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
    local add_rule="advfirewall firewall add rule name=\"station service BOOTP\" dir=in action=allow protocol=UDP localport=67,123 program=\"$program\" enable=yes"
    # The log folder, made first by someone else, with a log of theirs.
    mkdir -p "${SERVICE_LOG%/*}"
    echo "forged" >"$SERVICE_LOG"

    # The check of an install's options changes nothing, and refuses as
    # the install would.
    local status=0
    station_exe "$STATION_EXE" --install-service --check "${options[@]}" || status=$?
    [ "$status" -eq 0 ] && [ "$(cat "$HOSTS_TMP/command.out")" = "The options are good for the service; nothing was changed." ] ||
        fail "--install-service --check with good options: status $status, $(cat "$HOSTS_TMP/command.out")"
    status=0
    station_exe "$STATION_EXE" --install-service --check --instrument-name lab-07-too-long || status=$?
    [ "$status" -eq 2 ] && grep -qxF 'station: --instrument-name "lab-07-too-long": expected exactly six printable ASCII characters: the reply carries the host name in exactly six bytes (station --help shows the usage)' \
        "$HOSTS_TMP/command.out" || fail "--install-service --check with a bad name: status $status, $(cat "$HOSTS_TMP/command.out")"
    # Answering only while synchronised has no place in the service:
    # refused, not dropped without a word; its network isolated on purpose
    # is taken as 1 or 0, nothing else.
    local choices_table=$HOSTS_TMP/choices-table refused
    printf '02:ab:cd:00:11:22 10.1.1.20 lab-07\n' >"$choices_table"
    for refused in "${options[*]} --lab-of-one --time-only-when-synchronised" \
        "--instruments $(windows_path "$choices_table") --time-only-when-synchronised" \
        "--isolated-network=yes" "--isolated-network --isolated-network=0"; do
        status=0
        # shellcheck disable=SC2086 # the case's words
        station_exe "$STATION_EXE" --install-service --check $refused || status=$?
        [ "$status" -eq 2 ] && grep -qE "^station: --(time-only-when-synchronised with --install-service: expected none|isolated-network(=yes|=0)?: expected --isolated-network once, or --isolated-network=1 or 0 \(ISOLATED_NETWORK=1 or 0 to the package\))" \
            "$HOSTS_TMP/command.out" || fail "--install-service $refused: status $status, $(cat "$HOSTS_TMP/command.out")"
    done
    status=0
    service_query || status=$?
    [ "$status" -eq 3 ] && [ "$(cat "${SERVICE_LOG%/*}/station.log")" = forged ] &&
        [ ! -e "$WINEPREFIX/drive_c/Program Files/station" ] || fail "--install-service --check changed something"
    echo "--install-service --check: good options taken, a bad one refused (2), nothing changed; answering only" \
        "while synchronised refused, and an isolated network other than 1 or 0 (2)"

    # Its network isolated on purpose: kept in its key, and given to its lab.
    station_exe "$STATION_EXE" --install-service "${options[@]}" --isolated-network ||
        fail "--install-service exited $?: $(cat "$HOSTS_TMP/command.out")"
    sed 's/^/    install: /' "$HOSTS_TMP/command.out"
    grep -q '^Installed the service "station": it starts with Windows, as NT AUTHORITY\\LocalService, and runs' \
        "$HOSTS_TMP/command.out" || fail "the install did not say what it did"
    service_query || fail "the service is not installed"
    expect_query "start: automatic" 'account: NT AUTHORITY\LocalService' "command: \"$program\" --service" \
        "parameter StationAddress: 10.1.1.100" "parameter InstrumentAddress: $address" \
        "parameter InstrumentMac: 02:AB:CD:00:11:22" "parameter InstrumentName: $host" \
        "parameter IsolatedNetwork: 1" "event source: $program, types 7"
    grep -qxF "  IsolatedNetwork   1 (--isolated-network)" "$HOSTS_TMP/command.out" ||
        fail "the install did not say that the network is isolated on purpose: $(cat "$HOSTS_TMP/command.out")"
    expect_netsh "${rules[@]}" "$add_rule"
    echo "installed: automatic start, as LocalService, the quoted program and --service alone in its command line, the options as checked in its registry key, the firewall rules by name and program"

    # paramchange reads a table: a lab of one has none, and takes none.
    service_query --paramchange
    expect_query "paramchange: error 1052"

    # A new session, as after a restart of Windows: the service starts on its own.
    service_stop 10 "the service did not stop before the new session"
    head -1 "$SERVICE_LOG" | has -x forged && grep -q "run stopped: the service is stopping" "$SERVICE_LOG" ||
        fail "the first run is not in the log that was there"
    rm "$SERVICE_LOG"  # the power-ons below start a log of their own
    ip netns exec "$STN" wineserver -k
    wine_session
    wait_until 20 service_state_is RUNNING || fail "the new session did not start the service"
    echo "a new session started it on its own"

    # One instrument is served as a lab of one: three power-ons by the one
    # run, each with its three time messages, each line of the log with its
    # date and time.
    wait_until 30 lab_of_one_serving 1 || { tr -d '\r' <"$SERVICE_LOG"; fail "the service is not serving as a lab of one"; }
    local n
    for n in 1 2 3; do
        run_instrument "${instrument[@]}" || { tr -d '\r' <"$SERVICE_LOG"; fail "power-on $n was not served through the service"; }
        check_time_messages
        wait_until 10 log_has "time message 3 of 3 sent to $host" "$n" || fail "power-on $n's time messages were not logged"
        ip -n "$INS" addr flush dev "$INS_IF"
    done
    [ "$(log_count "run started")" = 1 ] || fail "the lab of one did not serve the three power-ons as one run"
    local stamped unstamped
    stamped=$(tr -d '\r' <"$SERVICE_LOG" | grep -cE "^$LOG_STAMP ")
    unstamped=$(tr -d '\r' <"$SERVICE_LOG" | grep -vcE "^(==== )?$LOG_STAMP " || true)
    [ "$unstamped" = 0 ] && [ "$stamped" -ge 9 ] || { tr -d '\r' <"$SERVICE_LOG"; fail "lines of the log lack their date and time"; }
    echo "three power-ons served by the one lab of one, each with its three time messages; its $stamped lines each with date and time"

    # This computer's clock said once (and a warning event when it is not
    # synchronised, as Wine, which has no time service, has it).
    local clock
    wait_until 5 clock_logged || true
    clock=$(log_clock_lines)
    [ "$(grep -c . <<<"$clock")" = 1 ] || fail "not one line on this computer's clock in the log: $clock"
    if [[ $clock == *"WARNING: this computer's clock is not synchronised"* ]]; then
        wait_until 5 warning_event_says "this computer's clock is not synchronised" ||
            { cat "$WINE_SESSION_ERR"; fail "a clock that is not synchronised is not a warning event"; }
    fi
    echo "the log says this computer's clock: ${clock#station: }"

    # Its time requests answered, as a strict client takes them.
    if command -v chronyd >/dev/null; then
        ip -n "$INS" addr replace "$address/24" dev "$INS_IF"
        chronyd_query
        has -F "System clock wrong by" <"$HOSTS_TMP/chrony-q.out" ||
            fail "the service of one instrument did not answer chronyd -Q: $(cat "$HOSTS_TMP/chrony-q.out")"
        ip -n "$INS" addr flush dev "$INS_IF"
        echo "its time requests answered: chronyd -Q $(grep -o 'System clock wrong by .*' "$HOSTS_TMP/chrony-q.out")"
    fi
    windows_service_status "$host=served_bootp" \
        "^$host 02:AB:CD:00:11:22 $address: served by BOOTP, asked .* by BOOTP, 3 of 3 time messages "
    python3 -c 'import json, sys; sys.exit(json.load(open(sys.argv[1]))["station"]["isolated_network"] is not True)' \
        "$WINEPREFIX/drive_c/ProgramData/station/status.json" ||
        fail "the service's lab was not told that its network is isolated on purpose"
    echo "its network isolated on purpose: IsolatedNetwork 1 in its key, and in its lab's status"

    local started stopped
    started=$(now)
    service_stop 2 "not STOPPED within 2 s of the stop"
    stopped=$(now)
    port67_bound && fail "the lab still holds port 67"
    pgrep -f 'station\.exe.*--lab-of-one' >/dev/null && fail "the lab is still there"
    tr -d '\r' <"$SERVICE_LOG" | tail -1 | has "run stopped: the service is stopping" || fail "the log does not end with the stop"
    log_has "station: stopped" 1 || fail "the lab did not say that it stopped"
    echo "stopped while serving: STOPPED $(elapsed "$started" "$stopped") s after the stop, the lab gone"

    # Rotation: a log at the limit is moved aside before the next run writes.
    head -c 1048576 /dev/zero | tr '\0' 'x' >"$SERVICE_LOG"
    service_start
    wait_until 20 lab_of_one_serving 1 || fail "no lab after the restart"
    local old=${SERVICE_LOG%.log}.old.log
    [ "$(stat -c %s "$old" 2>/dev/null)" = 1048576 ] && [ "$(head -c 4 "$old")" = xxxx ] ||
        fail "the full log was not kept as $(basename "$old")"
    [ "$(head -c 5 "$SERVICE_LOG")" = "==== " ] || fail "the new log does not start with a run's heading"
    echo "rotation: the full log kept as station.old.log, a new station.log begun"

    # A lab that fails (port 67 held on the station's card too, by a run
    # that holds it on every address) is followed by the next only 30 s later.
    service_stop 10 "the service did not stop"
    start_station "$STATION"
    service_start
    wait_until 20 log_has "run ended with exit status 1; the next starts in 30 s" 1 ||
        { tr -d '\r' <"$SERVICE_LOG" | tail -5; fail "the failed run was not followed by the longer wait"; }
    local refused
    refused=$(tr -d '\r' <"$SERVICE_LOG" | sed -E "s/^$LOG_STAMP //" |
        grep -E "^station: port 67 cannot be bound on .+, the station's card \(error code 10048\): .+ holds it there too; station --check says why$") ||
        { tr -d '\r' <"$SERVICE_LOG" | tail -8; fail "the failed lab's line is not in the log"; }
    # Wine's trace of the event cuts it short.
    wait_until 5 error_event_says "$refused (run ended with exit status 1; the next starts in 30 s); netstat -abno, in a console opened as administrator" ||
        { cat "$WINE_SESSION_ERR"; fail "the failed run is not an error event with its reason"; }
    sleep 3
    [ "$(grep -c "run started" "$SERVICE_LOG")" -eq 2 ] || fail "a run started again within 3 s of the failure"
    stop_station
    echo "a failed lab (port 67 held): logged, an error event with its reason, and the next not before 30 s"

    windows_service_address_loss "${instrument[@]}"

    # Installed again, with a name that the command line would expand: the
    # service is updated, the name reaches the run as it was given.
    service_stop 10 "the service did not stop"
    local listening
    listening=$(log_count "station: serving 1 instrument from the station's values")
    station_exe "$STATION_EXE" --install-service "${options[@]:0:4}" --instrument-name '%OS%ab' &&
        grep -q '^Updated the service "station"' "$HOSTS_TMP/command.out" ||
        { cat "$HOSTS_TMP/command.out"; fail "a second install did not update the service"; }
    service_query
    expect_query "command: \"$program\" --service" "parameter InstrumentName: %OS%ab" "state: RUNNING"
    grep -q "^parameter IsolatedNetwork:" "$HOSTS_TMP/query.out" &&
        fail "installed again without --isolated-network, the service keeps it"
    expect_netsh "${rules[@]}" "$add_rule"
    wait_until 20 log_has "station: serving 1 instrument from the station's values" $((listening + 1)) ||
        fail "no lab after the update"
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
            tr -d '\r' <"$SERVICE_LOG" | has -F "$why" && log_has "its options are refused, as it says above; the service stops" 1 ||
                { tr -d '\r' <"$SERVICE_LOG"; fail "the log does not say that the run refused the name"; }
            error_event_says "expected exactly six printable ASCII characters" ||
                { cat "$WINE_SESSION_ERR"; fail "the refused name is not an error event"; }
            [ "$(log_count "run started")" -eq 1 ] || fail "the service ran again after its options were refused"
        else
            why="the service cannot start: its option InstrumentName in $key is not text of at most 259 characters"
            tr -d '\r' <"$SERVICE_LOG" | has -F "$why" && [ "$(log_count "run started")" -eq 0 ] ||
                { tr -d '\r' <"$SERVICE_LOG"; fail "the log does not say why the service cannot start"; }
            error_event_says "the service cannot start: its option InstrumentName in HKLM" &&
                error_event_says "is not text of at most 259 characters" ||
                { cat "$WINE_SESSION_ERR"; fail "the service's failure to start is not an error event"; }
        fi
        echo "InstrumentName of ${#value} characters in its key: the service stopped, exit code 2, its log and an error event say why"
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
    expect_query "event source: none"
    [ ! -e "$WINEPREFIX/drive_c/Program Files/station/station.exe" ] || fail "the program is still there"
    [ -f "$SERVICE_LOG" ] || fail "the log was not kept"
    port67_bound && fail "a lab still holds port 67"
    echo "uninstalled: the service, its event source and the program gone, the log kept"
}
