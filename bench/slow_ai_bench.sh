#!/usr/bin/env bash
# The dashboard's latency without and while BENCH_AI_CALLS AI reports (8) wait on a provider that answers
# after BENCH_AI_DELAY_MS (3000 ms), with a pool of BENCH_POOL connections (4) and no overflow, on
# PostgreSQL (started here) and on SQLite (a file). The fake provider of the tests serves as the slow one.
# See slow_ai_bench.cpp for what is measured.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
source "$bench_root/scripts/lib.sh"
delay=${BENCH_AI_DELAY_MS:-3000}

cmake --build "$bench_root/build" --target slow_ai_bench -j "${QN_JOBS:-3}" >/dev/null
program=$bench_root/build/bench/slow_ai_bench

chmod 755 "$bench_tmp"
pg_port=$(qn_free_port)
qn_start_postgres "$bench_tmp/pg" "$pg_port" quillarion_bench
ai_port=$(qn_free_port)
ai_pid=$(qn_start_ai_provider "$bench_tmp/ai" "$ai_port")
trap 'qn_stop_ai_provider "$ai_pid"; qn_stop_postgres "$bench_tmp/pg"; bench_cleanup' EXIT
ai_url=http://127.0.0.1:$ai_port

slow() {  # a fresh slow behaviour (clears the requests the fake counted)
  curl -s -o /dev/null -H 'Content-Type: application/json' \
    -d "{\"model\": \"bench-slow\", \"markdown\": \"# Rapport\\nTexte.\", \"delay_ms\": $delay}" "$ai_url/__behaviour"
}

echo "PostgreSQL:"
slow
"$program" "postgresql://quillarion@127.0.0.1:$pg_port/quillarion_bench" "$ai_url"
echo "SQLite:"
slow
"$program" "sqlite:///$bench_tmp/bench.sqlite3" "$ai_url"
