#!/bin/sh
# The Windows build is a 64-bit console program whose only DLLs are the
# system's (COM's among them, for the firewall), and which carries its
# version resource.
#   windows_exe_check.sh STATION_EXE [stripped]
exe=$1
kind=$(file -b "$exe")
case "$kind" in
    "PE32+ executable (console) x86-64"*) ;;
    *) echo "FAIL: $exe is: $kind"; exit 1 ;;
esac
dlls=$(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr 'A-Z' 'a-z' | sort -u | tr '\n' ' ')
for dll in $dlls; do
    case "$dll" in
        kernel32.dll|msvcrt.dll|ws2_32.dll|advapi32.dll|shell32.dll|iphlpapi.dll|winmm.dll|ole32.dll|oleaut32.dll) ;;
        *) echo "FAIL: $exe needs $dll (all: $dlls)"; exit 1 ;;
    esac
done
# The resource's strings are UTF-16.
for text in "station" "station.exe" "Station: BOOTP/DHCP reply and clock push for lab instruments"; do
    strings -el "$exe" | grep -qxF "$text" || { echo "FAIL: $exe has no version resource with \"$text\""; exit 1; }
done
if [ "${2:-}" = stripped ] && x86_64-w64-mingw32-objdump -h "$exe" | grep -q '\.debug'; then
    echo "FAIL: $exe is not stripped"
    exit 1
fi
echo "PASS: $kind; imports $dlls; version resource${2:+; $2}"
