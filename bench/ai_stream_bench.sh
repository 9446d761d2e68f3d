#!/usr/bin/env bash
# Streamed AI answers over loopback and their decoding: see ai_stream_bench.cpp. The stand-in of the test
# suite (tests/fakes/ai-provider.mjs) serves the streams. BENCH_EVENTS sets the events per stream (5000).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
source "$bench_root/scripts/lib.sh"

QN_JOBS=${QN_JOBS:-3} qn_build build ai_stream_bench >/dev/null
program=$bench_root/build/bench/ai_stream_bench

ai_port=$(qn_free_port)
ai_pid=$(qn_start_ai_provider "$bench_tmp/ai" "$ai_port")
trap 'qn_stop_ai_provider "$ai_pid"; bench_cleanup' EXIT

uptime
"$program" "http://127.0.0.1:$ai_port"
