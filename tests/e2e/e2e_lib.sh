# Sourced by the end-to-end scripts that run as root in network namespaces: the process helpers,
# `say` (narration with VERBOSE=1), `fail` (marks the run failed in FAILED and goes on) and the
# skip (exit 77) when not root.
. "$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")/../../scripts/lib/procs.sh"
VERBOSE=${VERBOSE:-0}
FAILED=0
say() { [ "$VERBOSE" = 1 ] && printf '%s\n' "$*"; return 0; }
fail() { printf 'FAILED: %s\n' "$*" >&2; FAILED=1; }
if [ "$(id -u)" != 0 ]; then echo "skipped: needs root (network namespaces)"; exit 77; fi
