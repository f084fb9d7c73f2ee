# Sourced by the end-to-end scripts that run as root in network namespaces: the process helpers,
# `say` (narration with VERBOSE=1), `fail` (marks the run failed in FAILED and goes on) and the
# skip (exit 77) when not root.
. "$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")/../../scripts/lib/procs.sh"
VERBOSE=${VERBOSE:-0}
FAILED=0
say() { [ "$VERBOSE" = 1 ] && printf '%s\n' "$*"; return 0; }
fail() { printf 'FAILED: %s\n' "$*" >&2; FAILED=1; }
if [ "$(id -u)" != 0 ]; then echo "skipped: needs root (network namespaces)"; exit 77; fi

# A virtual X screen of the script's own on the first free display from $1 to $2: sets disp and
# PID_xvfb (in PIDS); fails the run when none is free.
start_xvfb() {
    local n
    disp=
    for n in $(seq "$1" "$2"); do
        if [ ! -e "/tmp/.X11-unix/X$n" ] && [ ! -e "/tmp/.X$n-lock" ]; then disp=":$n"; break; fi
    done
    [ -n "$disp" ] || { fail "no free display number"; exit 1; }
    Xvfb "$disp" -screen 0 1024x768x24 -nolisten tcp >"$W/xvfb.log" 2>&1 &
    PIDS+=($!)
    PID_xvfb=$!
}

# The test mediation server in NS on 127.0.0.1:12975 (UDP 12976), its key and log in $W/srv, every
# client auto-joined to network "e2e"; further options (--pair udp) follow. Waits until it is ready.
start_mediator() {
    mkdir -p "$W/srv"
    ip netns exec "$NS" "$MEDIATOR" --listen 127.0.0.1 --port 12975 --udp-port 12976 \
        --write-key "$W/srv" --auto-join e2e --log "$W/srv/mediator.log" \
        --ready-file "$W/srv/ready" "$@" >"$W/srv/stdout" 2>&1 &
    PIDS+=($!)
    wait_line "$W/srv/ready" 100 . || { fail "the mediation server did not start"; exit 1; }
}
