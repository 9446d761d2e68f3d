#!/usr/bin/env bash
# Requests per second and latency of the patient pages through the real server, signed in, in the server
# edition (PostgreSQL, sessions and caches in Redis, both started here) on a practice of 10,000 patients:
# the list page (plain and with a search text) and the page of a patient whose timeline holds 200 entries.
# The request limits are set far above what a run reaches (every request counted, none refused).
# The database pool holds a connection for every worker and spare thread (BENCH_DB_POOL to change it).
# Environment: BENCH_SECONDS (10), BENCH_CONNECTIONS (16), BENCH_WRK_THREADS (4), BENCH_SERVER_THREADS (16),
# BENCH_PATIENTS (10000), BENCH_TIMELINE (200).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
source "$bench_root/scripts/lib.sh"
seconds=${BENCH_SECONDS:-10}
connections=${BENCH_CONNECTIONS:-16}
wrk_threads=${BENCH_WRK_THREADS:-4}
server_threads=${BENCH_SERVER_THREADS:-16}

command -v wrk >/dev/null || { echo "wrk is missing (Debian package wrk)" >&2; exit 1; }
cmake --build "$bench_root/build" --target patient_pages_bench -j "${QN_JOBS:-3}" >/dev/null
program=$bench_root/build/bench/patient_pages_bench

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
bench_serve "$log" env BENCH_PATIENTS=${BENCH_PATIENTS:-10000} BENCH_TIMELINE=${BENCH_TIMELINE:-200} "$program" \
  "postgresql://quillarion@127.0.0.1:$pg_port/quillarion_bench" "redis://127.0.0.1:$redis_port/0" "$server_threads" || exit 1
url=$bench_url
patient_id=$(grep -o 'Timeline patient: [0-9]*' "$log" | awk '{print $3}')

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
check /patients/patients 'patients-table'
check '/patients/patients?q=mar' 'MARTIN\|Marie'
check "/patients/patient/$patient_id" 'timeline-item'
[ "$(curl -s -H "Cookie: $cookie" "$url/patients/patient/$patient_id" | grep -c 'class="timeline-item')" = "${BENCH_TIMELINE:-200}" ] ||
  { echo "the timeline does not hold ${BENCH_TIMELINE:-200} entries" >&2; exit 1; }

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

echo "wrk: ${wrk_threads} threads, ${connections} connections, ${seconds}s each; server: ${server_threads} workers; $(nproc) cores; ${BENCH_PATIENTS:-10000} patients"
measure "list /patients/patients" "/patients/patients"
measure "list, page 250" "/patients/patients?page=250"
measure "list search q=mar" "/patients/patients?q=mar"
measure "patient page (${BENCH_TIMELINE:-200} entries)" "/patients/patient/$patient_id"
