# Sourced by ../scenarios.sh.
# The harness's own promises: a scenario that outruns its time ends itself
# and removes its hosts, Wine's among them; a Wine call that hangs costs its
# session and one more try, not the scenario.

# hang, windows_hang: scenarios that never end, run only by the ones below.
# Each names its namespaces and, once its last command is under way, the
# processes in them.
hang_named() {
    echo "namespaces: $STN $INS"
    (
        sleep 2
        echo "processes: $(ip netns pids "$STN" | tr '\n' ' ')$(ip netns pids "$INS" | tr '\n' ' ')"
    ) &
}
scenario_hang() {
    hosts_up
    in_station_background sleep 600
    hang_named
    ip netns exec "$INS" sleep 600
}
scenario_windows_hang() {
    hosts_up
    wine_up
    hang_named
    ip netns exec "$STN" wine cmd /c 'ping -n 600 127.0.0.1' >/dev/null 2>&1
}

# running PID: PID runs (a zombie that has ended and awaits its reaping
# does not).
running() { [ -d "/proc/$1" ] && ! grep -q '^State:.*zombie' "/proc/$1/status" 2>/dev/null; }

# deadline_case INNER SECONDS: INNER, given SECONDS to live, ends within 12 s
# more, says why, and leaves neither its namespaces nor their processes.
deadline_case() {
    local inner=$1 seconds=$2 started status=0 out=$HOSTS_TMP/$1.out took name pid
    started=$SECONDS
    WIRE_SECONDS=$seconds bash "$HERE/scenarios.sh" "$BUILD" "$inner" >"$out" 2>&1 || status=$?
    took=$((SECONDS - started))
    cat "$out"
    [ "$status" -ne 0 ] && [ "$status" -ne 77 ] || fail "$inner ended with status $status"
    [ "$took" -le $((seconds + 12)) ] || fail "$inner, given $seconds s, ended after $took s"
    grep -qxF "FAIL: $inner did not end within $seconds s: ended here, so that its hosts are removed" "$out" ||
        fail "$inner did not say that it ran out of time"
    grep -q '^processes: [0-9]' "$out" || fail "$inner named no process"
    for name in $(sed -n 's/^namespaces: //p' "$out"); do
        ! ip netns list | has -w "$name" || fail "$inner left its namespace $name"
    done
    for pid in $(sed -n 's/^processes: //p' "$out"); do
        ! running "$pid" || fail "$inner left process $pid ($(cat "/proc/$pid/comm" 2>/dev/null)) running"
    done
    echo "$inner, given $seconds s: ended after $took s, its namespaces and their processes gone"
}

harness_up() {
    HOSTS_TMP=$(mktemp -d)
    trap hosts_down EXIT
}

scenario_deadline() {
    harness_up
    # Long enough that a loaded machine brings its hosts up and lists their
    # processes before the time runs out.
    deadline_case hang 8
}

scenario_windows_deadline() {
    [ -n "${STATION_EXE:-}" ] && [ -f "$STATION_EXE" ] || skip "needs the Windows build (STATION_EXE)"
    harness_up
    # Making a Wine prefix takes its time: the hang begins once one is up.
    deadline_case windows_hang 25
}

# in_namespace_named NS NAME: a process called NAME runs in NS.
in_namespace_named() {
    local pid
    for pid in $(ip netns pids "$1"); do
        [ "$(cat "/proc/$pid/comm" 2>/dev/null)" != "$2" ] || return 0
    done
    return 1
}

scenario_windows_stuck_call() {
    hosts_up
    wine_up
    # The first call hangs, the second answers, as a stuck installer that
    # runs once its session is new.
    printf '@if exist C:\\tried goto answer\r\n@echo tried>C:\\tried\r\n@ping -n 600 127.0.0.1 >nul\r\n:answer\r\n@echo answered\r\n' \
        >"$WINEPREFIX/drive_c/hang-once.cmd"
    local started=$SECONDS took status=0
    wine_call 5 "$HOSTS_TMP/call.out" cmd /c 'C:\hang-once.cmd' >"$HOSTS_TMP/said" || status=$?
    took=$((SECONDS - started))
    cat "$HOSTS_TMP/said"
    [ "$status" -eq 0 ] && [ "$(tr -d '\r' <"$HOSTS_TMP/call.out")" = answered ] ||
        fail "the call tried again ended with status $status: $(cat "$HOSTS_TMP/call.out")"
    [ "$(cat "$HOSTS_TMP/said")" = "wine cmd /c C:\\hang-once.cmd: no end within 5 s: its Wine session ended and started again, and the call tried once more" ] ||
        fail "the hang was not said as it should be"
    ! in_namespace_named "$STN" ping.exe || fail "the stuck call's ping.exe still runs"
    [ "$took" -le 30 ] || fail "a call stuck for 5 s took $took s in all"
    echo "a call stuck once: its session ended after 5 s, tried once more and answered, $took s in all"

    printf '@ping -n 600 127.0.0.1 >nul\r\n@echo answered\r\n' >"$WINEPREFIX/drive_c/hang.cmd"
    started=$SECONDS
    status=0
    (wine_call 5 "$HOSTS_TMP/call.out" cmd /c 'C:\hang.cmd') >"$HOSTS_TMP/said" || status=$?
    took=$((SECONDS - started))
    [ "$status" -eq 1 ] && grep -qxF "FAIL: wine cmd /c C:\\hang.cmd: no end within 5 s, twice" "$HOSTS_TMP/said" ||
        { cat "$HOSTS_TMP/said"; fail "a call stuck twice did not fail the scenario (status $status)"; }
    ! in_namespace_named "$STN" ping.exe || fail "the call stuck twice left ping.exe running"
    [ "$took" -le 40 ] || fail "a call stuck twice took $took s to fail"
    echo "a call stuck twice: failed after $took s, no process of it left"
}
