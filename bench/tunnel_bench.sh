#!/usr/bin/env bash
# tunnel_bench.sh - throughput, latency and CPU of a Tervane tunnel between two network namespaces
# joined by a veth pair (the topology of the shared VPN bench: underlay 10.99.0.1/.2). The test
# mediation server runs in namespace A on the underlay; each namespace has a Tervane client on its
# own TAP device (tervane0, MTU 1400). The tunnel is the direct UDP one, after the key exchange.
# Everything it creates (namespaces, processes, temp dir) is removed on exit; processes are ended
# by pid only.
#
# Usage:  tunnel_bench.sh [RUNS]        (root)  RUNS: repetitions of every figure (default 3, median)
#         COMPARE=1 tunnel_bench.sh [RUNS] also runs the shared bench (VPNBENCH, default
#         ../shared/bench/vpnbench.sh beside the checkout) for raw, openvpn and tinc on the same testbed shape,
#         installing the openvpn and tinc packages first when they are missing.
# Env:    DUR=10 (iperf3 seconds)  PINGS=100  NSPFX=tb (namespace prefix)  BUILD=build/default
#         CRYPTO_WORKERS=n sets both clients' CryptoWorkers (unset: the default, which follows
#         the cores)
#         KEEP=1 keeps the temp dir (logs, configurations).
# Needs:  iproute2, iperf3, iputils-ping, jq, bc (scripts/deps installs them), and a build of
#         tervane and tervane-mediator (the script builds them when missing).
set -u
RUNS=${1:-3}
DUR=${DUR:-10}; PINGS=${PINGS:-100}; PFX=${NSPFX:-tb}
NSA=${PFX}A NSB=${PFX}B
UA=10.99.0.1 UB=10.99.0.2
ROOT=$(cd "$(dirname "$0")/.." && pwd)
. "$ROOT/bench/common.sh"

[ "$(id -u)" = 0 ] || { echo "must run as root" >&2; exit 1; }
for t in iperf3 jq bc ping; do command -v $t >/dev/null || { echo "missing $t (run scripts/deps)" >&2; exit 1; }; done
if [ ! -x "$TERVANE" ] || [ ! -x "$MEDIATOR" ]; then
    (cd "$ROOT" && cmake --preset default >/dev/null && cmake --build "$BUILD" -j4 --target tervane tervane-mediator >/dev/null) ||
        { echo "build failed" >&2; exit 1; }
fi
for ns in $NSA $NSB; do
    ip netns list | grep -qw "$ns" && { echo "namespace $ns already exists; set NSPFX" >&2; exit 1; }
done

W=$(mktemp -d /tmp/tunnel_bench.XXXXXX)
PIDS=()
VPN_A=() VPN_B=()
trap testbed_down EXIT
trap 'exit 130' INT TERM

med() { printf '%s\n' "$@" | sort -g | awk '{v[NR]=$1} END{if(NR) print v[int((NR+1)/2)]; else print "n/a"}'; }
ticks() { local s=0 p t; for p in "$@"; do t=$(awk '{print $14+$15}' /proc/$p/stat 2>/dev/null || echo 0); s=$((s+t)); done; echo $s; }
now() { date +%s.%N; }
sysj() { awk '/^cpu /{print $2+$3+$4+$7+$8, $9}' /proc/stat; }

# ---------------------------------------------------------------- testbed
testbed_up || exit 1

bg_b iperf3 -s -B "$DST" >$W/iperf_srv.log 2>&1
sleep ${WARM:-3}
a iperf3 -c "$DST" -t 2 >/dev/null 2>&1

IFMTU=$(a cat /sys/class/net/tervane0/mtu)
reasm() { b awk '/^Ip:/{if(!h){for(i=1;i<=NF;i++)n[i]=$i;h=1}else{for(i=1;i<=NF;i++)if(n[i]=="ReasmReqds")print $i}}' /proc/net/snmp; }
T1=() T4=() R1=() PMIN=() PAVG=() CA=() CB=() SB=() ST=()
R0=$(reasm)
for r in $(seq $RUNS); do
    ta0=$(ticks "${VPN_A[@]}"); tb0=$(ticks "${VPN_B[@]}")
    read -r sb0 st0 < <(sysj); w0=$(now)
    j=$(a iperf3 -c "$DST" -t $DUR -J 2>/dev/null)
    w1=$(now); read -r sb1 st1 < <(sysj)
    ta1=$(ticks "${VPN_A[@]}"); tb1=$(ticks "${VPN_B[@]}")
    el=$(echo "$w1 - $w0" | bc -l)
    T1+=($(echo "$j" | jq -r '.end.sum_received.bits_per_second/1e6 | .*10|floor/10'))
    R1+=($(echo "$j" | jq -r '.end.sum_sent.retransmits // 0'))
    CA+=($(echo "($ta1-$ta0)/$HZ/$el*100" | bc -l | xargs printf '%.0f'))
    CB+=($(echo "($tb1-$tb0)/$HZ/$el*100" | bc -l | xargs printf '%.0f'))
    SB+=($(echo "($sb1-$sb0)/$HZ/$el" | bc -l | xargs printf '%.2f'))
    ST+=($(echo "($st1-$st0)/$HZ/$el" | bc -l | xargs printf '%.2f'))
    j=$(a iperf3 -c "$DST" -t $DUR -P 4 -J 2>/dev/null)
    T4+=($(echo "$j" | jq -r '.end.sum_received.bits_per_second/1e6 | .*10|floor/10'))
    read -r pmin pavg < <(a ping -q -c $PINGS -i 0.01 "$DST" | awk -F'[/ =]+' '/^rtt/{print $6, $7}')
    PMIN+=($pmin); PAVG+=($pavg)
    echo "run $r: iperf1=${T1[-1]} Mbit/s (retr ${R1[-1]})  iperfP4=${T4[-1]} Mbit/s  ping min/avg=${pmin}/${pavg} ms  cpuA=${CA[-1]}% cpuB=${CB[-1]}%  sysbusy=${SB[-1]} cores steal=${ST[-1]}" >&2
done
R9=$(reasm)

echo "mode:        tervane"
echo "config:      tervane -service x2 (TAP tervane0, MTU 1400), test mediator in $NSA (--pair udp), direct UDP after the key exchange"
echo "if MTU:      $IFMTU   outer IP reassemblies in ns B during runs: $((R9-R0))"
echo "iperf1 runs: ${T1[*]}   median $(med "${T1[@]}") Mbit/s   (retransmits ${R1[*]})"
echo "iperfP4 runs:${T4[*]}   median $(med "${T4[@]}") Mbit/s"
echo "ping runs:   min ${PMIN[*]} / avg ${PAVG[*]}   median min $(med "${PMIN[@]}") avg $(med "${PAVG[@]}") ms"
echo "cpu% (single-stream iperf, client process, 100 = one core): sender(A) ${CA[*]} median $(med "${CA[@]}"); receiver(B) ${CB[*]} median $(med "${CB[@]}")"
echo "system busy cores during single stream: ${SB[*]} (steal ${ST[*]})"
echo "ROW | tervane | $(med "${T1[@]}") | $(med "${T4[@]}") | $(med "${PAVG[@]}") / $(med "${PMIN[@]}") | $(med "${CA[@]}") / $(med "${CB[@]}") | $(med "${SB[@]}") |"

if [ "${COMPARE:-0}" = 1 ]; then
    testbed_down
    trap - EXIT
    VPNBENCH=${VPNBENCH:-$ROOT/../shared/bench/vpnbench.sh}
    missing=()
    command -v openvpn >/dev/null || missing+=(openvpn)
    command -v tincd >/dev/null || missing+=(tinc)
    if ((${#missing[@]})); then
        apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
    fi
    for m in raw openvpn tinc; do
        DUR=$DUR PINGS=$PINGS NSPFX=${PFX}c bash "$VPNBENCH" $m "$RUNS" 2>/dev/null | grep '^ROW'
    done
fi
