#!/usr/bin/env bash
# The program as a practice runs it, side by side with earlier builds: `quillarion serve` with its shipped
# settings (workers, database pool, sessions in Redis) on PostgreSQL and Redis started here, and the desktop
# edition as its shell starts it (SQLite, in-process stores, its own workers and pool), each on a practice of
# BENCH_PATIENTS patients (10,000) with a year of records. Only the request rate limits are raised, through
# the configuration (RATELIMIT_DEFAULT_PER_MINUTE / _PER_HOUR), so that a load test is not answered 429.
# Measures the 404 page, a static file, the patient list pages 1 and 200, the patient lookup, the dashboard,
# the statistics chart of the last 365 days, the statistics page posted for that year and one assessment page
# at each connection count, BENCH_ROUNDS rounds (wrk): req/s, p50, p99, the slowest answer, non-2xx;
# then the server's resident memory after the load.
# Environment: BENCH_SECONDS (5), BENCH_ROUNDS (3), BENCH_SERVER_CONNECTIONS ("16 64 256"),
# BENCH_DESKTOP_CONNECTIONS ("16 64"), BENCH_EDITIONS ("server desktop"), BENCH_PATIENTS (10000),
# BENCH_PAGES (the names of the pages to measure, all when empty), BENCH_STACKS (set: the server's threads
# counted by what they are doing halfway through each measured run, on the error output; needs gdb),
# BENCH_PROGRAMS: "LABEL=SERVER_BINARY:DESKTOP_BINARY ..." to compare builds (default: this tree's build,
# "current=build/quillarion:build/bench/desktop_start_bench").
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
source "$bench_root/scripts/lib.sh"
seconds=${BENCH_SECONDS:-5}
rounds=${BENCH_ROUNDS:-3}
server_conns=${BENCH_SERVER_CONNECTIONS:-16 64 256}
desktop_conns=${BENCH_DESKTOP_CONNECTIONS:-16 64}
editions=${BENCH_EDITIONS:-server desktop}
patients=${BENCH_PATIENTS:-10000}

command -v wrk >/dev/null || { echo "wrk is missing (Debian package wrk)" >&2; exit 1; }
targets=(quillarion signed_in_bench)
[[ " $editions " == *" desktop "* ]] && targets+=(desktop_start_bench)
cmake --build "$bench_root/build" --target "${targets[@]}" -j "${QN_JOBS:-3}" >/dev/null
seeder=$bench_root/build/bench/signed_in_bench
programs=${BENCH_PROGRAMS:-current=$bench_root/build/quillarion:$bench_root/build/bench/desktop_start_bench}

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

export RATELIMIT_DEFAULT_PER_MINUTE=1000000000 RATELIMIT_DEFAULT_PER_HOUR=1000000000
pg_url="postgresql://quillarion@127.0.0.1:$pg_port/quillarion_bench"
redis_url="redis://127.0.0.1:$redis_port/0"
static_rel=$(bench_static_file)

# seed DATABASE_URL: the year practice; sets bilan_id.
seed() {
  local out
  out=$(cd "$bench_tmp" && BENCH_SEED_ONLY=1 BENCH_PATIENTS=$patients "$seeder" "$1" - 2>"$bench_tmp/seed.err") ||
    { cat "$bench_tmp/seed.err" >&2; exit 1; }
  bilan_id=$(awk '/^Bilan:/ {print $2}' <<<"$out")
  [ -n "$bilan_id" ] || { echo "no assessment seeded" >&2; exit 1; }
}

# The form's CSRF token and the session cookie of the login page, then the signed-in cookie.
sign_in() {
  local jar=$bench_tmp/jar
  rm -f "$jar"
  bench_form_sign_in "$jar" praticien0 "mot de passe du banc" "${extra[@]}" >/dev/null
  bench_jar_cookie "$jar"
}

start_server() {  # start_server EDITION BINARY
  local log=$bench_tmp/server.log
  if [ "$1" = server ]; then
    extra=()
    bench_serve "$log" env APP_CONFIG=default DATABASE_URL="$pg_url" REDIS_URL="$redis_url" CACHE_REDIS_URL="$redis_url" \
      SESSION_TYPE=redis SECRET_KEY=bench-secret-key-that-is-long-enough-0123456789 \
      "$2" serve --host 127.0.0.1 --port 0 || exit 1
  else
    : >"$log"
    (cd "$bench_tmp" && exec "$2" "$bench_tmp/desktop") >"$log" 2>"$bench_tmp/desktop.err" &
    bench_server_pid=$!
    local line=
    for _ in $(seq 1 3000); do
      line=$(grep -m 1 '^http://' "$log") && break
      kill -0 "$bench_server_pid" 2>/dev/null || { cat "$bench_tmp/desktop.err" >&2; exit 1; }
      sleep 0.1
    done
    [ -n "$line" ] || { echo "desktop did not start" >&2; exit 1; }
    bench_url=${line% *}
    extra=(-H "X-Quillarion-Desktop: ${line#* }")
  fi
}

run_program() {  # run_program EDITION LABEL BINARY CONNECTION_COUNTS
  local edition=$1 label=$2 binary=$3 conns=$4 cookie entry name path status c r out rps p50 p99 slowest non2xx stacks_pid
  start_server "$edition" "$binary"
  cookie=$(sign_in)
  local pages=(
    "not_found|/pas-de-page-ici"
    "static_file|/static/$static_rel"
    "patients_page_1|/patients/patients"
    "patients_page_200|/patients/patients?page=200"
    "patient_lookup|/patients/api/patients/search?q=mar"
    "dashboard|/dashboard"
    "statistics_chart_year|/statistiques/api/data?date_debut=$(date -d '-364 days' +%F)&date_fin=$(date +%F)&type_graphique=evolution"
    "statistics_page_year|/statistiques/dashboard"
    "assessment|/bilans/bilan/$bilan_id"
  )
  # The statistics page is posted as its filter form does, for the year: the form's token, then the form.
  local csrf
  csrf=$(curl -s "${extra[@]}" -H "Cookie: $cookie" "$bench_url/statistiques/" |
    grep -o 'name="csrf_token" value="[^"]*"' | head -n 1 | sed 's/.*value="//; s/"$//')
  BENCH_FORM="date_debut=$(date -d '-364 days' +%F)&date_fin=$(date +%F)&type_graphique=evolution"
  export BENCH_COOKIE=$cookie BENCH_CSRF=$csrf BENCH_FORM
  local form_args=(-s "$bench_root/bench/form_post.lua")
  for entry in "${pages[@]}"; do
    path=${entry#*|}
    if [[ $entry == statistics_page_year* ]]; then
      status=$(curl -s -o /dev/null -w '%{http_code}' "${extra[@]}" -H "Cookie: $cookie" -H "X-CSRFToken: $csrf" \
        --data "$BENCH_FORM" "$bench_url$path")
    else
      status=$(curl -s -o /dev/null -w '%{http_code}' "${extra[@]}" -H "Cookie: $cookie" "$bench_url$path")
    fi
    case "$entry" in not_found*) want=404 ;; *) want=200 ;; esac
    [ "$status" = "$want" ] || { echo "$edition $label $path: status $status" >&2; exit 1; }
  done
  echo "== $edition edition, $label ($binary): $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg), $patients patients, ${seconds}s x $rounds rounds"
  printf '%-18s %5s %6s %10s %9s %9s %9s %8s\n' page conns round req/s p50 p99 slowest non-2xx
  for c in $conns; do
    for entry in "${pages[@]}"; do
      name=${entry%%|*}
      path=${entry#*|}
      [ -z "${BENCH_PAGES:-}" ] || [[ " $BENCH_PAGES " == *" $name "* ]] || continue
      local post=()
      [ "$name" = statistics_page_year ] && post=("${form_args[@]}")
      wrk -t2 -c"$c" -d1s "${extra[@]}" "${post[@]}" -H "Cookie: $cookie" "$bench_url$path" >/dev/null
      for r in $(seq 1 "$rounds"); do
        stacks_pid=
        if [ -n "${BENCH_STACKS:-}" ]; then
          (sleep "$((seconds / 2))" && echo "-- $name $c round $r" >&2 && bench_thread_states "$bench_server_pid" >&2) &
          stacks_pid=$!
        fi
        out=$(wrk -t2 -c"$c" -d"${seconds}s" --latency "${extra[@]}" "${post[@]}" -H "Cookie: $cookie" "$bench_url$path")
        # Only the sampler: a bare wait would also wait for the server, which runs until it is stopped.
        [ -z "$stacks_pid" ] || wait "$stacks_pid"
        rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
        p50=$(awk '$1 == "50%" {print $2}' <<<"$out")
        p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
        slowest=$(awk '$1 == "Latency" {print $4; exit}' <<<"$out")
        non2xx=$(awk '/Non-2xx/ {print $NF}' <<<"$out")
        printf '%-18s %5s %6s %10s %9s %9s %9s %8s\n' "$name" "$c" "$r" "$rps" "$p50" "$p99" "$slowest" "${non2xx:-0}"
      done
    done
  done
  echo "resident memory after the load: $(awk '/^VmRSS:/ {print $2, $3}' "/proc/$bench_server_pid/status")"
  bench_stop_server
}

echo "shipped settings; request rate limits raised through the configuration only" \
  "(RATELIMIT_DEFAULT_PER_MINUTE=$RATELIMIT_DEFAULT_PER_MINUTE, RATELIMIT_DEFAULT_PER_HOUR=$RATELIMIT_DEFAULT_PER_HOUR)"
for edition in $editions; do
  if [ "$edition" = server ]; then
    seed "$pg_url"
    conns=$server_conns
  else
    mkdir -p "$bench_tmp/desktop"
    seed "sqlite:///$bench_tmp/desktop/quillarion.sqlite3"
    conns=$desktop_conns
  fi
  for p in $programs; do
    label=${p%%=*}
    binaries=${p#*=}
    if [ "$edition" = server ]; then binary=${binaries%%:*}; else binary=${binaries#*:}; fi
    run_program "$edition" "$label" "$binary" "$conns"
  done
done
