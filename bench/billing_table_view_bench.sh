#!/usr/bin/env bash
# The spreadsheet view's list endpoint through the real server, signed in, on the practice of
# billing_sessions_bench (BENCH_SEANCES billing sessions, 40,000, spread over six years from 2020): the
# year 2025 (about 6,600 rows) and "all"; then BENCH_EXPORT_ROUNDS (10) spreadsheet exports of about
# 10,000 sessions (2023-01-01 to 2024-07-08), timed by curl (median and slowest). On SQLite with sessions
# in memory, then on PostgreSQL with sessions and caches in Redis (both started here).
# Environment: BENCH_SECONDS (10), BENCH_CONNECTIONS (16), BENCH_WRK_THREADS (4), BENCH_SERVER_THREADS (16),
# BENCH_EXPORT_ROUNDS (10), and those of billing_sessions_bench.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
source "$bench_root/scripts/lib.sh"
server_threads=${BENCH_SERVER_THREADS:-16}
connections=${BENCH_CONNECTIONS:-16}
rounds=${BENCH_EXPORT_ROUNDS:-10}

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

export_times() {  # export_times LABEL: the spreadsheet export of about 10,000 sessions, ROUNDS times
  local label=$1 token times=()
  token=$(curl -s -H "Cookie: $cookie" "$bench_url/comptabilite/exports" |
    grep -o 'name="csrf_token" value="[^"]*"' | head -n 1 | sed 's/.*value="//; s/"$//')
  for _ in $(seq "$rounds"); do
    times+=("$(curl -s -o "$bench_tmp/export.xlsx" -w '%{time_total}' -H "Cookie: $cookie" \
      --data-urlencode "csrf_token=$token" --data-urlencode "date_debut=2023-01-01" \
      --data-urlencode "date_fin=2024-07-08" --data-urlencode "format_export=excel" \
      --data-urlencode "inclure_details=y" "$bench_url/comptabilite/export/generate")")
  done
  head -c 2 "$bench_tmp/export.xlsx" | grep -q PK || { echo "$label: no spreadsheet served" >&2; exit 1; }
  printf '%s\n' "${times[@]}" | sort -n |
    awk -v l="$label" '{t[NR] = $1 * 1000} END {printf "%-40s median %8.1f ms   slowest %8.1f ms   (%d rounds)\n", l " export xlsx ~10,000", t[int((NR + 1) / 2)], t[NR], NR}'
}

run() {  # run LABEL DATABASE_URL REDIS_URL|memory
  local log=$bench_tmp/server-$1.log
  bench_serve "$log" "$program" "$2" "$3" "$server_threads" || exit 1
  cookie=$(bench_sign_in bench "mot de passe du banc")
  [ -n "$cookie" ] || { echo "sign-in failed" >&2; exit 1; }
  curl -s -H "Cookie: $cookie" "$bench_url/comptabilite/api/transactions?period=all" | grep -q '"items":\[{' ||
    { echo "$1: list not served" >&2; exit 1; }
  echo "$1: $(nproc) cores; server ${server_threads} workers"
  bench_wrk "$1 list year 2025" "$connections" \
    "/comptabilite/api/transactions?period=custom&start_date=2025-01-01&end_date=2025-12-31" -H "Cookie: $cookie"
  bench_wrk "$1 list all" "$connections" "/comptabilite/api/transactions?period=all" -H "Cookie: $cookie"
  export_times "$1"
  bench_stop_server
}

run sqlite "sqlite:///$bench_tmp/bench.sqlite3" memory
run postgresql "postgresql://quillarion@127.0.0.1:$pg_port/quillarion_bench" "redis://127.0.0.1:$redis_port/0"
