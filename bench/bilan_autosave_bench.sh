#!/usr/bin/env bash
# Latency of the assessment autosave through the real server, signed in: 50 clients at once (one wrk
# connection each), every request a 60-field body into one of 50 assessments (each client keeps to its
# own in turn, as a page does). Server edition: PostgreSQL and Redis started here; BENCH_SQLITE=1: SQLite
# with in-process sessions, as the desktop. The request limits are set far above what a run reaches.
# Environment: BENCH_SECONDS (10), BENCH_CONNECTIONS (50), BENCH_WRK_THREADS (4), BENCH_SERVER_THREADS (16);
# BENCH_REDIS_STATS=1 (server edition) adds the Redis commands per autosave and the commands of one autosave;
# BENCH_PROGRAM runs another build of the bench program (an earlier one, for a before/after comparison).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
source "$bench_root/scripts/lib.sh"
seconds=${BENCH_SECONDS:-10}
connections=${BENCH_CONNECTIONS:-50}
wrk_threads=${BENCH_WRK_THREADS:-4}
server_threads=${BENCH_SERVER_THREADS:-16}

command -v wrk >/dev/null || { echo "wrk is missing (Debian package wrk)" >&2; exit 1; }
program=${BENCH_PROGRAM:-$bench_root/build/bench/bilan_autosave_bench}
[ -n "${BENCH_PROGRAM:-}" ] || cmake --build "$bench_root/build" --target bilan_autosave_bench -j "${QN_JOBS:-2}" >/dev/null

pg_port=
redis_port=
stop_all() {
  bench_stop_server
  [ -n "$redis_port" ] && qn_stop_redis "$redis_port"
  [ -n "$pg_port" ] && qn_stop_postgres "$bench_tmp/pg"
  bench_cleanup
}
trap stop_all EXIT
if [ -z "${BENCH_SQLITE:-}" ]; then
  chmod 755 "$bench_tmp"  # the cluster runs as postgres
  pg_port=$(qn_free_port)
  redis_port=$(qn_free_port)
  QN_PG_OPTIONS="-c fsync=off -c synchronous_commit=off" qn_start_postgres "$bench_tmp/pg" "$pg_port" quillarion_bench
  qn_start_redis "$bench_tmp/redis" "$redis_port" volatile
  database="postgresql://quillarion@127.0.0.1:$pg_port/quillarion_bench"
  sessions="redis://127.0.0.1:$redis_port/0"
else
  database="sqlite:///$bench_tmp/bench.sqlite3"
  sessions=memory
fi

log=$bench_tmp/server.log
bench_serve "$log" env BENCH_BILANS=$connections "$program" "$database" "$sessions" "$server_threads" || exit 1
url=$bench_url
ids=$(grep -o 'Assessments: [0-9,]*' "$log" | awk '{print $2}')

cookie=$(bench_sign_in bench "mot de passe du banc")
[ -n "$cookie" ] || { echo "sign-in failed" >&2; exit 1; }

# One autosave by hand: it must be answered as saved before anything is measured.
first=${ids%%,*}
answer=$(curl -s -H "Cookie: $cookie" -H 'Content-Type: application/json' --data-binary "@$bench_tmp/autosave_body.json" \
  "$url/bilans/api/bilan/$first/autosave")
grep -q '"Brouillon sauvegardé"' <<<"$answer" || { echo "autosave refused: $answer" >&2; exit 1; }

cat >"$bench_tmp/autosave.lua" <<'LUA'
local ids = {}
for id in string.gmatch(os.getenv("BENCH_IDS"), "%d+") do ids[#ids + 1] = id end
local f = assert(io.open(os.getenv("BENCH_BODY"), "rb"))
local body = f:read("*a")
f:close()
wrk.method = "POST"
wrk.body = body
wrk.headers["Content-Type"] = "application/json"
local started = 0
function setup(thread)
  thread:set("offset", started)
  started = started + 1
end
local n = 0
function request()
  n = n + 1
  local id = ids[((offset or 0) * 13 + n) % #ids + 1]
  return wrk.format(nil, "/bilans/api/bilan/" .. id .. "/autosave")
end
LUA

measure() {
  local out rps p50 p90 p99 non2xx
  BENCH_IDS=$ids BENCH_BODY=$bench_tmp/autosave_body.json \
    wrk -t"$wrk_threads" -c"$connections" -d2s -s "$bench_tmp/autosave.lua" -H "Cookie: $cookie" "$url" >/dev/null
  if [ -n "${BENCH_REDIS_STATS:-}" ] && [ -n "$redis_port" ]; then redis-cli -p "$redis_port" config resetstat >/dev/null; fi
  out=$(BENCH_IDS=$ids BENCH_BODY=$bench_tmp/autosave_body.json \
    wrk -t"$wrk_threads" -c"$connections" -d"${seconds}s" --latency -s "$bench_tmp/autosave.lua" -H "Cookie: $cookie" "$url")
  [ -n "${BENCH_VERBOSE:-}" ] && echo "$out" >&2
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  p50=$(awk '$1 == "50%" {print $2}' <<<"$out")
  p90=$(awk '$1 == "90%" {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  non2xx=$(awk '/Non-2xx/ {print $NF}' <<<"$out")
  requests=$(awk '/requests in/ {print $1}' <<<"$out")
  printf '%-24s %10s req/s   p50 %8s   p90 %8s   p99 %8s   non-2xx %s\n' "autosave (60 fields)" "$rps" "$p50" "$p90" "$p99" "${non2xx:-0}"
}

echo "wrk: ${wrk_threads} threads, ${connections} connections, ${seconds}s; server: ${server_threads} workers; $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg); database ${database%%:*}"
measure

# Redis commands per autosave of the measured run (the limiter's are sent in batches, several commands in
# one round trip), then the commands of one autosave in their order, as Redis received them (the limiter's batch comes from its own thread).
if [ -n "${BENCH_REDIS_STATS:-}" ] && [ -n "$redis_port" ]; then
  redis-cli -p "$redis_port" info commandstats | tr -d '\r' |
    awk -F'[:,=]' -v n="$requests" '/^cmdstat_/ && !/resetstat/ {sub(/^cmdstat_/, "", $1); printf "  %-8s %6.2f per autosave\n", $1, $3 / n}'
  timeout 2 redis-cli -p "$redis_port" monitor >"$bench_tmp/monitor.txt" &
  monitor_pid=$!
  sleep 0.5
  curl -s -o /dev/null -H "Cookie: $cookie" -H 'Content-Type: application/json' --data-binary "@$bench_tmp/autosave_body.json" \
    "$url/bilans/api/bilan/$first/autosave"
  wait "$monitor_pid" || true
  awk 'NR > 1 {$1 = ""; print " " $0}' "$bench_tmp/monitor.txt"
fi
