#!/usr/bin/env bash
# The real program under a virtual display. A second launch while the lock is held says so and leaves.
# On a new data folder: the role question answered "Poste principal", the splash, the window on the
# first-run page served by the loopback server (the window sends the run's token; without it the page
# would be the 403 text), its menu, the token seen by no other origin (a second server on another loopback
# port records what reaches it), and the files left private. (Printing is not checked here: the web engine's
# PDF rendering never completes under this virtual display, page.printToPdf included.)
set -euo pipefail
build=$1
work=$(mktemp -d /tmp/qn-desktop-window.XXXXXX)
probe_pid=
cleanup() {
  [ -n "$probe_pid" ] && kill "$probe_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "$*" >&2; exit 1; }

export XDG_DATA_HOME=$work/xdg
data=$XDG_DATA_HOME/quillarion-prototype
# Chromium's sandbox needs user namespaces that a test container does not give; the test runs without it.
export QTWEBENGINE_CHROMIUM_FLAGS="--no-sandbox"
# Under the sanitizer build: Qt WebEngine (Chromium) deletes objects through a base whose size differs from
# the allocated one; the runtime of this version cannot suppress that check by library, so it is off for the
# window's process only (every other test of ours keeps it). Its leaks are in tests/sanitize/lsan.supp.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}new_delete_type_mismatch=0"
# Under that build, libraries the window opens at run time also stay loaded to the end (keep_loaded.c), so
# that what they hold is checked against their suppressions instead of counted as an unknown module's leak.
preload=()
if ldd "$build/quillarion-desktop" | grep -q 'libasan\.so'; then
  cc -shared -fPIC -O2 -o "$work/keep_loaded.so" "$(dirname "${BASH_SOURCE[0]}")/../../sanitize/keep_loaded.c"
  preload=(env "LD_PRELOAD=$(cc -print-file-name=libasan.so):$work/keep_loaded.so")
fi
source "$(dirname "${BASH_SOURCE[0]}")/../../../scripts/lib.sh"

run_desktop() {  # report file, then the run's status in $rc
  rc=0
  QUILLARION_WINDOW_REPORT=$1 timeout "$(qn_scaled 150)" xvfb-run -a -s "-screen 0 1600x1200x24" "${preload[@]}" \
    "$build/quillarion-desktop" >"$work/out" 2>&1 || rc=$?
}

# 1. Another instance holds the lock (this shell does, on descriptor 9).
mkdir -p "$data" && chmod 700 "$data"
exec 9>"$data/application.lock"
flock -n 9 || fail "could not take the lock for the test"
run_desktop "$work/second.json"
exec 9>&-
[ "$rc" -eq 0 ] || { cat "$work/out" >&2; fail "the second launch ended with status $rc"; }
node - "$work/second.json" <<'JS'
const r = JSON.parse(require('fs').readFileSync(process.argv[2], 'utf8'));
const d = (r.dialogs || [])[0] || {};
if (r.dialogs.length !== 1 || d.title !== 'Quillarion' || d.text !== 'Quillarion est déjà ouvert.') {
  console.error(JSON.stringify(r)); process.exit(1);
}
JS
[ ! -e "$data/quillarion.sqlite3" ] && [ ! -e "$data/settings.json" ] || fail "the second launch touched the data folder"
rm -f "$data/application.lock"

# 2. A server on another loopback port that records whether the run's token reached it.
python3 - "$work/probe" <<'PY' &
import http.server, socketserver, sys
out = sys.argv[1]
class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        with open(out + '.seen', 'a') as f:
            f.write('token' if self.headers.get('X-Quillarion-Desktop') else 'none')
            f.write('\n')
        self.send_response(200); self.send_header('Content-Length', '2'); self.end_headers(); self.wfile.write(b'ok')
    def log_message(self, *a): pass
with socketserver.TCPServer(('127.0.0.1', 0), Handler) as s:
    open(out + '.port.tmp', 'w').write(str(s.server_address[1]))
    import os; os.rename(out + '.port.tmp', out + '.port')
    s.serve_forever()
PY
probe_pid=$!
for _ in $(seq 1 100); do [ -s "$work/probe.port" ] && break; sleep 0.1; done
[ -s "$work/probe.port" ] || fail "the probe server did not start"

export QUILLARION_WINDOW_PROBE="http://127.0.0.1:$(cat "$work/probe.port")/sonde"
run_desktop "$work/report.json"
[ "$rc" -eq 0 ] || { cat "$work/out" >&2; fail "the window ended with status $rc$([ "$rc" -eq 124 ] && echo " (no report within $(qn_scaled 150) s)")"; }
[ -s "$work/report.json" ] || { cat "$work/out" >&2; fail "the window reported nothing"; }

node - "$work/report.json" <<'JS'
const r = JSON.parse(require('fs').readFileSync(process.argv[2], 'utf8'));
const problems = [];
const role = (r.dialogs || [])[0] || {};
if (role.title !== 'Quillarion — premier démarrage' || role.text !== 'Comment cet ordinateur sera-t-il utilisé ?' ||
    JSON.stringify([...(role.buttons || [])].sort()) !== JSON.stringify(['Poste principal', 'Poste secondaire…', 'Quitter'].sort()) ||
    role.answer !== 'Poste principal' || !/^Poste principal : .*\n\nPoste secondaire : /s.test(role.informative || ''))
  problems.push('role question ' + JSON.stringify(role));
if (typeof r.splash_painted_at_ms !== 'number' || !(r.splash_painted_at_ms <= r.loaded_at_ms)) problems.push('splash not painted before the page');
if (!r.splash_screenshot) problems.push('no splash screenshot');
if (r.loaded !== true) problems.push('page not loaded');
if (!/^http:\/\/127\.0\.0\.1:\d+\/desktop\/setup$/.test(r.url || '')) problems.push('address ' + r.url);
const page = r.page || {};
if (page.title !== 'Création du cabinet · Quillarion') problems.push('title ' + page.title);
if (page.heading !== 'Bienvenue dans Quillarion') problems.push('heading ' + page.heading);
for (const f of ['csrf_token', 'cabinet', 'specialty', 'first_name', 'last_name', 'email', 'password', 'confirm'])
  if (!(page.fields || []).includes(f)) problems.push('field ' + f + ' missing');
const w = r.window || {};
if (w.title !== 'Quillarion — Prototype local' || w.width !== 1440 || w.height !== 960) problems.push('window ' + JSON.stringify(w));
const menu = (w.menu || [])[0] || {};
if (menu.title !== 'Quillarion' || JSON.stringify(menu.entries) !==
    JSON.stringify(['Choisir ONLYOFFICE…', 'Réseau local…', 'Accueil', 'Recharger', 'Imprimer…', 'Quitter']))
  problems.push('menu ' + JSON.stringify(w.menu));
if (r.probe !== 'done') problems.push('probe ' + r.probe);
if (!r.screenshot) problems.push('no screenshot');
if (problems.length) { console.error(JSON.stringify(r)); console.error(problems.join('\n')); process.exit(1); }
JS

[ "$(cat "$work/probe.seen")" = none ] || fail "the other origin saw: $(cat "$work/probe.seen")"
[ "$(stat -c %a "$data")" = 700 ] || fail "data folder not private"
[ "$(stat -c %a "$data/settings.json")" = 600 ] || fail "settings.json not private"
[ -f "$data/quillarion.sqlite3" ] || fail "no database in the data folder"
[ "$(stat -c %a "$data/window.json")" = 600 ] || fail "window geometry not saved privately when the window closed"
echo "the window opened on the first-run page and kept the token to its origin"
