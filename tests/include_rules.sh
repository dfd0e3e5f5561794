#!/usr/bin/env bash
# The rooms of src/ and which may include which, as docs/DEVELOPING.md's map of the
# code draws them: fails with each include that crosses a wall.
#   bash tests/include_rules.sh SOURCE_DIR
set -euo pipefail
cd "$1/src"

broken=0
crossing() { echo "include_rules: $1 includes $2: $3" >&2; broken=1; }

# The single run's files: the only ones that meet in its state.
single_run="run.cpp run_state.cpp bootp/intake.cpp bootp/reply.cpp bootp/broadcast.cpp ntp/clock_push.cpp"

while IFS= read -r file; do
    while IFS= read -r header; do
        case "$file" in
            net/*)
                [[ $header == net/* ]] || crossing "$file" "$header" "the platform layer stands on nothing of the tool's" ;;
            presence/*)
                [[ $header == presence/* || $header == net/net.h ]] ||
                    crossing "$file" "$header" "waiting for the address needs the platform layer alone" ;;
            table/*)
                [[ $header == table/* || $header == station.h || $header == config_rules.h || $header == escape.h ||
                    $header == file_names.h ]] ||
                    crossing "$file" "$header" "the table's format and rules stand on the values' rules alone" ;;
            status/*)
                [[ $header == status/* || $header == table/* || $header == config_rules.h || $header == escape.h ||
                    $header == file_names.h || $header == net/net.h ]] ||
                    crossing "$file" "$header" "the lab's record is written and read without the lab" ;;
            msi/*)
                [[ $header == msi/* || $header == winservice/common.h || $header == winservice/service.h ||
                    $header == config_values.h || $header == file_names.h ]] ||
                    crossing "$file" "$header" "the package's actions run station.exe, or its service command for the check, and read the values' table" ;;
        esac
        case "$header" in
            status/*)
                [[ ${file%%/*} == status || ${file%%/*} == lab || $file == main.cpp || $file == status_main.cpp ||
                    ${file%.*} == options ]] ||
                    crossing "$file" "$header" "the lab writes its record; main, station-status and the options read it" ;;
            table/*)
                [[ ${file%%/*} == table || ${file%%/*} == status || ${file%%/*} == lab || $file == main.cpp ||
                    ${file%.*} == check || ${file%.*} == options || $file == winservice/* ]] ||
                    crossing "$file" "$header" "the table is read by the lab, its record, the check, the options and the service" ;;
            run_state.h)
                [[ " $single_run " == *" $file "* ]] ||
                    crossing "$file" "$header" "only the single run's files meet in its state" ;;
            console.h)
                [[ " $single_run " == *" $file "* || $file == console.cpp || $file == check.cpp || $file == lab/* ]] ||
                    crossing "$file" "$header" "the console buffer is the single run's, the check's and the lab's" ;;
            options.h)
                [[ ${file%.*} == options || $file == main.cpp || $file == winservice/* ]] ||
                    crossing "$file" "$header" "a mode is handed its values; only main and the service's install read the options" ;;
            lab/*|winservice/*|msi/*|presence/*)
                stem=${file%.*}
                [[ ${file%%/*} == "${header%%/*}" || $stem == main || $stem == status_main || $stem == check || $stem == options ||
                    $file == winservice/* || ($file == msi/* && $header == winservice/common.h) ||
                    ($file == msi/* && $header == winservice/service.h) ]] ||
                    crossing "$file" "$header" "a mode's room is entered from main, the check, the options and the service only" ;;
        esac
        if [[ $file == bootp/* || $file == dhcp/* || $file == ntp/* ]] && [[ " $single_run " != *" $file "* ]]; then
            [[ $header == bootp/bootp.h || $header == dhcp/* || $header == ntp/* || $header == net/net.h ||
                $header == byte_writer.h ]] ||
                crossing "$file" "$header" "a packet layout is a pure function of its bytes and values"
        fi
    done < <(sed -n 's/^#include "\([^"]*\)".*/\1/p' "$file")
done < <(find . -name '*.cpp' -o -name '*.h' | sed 's|^\./||' | sort)

[ "$broken" -eq 0 ] && echo "include_rules: every include keeps to its room"
exit "$broken"
