#!/usr/bin/env bash
# The server edition while its PostgreSQL, then its session Redis, stops under a signed-in browser and a
# login page: every request that needs the missing service answers 503 with Retry-After and the
# « Service indisponible » page (or its JSON), the log holds one line for the outage however many requests
# meet it, and once the service is back the same browser's pages answer again, without a restart.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
source "$root/scripts/lib.sh"
build=$1
test -x "$build/quillarion"

tmp=$(mktemp -d /tmp/qn-outage.XXXXXX)
chmod 755 "$tmp"  # the cluster runs as postgres
pg_port=$(qn_free_port)
redis_port=$(qn_free_port)
server_pid=''
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
  qn_stop_redis "$redis_port"
  qn_stop_postgres "$tmp/pg"
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() {
  echo "ÉCHEC: $*" >&2
  echo "--- journal du serveur" >&2
  tail -n 40 "$tmp/server.log" >&2 || true
  exit 1
}

qn_start_postgres "$tmp/pg" "$pg_port" quillarion_outage
# Saved at its stop and read back at its start: the browser's session outlives the outage.
qn_start_redis "$tmp/redis" "$redis_port" persist
export APP_CONFIG=default SESSION_TYPE=redis SECRET_KEY=outage-test-secret-key-long-enough-0123456789 \
  DATABASE_URL="postgresql://quillarion@127.0.0.1:$pg_port/quillarion_outage" \
  REDIS_URL="redis://127.0.0.1:$redis_port/0" CACHE_REDIS_URL="redis://127.0.0.1:$redis_port/0" \
  ADMIN_PASSWORD="Mot-de-passe-du-test-1" SUPERADMIN_PASSWORD="Mot-de-passe-du-test-2"
(cd "$tmp" && "$build/quillarion" bootstrap) >"$tmp/bootstrap.log" 2>&1 || { cat "$tmp/bootstrap.log" >&2; exit 1; }
(cd "$tmp" && exec "$build/quillarion" serve --host 127.0.0.1 --port 0) >"$tmp/server.log" 2>&1 &
server_pid=$!
url=
for _ in $(seq "$(qn_scaled 600)"); do
  url=$(grep -o 'Listening on http://127\.0\.0\.1:[0-9]*' "$tmp/server.log" | head -n 1 | sed 's/Listening on //') || true
  [ -n "$url" ] && break
  kill -0 "$server_pid" 2>/dev/null || fail "le serveur s'est arrêté"
  sleep 0.1
done
[ -n "$url" ] || fail "le serveur n'a pas démarré"

login_token() {  # login_token JAR: the login form's token for the browser of JAR
  curl -s -c "$1" -b "$1" "$url/auth/login" |
    grep -o 'name="csrf_token"[^>]*value="[^"]*"' | head -n 1 | sed 's/.*value="//; s/"$//'
}
signed=$tmp/signed.jar
token=$(login_token "$signed")
[ -n "$token" ] || fail "pas de jeton sur la page de connexion"
status=$(curl -s -o /dev/null -w '%{http_code}' -c "$signed" -b "$signed" -H "Referer: $url/auth/login" \
  --data-urlencode "csrf_token=$token" --data-urlencode "username=admin" \
  --data-urlencode "password=$ADMIN_PASSWORD" "$url/auth/login")
[ "$status" = 302 ] || fail "connexion: statut $status"
# A visitor on the login page, about to post it.
visitor=$tmp/visitor.jar
visitor_token=$(login_token "$visitor")

# request NAME METHOD PATH [CURL ARGS...]: the answer's status, Retry-After and body in $tmp/NAME.*. Each part
# below sends from a loopback address of its own: the login page's request limits count per address.
source_address=127.0.0.1
request() {
  local name=$1 method=$2 path=$3
  shift 3
  curl -s --interface "$source_address" -X "$method" -D "$tmp/$name.head" -o "$tmp/$name.body" -w '%{http_code}' \
    "$@" "$url$path"
}
# The signed-in page (the users list, read from the database at each request: the patient list may be served
# from its kept copy), a JSON route of the same browser, a login page and a posted sign-in of a visitor.
declare -A cases=(
  [page]="GET /auth/users -b $signed"
  [json]="GET /api/background-colors -b $signed -H Accept:application/json"
  [login]="GET /auth/login"
  [sign_in]="POST /auth/login -b $visitor -H Referer:$url/auth/login --data-urlencode csrf_token=$visitor_token
             --data-urlencode username=admin --data-urlencode password=faux"
)
expect_up() {  # expect_up WHEN: every case answers as a working server does
  local name status
  for name in "${!cases[@]}"; do
    # shellcheck disable=SC2086
    status=$(request "$name" ${cases[$name]})
    case "$status" in 2??|3??|400) ;; *) fail "$1: $name: statut $status" ;; esac
  done
}
expect_unavailable() {  # expect_unavailable WHEN NAME...: those cases answer 503, page or JSON as asked
  local when=$1 name status
  shift
  for name in "$@"; do
    # shellcheck disable=SC2086
    status=$(request "$name" ${cases[$name]})
    [ "$status" = 503 ] || fail "$when: $name: statut $status au lieu de 503"
    grep -qi '^Retry-After: 5' "$tmp/$name.head" || fail "$when: $name: pas de Retry-After"
    if [ "$name" = json ]; then
      grep -qi '^Content-Type: application/json' "$tmp/$name.head" || fail "$when: $name: réponse qui n'est pas du JSON"
    else
      grep -q 'Service indisponible' "$tmp/$name.body" || fail "$when: $name: page: $(head -c 300 "$tmp/$name.body")"
    fi
  done
}
wait_up() {  # wait_up WHEN: the signed-in page answers 200 again (the pool reconnects on its own)
  local status=
  for _ in $(seq "$(qn_scaled 100)"); do
    status=$(request page ${cases[page]})
    [ "$status" = 200 ] && return 0
    sleep 0.1
  done
  fail "$1: la page connectée répond $status"
}

expect_up "avant les pannes"
[ "$(request page ${cases[page]})" = 200 ] || fail "avant les pannes: la page connectée ne répond pas 200"

# 1. PostgreSQL stops: everything that reads the database answers 503; the visitor's login page needs
# nothing of it (its session lives in Redis).
source_address=127.0.0.2
qn_stop_postgres "$tmp/pg"
expect_unavailable "base arrêtée" page json sign_in
expect_unavailable "base arrêtée, deuxième passage" page json sign_in
status=$(request login ${cases[login]})
case "$status" in 200|503) ;; *) fail "base arrêtée: page de connexion: statut $status" ;; esac
[ "$(grep -c 'Base de données injoignable' "$tmp/server.log")" = 1 ] || fail "base arrêtée: une ligne par panne attendue"
! grep -q 'Exception on' "$tmp/server.log" || fail "base arrêtée: une ligne par requête"
qn_start_postgres "$tmp/pg" "$pg_port"
wait_up "base revenue"
expect_up "base revenue"
grep -q 'Base de données de nouveau joignable' "$tmp/server.log" || fail "base revenue: retour non journalisé"

# 2. The session Redis stops: every page that opens a session, signed-in or not, answers 503.
source_address=127.0.0.3
qn_stop_redis "$redis_port" save
expect_unavailable "Redis arrêté" page json login sign_in
expect_unavailable "Redis arrêté, deuxième passage" page json login sign_in
[ "$(grep -c 'Serveur clé-valeur (Redis) injoignable' "$tmp/server.log")" = 1 ] ||
  fail "Redis arrêté: une ligne par panne attendue"
! grep -q 'Exception on' "$tmp/server.log" || fail "Redis arrêté: une ligne par requête"
qn_start_redis "$tmp/redis" "$redis_port" persist
wait_up "Redis revenu"
expect_up "Redis revenu"
grep -q 'Serveur clé-valeur (Redis) de nouveau joignable' "$tmp/server.log" || fail "Redis revenu: retour non journalisé"
echo "ok"
