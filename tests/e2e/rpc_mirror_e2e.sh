#!/usr/bin/env bash
# The user interface's view of the service's engine, end to end: the test mediation server and two
# clients run as services ("tervane -service", no adapter) in one network namespace with only its
# loopback. A user-interface process (the probe in watch mode, built on the window's link client)
# links to client A's service and follows the notifications while client B joins A's network, comes
# online and leaves (its service ends; the server then reports it offline, still a member). At each point its view (state, networks, peers) must equal what A's engine
# replays to a fresh user interface, which replaces the watching one.
#
# Usage: rpc_mirror_e2e.sh TERVANE MEDIATOR PROBE
# Exit: 0 passed, 1 failed, 77 skipped (not root). Env: VERBOSE=1 narrates, KEEP=1 keeps the work
# folder. Everything it makes (namespace, processes, work folder) is removed on exit; processes are
# ended by their pid.
set -u
TERVANE=${1:?usage: rpc_mirror_e2e.sh TERVANE MEDIATOR PROBE}
MEDIATOR=${2:?usage: rpc_mirror_e2e.sh TERVANE MEDIATOR PROBE}
PROBE=${3:?usage: rpc_mirror_e2e.sh TERVANE MEDIATOR PROBE}
. "$(dirname "$(readlink -f "$0")")/e2e_lib.sh"
for b in "$TERVANE" "$MEDIATOR" "$PROBE"; do
    [ -x "$b" ] || { echo "FAILED: $b is not built" >&2; exit 1; }
done

netns_workspace tvr$$n rpc_mirror_e2e # names made here are unique to this run
say "Network namespace $NS with only its loopback."

start_mediator
say "Test mediation server on 127.0.0.1:12975; every client joins network \"e2e\"."

# A client as a service of its own: program folder, run directory and machine store under its own
# TERVANE_ROOT; no adapter (DummyTap).
start_client() {
    local side=$1 d="$W/$1"
    mkdir -p "$d/config" "$d/program" "$d/root/var/lib/tervane"
    cp "$TERVANE" "$d/program/tervane"
    cp "$W/srv/tervane.key" "$d/program/"
    : >"$d/program/tervane.log"
    printf 'SrvAddr 127.0.0.1\nSrvPort 12975\nSrvConnMask 1\nDummyTap 1\n' >"$d/config/tervane-override.ini"
    printf 'AutoLogin 1\nUpnp 0\nOnlineNet e2e\n' >"$d/config/tervane.ini"
    ip netns exec "$NS" env TERVANE_ROOT="$d/root" "$d/program/tervane" -service -config "$d/config" \
        >>"$d/stdout" 2>&1 &
    PIDS+=($!)
    eval "PID_$side=$!"
}

# The probe against a client's service; extra arguments go to the probe.
probe() { local side=$1; shift; in_ns env TERVANE_ROOT="$W/$side/root" "$PROBE" "$@"; }

# The view a probe printed before it started watching, or after its link ended.
view_before_watch() { sed -n '1,/^watching$/p' "$1" | grep -v '^watching$'; }
view_after_end() { sed -n '/^end /,$p' "$1" | grep -v '^end '; }

# Waits until client $1's service reports the network "e2e" with itself online in it.
wait_online() {
    local side=$1
    for _ in $(seq 300); do
        probe "$side" >"$W/$side/view" 2>/dev/null && grep -qE '^network e2e online 1 ' "$W/$side/view" &&
            return 0
        sleep 0.1
    done
    return 1
}

start_client a
wait_online a || { fail "client A did not come online in e2e"; cat "$W/a/view" >&2; exit 1; }
A=$(sed -n 's/^identity //p' "$W/a/view")
say "Client A ($A) runs as a service and is online in e2e."

probe a --watch >"$W/watch1" 2>&1 &
PIDS+=($!)
W1=$!
wait_line "$W/watch1" 100 '^watching$' || { fail "the watching user interface did not link"; exit 1; }
say "A user-interface process links to A's service and watches."

start_client b
wait_online b || { fail "client B did not come online in e2e"; cat "$W/b/view" >&2; exit 1; }
B=$(sed -n 's/^identity //p' "$W/b/view")
say "Client B ($B) joined e2e as a service of its own."

# A's user interface hears of B: a new peer and the network's new member, then B online in it.
wait_line "$W/watch1" 300 "^event peer_added $B " || fail "the user interface did not hear of peer $B"
wait_line "$W/watch1" 300 "^event network_changed e2e members 1 online-members 0$" ||
    fail "the user interface did not hear that $B is a member of e2e"
wait_line "$W/watch1" 300 "^event peer_(added|changed) $B state [3-8]$" ||
    fail "the user interface did not hear that $B came online"
wait_line "$W/watch1" 300 "^event network_changed e2e members 1 online-members 1$" ||
    fail "the user interface did not hear that $B is online in e2e"
say "The watching user interface heard:"
say "$(grep '^event ' "$W/watch1" | sed 's/^/    /')"

# A second user interface replaces the first; the first's view must equal the engine's replay.
probe a --watch >"$W/watch2" 2>&1 &
PIDS+=($!)
W2=$!
wait_line "$W/watch2" 100 '^watching$' || fail "the second user interface did not link"
wait_line "$W/watch1" 100 '^end closed$' || fail "the first user interface's link did not end"
if [ "$(view_after_end "$W/watch1")" = "$(view_before_watch "$W/watch2")" ]; then
    say "The first user interface's view, built from notifications, equals the engine's replay:"
    say "$(view_before_watch "$W/watch2" | sed 's/^/    /')"
else
    fail "the view built from notifications differs from the engine's (B online)"
    diff <(view_after_end "$W/watch1") <(view_before_watch "$W/watch2") >&2
fi
grep -qE "^peer $B state [3-8] networks e2e " <(view_before_watch "$W/watch2") ||
    fail "the engine's replay does not show $B online in e2e"
wait "$W1" 2>/dev/null

# B leaves: its service ends, and the server reports it offline.
stop_pid "$PID_b"
say "Client B's service stopped."
wait_line "$W/watch2" 600 "^event peer_changed $B state [12]$" ||
    fail "the user interface did not hear that $B went offline"
wait_line "$W/watch2" 300 "^event network_changed e2e members 1 online-members 0$" ||
    fail "the user interface did not hear that $B is no longer online in e2e"
say "The second user interface heard:"
say "$(grep '^event ' "$W/watch2" | sed 's/^/    /')"

probe a >"$W/final" 2>&1 || fail "the last probe did not link"
wait_line "$W/watch2" 100 '^end closed$' || fail "the second user interface's link did not end"
if [ "$(view_after_end "$W/watch2")" = "$(cat "$W/final")" ]; then
    say "After B left, the view built from notifications again equals the engine's replay:"
    say "$(sed 's/^/    /' "$W/final")"
else
    fail "the view built from notifications differs from the engine's (B gone)"
    diff <(view_after_end "$W/watch2") "$W/final" >&2
fi
grep -qE "^peer $B state [12] " "$W/final" || fail "the engine does not show $B offline"
wait "$W2" 2>/dev/null

for f in "$W"/*/stdout "$W"/watch*; do
    if grep -qE 'WARNING: ThreadSanitizer|ERROR: (Address|Leak)Sanitizer|runtime error:' "$f"; then
        fail "sanitizer report in $f"
        grep -E -A40 'WARNING: ThreadSanitizer|ERROR: (Address|Leak)Sanitizer|runtime error:' "$f" | head -80 >&2
    fi
done
if [ "$FAILED" != 0 ]; then
    for f in "$W/watch1" "$W/watch2" "$W/a/program/tervane.log"; do
        echo "---- $f" >&2
        tail -40 "$f" >&2
    done
    exit 1
fi
say "Passed."
exit 0
