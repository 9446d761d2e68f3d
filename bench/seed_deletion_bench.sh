#!/usr/bin/env bash
# The fictitious-data generator and the deletion of a practice (seed_deletion_bench.cpp), on SQLite and on a
# PostgreSQL started here: generated rows per second with the peak memory the generator added, then the
# deletion's wall time and statement count beside practices of the same size.
# Environment: BENCH_GEN (10000 generated patients), BENCH_PATIENTS (50000), BENCH_ROWS (2000000) and
# BENCH_PRACTICES (10) for the deletion.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
source "$bench_root/scripts/lib.sh"
QN_JOBS=${QN_JOBS:-2} qn_build build seed_deletion_bench >/dev/null
program=$bench_root/build/bench/seed_deletion_bench
sizes=("${BENCH_GEN:-10000}" "${BENCH_PATIENTS:-50000}" "${BENCH_ROWS:-2000000}" "${BENCH_PRACTICES:-10}")

chmod 755 "$bench_tmp"
pg_port=$(qn_free_port)
QN_PG_OPTIONS="-c fsync=off -c synchronous_commit=off" qn_start_postgres "$bench_tmp/pg" "$pg_port" quillarion_bench
trap 'qn_stop_postgres "$bench_tmp/pg"; bench_cleanup' EXIT

load() { echo "$(nproc) cores; load before this run: $(uptime | sed 's/.*load average: //')"; }
echo "SQLite:"
load
"$program" "sqlite:///$bench_tmp/bench.sqlite3" "${sizes[@]}"
echo "PostgreSQL:"
load
"$program" "postgresql://quillarion@127.0.0.1:$pg_port/quillarion_bench" "${sizes[@]}"
