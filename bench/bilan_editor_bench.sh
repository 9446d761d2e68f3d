#!/usr/bin/env bash
# Latency of the assessment template editor's writes through the real server, signed in, with the CSRF
# token in the header as the editor's script sends it: the structure save of the orthoptic template (9
# tabs, 140 fields) through its endpoint, first unchanged, then with every tab and field moved at each
# save; and the reorder of a 40-field tab, turned round at each request. One connection: a practitioner
# edits her own template, so her saves follow one another. On SQLite with sessions in memory, then on
# PostgreSQL with sessions in Redis (both started here).
# Environment: BENCH_SECONDS (10), BENCH_CONNECTIONS (1), BENCH_SERVER_THREADS (8).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
source "$bench_root/scripts/lib.sh"
connections=${BENCH_CONNECTIONS:-1}
server_threads=${BENCH_SERVER_THREADS:-8}

command -v wrk >/dev/null || { echo "wrk is missing (Debian package wrk)" >&2; exit 1; }
command -v jq >/dev/null || { echo "jq is missing (Debian package jq)" >&2; exit 1; }
cmake --build "$bench_root/build" --target bilan_editor_bench -j "${QN_JOBS:-3}" >/dev/null
program=$bench_root/build/bench/bilan_editor_bench

chmod 755 "$bench_tmp"  # the cluster runs as postgres
pg_port=$(qn_free_port)
redis_port=$(qn_free_port)
QN_PG_OPTIONS="-c fsync=off -c synchronous_commit=off" qn_start_postgres "$bench_tmp/pg" "$pg_port" quillarion_bench
qn_start_redis "$bench_tmp/redis" "$redis_port" volatile
trap 'bench_stop_server; qn_stop_redis "$redis_port"; qn_stop_postgres "$bench_tmp/pg"; bench_cleanup' EXIT

# post PATH FILE: the answer's message, or the status when it is not 200.
post() {
  curl -s -w '\n%{http_code}' -H "Cookie: $BENCH_COOKIE" -H "X-CSRFToken: $BENCH_CSRF" \
    -H 'Content-Type: application/json' --data-binary "@$2" "$bench_url$1" |
    { body=$(cat); status=${body##*$'\n'}; [ "$status" = 200 ] && jq -r .message <<<"${body%$'\n'*}" || echo "status $status"; }
}

run() {
  local name=$1 database=$2 redis=$3 log=$bench_tmp/$1.log ids
  bench_serve "$log" "$program" "$database" "$redis" "$server_threads"
  BENCH_COOKIE=$(bench_sign_in bench "mot de passe du banc")
  [ -n "$BENCH_COOKIE" ] || { echo "sign-in failed" >&2; exit 1; }
  BENCH_CSRF=$(curl -s -H "Cookie: $BENCH_COOKIE" "$bench_url/bilans/parametrage/orthoptique" |
    sed -n 's/.*<meta name="csrf-token" content="\([^"]*\)".*/\1/p' | head -n 1)
  [ -n "$BENCH_CSRF" ] || { echo "no CSRF token on the editor page" >&2; exit 1; }
  export BENCH_COOKIE BENCH_CSRF

  local kept=$bench_tmp/$name-kept.json moved=$bench_tmp/$name-moved.json forward=$bench_tmp/$name-forward.json
  local backward=$bench_tmp/$name-backward.json
  curl -s -H "Cookie: $BENCH_COOKIE" "$bench_url/bilans/api/templates/orthoptique" | jq '{tabs: .template.tabs}' >"$kept"
  [ "$(jq '[.tabs[].fields | length] | add' "$kept")" = 140 ] || { echo "the orthoptic template has not 140 fields" >&2; exit 1; }
  jq '.tabs |= (length as $n | to_entries | map(.value + {order: ($n - .key)}
        | .fields |= (length as $m | to_entries | map(.value + {order: ($m - .key)}))))' "$kept" >"$moved"
  ids=$(grep -o 'Reorder fields: [0-9,]*' "$log" | sed 's/Reorder fields: //')
  jq -n --arg ids "$ids" '{field_ids: ($ids | split(",") | map(tonumber))}' >"$forward"
  jq '.field_ids |= reverse' "$forward" >"$backward"
  for check in "/bilans/api/templates/orthoptique $moved" "/bilans/api/templates/orthoptique $kept" \
               "/bilans/api/templates/fields/reorder $backward" "/bilans/api/templates/fields/reorder $forward"; do
    set -- $check
    local said
    said=$(post "$1" "$2")
    [[ "$said" == *succès* ]] || { echo "$1: $said" >&2; exit 1; }
  done

  echo "$name: wrk ${connections} connection(s), ${BENCH_SECONDS:-10}s each; server ${server_threads} workers; $(nproc) cores"
  local lua=$bench_root/bench/json_post.lua
  export BENCH_BODIES=$kept
  bench_wrk "save 140 fields, unchanged" "$connections" /bilans/api/templates/orthoptique -s "$lua"
  BENCH_BODIES=$moved:$kept
  bench_wrk "save 140 fields, all moved" "$connections" /bilans/api/templates/orthoptique -s "$lua"
  BENCH_BODIES=$backward:$forward
  bench_wrk "reorder a 40-field tab" "$connections" /bilans/api/templates/fields/reorder -s "$lua"
  bench_stop_server
}

run sqlite "sqlite:///$bench_tmp/bench.sqlite3" -
run postgresql "postgresql://quillarion@127.0.0.1:$pg_port/quillarion_bench" "redis://127.0.0.1:$redis_port/0"
