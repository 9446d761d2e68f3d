#!/usr/bin/env bash
# The desktop assistant's data side on a busy year in an SQLite file: a page of patients found by a
# search, the year's accounting summary, a patient update prepared and applied. Prints the load first.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

cmake --build "$bench_root/build" --target assistant_data_bench -j "${QN_JOBS:-3}" >/dev/null
uptime
"$bench_root/build/bench/assistant_data_bench" "$bench_tmp"
