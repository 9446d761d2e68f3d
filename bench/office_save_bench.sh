#!/usr/bin/env bash
# Office editor save callbacks end to end against the document server stand-in started here: 16 at once,
# each fetching a 2 MiB DOCX, on PostgreSQL as the server edition (BENCH_SQLITE=1: on SQLite, as the desktop).
# Environment: BENCH_CALLBACKS (per thread, 40), BENCH_THREADS (16), BENCH_UPLOAD_FOLDER (where the files
# are stored; a tmpfs such as /dev/shm/x leaves the disk's syncs out).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
source "$bench_root/scripts/lib.sh"
cmake --build "$bench_root/build" --target office_save_bench -j "${QN_JOBS:-2}" >/dev/null
secret=bench-docserver-shared-secret-0123456789abcdef
port=$(qn_free_port)
docserver_pid=$(qn_start_docserver "$bench_tmp/docserver" "$port" "$secret")
pg_port=
stop_all() {
  qn_stop_docserver "$docserver_pid"
  [ -n "$pg_port" ] && qn_stop_postgres "$bench_tmp/pg"
  bench_cleanup
}
trap stop_all EXIT
if [ -z "${BENCH_SQLITE:-}" ]; then
  chmod 755 "$bench_tmp"  # the cluster runs as postgres
  pg_port=$(qn_free_port)
  QN_PG_OPTIONS="-c fsync=off -c synchronous_commit=off" qn_start_postgres "$bench_tmp/pg" "$pg_port" quillarion_bench
  export BENCH_DATABASE_URL="postgresql://quillarion@127.0.0.1:$pg_port/quillarion_bench"
fi
echo "$(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg), database ${BENCH_DATABASE_URL:-SQLite}"
"$bench_root/build/bench/office_save_bench" "$bench_tmp" "http://127.0.0.1:$port" "$secret" \
  "${BENCH_CALLBACKS:-40}" "${BENCH_THREADS:-16}"
