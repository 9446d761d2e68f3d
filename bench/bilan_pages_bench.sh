#!/usr/bin/env bash
# Requests per second and latency of the assessment pages through the real server, signed in, in the
# server edition (PostgreSQL, sessions and caches in Redis, both started here): the list page of a
# practitioner who sees 1,000 assessments of 300 patients, and the page of an assessment with the full
# orthoptic template and a value in every field. The request limits are set far above what a run reaches.
# The database pool holds a connection for every worker and spare thread (BENCH_DB_POOL to change it).
# Environment: BENCH_SECONDS (10), BENCH_CONNECTIONS (16), BENCH_WRK_THREADS (4), BENCH_SERVER_THREADS (16),
# BENCH_PATIENTS (300), BENCH_BILANS (1000).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
source "$bench_root/scripts/lib.sh"
seconds=${BENCH_SECONDS:-10}
connections=${BENCH_CONNECTIONS:-16}
wrk_threads=${BENCH_WRK_THREADS:-4}
server_threads=${BENCH_SERVER_THREADS:-16}

command -v wrk >/dev/null || { echo "wrk is missing (Debian package wrk)" >&2; exit 1; }
cmake --build "$bench_root/build" --target bilan_pages_bench -j "${QN_JOBS:-3}" >/dev/null
program=$bench_root/build/bench/bilan_pages_bench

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

log=$bench_tmp/server.log
bench_serve "$log" env BENCH_PATIENTS=${BENCH_PATIENTS:-300} BENCH_BILANS=${BENCH_BILANS:-1000} "$program" \
  "postgresql://quillarion@127.0.0.1:$pg_port/quillarion_bench" "redis://127.0.0.1:$redis_port/0" "$server_threads" || exit 1
url=$bench_url
bilan_id=$(grep -o 'Full assessment: [0-9]*' "$log" | awk '{print $3}')

# Signed in through the login page; the session cookie goes with every request of wrk.
cookie=$(bench_sign_in bench "mot de passe du banc")
[ -n "$cookie" ] || { echo "sign-in failed" >&2; exit 1; }
[ -n "${BENCH_VERBOSE:-}" ] && printf "cookie: %q\n" "$cookie" >&2

check() {  # check PATH TEXT: the page answers 200 and shows the text (signed in, not redirected)
  local body status
  body=$(curl -s -H "Cookie: $cookie" -w '\n%{http_code}' "$url$1")
  status=${body##*$'\n'}
  [ "$status" = 200 ] && grep -q -- "$2" <<<"$body" || { echo "$1: status $status, '$2' not found" >&2; exit 1; }
}
check /bilans/ 'bilans-patient'
check "/bilans/bilan/$bilan_id" 'bilan-field'
[ "$(curl -s -H "Cookie: $cookie" "$url/bilans/" | grep -c 'href="/bilans/bilan/[0-9]*" title="Voir"')" = "1000" ] ||
  { echo "the list does not show its 1,000 assessments" >&2; exit 1; }

measure() {
  local label=$1 target=$2 out rps p50 p99 non2xx
  wrk -t"$wrk_threads" -c"$connections" -d2s -H "Cookie: $cookie" "$url$target" >/dev/null
  out=$(wrk -t"$wrk_threads" -c"$connections" -d"${seconds}s" --latency -H "Cookie: $cookie" "$url$target")
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  p50=$(awk '$1 == "50%" {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  [ -n "${BENCH_VERBOSE:-}" ] && echo "$out" >&2
  non2xx=$(awk '/Non-2xx/ {print $NF}' <<<"$out")
  printf '%-34s %10s req/s   p50 %8s   p99 %8s   non-2xx %s\n' "$label" "$rps" "$p50" "$p99" "${non2xx:-0}"
}

echo "wrk: ${wrk_threads} threads, ${connections} connections, ${seconds}s each; server: ${server_threads} workers; $(nproc) cores; ${BENCH_BILANS:-1000} assessments of ${BENCH_PATIENTS:-300} patients"
measure "list /bilans/" "/bilans/"
measure "assessment page (full orthoptic)" "/bilans/bilan/$bilan_id"

# BENCH_TRACE_SQL=1: the statements of one assessment page, as the server ran them.
if [ "${BENCH_TRACE_SQL:-}" = 1 ]; then
  before=$(grep -c '^SQL ' "$log" || true)
  curl -s -o /dev/null -H "Cookie: $cookie" "$url/bilans/bilan/$bilan_id"
  sleep 0.2
  echo "statements of one assessment page: $(( $(grep -c '^SQL ' "$log") - before ))"
  tail -n +$((before + 1)) "$log" | grep '^SQL ' | cut -c1-160
fi
