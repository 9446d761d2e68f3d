#!/usr/bin/env bash
# The public booking site under load on PostgreSQL (sessions and caches in Redis): BENCH_CONNECTIONS (32)
# clients book random starts of four practitioners as newcomers while as many others read a day's free
# starts, each request from an address of its own behind the trusted proxy, so the routes' limits hold as in
# production. Then a query looks for two active appointments of one practitioner that overlap; finding
# one fails the bench. Environment: BENCH_SECONDS (10), BENCH_CONNECTIONS (32), BENCH_SERVER_THREADS (16).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
source "$bench_root/scripts/lib.sh"
connections=${BENCH_CONNECTIONS:-32}
server_threads=${BENCH_SERVER_THREADS:-16}

command -v wrk >/dev/null || { echo "wrk is missing (Debian package wrk)" >&2; exit 1; }
cmake --build "$bench_root/build" --target booking_load_bench -j "${QN_JOBS:-3}" >/dev/null
program=$bench_root/build/bench/booking_load_bench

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

log=$bench_tmp/server.log
TRUSTED_PROXY_CIDRS=127.0.0.1/32 bench_serve "$log" "$program" \
  "postgresql://quillarion@127.0.0.1:$pg_port/quillarion_bench" "redis://127.0.0.1:$redis_port/0" "$server_threads" || exit 1
export BENCH_CABINET BENCH_PRACTITIONERS BENCH_PRESTATION
BENCH_CABINET=$(grep -o 'Cabinet: [0-9]*' "$log" | awk '{print $2}')
BENCH_PRACTITIONERS=$(grep -o 'Practitioners: [0-9,]*' "$log" | awk '{print $2}')
BENCH_PRESTATION=$(grep -o 'Prestation: [0-9]*' "$log" | awk '{print $2}')
script=$bench_root/bench/booking_load.lua

echo "wrk: ${connections} clients booking and ${connections} reading slots, ${BENCH_SECONDS:-10}s; server: ${server_threads} workers; $(nproc) cores"
BENCH_MODE=book bench_wrk "bookings (200, or 409 for a taken start)" "$connections" / -s "$script" >"$bench_tmp/book.txt" &
book=$!
BENCH_MODE=slots bench_wrk "slots of a day" "$connections" / -s "$script" >"$bench_tmp/slots.txt" &
slots=$!
wait "$book" "$slots"
cat "$bench_tmp/book.txt" "$bench_tmp/slots.txt"

psql=(qn_as_pg "$(qn_pg_bin)/psql" -h 127.0.0.1 -p "$pg_port" -U quillarion -d quillarion_bench -tAc)
echo "booked: $("${psql[@]}" "SELECT COUNT(*) FROM public_booking_requests") appointments; answers 429: none expected"
overlaps=$("${psql[@]}" "SELECT COUNT(*) FROM rendezvous a JOIN rendezvous b ON a.orthoptiste_id = b.orthoptiste_id
  AND a.id < b.id AND a.date_debut < b.date_fin AND a.date_fin > b.date_debut
  WHERE a.statut IN ('confirmé', 'en_attente') AND b.statut IN ('confirmé', 'en_attente')")
echo "overlapping active appointments of one practitioner: $overlaps"
[ "$overlaps" = 0 ] || { echo "FAIL: two bookings hold one slot" >&2; exit 1; }
