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

# bench_serve LOG PROGRAM ARGS...: starts a bench program that serves (it prints "Listening on ...") in
# the temporary folder, waits for it (its seeding may take minutes) and sets bench_url and
# bench_server_pid; bench_stop_server stops it before the next one.
bench_serve() {
  local log=$1
  shift
  (cd "$bench_tmp" && exec "$@") >"$log" 2>&1 &
  bench_server_pid=$!
  bench_url=
  for _ in $(seq 1 6000); do
    bench_url=$(grep -o 'Listening on http://127\.0\.0\.1:[0-9]*' "$log" | head -n 1 | sed 's/Listening on //') || true
    [ -n "$bench_url" ] && return 0
    kill -0 "$bench_server_pid" 2>/dev/null || { cat "$log" >&2; return 1; }
    sleep 0.1
  done
  echo "server did not start" >&2
  cat "$log" >&2
  return 1
}

bench_stop_server() {
  [ -n "$bench_server_pid" ] && kill "$bench_server_pid" 2>/dev/null && wait "$bench_server_pid" 2>/dev/null
  bench_server_pid=
}

# bench_sign_in LOGIN PASSWORD: the Cookie header of a session signed in through the login page.
bench_sign_in() {
  curl -s -o /dev/null -D - --data-urlencode "username=$1" --data-urlencode "password=$2" "$bench_url/auth/login" |
    awk 'tolower($1) == "set-cookie:" {sub(/;.*/, "", $2); printf "%s; ", $2}'
}

# bench_form_sign_in JAR LOGIN PASSWORD [CURL ARGS...]: signs in through the login form as a browser does (the
# page's token and cookie, then the form posted, the cookies kept in JAR; CURL ARGS go with both requests);
# prints the post's status and where it redirects.
bench_form_sign_in() {
  local jar=$1 login=$2 password=$3 token
  shift 3
  token=$(curl -s "$@" -c "$jar" -b "$jar" "$bench_url/auth/login" |
    grep -o 'name="csrf_token"[^>]*value="[^"]*"' | head -n 1 | sed 's/.*value="//; s/"$//') || true
  curl -s -o /dev/null -w '%{http_code} %{redirect_url}' "$@" -c "$jar" -b "$jar" \
    -H "Referer: $bench_url/auth/login" --data-urlencode "csrf_token=$token" --data-urlencode "username=$login" \
    --data-urlencode "password=$password" "$bench_url/auth/login"
}

# bench_jar_cookie JAR: the Cookie header of the cookies curl kept in JAR.
bench_jar_cookie() {
  awk '!/^#/ && NF >= 7 {printf "%s=%s; ", $6, $7} /^#HttpOnly_/ {printf "%s=%s; ", $6, $7}' "$1"
}

# bench_wrk LABEL CONNECTIONS PATH [WRK ARGS...]: two seconds of warm-up, then BENCH_SECONDS (10) measured;
# one line: requests per second, p50, p99, the slowest answer and the answers that were not 2xx. With
# BENCH_STACKS set, the server's threads (bench_server_pid) are counted by what they do halfway through the
# measured run, on the error output (needs gdb).
bench_wrk() {
  local label=$1 connections=$2 target=$3 out rps p50 p99 slowest non2xx errors threads stacks_pid=
  shift 3
  threads=$((connections < 2 ? connections : 2))
  wrk -t"$threads" -c"$connections" -d2s "$@" "$bench_url$target" >/dev/null
  if [ -n "${BENCH_STACKS:-}" ] && [ -n "$bench_server_pid" ]; then
    (sleep "$(( ${BENCH_SECONDS:-10} / 2 ))" && echo "-- $label: threads halfway" >&2 &&
      bench_thread_states "$bench_server_pid" >&2) &
    stacks_pid=$!
  fi
  # wrk's own limit (2 s) would leave the slower answers out of the figures: they count as errors instead.
  out=$(wrk -t"$threads" -c"$connections" -d"${BENCH_SECONDS:-10}s" --timeout "${BENCH_WRK_TIMEOUT:-10s}" --latency "$@" \
    "$bench_url$target")
  # Only the sampler: a bare wait would also wait for the server, which runs until it is stopped.
  [ -z "$stacks_pid" ] || wait "$stacks_pid"
  [ -n "${BENCH_VERBOSE:-}" ] && echo "$out" >&2
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  p50=$(awk '$1 == "50%" {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  slowest=$(awk '$1 == "Latency" {print $4; exit}' <<<"$out")
  non2xx=$(awk '/Non-2xx/ {print $NF}' <<<"$out")
  # Requests left without an answer (connection closed, or past the time-out).
  errors=$(awk '/Socket errors:/ {gsub(/,/, ""); print $4 + $6 + $8 + $10}' <<<"$out")
  printf '%-44s %10s req/s   p50 %8s   p99 %8s   slowest %8s   non-2xx %s   errors %s\n' "$label" "$rps" "$p50" \
    "$p99" "$slowest" "${non2xx:-0}" "${errors:-0}"
}

# bench_thread_states PID: the process's threads counted by what they do now (gdb's stacks): each thread by
# its innermost frame of the program's own code (qn::), with the waiting call under it when it waits, so that
# a load's queue shows as many threads at one place.
bench_thread_states() {
  command -v gdb >/dev/null || { echo "gdb is missing" >&2; return 1; }
  gdb -p "$1" -batch -ex "set pagination off" -ex "thread apply all bt 30" 2>/dev/null |
    awk '/^Thread /{if (t != "") print t; t = ""; low = ""; next}
         /^#[0-9]/ {
           f = $0; sub(/^#[0-9]+ +(0x[0-9a-f]+ in )?/, "", f); sub(/ \(.*/, "", f)
           if (low == "") low = f
           if (t == "" && f ~ /qn::/) t = low " <- " f
         }
         END {if (t != "") print t}' | sort | uniq -c | sort -rn | head -n 25
}
