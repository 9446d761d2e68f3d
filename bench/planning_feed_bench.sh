#!/usr/bin/env bash
# The calendar feed (/planning/api/events) through the real server, signed in as one of the busy practice's
# practitioners, for a week and for a month, with and without the practitioner filter, on PostgreSQL
# (sessions and caches in Redis) and on SQLite (a file, sessions in memory as the desktop keeps them).
# Environment: BENCH_SECONDS (10), BENCH_CONNECTIONS (8), BENCH_SERVER_THREADS (16).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
source "$bench_root/scripts/lib.sh"
connections=${BENCH_CONNECTIONS:-8}
server_threads=${BENCH_SERVER_THREADS:-16}

command -v wrk >/dev/null || { echo "wrk is missing (Debian package wrk)" >&2; exit 1; }
cmake --build "$bench_root/build" --target planning_feed_bench -j "${QN_JOBS:-3}" >/dev/null
program=$bench_root/build/bench/planning_feed_bench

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

run() {  # run LABEL DATABASE_URL REDIS_URL|memory
  local label=$1 log=$bench_tmp/server-$1.log cookie who monday week_end month_end
  bench_serve "$log" "$program" "$2" "$3" "$server_threads" || exit 1
  who=$(grep -o 'Practitioner: [0-9]*' "$log" | awk '{print $2}')
  monday=$(grep -o 'Monday: [0-9-]*' "$log" | awk '{print $2}')
  week_end=$(date -d "$monday + 6 days" +%F)
  month_end=$(date -d "$monday + 34 days" +%F)
  cookie=$(bench_sign_in agenda0 "mot de passe du banc")
  [ -n "$cookie" ] || { echo "sign-in failed" >&2; exit 1; }
  local week="/planning/api/events?start=${monday}T00:00:00Z&end=${week_end}T23:59:59Z"
  local month="/planning/api/events?start=${monday}T00:00:00Z&end=${month_end}T23:59:59Z"
  [ "$(curl -s -o /dev/null -w '%{http_code}' -H "Cookie: $cookie" "$bench_url$week")" = 200 ] ||
    { echo "$label: the feed does not answer 200" >&2; exit 1; }
  echo "$label: $(curl -s -H "Cookie: $cookie" "$bench_url$week" | grep -o '"type":"rdv"' | wc -l) appointments in the week (the whole practice, opened to agenda0)"
  bench_wrk "$label week" "$connections" "$week" -H "Cookie: $cookie"
  bench_wrk "$label week, one practitioner" "$connections" "$week&orthoptiste_id=$who" -H "Cookie: $cookie"
  bench_wrk "$label month" "$connections" "$month" -H "Cookie: $cookie"
  bench_wrk "$label month, one practitioner" "$connections" "$month&orthoptiste_id=$who" -H "Cookie: $cookie"
  bench_stop_server
}

echo "wrk: ${connections} connections, ${BENCH_SECONDS:-10}s each; server: ${server_threads} workers; $(nproc) cores"
run postgresql "postgresql://quillarion@127.0.0.1:$pg_port/quillarion_bench" "redis://127.0.0.1:$redis_port/0"
run sqlite "sqlite:///$bench_tmp/planning_feed.sqlite3" memory
