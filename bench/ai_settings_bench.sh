#!/usr/bin/env bash
# The AI settings pages through the real server (ai_settings_bench.cpp): the desktop page /parametres/ia
# (served with BENCH_LOCAL_RUNTIME=1) and the super-administrator's global page, read with wrk, then
# "apply to all practices" over BENCH_CABINETS practices (2,000; half without an AI row, half switched off)
# timed once from the client. On SQLite with sessions in the process, then on PostgreSQL (started here).
# Environment: BENCH_SECONDS (10), BENCH_CONNECTIONS (4), BENCH_SERVER_THREADS (8).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
source "$bench_root/scripts/lib.sh"
server_threads=${BENCH_SERVER_THREADS:-8}
connections=${BENCH_CONNECTIONS:-4}

command -v wrk >/dev/null || { echo "wrk is missing (Debian package wrk)" >&2; exit 1; }
QN_JOBS=${QN_JOBS:-2} qn_build build ai_settings_bench >/dev/null
program=$bench_root/build/bench/ai_settings_bench

chmod 755 "$bench_tmp"  # the cluster runs as postgres
pg_port=$(qn_free_port)
QN_PG_OPTIONS="-c fsync=off -c synchronous_commit=off" qn_start_postgres "$bench_tmp/pg" "$pg_port" quillarion_bench
stop_all() {
  bench_stop_server
  qn_stop_postgres "$bench_tmp/pg"
  bench_cleanup
}
trap stop_all EXIT

fresh_database() {  # fresh_database sqlite|postgresql: each server seeds an empty database
  if [ "$1" = postgresql ]; then
    qn_as_pg "$(qn_pg_bin)/psql" -q -h 127.0.0.1 -p "$pg_port" -U quillarion -d postgres \
      -c "DROP DATABASE IF EXISTS quillarion_bench" -c "CREATE DATABASE quillarion_bench" >/dev/null
  else
    rm -f "$bench_tmp/bench.sqlite3"
  fi
}

run() {  # run LABEL DATABASE_URL
  local cookie answer round db=$2
  fresh_database "$1"
  BENCH_LOCAL_RUNTIME=1 bench_serve "$bench_tmp/server-$1-desktop.log" "$program" "$db" memory "$server_threads" || exit 1
  grep -h 'Seeded' "$bench_tmp/server-$1-desktop.log" | sed "s/^/$1: /"
  echo "$1: $(nproc) cores; server ${server_threads} workers; load: $(uptime | sed 's/.*load average: //')"
  cookie=$(bench_sign_in admin_banc "mot de passe du banc")
  [ -n "$cookie" ] || { echo "sign-in failed" >&2; exit 1; }
  bench_wrk "$1 desktop /parametres/ia" "$connections" /parametres/ia -H "Cookie: $cookie"
  bench_stop_server

  # A new installation served as the server edition.
  fresh_database "$1"
  bench_serve "$bench_tmp/server-$1.log" "$program" "$db" memory "$server_threads" || exit 1
  cookie=$(bench_sign_in superadmin "mot de passe du banc")
  [ -n "$cookie" ] || { echo "sign-in failed" >&2; exit 1; }
  bench_wrk "$1 /superadmin/parametres-ia" "$connections" /superadmin/parametres-ia -H "Cookie: $cookie"
  # The first application changes every practice; the second, with nothing left to change, is the
  # request's own cost.
  for round in first second; do
    answer=$(curl -s -X POST -H "Cookie: $cookie" -w ' %{time_total}' "$bench_url/superadmin/api/apply-global-ia-settings")
    echo "$1 apply to all practices ($round): ${answer##* } s: ${answer% *}"
  done
  bench_stop_server
}

run sqlite "sqlite:///$bench_tmp/bench.sqlite3"
run postgresql "postgresql://quillarion@127.0.0.1:$pg_port/quillarion_bench"
