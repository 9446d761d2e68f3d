#!/usr/bin/env bash
# The task board page through the real server, signed in, on a busy practice's year with 500 tasks on the
# board in six columns (labels, assignees, subtasks) and 2,500 archived ones (task_board_bench.cpp), and the
# automatic rules' run over that year timed by the program before it serves. On SQLite with sessions in the
# process, then on PostgreSQL with sessions in Redis (both started here).
# Environment: BENCH_SECONDS (10), BENCH_CONNECTIONS (16), BENCH_SERVER_THREADS (16), and those of
# task_board_bench (BENCH_PHASE_RUNS, 200: the phases of the page's work timed in the program).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
source "$bench_root/scripts/lib.sh"
server_threads=${BENCH_SERVER_THREADS:-16}
connections=${BENCH_CONNECTIONS:-16}

command -v wrk >/dev/null || { echo "wrk is missing (Debian package wrk)" >&2; exit 1; }
QN_JOBS=${QN_JOBS:-2} qn_build build task_board_bench >/dev/null
# BENCH_PROGRAM: another build of the program (an earlier commit's); BENCH_PROGRAMS: "LABEL=PROGRAM ...", each
# run in turn on a database of its own, to compare builds side by side in one run.
programs=${BENCH_PROGRAMS:-current=${BENCH_PROGRAM:-$bench_root/build/bench/task_board_bench}}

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

run() {  # run LABEL DATABASE_URL REDIS_URL|memory
  local log=$bench_tmp/server-$1.log cookie
  bench_serve "$log" "$program" "$2" "$3" "$server_threads" || exit 1
  grep -h -e 'Seeded' -e 'Rule run' -e ' statements ' -e 'Board phase' "$log" | sed "s/^/$1: /"
  cookie=$(bench_sign_in praticien0 "mot de passe du banc")
  [ -n "$cookie" ] || { echo "sign-in failed" >&2; exit 1; }
  echo "$1: $(nproc) cores; server ${server_threads} workers; board of $(curl -s -H "Cookie: $cookie" "$bench_url/taches/" | grep -o '<article class="tache-card[ "]' | wc -l) cards, $(curl -s -o /dev/null -w '%{size_download}' -H "Cookie: $cookie" "$bench_url/taches/") bytes"
  bench_wrk "$1 board" "$connections" /taches/ -H "Cookie: $cookie"
  bench_wrk "$1 board, 1 connection" 1 /taches/ -H "Cookie: $cookie"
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
