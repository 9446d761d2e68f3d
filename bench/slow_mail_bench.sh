#!/usr/bin/env bash
# The dashboard's latency without and while BENCH_MAILS test mails (8) wait on a relay that stays silent for
# BENCH_RELAY_DELAY_MS (10,000 ms), with a pool of BENCH_POOL connections (4) and no overflow, on PostgreSQL
# (started here) and on SQLite (a file). See slow_mail_bench.cpp for what is measured.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
source "$bench_root/scripts/lib.sh"

cmake --build "$bench_root/build" --target slow_mail_bench -j "${QN_JOBS:-3}" >/dev/null
program=$bench_root/build/bench/slow_mail_bench

chmod 755 "$bench_tmp"
pg_port=$(qn_free_port)
qn_start_postgres "$bench_tmp/pg" "$pg_port" quillarion_bench
trap 'qn_stop_postgres "$bench_tmp/pg"; bench_cleanup' EXIT

echo "PostgreSQL:"
"$program" "postgresql://quillarion@127.0.0.1:$pg_port/quillarion_bench"
echo "SQLite:"
"$program" "sqlite:///$bench_tmp/bench.sqlite3"
