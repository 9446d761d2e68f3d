#!/usr/bin/env bash
# The back office through the real server, signed in as the super-administrator, on an installation of 500
# practices, 5,000 users, 200,000 patients and 1,000,000 audit rows (superadmin_bench.cpp; BENCH_CABINETS,
# BENCH_USERS, BENCH_PATIENTS, BENCH_AUDIT make it smaller): the dashboard, the per-practice figures, the
# log's first page whole, for one practice and filtered on an action, and the 10,000-row CSV export with
# the server's resident memory before and after twenty exports. On SQLite with sessions in the process,
# then on PostgreSQL with sessions in Redis (both started here).
# Environment: BENCH_SECONDS (10), BENCH_CONNECTIONS (8), BENCH_SERVER_THREADS (16); BENCH_PROGRAM runs
# another build of superadmin_bench (an earlier one, for a before/after comparison) instead of building it.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
source "$bench_root/scripts/lib.sh"
server_threads=${BENCH_SERVER_THREADS:-16}
connections=${BENCH_CONNECTIONS:-8}

command -v wrk >/dev/null || { echo "wrk is missing (Debian package wrk)" >&2; exit 1; }
# BENCH_PROGRAMS: "LABEL=PROGRAM ...", each run in turn on a database of its own, to compare builds side by
# side in one run.
programs=${BENCH_PROGRAMS:-current=${BENCH_PROGRAM:-$bench_root/build/bench/superadmin_bench}}
[ -n "${BENCH_PROGRAM:-}${BENCH_PROGRAMS:-}" ] || QN_JOBS=${QN_JOBS:-2} qn_build build superadmin_bench >/dev/null

chmod 755 "$bench_tmp"  # the cluster runs as postgres
pg_port=$(qn_free_port)
redis_port=$(qn_free_port)
# BENCH_PG_OPTIONS="" runs PostgreSQL with the settings the program ships with (fsync on).
QN_PG_OPTIONS=${BENCH_PG_OPTIONS-"-c fsync=off -c synchronous_commit=off"} qn_start_postgres "$bench_tmp/pg" "$pg_port" \
  quillarion_bench
qn_start_redis "$bench_tmp/redis" "$redis_port" volatile
stop_all() {
  bench_stop_server
  qn_stop_redis "$redis_port"
  qn_stop_postgres "$bench_tmp/pg"
  bench_cleanup
}
trap stop_all EXIT

rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$bench_server_pid/status"; }

run() {  # run LABEL DATABASE_URL REDIS_URL|memory
  local log=$bench_tmp/server-$1.log cookie before after lines t0 t1 worst=0 ms
  bench_serve "$log" "$program" "$2" "$3" "$server_threads" || exit 1
  grep -h 'Seeded' "$log" | sed "s/^/$1: /"
  # The seed's million rows analysed and flushed before the measures, so that no run pays for the seed's
  # statistics or checkpoint.
  if [[ $2 == postgresql* ]]; then "$(qn_pg_bin)/psql" -q "$2" -c 'VACUUM ANALYZE' -c 'CHECKPOINT' >/dev/null; fi
  cookie=$(bench_sign_in superadmin "mot de passe du banc")
  [ -n "$cookie" ] || { echo "sign-in failed" >&2; exit 1; }
  echo "$1: $(nproc) cores; server ${server_threads} workers; load: $(uptime | sed 's/.*load average: //')"
  bench_wrk "$1 dashboard" "$connections" /superadmin/dashboard -H "Cookie: $cookie"
  bench_wrk "$1 api/cabinets-stats" "$connections" /superadmin/api/cabinets-stats -H "Cookie: $cookie"
  bench_wrk "$1 logs (whole log)" "$connections" /superadmin/logs -H "Cookie: $cookie"
  bench_wrk "$1 logs ?cabinet=2" "$connections" "/superadmin/logs?cabinet=2" -H "Cookie: $cookie"
  bench_wrk "$1 logs ?action=login" "$connections" "/superadmin/logs?action=login" -H "Cookie: $cookie"
  bench_wrk "$1 logs ?action=login&page=40" "$connections" "/superadmin/logs?action=login&page=40" -H "Cookie: $cookie"
  lines=$(curl -s -H "Cookie: $cookie" "$bench_url/superadmin/logs?export=csv" | wc -l)
  before=$(rss_kb)
  for _ in $(seq 20); do
    t0=$(date +%s%N)
    curl -s -o /dev/null -H "Cookie: $cookie" "$bench_url/superadmin/logs?export=csv"
    t1=$(date +%s%N)
    ms=$(( (t1 - t0) / 1000000 ))
    [ "$ms" -gt "$worst" ] && worst=$ms
  done
  after=$(rss_kb)
  echo "$1 CSV export: $lines lines; slowest of 20: ${worst} ms; resident ${before} kB before, ${after} kB after (+$(( (after - before) / 1024 )) MB)"
  bench_stop_server
}

# BENCH_DATABASES: "sqlite postgresql" (both, by default) or one of them.
for p in $programs; do
  label=${p%%=*}
  program=${p#*=}
  suffix=
  [ "$p" = "$programs" ] || suffix=_$label
  if [[ " ${BENCH_DATABASES:-sqlite postgresql} " == *" sqlite "* ]]; then
    run "sqlite$suffix" "sqlite:///$bench_tmp/bench$suffix.sqlite3" memory
  fi
  if [[ " ${BENCH_DATABASES:-sqlite postgresql} " == *" postgresql "* ]]; then
    [ -z "$suffix" ] || qn_as_pg "$(qn_pg_bin)/createdb" -h 127.0.0.1 -p "$pg_port" -U quillarion "quillarion_bench$suffix"
    redis-cli -p "$redis_port" flushall >/dev/null
    run "postgresql$suffix" "postgresql://quillarion@127.0.0.1:$pg_port/quillarion_bench$suffix" "redis://127.0.0.1:$redis_port/0"
  fi
done
