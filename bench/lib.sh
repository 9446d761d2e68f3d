# Shared by the bench scripts: starts the program on a free loopback port in a temporary folder.
# BENCH_BINARY runs another build of the program (an earlier one, for a before/after comparison).
# shellcheck shell=bash

bench_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bench_binary=${BENCH_BINARY:-$bench_root/build/quillarion}
bench_tmp=$(mktemp -d /tmp/qn-bench.XXXXXX)
bench_server_pid=
bench_url=

bench_cleanup() {
  [ -n "$bench_server_pid" ] && kill "$bench_server_pid" 2>/dev/null && wait "$bench_server_pid" 2>/dev/null
  rm -rf "$bench_tmp"
}
trap bench_cleanup EXIT

# A small file that the set-up script installs; any held file will do.
bench_static_file() {
  local rel=vendor/heroicons/outline/home.svg
  if [ ! -f "$bench_root/app/static/$rel" ]; then
    rel=$(cd "$bench_root/app/static" && find . -type f -size -16k | head -n 1 | sed 's|^\./||')
  fi
  [ -n "$rel" ] || { echo "no file under app/static: run scripts/setup first" >&2; return 1; }
  echo "$rel"
}

# bench_start_server THREADS: starts the server and sets bench_url.
bench_start_server() {
  local threads=$1
  (cd "$bench_tmp" && APP_CONFIG=testing SESSION_TYPE=memory SECRET_KEY=bench-secret-key-that-is-long-enough-0123456789 \
    DATABASE_URL="sqlite:///$bench_tmp/bench.sqlite3" exec "$bench_binary" serve --host 127.0.0.1 --port 0 \
    --threads "$threads" >"$bench_tmp/server.log" 2>&1) &
  bench_server_pid=$!
  for _ in $(seq 1 100); do
    bench_url=$(grep -o 'Listening on http://127\.0\.0\.1:[0-9]*' "$bench_tmp/server.log" | head -n 1 | sed 's/Listening on //') || true
    [ -n "$bench_url" ] && return 0
    kill -0 "$bench_server_pid" 2>/dev/null || { cat "$bench_tmp/server.log" >&2; return 1; }
    sleep 0.1
  done
  echo "server did not start" >&2
  cat "$bench_tmp/server.log" >&2
  return 1
}
