#!/usr/bin/env bash
# The tree's context-menu commands end to end, in service mode: the test mediation server and two
# clients as services ("tervane -service", no adapter) in one network namespace with only its
# loopback; the user interface of each (link client and main window, in ui_tests' menus_live test)
# links to its service, and every command of the network, member and request menus runs once
# through A's window against the server: online, offline, block, labels, evict, ban, answers to
# requests, a refused delete (the refusal is shown), leave and delete. Then Power off and on.
#
# Usage: menus_e2e.sh TERVANE MEDIATOR UI_TESTS
# Exit: 0 passed, 1 failed, 77 skipped (not root). Everything it makes (namespace, processes,
# work folder) is removed on exit; processes are ended by their pid.
set -u
TERVANE=${1:?usage: menus_e2e.sh TERVANE MEDIATOR UI_TESTS}
MEDIATOR=${2:?}
UI_TESTS=${3:?}

. "$(dirname "$(readlink -f "$0")")/../../scripts/lib/procs.sh"

if [ "$(id -u)" != 0 ]; then echo "skipped: needs root (network namespaces)"; exit 77; fi
for b in "$TERVANE" "$MEDIATOR" "$UI_TESTS"; do
    [ -x "$b" ] || { echo "FAILED: $b is not built" >&2; exit 1; }
done

netns_workspace tvm$$n menus_e2e # names made here are unique to this run

mkdir -p "$W/srv"
ip netns exec "$NS" "$MEDIATOR" --listen 127.0.0.1 --port 12975 --udp-port 12976 --write-key "$W/srv" \
    --auto-join e2e --log "$W/srv/mediator.log" --ready-file "$W/srv/ready" >"$W/srv/stdout" 2>&1 &
PIDS+=($!)
wait_line "$W/srv/ready" 100 . || { echo "FAILED: the mediation server did not start" >&2; exit 1; }

for s in a b; do start_service_client $s lab club bnet; done
has_socket() { for _ in $(seq 300); do [ -S "$1" ] && return 0; sleep 0.1; done; return 1; }
for s in a b; do
    has_socket "$W/$s/root/run/tervane/Tervane.Rpc" || { echo "FAILED: service $s has no link socket" >&2; exit 1; }
done

links="a=$W/a/root/run/tervane/Tervane.Rpc,b=$W/b/root/run/tervane/Tervane.Rpc"
TV_MENU_LINKS=$links QT_QPA_PLATFORM=offscreen \
    "$UI_TESTS" --gtest_filter='menus_live.*' --gtest_brief=0 >"$W/ui.out" 2>&1
rc=$?
grep -E '^\[|Failure|Expected|Which|actual' "$W/ui.out" | head -60
[ $rc = 0 ] || { echo "FAILED: the menus test failed (rc $rc)" >&2; exit 1; }
grep -q '\[  PASSED  \] 2 tests' "$W/ui.out" || { echo "FAILED: the menus test did not run" >&2; exit 1; }
echo "passed"
