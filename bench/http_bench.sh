#!/usr/bin/env bash
# Starts the program on a free loopback port and measures, with wrk, the requests per second and the
# 99th-percentile latency of a static file (held in memory by the static layer) and of the 404 page.
# Environment: BENCH_SECONDS (10), BENCH_CONNECTIONS (64), BENCH_WRK_THREADS (4), BENCH_SERVER_THREADS (64),
# BENCH_BINARY (build/quillarion).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
seconds=${BENCH_SECONDS:-10}
connections=${BENCH_CONNECTIONS:-64}
wrk_threads=${BENCH_WRK_THREADS:-4}
server_threads=${BENCH_SERVER_THREADS:-64}

command -v wrk >/dev/null || { echo "wrk is missing (Debian package wrk)" >&2; exit 1; }
[ -n "${BENCH_BINARY:-}" ] || cmake --build "$bench_root/build" --target quillarion -j "${QN_JOBS:-3}" >/dev/null

static_rel=$(bench_static_file)
bench_start_server "$server_threads"
url=$bench_url

measure() {
  local label=$1 target=$2 out
  out=$(wrk -t"$wrk_threads" -c"$connections" -d"${seconds}s" --latency "$target")
  local rps p99
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  printf '%-28s %12s req/s   p99 %s\n' "$label" "$rps" "$p99"
}

# Warm-up, not reported: first connections, caches.
wrk -t"$wrk_threads" -c"$connections" -d2s "$url/static/$static_rel?v=5" >/dev/null
wrk -t"$wrk_threads" -c"$connections" -d2s "$url/adresse-inconnue" >/dev/null

echo "wrk: ${wrk_threads} threads, ${connections} connections, ${seconds}s each; server: ${server_threads} workers; $(nproc) cores"
measure "static /static/$static_rel" "$url/static/$static_rel?v=5"
measure "404 page" "$url/adresse-inconnue"
