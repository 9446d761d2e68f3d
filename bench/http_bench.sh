#!/usr/bin/env bash
# Starts the program on a free loopback port and measures, with wrk, the requests per second and the
# 99th-percentile latency of a static file (held in memory by the static layer) and of the 404 page.
# Environment: BENCH_SECONDS (10), BENCH_CONNECTIONS (64), BENCH_WRK_THREADS (4), BENCH_SERVER_THREADS (64).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
seconds=${BENCH_SECONDS:-10}
connections=${BENCH_CONNECTIONS:-64}
wrk_threads=${BENCH_WRK_THREADS:-4}
server_threads=${BENCH_SERVER_THREADS:-64}

command -v wrk >/dev/null || { echo "wrk is missing (Debian package wrk)" >&2; exit 1; }
cmake --build "$root/build" --target quillarion -j "${QN_JOBS:-3}" >/dev/null

# A small file that the set-up script installs; any held file will do.
static_rel=vendor/heroicons/outline/home.svg
if [ ! -f "$root/app/static/$static_rel" ]; then
  static_rel=$(cd "$root/app/static" && find . -type f -size -16k | head -n 1 | sed 's|^\./||')
fi
[ -n "$static_rel" ] || { echo "no file under app/static: run scripts/setup first" >&2; exit 1; }

tmp=$(mktemp -d /tmp/qn-bench.XXXXXX)
server_pid=
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT

(cd "$tmp" && APP_CONFIG=testing SESSION_TYPE=memory SECRET_KEY=bench-secret-key-that-is-long-enough-0123456789 \
  DATABASE_URL="sqlite:///$tmp/bench.sqlite3" exec "$root/build/quillarion" serve --host 127.0.0.1 --port 0 \
  --threads "$server_threads" >"$tmp/server.log" 2>&1) &
server_pid=$!
url=
for _ in $(seq 1 100); do
  url=$(grep -o 'Listening on http://127\.0\.0\.1:[0-9]*' "$tmp/server.log" | head -n 1 | sed 's/Listening on //') || true
  [ -n "$url" ] && break
  kill -0 "$server_pid" 2>/dev/null || { cat "$tmp/server.log" >&2; exit 1; }
  sleep 0.1
done
[ -n "$url" ] || { echo "server did not start" >&2; cat "$tmp/server.log" >&2; exit 1; }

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
