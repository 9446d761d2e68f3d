#!/usr/bin/env bash
# The billing session list through the real server, signed in, on a practice of BENCH_SEANCES billing
# sessions (40,000): the first page, a search by patient name and a filtered late page; on SQLite with
# sessions in memory, then on PostgreSQL with sessions and caches in Redis (both started here). Before
# serving, each run prints the time of a certificate of care drawn with a logo.
# Environment: BENCH_SECONDS (10), BENCH_CONNECTIONS (16), BENCH_WRK_THREADS (4), BENCH_SERVER_THREADS (16),
# BENCH_SEANCES (40000), BENCH_PATIENTS (2000), BENCH_CERTIFICATES (200).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
source "$bench_root/scripts/lib.sh"
seconds=${BENCH_SECONDS:-10}
connections=${BENCH_CONNECTIONS:-16}
wrk_threads=${BENCH_WRK_THREADS:-4}
server_threads=${BENCH_SERVER_THREADS:-16}

command -v wrk >/dev/null || { echo "wrk is missing (Debian package wrk)" >&2; exit 1; }
cmake --build "$bench_root/build" --target billing_sessions_bench -j "${QN_JOBS:-2}" >/dev/null
program=$bench_root/build/bench/billing_sessions_bench

chmod 755 "$bench_tmp"  # the cluster runs as postgres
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

measure() {
  local label=$1 target=$2 out rps p50 p99 non2xx
  wrk -t"$wrk_threads" -c"$connections" -d2s -H "Cookie: $cookie" "$url$target" >/dev/null
  out=$(wrk -t"$wrk_threads" -c"$connections" -d"${seconds}s" --latency -H "Cookie: $cookie" "$url$target")
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  p50=$(awk '$1 == "50%" {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  non2xx=$(awk '/Non-2xx/ {print $NF}' <<<"$out")
  printf '%-40s %10s req/s   p50 %8s   p99 %8s   non-2xx %s\n' "$label" "$rps" "$p50" "$p99" "${non2xx:-0}"
}

run() {  # run LABEL DATABASE_URL REDIS_URL|memory
  local log=$bench_tmp/server-$1.log
  bench_serve "$log" "$program" "$2" "$3" "$server_threads" || exit 1
  url=$bench_url
  grep -h 'Certificate with logo' "$log" | sed "s/^/$1: /"
  cookie=$(bench_sign_in bench "mot de passe du banc")
  [ -n "$cookie" ] || { echo "sign-in failed" >&2; exit 1; }
  local body
  body=$(curl -s -H "Cookie: $cookie" "$url/comptabilite/seances?query=martin")
  grep -q 'seances-table' <<<"$body" && grep -q 'MARTIN' <<<"$body" || { echo "$1: list page not served" >&2; exit 1; }
  echo "$1: wrk ${wrk_threads} threads, ${connections} connections, ${seconds}s each; server ${server_threads} workers; $(nproc) cores"
  measure "$1 list /comptabilite/seances" "/comptabilite/seances"
  measure "$1 list search query=martin 3" "/comptabilite/seances?query=martin%203"
  measure "$1 list search query=mar" "/comptabilite/seances?query=mar"
  measure "$1 list statut + dates, page 5" "/comptabilite/seances?statut=Pay%C3%A9&date_debut=2021-01-01&date_fin=2023-12-31&page=5"
  bench_stop_server
}

run sqlite "sqlite:///$bench_tmp/bench.sqlite3" memory
run postgresql "postgresql://quillarion@127.0.0.1:$pg_port/quillarion_bench" "redis://127.0.0.1:$redis_port/0"
