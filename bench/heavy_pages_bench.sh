#!/usr/bin/env bash
# The heavy pages a practice opens all day, through `quillarion serve` with its shipped settings (workers,
# database pool, sessions and caches in Redis) on PostgreSQL and Redis started here, on the year practice of
# bench/year_practice.hpp (BENCH_PATIENTS patients, 10,000: six billing sessions and four appointments each),
# signed in as praticien0, VACUUM ANALYZE done. Pages: the visitor's 404 page (the reference of the round),
# the signed-in 404 page (the page shell alone), the dashboard, the accounting table view (a month and the
# year), the planning feed (a month), the statistics of the year, the patient list (pages 1 and 200), the
# patient lookup, and the public booking's start times of one day (a visitor's, praticien0's weekday).
# For each page and connection count: req/s, p50, p99, the slowest request, non-2xx, the
# server's processor time and minor page faults per request (both read from /proc: on a busy machine they
# compare builds better than the rates do), Redis's processor time per request (PostgreSQL runs only: the
# store's share of the machine), and the server's resident memory just after the run and
# BENCH_SETTLE (10) seconds later; the resident memory at start (signed in, idle) and how often the idle
# server's threads wake first.
# BENCH_DATABASE=sqlite: the desktop edition's stores instead (an SQLite file, sessions and caches in the
# process), with the same practice.
# Allocator variants (BENCH_VARIANTS, "shipped" by default), to measure the options on one build:
#   shipped            the program as built
#   arena2 / arena4    glibc with that many arenas (GLIBC_TUNABLES)
#   jemalloc / mimalloc  preloaded from Debian's libjemalloc2 / libmimalloc2.0 (when installed)
#   jemalloc_decay     jemalloc preloaded with a background thread returning pages after a second
# Environment: BENCH_SECONDS (5), BENCH_CONNECTIONS ("16 64"), BENCH_PATIENTS (10000), BENCH_PAGES (names,
# all when empty), BENCH_VARIANTS, BENCH_SETTLE (10), BENCH_BINARY (another build of the program),
# BENCH_BINARIES (several builds, each run in turn on the same data: before and after a change, in the
# same minutes) and BENCH_ROUNDS (1: how many times the builds take their turn).
# BENCH_WRK_TIMEOUT (10s): wrk's time-out; with a short one (2s) the column cpu-settle (the server's processor
# time, in ms, during the BENCH_SETTLE seconds after wrk stops) shows whether answers nobody waits for any more
# are still being built.
# BENCH_SYSCALLS=1: the server's system calls per request too (perf stat on the raw_syscalls tracepoint, over
# the run's seconds): a count that the machine's load does not change, for round trips saved.
# BENCH_PERF=DIR: each run is also profiled with perf (call graphs of the server's threads), into
# DIR/PAGE-CONNECTIONS.data, for `perf report -i`.
# BENCH_EXPLAIN=1: no load; each page is asked twice and PostgreSQL's log of the second answer is printed:
# every statement's plan with its times (auto_explain) and the time of each protocol step (parse, bind —
# where an unnamed statement is planned — and execute).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
source "$bench_root/scripts/lib.sh"
seconds=${BENCH_SECONDS:-5}
conns=${BENCH_CONNECTIONS:-16 64}
patients=${BENCH_PATIENTS:-10000}
variants=${BENCH_VARIANTS:-shipped}
settle=${BENCH_SETTLE:-10}
wrk_timeout=${BENCH_WRK_TIMEOUT:-10s}

command -v wrk >/dev/null || { echo "wrk is missing (Debian package wrk)" >&2; exit 1; }
targets=(signed_in_bench)
binaries=${BENCH_BINARIES:-${BENCH_BINARY:-$bench_root/build/quillarion}}
[[ " $binaries " != *" $bench_root/build/quillarion "* ]] || targets+=(quillarion)
cmake --build "$bench_root/build" --target "${targets[@]}" -j "${QN_JOBS:-3}" >/dev/null
seeder=$bench_root/build/bench/signed_in_bench

database=${BENCH_DATABASE:-postgresql}
case "$database" in postgresql | sqlite) ;; *) echo "BENCH_DATABASE: postgresql or sqlite" >&2; exit 1 ;; esac
[ "$database" = postgresql ] || [ -z "${BENCH_EXPLAIN:-}" ] || { echo "BENCH_EXPLAIN needs PostgreSQL" >&2; exit 1; }
export RATELIMIT_DEFAULT_PER_MINUTE=1000000000 RATELIMIT_DEFAULT_PER_HOUR=1000000000
seed_start=$(date +%s)
seed() {  # seed DATABASE_URL
  (cd "$bench_tmp" && BENCH_SEED_ONLY=1 BENCH_PATIENTS=$patients "$seeder" "$1" - >"$bench_tmp/seed.out" 2>"$bench_tmp/seed.err") ||
    { cat "$bench_tmp/seed.err" >&2; exit 1; }
}
if [ "$database" = sqlite ]; then
  db_url="sqlite:///$bench_tmp/bench.sqlite3"
  store_env=(SESSION_TYPE=memory)
  trap 'bench_stop_server; bench_cleanup' EXIT
  seed "$db_url"
else
chmod 755 "$bench_tmp"  # the cluster runs as postgres
pg_port=$(qn_free_port)
redis_port=$(qn_free_port)
pg_options="-c fsync=off -c synchronous_commit=off"
[ -z "${BENCH_EXPLAIN:-}" ] || pg_options+=" -c shared_preload_libraries=auto_explain -c auto_explain.log_min_duration=0"
[ -z "${BENCH_EXPLAIN:-}" ] || pg_options+=" -c auto_explain.log_analyze=on -c log_min_duration_statement=0"
QN_PG_OPTIONS=$pg_options qn_start_postgres "$bench_tmp/pg" "$pg_port" quillarion_bench
qn_start_redis "$bench_tmp/redis" "$redis_port" volatile
stop_all() {
  bench_stop_server
  qn_stop_redis "$redis_port"
  qn_stop_postgres "$bench_tmp/pg"
  bench_cleanup
}
trap stop_all EXIT

db_url="postgresql://quillarion@127.0.0.1:$pg_port/quillarion_bench"
redis_url="redis://127.0.0.1:$redis_port/0"
store_env=(REDIS_URL="$redis_url" CACHE_REDIS_URL="$redis_url" SESSION_TYPE=redis)
seed "$db_url"
qn_as_pg "$(qn_pg_bin)/psql" -q -h 127.0.0.1 -p "$pg_port" -U quillarion -d quillarion_bench -c "VACUUM ANALYZE" >/dev/null
fi
echo "$database: seeded $patients patients in $(($(date +%s) - seed_start)) s"

rss() { awk '/^VmRSS:/ {printf "%d MB", $2 / 1024}' "/proc/$bench_server_pid/status"; }
# The server's processor time (user and system, in clock ticks of 10 ms) and minor page faults so far.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$bench_server_pid/stat"; }
minor_faults() { awk '{print $10}' "/proc/$bench_server_pid/stat"; }
# How often the idle server's threads wake (voluntary context switches of all of them, a second, over 5 s).
idle_wakeups() {
  switches() { cat /proc/"$bench_server_pid"/task/*/status 2>/dev/null | awk '/^voluntary_ctxt_switches/ {s += $2} END {print s}'; }
  local first
  first=$(switches)
  sleep 5
  echo $((($(switches) - first) / 5))
}
# The same processor time of the Redis server (0 without one).
redis_ticks() {
  [ "$database" = postgresql ] || { echo 0; return; }
  awk '{print $14 + $15}' "/proc/$(cat "$bench_tmp/redis/redis.pid")/stat"
}

variant_env() {  # variant_env NAME: the environment of an allocator variant
  case "$1" in
    shipped) ;;
    arena*) echo "GLIBC_TUNABLES=glibc.malloc.arena_max=${1#arena}" ;;
    jemalloc) echo "LD_PRELOAD=$(ls /usr/lib/*/libjemalloc.so.2 | head -n 1)" ;;
    # The same with a background thread that hands freed pages back after a second idle.
    jemalloc_decay) echo "LD_PRELOAD=$(ls /usr/lib/*/libjemalloc.so.2 | head -n 1)" \
      "MALLOC_CONF=background_thread:true,dirty_decay_ms:1000,muzzy_decay_ms:0" ;;
    mimalloc) echo "LD_PRELOAD=$(ls /usr/lib/*/libmimalloc.so.2* | head -n 1)" ;;
    *) echo "unknown variant $1" >&2; exit 1 ;;
  esac
}

sign_in() {
  local jar=$bench_tmp/jar token
  rm -f "$jar"
  token=$(curl -s -c "$jar" -b "$jar" "$bench_url/auth/login" |
    grep -o 'name="csrf_token"[^>]*value="[^"]*"' | head -n 1 | sed 's/.*value="//; s/"$//') || true
  curl -s -o /dev/null -c "$jar" -b "$jar" -H "Referer: $bench_url/auth/login" \
    --data-urlencode "csrf_token=$token" --data-urlencode "username=praticien0" \
    --data-urlencode "password=mot de passe du banc" "$bench_url/auth/login"
  awk '!/^#/ && NF >= 7 {printf "%s=%s; ", $6, $7} /^#HttpOnly_/ {printf "%s=%s; ", $6, $7}' "$jar"
}

year_start=$(date -d '-364 days' +%F)
today=$(date +%F)
month_start=$(date +%Y-%m-01)
month_end=$(date -d "$month_start + 1 month - 1 day" +%F)
# The public booking's start times of one weekday a week ahead, for praticien0 (opened by the seeder).
read -r booking_cabinet booking_practitioner booking_service < <(awk '/^Booking:/ {print $2, $3, $4}' "$bench_tmp/seed.out")
booking_day=$(date -d '+7 days' +%F)
booking_dow=$(date -d "$booking_day" +%u)
[ "$booking_dow" -le 5 ] || booking_day=$(date -d "$booking_day + $((8 - booking_dow)) days" +%F)
pages=(
  "anon_not_found|/pas-de-page-ici"
  "anon_booking_day|/public/rdv/api/$booking_cabinet/slots?practitioner_id=$booking_practitioner&prestation_id=$booking_service&date=$booking_day"
  "not_found|/pas-de-page-ici"
  "dashboard|/dashboard"
  "table_month|/comptabilite/api/transactions?period=month"
  "table_year|/comptabilite/api/transactions?period=custom&start_date=$year_start&end_date=$today"
  "feed_month|/planning/api/events?start=${month_start}T00:00:00&end=${month_end}T23:59:59"
  "stats_year|/statistiques/api/data?date_debut=$year_start&date_fin=$today&type_graphique=evolution"
  "patients_page_1|/patients/patients"
  "patients_page_200|/patients/patients?page=200"
  "patient_lookup|/patients/api/patients/search?q=mar"
)

run_variant() {  # run_variant NAME BINARY
  local name=$1 binary=$2 env_line cookie entry page path status c out rps p50 p99 max non2xx after
  env_line=$(variant_env "$name")
  # shellcheck disable=SC2086
  bench_serve "$bench_tmp/server.log" env $env_line APP_CONFIG=default DATABASE_URL="$db_url" "${store_env[@]}" SECRET_KEY=bench-secret-key-that-is-long-enough-0123456789 \
    "$binary" serve --host 127.0.0.1 --port 0 || exit 1
  sleep 1
  local at_start
  at_start=$(rss)
  cookie=$(sign_in)
  for entry in "${pages[@]}"; do
    path=${entry#*|}
    status=$(curl -s -o /dev/null -w '%{http_code}' -H "Cookie: $cookie" "$bench_url$path")
    case "$entry" in *not_found*) want=404 ;; *) want=200 ;; esac
    [ "$status" = "$want" ] || { echo "$name $path: status $status" >&2; exit 1; }
  done
  sleep 1
  if [ -n "${BENCH_EXPLAIN:-}" ]; then
    for entry in "${pages[@]}"; do
      page=${entry%%|*}
      path=${entry#*|}
      [ -z "${BENCH_PAGES:-}" ] || [[ " $BENCH_PAGES " == *" $page "* ]] || continue
      curl -s -o /dev/null -H "Cookie: $cookie" "$bench_url$path"
      local from
      from=$(stat -c %s "$bench_tmp/pg/server.log")
      curl -s -o /dev/null -H "Cookie: $cookie" "$bench_url$path"
      sleep 0.5
      echo "== $page, $binary ($(uptime | sed 's/.*load/load/'))"
      tail -c +"$((from + 1))" "$bench_tmp/pg/server.log"
    done
    bench_stop_server
    return
  fi
  echo "== variant $name ${env_line:+($env_line)}, $binary: $(nproc) cores, $(uptime | sed 's/.*load/load/'), ${seconds}s runs"
  echo "resident memory at start: $at_start; after one request of each page, idle: $(rss); idle threads wake $(idle_wakeups) times a second"
  printf '%-16s %5s %10s %9s %9s %9s %8s %9s %9s %10s %10s %10s %10s %11s\n' page conns req/s p50 p99 max non-2xx ms-cpu/req faults/req \
    redis-ms/req syscalls/req rss-after "rss+${settle}s" cpu-settle
  for c in $conns; do
    for entry in "${pages[@]}"; do
      page=${entry%%|*}
      path=${entry#*|}
      [ -z "${BENCH_PAGES:-}" ] || [[ " $BENCH_PAGES " == *" $page "* ]] || continue
      # anon_*: without the session's cookie (the visitor's page).
      local header="Cookie: $cookie"
      [[ "$page" != anon_* ]] || header="X-Visitor: 1"
      local ticks0 faults0 redis0 requests cpu_per faults_per redis_per
      ticks0=$(cpu_ticks)
      redis0=$(redis_ticks)
      faults0=$(minor_faults)
      local perf_pid=
      if [ -n "${BENCH_PERF:-}" ]; then
        mkdir -p "$BENCH_PERF"
        perf record -q -g -p "$bench_server_pid" -o "$BENCH_PERF/$page-$c.data" -- sleep "$seconds" 2>/dev/null &
        perf_pid=$!
      fi
      local stat_pid=
      if [ -n "${BENCH_SYSCALLS:-}" ]; then
        perf stat -e raw_syscalls:sys_enter -x, -p "$bench_server_pid" -o "$bench_tmp/syscalls" -- sleep "$seconds" 2>/dev/null &
        stat_pid=$!
      fi
      out=$(wrk -t"$((c < 2 ? c : 2))" -c"$c" -d"${seconds}s" --timeout "$wrk_timeout" --latency -H "$header" "$bench_url$path")
      [ -z "$perf_pid" ] || wait "$perf_pid" || true
      local syscalls_per=-
      if [ -n "$stat_pid" ]; then
        wait "$stat_pid" || true
        syscalls_per=$(awk -F, -v n="$(awk '/ requests in / {print $1}' <<<"$out")" \
          '/raw_syscalls/ && n > 0 {printf "%.1f", $1 / n}' "$bench_tmp/syscalls")
      fi
      requests=$(awk '/ requests in / {print $1}' <<<"$out")
      [ "${requests:-0}" -gt 0 ] || requests=1
      cpu_per=$(awk -v a="$ticks0" -v b="$(cpu_ticks)" -v n="$requests" 'BEGIN {printf "%.2f", (b - a) * 10 / n}')
      redis_per=$(awk -v a="$redis0" -v b="$(redis_ticks)" -v n="$requests" 'BEGIN {printf "%.3f", (b - a) * 10 / n}')
      faults_per=$((($(minor_faults) - faults0) / requests))
      rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
      p50=$(awk '$1 == "50%" {print $2}' <<<"$out")
      p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
      max=$(awk '$1 == "Latency" {print $4; exit}' <<<"$out")
      non2xx=$(awk '/Non-2xx/ {print $NF}' <<<"$out")
      [[ "$page" != *not_found ]] || non2xx="(404)"
      after=$(rss)
      local ticks1
      ticks1=$(cpu_ticks)
      sleep "$settle"
      printf '%-16s %5s %10s %9s %9s %9s %8s %9s %9s %10s %10s %10s %10s %11s\n' "$page" "$c" "$rps" "$p50" "$p99" "$max" "${non2xx:-0}" \
        "$cpu_per" "$faults_per" "$redis_per" "${syscalls_per:--}" "$after" "$(rss)" "$((($(cpu_ticks) - ticks1) * 10))"
    done
  done
  bench_stop_server
}

for _ in $(seq "${BENCH_ROUNDS:-1}"); do
  for b in $binaries; do
    for v in $variants; do run_variant "$v" "$b"; done
  done
done
