#!/usr/bin/env bash
# The header's late-payment answer through the real server, signed in, on a busy practice's year with
# BENCH_UNPAID (5,000) unpaid billing sessions (late_payments_bench.cpp): uncached (a practitioner's own
# answer, computed on every call, holding all of them), cached (the administrator's practice-wide answer),
# each also one request at a time, and the counter cached and uncached. On SQLite with sessions and the cache in the process, then on PostgreSQL with
# sessions and caches in Redis (both started here).
# Environment: BENCH_SECONDS (10), BENCH_CONNECTIONS (16), BENCH_SERVER_THREADS (16), and those of
# late_payments_bench.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
source "$bench_root/scripts/lib.sh"
server_threads=${BENCH_SERVER_THREADS:-16}
connections=${BENCH_CONNECTIONS:-16}

command -v wrk >/dev/null || { echo "wrk is missing (Debian package wrk)" >&2; exit 1; }
cmake --build "$bench_root/build" --target late_payments_bench -j "${QN_JOBS:-2}" >/dev/null
program=$bench_root/build/bench/late_payments_bench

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

items() {  # items COOKIE PATH: the sessions listed in the answer
  curl -s -H "Cookie: $1" "$bench_url$2" | grep -o '"jours_retard"' | wc -l
}

run() {  # run LABEL DATABASE_URL REDIS_URL|memory
  local log=$bench_tmp/server-$1.log practitioner admin
  bench_serve "$log" "$program" "$2" "$3" "$server_threads" || exit 1
  grep -h 'Seeded' "$log" | sed "s/^/$1: /"
  practitioner=$(bench_sign_in praticien0 "mot de passe du banc")
  admin=$(bench_sign_in bench_admin "mot de passe du banc")
  [ -n "$practitioner" ] && [ -n "$admin" ] || { echo "sign-in failed" >&2; exit 1; }
  echo "$1: $(nproc) cores; server ${server_threads} workers; answers of $(items "$practitioner" /api/notifications/retards-paiement) and $(items "$admin" /api/notifications/retards-paiement) sessions, $(curl -s -o /dev/null -w '%{size_download}' -H "Cookie: $admin" "$bench_url/api/notifications/retards-paiement") bytes"
  bench_wrk "$1 late payments uncached" "$connections" /api/notifications/retards-paiement -H "Cookie: $practitioner"
  bench_wrk "$1 late payments cached" "$connections" /api/notifications/retards-paiement -H "Cookie: $admin"
  # One request at a time: the answer's own latency, without the queue of the others.
  bench_wrk "$1 late payments uncached, 1 connection" 1 /api/notifications/retards-paiement -H "Cookie: $practitioner"
  bench_wrk "$1 late payments cached, 1 connection" 1 /api/notifications/retards-paiement -H "Cookie: $admin"
  bench_wrk "$1 late count cached" "$connections" /api/notifications/retards-paiement/count -H "Cookie: $admin"
  bench_wrk "$1 late count uncached" "$connections" /api/notifications/retards-paiement/count -H "Cookie: $practitioner"
  bench_stop_server
}

run sqlite "sqlite:///$bench_tmp/bench.sqlite3" memory
run postgresql "postgresql://quillarion@127.0.0.1:$pg_port/quillarion_bench" "redis://127.0.0.1:$redis_port/0"
