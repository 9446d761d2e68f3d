#!/usr/bin/env bash
# The installed program, away from the build and source trees, serves its static files and its
# styled error pages: it finds its data files from its own location.
set -euo pipefail
build=$1
prefix=$(mktemp -d /tmp/qn-install.XXXXXX)
work=$(mktemp -d /tmp/qn-install-run.XXXXXX)
pid=
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  rm -rf "$prefix" "$work"
}
trap cleanup EXIT

cmake --install "$build" --prefix "$prefix" >/dev/null
test -x "$prefix/bin/quillarion"
test -f "$prefix/share/quillarion/app/templates/base.html"

cd "$work"
APP_CONFIG=testing SESSION_TYPE=memory SECRET_KEY=install-test-secret-key-0123456789abcdef \
  DATABASE_URL="sqlite:///$work/db.sqlite3" "$prefix/bin/quillarion" serve --host 127.0.0.1 --port 0 \
  >"$work/server.log" 2>&1 &
pid=$!
url=
for _ in $(seq 1 100); do
  url=$(grep -o 'Listening on http://127\.0\.0\.1:[0-9]*' "$work/server.log" | head -n 1 | sed 's/Listening on //') || true
  [ -n "$url" ] && break
  kill -0 "$pid" 2>/dev/null || { cat "$work/server.log" >&2; exit 1; }
  sleep 0.1
done
[ -n "$url" ] || { echo "server did not start" >&2; cat "$work/server.log" >&2; exit 1; }

status=$(curl -s -o "$work/css" -w '%{http_code}' "$url/static/css/design-system.css")
[ "$status" = 200 ] || { echo "static file: $status" >&2; exit 1; }
cmp -s "$work/css" "$prefix/share/quillarion/app/static/css/design-system.css" || { echo "static file differs" >&2; exit 1; }
status=$(curl -s -o "$work/404" -w '%{http_code}' "$url/adresse-inconnue")
[ "$status" = 404 ] || { echo "unknown address: $status" >&2; exit 1; }
grep -q "Page introuvable" "$work/404" || { echo "404 page not styled" >&2; exit 1; }
grep -q "design-system.css" "$work/404" || { echo "404 page without its style sheet" >&2; exit 1; }
echo "installed program serves from $prefix"
