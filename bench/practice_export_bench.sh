#!/usr/bin/env bash
# The practice's data export on a seeded practice (practice_export_bench.cpp), on SQLite and on a PostgreSQL
# started here with the files on the local disk, then on PostgreSQL with the files on an s3rver started here:
# records and MB per second, and the peak resident memory the export added.
# Environment: BENCH_PATIENTS (20000), BENCH_BILANS (100000), BENCH_SEANCES (300000), BENCH_FILES (4000),
# BENCH_FILE_KB (250).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
source "$bench_root/scripts/lib.sh"
QN_JOBS=${QN_JOBS:-2} qn_build build practice_export_bench >/dev/null
program=$bench_root/build/bench/practice_export_bench
sizes=("${BENCH_PATIENTS:-20000}" "${BENCH_BILANS:-100000}" "${BENCH_SEANCES:-300000}" "${BENCH_FILES:-4000}" "${BENCH_FILE_KB:-250}")

chmod 755 "$bench_tmp"
pg_port=$(qn_free_port)
s3_port=$(qn_free_port)
s3_pid=
QN_PG_OPTIONS="-c fsync=off -c synchronous_commit=off" qn_start_postgres "$bench_tmp/pg" "$pg_port" quillarion_bench \
  quillarion_bench_s3
trap 'qn_stop_s3 "$s3_pid"; qn_stop_postgres "$bench_tmp/pg"; bench_cleanup' EXIT

load() { echo "$(nproc) cores; load before this run: $(uptime | sed 's/.*load average: //')"; }
mkdir -p "$bench_tmp/sqlite" "$bench_tmp/postgresql"
load
"$program" "sqlite:///$bench_tmp/bench.sqlite3" "$bench_tmp/sqlite" "${sizes[@]}"
rm -rf "$bench_tmp/sqlite"
load
"$program" "postgresql://quillarion@127.0.0.1:$pg_port/quillarion_bench" "$bench_tmp/postgresql" "${sizes[@]}"
rm -rf "$bench_tmp/postgresql"
s3_pid=$(qn_start_s3 "$bench_tmp/s3" "$s3_port")
mkdir -p "$bench_tmp/postgresql-s3"
load
S3_ENDPOINT=127.0.0.1:$s3_port "$program" "postgresql://quillarion@127.0.0.1:$pg_port/quillarion_bench_s3" \
  "$bench_tmp/postgresql-s3" "${sizes[@]}"
