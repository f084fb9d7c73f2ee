#!/usr/bin/env bash
# Two Tervane clients talk through the tunnel: the test mediation server in one network namespace,
# each client on its own TAP device in its own namespace, all joined by a bridge. Both log in, share
# a network, complete the peer key exchange, ping each other with no loss and send each other a few
# MB over TCP that must arrive byte for byte - directly over UDP, then through the server's UDP relay.
#
# Usage: tunnel_e2e.sh TERVANED MEDIATOR [MODE...]     MODE: udp, udp-relay (default: both)
#   TERVANED, MEDIATOR: the two programs.  Env: VERBOSE=1 narrates each step in plain words;
#   KEEP=1 keeps the work folder (logs, configurations).
# Exit: 0 passed, 1 failed, 77 skipped (not root, or no /dev/net/tun).
# Everything it makes (namespaces, bridge, TAP devices, processes, work folder) is removed on exit;
# processes are ended by their pid.
set -u
TERVANED=${1:?usage: tunnel_e2e.sh TERVANED MEDIATOR [MODE...]}
MEDIATOR=${2:?usage: tunnel_e2e.sh TERVANED MEDIATOR [MODE...]}
shift 2
MODES=("$@")
[ ${#MODES[@]} -eq 0 ] && MODES=(udp udp-relay)
VERBOSE=${VERBOSE:-0}
PINGS=${PINGS:-5}
XFER_MB=${XFER_MB:-6}

say() { [ "$VERBOSE" = 1 ] && printf '%s\n' "$*"; return 0; }
fail() { printf 'FAILED: %s\n' "$*" >&2; FAILED=1; }

if [ "$(id -u)" != 0 ]; then echo "skipped: needs root (network namespaces and TAP devices)"; exit 77; fi
if [ ! -c /dev/net/tun ]; then echo "skipped: /dev/net/tun is missing"; exit 77; fi
for b in "$TERVANED" "$MEDIATOR"; do
    [ -x "$b" ] || { echo "FAILED: $b is not built" >&2; exit 1; }
done

P=tve$$                       # unique prefix of every name made here
NS_S=${P}s NS_A=${P}a NS_B=${P}b
SRV=10.77.0.1 UA=10.77.0.2 UB=10.77.0.3
W=$(mktemp -d /tmp/tunnel_e2e.XXXXXX)
PIDS=()
FAILED=0

cleanup() {
    local p
    for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null; done
    for p in "${PIDS[@]}"; do
        for _ in $(seq 50); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
        kill -9 "$p" 2>/dev/null
    done
    PIDS=()
    ip netns del "$NS_A" 2>/dev/null
    ip netns del "$NS_B" 2>/dev/null
    ip netns del "$NS_S" 2>/dev/null
    if [ "${KEEP:-0}" = 1 ]; then echo "kept $W"; else rm -rf "$W"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

in_ns() { local ns=$1; shift; ip netns exec "$ns" "$@"; }

# ---- the network: a bridge in the server's namespace, one veth to each client namespace
make_net() {
    say "Making three network namespaces: $NS_S (mediation server), $NS_A and $NS_B (clients)."
    ip netns add "$NS_S" && ip netns add "$NS_A" && ip netns add "$NS_B" || return 1
    in_ns "$NS_S" ip link set lo up
    in_ns "$NS_S" ip link add br0 type bridge
    in_ns "$NS_S" ip addr add $SRV/24 dev br0
    in_ns "$NS_S" ip link set br0 up
    local side ns addr
    for side in a b; do
        if [ $side = a ]; then ns=$NS_A addr=$UA; else ns=$NS_B addr=$UB; fi
        in_ns "$NS_S" ip link add s$side type veth peer name eth0 netns "$ns" || return 1
        in_ns "$NS_S" ip link set s$side master br0 up
        in_ns "$ns" ip link set lo up
        in_ns "$ns" ip addr add $addr/24 dev eth0
        in_ns "$ns" ip link set eth0 up
        # The client's adapter, as the adapter tool installs it: a persistent TAP device marked by
        # its alias, MTU 1400 so that a full packet plus the tunnel's overhead fits 1500 bytes.
        in_ns "$ns" ip tuntap add tervane0 mode tap || return 1
        in_ns "$ns" ip link set tervane0 alias tervane mtu 1400 || return 1
    done
    say "The clients reach the server at $SRV over a bridge; each has a TAP device tervane0 (MTU 1400)."
}

# ---- one run: server, two clients, key exchange, pings
start_server() {
    local mode=$1
    mkdir -p "$W/$mode/srv"
    : >"$W/$mode/srv/mediator.log"
    # Started without a shell function between, so that $! is the program's own pid (ip netns exec
    # execs it).
    ip netns exec "$NS_S" "$MEDIATOR" --listen $SRV --port 12975 --udp-port 12976 \
        --write-key "$W/$mode/srv" --auto-join e2e --pair "$mode" --log "$W/$mode/srv/mediator.log" \
        --ready-file "$W/$mode/srv/ready" >"$W/$mode/srv/stdout" 2>&1 &
    PIDS+=($!)
    for _ in $(seq 100); do [ -s "$W/$mode/srv/ready" ] && return 0; sleep 0.1; done
    return 1
}

start_client() {
    local mode=$1 side=$2 ns=$3
    local d="$W/$mode/$side"
    mkdir -p "$d/config" "$d/program"
    cp "$W/$mode/srv/tervane.key" "$d/program/"
    : >"$d/program/tervane.log"
    printf 'SrvAddr %s\nSrvPort 12975\nSrvConnMask 1\nDummyTap 0\nTapQueueSize 1000\n' $SRV \
        >"$d/config/tervane-override.ini"
    printf 'AutoLogin 1\nUpnp 0\nOnlineNet e2e\n' >"$d/config/tervane.ini"
    ip netns exec "$ns" "$TERVANED" -config "$d/config" -program "$d/program" >>"$d/stdout" 2>&1 &
    PIDS+=($!)
}

# Waits up to $2 tenths of a second for a line matching $3 in file $1.
wait_log() {
    local f=$1 n=$2 pat=$3
    for _ in $(seq "$n"); do grep -q -- "$pat" "$f" 2>/dev/null && return 0; sleep 0.1; done
    return 1
}

own_addr() { in_ns "$1" ip -4 -o addr show dev tervane0 | awk '{print $4}' | cut -d/ -f1 | head -1; }

# Sends XFER_MB of random bytes over one TCP connection through the tunnel (python3 at both ends) and
# compares the SHA-256 of what arrived with what left. Args: sending ns, receiving ns, receiving
# address, label.
transfer() {
    local from=$1 to=$2 addr=$3 label=$4 d="$W/$mode/xfer-$4"
    mkdir -p "$d"
    head -c $((XFER_MB * 1048576)) /dev/urandom >"$d/sent"
    in_ns "$to" python3 -c '
import socket, sys
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind((sys.argv[1], 5002)); s.listen(1); s.settimeout(60)
open(sys.argv[3], "w").close()
c, _ = s.accept(); c.settimeout(60)
with open(sys.argv[2], "wb") as f:
    while True:
        b = c.recv(1 << 16)
        if not b: break
        f.write(b)
' "$addr" "$d/received" "$d/ready" &
    local srv=$!
    for _ in $(seq 100); do [ -e "$d/ready" ] && break; sleep 0.05; done
    in_ns "$from" python3 -c '
import socket, sys
c = socket.create_connection((sys.argv[1], 5002), timeout=60)
c.sendall(open(sys.argv[2], "rb").read())
c.shutdown(socket.SHUT_WR)
c.recv(1)
' "$addr" "$d/sent" || fail "$mode: the transfer $label could not be sent"
    for _ in $(seq 600); do kill -0 "$srv" 2>/dev/null || break; sleep 0.1; done
    kill "$srv" 2>/dev/null
    wait "$srv" 2>/dev/null
    local a b
    a=$(sha256sum <"$d/sent" | cut -c1-64); b=$(sha256sum <"$d/received" 2>/dev/null | cut -c1-64)
    if [ "$a" = "$b" ]; then
        say "TCP $label: $XFER_MB MB arrived byte for byte (sha256 ${a:0:16}...)."
    else
        fail "$mode: TCP $label: $(stat -c %s "$d/received" 2>/dev/null || echo 0) of $(stat -c %s "$d/sent") bytes arrived, sha256 differs"
    fi
    rm -f "$d/sent" "$d/received"
}

# Programs built with a sanitizer report to their standard error; a report fails the run even when
# the program went on (the server's exit status is not looked at).
sanitizer_reports() {
    local mode=$1 f
    for f in "$W/$mode"/*/stdout; do
        if grep -qE 'WARNING: ThreadSanitizer|ERROR: (Address|Leak)Sanitizer|runtime error:' "$f"; then
            fail "$mode: sanitizer report in $f"
            grep -E -A40 'WARNING: ThreadSanitizer|ERROR: (Address|Leak)Sanitizer|runtime error:' "$f" | head -120 >&2
        fi
    done
}

run_mode() {
    local mode=$1
    say ""
    say "=== Tunnel over $( [ "$mode" = udp ] && echo 'direct UDP' || echo "the server's UDP relay" ) ==="
    # A client that ended leaves its address on the device; the next run starts from none.
    in_ns "$NS_A" ip addr flush dev tervane0
    in_ns "$NS_B" ip addr flush dev tervane0
    start_server "$mode" || { fail "$mode: the mediation server did not start"; return; }
    say "Mediation server listening on $SRV:12975 (pairing: $mode, every client joins network \"e2e\")."
    start_client "$mode" a "$NS_A"
    start_client "$mode" b "$NS_B"
    local la="$W/$mode/a/program/tervane.log" lb="$W/$mode/b/program/tervane.log"
    say "Started a client in $NS_A and one in $NS_B; each enrols, logs in and takes its address."
    local ia ib
    for _ in $(seq 200); do
        ia=$(own_addr "$NS_A"); ib=$(own_addr "$NS_B")
        [ -n "$ia" ] && [ -n "$ib" ] && break
        sleep 0.1
    done
    [ -n "$ia" ] && [ -n "$ib" ] || { fail "$mode: the clients got no virtual address"; return; }
    say "Client A is $ia, client B is $ib on their TAP devices."
    wait_log "$la" 300 "activated" && wait_log "$lb" 300 "activated" ||
        { fail "$mode: the tunnel was not set up (no peer activated)"; return; }
    say "The server paired them: each client has a tunnel to the other."
    wait_log "$la" 300 "pke: .*completed" && wait_log "$lb" 300 "pke: .*completed" ||
        { fail "$mode: the key exchange did not complete"; return; }
    say "Key exchange completed on both sides: the tunnel now runs on keys only the two clients know."
    local out
    for dir in "A->B" "B->A"; do
        if [ "$dir" = "A->B" ]; then out=$(in_ns "$NS_A" ping -c "$PINGS" -i 0.2 -W 2 "$ib" 2>&1)
        else out=$(in_ns "$NS_B" ping -c "$PINGS" -i 0.2 -W 2 "$ia" 2>&1); fi
        if echo "$out" | grep -q " 0% packet loss"; then
            say "ping $dir: $(echo "$out" | grep -o '[0-9]* packets transmitted, [0-9]* received, 0% packet loss'); $(echo "$out" | grep -o 'rtt.*')"
        else
            fail "$mode: ping $dir lost packets: $(echo "$out" | tail -2 | tr '\n' ' ')"
        fi
    done
    transfer "$NS_A" "$NS_B" "$ib" "A->B"
    transfer "$NS_B" "$NS_A" "$ia" "B->A"
    if [ "$mode" = udp ]; then
        # B goes away: A drops its tunnel. B comes back: the server pairs them again, a new key
        # exchange runs, and the pings go through again.
        local pb=${PIDS[2]} rc
        kill "$pb"; wait "$pb"; rc=$?
        [ "$rc" = 0 ] || fail "$mode: client B ended with status $rc"
        wait_log "$la" 100 "peer .* deactivated" || fail "$mode: A kept the tunnel of a client that left"
        say "Client B stopped; A dropped its tunnel to B."
        start_client "$mode" b "$NS_B"
        PIDS=("${PIDS[0]}" "${PIDS[1]}" "${PIDS[3]}")
        for _ in $(seq 300); do
            [ "$(grep -c 'pke: .*completed' "$la")" -ge 2 ] && break
            sleep 0.1
        done
        [ "$(grep -c 'pke: .*completed' "$la")" -ge 2 ] || { fail "$mode: no new key exchange after B came back"; return; }
        out=$(in_ns "$NS_A" ping -c "$PINGS" -i 0.2 -W 2 "$ib" 2>&1)
        if echo "$out" | grep -q " 0% packet loss"; then
            say "Client B came back: paired again, new key exchange, ping A->B with no loss."
        else
            fail "$mode: ping A->B after B came back lost packets: $(echo "$out" | tail -2 | tr '\n' ' ')"
        fi
    fi
    # Stop both clients: each reports, per peer, the datagrams the exchanged keys and the
    # server-issued keys opened; the pings must have gone under the exchanged keys.
    local p rc
    for p in "${PIDS[@]:1}"; do kill "$p" 2>/dev/null; done
    for p in "${PIDS[@]:1}"; do
        wait "$p"; rc=$?
        [ "$rc" = 0 ] || fail "$mode: a client ended with status $rc after SIGTERM"
    done
    for f in "$la" "$lb"; do
        local line
        line=$(grep "tunnel to .* closed" "$f" | tail -1)
        local kx
        kx=$(echo "$line" | sed -n 's/.*exchanged keys opened \([0-9]*\).*/\1/p')
        if [ -z "$kx" ] || [ "$kx" -lt "$PINGS" ]; then
            fail "$mode: data did not travel under the exchanged keys ($line)"
        fi
    done
    [ "$FAILED" = 0 ] && say "Both clients report that the pings travelled under the exchanged keys."
    if [ "$mode" = udp-relay ]; then
        grep -q "via relay" "$W/$mode/srv/mediator.log" || fail "$mode: the server did not pair through its relay"
    fi
    for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null; done
    for p in "${PIDS[@]}"; do for _ in $(seq 100); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done; done
    PIDS=()
    if [ "$FAILED" = 0 ]; then say "=> $mode: passed"; fi
}

make_net || { echo "FAILED: could not build the test network" >&2; exit 1; }
for m in "${MODES[@]}"; do
    run_mode "$m"
    sanitizer_reports "$m"
    if [ "$FAILED" != 0 ]; then
        for f in "$W/$m"/*/program/tervane.log "$W/$m/srv/mediator.log"; do
            [ -f "$f" ] && { echo "--- $f (last lines)"; tail -25 "$f"; }
        done
        exit 1
    fi
done
say ""
say "All done: both clients talked through the tunnel with no loss."
exit 0
