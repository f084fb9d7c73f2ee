#!/usr/bin/env bash
# Into the service and back, live: the test mediation server and client B (a service) run in a
# network namespace with only its loopback; client A starts as an application with its window on a
# virtual X screen (Xvfb, icewm). Driven from the keyboard as a person would: A's Settings, System
# page, "Run Tervane as a service", Yes. A's process ends its engine, starts the service through the
# service manager (the supervisor here, the application's process staying as its manager), and
# starts the window again as the service's user interface; B must see A online again. Then from
# that window: Settings, System, "Manage Tervane Service", "Revert to running Tervane as an
# application", Yes: the service ends, the registration goes and A runs as an application again;
# B must see A online once more.
#
# Usage: service_switch_e2e.sh TERVANE MEDIATOR PROBE
# Exit: 0 passed, 1 failed, 77 skipped (not root, or no Xvfb/icewm/xdotool). Env: VERBOSE=1
# narrates, KEEP=1 keeps the work folder. Everything it makes is removed on exit; processes are
# ended by their pid.
set -u
TERVANE=${1:?usage: service_switch_e2e.sh TERVANE MEDIATOR PROBE}
MEDIATOR=${2:?usage: service_switch_e2e.sh TERVANE MEDIATOR PROBE}
PROBE=${3:?usage: service_switch_e2e.sh TERVANE MEDIATOR PROBE}
. "$(dirname "$(readlink -f "$0")")/e2e_lib.sh"
for p in Xvfb icewm xdotool; do
    command -v $p >/dev/null || { echo "skipped: $p is not installed (scripts/ui-shot installs it)"; exit 77; }
done
for b in "$TERVANE" "$MEDIATOR" "$PROBE"; do
    [ -x "$b" ] || { echo "FAILED: $b is not built" >&2; exit 1; }
done

netns_workspace tvs$$n service_switch_e2e
chmod 755 "$W"
# Processes that A's program starts itself (its window again, the application again) are not
# this shell's children: they are ended by the pid their lock file names.
A_ROOT="$W/a/root"
end_spawned() {
    local f p
    for f in "$A_ROOT"/run/tervane/*.lock; do
        [ -f "$f" ] || continue
        p=$(head -c 20 "$f" | tr -dc 0-9)
        [ -n "$p" ] && [ "$(readlink /proc/$p/exe 2>/dev/null)" = "$W/a/program/tervane" ] && stop_pids "$p"
    done
    for p in $(cat "$W/spawned" 2>/dev/null); do
        [ "$(readlink /proc/$p/exe 2>/dev/null)" = "$W/a/program/tervane" ] && stop_pids "$p"
    done
    netns_workspace_end
}
trap end_spawned EXIT

# A display of its own.
start_xvfb 141 190
export DISPLAY=$disp
for _ in $(seq 100); do xdotool getdisplaygeometry >/dev/null 2>&1 && break; sleep 0.1; done
icewm >"$W/icewm.log" 2>&1 &
PIDS+=($!)
sleep 1

start_mediator --pair udp

# A client's folders: program folder with the server's key, machine store and run folder under its
# TERVANE_ROOT, configuration in the default place below its HOME (A's restarts take no options).
prepare() {
    local d="$W/$1"
    mkdir -p "$d/home/.config/Tervane" "$d/program" "$d/root/var/lib/tervane"
    cp "$TERVANE" "$d/program/tervane"
    cp "$W/srv/tervane.key" "$d/program/"
    : >"$d/program/tervane.log"
    printf 'SrvAddr 127.0.0.1\nSrvPort 12975\nSrvConnMask 1\nDummyTap 1\n' >"$d/home/.config/Tervane/tervane-override.ini"
    printf 'AutoLogin 1\nUpnp 0\nOnlineNet e2e\nConfirmExit 0\nAllowService 1\nWindowState 1 60 40 300 520\n' \
        >"$d/home/.config/Tervane/tervane.ini"
}
prepare a
prepare b
ip netns exec "$NS" env HOME="$W/b/home" TERVANE_ROOT="$W/b/root" "$W/b/program/tervane" -service \
    >>"$W/b/stdout" 2>&1 &
PIDS+=($!)
ip netns exec "$NS" env HOME="$W/a/home" TERVANE_ROOT="$A_ROOT" QT_QPA_PLATFORM=xcb \
    "$W/a/program/tervane" >>"$W/a/stdout" 2>&1 &
PIDS+=($!)
PID_app=$!
LOG="$W/a/program/tervane.log"

probe_b() { ip netns exec "$NS" env TERVANE_ROOT="$W/b/root" "$PROBE"; }
# Waits until B sees A (its only peer) online with a tunnel.
a_seen_by_b() {
    local what=$1
    for _ in $(seq 600); do
        if probe_b >"$W/b/view" 2>/dev/null && grep -qE "^peer [0-9.]+ state [3-8] " "$W/b/view"; then
            say "B sees A online $what: $(grep -E "^peer " "$W/b/view")"
            return 0
        fi
        sleep 0.1
    done
    fail "B does not see A online $what"
    cat "$W/b/view" >&2
    return 1
}

# The main window's System button, then "Preferences ..", then the System page.
open_system_page() {
    local win X Y WIDTH HEIGHT
    win=
    for _ in $(seq 300); do
        win=$(xdotool search --onlyvisible --name '^Tervane$' 2>/dev/null | head -1) && [ -n "$win" ] && break
        sleep 0.1
    done
    [ -n "$win" ] || { fail "the main window did not open ($1)"; return 1; }
    sleep 1
    eval "$(xdotool getwindowgeometry --shell "$win")"
    xdotool mousemove $((X + WIDTH - 14)) $((Y + HEIGHT - 14)) click 1
    sleep 0.8
    xdotool key Down Return
    local s=
    for _ in $(seq 100); do
        s=$(xdotool search --onlyvisible --name '^Settings$' 2>/dev/null | head -1) && [ -n "$s" ] && break
        sleep 0.1
    done
    [ -n "$s" ] || { fail "the settings dialog did not open ($1)"; return 1; }
    xdotool windowactivate --sync "$s" 2>/dev/null
    sleep 0.5
    xdotool key Down Down
    sleep 0.3
}

wait_line "$LOG" 300 'ui: main window' || { fail "A's window did not open"; exit 1; }
say "A runs as an application, its window on $DISPLAY."
a_seen_by_b "as an application" || exit 1

# Into the service.
logins=$(grep -c 'c2s: logged in' "$LOG")
open_system_page "application" || exit 1
xdotool key alt+r
sleep 1
xdotool key Return # "Yes" in the question box
wait_line "$LOG" 100 'shell: switching to the service' || { fail "the service switch did not start"; exit 1; }
wait_line "$LOG" 600 'shell: supervising the service' || { fail "the service did not start"; tail -30 "$LOG" >&2; exit 1; }
svc=$(sed -n 's/.*supervising the service (pid \([0-9]*\)).*/\1/p' "$LOG" | tail -1)
tr '\0' ' ' </proc/$svc/cmdline 2>/dev/null | grep -q -- '-service' || fail "the supervised process is not the service"
[ -f "$A_ROOT/etc/systemd/system/tervane.service" ] || fail "the service's unit was not installed"
grep -q '"Profile"' "$A_ROOT/var/lib/tervane/machine.reg" 2>/dev/null || fail "the profile was not recorded"
say "A's engine runs in the service (pid $svc), supervised by the application's process ($PID_app)."
wait_line "$LOG" 300 'Starting as GUI' || { fail "the window did not start again as the service's user interface"; exit 1; }
for _ in $(seq 300); do [ "$(grep -c 'c2s: logged in' "$LOG")" -gt "$logins" ] && break; sleep 0.1; done
[ "$(grep -c 'c2s: logged in' "$LOG")" -gt "$logins" ] || fail "the service did not log in"
a_seen_by_b "through the service" || exit 1

# And back.
logins=$(grep -c 'c2s: logged in' "$LOG")
open_system_page "service" || exit 1
xdotool key alt+r # "Manage Tervane Service .."
m=
for _ in $(seq 100); do
    m=$(xdotool search --onlyvisible --name '^Tervane Service Control$' 2>/dev/null | head -1) && [ -n "$m" ] && break
    sleep 0.1
done
[ -n "$m" ] || { fail "the service-control dialog did not open"; exit 1; }
xdotool windowactivate --sync "$m" 2>/dev/null
sleep 0.5
xdotool key alt+r # "Revert to running Tervane as an application .."
sleep 1
xdotool key Return # "Yes"
wait_line "$LOG" 100 'ui: back to running as an application' || { fail "the revert did not start"; exit 1; }
# The application's process ends with the service it supervised.
for _ in $(seq 300); do kill -0 "$PID_app" 2>/dev/null || break; sleep 0.1; done
kill -0 "$PID_app" 2>/dev/null && fail "the supervising process did not end with the service"
wait_line "$LOG" 600 'DeleteService\(\) 1' || fail "the service was not removed"
[ -f "$A_ROOT/etc/systemd/system/tervane.service" ] && fail "the unit is still installed"
grep -q '"Profile"' "$A_ROOT/var/lib/tervane/machine.reg" 2>/dev/null && fail "the profile is still recorded"
n_app=$(grep -c 'Starting as an application' "$LOG")
for _ in $(seq 300); do [ "$(grep -c 'Starting as an application' "$LOG")" -ge 2 ] && break; sleep 0.1; done
[ "$(grep -c 'Starting as an application' "$LOG")" -ge 2 ] || fail "A did not start again as an application ($n_app)"
# The application's own login after the service's: then B must see A online again.
for _ in $(seq 300); do [ "$(grep -c 'c2s: logged in' "$LOG")" -gt "$logins" ] && break; sleep 0.1; done
[ "$(grep -c 'c2s: logged in' "$LOG")" -gt "$logins" ] || fail "A did not log in again as an application"
a_seen_by_b "as an application again"

[ $FAILED = 0 ] && echo "service switch e2e: passed"
exit $FAILED
