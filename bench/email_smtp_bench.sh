#!/usr/bin/env bash
# BENCH_MAILS mails (300) with a PDF attachment of BENCH_PDF_BYTES (100,000) sent one after another on one
# thread through the SMTP client to the test mail relay with STARTTLS and a login, each with its log row, on
# SQLite (a file) and on PostgreSQL (started here).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
source "$bench_root/scripts/lib.sh"
mails=${BENCH_MAILS:-300}
pdf_bytes=${BENCH_PDF_BYTES:-100000}

cmake --build "$bench_root/build" --target email_smtp_bench -j "${QN_JOBS:-3}" >/dev/null
program=$bench_root/build/bench/email_smtp_bench

chmod 755 "$bench_tmp"
pg_port=$(qn_free_port)
qn_start_postgres "$bench_tmp/pg" "$pg_port" quillarion_bench
starttls_port=$(qn_free_port)
relay_pid=$(qn_start_smtp_relay "$bench_tmp/smtp" "$(qn_free_port)" "$starttls_port" "$(qn_free_port)" "$(qn_free_port)")
trap 'qn_stop_smtp_relay "$relay_pid"; qn_stop_postgres "$bench_tmp/pg"; bench_cleanup' EXIT

"$program" "sqlite:///$bench_tmp/bench.sqlite3" "$starttls_port" "$bench_tmp/smtp/ca.pem" "$mails" "$pdf_bytes"
"$program" "postgresql://quillarion@127.0.0.1:$pg_port/quillarion_bench" "$starttls_port" "$bench_tmp/smtp/ca.pem" \
  "$mails" "$pdf_bytes"
