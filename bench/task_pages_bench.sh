#!/usr/bin/env bash
# The pages around the task board through the real server, signed in, on a practice of 10,000 tasks
# (task_pages_bench.cpp): the filtered task list in JSON, the search page, the statistics page, the
# notifications, the CSV export of all tasks (timed one request at a time) and a bulk action on 200 tasks.
# On SQLite with sessions in the process, then on PostgreSQL with sessions in Redis (both started here).
# Environment: BENCH_SECONDS (10), BENCH_CONNECTIONS (16), BENCH_SERVER_THREADS (16), BENCH_DATABASES
# ("sqlite postgresql"), and those of task_pages_bench (BENCH_TASKS, BENCH_PATIENTS).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
source "$bench_root/scripts/lib.sh"
server_threads=${BENCH_SERVER_THREADS:-16}
connections=${BENCH_CONNECTIONS:-16}
databases=${BENCH_DATABASES:-sqlite postgresql}

command -v wrk >/dev/null || { echo "wrk is missing (Debian package wrk)" >&2; exit 1; }
QN_JOBS=${QN_JOBS:-2} qn_build build task_pages_bench >/dev/null
program=$bench_root/build/bench/task_pages_bench

pg_port= redis_port=
stop_all() {
  bench_stop_server
  [ -n "$redis_port" ] && qn_stop_redis "$redis_port"
  [ -n "$pg_port" ] && qn_stop_postgres "$bench_tmp/pg"
  bench_cleanup
}
trap stop_all EXIT

run() {  # run LABEL DATABASE_URL REDIS_URL|memory
  local log=$bench_tmp/server-$1.log cookie csrf ids start end
  bench_serve "$log" "$program" "$2" "$3" "$server_threads" || exit 1
  grep -h 'Seeded' "$log" | sed "s/^/$1: /"
  ids=$(sed -n 's/^Bulk ids: //p' "$log" | head -n 1)
  cookie=$(bench_sign_in praticien0 "mot de passe du banc")
  [ -n "$cookie" ] || { echo "sign-in failed" >&2; exit 1; }
  csrf=$(curl -s -H "Cookie: $cookie" "$bench_url/taches/export" |
    sed -n 's/.*<meta name="csrf-token" content="\([^"]*\)".*/\1/p' | head -n 1)
  echo "$1: filtered list of $(curl -s -H "Cookie: $cookie" "$bench_url/taches/api/taches?statut=active&priorite=Urgent" | grep -o '"count":[0-9]*') tasks"
  bench_wrk "$1 task list (active, Urgent)" "$connections" "/taches/api/taches?statut=active&priorite=Urgent" -H "Cookie: $cookie"
  # Label 1 goes to the even tasks, which have no description: the text is looked for in their titles
  # ("Tâche 12", "Tâche 120"…), so that the filter answers tasks.
  echo "$1: label and text list of $(curl -s -H "Cookie: $cookie" "$bench_url/taches/api/taches?etiquette_id=1&q=che%2012" | grep -o '"count":[0-9]*') tasks"
  bench_wrk "$1 task list (label, text)" "$connections" "/taches/api/taches?etiquette_id=1&q=che%2012" -H "Cookie: $cookie"
  bench_wrk "$1 search page" "$connections" "/taches/search?q=dossier%2012" -H "Cookie: $cookie"
  bench_wrk "$1 statistics page" "$connections" /taches/stats -H "Cookie: $cookie"
  bench_wrk "$1 notifications" "$connections" /taches/api/notifications/taches -H "Cookie: $cookie"
  # The export of every task with every column, one request at a time.
  local form="csrf_token=$csrf&format_export=csv&inclure_terminees=y&inclure_archivees=y"
  for c in titre description colonne priorite date_echeance patient assignes etiquettes created_at updated_at completed_at; do
    form+="&colonnes_export=$c"
  done
  for i in 1 2 3 4 5; do
    curl -s -o "$bench_tmp/export.csv" -w "%{http_code} %{time_total}\n" -H "Cookie: $cookie" -H "X-CSRFToken: $csrf" \
      --data "$form" "$bench_url/taches/export"
  done | sort -k2 -n | awk -v l="$1" '{ if ($1 != 200) bad++; t[NR] = $2 * 1000 } END {
    printf "%-44s %d runs   median %6.1f ms   max %6.1f ms   non-200 %d\n", l " CSV export (all)", NR, t[int((NR + 1) / 2)], t[NR], bad }'
  echo "$1: export of $(($(wc -l <"$bench_tmp/export.csv") - 1)) lines, $(wc -c <"$bench_tmp/export.csv") bytes"
  # A bulk action on 200 tasks: the priority set, alternately Urgent and Normal.
  printf '{"tache_ids": [%s], "action": "set_priority", "target_priorite": "Urgent"}' "$ids" >"$bench_tmp/bulk1.json"
  printf '{"tache_ids": [%s], "action": "set_priority", "target_priorite": "Normal"}' "$ids" >"$bench_tmp/bulk2.json"
  curl -s -H "Cookie: $cookie" -H "X-CSRFToken: $csrf" -H 'Content-Type: application/json' \
    --data @"$bench_tmp/bulk1.json" "$bench_url/taches/api/taches/bulk_action" | head -c 120; echo
  BENCH_BODIES="$bench_tmp/bulk1.json:$bench_tmp/bulk2.json" BENCH_COOKIE=$cookie BENCH_CSRF=$csrf \
    bench_wrk "$1 bulk set_priority (200 tasks), 1 conn" 1 /taches/api/taches/bulk_action -s "$bench_root/bench/json_post.lua"
  bench_stop_server
}

for db in $databases; do
  case $db in
    sqlite) run sqlite "sqlite:///$bench_tmp/bench.sqlite3" memory ;;
    postgresql)
      chmod 755 "$bench_tmp"  # the cluster runs as postgres
      pg_port=$(qn_free_port)
      redis_port=$(qn_free_port)
      QN_PG_OPTIONS="-c fsync=off -c synchronous_commit=off" qn_start_postgres "$bench_tmp/pg" "$pg_port" quillarion_bench
      qn_start_redis "$bench_tmp/redis" "$redis_port" volatile
      run postgresql "postgresql://quillarion@127.0.0.1:$pg_port/quillarion_bench" "redis://127.0.0.1:$redis_port/0" ;;
  esac
done
