#!/usr/bin/env bash
# The orthoptic follow-up service on a dossier of 60 linked rows: a save editing 5 rows and an
# add-session, on SQLite (a file) and on PostgreSQL (started here), each BENCH_ROUNDS times (200).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
source "$bench_root/scripts/lib.sh"

rounds=${BENCH_ROUNDS:-200}

cmake --build "$bench_root/build" --target orthoptie_dossier_bench -j "${QN_JOBS:-2}" >/dev/null
program=$bench_root/build/bench/orthoptie_dossier_bench

chmod 755 "$bench_tmp"
pg_port=$(qn_free_port)
qn_start_postgres "$bench_tmp/pg" "$pg_port" quillarion_bench
trap 'qn_stop_postgres "$bench_tmp/pg"; bench_cleanup' EXIT

"$program" "sqlite:///$bench_tmp/bench.sqlite3" "$rounds"
"$program" "postgresql://quillarion@127.0.0.1:$pg_port/quillarion_bench" "$rounds"
