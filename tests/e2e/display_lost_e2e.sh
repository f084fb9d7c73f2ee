#!/usr/bin/env bash
# The display goes away under a running application: client A runs as an application with its
# window on a virtual X screen (Xvfb) and is logged in to the test mediation server; then the X
# server ends, as it does when the desktop session ends. The window's toolkit ends the process
# with exit() from inside its event loop: the process must end, not stay behind with its packet
# thread running, and the server must see its link go.
#
# Usage: display_lost_e2e.sh TERVANE MEDIATOR
# Exit: 0 passed, 1 failed, 77 skipped (not root, or no Xvfb). Env: VERBOSE=1 narrates, KEEP=1
# keeps the work folder. Everything it makes is removed on exit; processes are ended by their pid.
set -u
TERVANE=${1:?usage: display_lost_e2e.sh TERVANE MEDIATOR}
MEDIATOR=${2:?usage: display_lost_e2e.sh TERVANE MEDIATOR}
. "$(dirname "$(readlink -f "$0")")/e2e_lib.sh"
command -v Xvfb >/dev/null || { echo "skipped: Xvfb is not installed (scripts/ui-shot installs it)"; exit 77; }
for b in "$TERVANE" "$MEDIATOR"; do
    [ -x "$b" ] || { echo "FAILED: $b is not built" >&2; exit 1; }
done

netns_workspace tvd$$n display_lost_e2e

start_xvfb 191 240
for _ in $(seq 100); do [ -e "/tmp/.X11-unix/X${disp#:}" ] && break; sleep 0.1; done

start_mediator --pair udp

d="$W/a"
mkdir -p "$d/home/.config/Tervane" "$d/program" "$d/root/var/lib/tervane"
cp "$TERVANE" "$d/program/tervane"
cp "$W/srv/tervane.key" "$d/program/"
: >"$d/program/tervane.log"
printf 'SrvAddr 127.0.0.1\nSrvPort 12975\nSrvConnMask 1\nDummyTap 1\n' >"$d/home/.config/Tervane/tervane-override.ini"
printf 'AutoLogin 1\nUpnp 0\nOnlineNet e2e\nConfirmExit 0\n' >"$d/home/.config/Tervane/tervane.ini"
ip netns exec "$NS" env HOME="$d/home" TERVANE_ROOT="$d/root" DISPLAY="$disp" QT_QPA_PLATFORM=xcb \
    "$d/program/tervane" >>"$d/stdout" 2>&1 &
PIDS+=($!)
PID_app=$!
LOG="$d/program/tervane.log"

wait_line "$LOG" 600 'ui: main window' || { fail "A's window did not open"; exit 1; }
wait_line "$LOG" 600 'c2s: logged in' || { fail "A did not log in"; exit 1; }
say "A runs as an application on $disp and is logged in; the X server ends now."
stop_pid "$PID_xvfb"

# The process ends by itself; the guard only keeps a broken build from waiting forever.
for _ in $(seq 600); do kill -0 "$PID_app" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$PID_app" 2>/dev/null; then
    fail "A's process did not end after its display went away"
    for t in /proc/$PID_app/task/*; do echo "  thread $(cat $t/comm 2>/dev/null): $(cat $t/wchan 2>/dev/null)" >&2; done
else
    say "A's process ended: $(grep -m1 -o 'X11 connection broke.*' "$d/stdout" || echo 'no word from the toolkit')"
fi
grep -q 'stopping the packet thread' "$LOG" || fail "the packet thread was not stopped at the end"
wait_line "$W/srv/mediator.log" 100 'link [0-9]+ closed' || fail "the server did not see A's link go"
[ "$FAILED" = 0 ] && say "The server saw: $(grep -m1 -oE 'link [0-9]+ closed.*' "$W/srv/mediator.log")"

[ $FAILED = 0 ] && echo "display lost e2e: passed"
exit $FAILED
