#!/usr/bin/env bash
# Holds 10,000 idle keep-alive connections and 1,000 clients sending their head one byte a second against the
# program, and measures meanwhile the latency of a normal request (a static file) on a fresh connection.
# Environment: BENCH_IDLE (10000), BENCH_SLOW (1000), BENCH_SECONDS (20), BENCH_SERVER_THREADS (64),
# BENCH_BINARY (build/quillarion).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
idle=${BENCH_IDLE:-10000}
slow=${BENCH_SLOW:-1000}
seconds=${BENCH_SECONDS:-20}
server_threads=${BENCH_SERVER_THREADS:-64}

# Both the server and the bench hold one descriptor per connection.
ulimit -n "$(ulimit -Hn)"
[ "$(ulimit -n)" -ge $((idle + slow + 1000)) ] || echo "warning: open-file limit $(ulimit -n) is low for $((idle + slow)) connections" >&2
targets=(slow_clients_bench)
[ -n "${BENCH_BINARY:-}" ] || targets+=(quillarion)
cmake --build "$bench_root/build" --target "${targets[@]}" -j "${QN_JOBS:-3}" >/dev/null

static_rel=$(bench_static_file)
bench_start_server "$server_threads"
port=${bench_url##*:}
echo "server: ${server_threads} workers, $(nproc) cores; ${idle} idle, ${slow} slow clients, ${seconds}s"
"$bench_root/build/bench/slow_clients_bench" 127.0.0.1 "$port" "/static/$static_rel?v=5" "$idle" "$slow" "$seconds"
