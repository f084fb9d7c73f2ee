#!/usr/bin/env bash
# spi_flood_bench.sh - ping loss through a Tervane tunnel while client B is flooded with datagrams
# that carry the server's SPI (the SPI travels in clear in every server datagram, so anyone on the
# path learns it). The testbed of tunnel_bench.sh: namespaces A and B on a veth pair (underlay
# 10.99.0.1/.2), the test mediation server in A (UDP port 12976, a fixed SPI), a client in each.
# A pings B through the tunnel (PINGS pings, 20 a second) under each flood in turn:
#   none     no flood (the baseline)
#   other    from another address on the underlay (10.99.0.3), to every UDP port of client B
#   spoofed  from the server's own address and UDP port (a raw socket), to every UDP port of B
# Each flood sends as fast as FLOODERS Python processes can for the whole ping run. Prints one line
# per flood: ping loss, the flood's rate, and client B's CPU.
# Everything it creates (namespaces, processes, temp dir) is removed on exit; processes are ended by
# pid only.
#
# Usage:  spi_flood_bench.sh [RUNS]      (root)  RUNS: repetitions of each flood (default 1)
# Env:    PINGS=200  NSPFX=sf (namespace prefix)  BUILD=build/default  KEEP=1 keeps the temp dir
#         FLOODS="none other spoofed"  FLOODERS=4 (sending processes per flood)
#         SIZE=1400 (bytes of each flood datagram)
set -u
RUNS=${1:-1}
PINGS=${PINGS:-200}; PFX=${NSPFX:-sf}$$
FLOODS=(${FLOODS:-none other spoofed}); FLOODERS=${FLOODERS:-4}; SIZE=${SIZE:-1400}
NSA=${PFX}A NSB=${PFX}B
UA=10.99.0.1 UB=10.99.0.2 UX=10.99.0.3
SPI=0x5a17c0de
ROOT=$(cd "$(dirname "$0")/.." && pwd)
. "$ROOT/bench/common.sh"

[ "$(id -u)" = 0 ] || { echo "must run as root" >&2; exit 1; }
# The system's interpreter itself: a version manager's wrapper takes seconds to start on a busy
# machine.
PY=$(command -v /usr/bin/python3 || command -v python3)
for t in $PY ping ss bc; do command -v $t >/dev/null || { echo "missing $t (run scripts/deps)" >&2; exit 1; }; done
[ -x "$TERVANE" ] && [ -x "$MEDIATOR" ] || { echo "build tervane and tervane-mediator first ($BUILD)" >&2; exit 1; }

W=$(mktemp -d /tmp/spi_flood.XXXXXX)
PIDS=()
trap testbed_down EXIT
trap 'exit 130' INT TERM

ticks() { awk '{print $14+$15}' /proc/$1/stat 2>/dev/null || echo 0; }

# ---------------------------------------------------------------- testbed
VPN_A=() VPN_B=()
testbed_up --server-spi $((SPI)) || exit 1
a ip addr add $UX/24 dev ${PFX}vA
# Client B's UDP ports on the underlay: the flood goes to each in turn.
PORTS=$(b ss -uanpH | awk -v p="pid=${VPN_B[0]}," 'index($0, p) {n=split($4, x, ":"); print x[n]}' | sort -u | tr '\n' ' ')
[ -n "$PORTS" ] || { echo "client B has no UDP socket" >&2; exit 1; }

# The flooder: datagrams of SIZE bytes (the SPI, a sequence word, random bytes), until killed; writes the count
# of datagrams sent to its file every second.
cat >$W/flood.py <<'PY'
import os, socket, struct, sys, time
kind, dst, ports, spi, out = sys.argv[1], sys.argv[2], [int(p) for p in sys.argv[3].split()], int(sys.argv[4], 0), sys.argv[5]
size = int(sys.argv[6])
body = lambda seq: struct.pack('>II', spi, seq) + os.urandom(size - 8)
if kind == 'spoofed':
    s = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
    src = socket.inet_aton('10.99.0.1')
    def send(port, data):
        udp = struct.pack('>HHHH', 12976, port, 8 + len(data), 0) + data
        ip = struct.pack('>BBHHHBBH4s4s', 0x45, 0, 20 + len(udp), 0, 0, 64, 17, 0, src, socket.inet_aton(dst))
        s.sendto(ip + udp, (dst, 0))
else:
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(('10.99.0.3', 0))
    def send(port, data):
        s.sendto(data, (dst, port))
n, seq, last = 0, 1, 0
pre = [body(i) for i in range(256)]
while True:
    for p in ports:
        try:
            send(p, pre[seq & 255])
            n += 1
        except OSError:
            pass
        seq += 1
    if n % 1024 == 0 and time.time() - last >= 1:
        last = time.time()
        with open(out, 'w') as f:
            f.write('%d\n' % n)
PY

for r in $(seq $RUNS); do
    for f in "${FLOODS[@]}"; do
        fp=()
        rm -f $W/flood.count.*
        if [ "$f" != none ]; then
            for i in $(seq $FLOODERS); do
                bg_a $PY $W/flood.py $f "$UB" "$PORTS" $SPI $W/flood.count.$i $SIZE
                fp+=($LAST)
            done
            # Each flooder writes its count once it sends.
            for _ in $(seq 200); do [ "$(ls $W/flood.count.* 2>/dev/null | wc -l)" -ge $FLOODERS ] && break; sleep 0.1; done
        fi
        tb0=$(ticks ${VPN_B[0]}); t0=$(date +%s.%N)
        out=$(a ping -q -c $PINGS -i 0.05 -W 1 "$DST" 2>&1)
        t1=$(date +%s.%N); tb1=$(ticks ${VPN_B[0]})
        sent=$(cat $W/flood.count.* 2>/dev/null | awk '{s+=$1} END{printf "%d", s}')
        for p in "${fp[@]}"; do stop_pid $p; done
        el=$(echo "$t1 - $t0" | bc -l)
        loss=$(echo "$out" | grep -o '[0-9.]*% packet loss' | cut -d% -f1)
        rate=$(echo "$sent / ($el + 1)" | bc -l | xargs printf '%.0f')
        cpu=$(echo "($tb1-$tb0)/$HZ/$el*100" | bc -l | xargs printf '%.0f')
        echo "run $r flood $f: ping loss ${loss}% of $PINGS; flood about $rate datagrams/s of $SIZE bytes to ports $PORTS; client B cpu ${cpu}%"
    done
done
echo "client B's lines about the flood:"
grep -E "srv spi|cant decrypt \(srv\)" $W/b/program/tervane.log | sed 's/^/  /' | tail -6
