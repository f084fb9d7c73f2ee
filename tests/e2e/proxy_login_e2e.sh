#!/usr/bin/env bash
# The Web Proxy Login against a real proxy: the test mediation server (with its secure port) and
# squid asking for Basic credentials run in a network namespace with only its loopback; one client
# runs as a service ("tervane -service", no adapter) that reaches the server through squid as user
# alice, with no password configured. The ui_tests program links to the service with the main
# window (tests/ui/proxy_login_live_test.cpp), goes online, and types a wrong password, then the
# right one, into the login dialog each time it opens; the client must end up online through the
# proxy. squid's log then shows each refused attempt asked twice (without and with credentials)
# and no further requests while nobody answers.
#
# Usage: proxy_login_e2e.sh TERVANE MEDIATOR UI_TESTS
# Exit: 0 passed, 1 failed, 77 skipped (not root). Env: VERBOSE=1 narrates, KEEP=1 keeps the work
# folder. Everything it makes is removed on exit; processes are ended by their pid.
set -u
TERVANE=${1:?usage: proxy_login_e2e.sh TERVANE MEDIATOR UI_TESTS}
MEDIATOR=${2:?usage: proxy_login_e2e.sh TERVANE MEDIATOR UI_TESTS}
UI_TESTS=${3:?usage: proxy_login_e2e.sh TERVANE MEDIATOR UI_TESTS}
. "$(dirname "$(readlink -f "$0")")/e2e_lib.sh"
for b in "$TERVANE" "$MEDIATOR" "$UI_TESTS"; do
    [ -x "$b" ] || { echo "FAILED: $b is not built" >&2; exit 1; }
done
SQUID=$(command -v squid || echo /usr/sbin/squid)
HELPER=/usr/lib/squid/basic_ncsa_auth
[ -x "$SQUID" ] && [ -x "$HELPER" ] || { echo "FAILED: squid is not installed (scripts/deps installs it)" >&2; exit 1; }

netns_workspace tvp$$n proxy_login_e2e
SSL_PORT=12443
PROXY_PORT=13128

mkdir -p "$W/srv"
ip netns exec "$NS" "$MEDIATOR" --listen 127.0.0.1 --port 12975 --udp-port 12976 --ssl-port $SSL_PORT \
    --write-key "$W/srv" --auto-join e2e --log "$W/srv/mediator.log" \
    --ready-file "$W/srv/ready" >"$W/srv/stdout" 2>&1 &
PIDS+=($!)
wait_line "$W/srv/ready" 100 . || { fail "the mediation server did not start"; exit 1; }
say "Test mediation server on 127.0.0.1:12975, secure port $SSL_PORT."

# squid works as its own user: it must reach its files and write its logs.
d="$W/proxy"
mkdir -p "$d"
chmod 755 "$W"
chmod 777 "$d"
printf 'alice:%s\n' "$(openssl passwd -apr1 s3cret)" >"$d/passwd"
cat >"$d/squid.conf" <<EOC
http_port 127.0.0.1:$PROXY_PORT
pid_filename none
cache_log $d/cache.log
access_log $d/access.log
cache deny all
cache_mem 8 MB
coredump_dir $d
shutdown_lifetime 0 seconds
auth_param basic program $HELPER $d/passwd
auth_param basic realm tervane-e2e
acl authed proxy_auth REQUIRED
acl CONNECT method CONNECT
acl secure_port port $SSL_PORT
http_access allow CONNECT secure_port authed
http_access deny all
EOC
ip netns exec "$NS" "$SQUID" -N -n "tvp$$" -f "$d/squid.conf" >"$d/stdout" 2>&1 &
PIDS+=($!)
ok=0
for _ in $(seq 200); do
    in_ns bash -c "exec 3<>/dev/tcp/127.0.0.1/$PROXY_PORT" 2>/dev/null && { ok=1; break; }
    sleep 0.1
done
[ $ok = 1 ] || { fail "squid did not start listening: $(cat "$d/stdout" "$d/cache.log" 2>/dev/null | tail -5)"; exit 1; }
say "squid on 127.0.0.1:$PROXY_PORT lets alice:s3cret CONNECT to the secure port."

c="$W/client"
mkdir -p "$c/config" "$c/program" "$c/root/var/lib/tervane"
cp "$TERVANE" "$c/program/tervane"
cp "$W/srv/tervane.key" "$c/program/"
: >"$c/program/tervane.log"
printf 'SrvAddr 127.0.0.1\nSrvPort 12975\nSrvConnMask 4\nDummyTap 1\nSrvSslAddr 127.0.0.1\nSrvSslPort %s\n' \
    $SSL_PORT >"$c/config/tervane-override.ini"
printf 'AutoLogin 0\nUpnp 1\nSrvProxyAuto 0\nSrvProxyAddr 127.0.0.1\nSrvProxyPort %s\nSrvProxyUser alice\n' \
    $PROXY_PORT >"$c/config/tervane.ini"
ip netns exec "$NS" env TERVANE_ROOT="$c/root" "$c/program/tervane" -service -config "$c/config" \
    >>"$c/stdout" 2>&1 &
PIDS+=($!)
LINK="$c/root/run/tervane/Tervane.Rpc"
for _ in $(seq 200); do [ -S "$LINK" ] && break; sleep 0.1; done
[ -S "$LINK" ] || { fail "the service's link did not appear"; tail -20 "$c/stdout" >&2; exit 1; }
say "The client runs as a service, offline, proxy user alice without a password."

UDP_PORT=23456
TV_PROXY_LINK=$LINK TV_PROXY_PASSWORDS=wrong,s3cret TV_SETTINGS_UDP_PORT=$UDP_PORT QT_QPA_PLATFORM=offscreen \
    "$UI_TESTS" --gtest_filter='proxy_login_live.*' --gtest_brief=0 >"$W/ui.out" 2>&1
rc=$?
grep -E '^\[|Failure|Expected|Which|actual|proxy login|settings live' "$W/ui.out" | head -40
[ $rc = 0 ] || fail "the login test failed (rc $rc)"
grep -q '\[  PASSED  \] 2 tests' "$W/ui.out" || fail "the login tests did not run"

# The settings reached the running service: its socket on the fixed port, UPnP left alone at the
# last connection (it was tried at the first).
in_ns ss -uanH | grep -q ":$UDP_PORT " && say "The service's UDP socket is on port $UDP_PORT." ||
    fail "no UDP socket on the fixed port $UDP_PORT"
grep -q '^.* upnp 1 ' "$c/program/tervane.log" || fail "UPnP was not tried at the first connection"
tail -n +"$(grep -n ' upnp 1 ' "$c/program/tervane.log" | tail -1 | cut -d: -f1)" "$c/program/tervane.log" |
    grep -q ' upnp 0 ' && say "UPnP off at the last connection." || fail "UPnP still on at the last connection"

# Each refused attempt asks twice (without credentials, then with the refused ones); the last
# gets through. Nothing more arrives while nobody types.
denied() { grep -c 'TCP_DENIED/407' "$d/access.log" 2>/dev/null || echo 0; }
sleep 3
before=$(denied)
sleep 3
after=$(denied)
say "squid refused $after requests with 407."
[ "$after" -le 6 ] || fail "squid refused $after requests: the client asks in a loop"
[ "$after" = "$before" ] || fail "requests went on while nobody typed ($before, then $after)"
grep -q 'pxy: auth_type 00' "$c/program/tervane.log" ||
    fail "the service never gave up on refused credentials"

[ $FAILED = 0 ] && echo "proxy login e2e: passed"
exit $FAILED
