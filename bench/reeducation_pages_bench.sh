#!/usr/bin/env bash
# Requests per second and latency of the rehabilitation session list through the real server, signed
# in, for a practitioner who recorded BENCH_SESSIONS sessions (60,000) of 2,000 patients: the first page,
# and the first page of a search by a patient's name. Once on PostgreSQL, once on SQLite (a file); the
# sessions and caches in Redis (started here).
# Environment: BENCH_SECONDS (10), BENCH_CONNECTIONS (8), BENCH_WRK_THREADS (2), BENCH_SERVER_THREADS (16).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
source "$bench_root/scripts/lib.sh"
seconds=${BENCH_SECONDS:-10}
connections=${BENCH_CONNECTIONS:-8}
wrk_threads=${BENCH_WRK_THREADS:-2}
server_threads=${BENCH_SERVER_THREADS:-16}

command -v wrk >/dev/null || { echo "wrk is missing (Debian package wrk)" >&2; exit 1; }
cmake --build "$bench_root/build" --target reeducation_pages_bench -j "${QN_JOBS:-3}" >/dev/null
program=$bench_root/build/bench/reeducation_pages_bench

chmod 755 "$bench_tmp"
pg_port=$(qn_free_port)
redis_port=$(qn_free_port)
QN_PG_OPTIONS="-c fsync=off -c synchronous_commit=off" qn_start_postgres "$bench_tmp/pg" "$pg_port" quillarion_bench
qn_start_redis "$bench_tmp/redis" "$redis_port" volatile
stop_all() {
  bench_stop_server
  qn_stop_redis "$redis_port"
  qn_stop_postgres "$bench_tmp/pg"
  bench_cleanup
}
trap stop_all EXIT

measure() {  # measure LABEL TARGET [CONNECTIONS]
  local label=$1 target=$2 c=${3:-$connections} t out rps p50 p99 non2xx
  t=$(( c < wrk_threads ? c : wrk_threads ))
  wrk -t"$t" -c"$c" -d2s -H "Cookie: $cookie" "$bench_url$target" >/dev/null
  out=$(wrk -t"$t" -c"$c" -d"${seconds}s" --latency -H "Cookie: $cookie" "$bench_url$target")
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  p50=$(awk '$1 == "50%" {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  non2xx=$(awk '/Non-2xx/ {print $NF}' <<<"$out")
  printf '%-44s %10s req/s   p50 %8s   p99 %8s   non-2xx %s\n' "$label" "$rps" "$p50" "$p99" "${non2xx:-0}"
}

run() {  # run LABEL DATABASE_URL
  bench_serve "$bench_tmp/server_$1.log" env BENCH_SESSIONS=${BENCH_SESSIONS:-60000} "$program" "$2" \
    "redis://127.0.0.1:$redis_port/0" "$server_threads" || exit 1
  cookie=$(bench_sign_in bench "mot de passe du banc")
  [ -n "$cookie" ] || { echo "sign-in failed" >&2; exit 1; }
  local body
  body=$(curl -s -H "Cookie: $cookie" "$bench_url/reeducation/seances")
  [ "$(grep -c '/edit"' <<<"$body")" = 20 ] || { echo "$1: the list does not show 20 sessions" >&2; exit 1; }
  echo "$1: wrk ${wrk_threads} threads, ${connections} connections, ${seconds}s; server ${server_threads} workers; $(nproc) cores"
  measure "$1 list page 1" "/reeducation/seances"
  measure "$1 list page 1, one connection" "/reeducation/seances" 1
  measure "$1 list page 1, search \"martin\"" "/reeducation/seances?query=martin"
  measure "$1 search, one connection" "/reeducation/seances?query=martin" 1
  bench_stop_server
  redis-cli -p "$redis_port" FLUSHALL >/dev/null
}

run PostgreSQL "postgresql://quillarion@127.0.0.1:$pg_port/quillarion_bench"
run SQLite "sqlite:///$bench_tmp/bench.sqlite3"
