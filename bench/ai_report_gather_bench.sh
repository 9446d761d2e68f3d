#!/usr/bin/env bash
# The AI report's gathering and prompt of an assessment with its full default template, 5 then 25 sessions
# with custom fields and 3 follow-up dossiers, on SQLite (a file) and on PostgreSQL (started here), each
# BENCH_ROUNDS times (200). The statements do not grow with the sessions: compare the two rows.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
source "$bench_root/scripts/lib.sh"

rounds=${BENCH_ROUNDS:-200}

cmake --build "$bench_root/build" --target ai_report_gather_bench -j "${QN_JOBS:-2}" >/dev/null
program=$bench_root/build/bench/ai_report_gather_bench

chmod 755 "$bench_tmp"
pg_port=$(qn_free_port)
qn_start_postgres "$bench_tmp/pg" "$pg_port" quillarion_bench
trap 'qn_stop_postgres "$bench_tmp/pg"; bench_cleanup' EXIT

"$program" "sqlite:///$bench_tmp/bench.sqlite3" "$rounds"
"$program" "postgresql://quillarion@127.0.0.1:$pg_port/quillarion_bench" "$rounds"
