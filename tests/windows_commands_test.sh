#!/usr/bin/env bash
# The Windows command blocks' rules: a fixture that breaks each rule once is
# caught, rule by rule; then the documents keep to them.
#   windows_commands_test.sh SOURCE_DIR
set -euo pipefail
root=$1
check=$root/tests/windows_commands.py
fixture=$root/tests/golden/windows_commands_faults.txt
status=0
got=$(python3 "$check" "$fixture") || status=$?
[ "$status" = 1 ] || { echo "FAIL: the fixture's faults exited $status"; exit 1; }
expected="FAIL: $fixture:3: a bare \"sc \", which PowerShell takes for Set-Content: write sc.exe
FAIL: $fixture:7: a block of Windows commands that does not say its console on the line before it (\"...PowerShell:\", \"...Command Prompt:\" or \"...either console:\")
FAIL: $fixture:11: a quoted program path in a powershell block without \"& \" before it
FAIL: $fixture:11: a program of the current folder in a powershell block without \".\\\" before it: station.exe --status
FAIL: $fixture:11: a Command Prompt form in a powershell block: echo %errorlevel%
FAIL: $fixture:17: a PowerShell form in a command prompt block: \$LASTEXITCODE
FAIL: $fixture:22: a Command Prompt form in a either console block: start /wait msiexec /i station.msi /qn"
[ "$got" = "$expected" ] || { diff <(echo "$expected") <(echo "$got") || true; echo "FAIL: the fixture's faults were not each caught"; exit 1; }
python3 "$check" "$root/README.md" "$root/docs/manual.md" "$root/packaging/windows/README.txt.in" \
    "$root/packaging/windows/README-msi.txt.in" "$root/doc/station.8.in"
