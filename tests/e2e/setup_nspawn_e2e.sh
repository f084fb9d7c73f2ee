#!/usr/bin/env bash
# The setup on a whole machine: a Debian 12 container whose PID 1 is systemd (systemd-nspawn over
# the cached root of scripts/nspawn-root, with an overlay so the root stays as it was). Inside, the
# setup installs, tervane.service runs and logs in to the test mediation server, two updates
# replace it while it runs, it stops, and the uninstaller removes the installation
# (tests/e2e/setup_nspawn_inner.sh). scripts/test makes the root when it is missing.
#
# Usage: setup_nspawn_e2e.sh TERVANE ADAPTCTL UNINSTALL MEDIATOR PROBE MKPAYLOAD DRIVER
# Exit: 0 passed, 1 failed, 77 skipped (with the reason). Env: TERVANE_NSPAWN_ROOT (the root),
# VERBOSE=1, KEEP=1 keeps the work folder.
set -u
[ $# -eq 7 ] || { echo "usage: setup_nspawn_e2e.sh TERVANE ADAPTCTL UNINSTALL MEDIATOR PROBE MKPAYLOAD DRIVER" >&2; exit 1; }
HERE=$(dirname "$(readlink -f "$0")")
SRC=$(readlink -f "$HERE/../..")
ROOT=${TERVANE_NSPAWN_ROOT:-/var/tmp/tervane-nspawn/root}
UNIFIED=/sys/fs/cgroup/unified
[ -d "$UNIFIED" ] || UNIFIED=/sys/fs/cgroup

skip() { echo "skipped: $*"; exit 77; }
[ "$(id -u)" = 0 ] || skip "needs root (systemd-nspawn)"
command -v systemd-nspawn >/dev/null || skip "needs systemd-nspawn (apt-get install systemd-container)"
[ -x "$ROOT/sbin/init" ] || skip "no container root at $ROOT (make one with scripts/nspawn-root)"
[ -e "$ROOT/usr/lib/x86_64-linux-gnu/libQt6Widgets.so.6" ] || skip "the container root lacks the client's libraries (run scripts/nspawn-root)"
[ -c /dev/net/tun ] || skip "needs /dev/net/tun"
# The container root carries the client's libraries, not a sanitizer's runtime.
for b in "$1" "$4"; do
    ldd "$b" 2>/dev/null | grep -qE 'lib(a|t|ub)san' &&
        skip "$(basename "$b") is a sanitizer build, whose runtime the container root lacks (the default build runs this test)"
done
[ -w "$UNIFIED/cgroup.procs" ] || skip "no writable cgroup v2 hierarchy for the container"

W=$(mktemp -d /var/tmp/tvnspawn.XXXXXX)
chmod 0755 "$W" # the user inside runs the probe from it
CG="$UNIFIED/tvnspawn-$$"
NSPID=
cleanup() {
    if [ -n "$NSPID" ] && kill -0 "$NSPID" 2>/dev/null; then
        kill "$NSPID" 2>/dev/null # nspawn powers the container off
        for _ in $(seq 100); do kill -0 "$NSPID" 2>/dev/null || break; sleep 0.1; done
        kill -9 "$NSPID" 2>/dev/null
    fi
    wait "$NSPID" 2>/dev/null
    # The cgroups nspawn left behind, in both hierarchies it uses.
    for d in "$CG" "/sys/fs/cgroup/systemd/tvnspawn-$$"; do
        [ -d "$d" ] && find "$d" -depth -type d -exec rmdir {} \; 2>/dev/null
    done
    if [ "${KEEP:-0}" = 1 ]; then echo "kept $W"; else rm -rf "$W"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

mkdir -p "$W/bin"
for b in "$@"; do [ -x "$b" ] || { echo "FAILED: $b is not built" >&2; exit 1; }; cp "$b" "$W/bin/"; done
cp "$HERE/setup_nspawn_inner.sh" "$W/inner.sh"
cp "$SRC/setup/uninstall.lng" "$SRC/adaptctl/tervane.inf" "$W/"
cp "$SRC/ui/english.lng" "$W/tervane.lng"
cp "$SRC/setup/icons/tervane.svg" "$W/tervane.svg"
cp "$SRC/setup/icons/tervane-48.png" "$W/tervane.png"
# The version this build packs into its setup program, written beside mkpayload.
cp "$(dirname "$6")/version" "$W/version" && [ -s "$W/version" ] ||
    { echo "FAILED: no version file beside $6" >&2; exit 1; }

# The launcher gets a cgroup of its own, under which nspawn puts the container's.
mkdir "$CG" || { echo "FAILED: cannot make $CG" >&2; exit 1; }
start=$(date +%s%N)
(
    echo "$BASHPID" >"$CG/cgroup.procs"
    exec env SYSTEMD_NSPAWN_UNIFIED_HIERARCHY=1 systemd-nspawn -q -b -D "$ROOT" --register=no \
        --keep-unit --private-network --system-call-filter=bpf --console=read-only \
        --volatile=overlay --bind="$W:/srv/tv" -M "tvn$$"
) >"$W/console.log" 2>&1 &
NSPID=$!
PID1=
for _ in $(seq 300); do
    PID1=$(cat "/proc/$NSPID/task/$NSPID/children" 2>/dev/null | awk '{print $1}')
    [ -n "$PID1" ] && [ "$(cat "/proc/$PID1/comm" 2>/dev/null)" = systemd ] && break
    PID1=
    sleep 0.1
done
[ -n "$PID1" ] || { echo "FAILED: the container did not start" >&2; cat "$W/console.log" >&2; exit 1; }
# Until systemd answers on its own socket, then until it has booted.
state=
for _ in $(seq 600); do
    state=$(timeout 120 nsenter -t "$PID1" -a systemctl is-system-running --wait 2>&1) && break
    case "$state" in degraded|maintenance|running) break ;; esac
    sleep 0.1
done
[ "${VERBOSE:-0}" = 1 ] && echo "The container booted ($state) in $(( ($(date +%s%N) - start) / 1000000 )) ms."

nsenter -t "$PID1" -a systemd-run -q --wait --pipe --setenv=VERBOSE="${VERBOSE:-0}" /srv/tv/inner.sh
rc=$?
nsenter -t "$PID1" -a systemctl poweroff --no-block >/dev/null 2>&1
for _ in $(seq 300); do kill -0 "$NSPID" 2>/dev/null || break; sleep 0.1; done
[ "$rc" = 0 ] && { [ "${VERBOSE:-0}" = 1 ] && echo "Passed."; exit 0; }
echo "FAILED (inside the container: $rc)" >&2
exit 1
