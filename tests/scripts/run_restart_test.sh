#!/usr/bin/env bash
# scripts/run over a data folder that already holds uploaded files and a log: the program serves those
# files and writes its log there; killed, it is started again with a French line on the terminal and in
# the log while PostgreSQL and Redis stay up; Ctrl-C then stops everything the run started.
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
cleanup() {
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

# The program is built already: the build step does nothing here.
mkdir -p "$tmp/bin"
printf '#!/bin/sh\nexit 0\n' >"$tmp/bin/cmake"
chmod +x "$tmp/bin/cmake"

password=MotDePasseDeTest-2026
set -m  # its own process group, where Ctrl-C reaches it as from a terminal
PATH="$tmp/bin:$PATH" QN_RUN_DIR="$data" PORT=$port QN_PG_PORT=$pg_port QN_REDIS_PORT=$redis_port \
  QN_KEYSTORE_PORT=$keystore_port ADMIN_PASSWORD=$password SUPERADMIN_PASSWORD=$password \
  "$root/scripts/run" >"$tmp/out" 2>"$tmp/err" </dev/null &
run_pid=$!
set +m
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
program=$(pgrep -P "$run_pid" -f 'build/quillarion --data-dir') || fail "programme introuvable"
kill -9 "$program"
wait_for "$tmp/out" "Quillarion : http://127.0.0.1:$port/ (redémarré)" 60
restart="Quillarion s'est arrêté de façon inattendue (code de sortie 137) : redémarrage du programme"
grep -qF "$restart" "$tmp/out" || fail "pas de message de redémarrage dans la sortie"
grep -F "$restart" "$data/logs/vorlandix.log" | grep -q "WARNING: " || fail "pas de ligne de redémarrage dans le journal"
[ "$(head -n 1 "$data/pg/postmaster.pid")" = "$pg_pid" ] || fail "PostgreSQL a été redémarré"
redis-cli -p "$redis_port" ping >/dev/null || fail "le Redis des sessions s'est arrêté"
[ "$(read_logo)" = "200 identique" ] || fail "après le redémarrage : $(read_logo)"

# Ctrl-C: the run ends and takes its program and services with it.
kill -INT -- "-$run_pid"
for _ in $(seq "$(qn_scaled 300)"); do kill -0 "$run_pid" 2>/dev/null || break; sleep 0.1; done
kill -0 "$run_pid" 2>/dev/null && fail "Ctrl-C n'a pas arrêté le lancement"
run_pid=''
for p in "$port" "$pg_port" "$redis_port" "$keystore_port"; do
  (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null && fail "le port $p est resté ouvert"
done
[ ! -f "$data/pg/postmaster.pid" ] || fail "PostgreSQL est resté lancé"
[ "$(grep -c "inattendue" "$data/logs/vorlandix.log")" -eq 1 ] || fail "Ctrl-C a été pris pour un arrêt inattendu"
echo "ok"
