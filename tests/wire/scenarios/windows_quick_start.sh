# Sourced by ../scenarios.sh.
# The README's Windows quick start under Wine, its Command Prompt lines run
# as they stand (Wine has no PowerShell: the document rules,
# tests/windows_commands.py, hold those lines to their console): the .msi
# installed for the hardware address the README gives, an instrument with
# another one powered on, the status read, the command it names run as the
# install was, the instrument powered on again and served. A line the
# scenario does not know fails it, so that the front door cannot drift from
# what works.

# windows_quick_start_lines README MARK: the commands of the README's block
# that begins at the comment naming MARK, one a line.
windows_quick_start_lines() {
    sed -n "/<!-- $2: /,/<!-- end of /p" "$1" | sed -n 's/^       \([^ ].*\)$/\1/p'
}

# windows_console FILE OUT: FILE's lines run by Wine's Command Prompt, one
# batch, as typed (each echoed with its prompt); the console's output in OUT,
# without CRs.
windows_console() {
    { printf '@echo on\r\n'; sed 's/$/\r/' "$1"; } >"$WINEPREFIX/drive_c/quick-start.cmd"
    wine_call 60 "$2.crlf" cmd /c 'C:\quick-start.cmd' || true
    tr -d '\r' <"$2.crlf" >"$2"
}

# quick_start_install LINES: the install's lines, run; its exit code echoed
# 0 and the service running, or the scenario fails.
quick_start_install() {
    windows_console "$1" "$HOSTS_TMP/install.out"
    local code
    # The console echoes each line as it runs it, %errorlevel% expanded.
    code=$(grep -A1 -E '>echo -?[0-9]+ *$' "$HOSTS_TMP/install.out" | tail -1)
    [ "$code" = 0 ] && grep -qE 'STATE +: 4 +RUNNING' "$HOSTS_TMP/install.out" ||
        { cat "$HOSTS_TMP/install.out"; fail "the quick start's install: exit code \"$code\", or the service not running"; }
}

# quick_start_status LINES PATTERN: the status line run until its first
# line of output matches PATTERN (the lab writes at most once a second),
# 10 s at most; that line in STATUS_LINE.
quick_start_status() {
    status_says() {
        windows_console "$1" "$HOSTS_TMP/status.out"
        STATUS_LINE=$(grep -A1 -F -- '--status' "$HOSTS_TMP/status.out" | sed -n 2p)
        grep -qE -- "$2" <<<"$STATUS_LINE"
    }
    wait_until 10 status_says "$1" "$2" || { cat "$HOSTS_TMP/status.out"; fail "the status does not say: $2"; }
}

scenario_windows_quick_start() {
    command -v wixl >/dev/null && command -v msiinfo >/dev/null || skip "needs wixl and msiinfo (wixl, msitools)"
    local dir=${STATION_EXE%/*} readme=$HERE/../../README.md version line
    [ -f "$dir/station_msi.dll" ] && [ -f "$dir/README-msi.txt" ] || skip "needs the Windows build's station_msi.dll and README-msi.txt"
    version=$(sed -n 's/^project(station VERSION \([0-9.]*\) .*/\1/p' "$HERE/../../CMakeLists.txt")
    # The instrument's hardware address is not the one the README installs
    # for: the status names it.
    local mac=02:ab:cd:00:11:22 shown=02:AB:CD:00:11:22
    hosts_up --instrument-mac $mac
    windows_service_up

    windows_quick_start_lines "$readme" "windows quick start" >"$HOSTS_TMP/install.lines"
    windows_quick_start_lines "$readme" "windows quick start's status" >"$HOSTS_TMP/status.lines"
    [ -s "$HOSTS_TMP/install.lines" ] && [ -s "$HOSTS_TMP/status.lines" ] || fail "the README has no Windows quick start"
    # The manual's quick start installs the same way.
    while IFS= read -r line; do
        grep -qxF "       $line" "$HERE/../../docs/manual.md" || fail "the manual's Windows quick start lacks \"$line\""
    done <"$HOSTS_TMP/install.lines"
    local install_re="^start /wait msiexec /i station-$version-x64\\.msi /qn INSTRUMENT_MAC=([0-9A-F-]{17}) /l\\*v install\\.log$"
    while IFS= read -r line; do
        echo "quick start: $line"
        case "$line" in
            'cd /d %USERPROFILE%\Downloads' | 'echo %errorlevel%' | 'sc.exe query station' | \
                '"C:\Program Files\station\station.exe" --status') ;;
            *) [[ "$line" =~ $install_re ]] || fail "the quick start's line \"$line\" is one the tests do not run" ;;
        esac
    done < <(cat "$HOSTS_TMP/install.lines" "$HOSTS_TMP/status.lines")
    local installed
    installed=$(sed -nE "s|$install_re|\\1|p" "$HOSTS_TMP/install.lines")
    [ -n "$installed" ] && [ "${installed//-/:}" != "$shown" ] || fail "the quick start installs for the test's own instrument"

    # The package where the README's Command Prompt finds it: the user's
    # Downloads folder.
    local profile
    wine_call 30 "$HOSTS_TMP/profile.out" cmd /c 'echo %USERPROFILE%' || fail "Wine's Command Prompt does not run"
    profile=$(tr -d '\r' <"$HOSTS_TMP/profile.out")
    local downloads
    downloads=$WINEPREFIX/drive_c/${profile#C:\\}
    downloads=${downloads//\\//}/Downloads
    mkdir -p "$downloads"
    bash "$HERE/../../packaging/windows/build-msi.sh" "$version" "$STATION_EXE" "$dir/station_msi.dll" \
        "$dir/README-msi.txt" "$downloads/station-$version-x64.msi" || fail "the package could not be built"

    quick_start_install "$HOSTS_TMP/install.lines"
    [ -s "$downloads/install.log" ] || fail "the install left no install.log in the Downloads folder"
    wait_until 30 lab_of_one_serving 1 || fail "the installed service is not serving"
    echo "installed as the README says: exit code 0, the service running, install.log in Downloads"

    # The instrument powers on, asks, and gets nothing: it is not the one
    # installed. The status says so, with the command that installs for it.
    run_instrument --instrument-mac $mac --reply-timeout 2 && fail "an instrument the service does not serve got a reply"
    local command="msiexec /i station-$version-x64.msi /qn INSTRUMENT_MAC=${shown//:/-}"
    quick_start_status "$HOSTS_TMP/status.lines" "^needs attention: another hardware address, $shown, is asking"
    # Wine keeps no time service: its clock is never synchronised, which
    # the line adds.
    local wine_clock=", this computer's clock not synchronised"
    [ "${STATUS_LINE%"$wine_clock"}" = "needs attention: another hardware address, $shown, is asking, not the instrument's ${installed//-/:}: to install for it: $command" ] ||
        fail "the status's first line: $STATUS_LINE"
    echo "the status: $STATUS_LINE"

    # The command it names, run as the README's install is.
    local again=$HOSTS_TMP/again.lines
    sed -E "s|^start /wait msiexec .*$|start /wait $command /l*v install.log|" "$HOSTS_TMP/install.lines" >"$again"
    grep -qxF "start /wait $command /l*v install.log" "$again" || fail "the install line could not be taken for the status's command"
    quick_start_install "$again"
    service_query
    expect_query "parameter InstrumentMac: $shown"
    wait_until 30 lab_of_one_serving 2 || fail "the service installed again is not serving"
    run_instrument --instrument-mac $mac ||
        { tr -d '\r' <"$SERVICE_LOG" | tail -20; fail "the instrument was not served after the status's command"; }
    quick_start_status "$HOSTS_TMP/status.lines" \
        "^(all well: 1 of 1 served, 1 with their clock set;|needs attention: this computer's clock not synchronised$)"
    grep -qE "^instr1 $shown 10\.1\.1\.101: served by BOOTP, .* 3 of 3 time messages" "$HOSTS_TMP/status.out" ||
        { cat "$HOSTS_TMP/status.out"; fail "the status does not show the instrument served with its clock set"; }
    echo "the status's command run: the instrument served with its clock set; the status: $STATUS_LINE"
}
