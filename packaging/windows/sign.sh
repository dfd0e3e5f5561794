#!/usr/bin/env bash
# Signs Windows files in place with Authenticode (SHA-256), by osslsigncode:
#   sign.sh FILE...
# from the certificate and key in SIGN_PKCS12 (a PKCS#12 file), whose
# password is in the file SIGN_PASSWORD_FILE, with a time stamp from the
# RFC 3161 service at SIGN_TIMESTAMP_URL where one is given, so that the
# signature outlives the certificate. A file that cannot be signed fails
# the whole; the package test checks the signatures.
set -euo pipefail
[ $# -gt 0 ] || { echo "usage: sign.sh FILE..." >&2; exit 2; }
: "${SIGN_PKCS12:?sign.sh: SIGN_PKCS12 names no certificate}"
[ -r "$SIGN_PKCS12" ] || { echo "sign.sh: SIGN_PKCS12 $SIGN_PKCS12 cannot be read" >&2; exit 1; }
[ -n "${SIGN_PASSWORD_FILE:-}" ] && [ -r "$SIGN_PASSWORD_FILE" ] ||
    { echo "sign.sh: SIGN_PASSWORD_FILE must name a readable file holding the password of $SIGN_PKCS12" >&2; exit 1; }
stamp=()
[ -z "${SIGN_TIMESTAMP_URL:-}" ] || stamp=(-ts "$SIGN_TIMESTAMP_URL")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for file in "$@"; do
    signed=$work/$(basename "$file")
    if ! osslsigncode sign -pkcs12 "$SIGN_PKCS12" -readpass "$SIGN_PASSWORD_FILE" -h sha256 -n station \
        "${stamp[@]}" -in "$file" -out "$signed" >"$work/sign.log" 2>&1; then
        cat "$work/sign.log" >&2
        echo "sign.sh: $file could not be signed" >&2
        exit 1
    fi
    cat "$signed" >"$file"
    echo "signed: $file" >&2
done
