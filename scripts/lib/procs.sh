# Sourced by the scripts that start processes of their own (the end-to-end tests, the benchmarks,
# ui-live): ending them by pid, and waiting for a log line.

# Ends the given processes: SIGTERM to each, then up to 10 s for each to go, then SIGKILL; reaps
# those that are this shell's children.
stop_pids() {
    local p
    for p in "$@"; do kill "$p" 2>/dev/null; done
    for p in "$@"; do
        for _ in $(seq 100); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
        kill -9 "$p" 2>/dev/null
        wait "$p" 2>/dev/null
    done
    return 0
}

# Ends one process started here and forgets it (takes it out of the array PIDS).
stop_pid() {
    local p=$1 q keep=()
    stop_pids "$p"
    for q in "${PIDS[@]}"; do [ "$q" != "$p" ] && keep+=("$q"); done
    PIDS=("${keep[@]}")
}

# Waits up to $2 tenths of a second for a line matching the extended regex $3 in file $1.
wait_line() {
    local f=$1 n=$2 pat=$3
    for _ in $(seq "$n"); do grep -qE -- "$pat" "$f" 2>/dev/null && return 0; sleep 0.1; done
    return 1
}

# A test's own network namespace NS (loopback up) and work folder W (/tmp/TAG.XXXXXX); on exit the
# processes in PIDS are stopped, the namespace removed and the folder too unless KEEP=1.
netns_workspace() {
    NS=$1
    W=$(mktemp -d "/tmp/$2.XXXXXX")
    PIDS=()
    trap netns_workspace_end EXIT
    trap 'exit 130' INT TERM
    ip netns add "$NS" || { echo "FAILED: cannot make a network namespace" >&2; exit 1; }
    ip netns exec "$NS" ip link set lo up
}
netns_workspace_end() {
    stop_pids "${PIDS[@]}"
    ip netns del "$NS" 2>/dev/null
    if [ "${KEEP:-0}" = 1 ]; then echo "kept $W"; else rm -rf "$W"; fi
}
in_ns() { ip netns exec "$NS" "$@"; }

# Starts a client as a service of its own in namespace NS (work folder W): program folder, run
# directory and machine store under $W/$1, no adapter (DummyTap), the server at 127.0.0.1:12975
# whose key is $W/srv/tervane.key; online in network "e2e" and in the networks named after it.
# Adds the pid to PIDS and sets PID_$1. Needs TERVANE.
start_service_client() {
    local side=$1 d="$W/$1" net
    shift
    mkdir -p "$d/config" "$d/program" "$d/root/var/lib/tervane"
    cp "$TERVANE" "$d/program/tervane"
    cp "$W/srv/tervane.key" "$d/program/"
    : >"$d/program/tervane.log"
    printf 'SrvAddr 127.0.0.1\nSrvPort 12975\nSrvConnMask 1\nDummyTap 1\n' >"$d/config/tervane-override.ini"
    printf 'AutoLogin 1\nUpnp 0\nOnlineNet e2e\n' >"$d/config/tervane.ini"
    for net in "$@"; do printf 'OnlineNet %s\n' "$net" >>"$d/config/tervane.ini"; done
    ip netns exec "$NS" env TERVANE_ROOT="$d/root" "$d/program/tervane" -service -config "$d/config" \
        >>"$d/stdout" 2>&1 &
    PIDS+=($!)
    eval "PID_$side=$!"
}
