#!/bin/sh
# Configuring with a payload file that is not there fails at once and says which setting names it
# and what to do; the build would otherwise fail only at its end, in mkpayload.
#
# Usage: payload_inputs_check.sh SOURCE_FOLDER
set -u
SRC=$1
W=$(mktemp -d)
trap 'rm -rf "$W"' EXIT
mkdir "$W/folder"
failed=0
# variable | value | a text the message must hold
while IFS='|' read -r var value says; do
    value=$(printf '%s' "$value" | sed "s|@|$W|g")
    rm -rf "$W/build"
    if cmake -S "$SRC" -B "$W/build" -DTV_BENCH=OFF "-D$var=$value" >"$W/out" 2>&1; then
        echo "FAILED: configuring with $var=$value succeeded"
        failed=1
    elif ! tr -s ' \n' ' ' <"$W/out" | grep -qF "$var is $value, which is not a file"; then
        echo "FAILED: configuring with $var=$value did not say why:"
        cat "$W/out"
        failed=1
    elif ! tr -s ' \n' ' ' <"$W/out" | grep -qF -- "$says"; then
        echo "FAILED: configuring with $var=$value did not say \"$says\":"
        cat "$W/out"
        failed=1
    fi
done <<'ROWS'
TV_PAYLOAD_SERVER_KEY|@/no-home/tervane.key|tervane-mediator --save-key $HOME/tervane-server.pem --write-key $HOME
TV_PAYLOAD_SERVER_KEY|@/folder|-DTV_PAYLOAD_SERVER_KEY= to build a payload without "tervane.key"
TV_PAYLOAD_LICENSE|@/licence.txt|-DTV_PAYLOAD_LICENSE= to build a payload without "license.txt"
TV_PAYLOAD_FONT|@/font.ttf|-DTV_PAYLOAD_FONT= to build a payload without "tervane.ttf"
ROWS
exit $failed
