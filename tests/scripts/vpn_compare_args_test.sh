#!/usr/bin/env bash
# bench/vpn_compare.sh with arguments it does not take, or asked for its usage: it prints the usage
# and ends at once, before it calls any of the tools that install packages, build or make network
# namespaces (stand-ins on PATH here record every call and fail).
# Usage: vpn_compare_args_test.sh VPN_COMPARE
set -u
[ $# -eq 1 ] || { echo "usage: vpn_compare_args_test.sh VPN_COMPARE" >&2; exit 1; }
SCRIPT=$1
W=$(mktemp -d)
trap 'rm -rf "$W"' EXIT
mkdir "$W/bin"
for t in apt-get apt cmake ip iperf3 openvpn tincd wireguard-go wg nebula jq bc ping; do
    printf '#!/bin/sh\necho "%s $*" >>"%s/calls"\nexit 1\n' "$t" "$W" >"$W/bin/$t"
    chmod +x "$W/bin/$t"
done
FAILED=0
# expected exit, where the usage goes, environment assignments..., --, arguments...
check() {
    local want=$1 stream=$2; shift 2
    local envs=()
    while [ "$1" != -- ]; do envs+=("$1"); shift; done
    shift
    : >"$W/calls"
    env PATH="$W/bin:$PATH" BUILD="$W/no-build" "${envs[@]}" bash "$SCRIPT" "$@" >"$W/out" 2>"$W/err" </dev/null
    local rc=$?
    local what="[${envs[*]}] $*"
    [ "$rc" = "$want" ] || { echo "FAILED: $what: exit $rc, not $want: $(cat "$W/err")"; FAILED=1; }
    grep -q '^Usage:  vpn_compare.sh \[RUNS\]' "$W/$stream" ||
        { echo "FAILED: $what: no usage on std$stream: $(cat "$W/$stream")"; FAILED=1; }
    [ -s "$W/calls" ] && { echo "FAILED: $what: it went on to run: $(tr '\n' ';' <"$W/calls")"; FAILED=1; }
    return 0
}
check 0 out -- --help
check 0 out -- -h
check 2 err -- x
check 2 err -- -3
check 2 err -- 1 2
check 2 err DUR=ten -- 1
check 2 err IDLE=-1 -- 1
check 2 err RATE=fast -- 1
check 2 err PROFILE_STREAMS='1;reboot' -- 1
[ "$FAILED" = 0 ] && echo "passed"
exit "$FAILED"
