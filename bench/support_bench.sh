#!/usr/bin/env bash
# The support desk through the real server on 200 practices, 50,000 tickets and 500,000 messages
# (support_bench.cpp; BENCH_CABINETS, BENCH_TICKETS, BENCH_MESSAGES make it smaller): a practice's ticket
# list, the agents' filtered list, and a thread polled with `after` by BENCH_POLLERS (200) connections,
# each with its p99; then 10 MiB screenshots uploaded as a form and as base64 JSON, with the server's resident
# memory before and at its peak. BENCH_ONLY=lists|uploads runs one half. On SQLite with sessions in the process, then on PostgreSQL with sessions in Redis (both started here).
# Environment: BENCH_SECONDS (10), BENCH_CONNECTIONS (8), BENCH_SERVER_THREADS (16).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
source "$bench_root/scripts/lib.sh"
server_threads=${BENCH_SERVER_THREADS:-16}
connections=${BENCH_CONNECTIONS:-8}
pollers=${BENCH_POLLERS:-200}
poll_gap_ms=${BENCH_POLL_GAP_MS:-1000}

command -v wrk >/dev/null || { echo "wrk is missing (Debian package wrk)" >&2; exit 1; }
QN_JOBS=${QN_JOBS:-2} qn_build build support_bench >/dev/null
# BENCH_PROGRAM runs another build of the bench program (an earlier one, for a before/after comparison).
program=${BENCH_PROGRAM:-$bench_root/build/bench/support_bench}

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

rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$bench_server_pid/status"; }

# A 10 MiB PNG (its signature, then filler bytes).
upload=$bench_tmp/capture.png
{ printf '\x89PNG\r\n\x1a\n'; head -c $((10 * 1024 * 1024 - 8)) /dev/zero; } >"$upload"

run() {  # run LABEL DATABASE_URL REDIS_URL|memory
  local log=$bench_tmp/server-$1.log user agent ticket last before after peak=0 rss
  bench_serve "$log" "$program" "$2" "$3" "$server_threads" || exit 1
  grep -h 'Seeded' "$log" | sed "s/^/$1: /"
  ticket=$(grep -o 'ticket of u1: [0-9]*' "$log" | awk '{print $4}')
  user=$(bench_sign_in u1 "mot de passe du banc")
  agent=$(bench_sign_in superadmin "mot de passe du banc")
  [ -n "$user" ] && [ -n "$agent" ] || { echo "sign-in failed" >&2; exit 1; }
  last=$(curl -s -H "Cookie: $user" "$bench_url/support/api/tickets/$ticket/messages" |
    grep -o '"id":[0-9]*' | tail -n 1 | cut -d: -f2)
  echo "$1: $(nproc) cores; server ${server_threads} workers; load: $(uptime | sed 's/.*load average: //')"
  if [ "${BENCH_ONLY:-}" != uploads ]; then
    bench_wrk "$1 practice list /support/api/tickets" "$connections" "/support/api/tickets?status=all" -H "Cookie: $user"
    bench_wrk "$1 practice page /support/" "$connections" "/support/" -H "Cookie: $user"
    bench_wrk "$1 agents list open+high" "$connections" "/superadmin/support/tickets?status=open&priority=high" \
      -H "Cookie: $agent"
    bench_wrk "$1 agents list page 100" "$connections" "/superadmin/support/tickets?page=100" -H "Cookie: $agent"
    bench_wrk "$1 polling ?after= x${pollers}" "$pollers" "/support/api/tickets/$ticket/messages?after=$last" \
      -H "Cookie: $user"
    # The same clients as the page's script polls, each waiting between its requests (the page waits 15 s;
    # BENCH_POLL_GAP_MS, 1000 by default, is 15 times busier): the latency a waiting client sees, where the
    # run above, every client asking again at once, measures the server saturated.
    printf 'function delay() return %d end\n' "$poll_gap_ms" >"$bench_tmp/paced.lua"
    bench_wrk "$1 polling ?after= x${pollers} every ${poll_gap_ms} ms" "$pollers" \
      "/support/api/tickets/$ticket/messages?after=$last" -H "Cookie: $user" -s "$bench_tmp/paced.lua"
  fi
  if [ "${BENCH_ONLY:-}" = lists ]; then
    bench_stop_server
    return
  fi
  # Uploads as a form and as base64 JSON (a pasted image), three of each, the status checked; resident
  # memory before the first and at its peak during each.
  local token kind code
  token=$(curl -s -H "Cookie: $user" "$bench_url/support/" | grep -o 'name="csrf-token" content="[^"]*"' |
    head -n 1 | sed 's/.*content="//; s/"$//')
  { printf '{"ticket_id": %s, "filename": "collee.png", "data": "data:image/png;base64,' "$ticket"
    base64 -w 0 "$upload"; printf '"}'; } >"$bench_tmp/upload.json"
  for kind in form json; do
    sleep 1
    before=$(rss_kb)
    peak=$before
    for _ in 1 2 3; do
      if [ "$kind" = form ]; then
        curl -s -o "$bench_tmp/upload.out" -w '%{http_code}' -H "Cookie: $user" -H "X-CSRFToken: $token" \
          -F "ticket_id=$ticket" -F "file=@$upload;type=image/png" "$bench_url/api/support/upload" >"$bench_tmp/code" &
      else
        curl -s -o "$bench_tmp/upload.out" -w '%{http_code}' -H "Cookie: $user" -H "X-CSRFToken: $token" \
          -H 'Content-Type: application/json' --data-binary "@$bench_tmp/upload.json" "$bench_url/api/support/upload" \
          >"$bench_tmp/code" &
      fi
      local curl_pid=$!
      while kill -0 "$curl_pid" 2>/dev/null; do
        rss=$(rss_kb)
        [ "$rss" -gt "$peak" ] && peak=$rss
        sleep 0.005
      done
      wait "$curl_pid"
      code=$(cat "$bench_tmp/code")
      [ "$code" = 200 ] || { echo "$1 upload ($kind) answered $code: $(head -c 300 "$bench_tmp/upload.out")" >&2; exit 1; }
    done
    after=$(rss_kb)
    echo "$1 10 MiB uploads as $kind x3: resident ${before} kB before, peak ${peak} kB (+$(( (peak - before) / 1024 )) MB), ${after} kB after (+$(( (after - before) / 1024 )) MB)"
  done
  bench_stop_server
}

run sqlite "sqlite:///$bench_tmp/bench.sqlite3" memory
run postgresql "postgresql://quillarion@127.0.0.1:$pg_port/quillarion_bench" "redis://127.0.0.1:$redis_port/0"
