#!/usr/bin/env bash
# scripts/run over a data folder that already holds uploaded files and a log: the program serves those
# files and writes its log there; killed, it is started again with a French line on the terminal and in
# the log while PostgreSQL and Redis stay up; Ctrl-C then stops everything the run started and starts
# nothing again. Before that, a run whose port another program takes after the run's own check ends with
# that message and never announces the other program's page; after, a program that keeps crashing is
# started again after growing waits, and the run gives up at the fifth crash in a row.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
source "$root/scripts/lib.sh"

# scripts/run starts the program of build/; another build folder (the sanitizer's) is not what it runs.
if [ ! "$1" -ef "$root/build" ]; then
  echo "scripts/run lance build/quillarion, pas $1"
  exit 77
fi
test -x "$root/build/quillarion"

tmp=$(mktemp -d /tmp/qn-run-restart.XXXXXX)
chmod 755 "$tmp"
data=$tmp/data
port=$(qn_free_port)
pg_port=$(qn_free_port)
redis_port=$(qn_free_port)
keystore_port=$(qn_free_port)
run_pid=''
other_pid=''
cleanup() {
  [ -n "$other_pid" ] && kill "$other_pid" 2>/dev/null || true
  if [ -n "$run_pid" ] && kill -0 "$run_pid" 2>/dev/null; then
    kill -INT -- "-$run_pid" 2>/dev/null || true
    for _ in $(seq "$(qn_scaled 100)"); do kill -0 "$run_pid" 2>/dev/null || break; sleep 0.1; done
  fi
  # Whatever a failed run left.
  qn_stop_redis "$redis_port" nosave >/dev/null 2>&1 || true
  qn_stop_redis "$keystore_port" nosave >/dev/null 2>&1 || true
  [ -f "$data/pg/postmaster.pid" ] && qn_stop_postgres "$data/pg" >/dev/null 2>&1 || true
  rm -rf "$tmp"
}
trap cleanup EXIT

fail() {
  echo "ÉCHEC: $*" >&2
  echo "--- sortie" >&2; cat "$tmp/out" >&2 || true
  echo "--- erreurs" >&2; cat "$tmp/err" >&2 || true
  exit 1
}

# wait_for FILE TEXT [SECONDS]: until FILE holds TEXT, for SECONDS stretched by the suite's time scale.
wait_for() {
  local limit end
  limit=$(qn_scaled "${3:-90}")
  end=$((SECONDS + limit))
  while [ "$SECONDS" -lt "$end" ]; do
    grep -qF -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  fail "attendu dans $1 pendant $limit s : $2"
}

# The data folder of an earlier run: an uploaded logo and a log.
mkdir -p "$data/uploads" "$data/logs"
printf '\x89PNG\r\n\x1a\n-logo-de-test' >"$data/uploads/logo.png"
echo "ligne d'un lancement précédent" >"$data/logs/vorlandix.log"

# The program is built already: the build step does nothing here, unless $tmp/take-port is there: then
# another program (a small web server) takes the web port, after the run checked it and before the
# program starts.
mkdir -p "$tmp/bin"
cat >"$tmp/bin/cmake" <<STUB
#!/bin/sh
if [ -e "$tmp/take-port" ]; then
  rm -f "$tmp/take-port"
  cd "$tmp" && python3 -c '
import http.server, os, sys
open(sys.argv[2], "w").write(str(os.getpid()))
http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), http.server.SimpleHTTPRequestHandler).serve_forever()
' $port "$tmp/other.pid" >/dev/null 2>&1 </dev/null &
  for _ in \$(seq 100); do bash -c '(exec 3<>/dev/tcp/127.0.0.1/$port)' 2>/dev/null && break; sleep 0.1; done
fi
exit 0
STUB
chmod +x "$tmp/bin/cmake"

password=MotDePasseDeTest-2026
# start_run [INT-IGNORED]: scripts/run in the background in its own process group, where Ctrl-C reaches it
# as from a terminal; its output goes to $tmp/out and $tmp/err. With an argument, it starts with SIGINT
# ignored, as a run started in the background by another script does: its shell cannot trap it then.
start_run() {
  set -m
  (
    [ -n "${1:-}" ] && trap '' INT
    PATH="$tmp/bin:$PATH" QN_RUN_DIR="$data" PORT=$port QN_PG_PORT=$pg_port QN_REDIS_PORT=$redis_port \
      QN_KEYSTORE_PORT=$keystore_port ADMIN_PASSWORD=$password SUPERADMIN_PASSWORD=$password \
      exec "$root/scripts/run" >"$tmp/out" 2>"$tmp/err" </dev/null
  ) &
  run_pid=$!
  set +m
}
# await_end SECONDS WHAT: until the run has ended, for SECONDS stretched by the time scale; fails with WHAT.
await_end() {
  for _ in $(seq "$(qn_scaled "$1")0"); do kill -0 "$run_pid" 2>/dev/null || break; sleep 0.1; done
  kill -0 "$run_pid" 2>/dev/null && fail "$2"
  run_pid=''
}
# check_all_stopped CASE [PORT...]: nothing the run started is left: its services' ports and the given ones
# closed, PostgreSQL stopped.
check_all_stopped() {
  local what=$1
  shift
  for p in "$pg_port" "$redis_port" "$keystore_port" "$@"; do
    (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null && fail "$what : le port $p est resté ouvert"
  done
  [ ! -f "$data/pg/postmaster.pid" ] || fail "$what : PostgreSQL est resté lancé"
}
program_pid() { pgrep -P "$run_pid" -f 'build/quillarion --data-dir' || fail "programme introuvable"; }

# 1. Another program takes the port between the run's check and the program's start: the program cannot
# listen, and the run ends with that message, without announcing the other's page nor starting again.
touch "$tmp/take-port"
start_run
await_end 240 "le lancement continue alors que le port est pris"
other_pid=$(cat "$tmp/other.pid")
grep -qF "Le port $port (le serveur web) est déjà pris sur 127.0.0.1 par un autre programme" "$tmp/err" ||
  fail "port pris : pas de message"
grep -qF "http://127.0.0.1:$port/" "$tmp/out" && fail "port pris : l'adresse d'un autre programme a été annoncée"
grep -q "inattendue" "$tmp/out" && fail "port pris : le programme a été relancé"
check_all_stopped "port pris"
kill -0 "$other_pid" 2>/dev/null || fail "port pris : l'autre programme a été arrêté"
kill "$other_pid"
other_pid=''
for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null || break; sleep 0.1; done

# 2. The run serves the data folder.
start_run
wait_for "$tmp/out" "Quillarion : http://127.0.0.1:$port/"
# The logo goes into the area of the administrator's practice, known once the first run made it.
cabinet=$(psql -h 127.0.0.1 -p "$pg_port" -U quillarion -d quillarion -tAc "SELECT cabinet_id FROM users WHERE username = 'admin'")
[ -n "$cabinet" ] || fail "pas de cabinet pour admin"
logo="$cabinet/cabinet/config/logo.png"
mkdir -p "$data/uploads/$cabinet/cabinet/config"
mv "$data/uploads/logo.png" "$data/uploads/$logo"

# Signs in as the practice's administrator and reads the uploaded logo; answers the HTTP status and the
# body's match. The session cookie is marked Secure, so it is carried by hand over plain HTTP.
read_logo() {
  python3 - "$port" "$password" "$data/uploads" "$logo" <<'PY'
import http.client, re, sys, urllib.parse
port, password, logo = int(sys.argv[1]), sys.argv[2], sys.argv[4]
expected = open(sys.argv[3] + "/" + logo, "rb").read()
cookies = {}
def call(method, path, body=None):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    headers = {"Cookie": "; ".join(f"{k}={v}" for k, v in cookies.items())}
    if body is not None:
        headers["Content-Type"] = "application/x-www-form-urlencoded"
        body = urllib.parse.urlencode(body)
    c.request(method, path, body=body, headers=headers)
    r = c.getresponse()
    for name, value in r.getheaders():
        if name.lower() == "set-cookie":
            k, _, v = value.split(";", 1)[0].partition("=")
            cookies[k.strip()] = v.strip()
    return r.status, r.read()
_, page = call("GET", "/auth/login")
token = re.search(rb'name="csrf_token" value="([^"]+)"', page).group(1).decode()
status, _ = call("POST", "/auth/login", {"csrf_token": token, "username": "admin", "password": password})
if status != 302:
    print("connexion", status); sys.exit(0)
status, body = call("GET", "/uploads/" + logo)
print(status, "identique" if body == expected else "différent")
PY
}

[ "$(read_logo)" = "200 identique" ] || fail "le logo du dossier de données n'est pas servi : $(read_logo)"
grep -q "ligne d'un lancement précédent" "$data/logs/vorlandix.log" || fail "le journal existant a été remplacé"
grep -q "INFO: Quillarion startup" "$data/logs/vorlandix.log" || fail "le programme n'écrit pas dans le journal du dossier de données"
pg_pid=$(head -n 1 "$data/pg/postmaster.pid")

# Killed: started again, the services untouched.
kill -9 "$(program_pid)"
wait_for "$tmp/out" "Quillarion : http://127.0.0.1:$port/ (redémarré)" 60
restart="Quillarion s'est arrêté de façon inattendue (code de sortie 137) : redémarrage du programme"
grep -qF "$restart" "$tmp/out" || fail "pas de message de redémarrage dans la sortie"
grep -F "$restart" "$data/logs/vorlandix.log" | grep -q "WARNING: " || fail "pas de ligne de redémarrage dans le journal"
# Only the French line: the shell's own report of the killed program stays out of the terminal.
grep -q "Killed" "$tmp/err" "$tmp/out" && fail "le rapport brut du shell est affiché : $(grep -h Killed "$tmp/err" "$tmp/out")"
[ "$(head -n 1 "$data/pg/postmaster.pid")" = "$pg_pid" ] || fail "PostgreSQL a été redémarré"
redis-cli -p "$redis_port" ping >/dev/null || fail "le Redis des sessions s'est arrêté"
[ "$(read_logo)" = "200 identique" ] || fail "après le redémarrage : $(read_logo)"

# Ctrl-C: the run ends and takes its program and services with it, and starts nothing again.
kill -INT -- "-$run_pid"
await_end 30 "Ctrl-C n'a pas arrêté le lancement"
check_all_stopped Ctrl-C "$port"
[ "$(grep -c "inattendue" "$data/logs/vorlandix.log")" -eq 1 ] || fail "Ctrl-C a été pris pour un arrêt inattendu"
[ "$(grep -c "redémarré" "$tmp/out")" -eq 1 ] || fail "Ctrl-C : le programme a été relancé"

# The same from a run started by another script, whose shell ignores SIGINT: the program, which stops on
# it with status 0, takes the run with it.
start_run int-ignored
wait_for "$tmp/out" "Quillarion : http://127.0.0.1:$port/"
kill -INT -- "-$run_pid"
await_end 30 "Ctrl-C n'a pas arrêté le lancement qui ignore SIGINT"
check_all_stopped "Ctrl-C ignoré" "$port"
grep -q "inattendue" "$tmp/out" && fail "Ctrl-C ignoré : le programme a été relancé"
grep -qF "Quillarion s'est arrêté à la demande" "$tmp/out" || fail "Ctrl-C ignoré : pas de message d'arrêt"

# 3. A program that crashes again and again: started again after waits of 1, 2, 4 and 8 s, then the fifth
# crash in a row ends the run, with a French line on the terminal and in the log, and the services stop.
start_run
wait_for "$tmp/out" "Quillarion : http://127.0.0.1:$port/"
for n in 1 2 3 4; do
  kill -9 "$(program_pid)"
  wait_for "$tmp/out" "redémarrage du programme dans $((1 << (n - 1))) s" 30
  for _ in $(seq "$(qn_scaled 600)"); do [ "$(grep -c "redémarré" "$tmp/out")" -ge "$n" ] && break; sleep 0.1; done
  [ "$(grep -c "redémarré" "$tmp/out")" -eq "$n" ] || fail "plantage $n : pas relancé"
done
kill -9 "$(program_pid)"
await_end 30 "le lancement relance sans fin un programme qui plante"
given_up="Quillarion s'est arrêté de façon inattendue 5 fois de suite (dernier code de sortie 137)"
grep -qF "$given_up" "$tmp/err" || fail "pas de message d'abandon"
grep -F "$given_up" "$data/logs/vorlandix.log" | grep -q "ERROR: " || fail "pas de ligne d'abandon dans le journal"
grep -q "Killed" "$tmp/err" "$tmp/out" && fail "le rapport brut du shell est affiché : $(grep -h Killed "$tmp/err" "$tmp/out")"
check_all_stopped abandon "$port"
echo "ok"
