#!/usr/bin/env bash
# The storage migration (storage_migration_bench.cpp) from the local folder to an s3rver started here and
# back, on a PostgreSQL started here: files and MB per second, the status read's p50/p99 while the copy runs,
# and the peak resident memory the copy added; then the users-online read with 500 sessions.
# Environment: BENCH_FILES (5000), BENCH_TOTAL_MB (2048).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
source "$bench_root/scripts/lib.sh"
QN_JOBS=${QN_JOBS:-2} qn_build build storage_migration_bench >/dev/null
program=$bench_root/build/bench/storage_migration_bench

chmod 755 "$bench_tmp"
pg_port=$(qn_free_port)
s3_port=$(qn_free_port)
QN_PG_OPTIONS="-c fsync=off -c synchronous_commit=off" qn_start_postgres "$bench_tmp/pg" "$pg_port" quillarion_bench
s3_pid=$(qn_start_s3 "$bench_tmp/s3" "$s3_port")
trap 'qn_stop_s3 "$s3_pid"; qn_stop_postgres "$bench_tmp/pg"; bench_cleanup' EXIT

echo "$(nproc) cores; load before this run: $(uptime | sed 's/.*load average: //')"
"$program" "postgresql://quillarion@127.0.0.1:$pg_port/quillarion_bench" "$bench_tmp/work" "127.0.0.1:$s3_port" \
  "${BENCH_FILES:-5000}" "${BENCH_TOTAL_MB:-2048}"
echo "load after: $(uptime | sed 's/.*load average: //')"
