#!/usr/bin/env bash
# The statistics pages through the real server, signed in, on the busy accounting year of
# bench/year_practice.hpp (BENCH_PATIENTS 6,667 patients: 40,002 billing sessions over eight practitioners,
# BENCH_EXPENSES 1,500 expenses): the dashboard on its default 30 days (GET) and on the whole year (the
# filter form posted), then each of the five charts for the year. Server edition: PostgreSQL and Redis,
# started here; desktop edition's stores: an SQLite file and the in-process stores.
# Environment: BENCH_SECONDS (10), BENCH_CONNECTIONS (16; 1 gives one request's latency), BENCH_EDITIONS
# ("server desktop"), BENCH_PATIENTS (6667), BENCH_EXPENSES (1500).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
source "$bench_root/scripts/lib.sh"
connections=${BENCH_CONNECTIONS:-16}
editions=${BENCH_EDITIONS:-server desktop}
export BENCH_PATIENTS=${BENCH_PATIENTS:-6667} BENCH_EXPENSES=${BENCH_EXPENSES:-1500}
export RATELIMIT_DEFAULT_PER_MINUTE=1000000000 RATELIMIT_DEFAULT_PER_HOUR=1000000000

command -v wrk >/dev/null || { echo "wrk is missing (Debian package wrk)" >&2; exit 1; }
cmake --build "$bench_root/build" --target signed_in_bench -j "${QN_JOBS:-2}" >/dev/null
program=$bench_root/build/bench/signed_in_bench

chmod 755 "$bench_tmp"  # the cluster runs as postgres
pg_port=$(qn_free_port)
redis_port=$(qn_free_port)
# The settings the program ships with (fsync and synchronous commits on), as scripts/run starts it: every
# audited view waits for its commit's flush, as it does in a practice.
qn_start_postgres "$bench_tmp/pg" "$pg_port" quillarion_bench
qn_start_redis "$bench_tmp/redis" "$redis_port" volatile
stop_all() {
  bench_stop_server
  qn_stop_redis "$redis_port"
  qn_stop_postgres "$bench_tmp/pg"
  bench_cleanup
}
trap stop_all EXIT

debut=$(date -d '-364 days' +%F)
fin=$(date +%F)
year="date_debut=$debut&date_fin=$fin"

run() {  # run EDITION DATABASE_URL REDIS_URL|-
  bench_serve "$bench_tmp/server-$1.log" "$program" "$2" "$3" || exit 1
  if [ "$1" = server ]; then
    # What the autovacuum does to tables that stopped changing: the visibility map that lets the groupings
    # read the index alone.
    qn_as_pg "$(qn_pg_bin)/psql" -q -h 127.0.0.1 -p "$pg_port" -U quillarion -d quillarion_bench \
      -c "VACUUM ANALYZE seances, depenses" >/dev/null
  fi
  cookie=$(bench_sign_in praticien0 "mot de passe du banc")
  [ -n "$cookie" ] || { echo "sign-in failed" >&2; exit 1; }
  local csrf
  csrf=$(curl -s -H "Cookie: $cookie" "$bench_url/statistiques/" |
    grep -o 'name="csrf_token" value="[^"]*"' | head -n 1 | sed 's/.*value="//; s/"$//')
  [ -n "$csrf" ] || { echo "$1: statistics page not served" >&2; exit 1; }
  # The year really is read: the posted page counts every session (40,002).
  curl -s -H "Cookie: $cookie" -H "X-CSRFToken: $csrf" --data "$year&type_graphique=evolution" \
    "$bench_url/statistiques/dashboard" >"$bench_tmp/year.html"
  grep -q "id=\"nb-seances\">$((BENCH_PATIENTS * 6))<" "$bench_tmp/year.html" ||
    { echo "$1: the year's page does not count the sessions" >&2; exit 1; }
  echo "== $1 edition: $(grep -m1 '^Workers:' "$bench_tmp/server-$1.log" | cut -d' ' -f2) workers, $(nproc) cores," \
    "$BENCH_PATIENTS patients, $BENCH_EXPENSES expenses, $connections connections, ${BENCH_SECONDS:-10}s," \
    "load $(cut -d' ' -f1-3 /proc/loadavg)"
  bench_wrk "$1 dashboard, 30 days (GET)" "$connections" "/statistiques/" -H "Cookie: $cookie"
  BENCH_FORM="$year&type_graphique=evolution" BENCH_COOKIE="$cookie" BENCH_CSRF="$csrf" \
    bench_wrk "$1 dashboard, the year (POST)" "$connections" "/statistiques/dashboard" -s "$bench_root/bench/form_post.lua"
  local kind
  for kind in evolution repartition_actes repartition_statuts repartition_orthoptistes ca_mensuel; do
    bench_wrk "$1 chart $kind, the year" "$connections" "/statistiques/api/data?$year&type_graphique=$kind" \
      -H "Cookie: $cookie"
  done
  # Statements past the slow-statement threshold while the pages ran (audited views waiting on each other).
  echo "$1: $(grep -c 'SQL lent' "$bench_tmp/server-$1.log" || true) slow statements logged"
  # The statements they were, by their first words, most frequent first.
  grep 'SQL lent' "$bench_tmp/server-$1.log" | sed -E 's/.*endpoint=([^ ]*) : (.{0,60}).*/\1 : \2/' | sort | uniq -c | sort -rn | head -n 5 || true
  bench_stop_server
}

for edition in $editions; do
  if [ "$edition" = server ]; then
    run server "postgresql://quillarion@127.0.0.1:$pg_port/quillarion_bench" "redis://127.0.0.1:$redis_port/0"
  else
    run desktop "sqlite:///$bench_tmp/desktop.sqlite3" -
  fi
done
