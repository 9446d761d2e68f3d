#!/usr/bin/env bash
# Requests per second of the 404 page through the real server, with the request rate limiter off and on, in
# the server edition (sessions and counters in a Redis started here) and in the desktop edition (in the
# process). The limits are far above what a run reaches: every request is counted, none refused.
# Runs alternate off/on for BENCH_ROUNDS rounds; the median of each is reported with the loss.
# Environment: BENCH_SECONDS (10), BENCH_ROUNDS (3), BENCH_CONNECTIONS (64), BENCH_WRK_THREADS (4),
# BENCH_SERVER_THREADS (64), BENCH_DESKTOP_THREADS (6, the desktop's loopback server), BENCH_EDITIONS
# ("server desktop").
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
source "$bench_root/scripts/lib.sh"
seconds=${BENCH_SECONDS:-10}
rounds=${BENCH_ROUNDS:-3}
connections=${BENCH_CONNECTIONS:-64}
wrk_threads=${BENCH_WRK_THREADS:-4}
server_threads=${BENCH_SERVER_THREADS:-64}
desktop_threads=${BENCH_DESKTOP_THREADS:-6}
editions=${BENCH_EDITIONS:-server desktop}

command -v wrk >/dev/null || { echo "wrk is missing (Debian package wrk)" >&2; exit 1; }
command -v redis-server >/dev/null || { echo "redis-server is missing" >&2; exit 1; }
cmake --build "$bench_root/build" --target limiter_bench -j "${QN_JOBS:-3}" >/dev/null
program=$bench_root/build/bench/limiter_bench

redis_port=$(qn_free_port)
qn_start_redis "$bench_tmp/redis" "$redis_port" volatile
redis_url="redis://127.0.0.1:$redis_port/0"
trap 'qn_stop_redis "$redis_port"; bench_cleanup' EXIT

server_pid=
start() {  # start EDITION on|off: sets url
  local edition=$1 mode=$2 log=$bench_tmp/$1-$2.log threads=$server_threads
  [ "$edition" = desktop ] && threads=$desktop_threads
  mkdir -p "$bench_tmp/$edition"
  (cd "$bench_tmp" && exec "$program" "$edition" "$mode" "$bench_tmp/$edition" "$redis_url" "$threads") >"$log" 2>&1 &
  server_pid=$!
  url=
  for _ in $(seq 1 200); do
    url=$(grep -o 'Listening on http://127\.0\.0\.1:[0-9]*' "$log" | head -n 1 | sed 's/Listening on //') || true
    [ -n "$url" ] && return 0
    kill -0 "$server_pid" 2>/dev/null || { cat "$log" >&2; return 1; }
    sleep 0.1
  done
  echo "server did not start" >&2
  return 1
}
stop() { kill "$server_pid" 2>/dev/null; wait "$server_pid" 2>/dev/null || true; server_pid=; }

rps() {  # rps EDITION on|off: one measured run
  start "$1" "$2"
  wrk -t"$wrk_threads" -c"$connections" -d2s "$url/adresse-inconnue" >/dev/null
  local out
  out=$(wrk -t"$wrk_threads" -c"$connections" -d"${seconds}s" "$url/adresse-inconnue")
  # Still the 404 page after the run (not a 429), with the limiter's headers exactly when it is on.
  local head
  head=$(curl -s -o /dev/null -D - "$url/adresse-inconnue")
  stop
  grep -q '^HTTP/1.1 404' <<<"$head" || { echo "$1 $2: not a 404 after the run: $head" >&2; exit 1; }
  if grep -qi '^X-RateLimit-Limit' <<<"$head"; then [ "$2" = on ]; else [ "$2" = off ]; fi ||
    { echo "$1 $2: limiter headers do not match: $head" >&2; exit 1; }
  awk '/^Requests\/sec:/ {print $2}' <<<"$out"
}

median() { sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2}'; }

echo "wrk: ${wrk_threads} threads, ${connections} connections, ${seconds}s a run, ${rounds} rounds; workers: server ${server_threads}, desktop ${desktop_threads}; $(nproc) cores"
for edition in $editions; do
  off=() on=()
  for _ in $(seq 1 "$rounds"); do
    off+=("$(rps "$edition" off)")
    on+=("$(rps "$edition" on)")
  done
  off_m=$(printf '%s\n' "${off[@]}" | median)
  on_m=$(printf '%s\n' "${on[@]}" | median)
  loss=$(awk -v a="$off_m" -v b="$on_m" 'BEGIN {printf "%.1f", (a - b) * 100 / a}')
  printf '%-8s 404 page  limiter off %10.0f req/s   on %10.0f req/s   loss %5s %%   (runs off: %s; on: %s)\n' \
    "$edition" "$off_m" "$on_m" "$loss" "${off[*]}" "${on[*]}"
done
if [[ " $editions " == *" server "* ]]; then
  echo "counters left in Redis: $(redis-cli -p "$redis_port" --scan --pattern '*ratelimit*' | wc -l) keys"
fi
