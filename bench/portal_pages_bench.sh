#!/usr/bin/env bash
# The patient portal through the real server, for a patient with BENCH_BILANS assessments (300) and
# BENCH_SEANCES billing sessions (600) among other patients' records: the sign-in with address and
# password (answered by a redirect to the dashboard), the dashboard, the documents page and its JSON; on SQLite with sessions in memory, then on PostgreSQL with sessions
# in Redis (both started here). The testing mode hashes passwords at the minimum cost, so the sign-in
# figure leaves out most of the Argon2 work of the editions.
# Environment: BENCH_SECONDS (10), BENCH_CONNECTIONS (16), BENCH_WRK_THREADS (4), BENCH_SERVER_THREADS (16),
# BENCH_BILANS (300), BENCH_SEANCES (600), BENCH_OTHERS (200).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
source "$bench_root/scripts/lib.sh"
seconds=${BENCH_SECONDS:-10}
connections=${BENCH_CONNECTIONS:-16}
wrk_threads=${BENCH_WRK_THREADS:-4}
server_threads=${BENCH_SERVER_THREADS:-16}

command -v wrk >/dev/null || { echo "wrk is missing (Debian package wrk)" >&2; exit 1; }
cmake --build "$bench_root/build" --target portal_pages_bench -j "${QN_JOBS:-2}" >/dev/null
program=$bench_root/build/bench/portal_pages_bench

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

measure() {  # measure LABEL PATH [WRK ARGS...]
  local label=$1 target=$2 out rps p50 p99 non2xx
  shift 2
  wrk -t"$wrk_threads" -c"$connections" -d2s "$@" "$url$target" >/dev/null
  out=$(wrk -t"$wrk_threads" -c"$connections" -d"${seconds}s" --latency "$@" "$url$target")
  [ -n "${BENCH_VERBOSE:-}" ] && echo "$out" >&2
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  p50=$(awk '$1 == "50%" {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  non2xx=$(awk '/Non-2xx/ {print $NF}' <<<"$out")
  printf '%-44s %10s req/s   p50 %8s   p99 %8s   non-2xx %s\n' "$label" "$rps" "$p50" "$p99" "${non2xx:-0}"
}

run() {  # run LABEL DATABASE_URL REDIS_URL|memory
  local log=$bench_tmp/server-$1.log form cookie
  bench_serve "$log" env BENCH_BILANS="${BENCH_BILANS:-300}" BENCH_SEANCES="${BENCH_SEANCES:-600}" \
    BENCH_OTHERS="${BENCH_OTHERS:-200}" "$program" "$2" "$3" "$server_threads" || exit 1
  url=$bench_url
  local cabinet
  cabinet=$(grep -o 'Portal practice: [0-9]*' "$log" | awk '{print $3}')
  local login="/portail-patient/login?cabinet_id=$cabinet"
  form="form_type=password&email=portail%40exemple.fr&mot_de_passe=mot+de+passe+du+banc"
  cookie=$(curl -s -o /dev/null -D - --data "$form" "$url$login" |
    awk 'tolower($1) == "set-cookie:" {sub(/;.*/, "", $2); printf "%s; ", $2}')
  [ -n "$cookie" ] || { echo "$1: sign-in failed" >&2; exit 1; }
  local body
  body=$(curl -s -H "Cookie: $cookie" "$url/portail-patient/documents")
  [ "$(grep -c 'data-bilan-id=' <<<"$body")" = "${BENCH_BILANS:-300}" ] ||
    { echo "$1: the documents page does not list ${BENCH_BILANS:-300} assessments" >&2; exit 1; }
  echo "$1: wrk ${wrk_threads} threads, ${connections} connections, ${seconds}s each; server ${server_threads} workers; $(nproc) cores"
  measure "$1 dashboard" "/portail-patient/dashboard" -H "Cookie: $cookie"
  measure "$1 documents page" "/portail-patient/documents" -H "Cookie: $cookie"
  measure "$1 documents JSON" "/portail-patient/api/documents" -H "Cookie: $cookie"
  # Last: each sign-in opens a session, and the in-memory store drops the oldest beyond its threshold.
  export BENCH_FORM=$form
  measure "$1 sign-in (POST, answered 302)" "$login" -s "$bench_root/bench/form_post.lua"
  bench_stop_server
}

run sqlite "sqlite:///$bench_tmp/bench.sqlite3" memory
run postgresql "postgresql://quillarion@127.0.0.1:$pg_port/quillarion_bench" "redis://127.0.0.1:$redis_port/0"
