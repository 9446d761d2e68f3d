#!/usr/bin/env bash
# The practice's data export as a practice asks for it: the page's POST to `quillarion serve` with its
# shipped settings, on PostgreSQL started here as scripts/run starts it (fsync on) and Redis, on the year
# practice of bench/year_practice.hpp (BENCH_PATIENTS patients, 10,000: two assessments, six billing sessions
# and four appointments each). praticien1 to praticien3 open every kind of their records to praticien0, whose
# archive therefore holds the whole practice; praticien1, who received no grant, gets his own quarter.
# For each build and round: the request's time (the whole making of the archive), the archive's size, the
# patients it holds, the resident memory the server added during the export (its peak over its resident
# memory just before) and the server's resident memory after; the machine's load before each round.
# Environment: BENCH_PATIENTS (10000), BENCH_ROUNDS (3), BENCH_BINARIES (several builds of the program, each
# run in turn on the same data: before and after a change; default this tree's build).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
source "$bench_root/scripts/lib.sh"
patients=${BENCH_PATIENTS:-10000}
rounds=${BENCH_ROUNDS:-3}

targets=(signed_in_bench)
binaries=${BENCH_BINARIES:-$bench_root/build/quillarion}
[[ " $binaries " != *" $bench_root/build/quillarion "* ]] || targets+=(quillarion)
cmake --build "$bench_root/build" --target "${targets[@]}" -j "${QN_JOBS:-3}" >/dev/null
seeder=$bench_root/build/bench/signed_in_bench

chmod 755 "$bench_tmp"  # the cluster runs as postgres
pg_port=$(qn_free_port)
redis_port=$(qn_free_port)
# The shipped database settings: no QN_PG_OPTIONS, fsync and synchronous commits on.
qn_start_postgres "$bench_tmp/pg" "$pg_port" quillarion_bench
qn_start_redis "$bench_tmp/redis" "$redis_port" volatile
stop_all() {
  bench_stop_server
  qn_stop_redis "$redis_port"
  qn_stop_postgres "$bench_tmp/pg"
  bench_cleanup
}
trap stop_all EXIT
psql_bench() { qn_as_pg "$(qn_pg_bin)/psql" -q -h 127.0.0.1 -p "$pg_port" -U quillarion -d quillarion_bench "$@"; }

export RATELIMIT_DEFAULT_PER_MINUTE=1000000000 RATELIMIT_DEFAULT_PER_HOUR=1000000000
db_url="postgresql://quillarion@127.0.0.1:$pg_port/quillarion_bench"
redis_url="redis://127.0.0.1:$redis_port/0"
seed_start=$(date +%s)
(cd "$bench_tmp" && BENCH_SEED_ONLY=1 BENCH_PATIENTS=$patients "$seeder" "$db_url" - >"$bench_tmp/seed.out" 2>"$bench_tmp/seed.err") ||
  { cat "$bench_tmp/seed.err" >&2; exit 1; }
psql_bench -c "INSERT INTO practitioner_sharing_grants (cabinet_id, grantor_id, grantee_id, can_access_patients,
  can_access_planning, can_access_bilans, can_access_seances, can_access_comptabilite, can_access_actes, view_patients,
  view_planning, view_bilans, view_seances, view_comptabilite, view_actes, created_at, updated_at)
  SELECT g.cabinet_id, g.id, r.id, true, true, true, true, true, true, true, true, true, true, true, true, now(), now()
  FROM users g JOIN users r ON r.cabinet_id = g.cabinet_id AND r.username = 'praticien0'
  WHERE g.username IN ('praticien1', 'praticien2', 'praticien3')" >/dev/null
psql_bench -c "VACUUM ANALYZE" >/dev/null
echo "PostgreSQL (fsync on): seeded $patients patients in $(($(date +%s) - seed_start)) s"

rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$bench_server_pid/status"; }
peak_kb() { awk '/^VmHWM:/ {print $2}' "/proc/$bench_server_pid/status"; }

# sign_in LOGIN: a cookie jar signed in through the login form.
sign_in() {
  local jar=$bench_tmp/jar-$1 token
  rm -f "$jar"
  token=$(curl -s -c "$jar" -b "$jar" "$bench_url/auth/login" |
    grep -o 'name="csrf_token"[^>]*value="[^"]*"' | head -n 1 | sed 's/.*value="//; s/"$//') || true
  curl -s -o /dev/null -c "$jar" -b "$jar" -H "Referer: $bench_url/auth/login" --data-urlencode "csrf_token=$token" \
    --data-urlencode "username=$1" --data-urlencode "password=mot de passe du banc" "$bench_url/auth/login"
  echo "$jar"
}

# export_once LOGIN JAR: one export asked as the page's script asks; prints one line.
export_once() {
  local login=$1 jar=$2 csrf before out status secs name size held added
  csrf=$(curl -s -b "$jar" -c "$jar" "$bench_url/parametres/abonnement/" |
    grep -o 'name="csrf-token" content="[^"]*"' | head -n 1 | sed 's/.*content="//; s/"$//')
  [ -n "$csrf" ] || { echo "$login: the export page gave no CSRF token" >&2; exit 1; }
  before=$(rss_kb)
  echo 5 >"/proc/$bench_server_pid/clear_refs"  # the peak from here on is the export's
  out=$(curl -s -b "$jar" -c "$jar" -H "X-CSRFToken: $csrf" -H "Content-Type: application/json" \
    -H "Referer: $bench_url/parametres/abonnement/" --data '{}' -o "$bench_tmp/answer.json" \
    -w '%{http_code} %{time_total}' "$bench_url/parametres/abonnement/export-rgpd")
  read -r status secs <<<"$out"
  [ "$status" = 200 ] || { echo "$login: export answered $status: $(head -c 300 "$bench_tmp/answer.json")" >&2; exit 1; }
  added=$((($(peak_kb) - before) / 1024))
  name=$(grep -o '"filename": *"[^"]*"' "$bench_tmp/answer.json" | sed 's/.*"\([^"]*\)"$/\1/')
  held=$(grep -o '"patients": *[0-9]*' "$bench_tmp/answer.json" | grep -o '[0-9]*$')
  size=$(stat -c %s "$export_folder/$name")
  rm -f "$export_folder/$name"
  printf '  %-11s %8.2f s   archive %6.2f MB   %6s patients   +%4d MB during the export, %4d MB after   (load %s)\n' \
    "$login" "$secs" "$(awk -v b="$size" 'BEGIN {print b / 1048576}')" "$held" "$added" "$(($(rss_kb) / 1024))" "$load"
}

for round in $(seq "$rounds"); do
  for binary in $binaries; do
    bench_serve "$bench_tmp/server.log" env APP_CONFIG=default DATABASE_URL="$db_url" REDIS_URL="$redis_url" \
      CACHE_REDIS_URL="$redis_url" SESSION_TYPE=redis SECRET_KEY=bench-secret-key-that-is-long-enough-0123456789 \
      "$binary" serve --host 127.0.0.1 --port 0 || exit 1
    # The export folder of that build (share/quillarion/exports above the program).
    export_folder=
    for dir in "$(dirname "$binary")" "$(dirname "$(dirname "$binary")")" "$(dirname "$(dirname "$(dirname "$binary")")")"; do
      [ -d "$dir/share/quillarion/app/templates" ] && { export_folder=$dir/share/quillarion/exports; break; }
    done
    [ -n "$export_folder" ] || { echo "no share/quillarion above $binary" >&2; exit 1; }
    echo "== round $round, $binary: $(nproc) cores, $patients patients"
    for login in praticien0 praticien1; do
      jar=$(sign_in "$login")
      load=$(uptime | sed 's/.*load average: //')
      export_once "$login" "$jar"
    done
    bench_stop_server
  done
done
