#!/usr/bin/env bash
# The recurring expenses: the daily command over 1,000 practices and a ten-year catch-up, on SQLite (a
# file) and on PostgreSQL (started here).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
source "$bench_root/scripts/lib.sh"

cmake --build "$bench_root/build" --target expense_generation_bench -j "${QN_JOBS:-3}" >/dev/null
program=$bench_root/build/bench/expense_generation_bench

chmod 755 "$bench_tmp"
pg_port=$(qn_free_port)
QN_PG_OPTIONS="-c fsync=off -c synchronous_commit=off" qn_start_postgres "$bench_tmp/pg" "$pg_port" quillarion_bench
trap 'qn_stop_postgres "$bench_tmp/pg"; bench_cleanup' EXIT

"$program" "$bench_tmp"
"$program" "$bench_tmp" "postgresql://quillarion@127.0.0.1:$pg_port/quillarion_bench"
