#!/bin/bash
# Runs inside the container of setup_nspawn_e2e.sh, as a service of the container's systemd: the
# setup installs for the user alice, the adapter's boot unit makes the TAP again, the client runs as
# the service tervane.service and logs in to the test mediation server, two updates replace it
# while it runs, it stops, and the installation is removed again.
set -u
T=/srv/tv
VERBOSE=${VERBOSE:-0}
say() { [ "$VERBOSE" = 1 ] && printf '%s\n' "$*"; return 0; }
FAILED=0
fail() { printf 'FAILED: %s\n' "$*"; FAILED=1; }
die() { printf 'FAILED: %s\n' "$*"; [ -f /var/log/tervane-setup.log ] && tail -30 /var/log/tervane-setup.log; exit 1; }
wait_for() { # tenths of a second, command...
    local n=$1; shift
    for _ in $(seq "$n"); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
    return 1
}

# nspawn makes /dev/net/tun 0600; on a booted Debian machine udev makes it 0666 (opening it gives
# no right: making or attaching a TAP is checked by the kernel).
chmod 0666 /dev/net/tun
useradd -m -s /bin/bash alice || die "cannot add the user alice"
ALICE=$(id -u alice)

# The test mediation server, a service of its own in the container.
mkdir -p $T/srv
systemd-run -q --unit=tv-mediator $T/bin/tervane-mediator --listen 127.0.0.1 --port 12975 \
    --udp-port 12976 --write-key $T/srv --auto-join e2e --log $T/srv/mediator.log \
    --ready-file $T/srv/ready || die "the mediation server did not start"
wait_for 300 test -e $T/srv/ready || die "the mediation server is not ready"
say "The test mediation server runs in the container (127.0.0.1:12975)."

# The setup program's payload: this build's programs and the server's key.
printf 'the licence text\n' >$T/license.txt
cat >$T/manifest <<MANIFEST
version stored $T/version
tervane deflate $T/bin/tervane
tervane.key stored $T/srv/tervane.key
uninstall deflate $T/bin/uninstall
uninstall.lng deflate $T/uninstall.lng
license.txt deflate $T/license.txt
tervane.ttf deflate $T/license.txt
tervane.lng deflate $T/tervane.lng
tervane.svg deflate $T/tervane.svg
tervane.png stored $T/tervane.png
adaptctl-amd64 deflate $T/bin/adaptctl
tervane-amd64.sys deflate $T/bin/adaptctl
tervane-amd64.inf deflate $T/tervane.inf
MANIFEST
$T/bin/mkpayload -o $T/TervaneSetup $T/manifest || die "mkpayload failed"

# What the machine holds before the installation, to compare after the uninstallation: every path
# of the root file system with its type, mode and owners, the contents of /etc and /var/lib, and
# what is in the run folder. Left out: what the machine changes by itself meanwhile (the journal,
# systemd's state of timers and its random seed), the backups that the group tools keep of the
# files they change (/etc/group-), alice's settings with the folder made for them (they stay by
# design) and the setup's own log, which TERVANE_SETUP_LOG asks for.
machine() {
    find / /run -xdev \( -path /var/log/journal -o -path /var/lib/systemd/timers -o -path /run/systemd \
        -o -path /run/user -o -path /run/log -o -path /run/udev -o -path /run/dbus -o -path /run/credentials \
        -o -path /home/alice/.config -o -path /var/log/tervane-setup.log \) -prune \
        -o -printf '%p %y %m %u %g\n' | sort -u
    find /etc /var/lib -xdev \( -path /var/lib/systemd/timers -o -path /var/lib/systemd/random-seed \
        -o -name '*-' \) -prune -o -type f -print0 | sort -z | xargs -0r sha256sum
}
# The machine's own timers (dpkg's daily backup, apt's, the temporary files' cleaning) stay off, so
# that nothing but the setup changes the machine between the two listings.
systemctl stop '*.timer'
machine >$T/machine-before

# The installation, run by root for alice (as sudo would).
start=$(date +%s%N)
SUDO_UID=$ALICE TERVANE_SETUP_LOG=1 $T/bin/setup_install_driver $T/TervaneSetup -startup -desktop \
    -profile /home/alice/.config/Tervane >$T/install.out 2>&1 || { cat $T/install.out; die "the installation failed"; }
say "Installed in $(( ($(date +%s%N) - start) / 1000000 )) ms: $(tr '\n' ' ' <$T/install.out)"
GID=$(getent group tervane | cut -d: -f3)
[ -n "$GID" ] || fail "no group tervane"
[ "$(stat -c '%U:%G %a' /opt/tervane/adaptctl)" = "root:tervane 750" ] || fail "adaptctl: $(stat -c '%U:%G %a' /opt/tervane/adaptctl)"
getcap /opt/tervane/adaptctl | grep -q 'cap_net_admin=ep' || fail "adaptctl has no cap_net_admin"
ip -d link show Tervane | grep -qE "tun type tap .*group (tervane|$GID) " || fail "no TAP of group tervane: $(ip -d link show Tervane 2>&1)"
ip -d link show Tervane | grep -q 'alias tervane' || fail "the TAP carries no mark"
[ "$(stat -c '%U:%G %a' /run/tervane)" = "root:tervane 2775" ] || fail "/run/tervane: $(stat -c '%U:%G %a' /run/tervane)"
systemctl is-enabled tervane-adapter.service >/dev/null || fail "the adapter's boot unit is not enabled"
[ "$(stat -c %U /home/alice/.config/Tervane/tervane.ini)" = alice ] || fail "alice's settings are not hers"
say "Program files, group, adaptctl root:tervane 0750 with cap_net_admin, TAP 'Tervane' of group $GID."

# The adapter's boot unit makes the TAP again, as at boot, inside its sandbox; systemd rates that
# sandbox at most 4 of 10 ("OK").
mac=$(cat /sys/class/net/Tervane/address)
ip link delete Tervane || fail "cannot delete the TAP"
systemctl restart tervane-adapter.service ||
    fail "tervane-adapter.service failed: $(journalctl -u tervane-adapter.service --no-pager | tail -20)"
ip -d link show Tervane 2>&1 | grep -qE "tun type tap .*group (tervane|$GID) " ||
    fail "the boot unit did not make the TAP again: $(ip -d link show Tervane 2>&1; tail -5 /var/log/tervane/adaptctl.log)"
[ "$(cat /sys/class/net/Tervane/address 2>&1)" = "$mac" ] || fail "the TAP came back without its address $mac"
ip -d link show Tervane 2>&1 | grep -q 'alias tervane' || fail "the TAP came back without its mark"
if [ -f /var/log/tervane/adaptctl.log ]; then
    tail -1 /var/log/tervane/adaptctl.log | grep -q 'do_restore 0' ||
        fail "the boot unit's restore did not log its end: $(tail -5 /var/log/tervane/adaptctl.log)"
fi
exposure=$(systemd-analyze security --no-pager tervane-adapter.service 2>&1 |
    sed -n 's/.*Overall exposure level for tervane-adapter.service: \([0-9.]*\).*/\1/p')
awk -v e="$exposure" 'BEGIN { exit !(e != "" && e + 0 <= 4) }' ||
    fail "tervane-adapter.service's exposure is ${exposure:-unknown}, above 4: $(systemd-analyze security --no-pager tervane-adapter.service 2>&1 | grep '✗')"
say "tervane-adapter.service made the TAP again ($mac); its exposure: $exposure."

# alice uses the test server; the service runs the engine as her.
usermod -aG tervane alice
printf 'SrvAddr 127.0.0.1\nSrvPort 12975\nSrvConnMask 1\n' >/home/alice/.config/Tervane/tervane-override.ini
printf 'AutoLogin 1\nUpnp 0\nOnlineNet e2e\n' >>/home/alice/.config/Tervane/tervane.ini
chown alice: /home/alice/.config/Tervane/*
/opt/tervane/tervane -install || die "tervane -install failed"
systemd-analyze verify /etc/systemd/system/tervane.service >$T/verify.out 2>&1 || fail "systemd-analyze verify: $(cat $T/verify.out)"
systemctl start tervane.service || { journalctl -u tervane.service --no-pager | tail -30; die "systemctl start tervane.service failed"; }
wait_for 300 systemctl is-active --quiet tervane.service || fail "tervane.service is not active"
say "tervane.service: $(systemctl is-active tervane.service), as $(systemctl show -p User --value tervane.service)."
online() { runuser -u alice -- $T/bin/tervane-rpc-probe >$T/view 2>&1 && grep -qE '^network e2e online 1 ' $T/view; }
if wait_for 600 online; then
    say "Logged in to the test server: $(grep -E '^(state|identity|network) ' $T/view | tr '\n' ' ')"
else
    fail "the service did not log in: $(cat $T/view)"
    journalctl -u tervane.service --no-pager | tail -20
fi

# Updates over the running service with the version this build packs: each stops the service (only
# the installed program holding the client's lock), puts the files in place and starts the service
# again, which logs in again; the service stays installed, the uninstall record stays as it was and
# alice's settings, keys and peers stay byte for byte.
# Every file of alice's with its hash; tervane.ini without "SrvConnLast", the connection mode that
# last reached the server, which the running client records whenever it saves (a login, its stop).
user_files() {
    (cd /home/alice/.config/Tervane && find . -type f ! -name tervane.ini -print0 | sort -z | xargs -0r sha256sum
        grep -v '^SrvConnLast ' tervane.ini | sha256sum | sed 's|-$|./tervane.ini without SrvConnLast|')
}
# The client writes its keys, peers and settings when it stops, and how it was stopped shows in
# them: stopped once as the update stops it (its Shutdown event) and started again, what it keeps
# is on disk, and the update's stop writes the same again.
first_pid=$(systemctl show -p MainPID --value tervane.service)
timeout 10 sh -c 'printf x >/run/tervane/Tervane.Shutdown' || die "cannot set the client's Shutdown event"
wait_for 300 sh -c "! kill -0 $first_pid" || die "the service did not stop on its Shutdown event"
systemctl start tervane.service || die "systemctl start tervane.service failed"
wait_for 600 online || fail "the service did not log in after a restart: $(cat $T/view)"
user_files >$T/user-before
cp -a /home/alice/.config/Tervane $T/user-before.d
version=$(cat $T/version)
sha256sum /opt/tervane/uninstall.dat >$T/record-before
# The same setup program run again, as "TervaneSetup -quiet" after a download of the same release:
# twice, and each time the service is still installed, comes back and logs in.
for round in 1 2; do
    old_pid=$(systemctl show -p MainPID --value tervane.service)
    : >/var/log/tervane-setup.log
    SUDO_UID=$ALICE TERVANE_SETUP_LOG=1 $T/bin/setup_install_driver $T/TervaneSetup >$T/update.out 2>&1 ||
        { cat $T/update.out; die "update $round failed"; }
    grep -q "^update from $version" $T/update.out || fail "update $round: not an update: $(tr '\n' ' ' <$T/update.out)"
    grep -q 'StopTervane, running: 1' /var/log/tervane-setup.log || fail "update $round did not find the client running"
    grep -q 'StopTervane, released: 1' /var/log/tervane-setup.log || fail "update $round did not stop the client"
    grep -q 'Running as service: yes' /var/log/tervane-setup.log || fail "update $round did not see the service"
    kill -0 "$old_pid" 2>/dev/null && fail "update $round: the service's old process $old_pid still runs"
    [ -f /etc/systemd/system/tervane.service ] || fail "update $round removed tervane.service"
    systemctl is-enabled --quiet tervane.service || fail "update $round: tervane.service is not enabled"
    wait_for 300 systemctl is-active --quiet tervane.service || fail "tervane.service is not active after update $round"
    new_pid=$(systemctl show -p MainPID --value tervane.service)
    [ "$new_pid" != "$old_pid" ] && [ "$new_pid" != 0 ] || fail "update $round: tervane.service was not started again ($old_pid, $new_pid)"
    [ "$(readlink /proc/$new_pid/exe)" = /opt/tervane/tervane ] || fail "update $round: the service runs $(readlink /proc/$new_pid/exe)"
    grep -q "\"Version\"=\"$version\"" /var/lib/tervane/machine.reg || fail "update $round: the installed version is not $version"
    sha256sum /opt/tervane/uninstall.dat | diff -u $T/record-before - >$T/record-diff ||
        fail "update $round changed the uninstall record: $(cat $T/record-diff)"
    if wait_for 600 online; then
        say "Update $round with $version over the running service: pid $old_pid stopped, pid $new_pid logged in again."
    else
        fail "the service did not log in again after update $round: $(cat $T/view)"
        journalctl -u tervane.service --no-pager | tail -20
    fi
    user_files >$T/user-after
    diff -u $T/user-before $T/user-after >$T/user-diff ||
        fail "alice's files changed in update $round: $(cat $T/user-diff; diff -r $T/user-before.d /home/alice/.config/Tervane)"
done

systemctl stop tervane.service
state=$(systemctl is-active tervane.service)
[ "$state" = inactive ] || fail "tervane.service after stop: $state"
say "Stopped: $state."

# The uninstallation.
SUDO_UID=$ALICE TERVANE_SETUP_LOG=1 /opt/tervane/uninstall >$T/uninstall.out 2>&1 || fail "uninstall: $(cat $T/uninstall.out)"
[ ! -e /opt/tervane ] || fail "left in /opt/tervane: $(ls -A /opt/tervane)"
ip link show Tervane >/dev/null 2>&1 && fail "the TAP is still there"
getent group tervane >/dev/null && fail "the group is still there"
for f in /etc/systemd/system/tervane.service /etc/systemd/system/tervane-adapter.service \
    /usr/share/applications/Tervane /etc/xdg/autostart/tervane.desktop /usr/lib/tmpfiles.d/tervane.conf \
    /usr/share/mime/packages/tervane.xml /home/alice/Desktop/tervane.desktop; do
    [ -e "$f" ] && fail "still there: $f"
done
[ -f /home/alice/.config/Tervane/tervane.ini ] || fail "alice's settings were removed"
machine >$T/machine-after
diff -u $T/machine-before $T/machine-after >$T/machine-diff ||
    fail "the uninstallation did not leave the machine as it was: $(cat $T/machine-diff)"
units=$(systemctl list-units --all --plain --no-legend 'tervane*'; systemctl list-unit-files --no-legend 'tervane*')
[ -z "$units" ] || fail "systemd still has Tervane's units: $units"
say "Uninstalled: $(cat $T/uninstall.out); alice's settings stay."
[ "$FAILED" = 0 ] || { tail -40 /var/log/tervane-setup.log; exit 1; }
exit 0
