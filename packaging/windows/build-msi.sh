#!/usr/bin/env bash
# Builds the Windows Installer package from the Windows build's files with
# wixl, then checks that its CustomAction table holds every custom action
# that station.wxs sequences: wixl drops some kinds and still succeeds.
#   build-msi.sh VERSION STATION_EXE STATION_MSI_DLL README_TXT OUT_MSI
# The files go in as they are: strip them first.
set -euo pipefail
[ $# -eq 5 ] || { echo "usage: build-msi.sh VERSION STATION_EXE STATION_MSI_DLL README_TXT OUT_MSI" >&2; exit 2; }
version=$1 exe=$2 dll=$3 readme=$4 out=$5
wxs=$(cd "$(dirname "$0")" && pwd)/station.wxs
out=$(cd "$(dirname "$out")" && pwd)/$(basename "$out")
# wixl takes File/@Source only relative to the current folder: the files
# are gathered in one of their own.
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
cp "$exe" "$stage/station.exe"
cp "$dll" "$stage/station_msi.dll"
cp "$readme" "$stage/README.txt"
(cd "$stage" && wixl -a x64 -D Version="$version" -D Exe=station.exe -D Actions=station_msi.dll -D Readme=README.txt \
    -o "$out" "$wxs")
# The public properties, as the service's install takes them, are secure, so
# that an install the user elevates (UAC) keeps them; wixl writes the row
# for its upgrade's own properties alone.
public=$(tr '\n' ' ' <"$wxs" | grep -o 'Id="SetInstallService"[^>]*' | grep -o '\[[A-Z_]*\]' | tr -d '[]' |
    grep -vx INSTALLDIR | paste -sd';')
secure=$(msiinfo export "$out" Property | awk -F'\t' '$1 == "SecureCustomProperties" { print $2 }' | tr -d '\r')
if [ -n "$secure" ]; then
    msibuild "$out" -q "UPDATE \`Property\` SET \`Value\` = '$secure;$public' WHERE \`Property\` = 'SecureCustomProperties'"
else
    msibuild "$out" -q "INSERT INTO \`Property\` (\`Property\`, \`Value\`) VALUES ('SecureCustomProperties', '$public')"
fi
# A package built again with the same version (another configuration,
# another commit) gets a new ProductCode: with the upgrade's maximum
# exclusive, as wixl writes it, it would install beside the one there, a
# second entry in Apps & features claiming the same service. Inclusive
# (msidbUpgradeAttributesVersionMaxInclusive, 0x200), it replaces it. The
# downgrade's row keeps its minimum exclusive: the same version is no downgrade.
# Attributes is part of the table's key: the row is written anew.
upgrade_code=$(msiinfo export "$out" Upgrade | awk -F'\t' '$7 ~ /^WIX_UPGRADE_DETECTED/ { print $1 }')
msibuild "$out" -q "DELETE FROM \`Upgrade\` WHERE \`ActionProperty\` = 'WIX_UPGRADE_DETECTED'"
msibuild "$out" -q "INSERT INTO \`Upgrade\` (\`UpgradeCode\`, \`VersionMax\`, \`Attributes\`, \`ActionProperty\`) VALUES ('$upgrade_code', '$version', 513, 'WIX_UPGRADE_DETECTED')"
attributes=$(msiinfo export "$out" Upgrade | awk -F'\t' '$7 ~ /^WIX_UPGRADE_DETECTED/ { print $5 }')
[ "$attributes" = 513 ] || { echo "build-msi.sh: the Upgrade row's attributes are '$attributes', not 513" >&2; rm -f "$out"; exit 1; }
# ICE68: the no-impersonate bit (0x800) belongs to deferred actions (0x400)
# alone. wixl sets it on every action whose Impersonate is not "yes", so
# station.wxs says "yes" on each immediate one.
flagged=$(msiinfo export "$out" CustomAction | tail -n +4 |
    awk -F'\t' '{ t = $2 + 0; if (int(t / 2048) % 2 == 1 && int(t / 1024) % 2 == 0) print $1 }')
if [ -n "$flagged" ]; then
    echo "build-msi.sh: immediate custom actions with the no-impersonate bit (ICE68):" $flagged >&2
    rm -f "$out"
    exit 1
fi
sequenced=$(grep -o '<Custom Action="[A-Za-z]*"' "$wxs" | cut -d'"' -f2 | sort -u)
# The export's first three lines are the columns, their types and the key.
defined=$(msiinfo export "$out" CustomAction | tail -n +4 | cut -f1 | sort -u)
missing=$(comm -23 <(echo "$sequenced") <(echo "$defined"))
if [ -n "$missing" ]; then
    echo "build-msi.sh: wixl left out of $out's CustomAction table:" $missing >&2
    rm -f "$out"
    exit 1
fi
