# Sourced by the benchmarks after they set ROOT (the source tree): the build's programs (BUILD,
# default build/default), clock ticks, the process helpers, and the layout of one client's folders.
BUILD=${BUILD:-$ROOT/build/default}
TERVANE=$BUILD/shell/tervane
MEDIATOR=$BUILD/tests/mediator/tervane-mediator
HZ=$(getconf CLK_TCK)
. "$ROOT/scripts/lib/procs.sh"

# Lays out one client's folders. DIR/program holds the program ($TERVANE,
# hard-linked where the file system allows, so clients share its pages), the server's key and an
# empty log; DIR/root a machine store that leaves the adapter alone at the end; DIR/config the
# override file and the settings. CRYPTO_WORKERS, when set, goes into the override file.
# make_client_folder DIR KEY_DIR OVERRIDE_LINES SETTINGS_LINES (lines joined by newlines)
make_client_folder() {
    local d=$1 keys=$2
    mkdir -p "$d/config" "$d/program" "$d/root/var/lib/tervane"
    ln "$TERVANE" "$d/program/tervane" 2>/dev/null || cp "$TERVANE" "$d/program/tervane"
    cp "$keys/tervane.key" "$d/program/"
    printf 'REGEDIT4\n\n[Software\\Coravell Linkworks\\Tervane]\n"DriverFlags"=dword:00000000\n' \
        >"$d/root/var/lib/tervane/machine.reg"
    : >"$d/program/tervane.log"
    printf '%s\n' "$3" >"$d/config/tervane-override.ini"
    if [ -n "${CRYPTO_WORKERS:-}" ]; then
        printf 'CryptoWorkers %s\n' "$CRYPTO_WORKERS" >>"$d/config/tervane-override.ini"
    fi
    printf '%s\n' "$4" >"$d/config/tervane.ini"
}
