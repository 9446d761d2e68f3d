#!/usr/bin/env bash
# The public booking site on a busy year of BENCH_PATIENTS patients (10,000): the 30 days' dates and one
# day's free starts of a booked-up practitioner, and the identification of a known patient (each request
# from its own forwarded address behind the trusted loopback proxy, so its per-client limits hold), through
# the real server: on SQLite with sessions in memory, then on PostgreSQL with sessions and counters in
# Redis (both started here). Aims: p99 under 15 ms (dates), 3 ms (starts), 5 ms (identification).
# Each connection count also measures the 404 page of the same server, the reference of the round (a
# loaded machine moves every figure; ratios to it hold better).
# Environment: BENCH_SECONDS (10), BENCH_CONNECTIONS (4; several: "16 64"), BENCH_SERVER_THREADS (8),
# BENCH_PATIENTS, BENCH_EDITIONS ("sqlite postgresql").
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
source "$bench_root/scripts/lib.sh"
connections=${BENCH_CONNECTIONS:-4}
server_threads=${BENCH_SERVER_THREADS:-8}

command -v wrk >/dev/null || { echo "wrk is missing (Debian package wrk)" >&2; exit 1; }
cmake --build "$bench_root/build" --target public_booking_bench -j "${QN_JOBS:-3}" >/dev/null
program=${BENCH_PROGRAM:-$bench_root/build/bench/public_booking_bench}

chmod 755 "$bench_tmp"  # the cluster runs as postgres
pg_port=$(qn_free_port)
redis_port=$(qn_free_port)
QN_PG_OPTIONS="-c fsync=off -c synchronous_commit=off" qn_start_postgres "$bench_tmp/pg" "$pg_port" quillarion_bench
qn_start_redis "$bench_tmp/redis" "$redis_port" volatile
trap 'bench_stop_server; qn_stop_redis "$redis_port"; qn_stop_postgres "$bench_tmp/pg"; bench_cleanup' EXIT

printf '{"nom": "banc ", "prenom": "léa", "telephone": "06.99.88.77.66"}' >"$bench_tmp/identify.json"

run() {
  local name=$1 database=$2 redis=$3 line cabinet who prestation day answer
  TRUSTED_PROXY_CIDRS=127.0.0.1/32 bench_serve "$bench_tmp/$name.log" "$program" "$database" "$redis" "$server_threads"
  line=$(grep '^BOOKING ' "$bench_tmp/$name.log")
  read -r _ cabinet who prestation day <<<"$line"
  local query="practitioner_id=$who&prestation_id=$prestation"
  answer=$(curl -s "$bench_url/bench/rdv/$cabinet/available-dates?$query")
  grep -q '"slots_count":1' <<<"$answer" || { echo "the dates are not those of a booked-up practitioner: $answer" >&2; exit 1; }
  answer=$(curl -s "$bench_url/bench/rdv/$cabinet/slots?$query&date=$day")
  grep -q '"time":"17:30"' <<<"$answer" || { echo "the day's starts are wrong: $answer" >&2; exit 1; }
  answer=$(curl -s -H 'Content-Type: application/json' -H 'X-Forwarded-For: 192.0.2.1' \
    --data-binary @"$bench_tmp/identify.json" "$bench_url/public/rdv/api/$cabinet/identify-patient")
  grep -q '"found":true' <<<"$answer" || { echo "the identification found nobody: $answer" >&2; exit 1; }
  local c
  for c in $connections; do
    echo "$name: ${BENCH_PATIENTS:-10000} patients; wrk $c connections, ${BENCH_SECONDS:-10}s each; server ${server_threads} workers; $(nproc) cores; $(uptime | sed 's/.*load/load/')"
    bench_wrk "404 page (the round's reference)" "$c" "/pas-de-page-ici"
    bench_wrk "30 days' dates (booked up)" "$c" "/bench/rdv/$cabinet/available-dates?$query"
    bench_wrk "one day's starts (booked up)" "$c" "/bench/rdv/$cabinet/slots?$query&date=$day"
    BENCH_BODY="$bench_tmp/identify.json" bench_wrk "identify-patient (own address each)" "$c" \
      "/public/rdv/api/$cabinet/identify-patient" -s "$bench_root/bench/forwarded_post.lua"
  done
  bench_stop_server
}

editions=${BENCH_EDITIONS:-sqlite postgresql}
[[ " $editions " != *" sqlite "* ]] || run sqlite "sqlite:///$bench_tmp/bench.sqlite3" -
[[ " $editions " != *" postgresql "* ]] ||
  run postgresql "postgresql://quillarion@127.0.0.1:$pg_port/quillarion_bench" "redis://127.0.0.1:$redis_port/0"
