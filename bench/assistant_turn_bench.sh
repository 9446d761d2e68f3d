#!/usr/bin/env bash
# The desktop assistant's turn over the real server: the relay's added latency per streamed delta, the
# server time of a plain turn of three tool calls, and another user's page while BENCH_STREAMS (20) sessions
# stream at once. See assistant_turn_bench.cpp. The stand-in of the test suite (tests/fakes/ai-provider.mjs)
# answers with no delay. BENCH_WORKERS / BENCH_SPARES size the server (6 and 6, as the desktop's).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
source "$bench_root/scripts/lib.sh"

QN_JOBS=${QN_JOBS:-3} qn_build build assistant_turn_bench >/dev/null
program=$bench_root/build/bench/assistant_turn_bench

ai_port=$(qn_free_port)
ai_pid=$(qn_start_ai_provider "$bench_tmp/ai" "$ai_port")
trap 'qn_stop_ai_provider "$ai_pid"; bench_cleanup' EXIT

uptime
"$program" "http://127.0.0.1:$ai_port" "$bench_tmp"
