#!/usr/bin/env bash
# Latency of the e-mail history page (plain, filtered, a later page) and of the diagnostic page on
# incomplete settings, through the real server signed in, for a practice of BENCH_EMAIL_LOGS log rows
# (200,000): on SQLite with sessions in memory, then on PostgreSQL with sessions in Redis (both started
# here). The request limits are set far above what a run reaches.
# Environment: BENCH_SECONDS (10), BENCH_CONNECTIONS (4), BENCH_SERVER_THREADS (8), BENCH_EMAIL_LOGS,
# BENCH_PROGRAM (another build of the bench program, for a before/after comparison).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
source "$bench_root/scripts/lib.sh"
connections=${BENCH_CONNECTIONS:-4}
server_threads=${BENCH_SERVER_THREADS:-8}

command -v wrk >/dev/null || { echo "wrk is missing (Debian package wrk)" >&2; exit 1; }
cmake --build "$bench_root/build" --target email_pages_bench -j "${QN_JOBS:-3}" >/dev/null
program=${BENCH_PROGRAM:-$bench_root/build/bench/email_pages_bench}

chmod 755 "$bench_tmp"  # the cluster runs as postgres
pg_port=$(qn_free_port)
redis_port=$(qn_free_port)
QN_PG_OPTIONS="-c fsync=off -c synchronous_commit=off" qn_start_postgres "$bench_tmp/pg" "$pg_port" quillarion_bench
qn_start_redis "$bench_tmp/redis" "$redis_port" volatile
trap 'bench_stop_server; qn_stop_redis "$redis_port"; qn_stop_postgres "$bench_tmp/pg"; bench_cleanup' EXIT

run() {
  local name=$1 database=$2 redis=$3 cookie
  bench_serve "$bench_tmp/$name.log" "$program" "$database" "$redis" "$server_threads"
  cookie=$(bench_sign_in bench "mot de passe du banc")
  [ -n "$cookie" ] || { echo "sign-in failed" >&2; exit 1; }
  local body
  body=$(curl -s -H "Cookie: $cookie" "$bench_url/parametres/email/logs?statut=echec")
  grep -q 'class="email-log"' <<<"$body" || { echo "the history lists nothing" >&2; exit 1; }
  # Read whole first: grep -q leaving early would fail curl's write, and the pipe with it (pipefail).
  body=$(curl -s -H "Cookie: $cookie" "$bench_url/parametres/email/diagnostic")
  grep -q 'Configuration incomplète' <<<"$body" ||
    { echo "the diagnostic page is not on incomplete settings" >&2; exit 1; }
  echo "$name: ${BENCH_EMAIL_LOGS:-200000} rows; wrk ${connections} connections, ${BENCH_SECONDS:-10}s each; server ${server_threads} workers; $(nproc) cores"
  bench_wrk "history" "$connections" "/parametres/email/logs" -H "Cookie: $cookie"
  bench_wrk "history ?statut=echec" "$connections" "/parametres/email/logs?statut=echec" -H "Cookie: $cookie"
  bench_wrk "history ?type_email=rappel_rdv&statut=envoye" "$connections" \
    "/parametres/email/logs?type_email=rappel_rdv&statut=envoye" -H "Cookie: $cookie"
  bench_wrk "history ?statut=echec&page=100" "$connections" "/parametres/email/logs?statut=echec&page=100" \
    -H "Cookie: $cookie"
  bench_wrk "diagnostic (incomplete settings)" "$connections" "/parametres/email/diagnostic" -H "Cookie: $cookie"
  bench_stop_server
}

run sqlite "sqlite:///$bench_tmp/bench.sqlite3" -
run postgresql "postgresql://quillarion@127.0.0.1:$pg_port/quillarion_bench" "redis://127.0.0.1:$redis_port/0"
