#!/usr/bin/env bash
# What requests of different practices may wait on, through the program as a practice runs it
# (`quillarion serve`, its shipped settings; PostgreSQL with fsync and synchronous commits on, sessions and
# caches in Redis, all started here):
#  1. BENCH_PRACTICES (64) staff sign-ins at once, each of another practice, through the login form (its
#     token, then the post), passwords hashed as `bootstrap` hashes them: answers by status, the slowest,
#     the « SQL lent » lines the server logged meanwhile (listed), resident memory right after and 10 s later;
#  2. BENCH_FLOOD (600) anonymous sign-ins posted at the same moment through the login form, each from an address
#     of its own (bench/sign_in_flood.py), while a signed-in practitioner reads the dashboard at 4 connections:
#     the dashboard's p50, p99 and slowest alone and during the flood, the sign-ins' answers by status, the
#     server's resident peak during the flood and its memory 10 s later, the log lines of the flood by level;
#  3. the month's calendar feed of the year practice (bench/year_practice.hpp, BENCH_PATIENTS 10,000
#     patients) rebuilt at every request at BENCH_CONNECTIONS (64) connections: first the same range while the
#     practice's calendar version moves every millisecond in the store (as its writes move it), then each
#     request asking another end minute (no kept copy serves it; the kept reads fill to their 48 MB bound):
#     req/s, p50, p99, then resident memory right after and 10 s later.
# BENCH_ROUNDS rounds of each (3). Environment: BENCH_SECONDS (5), BENCH_ROUNDS, BENCH_PRACTICES,
# BENCH_CONNECTIONS, BENCH_PATIENTS, BENCH_FLOOD, BENCH_FLOOD_SECONDS (10: the dashboard's run beside the flood,
# which starts half a second into it), BENCH_PARTS (which of "sign-ins feed flood" to run, all by
# default), BENCH_BINARY (another build of the program, for a before/after comparison).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
source "$bench_root/scripts/lib.sh"
export BENCH_SECONDS=${BENCH_SECONDS:-5}  # each wrk run, after its 2 s of warm-up (bench_wrk)
rounds=${BENCH_ROUNDS:-3}
practices=${BENCH_PRACTICES:-64}
connections=${BENCH_CONNECTIONS:-64}
patients=${BENCH_PATIENTS:-10000}
flood=${BENCH_FLOOD:-600}
flood_seconds=${BENCH_FLOOD_SECONDS:-10}
parts=" ${BENCH_PARTS:-sign-ins feed flood} "
password="mot de passe du banc"

command -v wrk >/dev/null || { echo "wrk is missing (Debian package wrk)" >&2; exit 1; }
# The program measured: this tree's build, or BENCH_BINARY (bench/lib.sh); the seeding program is this tree's.
targets=(signed_in_bench)
[ -n "${BENCH_BINARY:-}" ] || targets+=(quillarion)
cmake --build "$bench_root/build" --target "${targets[@]}" -j "${QN_JOBS:-3}" >/dev/null
binary=$bench_binary

chmod 755 "$bench_tmp"  # the cluster runs as postgres
pg_port=$(qn_free_port)
redis_port=$(qn_free_port)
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
psql_bench() {
  qn_as_pg "$(qn_pg_bin)/psql" -qAt -v ON_ERROR_STOP=1 -h 127.0.0.1 -p "$pg_port" -U quillarion -d quillarion_bench "$@"
}
program_env=(APP_CONFIG=default DATABASE_URL="$pg_url" REDIS_URL="$redis_url" CACHE_REDIS_URL="$redis_url"
             SESSION_TYPE=redis SECRET_KEY=bench-secret-key-that-is-long-enough-0123456789
             TRUSTED_PROXY_CIDRS=127.0.0.1/32)

# The year practice, then the installation's own administrator (its password hashed by `bootstrap`), whose
# hash the other practices' users share: one practice each, "prat1" to "pratN".
(cd "$bench_tmp" && BENCH_SEED_ONLY=1 BENCH_PATIENTS=$patients "$bench_root/build/bench/signed_in_bench" "$pg_url" - \
  >/dev/null 2>"$bench_tmp/seed.err") || { cat "$bench_tmp/seed.err" >&2; exit 1; }
(cd "$bench_tmp" && env "${program_env[@]}" ADMIN_PASSWORD="$password" SUPERADMIN_PASSWORD="$password" \
  "$binary" bootstrap >"$bench_tmp/bootstrap.log" 2>&1) || { cat "$bench_tmp/bootstrap.log" >&2; exit 1; }
psql_bench <<SQL
INSERT INTO cabinets (nom, ville, is_active, specialty_type, onboarding_completed, created_at, updated_at)
  SELECT 'Cabinet attente ' || i, 'Ville', true, 'orthoptiste', true, now(), now() FROM generate_series(1, $practices) i;
INSERT INTO users (cabinet_id, username, email, password_hash, first_name, last_name, role_id, is_active, created_at,
                   updated_at)
  SELECT c.id, 'prat' || substr(c.nom, 17), 'prat' || substr(c.nom, 17) || '@exemple.fr', a.password_hash, 'Prénom',
         'Nom', a.role_id, true, now(), now()
  FROM cabinets c CROSS JOIN (SELECT password_hash, role_id FROM users WHERE username = 'admin') a
  WHERE c.nom LIKE 'Cabinet attente %';
SQL

log=$bench_tmp/server.log
bench_serve "$log" env "${program_env[@]}" "$binary" serve --host 127.0.0.1 --port 0 || exit 1
rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$bench_server_pid/status"; }
slow_lines() { grep -c 'SQL lent' "$log" || true; }

# sign_in LOGIN OUT ADDRESS: the login page's token and cookie, then the form posted, from ADDRESS (each
# practice's staff at its own address, as the sign-in limits count by address); writes "STATUS URL MILLISECONDS".
sign_in() {
  local t0 t1 status
  t0=$(date +%s%N)
  status=$(bench_form_sign_in "$bench_tmp/jar.$1" "$1" "$password" -H "X-Forwarded-For: $3")
  t1=$(date +%s%N)
  echo "$status $(((t1 - t0) / 1000000))" >"$2"
}

[[ $parts == *" sign-ins "* ]] && echo "== $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg); $practices practices signing in at once"
for r in $(seq "$rounds"); do
  [[ $parts == *" sign-ins "* ]] || break
  before=$(slow_lines)
  rm -f "$bench_tmp"/signin.* "$bench_tmp"/jar.*
  pids=()
  for i in $(seq "$practices"); do
    sign_in "prat$i" "$bench_tmp/signin.$i" "198.51.$r.$i" &
    pids+=($!)
  done
  # The sign-ins only: a bare wait would also wait for the server.
  wait "${pids[@]}"
  after_load=$(rss_kb)
  # A sign-in lands on the dashboard; a refusal of the busy hashing answers 503.
  summary=$(cat "$bench_tmp"/signin.* | awk '{print $NF, $0}' | sort -n | awk '{
      kind = ($2 == 302 && $3 ~ /dashboard/) ? "signed-in" : $2; n[kind]++; ms[NR] = $1 }
    END { for (k in n) printf "%s %d, ", k, n[k]; printf "p50 %d ms, slowest %d ms", ms[int((NR + 1) / 2)], ms[NR] }')
  sleep 10
  echo "sign-ins round $r: $summary; « SQL lent » lines $(( $(slow_lines) - before )); resident ${after_load} kB after, $(rss_kb) kB 10 s later"
  # The slow statements of the round, by route and first words.
  grep 'SQL lent' "$log" | tail -n "+$((before + 1))" | sed -E 's/.*SQL lent \(([0-9.]+) ms\) endpoint=([^ ]*) : (.{0,70}).*/  \1 ms \2 : \3/' || true
done

# A flood of anonymous sign-ins beside a signed-in practitioner's dashboard.
if [[ $parts == *" flood "* ]]; then
  echo "== $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg); $flood sign-ins at once beside the dashboard"
  bench_form_sign_in "$bench_tmp/jar.dashboard" praticien0 "$password" >/dev/null
  cat >"$bench_tmp/dashboard.lua" <<LUA
request = function()
  return wrk.format("GET", "/dashboard", { ["Cookie"] = "$(bench_jar_cookie "$bench_tmp/jar.dashboard")" })
end
LUA
  # wrk's --latency output: p50, p99 and the slowest request.
  latencies() { awk '$1 == "50%" {p50 = $2} $1 == "99%" {p99 = $2} $1 == "Latency" && $2 != "Distribution" {max = $4}
                     END {printf "p50 %s, p99 %s, slowest %s", p50, p99, max}'; }
  for r in $(seq "$rounds"); do
    alone=$(wrk -t2 -c4 -d4s --latency -s "$bench_tmp/dashboard.lua" "$bench_url/dashboard" | latencies)
    echo 5 >"/proc/$bench_server_pid/clear_refs"  # the resident peak from now
    lines_before=$(wc -l <"$log")
    out=$(python3 "$bench_root/bench/sign_in_flood.py" "$bench_url" "$flood" \
      wrk -t2 -c4 -d"${flood_seconds}s" --latency -s "$bench_tmp/dashboard.lua" "$bench_url/dashboard")
    peak=$(awk '/^VmHWM:/ {print $2}' "/proc/$bench_server_pid/status")
    levels=$(tail -n "+$((lines_before + 1))" "$log" | awk '{for (i = 1; i <= NF; i++) if ($i ~ /^(INFO|WARNING|ERROR):?$/) {sub(":", "", $i); n[$i]++; break}}
      END {for (k in n) printf "%s %d ", k, n[k]}')
    sleep 10
    echo "flood round $r: dashboard alone $alone; during the flood $(sed -n '2,$p' <<<"$out" | latencies)"
    echo "  $(head -n 1 <<<"$out"); resident peak ${peak} kB, $(rss_kb) kB 10 s later; log lines ${levels:-none}"
  done
fi

# The month's feed, rebuilt at every request.
[[ $parts == *" feed "* ]] || exit 0
bench_form_sign_in "$bench_tmp/jar.feed" praticien0 "$password" >/dev/null
cookie=$(bench_jar_cookie "$bench_tmp/jar.feed")
start=$(date -d "$(date +%Y-%m-01)" +%F)
month_end=$(date -d "$start + 1 month - 1 day" +%F)
path="/planning/api/events?start=${start}T00:00:00Z&end=${month_end}T23:"
status=$(curl -s -o "$bench_tmp/feed.json" -w '%{http_code}' -H "Cookie: $cookie" "$bench_url${path}59:59Z")
[ "$status" = 200 ] || { echo "the month's feed answers $status" >&2; exit 1; }
echo "month feed: $(grep -o '"type":"rdv"' "$bench_tmp/feed.json" | wc -l) appointments, $(wc -c <"$bench_tmp/feed.json") bytes"
# The same month's range at every request while its practice's calendar version moves every millisecond
# (as writes of that practice move it): each reading sees a new version, rebuilds the feed and replaces its
# kept copy.
versions=$(redis-cli -h 127.0.0.1 -p "$redis_port" --scan --pattern '*planning_version*' | tr '\n' ' ')
[ -n "$versions" ] || { echo "no calendar version in the store" >&2; exit 1; }
cat >"$bench_tmp/feed-same.lua" <<LUA
request = function()
  return wrk.format("GET", "${path}59:59Z", { ["Cookie"] = "$cookie" })
end
LUA
for r in $(seq "$rounds"); do
  mover_pids=()
  for key in $versions; do
    redis-cli -h 127.0.0.1 -p "$redis_port" -r 1000000 -i 0.001 INCR "$key" >/dev/null 2>&1 &
    mover_pids+=($!)
  done
  bench_wrk "feed month, version moving, round $r" "$connections" / -s "$bench_tmp/feed-same.lua"
  kill "${mover_pids[@]}" 2>/dev/null || true
  wait "${mover_pids[@]}" 2>/dev/null || true
  after_load=$(rss_kb)
  sleep 10
  echo "  resident ${after_load} kB after, $(rss_kb) kB 10 s later"
done

# Then each request asks another end minute: no kept copy serves it, and the kept reads fill to their bound.
cat >"$bench_tmp/feed.lua" <<LUA
-- Each request ends its month at another minute and second of the last hour: no two share a kept copy.
local n = 0
request = function()
  n = n + 1
  local m = math.floor(n / 60) % 60
  local s = n % 60
  return wrk.format("GET", string.format("${path}%02d:%02dZ", m, s), { ["Cookie"] = "$cookie" })
end
LUA
for r in $(seq "$rounds"); do
  bench_wrk "feed month uncached, round $r" "$connections" / -s "$bench_tmp/feed.lua"
  after_load=$(rss_kb)
  sleep 10
  echo "  resident ${after_load} kB after, $(rss_kb) kB 10 s later"
done
