#!/usr/bin/env bash
# The memory a burst of large answers leaves in the server: a practice whose newest support ticket has a
# BENCH_DESCRIPTION_MB (5) megabyte description, its ticket list (/support/api/tickets, that many megabytes
# each) asked by BENCH_BURST (16) clients at once, BENCH_ROUNDS (3) times; the server's resident memory
# before, at its peak, just after, and after 2 and 15 idle seconds. Run on the shipped server
# (`build/quillarion serve`, jemalloc, its shipped settings) on PostgreSQL and on SQLite and, for
# comparison, on the bench program support_bench (the same application on glibc's allocator) on
# PostgreSQL. PostgreSQL and Redis are started here; each database is seeded by support_bench
# (BENCH_SEED_ONLY=1) with a small desk besides (20 practices, 2,000 tickets, 5,000 messages).
# Then one 10 MiB upload (BENCH_UPLOAD_MB) to a ticket of that practice, as a form and as base64 JSON: the
# server's resident memory before, at its peak during the upload, and just after (the aim: under 12 MB more).
# BENCH_ONLY_UPLOADS=1 skips the ticket-list bursts; BENCH_BINARY serves with another build of the program (an
# earlier one, for a before/after comparison).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
source "$bench_root/scripts/lib.sh"
description_mb=${BENCH_DESCRIPTION_MB:-5}
burst=${BENCH_BURST:-16}
rounds=${BENCH_ROUNDS:-3}
upload_mb=${BENCH_UPLOAD_MB:-10}
only_uploads=${BENCH_ONLY_UPLOADS:-0}

QN_JOBS=${QN_JOBS:-2} qn_build build quillarion >/dev/null
QN_JOBS=${QN_JOBS:-2} qn_build build support_bench >/dev/null
seeder=$bench_root/build/bench/support_bench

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

pg_url="postgresql://quillarion@127.0.0.1:$pg_port/quillarion_bench"
redis_url="redis://127.0.0.1:$redis_port/0"
secret=bench-secret-key-that-is-long-enough-0123456789

sqlite_url="sqlite:///$bench_tmp/bench.sqlite3"
for url in "$pg_url" "$sqlite_url"; do
  (cd "$bench_tmp" && BENCH_SEED_ONLY=1 BENCH_CABINETS=20 BENCH_TICKETS=2000 BENCH_MESSAGES=5000 \
    BENCH_BIG_DESCRIPTION_MB="$description_mb" "$seeder" "$url" "$redis_url") | sed 's/^/seed: /'
done

rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$bench_server_pid/status"; }

# The form's CSRF token and the session cookie of the login page, then the signed-in cookie.
sign_in() {
  local jar=$bench_tmp/jar token
  rm -f "$jar"
  token=$(curl -s -c "$jar" -b "$jar" "$bench_url/auth/login" |
    grep -o 'name="csrf_token"[^>]*value="[^"]*"' | head -n 1 | sed 's/.*value="//; s/"$//') || true
  curl -s -o /dev/null -c "$jar" -b "$jar" -H "Referer: $bench_url/auth/login" --data-urlencode "csrf_token=$token" \
    --data-urlencode "username=u1" --data-urlencode "password=mot de passe du banc" "$bench_url/auth/login"
  awk '!/^#/ && NF >= 7 {printf "%s=%s; ", $6, $7} /^#HttpOnly_/ {printf "%s=%s; ", $6, $7}' "$jar"
}

measure() {  # measure LABEL
  local cookie bytes before peak=0 rss after2 after15 pids round i
  cookie=$(sign_in)
  bytes=$(curl -s -H "Cookie: $cookie" "$bench_url/support/api/tickets?status=all" | wc -c)
  [ "$bytes" -gt $((description_mb * 1000000)) ] || { echo "$1: the list answered $bytes bytes" >&2; exit 1; }
  sleep 2
  before=$(rss_kb)
  for round in $(seq "$rounds"); do
    pids=()
    for i in $(seq "$burst"); do
      curl -s -o /dev/null -H "Cookie: $cookie" "$bench_url/support/api/tickets?status=all" &
      pids+=($!)
    done
    while :; do
      rss=$(rss_kb)
      [ "$rss" -gt "$peak" ] && peak=$rss
      local running=0
      for i in "${pids[@]}"; do kill -0 "$i" 2>/dev/null && running=1; done
      [ "$running" = 1 ] || break
      sleep 0.02
    done
    wait "${pids[@]}"
  done
  local just_after
  just_after=$(rss_kb)
  sleep 2
  after2=$(rss_kb)
  sleep 13
  after15=$(rss_kb)
  printf '%-34s answer %s MB; resident MB: before %d, peak %d, just after %d, +2 s %d, +15 s %d\n' "$1" \
    "$((bytes / 1000000))" "$((before / 1024))" "$((peak / 1024))" "$((just_after / 1024))" "$((after2 / 1024))" \
    "$((after15 / 1024))"
}

# A PNG of upload_mb MiB (random past its signature), and the same as the JSON a pasted image is sent as.
upload_file=$bench_tmp/upload.png
upload_json=$bench_tmp/upload.json
{ printf '\x89PNG\r\n\x1a\n'; head -c $((upload_mb * 1048576 - 8)) /dev/urandom; } >"$upload_file"

# Uploads one file while sampling the server's resident memory: prints "before peak after" in kB.
upload_rss() {  # upload_rss COOKIE TOKEN form|json TICKET
  local before peak rss pid code
  sleep 1
  before=$(rss_kb)
  peak=$before
  if [ "$3" = form ]; then
    curl -s -o "$bench_tmp/upload.out" -w '%{http_code}' -H "Cookie: $1" -H "X-CSRFToken: $2" \
      -F "ticket_id=$4" -F "file=@$upload_file;type=image/png" "$bench_url/api/support/upload" >"$bench_tmp/code" &
  else
    { printf '{"ticket_id": %s, "filename": "collee.png", "data": "data:image/png;base64,' "$4"
      base64 -w 0 "$upload_file"; printf '"}'; } >"$upload_json"
    curl -s -o "$bench_tmp/upload.out" -w '%{http_code}' -H "Cookie: $1" -H "X-CSRFToken: $2" \
      -H 'Content-Type: application/json' --data-binary "@$upload_json" "$bench_url/api/support/upload" \
      >"$bench_tmp/code" &
  fi
  pid=$!
  while kill -0 "$pid" 2>/dev/null; do
    rss=$(rss_kb)
    [ "$rss" -gt "$peak" ] && peak=$rss
    sleep 0.005
  done
  wait "$pid"
  code=$(cat "$bench_tmp/code")
  [ "$code" = 200 ] || { echo "upload ($3) answered $code: $(head -c 300 "$bench_tmp/upload.out")" >&2; exit 1; }
  echo "$before $peak $(rss_kb)"
}

measure_uploads() {  # measure_uploads LABEL
  local cookie token ticket kind r
  cookie=$(sign_in)
  token=$(curl -s -H "Cookie: $cookie" "$bench_url/support/" | grep -o 'name="csrf-token" content="[^"]*"' |
    head -n 1 | sed 's/.*content="//; s/"$//')
  ticket=$(curl -s -H "Cookie: $cookie" "$bench_url/support/api/tickets?status=all&per_page=1" |
    grep -o '"id":[0-9]*' | head -n 1 | cut -d: -f2)
  for kind in form json form json; do
    read -r -a r <<<"$(upload_rss "$cookie" "$token" "$kind" "$ticket")"
    printf '%-34s %s MiB upload as %-4s: resident MB before %d, peak %d (+%.1f), after %d (+%.1f)\n' "$1" "$upload_mb" \
      "$kind" "$((r[0] / 1024))" "$((r[1] / 1024))" "$(echo "(${r[1]} - ${r[0]}) / 1024" | bc -l)" "$((r[2] / 1024))" \
      "$(echo "(${r[2]} - ${r[0]}) / 1024" | bc -l)"
  done
}

echo "$(nproc) cores; ${burst} clients x ${rounds} rounds; load: $(uptime | sed 's/.*load average: //')"
for db in postgresql sqlite; do
  url=$pg_url
  [ "$db" = sqlite ] && url=$sqlite_url
  bench_serve "$bench_tmp/server-$db.log" env APP_CONFIG=default DATABASE_URL="$url" REDIS_URL="$redis_url" \
    CACHE_REDIS_URL="$redis_url" SESSION_TYPE=redis SECRET_KEY="$secret" \
    RATELIMIT_DEFAULT_PER_MINUTE=1000000000 RATELIMIT_DEFAULT_PER_HOUR=1000000000 \
    "$bench_binary" serve --host 127.0.0.1 --port 0 || exit 1
  [ "$only_uploads" = 1 ] || measure "quillarion serve, $db (jemalloc)"
  measure_uploads "quillarion serve, $db (jemalloc)"
  bench_stop_server
done
if [ "$only_uploads" != 1 ]; then
  bench_serve "$bench_tmp/bench.log" env BENCH_SEED_SKIP=1 "$seeder" "$pg_url" "$redis_url" 16 || exit 1
  measure "support_bench, postgresql (glibc)"
  bench_stop_server
fi
