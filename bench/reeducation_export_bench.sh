#!/usr/bin/env bash
# The rehabilitation export (10,000 sessions of one month, as CSV and as XLSX) and the session list page
# with and without a search through the service, on one practice of BENCH_SESSIONS sessions (60,000), on
# SQLite (a file) and PostgreSQL (started here); BENCH_EXPORT (10,000) and BENCH_ROUNDS (20).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
source "$bench_root/scripts/lib.sh"
sessions=${BENCH_SESSIONS:-60000}
rounds=${BENCH_ROUNDS:-20}
exported=${BENCH_EXPORT:-10000}

cmake --build "$bench_root/build" --target reeducation_export_bench -j "${QN_JOBS:-3}" >/dev/null
program=$bench_root/build/bench/reeducation_export_bench

chmod 755 "$bench_tmp"
pg_port=$(qn_free_port)
qn_start_postgres "$bench_tmp/pg" "$pg_port" quillarion_bench
trap 'qn_stop_postgres "$bench_tmp/pg"; bench_cleanup' EXIT

"$program" "sqlite:///$bench_tmp/bench.sqlite3" "$sessions" "$exported" "$rounds"
"$program" "postgresql://quillarion@127.0.0.1:$pg_port/quillarion_bench" "$sessions" "$exported" "$rounds"
