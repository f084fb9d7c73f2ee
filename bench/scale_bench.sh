#!/usr/bin/env bash
# scale_bench.sh - how the control plane grows with the size of one network: N Tervane clients
# (separate `tervane -service` processes, null adapter) and the test mediation server, all on the
# loopback of one network namespace, every client auto-joined to the same network and paired with
# every other (--pair udp). Measures the time until every pair has completed its key exchange,
# memory per peer, server-link and peer-to-peer bytes per client (the latter also without the
# keepalives, which cost time rather than keying), the CPU of the server and of the
# clients, the repeats of the burst (first key-exchange messages sent again, reliable items that
# arrived twice) and the idle state; then one client leaves (SIGTERM, it logs out) and comes back,
# and the time until it is keyed with everyone again. Not a test: it prints figures, one block per
# size, then a table (with memory per peer and bytes and repeats per pair) and the growth of the
# per-client figures against the number of peers.
# Separate processes, each with its own configuration, program folder and TERVANE_ROOT as a real
# installation has: the engine's two loops belong to the process, and only a process of its own
# gives one client's CPU, memory and server-link bytes honestly.
# Everything it creates (namespace, processes, temp dir) is removed on exit; processes are ended by
# pid only.
#
# Usage:  scale_bench.sh [N...]          (root)  sizes, default 10 25 50
# Env:    REPEAT=1 (runs of every size; the table shows medians)  BUILD=build/default
#         NSPFX=sb (namespace prefix; the pid is appended)  KEEP=1 keeps the temp dir (logs,
#         configurations)  LIMIT=300 seconds allowed for each keying phase  SETTLE=5 seconds after
#         keying before the idle phase  STEADY=30 seconds of idle state measured (two keepalive
#         intervals)  LEAVE_WAIT=5 seconds between the client's exit and its return
#         SERVER_NICE=0 (a negative value runs the test server at that higher priority, as a server
#         on a machine of its own would be: at the default it is one process among N clients on the
#         same cores, and its answers, public keys among them, wait for its share of them)
# Needs:  iproute2, nftables (byte counters), bc; a build of tervane and tervane-mediator.
set -u
SIZES=("$@")
[ ${#SIZES[@]} -eq 0 ] && SIZES=(10 25 50)
PFX=${NSPFX:-sb}$$
NS=${PFX}
LIMIT=${LIMIT:-300}
SETTLE=${SETTLE:-5}
STEADY=${STEADY:-30}
LEAVE_WAIT=${LEAVE_WAIT:-5}
REPEAT=${REPEAT:-1}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
. "$ROOT/bench/common.sh"
SRV_PORT=12975 SRV_UDP=12976

[ "$(id -u)" = 0 ] || { echo "must run as root" >&2; exit 1; }
for t in nft ss bc; do command -v $t >/dev/null || { echo "missing $t (run scripts/deps)" >&2; exit 1; }; done
for b in "$TERVANE" "$MEDIATOR"; do [ -x "$b" ] || { echo "$b is not built" >&2; exit 1; }; done
ip netns list | grep -qw "$NS" && { echo "namespace $NS already exists; set NSPFX" >&2; exit 1; }

TOP=$(mktemp -d /tmp/scale_bench.XXXXXX)
W=$TOP
PIDS=()
teardown() {
    stop_pids "${PIDS[@]}"
    PIDS=()
    ip netns del "$NS" 2>/dev/null
}
cleanup() {
    teardown
    if [ "${KEEP:-0}" = 1 ]; then echo "kept $TOP" >&2; else rm -rf "$TOP"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

now() { date +%s.%N; }
ticks() { local s=0 p t; for p in "$@"; do t=$(awk '{print $14+$15}' /proc/$p/stat 2>/dev/null || echo 0); s=$((s+t)); done; echo $s; }
# Anonymous resident memory (heap, stacks) in KiB: what a client's own tables cost.
anon_kb() { awk '/^RssAnon:/{print $2}' /proc/$1/status 2>/dev/null || echo 0; }
med() { printf '%s\n' "$@" | sort -g | awk '{v[NR]=$1} END{if(NR) print v[int((NR+1)/2)]; else print "n/a"}'; }
max() { printf '%s\n' "$@" | sort -g | tail -1; }
f1() { printf '%.1f' "$(echo "$1" | bc -l)"; }
f2() { printf '%.2f' "$(echo "$1" | bc -l)"; }
# Seconds of the day of a log line's time (day of month, hh:mm:ss.mmm).
lsec() { awk '{split($2,t,":"); printf "%.3f\n", $1*86400 + t[1]*3600 + t[2]*60 + t[3]}'; }
# From the clients' logs: the median and the longest time from a client's start to its address
# discovery (logged in, ready to be paired), from the last discovery to the last completed
# exchange (the keying itself, once every client is there), and from the first client's start to
# the last completed exchange (all keyed; the log times, not when this script's polling saw it).
phases() {
    local i f lg=() last_disc=0 last_done=0 first=0 a b c
    for i in "$@"; do
        f=$W/c$i/program/tervane.log
        a=$(head -1 "$f" | lsec)
        b=$(grep -m1 'c2s: discovery completed' "$f" | lsec)
        c=$(grep 'pke: .*, completed' "$f" | tail -1 | lsec)
        [ -n "$a" ] && [ -n "$b" ] && lg+=($(echo "$b - $a" | bc -l))
        [ -n "$a" ] && { [ "$first" = 0 ] || [ "$(echo "$a < $first" | bc)" = 1 ]; } && first=$a
        [ -n "$b" ] && [ "$(echo "$b > $last_disc" | bc)" = 1 ] && last_disc=$b
        [ -n "$c" ] && [ "$(echo "$c > $last_done" | bc)" = 1 ] && last_done=$c
    done
    echo "$(f2 "$(med "${lg[@]}")") $(f2 "$(max "${lg[@]}")") $(f2 "$last_done - $last_disc") $(f2 "$last_done - $first")"
}
# Reliable items that arrived again, from the receivers' logs: the "rdd: DUP" lines and the lines
# held back after them ("p2p: (N more like it)" right after a DUP line). Lines held back in the last
# second of a client's run are not counted.
dups() {
    awk 'FNR == 1 { prev = 0 }
         /rdd: DUP/ { n++; prev = 1; next }
         prev && /p2p: \([0-9]+ more like it\)/ { sub(/.*p2p: \(/, ""); n += $1 }
         { prev = 0 }
         END { print n + 0 }' "$@"
}
# Peers a client has completed a key exchange with (distinct), and the completed exchanges with
# one peer after line $3.
keyed() { grep -o 'pke: [^,]*, completed' "$1" 2>/dev/null | sort -u | wc -l; }
keyed_with() { tail -n +"$(($3 + 1))" "$1" | grep -c "pke: $2, completed"; }
# Keepalives the clients sent up to the log time $1 (seconds of the day, as lsec gives them;
# LogTraffic logs each one; with no data through the null adapters it adds no other line per
# datagram). A keepalive is a one-byte payload: 52 bytes protected, 80 bytes as the output counter
# sees it (IPv4 and UDP headers).
keepalives() {
    local t=$1
    shift
    cat "$@" | grep '< peer .* keepalive' | lsec | awk -v t="$t" '$1 <= t { n++ } END { print n + 0 }'
}
# Now, in the log's time format, as lsec reads it.
log_now() { date +'%d %H:%M:%S.%N' | lsec; }
keepalive_wire=80
# The byte counters (control link both ways, server UDP both ways, client-to-client UDP).
counter() { ip netns exec "$NS" nft list counter inet scale "$1" | awk '/bytes/{for(i=1;i<=NF;i++) if($i=="bytes") print $(i+1)}'; }
packets() { ip netns exec "$NS" nft list counter inet scale "$1" | awk '/packets/{for(i=1;i<=NF;i++) if($i=="packets") print $(i+1)}'; }
nft_setup() {
    ip netns exec "$NS" nft -f - <<EOF
table inet scale {
    counter link {}
    counter srvudp {}
    counter peerudp {}
    chain out {
        type filter hook output priority 0; policy accept;
        tcp dport $SRV_PORT counter name link
        tcp sport $SRV_PORT counter name link
        udp dport $SRV_UDP counter name srvudp
        udp sport $SRV_UDP counter name srvudp
        meta l4proto udp counter name peerudp
    }
}
EOF
}

start_client() {
    local i=$1 d=$W/c$1
    ip netns exec "$NS" env TERVANE_ROOT="$d/root" "$d/program/tervane" -service -config "$d/config" \
        >>"$d/stdout" 2>&1 &
    CPID[$i]=$!
    PIDS+=($!)
}

make_client() {
    make_client_folder "$W/c$1" "$W/srv" "SrvAddr 127.0.0.1"$'\n'"SrvPort $SRV_PORT"$'\nSrvConnMask 1\nDummyTap 1' \
        $'AutoLogin 1\nUpnp 0\nLogTraffic 1\nOnlineNet scale'
}

# Waits until every client i in $@ has at least WANT[i] completed exchanges; prints the seconds
# from $T0, or fails after LIMIT.
wait_keyed() {
    local i ok t
    # A client found keyed is not read again: the polling runs on the cores the clients key on.
    local -A seen=()
    while :; do
        ok=1
        for i in "$@"; do
            [ -n "${seen[$i]:-}" ] && continue
            if [ -n "${SINCE[$i]:-}" ]; then
                [ "$(keyed_with $W/c$i/program/tervane.log "$RID" "${SINCE[$i]}")" -ge 1 ] || { ok=0; break; }
            else
                [ "$(keyed $W/c$i/program/tervane.log)" -ge "${WANT[$i]}" ] || { ok=0; break; }
            fi
            seen[$i]=1
        done
        t=$(now)
        [ $ok = 1 ] && { f2 "$t - $T0"; return 0; }
        [ "$(echo "$t - $T0 > $LIMIT" | bc)" = 1 ] && return 1
        sleep 0.1
    done
}

# Seconds from the returning client 1's first log line to the last completed exchange with it:
# its own, and each other client's after line SINCE[i].
rejoin_time() {
    local i a c last
    a=$(head -1 $W/c1/program/tervane.log | lsec)
    last=$(grep 'pke: .*, completed' $W/c1/program/tervane.log | tail -1 | lsec)
    for i in $(seq 2 "$1"); do
        c=$(tail -n +"$((SINCE[$i] + 1))" $W/c$i/program/tervane.log | grep "pke: $RID, completed" | tail -1 | lsec)
        [ -n "$c" ] && [ "$(echo "$c > $last" | bc)" = 1 ] && last=$c
    done
    f2 "$last - $a"
}

# Bytes each client sent and received on its server link (tcp_info), one line per client.
link_bytes() {
    ip netns exec "$NS" ss -tinH state established "( dport = :$SRV_PORT )" |
        awk '{for(i=1;i<=NF;i++){if($i ~ /^bytes_sent:/){split($i,a,":");s=a[2]} if($i ~ /^bytes_received:/){split($i,b,":");r=b[2]}} if(s!=""){print s+r; s=""}}'
}

declare -A V
run_size() {
    local n=$1 i
    echo "=== $n clients ($((n * (n - 1) / 2)) pairs)"
    ip netns add "$NS" || exit 1
    ip netns exec "$NS" ip link set lo up
    nft_setup || { echo "nft setup failed" >&2; exit 1; }
    W=$TOP/n$n.r$RUN
    mkdir -p "$W/srv"
    : >"$W/srv/mediator.log"
    ip netns exec "$NS" nice -n "${SERVER_NICE:-0}" "$MEDIATOR" --listen 127.0.0.1 --port $SRV_PORT --udp-port $SRV_UDP \
        --write-key "$W/srv" --auto-join scale --pair udp --log "$W/srv/mediator.log" \
        --ready-file "$W/srv/ready" >"$W/srv/stdout" 2>&1 &
    SPID=$!
    PIDS+=($SPID)
    for _ in $(seq 100); do [ -s "$W/srv/ready" ] && break; sleep 0.1; done
    [ -s "$W/srv/ready" ] || { echo "mediator did not start" >&2; exit 1; }
    CPID=() WANT=() SINCE=()
    for i in $(seq $n); do make_client $i; WANT[$i]=$((n - 1)); done
    local s0
    s0=$(ticks $SPID)
    T0=$(now)
    for i in $(seq $n); do start_client $i; done
    local tk
    if ! tk=$(wait_keyed $(seq $n)); then
        echo "not every pair keyed within $LIMIT s; completed exchanges per client:" >&2
        for i in $(seq $n); do printf ' %s' "$(keyed $W/c$i/program/tervane.log)" >&2; done
        echo >&2
        exit 1
    fi
    # What getting there cost: CPU since start, memory, bytes. The byte counters first: reading
    # 200 clients' CPU and memory takes a while, and the keepalives that go on meanwhile are no
    # cost of the keying. The keepalives taken out are those logged up to the counters' reading.
    local s1 ccpu=() anon=() lb=() link peer srvu tc
    tc=$(log_now)
    link=$(counter link) peer=$(counter peerudp) srvu=$(counter srvudp)
    s1=$(ticks $SPID)
    for i in $(seq $n); do ccpu+=($(ticks ${CPID[$i]})); anon+=($(anon_kb ${CPID[$i]})); done
    mapfile -t lb < <(link_bytes)
    local ka
    ka=$(keepalives "$tc" $W/c*/program/tervane.log)
    local sanon
    sanon=$(anon_kb $SPID)
    local ph
    read -r -a ph < <(phases $(seq $n))
    echo "time until every pair keyed: ${ph[3]} s (from the start of the first client, log times; this script saw it after $tk s)"
    tk=${ph[3]}
    echo "  of which: start to logged in (discovery done) median ${ph[0]} s, longest ${ph[1]} s; last login to last exchange ${ph[2]} s"
    echo "client CPU until keyed (s): median $(f2 "$(med "${ccpu[@]}")/$HZ") max $(f2 "$(max "${ccpu[@]}")/$HZ");  server CPU: $(f2 "($s1-$s0)/$HZ") s"
    echo "client anonymous memory (KiB): median $(med "${anon[@]}") max $(max "${anon[@]}");  server: $sanon KiB"
    echo "server link bytes per client (sent+received, tcp_info of ${#lb[@]} links): median $(med "${lb[@]}") max $(max "${lb[@]}")"
    echo "all clients, nft: server link $link B, client-to-client UDP (key exchange, keepalives) $peer B, server UDP (echo, pings) $srvu B"
    echo "  of the client-to-client UDP: $ka keepalives, $((ka * keepalive_wire)) B (one per peer at activation, then one per 15 s of a pair's silence: they grow with the time to keyed)"
    # Idle steady state: keepalives and the server's pings, once the exchanges that follow the
    # keying (peer bits over the reliable channel) are over.
    local sc0 cc0 l0 p0 pk=$peer
    sleep "$SETTLE"
    # Repeats of the burst: first key-exchange messages sent again (one I1 per pair is the
    # minimum), and reliable-channel items that arrived again (repeated before their ACK came).
    local i1 i3 dup
    i1=$(cat $W/c*/program/tervane.log | grep -c 'pke: .*, send i1')
    i3=$(cat $W/c*/program/tervane.log | grep -c 'pke: .*, send i3')
    dup=$(dups $W/c*/program/tervane.log)
    echo "repeats by ${SETTLE}s after keying: I1 sent $i1, I3 sent $i3 for $((n * (n - 1) / 2)) pairs; reliable items received twice or more: $dup"
    # The idle window is timed at the peer counter's readings (the reads of all the logs above
    # take seconds at 200 clients and must not fall inside it).
    local q0 q1 ts0 ts1 el
    ts0=$(now)
    peer=$(counter peerudp) q0=$(packets peerudp) link=$(counter link)
    sc0=$(ticks $SPID) cc0=$(ticks ${CPID[1]}) l0=$link p0=$peer
    sleep "$STEADY"
    ts1=$(now)
    peer=$(counter peerudp) q1=$(packets peerudp) link=$(counter link)
    local sc1 cc1
    sc1=$(ticks $SPID) cc1=$(ticks ${CPID[1]})
    el=$(echo "$ts1 - $ts0" | bc -l)
    local idle_srv idle_cli idle_peer idle_link
    idle_srv=$(f1 "($sc1-$sc0)/$HZ/$el*100")
    idle_cli=$(f1 "($cc1-$cc0)/$HZ/$el*100")
    idle_peer=$(f1 "($peer-$p0)/$el/$n")
    idle_link=$(f1 "($link-$l0)/$el/$n")
    echo "idle ${STEADY}s: server CPU $idle_srv%, client 1 CPU $idle_cli%; per client: client-to-client UDP $idle_peer B/s ($(f2 "($q1-$q0)/$el/$n/($n-1)*15") datagrams per peer per 15 s), server link $idle_link B/s"
    # Drift check: no pair keyed again by itself while idle.
    local rekeys=0 k
    for i in $(seq $n); do k=$(grep -c 'pke: .*, completed' $W/c$i/program/tervane.log); rekeys=$((rekeys + k - (n - 1))); done
    [ $rekeys -ne 0 ] && echo "note: $rekeys exchanges beyond one per pair by the end of the idle phase"
    # One client leaves and comes back with the same identity; every other client must complete a
    # new exchange with it.
    RID=$(grep -m1 -o 'Addr = [0-9.]*' $W/c1/program/tervane.log | cut -d' ' -f3)
    [ -n "$RID" ] || { echo "client 1's identity is not in its log" >&2; exit 1; }
    for i in $(seq 2 $n); do SINCE[$i]=$(wc -l <$W/c$i/program/tervane.log); done
    local lp=${CPID[1]} tl
    kill "$lp"
    for _ in $(seq 100); do kill -0 "$lp" 2>/dev/null || break; sleep 0.1; done
    kill -0 "$lp" 2>/dev/null && { echo "client 1 did not end on SIGTERM" >&2; exit 1; }
    sleep "$LEAVE_WAIT"
    mv $W/c1/program/tervane.log $W/c1/program/tervane.log.0
    : >$W/c1/program/tervane.log
    WANT[1]=$((n - 1))
    sc0=$(ticks $SPID)
    T0=$(now)
    start_client 1
    if ! tl=$(wait_keyed $(seq $n)); then
        echo "the returning client was not keyed with everyone within $LIMIT s" >&2
        exit 1
    fi
    sc1=$(ticks $SPID)
    local rcpu
    rcpu=$(ticks ${CPID[1]})
    # As for the first keying, the log times: from the returning client's first line to the last
    # completed exchange with it on either side (the polling above sees it up to a pass of it
    # over every log later).
    local seen_after=$tl
    tl=$(rejoin_time "$n")
    echo "leave and rejoin: keyed with all $((n - 1)) again after $tl s (log times, from its first line; this script saw it after $seen_after s); its CPU $(f2 "$rcpu/$HZ") s, server CPU $(f2 "($sc1-$sc0)/$HZ") s"
    V[tk,$n]+="$tk " V[login,$n]+="${ph[1]} " V[keying,$n]+="${ph[2]} "
    V[ccpu,$n]+="$(f2 "$(med "${ccpu[@]}")/$HZ") " V[scpu,$n]+="$(f2 "($s1-$s0)/$HZ") "
    V[anon,$n]+="$(med "${anon[@]}") " V[sanon,$n]+="$sanon " V[lb,$n]+="$(med "${lb[@]}") "
    V[pb,$n]+="$((pk / n)) " V[pbk,$n]+="$(((pk - ka * keepalive_wire) / n)) " V[isrv,$n]+="$idle_srv " V[icli,$n]+="$idle_cli " V[ipeer,$n]+="$idle_peer "
    V[tl,$n]+="$tl " V[i1x,$n]+="$((i1 - n * (n - 1) / 2)) " V[i3x,$n]+="$((i3 - n * (n - 1) / 2)) " V[dup,$n]+="$dup "
    teardown
}

LOAD0=$(cut -d' ' -f1-3 /proc/loadavg)
for RUN in $(seq $REPEAT); do
    for n in "${SIZES[@]}"; do run_size "$n"; done
done
m() { med ${V[$1,$2]}; }
echo
echo "scale_bench: sizes ${SIZES[*]}, $REPEAT run(s) each (medians), $(nproc) cores, server nice ${SERVER_NICE:-0}; load before $LOAD0, after $(cut -d' ' -f1-3 /proc/loadavg)"
echo "| clients | pairs | all keyed (s) | longest login (s) | last login to all keyed (s) | client CPU to keyed (s) | server CPU to keyed (s) | client anon KiB | client anon KiB per peer | server anon KiB | server link B/client | peer UDP B/client to keyed | peer UDP B/pair to keyed | the same without keepalives | I1 resent | I3 resent | reliable repeats | reliable repeats per pair | idle CPU % server / client 1 | idle peer UDP B/s/client | rejoin keyed (s) |"
echo "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|"
for n in "${SIZES[@]}"; do
    echo "| $n | $((n * (n - 1) / 2)) | $(m tk $n) | $(m login $n) | $(m keying $n) | $(m ccpu $n) | $(m scpu $n) | $(m anon $n) | $(f1 "$(m anon $n) / ($n - 1)") | $(m sanon $n) | $(m lb $n) | $(m pb $n) | $(($(m pb $n) * 2 / (n - 1))) | $(($(m pbk $n) * 2 / (n - 1))) | $(m i1x $n) | $(m i3x $n) | $(m dup $n) | $(f2 "$(m dup $n) / ($n * ($n - 1) / 2)") | $(m isrv $n) / $(m icli $n) | $(m ipeer $n) | $(m tl $n) |"
done
# Growth: per peer (per client figures) and per pair (server and totals), from the smallest size.
if [ ${#SIZES[@]} -gt 1 ]; then
    n0=${SIZES[0]}
    echo
    echo "growth from $n0 clients (per client figures against peers per client, server figures against pairs):"
    for n in "${SIZES[@]:1}"; do
        pr=$(f2 "($n - 1) / ($n0 - 1)") qr=$(f2 "$n * ($n - 1) / ($n0 * ($n0 - 1))")
        echo "  $n clients: peers x$pr, pairs x$qr;" \
            "client CPU x$(f2 "$(m ccpu $n) / $(m ccpu $n0)")," \
            "server link bytes/client x$(f2 "$(m lb $n) / $(m lb $n0)")," \
            "peer UDP bytes/client x$(f2 "$(m pb $n) / $(m pb $n0)")," \
            "without keepalives x$(f2 "$(m pbk $n) / $(m pbk $n0)")," \
            "server CPU x$(f2 "$(m scpu $n) / $(m scpu $n0)")," \
            "memory per added peer $(f1 "($(m anon $n) - $(m anon $n0)) / ($n - $n0)") KiB/client," \
            "server memory per added pair $(f2 "($(m sanon $n) - $(m sanon $n0)) / ($n * ($n - 1) / 2 - $n0 * ($n0 - 1) / 2)") KiB"
    done
fi
