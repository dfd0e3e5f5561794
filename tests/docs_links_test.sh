#!/usr/bin/env bash
# The manual's contents and links: a fixture that breaks each rule once is
# caught, rule by rule; then the manual and the documents that link into it
# keep to them.
#   docs_links_test.sh SOURCE_DIR
set -euo pipefail
root=$1
check=$root/tests/docs_links.py
fixture=$root/tests/golden/docs_links_faults.md
other=$root/tests/golden/docs_links_faults_other.md
status=0
got=$(python3 "$check" "$fixture" "$other") || status=$?
[ "$status" = 1 ] || { echo "FAIL: the fixture's faults exited $status"; exit 1; }
expected="FAIL: $fixture:7: a link to #gone, which no heading of the manual makes
FAIL: $fixture:13: a link to #nowhere, which no heading of the manual makes
FAIL: $other:1: a link to the manual's #the-status, which no heading makes
FAIL: $fixture: the contents do not list the section #read-the-status
FAIL: $fixture: the contents list #gone, which is no section after them"
[ "$got" = "$expected" ] || { diff <(echo "$expected") <(echo "$got") || true; echo "FAIL: the fixture's faults were not each caught"; exit 1; }
python3 "$check" "$root/docs/manual.md" "$root/README.md" "$root/docs/DEVELOPING.md"
