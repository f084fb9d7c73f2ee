#!/usr/bin/env bash
# Chat through the windows, end to end: the test mediation server and three clients as services
# ("tervane -service", no adapter) in one network namespace with only its loopback; the user
# interfaces (the link client, the main window and the chat windows of each service) run in the
# ui_tests program, which types into the windows (tests/ui/chat_live_test.cpp). Halfway it switches
# on a firewall rule that drops 30 % of the datagrams between the clients (those to or from the
# server's port pass); the script then checks that the rule dropped some.
#
# Usage: chat_e2e.sh TERVANE MEDIATOR PROBE UI_TESTS
# Exit: 0 passed, 1 failed, 77 skipped (not root, or no nft). Env: KEEP=1 keeps the work folder.
# Everything it makes (namespace, processes, work folder) is removed on exit; processes are ended
# by their pid.
set -u
TERVANE=${1:?usage: chat_e2e.sh TERVANE MEDIATOR PROBE UI_TESTS}
MEDIATOR=${2:?}
PROBE=${3:?}
UI_TESTS=${4:?}

. "$(dirname "$(readlink -f "$0")")/../../scripts/lib/procs.sh"

if [ "$(id -u)" != 0 ]; then echo "skipped: needs root (network namespaces)"; exit 77; fi
command -v nft >/dev/null || { echo "skipped: nft is not installed (scripts/deps installs it)"; exit 77; }
for b in "$TERVANE" "$MEDIATOR" "$PROBE" "$UI_TESTS"; do
    [ -x "$b" ] || { echo "FAILED: $b is not built" >&2; exit 1; }
done

netns_workspace tvc$$n chat_e2e # names made here are unique to this run

mkdir -p "$W/srv"
ip netns exec "$NS" "$MEDIATOR" --listen 127.0.0.1 --port 12975 --udp-port 12976 --write-key "$W/srv" \
    --auto-join e2e --pair udp --log "$W/srv/mediator.log" --ready-file "$W/srv/ready" \
    >"$W/srv/stdout" 2>&1 &
PIDS+=($!)
wait_line "$W/srv/ready" 100 . || { echo "FAILED: the mediation server did not start" >&2; exit 1; }

start_client() {
    local side=$1 d="$W/$1"
    mkdir -p "$d/config" "$d/program" "$d/root/var/lib/tervane"
    cp "$TERVANE" "$d/program/tervane"
    cp "$W/srv/tervane.key" "$d/program/"
    : >"$d/program/tervane.log"
    printf 'SrvAddr 127.0.0.1\nSrvPort 12975\nSrvConnMask 1\nDummyTap 1\n' >"$d/config/tervane-override.ini"
    printf 'AutoLogin 1\nUpnp 0\nOnlineNet e2e\n' >"$d/config/tervane.ini"
    ip netns exec "$NS" env TERVANE_ROOT="$d/root" "$d/program/tervane" -service -config "$d/config" >>"$d/stdout" 2>&1 &
    PIDS+=($!)
}
probe() { local side=$1; shift; in_ns env TERVANE_ROOT="$W/$side/root" "$PROBE" "$@"; }
wait_online() {
    for _ in $(seq 300); do
        probe "$1" >"$W/$1/view" 2>/dev/null && grep -qE '^network e2e online 1 ' "$W/$1/view" && return 0
        sleep 0.1
    done
    return 1
}

for s in a b c; do start_client $s; done
for s in a b c; do wait_online $s || { echo "FAILED: client $s did not come online" >&2; exit 1; }; done

# The loss rule, switched on by the test: 30 % of the UDP datagrams that neither come from nor go to
# the server's ports.
in_ns nft -f - <<NFT || { echo "FAILED: nft setup" >&2; exit 1; }
table inet chatloss {
    counter dropped { }
    chain out {
        type filter hook output priority 0; policy accept;
    }
}
NFT
loss_on="ip netns exec $NS nft 'add rule inet chatloss out meta l4proto udp udp sport != { 12975, 12976 } udp dport != { 12975, 12976 } numgen random mod 100 < 30 counter name dropped drop'"

links="a=$W/a/root/run/tervane/Tervane.Rpc,b=$W/b/root/run/tervane/Tervane.Rpc,c=$W/c/root/run/tervane/Tervane.Rpc"
TV_CHAT_LINKS=$links TV_CHAT_LOSS_ON=$loss_on QT_QPA_PLATFORM=offscreen \
    "$UI_TESTS" --gtest_filter='chat_live.*' --gtest_brief=0 >"$W/ui.out" 2>&1
rc=$?
grep -E '^\[|Failure|Expected|Which|actual' "$W/ui.out" | head -60
[ $rc = 0 ] || { echo "FAILED: the chat test failed (rc $rc)" >&2; exit 1; }
grep -q '\[  PASSED  \] 1 test' "$W/ui.out" || { echo "FAILED: the chat test did not run" >&2; exit 1; }

dropped=$(in_ns nft list counter inet chatloss dropped | awk '/packets/{for(i=1;i<=NF;i++) if($i=="packets") print $(i+1)}')
echo "datagrams dropped between the clients: ${dropped:-0}"
[ "${dropped:-0}" -gt 0 ] || { echo "FAILED: the loss rule dropped nothing" >&2; exit 1; }
echo "passed"
