#!/usr/bin/env bash
# Latency of the session template editor through the real server, signed in, with the CSRF token in the
# header as the editor's script sends it: the reading endpoint of a template of 12 tabs and 240 fields,
# and the save of its whole structure, sent back as read. One connection: a practitioner edits her
# practice's template, so her saves follow one another. On SQLite with sessions in memory, then on
# PostgreSQL with sessions in Redis (both started here).
# Environment: BENCH_SECONDS (10), BENCH_CONNECTIONS (1), BENCH_SERVER_THREADS (8).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
source "$bench_root/scripts/lib.sh"
connections=${BENCH_CONNECTIONS:-1}
server_threads=${BENCH_SERVER_THREADS:-8}

command -v wrk >/dev/null || { echo "wrk is missing (Debian package wrk)" >&2; exit 1; }
command -v jq >/dev/null || { echo "jq is missing (Debian package jq)" >&2; exit 1; }
cmake --build "$bench_root/build" --target session_template_editor_bench -j "${QN_JOBS:-3}" >/dev/null
program=$bench_root/build/bench/session_template_editor_bench

chmod 755 "$bench_tmp"  # the cluster runs as postgres
pg_port=$(qn_free_port)
redis_port=$(qn_free_port)
QN_PG_OPTIONS="-c fsync=off -c synchronous_commit=off" qn_start_postgres "$bench_tmp/pg" "$pg_port" quillarion_bench
qn_start_redis "$bench_tmp/redis" "$redis_port" volatile
trap 'bench_stop_server; qn_stop_redis "$redis_port"; qn_stop_postgres "$bench_tmp/pg"; bench_cleanup' EXIT

api=/seances/types-seances/api/templates/banc

run() {
  local name=$1 database=$2 redis=$3 log=$bench_tmp/$1.log
  bench_serve "$log" "$program" "$database" "$redis" "$server_threads"
  BENCH_COOKIE=$(bench_sign_in bench "mot de passe du banc")
  [ -n "$BENCH_COOKIE" ] || { echo "sign-in failed" >&2; exit 1; }
  BENCH_CSRF=$(curl -s -H "Cookie: $BENCH_COOKIE" "$bench_url/seances/types-seances/parametrage/banc" |
    sed -n 's/.*<meta name="csrf-token" content="\([^"]*\)".*/\1/p' | head -n 1)
  [ -n "$BENCH_CSRF" ] || { echo "no CSRF token on the editor page" >&2; exit 1; }
  export BENCH_COOKIE BENCH_CSRF

  local kept=$bench_tmp/$name-kept.json said
  curl -s -H "Cookie: $BENCH_COOKIE" "$bench_url$api" | jq '{tabs: .template.tabs}' >"$kept"
  [ "$(jq '[.tabs[].fields | length] | add' "$kept")" = 240 ] || { echo "the template has not 240 fields" >&2; exit 1; }
  said=$(curl -s -H "Cookie: $BENCH_COOKIE" -H "X-CSRFToken: $BENCH_CSRF" -H 'Content-Type: application/json' \
    --data-binary "@$kept" "$bench_url$api" | jq -r .message)
  [[ "$said" == *succès* ]] || { echo "save: $said" >&2; exit 1; }

  echo "$name: wrk ${connections} connection(s), ${BENCH_SECONDS:-10}s each; server ${server_threads} workers; $(nproc) cores"
  bench_wrk "read 12 tabs, 240 fields" "$connections" "$api" -H "Cookie: $BENCH_COOKIE"
  export BENCH_BODIES=$kept
  bench_wrk "save 12 tabs, 240 fields" "$connections" "$api" -s "$bench_root/bench/json_post.lua"
  bench_stop_server
}

run sqlite "sqlite:///$bench_tmp/bench.sqlite3" -
run postgresql "postgresql://quillarion@127.0.0.1:$pg_port/quillarion_bench" "redis://127.0.0.1:$redis_port/0"
