#!/usr/bin/env bash
# The planning's read pages through the real server, signed in as one of the busy practice's practitioners
# (the whole practice opened to them): the working-hours and weekly-availability lists and week forms, the
# free slots of a booked day, and the appointment search by a patient's name, by a word of the reason and by
# status alone; on PostgreSQL (sessions and caches in Redis) and on SQLite (a file, sessions in memory as the
# desktop keeps them). Aim: p99 under 20 ms for the searches.
# Environment: BENCH_SECONDS (10), BENCH_CONNECTIONS (8), BENCH_SERVER_THREADS (16).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
source "$bench_root/scripts/lib.sh"
connections=${BENCH_CONNECTIONS:-8}
server_threads=${BENCH_SERVER_THREADS:-16}

command -v wrk >/dev/null || { echo "wrk is missing (Debian package wrk)" >&2; exit 1; }
cmake --build "$bench_root/build" --target planning_pages_bench -j "${QN_JOBS:-3}" >/dev/null
program=$bench_root/build/bench/planning_pages_bench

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

# check LABEL COOKIE PATH TEXT: the page answers 200 and shows TEXT.
check() {
  local body
  body=$(curl -s -w '\n%{http_code}' -H "Cookie: $2" "$bench_url$3")
  [ "$(tail -n 1 <<<"$body")" = 200 ] || { echo "$1: $3 does not answer 200" >&2; exit 1; }
  grep -q -- "$4" <<<"$body" || { echo "$1: $3 does not show $4" >&2; exit 1; }
}

run() {  # run LABEL DATABASE_URL REDIS_URL|memory
  local label=$1 log=$bench_tmp/server-$1.log cookie who monday
  bench_serve "$log" "$program" "$2" "$3" "$server_threads" || exit 1
  who=$(grep -o 'Practitioner: [0-9]*' "$log" | awk '{print $2}')
  monday=$(grep -o 'Monday: [0-9-]*' "$log" | awk '{print $2}')
  echo "$label: $(grep -o 'Appointments: [0-9]*' "$log" | awk '{print $2}') appointments, 10000 patients"
  cookie=$(bench_sign_in agenda0 "mot de passe du banc")
  [ -n "$cookie" ] || { echo "sign-in failed" >&2; exit 1; }
  local slots="/planning/creneaux-disponibles?orthoptiste_id=$who&date=$monday&duree=30"
  local by_name="/planning/recherche?query=patient4321"
  local by_reason="/planning/recherche?query=bilan"
  local by_status="/planning/recherche?statut=annul%C3%A9"
  check "$label" "$cookie" "$slots" 'id="creneaux"'
  for path in "$by_name" "$by_reason" "$by_status"; do check "$label" "$cookie" "$path" 'id="resultats-rdv"'; done
  bench_wrk "$label hours list" "$connections" "/planning/horaires-travail" -H "Cookie: $cookie"
  bench_wrk "$label hours week form" "$connections" "/planning/horaires-travail/$who/configurer" -H "Cookie: $cookie"
  bench_wrk "$label availabilities list" "$connections" "/planning/disponibilites" -H "Cookie: $cookie"
  bench_wrk "$label availabilities week form" "$connections" "/planning/disponibilites/$who/configurer" -H "Cookie: $cookie"
  bench_wrk "$label free slots of a booked day" "$connections" "$slots" -H "Cookie: $cookie"
  bench_wrk "$label search by a patient's name" "$connections" "$by_name" -H "Cookie: $cookie"
  bench_wrk "$label search by a word of the reason" "$connections" "$by_reason" -H "Cookie: $cookie"
  bench_wrk "$label search by status alone" "$connections" "$by_status" -H "Cookie: $cookie"
  bench_stop_server
}

echo "wrk: ${connections} connections, ${BENCH_SECONDS:-10}s each; server: ${server_threads} workers; $(nproc) cores"
run postgresql "postgresql://quillarion@127.0.0.1:$pg_port/quillarion_bench" "redis://127.0.0.1:$redis_port/0"
run sqlite "sqlite:///$bench_tmp/planning_pages.sqlite3" memory
