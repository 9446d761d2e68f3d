#!/usr/bin/env bash
# Where the time of a thread's poll (`/support/api/tickets/N/messages?after=`) goes on PostgreSQL with
# sessions in Redis, on the data of support_bench.sh (BENCH_CABINETS, BENCH_TICKETS, BENCH_MESSAGES make it
# smaller):
#   1. the round trips of one poll: Redis commands (INFO commandstats) and PostgreSQL statements (the
#      server's statement log) over BENCH_PROBE_POLLS (200) polls made one after the other;
#   2. BENCH_POLLERS (200) clients each polling every BENCH_POLL_GAP_MS (1000) ms, p50 / p90 / p99, beside
#      the same clients on a small static file (no session, no Redis, no database: the server's and the
#      machine's own floor) and on the login page as the signed-in user (the session and the user, no page data);
#   the poll's statement as the server times it (its p50 / p90 / p99 over the paced runs); each paced run
#   also gives the server's processor time per answer (ms-cpu/req), steadier than latencies on a busy machine;
#   with BENCH_PROBE_EXPLAIN=1, PostgreSQL's plans of the agents' list filtered by state and priority;
#   3. with BENCH_PROBE_STRACE=1, the server's system calls during the paced polls (strace -c -f: it slows
#      the server, so its latencies are not the figures of 2).
# Environment: BENCH_SECONDS (10), BENCH_SERVER_THREADS (16). Needs wrk, curl, redis-cli.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
source "$bench_root/scripts/lib.sh"
server_threads=${BENCH_SERVER_THREADS:-16}
pollers=${BENCH_POLLERS:-200}
poll_gap_ms=${BENCH_POLL_GAP_MS:-1000}
polls=${BENCH_PROBE_POLLS:-200}

command -v wrk >/dev/null || { echo "wrk is missing (Debian package wrk)" >&2; exit 1; }
QN_JOBS=${QN_JOBS:-2} qn_build build support_bench >/dev/null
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
psql_bench() { qn_as_pg "$(qn_pg_bin)/psql" -h 127.0.0.1 -p "$pg_port" -U quillarion -d quillarion_bench -tAc "$1"; }

log=$bench_tmp/server.log
BENCH_TRACE_SQL=1 bench_serve "$log" "$program" "postgresql://quillarion@127.0.0.1:$pg_port/quillarion_bench" \
  "redis://127.0.0.1:$redis_port/0" "$server_threads" || exit 1
grep -h 'Seeded' "$log"
ticket=$(grep -o 'ticket of u1: [0-9]*' "$log" | awk '{print $4}')
user=$(bench_sign_in u1 "mot de passe du banc")
[ -n "$user" ] || { echo "sign-in failed" >&2; exit 1; }
poll="/support/api/tickets/$ticket/messages"
last=$(curl -s -H "Cookie: $user" "$bench_url$poll" | grep -o '"id":[0-9]*' | tail -n 1 | cut -d: -f2)
poll="$poll?after=$last"
curl -s -H "Cookie: $user" "$bench_url$poll" >/dev/null  # the user's caches warm

# 1. Round trips of one poll.
redis-cli -p "$redis_port" CONFIG RESETSTAT >/dev/null
psql_bench "ALTER SYSTEM SET log_min_duration_statement = 0" >/dev/null
psql_bench "SELECT pg_reload_conf()" >/dev/null
sleep 0.5
pg_log=$bench_tmp/pg/server.log
pg_before=$(wc -l <"$pg_log")
for _ in $(seq 1 "$polls"); do curl -s -o /dev/null -H "Cookie: $user" "$bench_url$poll"; done
sleep 0.5
psql_bench "ALTER SYSTEM RESET log_min_duration_statement" >/dev/null
psql_bench "SELECT pg_reload_conf()" >/dev/null
echo "per poll, over $polls polls one after the other:"
redis-cli -p "$redis_port" INFO commandstats | tr -d '\r' | awk -F'[:=,]' -v n="$polls" \
  '/^cmdstat_/ && $1 != "cmdstat_config" {sub("cmdstat_", "", $1); printf "  Redis %-10s %.2f\n", $1, $3 / n; t += $3}
   END {printf "  Redis commands in all %.2f\n", t / n}'
# (A poll answered without a statement leaves no line: the greps may find none.)
tail -n +"$((pg_before + 1))" "$pg_log" | { grep -E 'duration: .* (statement|execute)' || true; } |
  { grep -v -e 'pg_reload_conf' -e 'log_min_duration_statement' || true; } |
  sed -E 's/.*(statement|execute [^:]*): //' | cut -c1-90 | sort | uniq -c | sort -rn |
  awk -v n="$polls" '{c = $1; $1 = ""; printf "  PostgreSQL %.2f x%s\n", c / n, $0; t += c}
    END {printf "  PostgreSQL statements in all %.2f\n", t / n}'

# The Redis commands of two polls, in their order (keys cut after their prefix).
redis-cli -p "$redis_port" MONITOR >"$bench_tmp/monitor.txt" &
monitor_pid=$!
sleep 0.5
for _ in 1 2; do curl -s -o /dev/null -H "Cookie: $user" "$bench_url$poll"; done
sleep 0.5
kill "$monitor_pid"
wait "$monitor_pid" 2>/dev/null || true
echo "Redis commands of two polls:"
grep -v -e '"MONITOR"' -e '^OK' "$bench_tmp/monitor.txt" | sed -E 's/^[0-9.]+ \[[^]]*\] //' |
  awk '{printf "  %s %s\n", $1, substr($2, 1, 48)}'

# With BENCH_PROBE_EXPLAIN=1: PostgreSQL's plans of the agents' list filtered by state and priority (its
# count, then its first page as the service cuts it).
if [ "${BENCH_PROBE_EXPLAIN:-0}" = 1 ]; then
  filter="FROM support_tickets t WHERE t.status IN ('open') AND t.priority = 'high'"
  psql_bench "EXPLAIN ANALYZE SELECT COUNT(*) $filter"
  psql_bench "EXPLAIN ANALYZE SELECT * $filter ORDER BY t.created_at DESC, t.id DESC LIMIT 20 OFFSET 0"
fi

# 2. Paced clients: the poll beside the server's floor.
printf 'function delay() return %d end\n' "$poll_gap_ms" >"$bench_tmp/paced.lua"
static=/static/$(bench_static_file)
echo "$pollers clients each every $poll_gap_ms ms; load: $(uptime | sed 's/.*load average: //')"
# The server's processor time so far, in clock ticks.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$bench_server_pid/stat"; }
tick_ms=$(awk -v hz="$(getconf CLK_TCK)" 'BEGIN {print 1000 / hz}')
paced() {  # paced LABEL PATH [WRK ARGS...]
  local label=$1 target=$2 out ticks0
  shift 2
  wrk -t2 -c"$pollers" -d2s -s "$bench_tmp/paced.lua" "$@" "$bench_url$target" >/dev/null
  ticks0=$(cpu_ticks)
  out=$(wrk -t2 -c"$pollers" -d"${BENCH_SECONDS:-10}s" --latency -s "$bench_tmp/paced.lua" "$@" "$bench_url$target")
  printf '  %-28s %8s req/s  p50 %8s  p90 %8s  p99 %8s  ms-cpu/req %s  non-2xx %s\n' "$label" \
    "$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")" "$(awk '$1 == "50%" {print $2}' <<<"$out")" \
    "$(awk '$1 == "90%" {print $2}' <<<"$out")" "$(awk '$1 == "99%" {print $2}' <<<"$out")" \
    "$(awk -v a="$ticks0" -v b="$(cpu_ticks)" -v ms="$tick_ms" '/ requests in / {printf "%.3f", (b - a) * ms / $1}' <<<"$out")" \
    "$(awk '/Non-2xx/ {print $NF}' <<<"$out")"
}
log_from=$(($(wc -l <"$log") + 1))
for _ in 1 2; do
  paced "static file" "$static"
  paced "login page (signed in)" /auth/login -H "Cookie: $user"
  paced "poll ?after=" "$poll" -H "Cookie: $user"
done

# The poll's own statement as the server timed it during the paced runs.
tail -n +"$log_from" "$log" | { grep -F 'poll_status' || true; } | awk '{print $3}' | sort -n |
  awk '{v[NR] = $1} END {if (NR) printf "  the poll statement in the server, %d runs: p50 %.2f ms  p90 %.2f ms  p99 %.2f ms\n",
    NR, v[int(NR * 0.5) + 1], v[int(NR * 0.9) + 1], v[int(NR * 0.99) + 1]}'

# 3. The server's system calls during the paced polls.
if [ "${BENCH_PROBE_STRACE:-0}" = 1 ]; then
  command -v strace >/dev/null || { echo "strace is missing" >&2; exit 1; }
  strace -c -f -o "$bench_tmp/strace.txt" -p "$bench_server_pid" &
  strace_pid=$!
  sleep 1
  paced "poll ?after= (under strace)" "$poll" -H "Cookie: $user"
  kill -INT "$strace_pid"
  wait "$strace_pid" || true
  head -n 20 "$bench_tmp/strace.txt"
fi
