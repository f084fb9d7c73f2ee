# Sourced by the benchmarks after they set ROOT (the source tree): the build's programs (BUILD,
# default build/default), clock ticks, the process helpers, and the layout of one client's folders.
BUILD=${BUILD:-$ROOT/build/default}
TERVANE=$BUILD/shell/tervane
MEDIATOR=$BUILD/tests/mediator/tervane-mediator
HZ=$(getconf CLK_TCK)
. "$ROOT/scripts/lib/procs.sh"

# Lays out one client's folders. DIR/program holds the program ($TERVANE,
# hard-linked where the file system allows, so clients share its pages), the server's key and an
# empty log; DIR/root a machine store that leaves the adapter alone at the end; DIR/config the
# override file and the settings. CRYPTO_WORKERS, when set, goes into the override file.
# make_client_folder DIR KEY_DIR OVERRIDE_LINES SETTINGS_LINES (lines joined by newlines)
make_client_folder() {
    local d=$1 keys=$2
    mkdir -p "$d/config" "$d/program" "$d/root/var/lib/tervane"
    ln "$TERVANE" "$d/program/tervane" 2>/dev/null || cp "$TERVANE" "$d/program/tervane"
    cp "$keys/tervane.key" "$d/program/"
    printf 'REGEDIT4\n\n[Software\\Coravell Linkworks\\Tervane]\n"DriverFlags"=dword:00000000\n' \
        >"$d/root/var/lib/tervane/machine.reg"
    : >"$d/program/tervane.log"
    printf '%s\n' "$3" >"$d/config/tervane-override.ini"
    if [ -n "${CRYPTO_WORKERS:-}" ]; then
        printf 'CryptoWorkers %s\n' "$CRYPTO_WORKERS" >>"$d/config/tervane-override.ini"
    fi
    printf '%s\n' "$4" >"$d/config/tervane.ini"
}

# ---- the two-namespace testbed of tunnel_bench.sh and spi_flood_bench.sh
# Namespaces NSA and NSB joined by a veth pair (PFX vA/vB; underlay UA/UB, /24), a TAP device
# tervane0 (alias tervane, MTU 1400) in each, the test mediation server in NSA (extra server options
# as arguments) and a `tervane -service` client in each, all under the work folder W; processes go
# to PIDS (the clients' pids also to VPN_A and VPN_B). Returns once both clients completed the key
# exchange and a ping crosses the tunnel, with DST (B's address) and SRC (A's); fails with the logs.
a() { ip netns exec $NSA "$@"; }
b() { ip netns exec $NSB "$@"; }
# `ip netns exec` execs (no fork), so $! is the program's own pid.
bg_a() { ip netns exec $NSA "$@" & LAST=$!; PIDS+=($LAST); }
bg_b() { ip netns exec $NSB "$@" & LAST=$!; PIDS+=($LAST); }
testbed_up() {
    ip netns add $NSA && ip netns add $NSB || return 1
    ip link add ${PFX}vA netns $NSA type veth peer name ${PFX}vB netns $NSB || return 1
    a ip addr add $UA/24 dev ${PFX}vA; b ip addr add $UB/24 dev ${PFX}vB
    a ip link set lo up; b ip link set lo up
    a ip link set ${PFX}vA up; b ip link set ${PFX}vB up
    local n
    for n in a b; do
        $n ip tuntap add tervane0 mode tap || return 1
        $n ip link set tervane0 alias tervane mtu 1400 || return 1
    done
    mkdir -p $W/srv
    : >$W/srv/mediator.log
    bg_a "$MEDIATOR" --listen $UA --port 12975 --udp-port 12976 --write-key $W/srv --auto-join bench \
        --pair udp --log $W/srv/mediator.log --ready-file $W/srv/ready "$@" >$W/srv/stdout 2>&1
    for _ in $(seq 100); do [ -s $W/srv/ready ] && break; sleep 0.1; done
    for n in a b; do
        make_client_folder $W/$n $W/srv "SrvAddr $UA"$'\nSrvPort 12975\nSrvConnMask 1\nDummyTap 0\nTapQueueSize 1000' \
            $'AutoLogin 1\nUpnp 0\nOnlineNet bench'
        if [ $n = a ]; then bg_a env TERVANE_ROOT=$W/a/root $W/a/program/tervane -service -config $W/a/config >$W/a/stdout 2>&1; VPN_A+=($LAST)
        else bg_b env TERVANE_ROOT=$W/b/root $W/b/program/tervane -service -config $W/b/config >$W/b/stdout 2>&1; VPN_B+=($LAST); fi
    done
    local up=0
    for _ in $(seq 300); do
        DST=$(tap_addr b); SRC=$(tap_addr a)
        [ -n "$DST" ] && [ -n "$SRC" ] && grep -q "pke: .*completed" $W/a/program/tervane.log &&
            grep -q "pke: .*completed" $W/b/program/tervane.log && break
        sleep 0.1
    done
    for _ in $(seq 60); do a ping -c1 -W1 "$DST" >/dev/null 2>&1 && { up=1; break; }; sleep 0.5; done
    if [ $up != 1 ]; then
        echo "tunnel did not come up; logs:" >&2
        for f in $W/*/program/tervane.log $W/srv/mediator.log; do echo "== $f" >&2; tail -20 $f >&2; done
        return 1
    fi
}
# Stops what testbed_up started and removes the namespaces and (unless KEEP=1) the work folder.
testbed_down() {
    stop_pids "${PIDS[@]}"
    ip netns del $NSA 2>/dev/null
    ip netns del $NSB 2>/dev/null
    if [ "${KEEP:-0}" = 1 ]; then echo "kept $W"; else rm -rf "$W"; fi
}
tap_addr() { $1 ip -4 -o addr show dev tervane0 | awk '{print $4}' | cut -d/ -f1 | head -1; }
