#!/usr/bin/env bash
# The local-network listener against the loopback server, on the main workstation as the shell runs it
# (lan_listener_bench: a new data folder, a practice, sharing on, one paired device):
#   1. a signed-in page (/auth/change_password) at BENCH_CONNECTIONS keep-alive connections (wrk), on the
#      loopback server (run token) and through TLS and the device guard (device credential): req/s, p50, p99;
#   2. full TLS handshakes per second (openssl s_time -new) and the same with session resumption (-reuse);
#   3. the program's resident memory before and while BENCH_IDLE idle TLS connections are held open.
# Environment: BENCH_SECONDS (10), BENCH_CONNECTIONS ("1 16"), BENCH_WRK_THREADS (2), BENCH_IDLE (200).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
source "$bench_root/scripts/lib.sh"
seconds=${BENCH_SECONDS:-10}
connection_counts=${BENCH_CONNECTIONS:-1 16}
wrk_threads=${BENCH_WRK_THREADS:-2}
idle=${BENCH_IDLE:-200}
for tool in wrk openssl curl python3; do
  command -v "$tool" >/dev/null || { echo "$tool is missing" >&2; exit 1; }
done
QN_JOBS=${QN_JOBS:-3} qn_build build lan_listener_bench >/dev/null

export RATELIMIT_DEFAULT_PER_MINUTE=1000000000 RATELIMIT_DEFAULT_PER_HOUR=1000000000
out=$bench_tmp/program.out
"$bench_root/build/bench/lan_listener_bench" "$bench_tmp/data" "$(qn_free_port)" >"$out" 2>"$bench_tmp/program.err" &
bench_server_pid=$!
until grep -qs '^LAN ' "$out"; do
  kill -0 "$bench_server_pid" 2>/dev/null || { cat "$bench_tmp/program.err" >&2; exit 1; }
  sleep 0.05
done
read -r _ loopback token < <(grep '^LOOPBACK ' "$out")
read -r _ lan credential < <(grep '^LAN ' "$out")
lan_port=${lan##*:}
ca=$bench_tmp/data/network/server.pem

# Signs in on the loopback server; the session cookie serves both servers (one application).
jar=$bench_tmp/cookies
csrf=$(curl -s -c "$jar" -H "X-Quillarion-Desktop: $token" "$loopback/auth/login" |
  sed -n 's/.*name="csrf_token" value="\([^"]*\)".*/\1/p' | head -n 1)
curl -s -o /dev/null -b "$jar" -c "$jar" -H "X-Quillarion-Desktop: $token" \
  --data-urlencode "csrf_token=$csrf" --data-urlencode "username=admin@banc.test" \
  --data-urlencode "password=mot de passe du banc" "$loopback/auth/login"
# The session cookie is HttpOnly: curl writes its line behind "#HttpOnly_".
cookie=$(awk '{sub(/^#HttpOnly_/, "")} !/^#/ && NF >= 7 {printf "%s=%s; ", $6, $7}' "$jar")
page=/auth/change_password
status_loop=$(curl -s -o /dev/null -w '%{http_code}' -H "X-Quillarion-Desktop: $token" -H "Cookie: $cookie" "$loopback$page")
status_lan=$(curl -s -o /dev/null -w '%{http_code}' --cacert "$ca" -H "X-Quillarion-Device: $credential" -H "Cookie: $cookie" "$lan$page")
[ "$status_loop" = 200 ] && [ "$status_lan" = 200 ] || { echo "signed-in page: loopback $status_loop, lan $status_lan" >&2; exit 1; }

echo "== local-network listener: $(nproc) cores, load $(uptime | sed 's/.*load average: //'), wrk $wrk_threads threads, ${seconds}s"
printf '%-10s %5s %10s %9s %9s %8s\n' server conns req/s p50 p99 non-2xx
for connections in $connection_counts; do
  for server in loopback lan; do
    if [ "$server" = loopback ]; then url=$loopback$page; header="X-Quillarion-Desktop: $token"
    else url=$lan$page; header="X-Quillarion-Device: $credential"; fi
    threads=$((connections < wrk_threads ? connections : wrk_threads))  # wrk wants a connection per thread
    wrk -t"$threads" -c"$connections" -d2s -H "$header" -H "Cookie: $cookie" "$url" >/dev/null
    result=$(wrk -t"$threads" -c"$connections" -d"${seconds}s" --latency -H "$header" -H "Cookie: $cookie" "$url")
    printf '%-10s %5s %10s %9s %9s %8s\n' "$server" "$connections" \
      "$(awk '/^Requests\/sec:/ {print $2}' <<<"$result")" "$(awk '$1 == "50%" {print $2}' <<<"$result")" \
      "$(awk '$1 == "99%" {print $2}' <<<"$result")" "$(awk '/Non-2xx/ {print $NF}' <<<"$result")"
  done
done

echo "-- TLS handshakes (openssl s_time, ${seconds}s, one client)"
for mode in new reuse; do
  conns=$(openssl s_time -connect "127.0.0.1:$lan_port" -"$mode" -time "$seconds" 2>/dev/null </dev/null |
    awk '/connections\/user sec/ {user = $4} / real seconds/ {n = $1; real = $4} END {print n " connections in " real " s (client CPU " user ")"}')
  echo "$mode: $conns"
done

rss() { awk '/^VmRSS:/ {print $2 " kB"}' "/proc/$bench_server_pid/status"; }
echo "-- resident memory, 12 workers on the listener: idle program $(rss)"
python3 - "$lan_port" "$idle" "$ca" "/proc/$bench_server_pid/status" <<'PY'
import socket, ssl, sys, time
port, count, ca, status = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4]
context = ssl.create_default_context(cafile=ca)
held = []
for _ in range(count):
    raw = socket.create_connection(("127.0.0.1", port))
    held.append(context.wrap_socket(raw, server_hostname="localhost"))
time.sleep(1)
rss = [l.split()[1] for l in open(status) if l.startswith("VmRSS:")][0]
print(f"with {count} idle TLS connections (handshake done, no request): {rss} kB")
for s in held:
    s.close()
PY
