#!/usr/bin/env bash
# vpn_compare.sh - Tervane side by side with other userspace VPNs and the bare path, in one run.
# It takes the whole machine for minutes (about 45 s per contender and run, so a quarter of an hour
# with the defaults): other work on the machine skews its figures and is slowed by it.
# Each contender gets the testbed of tunnel_bench.sh: two network namespaces joined by a veth pair
# (underlay 10.99.0.1/.2, MTU 1500, no route out), the tunnel between them (overlay 10.100.0.1/.2;
# the Tervane clients take the addresses the server gives them). All contenders are set up first,
# then measured in turns, run by run, so that a change in the machine's load falls on all of them
# alike. Per run and contender:
#   - one TCP stream and four (iperf3, receiver's rate), with the CPU of each tunnel process during
#     the single stream and the busy cores of the whole machine during each; for Tervane also the
#     CPU of each of its clients' threads (by name: tv-packets, tv-crypto-N, ...) in both;
#   - ping round trips on the quiet tunnel (PINGS at 10 ms);
#   - ping under load: LOAD_PINGS pings at 10 ms while one TCP stream saturates the tunnel, as
#     median and 99th percentile (a lost ping counts as slower than any answer);
#   - CPU at the same offered rate: one TCP stream paced at RATE (iperf3 -b), the CPU seconds of
#     both tunnel processes (from /proc) per Gbit that arrived.
# Every figure is the median of RUNS runs. Below the table, each contender's busy cores per Gbit/s
# and what all the cores would carry at its one-stream cost (the ceiling for more streams on a
# machine that both ends share). At the end, with every tunnel up and no traffic, the CPU
# of each contender's tunnel processes over IDLE seconds, and the Tervane clients' threads that
# spent it.
#   raw           the veth pair alone (the ceiling)
#   tervane       two `tervane -service` on TAP devices (MTU 1400), test mediation server in A
#                 (--pair udp), the direct UDP tunnel after the peer key exchange
#   openvpn       OpenVPN 2.6, static key, dev tap, AES-256-CBC + HMAC-SHA1, UDP, no DCO
#   tinc          tinc 1.0, Mode = switch (TAP), its defaults (aes-256-cbc, sha256, MAC 4 bytes)
#   wireguard-go  the Debian wireguard-go (TUN, ChaCha20-Poly1305), configured with wg
#   nebula        the Debian nebula (TUN, MTU 1300, AES-256-GCM), static host map, no lighthouse
# Everything it creates (namespaces, processes, temp dir) is removed on exit; processes are ended by
# pid only. Missing packages are installed with apt-get (openvpn, tinc, wireguard-go,
# wireguard-tools, nebula, iperf3, jq, bc).
#
# Usage:  vpn_compare.sh [RUNS]     (root)  RUNS default 3; 0 sets everything up and measures only the idle CPU
# Env:    DUR=10 (iperf3 seconds)  PINGS=100  LOAD_PINGS=1000  RATE=1G  IDLE=60 (0: no idle phase)
#         MODES="raw tervane openvpn tinc wireguard-go nebula"
#         NSPFX=vc (namespace prefix; the pid is appended)  BUILD=build/default  WARM=3
#         KEEP=1 keeps the temp dir (configurations, logs).  PROFILE=1 adds one more Tervane stream
#         sampled with perf (linux-perf), and prints where each client's time goes; PROFILE_STREAMS
#         ="1 4" samples one such run per count of parallel streams (default 1).
#         CRYPTO_WORKERS=n sets both Tervane clients' CryptoWorkers (unset: the default, which follows
#         the cores).
set -u
# The arguments are checked before anything is installed, built or set up.
usage() { sed -n '/^# Usage:/,/^[^#]/{/^#/s/^# \{0,1\}//p}' "$0"; }
case "${1:-}" in -h | --help) usage; exit 0 ;; esac
bad_use() { echo "vpn_compare.sh: $*" >&2; usage >&2; exit 2; }
[ $# -le 1 ] || bad_use "one argument at most"
[[ ${1:-3} =~ ^[0-9]+$ ]] || bad_use "RUNS must be a whole number: $1"
for v in DUR PINGS LOAD_PINGS IDLE WARM; do
    [[ ${!v:-0} =~ ^[0-9]+$ ]] || bad_use "$v must be a whole number: ${!v}"
done
[[ ${RATE:-1G} =~ ^[0-9]+(\.[0-9]+)?[KMGkmg]?$ ]] || bad_use "RATE must be a rate as iperf3 -b takes it: $RATE"
[[ ${CRYPTO_WORKERS:-1} =~ ^[0-9]+$ ]] || bad_use "CRYPTO_WORKERS must be a whole number: $CRYPTO_WORKERS"
[[ ${PROFILE_STREAMS:-1} =~ ^[0-9\ ]+$ ]] || bad_use "PROFILE_STREAMS must be whole numbers: $PROFILE_STREAMS"
RUNS=${1:-3}
DUR=${DUR:-10}; PINGS=${PINGS:-100}; LOAD_PINGS=${LOAD_PINGS:-1000}; RATE=${RATE:-1G}; IDLE=${IDLE:-60}
MODES=(${MODES:-raw tervane openvpn tinc wireguard-go nebula})
PFX=${NSPFX:-vc}$$
UA=10.99.0.1 UB=10.99.0.2
OA=10.100.0.1 OB=10.100.0.2
ROOT=$(cd "$(dirname "$0")/.." && pwd)
. "$ROOT/bench/common.sh"

[ "$(id -u)" = 0 ] || { echo "must run as root" >&2; exit 1; }
for m in "${MODES[@]}"; do
    case $m in raw | tervane | openvpn | tinc | wireguard-go | nebula) ;; *) echo "unknown mode $m" >&2; exit 2 ;; esac
done
has_mode() { local m; for m in "${MODES[@]}"; do [ "$m" = "$1" ] && return 0; done; return 1; }

# ---------------------------------------------------------------- what it needs
want=()
for t in iperf3:iperf3 jq:jq bc:bc ping:iputils-ping; do command -v ${t%%:*} >/dev/null || want+=(${t#*:}); done
has_mode openvpn && ! command -v openvpn >/dev/null && want+=(openvpn)
has_mode tinc && ! command -v tincd >/dev/null && want+=(tinc)
has_mode wireguard-go && ! command -v wireguard-go >/dev/null && want+=(wireguard-go)
has_mode wireguard-go && ! command -v wg >/dev/null && want+=(wireguard-tools)
has_mode nebula && ! command -v nebula >/dev/null && want+=(nebula)
if ((${#want[@]})); then
    echo "installing ${want[*]}" >&2
    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${want[@]}" >/dev/null ||
        { echo "apt-get install ${want[*]} failed" >&2; exit 1; }
fi
if has_mode tervane && { [ ! -x "$TERVANE" ] || [ ! -x "$MEDIATOR" ]; }; then
    (cd "$ROOT" && cmake --preset default >/dev/null && cmake --build "$BUILD" -j3 --target tervane tervane-mediator >/dev/null) ||
        { echo "build failed" >&2; exit 1; }
fi
for m in "${MODES[@]}"; do
    for s in A B; do
        ip netns list | grep -qw "$PFX${m:0:3}$s" && { echo "namespace $PFX${m:0:3}$s exists; set NSPFX" >&2; exit 1; }
    done
done

W=$(mktemp -d /tmp/vpn_compare.XXXXXX)
PIDS=()
NSS=()
cleanup() {
    local n
    stop_pids "${PIDS[@]}"
    for n in "${NSS[@]}"; do ip netns del "$n" 2>/dev/null; done
    if [ "${KEEP:-0}" = 1 ]; then echo "kept $W" >&2; else rm -rf "$W"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

med() { printf '%s\n' "$@" | sort -g | awk '{v[NR]=$1} END{if(NR) print v[int((NR+1)/2)]; else print "n/a"}'; }
ticks() { local s=0 p t; for p in "$@"; do t=$(awk '{print $14+$15}' /proc/$p/stat 2>/dev/null || echo 0); s=$((s+t)); done; echo $s; }
now() { date +%s.%N; }
sysj() { awk '/^cpu /{print $2+$3+$4+$7+$8, $9}' /proc/stat; }
# Per thread of the given processes: tid, name and CPU ticks; threads_pct turns two such snapshots
# and the seconds between them into "name tid %" for every thread that used at least 5 % of a core.
threads_snap() { local p t; for p in "$@"; do for t in /proc/$p/task/*; do
    echo "${t##*/} $(cat $t/comm 2>/dev/null) $(awk '{print $14+$15}' $t/stat 2>/dev/null)"; done; done; }
threads_pct() { awk -v el="$3" -v hz="$HZ" 'NR==FNR{t0[$1]=$3; next} {p=($3-t0[$1])/hz/el*100; if (p>=5) printf "%s %s %.0f%%  ", $2, $1, p}' "$1" "$2"; }
num() { [[ $1 =~ ^[0-9]+(\.[0-9]+)?$ ]]; }
ratio() { num "${1:-}" && num "${2:-}" && [ "$(echo "$2 > 0" | bc)" = 1 ] &&
    printf '%.2f' "$(echo "$1 / $2" | bc -l)" || echo n/a; }

# Per mode: namespaces, tunnel processes of each side, the address to measure, a description.
declare -A NSA NSB VA VB DST CONF PP
# `ip netns exec` execs (no fork), so $! is the program's own pid.
bg() { local ns=$1; shift; ip netns exec "$ns" "$@" & LAST=$!; PIDS+=($LAST); }

testbed() {
    local m=$1 a=$PFX${1:0:3}A b=$PFX${1:0:3}B
    NSA[$m]=$a NSB[$m]=$b
    ip netns add $a && NSS+=($a) && ip netns add $b && NSS+=($b) || return 1
    ip link add ${PFX}va netns $a type veth peer name ${PFX}vb netns $b || return 1
    ip netns exec $a ip addr add $UA/24 dev ${PFX}va; ip netns exec $b ip addr add $UB/24 dev ${PFX}vb
    ip netns exec $a ip link set lo up; ip netns exec $b ip link set lo up
    ip netns exec $a ip link set ${PFX}va up; ip netns exec $b ip link set ${PFX}vb up
    VA[$m]="" VB[$m]=""
}

setup_raw() {
    DST[raw]=$UB
    CONF[raw]="veth pair, MTU 1500, no tunnel"
}

setup_tervane() {
    local a=${NSA[tervane]} b=${NSB[tervane]} d n ns
    for ns in $a $b; do
        ip netns exec $ns ip tuntap add tervane0 mode tap || return 1
        ip netns exec $ns ip link set tervane0 alias tervane mtu 1400 || return 1
    done
    d=$W/tervane
    mkdir -p $d/srv
    bg $a "$MEDIATOR" --listen $UA --port 12975 --udp-port 12976 --write-key $d/srv --auto-join bench \
        --pair udp --log $d/srv/mediator.log --ready-file $d/srv/ready >$d/srv/stdout 2>&1
    for _ in $(seq 100); do [ -s $d/srv/ready ] && break; sleep 0.1; done
    for n in a b; do
        make_client_folder $d/$n $d/srv "SrvAddr $UA"$'\nSrvPort 12975\nSrvConnMask 1\nDummyTap 0\nTapQueueSize 1000' \
        $'AutoLogin 1\nUpnp 0\nOnlineNet bench'
        [ $n = a ] && ns=$a || ns=$b
        bg $ns env TERVANE_ROOT=$d/$n/root $d/$n/program/tervane -service -config $d/$n/config >$d/$n/stdout 2>&1
        [ $n = a ] && VA[tervane]=$LAST || VB[tervane]=$LAST
    done
    # The server hands out the overlay addresses; wait for them and for the key exchange.
    local src dst
    for _ in $(seq 300); do
        src=$(ip netns exec $a ip -4 -o addr show dev tervane0 | awk '{print $4}' | cut -d/ -f1 | head -1)
        dst=$(ip netns exec $b ip -4 -o addr show dev tervane0 | awk '{print $4}' | cut -d/ -f1 | head -1)
        [ -n "$src" ] && [ -n "$dst" ] && grep -q "pke: .*completed" $d/a/program/tervane.log &&
            grep -q "pke: .*completed" $d/b/program/tervane.log && break
        sleep 0.1
    done
    DST[tervane]=$dst
    CONF[tervane]="tervane -service x2 (CryptoWorkers ${CRYPTO_WORKERS:-default}), TAP tervane0 MTU 1400, test mediator in A (--pair udp), direct UDP after the key exchange"
}

setup_openvpn() {
    local a=${NSA[openvpn]} b=${NSB[openvpn]} d=$W/openvpn
    mkdir -p $d
    openvpn --genkey secret $d/static.key >/dev/null 2>&1
    local common=(--proto udp --dev-type tap --disable-dco --cipher AES-256-CBC --auth SHA1 --verb 3)
    bg $a openvpn "${common[@]}" --dev ovA$$ --local $UA --lport 1194 --remote $UB --rport 1194 \
        --secret $d/static.key 0 --ifconfig $OA 255.255.255.0 >$d/a.log 2>&1
    VA[openvpn]=$LAST
    bg $b openvpn "${common[@]}" --dev ovB$$ --local $UB --lport 1194 --remote $UA --rport 1194 \
        --secret $d/static.key 1 --ifconfig $OB 255.255.255.0 >$d/b.log 2>&1
    VB[openvpn]=$LAST
    DST[openvpn]=$OB
    CONF[openvpn]="openvpn ${common[*]} --secret static.key {0|1}"
}

setup_tinc() {
    local a=${NSA[tinc]} b=${NSB[tinc]} n D IF ADDR OV
    for n in a b; do
        D=$W/tinc/$n
        mkdir -p $D/hosts
        if [ $n = a ]; then IF=tiA$$ ADDR=$UA OV=$OA; else IF=tiB$$ ADDR=$UB OV=$OB; fi
        { echo "Name = $n"; echo "Mode = switch"; echo "Interface = $IF"; echo "AddressFamily = ipv4"
          [ $n = a ] && echo "ConnectTo = b"; } >$D/tinc.conf
        echo "Address = $ADDR" >$D/hosts/$n
        printf '#!/bin/sh\nip link set "$INTERFACE" up\nip addr add %s/24 dev "$INTERFACE"\n' $OV >$D/tinc-up
        chmod +x $D/tinc-up
        tincd -c $D -K 2048 </dev/null >/dev/null 2>&1
    done
    cp $W/tinc/a/hosts/a $W/tinc/b/hosts/a; cp $W/tinc/b/hosts/b $W/tinc/a/hosts/b
    bg $a tincd -c $W/tinc/a -D --pidfile=$W/tinc/a/pid --logfile=$W/tinc/a/log >/dev/null 2>&1
    VA[tinc]=$LAST
    bg $b tincd -c $W/tinc/b -D --pidfile=$W/tinc/b/pid --logfile=$W/tinc/b/log >/dev/null 2>&1
    VB[tinc]=$LAST
    DST[tinc]=$OB
    CONF[tinc]="tinc.conf: Mode = switch, AddressFamily = ipv4, ConnectTo = b; RSA 2048, default cipher and digest"
}

setup_wireguard-go() {
    local a=${NSA[wireguard-go]} b=${NSB[wireguard-go]} d=$W/wg n
    # The interface names are unique: wireguard-go's control sockets live in one global folder.
    local ia=wgA$$ ib=wgB$$
    mkdir -p $d
    for n in a b; do (umask 077; wg genkey >$d/$n.key); wg pubkey <$d/$n.key >$d/$n.pub; done
    bg $a env WG_PROCESS_FOREGROUND=1 wireguard-go -f $ia >$d/a.log 2>&1; VA[wireguard-go]=$LAST
    bg $b env WG_PROCESS_FOREGROUND=1 wireguard-go -f $ib >$d/b.log 2>&1; VB[wireguard-go]=$LAST
    for _ in $(seq 50); do [ -S /var/run/wireguard/$ia.sock ] && [ -S /var/run/wireguard/$ib.sock ] && break; sleep 0.1; done
    ip netns exec $a wg set $ia listen-port 51820 private-key $d/a.key peer "$(cat $d/b.pub)" endpoint $UB:51820 allowed-ips $OB/32
    ip netns exec $b wg set $ib listen-port 51820 private-key $d/b.key peer "$(cat $d/a.pub)" endpoint $UA:51820 allowed-ips $OA/32
    ip netns exec $a ip addr add $OA/24 dev $ia; ip netns exec $a ip link set $ia up
    ip netns exec $b ip addr add $OB/24 dev $ib; ip netns exec $b ip link set $ib up
    DST[wireguard-go]=$OB
    CONF[wireguard-go]="wireguard-go $(wireguard-go --version 2>/dev/null | head -1 | awk '{print $NF}'), wg set: listen-port, private-key, peer, endpoint, allowed-ips /32; MTU 1420"
}

setup_nebula() {
    local a=${NSA[nebula]} b=${NSB[nebula]} d=$W/nebula n IF ADDR OV PEER_OV PEER_U
    mkdir -p $d
    (cd $d && nebula-cert ca -name bench -duration 48h >/dev/null 2>&1) || return 1
    for n in a b; do
        if [ $n = a ]; then IF=neA$$ ADDR=$UA OV=$OA PEER_OV=$OB PEER_U=$UB
        else IF=neB$$ ADDR=$UB OV=$OB PEER_OV=$OA PEER_U=$UA; fi
        (cd $d && nebula-cert sign -name $n -ip $OV/24 -ca-crt ca.crt -ca-key ca.key \
            -out-crt $n.crt -out-key $n.key >/dev/null 2>&1) || return 1
        cat >$d/$n.yml <<NEB
pki: {ca: $d/ca.crt, cert: $d/$n.crt, key: $d/$n.key}
static_host_map: {"$PEER_OV": ["$PEER_U:4242"]}
lighthouse: {am_lighthouse: false, interval: 60, hosts: []}
listen: {host: $ADDR, port: 4242, read_buffer: 10485760, write_buffer: 10485760}
punchy: {punch: false}
cipher: aes
tun: {disabled: false, dev: $IF, drop_local_broadcast: false, drop_multicast: false, tx_queue: 5000, mtu: 1300}
logging: {level: info, format: text}
firewall:
  outbound: [{port: any, proto: any, host: any}]
  inbound: [{port: any, proto: any, host: any}]
NEB
    done
    bg $a nebula -config $d/a.yml >$d/a.log 2>&1; VA[nebula]=$LAST
    bg $b nebula -config $d/b.yml >$d/b.log 2>&1; VB[nebula]=$LAST
    DST[nebula]=$OB
    CONF[nebula]="nebula $(nebula -version 2>/dev/null | awk '{print $NF}'): static_host_map, no lighthouse, no punching, cipher aes (AES-256-GCM), tun MTU 1300, tx_queue 5000, 10 MB socket buffers"
}

# ---------------------------------------------------------------- set every contender up
ACTIVE=()
for m in "${MODES[@]}"; do
    testbed $m || { echo "$m: testbed failed" >&2; exit 1; }
    setup_$m
    up=0
    for _ in $(seq 60); do
        [ -n "${DST[$m]}" ] && ip netns exec ${NSA[$m]} ping -c1 -W1 ${DST[$m]} >/dev/null 2>&1 && { up=1; break; }
        sleep 0.5
    done
    if [ $up != 1 ]; then
        echo "$m: tunnel did not come up; its logs:" >&2
        for f in $(find $W/$m -name '*log*' -type f 2>/dev/null); do echo "== $f" >&2; tail -20 $f >&2; done
        exit 1
    fi
    bg ${NSB[$m]} iperf3 -s -B ${DST[$m]} >$W/iperf_$m.log 2>&1
    ACTIVE+=($m)
    echo "$m: up (${CONF[$m]})" >&2
done
sleep ${WARM:-3}
for m in "${ACTIVE[@]}"; do ip netns exec ${NSA[$m]} iperf3 -c ${DST[$m]} -t 2 >/dev/null 2>&1; done

# ---------------------------------------------------------------- measure, in turns
# Ping under load: one TCP stream from A for the whole ping series, LOAD_PINGS pings at 10 ms next to
# it; prints the median and the 99th percentile in ms and the pings lost. A lost ping ranks above
# every answer, so a percentile that lands on one reads "lost".
load_ping() {
    local ns=$1 dst=$2 out=$3 ip
    ip netns exec $ns iperf3 -c $dst -t $((LOAD_PINGS / 100 + 4)) >/dev/null 2>&1 &
    ip=$!
    PIDS+=($ip)
    sleep 1.5
    ip netns exec $ns ping -n -c $LOAD_PINGS -i 0.01 -W 2 $dst >$out 2>&1
    wait $ip 2>/dev/null
    sed -n 's/.* time=\([0-9.]*\) ms.*/\1/p' $out | sort -g |
        awk -v n=$LOAD_PINGS 'function at(q,  k) { k = int(q * n + 0.999999); if (k < 1) k = 1;
                                                   return k <= NR ? v[k] : "lost" }
                              { v[NR] = $1 } END { print at(0.5), at(0.99), n - NR }'
}
# One iperf3 run of contender $m (run $r) from namespace $a to $dst, with the given options: J is
# its JSON, EL its seconds and BUSY the machine's busy cores meanwhile; for Tervane, each client
# thread's CPU goes to stderr.
iperf_measured() {
    local what=$1 s0 s1 w0 w1
    shift
    [ $m = tervane ] && threads_snap ${VA[$m]} ${VB[$m]} >$W/thr0
    read -r s0 _ < <(sysj); w0=$(now)
    J=$(ip netns exec $a iperf3 -c $dst -t $DUR "$@" -J 2>/dev/null)
    w1=$(now); read -r s1 _ < <(sysj)
    EL=$(echo "$w1 - $w0" | bc -l)
    BUSY=$(echo "($s1 - $s0) / $HZ / $EL" | bc -l | xargs printf '%.2f')
    if [ $m = tervane ]; then
        threads_snap ${VA[$m]} ${VB[$m]} >$W/thr1
        echo "run $r tervane threads, $what: $(threads_pct $W/thr0 $W/thr1 $EL)" >&2
    fi
}
declare -A SB4 T1 T4 PMIN PAVG CA CB SB RT LMED L99 LLOST RR CPG
for m in "${ACTIVE[@]}"; do
    T1[$m]="" T4[$m]="" PMIN[$m]="" PAVG[$m]="" CA[$m]="" CB[$m]="" SB[$m]="" SB4[$m]="" RT[$m]=""
    LMED[$m]="" L99[$m]="" LLOST[$m]="" RR[$m]="" CPG[$m]=""
done
LOAD0=$(cut -d' ' -f1-3 /proc/loadavg)
for r in $(seq $RUNS); do
    for m in "${ACTIVE[@]}"; do
        a=${NSA[$m]} dst=${DST[$m]}
        ta0=$(ticks ${VA[$m]}); tb0=$(ticks ${VB[$m]})
        iperf_measured "1 stream"
        ta1=$(ticks ${VA[$m]}); tb1=$(ticks ${VB[$m]})
        j=$J el=$EL sb=$BUSY
        t1=$(echo "$j" | jq -r '.end.sum_received.bits_per_second/1e6 | .*10|floor/10' 2>/dev/null)
        rt=$(echo "$j" | jq -r '.end.sum_sent.retransmits // 0' 2>/dev/null)
        ca=- cb=-
        if [ -n "${VA[$m]}" ]; then
            ca=$(echo "($ta1-$ta0)/$HZ/$el*100" | bc -l | xargs printf '%.0f')
            cb=$(echo "($tb1-$tb0)/$HZ/$el*100" | bc -l | xargs printf '%.0f')
        fi
        iperf_measured "4 streams" -P 4
        j=$J sb4=$BUSY
        t4=$(echo "$j" | jq -r '.end.sum_received.bits_per_second/1e6 | .*10|floor/10' 2>/dev/null)
        read -r pmin pavg < <(ip netns exec $a ping -q -c $PINGS -i 0.01 $dst | awk -F'[/ =]+' '/^rtt/{print $6, $7}')
        read -r lmed l99 llost < <(load_ping $a $dst $W/loadping_${m}_$r.txt)
        # The same offered rate for everyone: CPU seconds of both tunnel processes per Gbit received.
        ta0=$(ticks ${VA[$m]}); tb0=$(ticks ${VB[$m]})
        j=$(ip netns exec $a iperf3 -c $dst -t $DUR -b $RATE -J 2>/dev/null)
        ta1=$(ticks ${VA[$m]}); tb1=$(ticks ${VB[$m]})
        rr=$(echo "$j" | jq -r '.end.sum_received.bits_per_second/1e6 | .*10|floor/10' 2>/dev/null)
        gbit=$(echo "$j" | jq -r '.end.sum_received.bytes * 8 / 1e9' 2>/dev/null)
        cpg=-
        [ -n "${VA[$m]}" ] && [ -n "$gbit" ] && [ "$(echo "$gbit > 0" | bc)" = 1 ] &&
            cpg=$(printf '%.3f' "$(echo "($ta1 - $ta0 + $tb1 - $tb0) / $HZ / $gbit" | bc -l)")
        T1[$m]+="${t1:-n/a} " T4[$m]+="${t4:-n/a} " PMIN[$m]+="${pmin:-n/a} " PAVG[$m]+="${pavg:-n/a} "
        CA[$m]+="$ca " CB[$m]+="$cb " SB[$m]+="$sb " SB4[$m]+="$sb4 " RT[$m]+="${rt:-n/a} "
        LMED[$m]+="${lmed:-n/a} " L99[$m]+="${l99:-n/a} " LLOST[$m]+="${llost:-n/a} " RR[$m]+="${rr:-n/a} " CPG[$m]+="$cpg "
        printf 'run %s %-12s 1 stream %8s Mbit/s (retr %s)  4 streams %8s Mbit/s  ping min/avg %s/%s ms  cpu A/B %s/%s %%  busy cores %s / %s  loaded ping med/p99 %s/%s ms (lost %s)  at %s: %s Mbit/s, %s CPU s/Gbit\n' \
            $r $m "$t1" "$rt" "$t4" "$pmin" "$pavg" $ca $cb $sb $sb4 "$lmed" "$l99" "$llost" $RATE "$rr" "$cpg" >&2
    done
done

# ---------------------------------------------------------------- idle
# Every tunnel up, no traffic: CPU seconds of each contender's tunnel processes over IDLE seconds,
# from the run time the scheduler kept for every thread (nanoseconds, /proc/PID/task/*/schedstat).
runtime_ns() { local p; for p in "$@"; do cat /proc/$p/task/*/schedstat 2>/dev/null; done | awk '{s += $1} END {printf "%.0f\n", s}'; }
declare -A IDL
if [ "$IDLE" -gt 0 ]; then
    declare -A I0 TH0
    for m in "${ACTIVE[@]}"; do [ -n "${VA[$m]}" ] && I0[$m]=$(runtime_ns ${VA[$m]} ${VB[$m]}); done
    if [ -n "${VA[tervane]:-}" ]; then
        for t in /proc/${VA[tervane]}/task/* /proc/${VB[tervane]}/task/*; do
            TH0[$t]=$(cut -d' ' -f1 $t/schedstat 2>/dev/null)
        done
    fi
    sleep "$IDLE"
    for m in "${ACTIVE[@]}"; do
        [ -n "${VA[$m]}" ] && IDL[$m]=$(printf '%.3f' "$(echo "($(runtime_ns ${VA[$m]} ${VB[$m]}) - ${I0[$m]}) / 1000000000" | bc -l)")
    done
fi

# ---------------------------------------------------------------- table
declare -A M1 M4 MAVG MMIN MCPG
echo
echo "vpn_compare: $RUNS runs x ${DUR}s iperf3, $PINGS pings at 10 ms, $LOAD_PINGS pings at 10 ms under one stream, CPU at iperf3 -b $RATE; medians. $(nproc) cores; load before $LOAD0, after $(cut -d' ' -f1-3 /proc/loadavg)"
printf '| %-12s | %9s | %9s | %13s | %19s | %11s | %10s | %16s | %9s |\n' mode "1 stream" "4 streams" "ping avg/min" "ping under load" "CPU % A / B" "busy cores" "at -b $RATE" "idle CPU"
printf '| %-12s | %9s | %9s | %13s | %19s | %11s | %10s | %16s | %9s |\n' "" "Mbit/s" "Mbit/s" "ms" "median / p99 ms" "(1 stream)" "1 / 4 str." "Mbit/s, CPU s/Gbit" "s in ${IDLE}s"
echo "|--------------|-----------|-----------|---------------|---------------------|-------------|------------|------------------|-----------|"
for m in "${ACTIVE[@]}"; do
    M1[$m]=$(med ${T1[$m]}) M4[$m]=$(med ${T4[$m]}) MAVG[$m]=$(med ${PAVG[$m]}) MMIN[$m]=$(med ${PMIN[$m]})
    cpu=- MCPG[$m]=-
    [ -n "${VA[$m]}" ] && cpu="$(med ${CA[$m]}) / $(med ${CB[$m]})" && MCPG[$m]=$(med ${CPG[$m]})
    printf '| %-12s | %9s | %9s | %13s | %19s | %11s | %10s | %16s | %9s |\n' $m "${M1[$m]}" "${M4[$m]}" \
        "${MAVG[$m]} / ${MMIN[$m]}" "$(med ${LMED[$m]}) / $(med ${L99[$m]})" "$cpu" "$(med ${SB[$m]}) / $(med ${SB4[$m]})" \
        "$(med ${RR[$m]}), ${MCPG[$m]}" "${IDL[$m]:--}"
done
echo
for m in "${ACTIVE[@]}"; do
    echo "$m runs: 1 stream ${T1[$m]}(retransmits ${RT[$m]}) 4 streams ${T4[$m]}ping avg ${PAVG[$m]}; under load median ${LMED[$m]}p99 ${L99[$m]}lost ${LLOST[$m]}; at -b $RATE ${RR[$m]}Mbit/s ${CPG[$m]}CPU s/Gbit"
done
echo
# Datagrams the receiving side's kernel dropped because a UDP socket's buffer was full (whole run).
for m in "${ACTIVE[@]}"; do
    echo "$m: receiver UdpRcvbufErrors $(ip netns exec ${NSB[$m]} nstat -az UdpRcvbufErrors 2>/dev/null | awk '/UdpRcvbufErrors/{print $2}')"
done
echo
for o in wireguard-go nebula openvpn tinc raw; do
    [ -n "${M1[tervane]:-}" ] && [ -n "${M1[$o]:-}" ] || continue
    echo "tervane / $o: 1 stream $(ratio ${M1[tervane]} ${M1[$o]})  4 streams $(ratio ${M4[tervane]} ${M4[$o]})  ping avg $(ratio ${MAVG[tervane]} ${MAVG[$o]})  CPU s/Gbit at -b $RATE $(ratio ${MCPG[tervane]} ${MCPG[$o]})"
done
# What a saturated tunnel costs the whole machine (both ends, iperf3 and the kernel): busy cores
# per Gbit/s. Both ends share these cores: more streams can add throughput only while cores are
# idle at this cost, so all the cores busy at the one-stream cost is the ceiling.
echo
gbit() { num "${1:-}" && printf '%.4f' "$(echo "$1 / 1000" | bc -l)"; }
for m in "${ACTIVE[@]}"; do
    sb=$(med ${SB[$m]}) most=""
    num "${M1[$m]}" && num "$sb" && [ "$(echo "$sb > 0" | bc)" = 1 ] &&
        most=$(printf '; at that cost all %d cores carry at most %.0f Mbit/s (%.2fx one stream)' "$(nproc)" \
            "$(echo "${M1[$m]} * $(nproc) / $sb" | bc -l)" "$(echo "$(nproc) / $sb" | bc -l)")
    echo "$m: busy cores per Gbit/s, 1 / 4 streams: $(ratio "$sb" "$(gbit "${M1[$m]}")") / $(ratio "$(med ${SB4[$m]})" "$(gbit "${M4[$m]}")")$most"
done
# Where an idle Tervane client's time went: the threads that ran at all, by name.
if [ "$IDLE" -gt 0 ] && [ -n "${VA[tervane]:-}" ]; then
    echo
    echo "tervane idle ${IDLE}s, CPU ms per thread (threads with any):"
    for t in /proc/${VA[tervane]}/task/* /proc/${VB[tervane]}/task/*; do
        n1=$(cut -d' ' -f1 $t/schedstat 2>/dev/null) || continue
        d=$(((n1 - ${TH0[$t]:-0}) / 1000000))
        [ $d -gt 0 ] && printf '  %s %-16s %6d ms\n' "${t#/proc/}" "$(cat $t/comm)" $d
    done
fi

# ---------------------------------------------------------------- where Tervane's time goes
# PROFILE=1: one more single stream with perf sampling both clients (all their threads, with call
# chains); the hottest functions of the sender and of the receiver, by their own samples.
if [ "${PROFILE:-0}" = 1 ] && ! command -v perf >/dev/null; then
    echo "PROFILE=1: perf is not installed (Debian package linux-perf)" >&2
elif [ "${PROFILE:-0}" = 1 ] && [ -n "${VA[tervane]:-}" ]; then
  for n in ${PROFILE_STREAMS:-1}; do
    for s in A B; do
        [ $s = A ] && p=${VA[tervane]} || p=${VB[tervane]}
        perf record -q -F 997 -g -p $p -o $W/perf$s$n.data >/dev/null 2>&1 &
        PP[$s]=$!
        PIDS+=(${PP[$s]})
    done
    sleep 0.5
    ip netns exec ${NSA[tervane]} iperf3 -c ${DST[tervane]} -t $DUR -P $n >/dev/null 2>&1
    for s in A B; do kill -INT ${PP[$s]}; done
    for s in A B; do wait ${PP[$s]} 2>/dev/null; done
    for s in A B; do
        echo
        [ $s = A ] && echo "profile of the sender (A), $n stream(s), own samples:" ||
            echo "profile of the receiver (B), $n stream(s), own samples:"
        perf report -i $W/perf$s$n.data --no-children --sort dso,sym --stdio -g none --percent-limit 1.5 2>/dev/null |
            grep -E '^ +[0-9]' | head -${PROFILE_TOP:-25}
    done
  done
fi
