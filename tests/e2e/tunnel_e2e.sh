#!/usr/bin/env bash
# Two Tervane clients talk through the tunnel: the test mediation server in one network namespace,
# each client on its own TAP device in its own namespace, all joined by a bridge. Both log in, share
# a network, complete the peer key exchange, ping each other with no loss and send each other a few
# MB over TCP that must arrive byte for byte - directly over UDP, then through the server's UDP relay.
#
# The modes tcp-relay and tcp-direct carry the tunnel over TCP instead: through the server's TCP
# relay, or from B straight to a socket A listens on. In tcp-relay the server cuts the relay in the
# middle of a transfer: both peers drop the tunnel (state 4), ask for it again, get a new one by
# themselves, and the transfer still arrives whole.
#
# In mode restart the server is stopped and started again with the same state while A pings B;
# the pings must go on, across each client's new login and the new pairing.
#
# The modes ssl, proxy and proxy-auth do the same over a server link inside the secure channel:
# straight to the server's secure port, through a real HTTP proxy (tinyproxy in the server's
# namespace), or through squid asking for Basic authentication.
#
# Usage: tunnel_e2e.sh TERVANE MEDIATOR [MODE...]
#   MODE: udp, udp-relay, tcp-relay, tcp-direct, restart, ssl, proxy, proxy-auth
#   (default: udp, udp-relay, tcp-relay and tcp-direct)
#   proxy-auth needs TV_FOUNDATION_TOOL (tests/tools: writes the password as the configuration does).
#   TERVANE, MEDIATOR: the two programs.  Env: VERBOSE=1 narrates each step in plain words;
#   KEEP=1 keeps the work folder (logs, configurations); ADAPTCTL: the adapter tool (default: the
#   nearest adaptctl or adaptctl/adaptctl in the client program's folder or above it).
# Exit: 0 passed, 1 failed, 77 skipped (not root, or no /dev/net/tun).
# Everything it makes (namespaces, bridge, TAP devices, processes, work folder) is removed on exit;
# processes are ended by their pid.
set -u
TERVANE=${1:?usage: tunnel_e2e.sh TERVANE MEDIATOR [MODE...]}
MEDIATOR=${2:?usage: tunnel_e2e.sh TERVANE MEDIATOR [MODE...]}
shift 2
MODES=("$@")
[ ${#MODES[@]} -eq 0 ] && MODES=(udp udp-relay tcp-relay tcp-direct)
VERBOSE=${VERBOSE:-0}
PINGS=${PINGS:-5}
XFER_MB=${XFER_MB:-6}
RESTART_GAP=${RESTART_GAP:-6}         # restart: seconds between A's and B's new logins
RESTART_MAX_LOST=${RESTART_MAX_LOST:-3} # restart: pings (0.2 s apart) that may go unanswered
RESTART_NUDGE=${RESTART_NUDGE:-1}     # restart: 0 = the clients reconnect after their own delays

. "$(dirname "$(readlink -f "$0")")/../../scripts/lib/procs.sh"

say() { [ "$VERBOSE" = 1 ] && printf '%s\n' "$*"; return 0; }
fail() { printf 'FAILED: %s\n' "$*" >&2; FAILED=1; }

if [ "$(id -u)" != 0 ]; then echo "skipped: needs root (network namespaces and TAP devices)"; exit 77; fi
if [ ! -c /dev/net/tun ]; then echo "skipped: /dev/net/tun is missing"; exit 77; fi
# The adapter tool: beside the client, as installed, or in the build tree above it.
if [ -z "${ADAPTCTL:-}" ]; then
    d=$(dirname "$(readlink -f "$TERVANE")")
    while [ -n "$d" ] && [ "$d" != / ]; do
        for c in "$d/adaptctl" "$d/adaptctl/adaptctl"; do
            [ -f "$c" ] && [ -x "$c" ] && { ADAPTCTL=$c; break 2; }
        done
        d=$(dirname "$d")
    done
fi
ADAPTER_INF=$(dirname "$(readlink -f "$0")")/../../adaptctl/tervane.inf
for b in "$TERVANE" "$MEDIATOR" "${ADAPTCTL:-adaptctl}"; do
    [ -x "$b" ] || { echo "FAILED: $b is not built" >&2; exit 1; }
done

P=tve$$                       # unique prefix of every name made here
NS_S=${P}s NS_A=${P}a NS_B=${P}b
SRV=10.77.0.1 UA=10.77.0.2 UB=10.77.0.3
SSL_PORT=12977 PROXY_PORT=8888 PROXY_USER=alice PROXY_PASS=s3cret
W=$(mktemp -d /tmp/tunnel_e2e.XXXXXX)
PIDS=()
PROXY_PID=
FAILED=0

stop_proxy() {
    [ -n "$PROXY_PID" ] || return 0
    stop_pids "$PROXY_PID"
    PROXY_PID=
}

cleanup() {
    stop_proxy
    stop_pids "${PIDS[@]}"
    PIDS=()
    remove_adapters
    ip netns del "$NS_A" 2>/dev/null
    ip netns del "$NS_B" 2>/dev/null
    ip netns del "$NS_S" 2>/dev/null
    if [ "${KEEP:-0}" = 1 ]; then echo "kept $W"; else rm -rf "$W"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

in_ns() { local ns=$1; shift; ip netns exec "$ns" "$@"; }

# The adapter tool in a client's namespace, its records and log under the work folder.
adaptctl_in() { local side=$1; shift; in_ns "${P}$side" env TERVANE_ROOT="$W/root-$side" "$ADAPTCTL" lumbrick "$@"; }
# Removes the clients' adapters as an uninstallation does; fails when one stays.
remove_adapters() {
    local side rc=0
    for side in a b; do
        ip netns pids "${P}$side" >/dev/null 2>&1 || continue
        adaptctl_in $side remove || rc=1
        in_ns "${P}$side" ip link show tervane0 >/dev/null 2>&1 && rc=1
    done
    return $rc
}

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
        # The client's adapter, installed by the adapter tool: a persistent TAP device tervane0
        # marked by its alias, MTU 1400 so that a full packet plus the tunnel's overhead fits 1500.
        mkdir -p "$W/root-$side/var/log/tervane" && : >"$W/root-$side/var/log/tervane/adaptctl.log"
        adaptctl_in $side install "$ADAPTER_INF" && in_ns "$ns" ip link show tervane0 >/dev/null || return 1
    done
    say "The clients reach the server at $SRV over a bridge; each has a TAP device tervane0 (MTU 1400) that \"adaptctl install\" made."
}

# ---- one run: server, two clients, key exchange, pings
# Args: mode, then options for the server (its key and accounts files in the restart run).
start_server() {
    local mode=$1 pair=$1
    shift
    case $mode in restart | ssl | proxy*) pair=udp ;; esac
    mkdir -p "$W/$mode/srv"
    : >>"$W/$mode/srv/mediator.log"
    rm -f "$W/$mode/srv/ready"
    # Started without a shell function between, so that $! is the program's own pid (ip netns exec
    # execs it).
    ip netns exec "$NS_S" "$MEDIATOR" --listen $SRV --port 12975 --udp-port 12976 \
        --ssl-port $SSL_PORT \
        --write-key "$W/$mode/srv" --auto-join e2e --pair "$pair" --log "$W/$mode/srv/mediator.log" \
        --ready-file "$W/$mode/srv/ready" "$@" >>"$W/$mode/srv/stdout" 2>&1 &
    PIDS+=($!)
    for _ in $(seq 100); do [ -s "$W/$mode/srv/ready" ] && return 0; sleep 0.1; done
    return 1
}

start_client() {
    local mode=$1 side=$2 ns=$3
    local d="$W/$mode/$side"
    mkdir -p "$d/config" "$d/program" "$d/root/var/lib/tervane"
    # Each client is a service of its own: its program folder (a copy of the program beside the
    # server key), and its own run directory and machine store under TERVANE_ROOT. The adapter was
    # installed up front with adaptctl, so the engine need not enable it through the adapter tool.
    cp "$TERVANE" "$d/program/tervane"
    cp "$W/$mode/srv/tervane.key" "$d/program/"
    printf 'REGEDIT4\n\n[Software\\Coravell Linkworks\\Tervane]\n"DriverFlags"=dword:00000000\n' \
        >"$d/root/var/lib/tervane/machine.reg"
    : >"$d/program/tervane.log"
    local mask=1
    case $mode in ssl) mask=2 ;; proxy*) mask=4 ;; esac
    printf 'SrvAddr %s\nSrvPort 12975\nSrvConnMask %s\nDummyTap 0\nTapQueueSize 1000\n' $SRV $mask \
        >"$d/config/tervane-override.ini"
    # The secure port's host: the server's address (a name without a number field is used as is).
    printf 'SrvSslAddr %s\nSrvSslPort %s\nSrvProxyAuto 0\nSrvProxyAddr %s\nSrvProxyPort %s\n' \
        $SRV $SSL_PORT $SRV $PROXY_PORT >>"$d/config/tervane-override.ini"
    printf 'AutoLogin 1\nUpnp 0\nOnlineNet e2e\n' >"$d/config/tervane.ini"
    if [ "$mode" = proxy-auth ]; then
        printf 'SrvProxyUser %s\nSrvProxySavePass 1\nSrvProxyPass %s\n' $PROXY_USER \
            "$("$TV_FOUNDATION_TOOL" proxy-pass $PROXY_PASS)" >>"$d/config/tervane.ini"
    fi
    ip netns exec "$ns" env TERVANE_ROOT="$d/root" "$d/program/tervane" -service -config "$d/config" \
        >>"$d/stdout" 2>&1 &
    PIDS+=($!)
}

# The users' HTTP proxy for mode 4: tinyproxy in the server's namespace, allowed to CONNECT to the
# secure port only.
start_proxy() {
    local mode=$1 d="$W/$1/proxy"
    local prog
    prog=$(command -v tinyproxy || echo /usr/bin/tinyproxy)
    [ -x "$prog" ] || { fail "$mode: tinyproxy is not installed (scripts/deps installs it)"; return 1; }
    mkdir -p "$d"
    printf 'Port %s\nListen %s\nTimeout 60\nMaxClients 20\nLogLevel Info\nLogFile "%s"\nAllow 10.77.0.0/24\nConnectPort %s\n' \
        $PROXY_PORT $SRV "$d/tinyproxy.log" $SSL_PORT >"$d/tinyproxy.conf"
    ip netns exec "$NS_S" "$prog" -d -c "$d/tinyproxy.conf" >"$d/stdout" 2>&1 &
    PROXY_PID=$!
    for _ in $(seq 100); do
        in_ns "$NS_S" bash -c "exec 3<>/dev/tcp/$SRV/$PROXY_PORT" 2>/dev/null && return 0
        sleep 0.1
    done
    fail "$mode: tinyproxy did not start listening"
    return 1
}

# The same with squid, which asks for Basic credentials (basic_ncsa_auth, alice:s3cret).
start_squid() {
    local mode=$1 d="$W/$1/proxy"
    local prog helper=/usr/lib/squid/basic_ncsa_auth
    prog=$(command -v squid || echo /usr/sbin/squid)
    [ -x "$prog" ] && [ -x "$helper" ] || { fail "$mode: squid is not installed (scripts/deps installs it)"; return 1; }
    [ -x "${TV_FOUNDATION_TOOL:-}" ] || { fail "$mode: TV_FOUNDATION_TOOL is not set"; return 1; }
    mkdir -p "$d"
    # squid works as its own user: it must reach its files and write its logs.
    chmod 755 "$W" "$W/$mode"
    chmod 777 "$d"
    printf '%s:%s\n' $PROXY_USER "$(openssl passwd -apr1 $PROXY_PASS)" >"$d/passwd"
    cat >"$d/squid.conf" <<EOC
http_port $SRV:$PROXY_PORT
pid_filename none
cache_log $d/cache.log
access_log $d/access.log
cache deny all
cache_mem 8 MB
coredump_dir $d
shutdown_lifetime 0 seconds
auth_param basic program $helper $d/passwd
auth_param basic realm tervane-e2e
acl authed proxy_auth REQUIRED
acl CONNECT method CONNECT
acl secure_port port $SSL_PORT
http_access allow CONNECT secure_port authed
http_access deny all
EOC
    ip netns exec "$NS_S" "$prog" -N -n "tve$$" -f "$d/squid.conf" >"$d/stdout" 2>&1 &
    PROXY_PID=$!
    for _ in $(seq 200); do
        in_ns "$NS_S" bash -c "exec 3<>/dev/tcp/$SRV/$PROXY_PORT" 2>/dev/null && return 0
        sleep 0.1
    done
    fail "$mode: squid did not start listening"
    return 1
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
    case $mode in
    udp) say "=== Tunnel over direct UDP ===" ;;
    udp-relay) say "=== Tunnel over the server's UDP relay ===" ;;
    tcp-relay) say "=== Tunnel over TCP through the server's TCP relay ===" ;;
    tcp-direct) say "=== Tunnel over a TCP connection from B to a socket A listens on ===" ;;
    ssl) say "=== Server link inside the secure channel (mode 2), tunnel over direct UDP ===" ;;
    proxy) say "=== Server link through an HTTP proxy in the secure channel (mode 4), tunnel over direct UDP ===" ;;
    proxy-auth) say "=== The same through a proxy that asks for Basic authentication (squid) ===" ;;
    esac
    # A client that ended leaves its address on the device; the next run starts from none.
    in_ns "$NS_A" ip addr flush dev tervane0
    in_ns "$NS_B" ip addr flush dev tervane0
    start_server "$mode" || { fail "$mode: the mediation server did not start"; return; }
    say "Mediation server listening on $SRV:12975 and, in the secure channel, $SRV:$SSL_PORT (every client joins network \"e2e\")."
    if [ "$mode" = proxy ]; then
        start_proxy "$mode" || return
        say "HTTP proxy (tinyproxy) listening on $SRV:$PROXY_PORT, allowed to CONNECT to port $SSL_PORT."
    fi
    if [ "$mode" = proxy-auth ]; then
        start_squid "$mode" || return
        say "HTTP proxy (squid) listening on $SRV:$PROXY_PORT, CONNECT to port $SSL_PORT for user $PROXY_USER only."
    fi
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
    if [ "$mode" != udp ] && [ "$mode" != udp-relay ] && [ "${mode#tcp-}" = "$mode" ]; then
        local want=2 way="straight to the secure port"
        [ "$mode" = proxy ] && want=4 way="through the proxy"
        [ "$mode" = proxy-auth ] && want=4 way="through the proxy, with Basic authentication"
        grep -q "ses: selected IO type $want" "$la" && grep -q "ses: selected IO type $want" "$lb" ||
            fail "$mode: a client did not select IO mode $want"
        [ "$(grep -c 'secure channel up' "$W/$mode/srv/mediator.log")" -ge 2 ] ||
            fail "$mode: the server did not see both clients come in through the secure channel"
        if [ "$mode" = proxy ]; then
            [ "$(grep -c "CONNECT.*$SRV:$SSL_PORT" "$W/$mode/proxy/tinyproxy.log")" -ge 2 ] ||
                fail "$mode: the proxy did not carry both clients' links"
        fi
        if [ "$mode" = proxy-auth ]; then
            # squid logs a tunnel when it ends: the clients' links are still up, so look at the
            # clients' own account of the exchange (a 407, then Basic over a new connection).
            grep -q "pxy: IO auth is 02" "$la" && grep -q "pxy: IO auth is 02" "$lb" ||
                fail "$mode: a client did not get through with Basic authentication"
        fi
        say "Both clients logged in inside the secure channel, $way (the login signs the channel's digest)."
    fi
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
    if [ "${mode#tcp-}" != "$mode" ]; then
        grep -q "received h15_peer for .* @ conn" "$la" && grep -q "received h15_peer for .* @ conn" "$lb" ||
            fail "$mode: a client did not get its tunnel over TCP"
        local kind=direct pat="over tcp [0-9]*$"
        [ "$mode" = tcp-relay ] && kind="via relay" pat="over tcp [0-9]* via relay$"
        grep -q "$pat" "$W/$mode/srv/mediator.log" ||
            fail "$mode: the server did not pair them over TCP ($kind)"
        say "The tunnel runs over TCP ($kind): pings and transfers above went through it."
    fi
    if [ "$mode" = tcp-relay ]; then
        # The relay goes away in the middle of a transfer: each peer drops the tunnel, asks the
        # server for it again, and the new tunnel carries the rest.
        local verdict="$W/$mode/cut-verdict" got="$W/$mode/xfer-A->B-cut/received" cut_mb=$((XFER_MB * 8))
        (FAILED=0 XFER_MB=$cut_mb; transfer "$NS_A" "$NS_B" "$ib" "A->B-cut"; echo "$FAILED" >"$verdict") &
        local xfer=$! at=0
        # Cut once the first MB arrived, well before the end.
        for _ in $(seq 1000); do
            at=$(stat -c %s "$got" 2>/dev/null || echo 0)
            [ "$at" -ge 1048576 ] && break
            sleep 0.01
        done
        # A client drops the cut socket when it sees the relay close, or earlier, when the server's
        # new pairing arrives first and replaces it.
        local drop_pat='p2p: tunnel socket of .* closed\|tcp: h15_close(' drops_a drops_b
        drops_a=$(count_log "$la" "$drop_pat") drops_b=$(count_log "$lb" "$drop_pat")
        kill -USR1 "${PIDS[0]}"
        [ "$at" -ge 1048576 ] && [ "$at" -lt $((cut_mb * 1048576)) ] ||
            fail "$mode: the relay was not cut in the middle of the transfer ($at bytes had arrived)"
        wait_log "$W/$mode/srv/mediator.log" 50 "tcp relay: killed" ||
            fail "$mode: the server did not cut its relay"
        if ! { wait_more "$la" 300 "$drop_pat" "$drops_a" && wait_more "$lb" 300 "$drop_pat" "$drops_b"; }; then
            fail "$mode: a client kept a tunnel whose relay went away"
            grep -h "tcp relay" "$W/$mode/srv/mediator.log" | tail -5 >&2
            grep -h "tcp: \|tunnel socket" "$la" "$lb" | tail -20 >&2
        fi
        say "The server cut its TCP relay after $((at / 1048576)) of $cut_mb MB; both clients dropped the tunnel (peer state 4)."
        for _ in $(seq 300); do
            [ "$(count_log "$la" 'pke: .*completed')" -ge 2 ] && [ "$(count_log "$lb" 'pke: .*completed')" -ge 2 ] && break
            sleep 0.1
        done
        [ "$(count_log "$la" 'received h15_peer for .* @ conn')" -ge 2 ] &&
            [ "$(count_log "$la" 'pke: .*completed')" -ge 2 ] && [ "$(count_log "$lb" 'pke: .*completed')" -ge 2 ] ||
            fail "$mode: the tunnel did not come back"
        wait "$xfer"
        [ "$(cat "$verdict" 2>/dev/null)" = 0 ] || fail "$mode: the transfer across the cut did not arrive whole"
        say "A new tunnel came up by itself (new key exchange) and the transfer arrived whole."
        for dir in "A->B" "B->A"; do
            if [ "$dir" = "A->B" ]; then out=$(in_ns "$NS_A" ping -c "$PINGS" -i 0.2 -W 2 "$ib" 2>&1)
            else out=$(in_ns "$NS_B" ping -c "$PINGS" -i 0.2 -W 2 "$ia" 2>&1); fi
            echo "$out" | grep -q " 0% packet loss" ||
                fail "$mode: ping $dir on the new tunnel lost packets: $(echo "$out" | tail -2 | tr '\n' ' ')"
        done
    fi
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
    stop_pids "${PIDS[@]}"
    PIDS=()
    if [ "$mode" = proxy-auth ]; then
        # The tunnels have ended, so squid has logged them, with the user it let through.
        for _ in $(seq 50); do
            [ "$(grep -c "CONNECT $SRV:$SSL_PORT $PROXY_USER" "$W/$mode/proxy/access.log" 2>/dev/null)" -ge 2 ] && break
            sleep 0.1
        done
        [ "$(grep -c "CONNECT $SRV:$SSL_PORT $PROXY_USER" "$W/$mode/proxy/access.log" 2>/dev/null)" -ge 2 ] ||
            fail "$mode: squid did not log both clients' tunnels for $PROXY_USER"
    fi
    stop_proxy
    if [ "$FAILED" = 0 ]; then say "=> $mode: passed"; fi
}

# Counts lines matching $2 in file $1.
count_log() { grep -c -- "$2" "$1" 2>/dev/null || true; }
# Waits up to N tenths of a second until more than BEFORE lines of FILE match PATTERN.
wait_more() {
    local f=$1 n=$2 pat=$3 before=$4
    for _ in $(seq "$n"); do [ "$(count_log "$f" "$pat")" -gt "$before" ] && return 0; sleep 0.1; done
    return 1
}

# The server restarts while A pings B. Each client loses its server link and waits to reconnect; a
# change of addresses in its namespace brings its retry forward to 5 s, so A logs in again first
# and B only RESTART_GAP seconds after A. The tunnel must carry the pings all along: while the
# server is away, across A's new login while B is still away, and across the new pairing.
run_restart() {
    local mode=restart srv="$W/restart/srv"
    say ""
    say "=== Server restart with a tunnel in use ==="
    in_ns "$NS_A" ip addr flush dev tervane0
    in_ns "$NS_B" ip addr flush dev tervane0
    start_server restart --save-key "$srv/server.key" --accounts "$srv/accounts" ||
        { fail "restart: the mediation server did not start"; return; }
    start_client restart a "$NS_A"
    start_client restart b "$NS_B"
    local la="$W/restart/a/program/tervane.log" lb="$W/restart/b/program/tervane.log"
    local ia ib
    for _ in $(seq 200); do
        ia=$(own_addr "$NS_A"); ib=$(own_addr "$NS_B")
        [ -n "$ia" ] && [ -n "$ib" ] && break
        sleep 0.1
    done
    [ -n "$ia" ] && [ -n "$ib" ] || { fail "restart: the clients got no virtual address"; return; }
    wait_log "$la" 300 "pke: .*completed" && wait_log "$lb" 300 "pke: .*completed" ||
        { fail "restart: the tunnel was not set up"; return; }
    say "A ($ia) and B ($ib) are paired over direct UDP; A pings B every 0.2 s from now on."
    local pings="$W/restart/ping"
    ip netns exec "$NS_A" ping -D -i 0.2 -W 1 "$ib" >"$pings" 2>&1 &
    local ping_pid=$!
    PIDS+=($ping_pid)
    sleep 2
    local old=${PIDS[0]}
    kill "$old"; wait "$old" 2>/dev/null
    wait_log "$la" 100 "c2s: connection closed" && wait_log "$lb" 100 "c2s: connection closed" ||
        fail "restart: a client did not notice that the server went away"
    start_server restart --key "$srv/server.key" --accounts "$srv/accounts" ||
        { fail "restart: the mediation server did not start again"; return; }
    PIDS=("${PIDS[@]:1}")
    say "The server was stopped and started again with the same key and accounts."
    # A new address on lo is an address change: the waiting client retries 5 s later. Without it
    # (RESTART_NUDGE=0) each client retries after its own delay of 60 to 119 s.
    local n=1200
    if [ "$RESTART_NUDGE" = 1 ]; then in_ns "$NS_A" ip addr add 10.78.0.1/32 dev lo; n=200; fi
    for _ in $(seq $n); do [ "$(count_log "$la" 'c2s: logged in')" -ge 2 ] && break; sleep 0.1; done
    [ "$(count_log "$la" 'c2s: logged in')" -ge 2 ] || { fail "restart: A did not log in again"; return; }
    if [ "$RESTART_NUDGE" = 1 ]; then
        say "A logged in again; B stays away for ${RESTART_GAP}s more."
        sleep "$RESTART_GAP"
        in_ns "$NS_B" ip addr add 10.78.0.2/32 dev lo
    fi
    for _ in $(seq $n); do
        [ "$(count_log "$la" 'pke: .*completed')" -ge 2 ] && [ "$(count_log "$lb" 'pke: .*completed')" -ge 2 ] && break
        sleep 0.1
    done
    [ "$(count_log "$lb" 'c2s: logged in')" -ge 2 ] || fail "restart: B did not log in again"
    [ "$(count_log "$la" 'pke: .*completed')" -ge 2 ] && [ "$(count_log "$lb" 'pke: .*completed')" -ge 2 ] ||
        fail "restart: the server did not pair A and B again (no new key exchange)"
    say "B logged in again; the server paired them anew and a new key exchange completed."
    sleep 2
    kill -INT "$ping_pid"; wait "$ping_pid" 2>/dev/null
    # Sent, answered, and the longest time without an answer (s).
    local sent got gap
    sent=$(sed -n 's/^\([0-9]*\) packets transmitted.*/\1/p' "$pings")
    got=$(sed -n 's/.* \([0-9]*\) received.*/\1/p' "$pings")
    gap=$(awk -F'[][]' '/icmp_seq=/ { t = $2; if (last != "" && t - last > g) g = t - last; last = t }
                        END { printf "%.1f", g }' "$pings")
    echo "restart: $((sent - got)) of $sent pings lost (every 0.2 s), longest time without an answer ${gap} s"
    [ -n "$sent" ] && [ -n "$got" ] && [ $((sent - got)) -le "$RESTART_MAX_LOST" ] ||
        fail "restart: the peers were cut off from each other ($((sent - got)) pings lost, ${gap} s)"
    stop_pids "${PIDS[@]}"
    PIDS=()
    in_ns "$NS_A" ip addr del 10.78.0.1/32 dev lo 2>/dev/null
    in_ns "$NS_B" ip addr del 10.78.0.2/32 dev lo 2>/dev/null
    if [ "$FAILED" = 0 ]; then say "=> restart: passed"; fi
}

make_net || { echo "FAILED: could not build the test network" >&2; exit 1; }
for m in "${MODES[@]}"; do
    if [ "$m" = restart ]; then run_restart; else run_mode "$m"; fi
    sanitizer_reports "$m"
    if [ "$FAILED" != 0 ]; then
        for f in "$W/$m"/*/program/tervane.log "$W/$m/srv/mediator.log"; do
            [ -f "$f" ] && { echo "--- $f (last lines)"; tail -25 "$f"; }
        done
        exit 1
    fi
done
remove_adapters || { echo "FAILED: adaptctl remove left an adapter behind" >&2; exit 1; }
say ""
say "All done: both clients talked through the tunnel with no loss."
exit 0
