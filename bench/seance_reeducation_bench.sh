#!/usr/bin/env bash
# The rehabilitation session lookup and one patient's summary and score series on one practice of
# BENCH_SESSIONS sessions (60,000), on SQLite (a file) and on PostgreSQL (started here), each measured
# BENCH_ROUNDS times (100).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
source "$bench_root/scripts/lib.sh"
sessions=${BENCH_SESSIONS:-60000}
rounds=${BENCH_ROUNDS:-100}

cmake --build "$bench_root/build" --target seance_reeducation_bench -j "${QN_JOBS:-3}" >/dev/null
program=$bench_root/build/bench/seance_reeducation_bench

chmod 755 "$bench_tmp"
pg_port=$(qn_free_port)
qn_start_postgres "$bench_tmp/pg" "$pg_port" quillarion_bench
trap 'qn_stop_postgres "$bench_tmp/pg"; bench_cleanup' EXIT

"$program" "sqlite:///$bench_tmp/bench.sqlite3" "$sessions" "$rounds"
"$program" "postgresql://quillarion@127.0.0.1:$pg_port/quillarion_bench" "$sessions" "$rounds"
