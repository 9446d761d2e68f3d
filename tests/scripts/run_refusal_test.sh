#!/usr/bin/env bash
# scripts/run over a data folder whose lock a running instance holds, and over a taken port: it refuses
# with a French message, before building or starting anything, leaves the running servers alone, and
# leaves no data folder behind when it had to make one.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
source "$root/scripts/lib.sh"

tmp=$(mktemp -d /tmp/qn-run-test.XXXXXX)
redis_port=$(qn_free_port)
# A free port for the services the refused runs would use; they never get that far.
spare=$(qn_free_port)
cleanup() {
  redis-cli -p "$redis_port" shutdown nosave >/dev/null 2>&1 || true
  rm -rf "$tmp"
}
trap cleanup EXIT

fail() { echo "ÉCHEC: $*" >&2; exit 1; }

# The first instance's session Redis, on the port the second start is told to use.
redis-server --port "$redis_port" --bind 127.0.0.1 --dir "$tmp" --save "" --appendonly no \
  --daemonize yes --pidfile "$tmp/redis.pid" --logfile "$tmp/redis.log"
for _ in $(seq "$(qn_scaled 50)"); do redis-cli -p "$redis_port" ping >/dev/null 2>&1 && break; sleep 0.1; done
redis-cli -p "$redis_port" set marque vivante >/dev/null

# Every command that would set up, build or stop something records its call instead.
mkdir -p "$tmp/bin"
for cmd in cmake ninja npm apt-get sudo redis-server pg_ctl; do
  printf '#!/bin/sh\necho "%s $*" >> "%s/calls"\n' "$cmd" "$tmp" > "$tmp/bin/$cmd"
  chmod +x "$tmp/bin/$cmd"
done
printf '#!/bin/sh\necho "redis-cli $*" >> "%s/calls"\n' "$tmp" > "$tmp/bin/redis-cli"
chmod +x "$tmp/bin/redis-cli"

data="$tmp/data"
mkdir -p "$data"
start_run() {  # start_run PORT: runs scripts/run, answers its exit code; its stderr goes to $tmp/err
  local rc=0
  PATH="$tmp/bin:$PATH" QN_RUN_DIR="$data" PORT=$1 QN_PG_PORT="$spare" QN_REDIS_PORT="$redis_port" \
    QN_KEYSTORE_PORT="$spare" timeout "$(qn_scaled 20)" "$root/scripts/run" >"$tmp/out" 2>"$tmp/err" </dev/null || rc=$?
  echo "$rc"
}
check_untouched() {
  [ ! -s "$tmp/calls" ] || fail "$1: commandes lancées: $(cat "$tmp/calls")"
  [ "$(redis-cli -p "$redis_port" get marque)" = vivante ] || fail "$1: le Redis du premier lancement a été arrêté"
}

# 1. A running instance holds the lock (as scripts/run does for its whole life).
exec {held}>"$data/run.lock"
flock -n "$held"
rc=$(start_run "$spare")
[ "$rc" -ne 0 ] || fail "lock: le second lancement a réussi"
grep -qF "Quillarion est déjà lancé sur le dossier de données $data : arrêtez" "$tmp/err" || fail "lock: message: $(cat "$tmp/err")"
check_untouched lock

# 2. The lock is free but the web port is taken (here by that Redis).
exec {held}>&-
rc=$(start_run "$redis_port")
[ "$rc" -ne 0 ] || fail "port: le lancement a réussi"
grep -q "Le port $redis_port (le serveur web) est déjà pris" "$tmp/err" || fail "port: message: $(cat "$tmp/err")"
check_untouched port
# The refused run released the lock it took.
flock -n "$data/run.lock" true || fail "port: verrou resté pris"

# 3. A data folder that does not exist yet and a taken port: the refusal leaves no folder, no lock.
data="$tmp/nouveau/donnees"
rc=$(start_run "$redis_port")
[ "$rc" -ne 0 ] || fail "nouveau dossier: le lancement a réussi"
grep -q "Le port $redis_port (le serveur web) est déjà pris" "$tmp/err" || fail "nouveau dossier: message: $(cat "$tmp/err")"
check_untouched "nouveau dossier"
[ ! -e "$tmp/nouveau" ] || fail "nouveau dossier: laissé derrière: $(find "$tmp/nouveau")"
echo "ok"
