#!/usr/bin/env bash
# Signed-in pages through the real server, in both editions, on a practice of BENCH_PATIENTS patients
# (10,000) with a year of records: /auth/change_password (the page shell alone), the patient list page 1
# and page 250, the patient lookup JSON and the dashboard, at 16 and 64 connections (wrk) with the server's
# default worker count. Prints req/s, p50, p99, and the SQL statements and Redis round trips per request,
# then the profile of one request of each page (statements and round trips step by step).
# Server edition: PostgreSQL and Redis, started here. Desktop edition's stores: an SQLite file and the
# in-process stores. The default request limit is raised through the configuration (environment).
# Environment: BENCH_SECONDS (10), BENCH_CONNECTIONS ("16 64"), BENCH_WRK_THREADS (4), BENCH_EDITIONS
# ("server desktop"), BENCH_PATIENTS (10000), BENCH_EXPENSES (a busy accounting year: eight practitioners and
# that many expenses), BENCH_PAGES (other pages, "name|path ..."), BENCH_PROGRAM (another build of signed_in_bench, for a
# before/after comparison).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
source "$bench_root/scripts/lib.sh"
seconds=${BENCH_SECONDS:-10}
connection_counts=${BENCH_CONNECTIONS:-16 64}
wrk_threads=${BENCH_WRK_THREADS:-4}
editions=${BENCH_EDITIONS:-server desktop}

command -v wrk >/dev/null || { echo "wrk is missing (Debian package wrk)" >&2; exit 1; }
program=${BENCH_PROGRAM:-}
if [ -z "$program" ]; then
  cmake --build "$bench_root/build" --target signed_in_bench -j "${QN_JOBS:-3}" >/dev/null
  program=$bench_root/build/bench/signed_in_bench
fi

chmod 755 "$bench_tmp"  # the cluster runs as postgres
pg_port=$(qn_free_port)
redis_port=$(qn_free_port)
QN_PG_OPTIONS="-c fsync=off -c synchronous_commit=off" qn_start_postgres "$bench_tmp/pg" "$pg_port" quillarion_bench
qn_start_redis "$bench_tmp/redis" "$redis_port" volatile
server_pid=
stop_server() {
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
    server_pid=
  fi
}
stop_all() {
  stop_server
  qn_stop_redis "$redis_port"
  qn_stop_postgres "$bench_tmp/pg"
  bench_cleanup
}
trap stop_all EXIT

export RATELIMIT_DEFAULT_PER_MINUTE=1000000000 RATELIMIT_DEFAULT_PER_HOUR=1000000000

pages=(
  "change_password|/auth/change_password"
  "patients_page_1|/patients/patients"
  "patients_page_250|/patients/patients?page=250"
  "patient_lookup|/patients/api/patients/search?q=mar"
  "dashboard|/dashboard"
)
# BENCH_PAGES ("name|path name|path ..."): other pages in place of these.
if [ -n "${BENCH_PAGES:-}" ]; then read -r -a pages <<<"$BENCH_PAGES"; fi

counter() { curl -s "$url/__bench/counters" | python3 -c "import json,sys; print(json.load(sys.stdin)['$1'])"; }
# Commands the Redis server processed (the server edition's; 0 for the in-process stores).
redis_commands() {
  if [ "$1" = server ]; then
    redis-cli -p "$redis_port" info stats | awk -F: '/^total_commands_processed/ {print $2}' | tr -d '\r'
  else
    echo 0
  fi
}

run_edition() {
  local edition=$1 db redis log
  if [ "$edition" = server ]; then
    psql_reset
    db="postgresql://quillarion@127.0.0.1:$pg_port/quillarion_bench"
    redis="redis://127.0.0.1:$redis_port/0"
  else
    rm -f "$bench_tmp/desktop.sqlite3"*
    db="sqlite:///$bench_tmp/desktop.sqlite3"
    redis=-
  fi
  log=$bench_tmp/server-$edition.log
  (cd "$bench_tmp" && BENCH_PATIENTS=${BENCH_PATIENTS:-10000} exec "$program" "$db" "$redis") >"$log" 2>&1 &
  server_pid=$!
  url=
  for _ in $(seq 1 3000); do
    url=$(grep -o 'Listening on http://127\.0\.0\.1:[0-9]*' "$log" | head -n 1 | sed 's/Listening on //') || true
    [ -n "$url" ] && break
    kill -0 "$server_pid" 2>/dev/null || { cat "$log" >&2; exit 1; }
    sleep 0.1
  done
  [ -n "$url" ] || { echo "server did not start" >&2; cat "$log" >&2; exit 1; }
  cookie=$(curl -s -o /dev/null -D - -d 'username=praticien0&password=mot+de+passe+du+banc' "$url/auth/login" |
    awk 'tolower($1) == "set-cookie:" {sub(/;.*/, "", $2); printf "%s; ", $2}')
  [ -n "$cookie" ] || { echo "sign-in failed" >&2; exit 1; }
  local entry name path status
  for entry in "${pages[@]}"; do
    path=${entry#*|}
    status=$(curl -s -o /dev/null -w '%{http_code}' -H "Cookie: $cookie" "$url$path")
    [ "$status" = 200 ] || { echo "$edition $path: status $status" >&2; exit 1; }
    # The second request is the one profiled: what every request pays once the caches are warm.
    curl -s -o /dev/null -H "Cookie: $cookie" -H "X-Bench-Trace: 1" "$url$path"
  done
  echo "== $edition edition: $(grep -m1 '^Workers:' "$log" | cut -d' ' -f2) workers, $(nproc) cores, ${BENCH_PATIENTS:-10000} patients, wrk ${wrk_threads} threads, ${seconds}s"
  printf '%-18s %5s %10s %9s %9s %8s %8s %10s %10s\n' page conns req/s p50 p99 non-2xx SQL/req Redis-rt/req Redis-cmd/req
  local connections out rps p50 p99 non2xx r0 s0 t0 c0 r1 s1 t1 c1
  for connections in $connection_counts; do
    for entry in "${pages[@]}"; do
      name=${entry%%|*}
      path=${entry#*|}
      wrk -t"$wrk_threads" -c"$connections" -d2s -H "Cookie: $cookie" "$url$path" >/dev/null
      r0=$(counter requests); s0=$(counter statements); t0=$(counter redis_round_trips); c0=$(redis_commands "$edition")
      out=$(wrk -t"$wrk_threads" -c"$connections" -d"${seconds}s" --latency -H "Cookie: $cookie" "$url$path")
      r1=$(counter requests); s1=$(counter statements); t1=$(counter redis_round_trips); c1=$(redis_commands "$edition")
      rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
      p50=$(awk '$1 == "50%" {print $2}' <<<"$out")
      p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
      non2xx=$(awk '/Non-2xx/ {print $NF}' <<<"$out")
      printf '%-18s %5s %10s %9s %9s %8s %8s %10s %10s\n' "$name" "$connections" "$rps" "$p50" "$p99" "${non2xx:-0}" \
        "$(python3 -c "print(f'{($s1 - $s0) / max(1, $r1 - $r0):.2f}')")" \
        "$(python3 -c "print(f'{($t1 - $t0) / max(1, $r1 - $r0):.2f}')")" \
        "$(python3 -c "print(f'{($c1 - $c0) / max(1, $r1 - $r0):.2f}')")"
    done
  done
  echo "-- profile of one warm request of each page ($edition)"
  awk '/^PROFILE /{p=1} /^[^ ]/ && !/^PROFILE /{p=0} p' "$log"
  stop_server
}

psql_reset() {
  qn_as_pg "$(qn_pg_bin)/psql" -q -h 127.0.0.1 -p "$pg_port" -U quillarion -d postgres \
    -c "DROP DATABASE IF EXISTS quillarion_bench" -c "CREATE DATABASE quillarion_bench" >/dev/null
  redis-cli -p "$redis_port" flushall >/dev/null
}

for edition in $editions; do run_edition "$edition"; done
