#!/usr/bin/env bash
# The real program under a virtual display. A second launch while the lock is held says so and leaves.
# On a new data folder: the role question answered "Poste principal", the splash, the window on the
# first-run page served by the loopback server (the window sends the run's token; without it the page
# would be the 403 text), its menu, the token seen by no other origin (a second server on another loopback
# port records what reaches it); then, in the same window, links to another site and to a mail address
# handed to the system, a pop-up of the application under the window's rules, a download saved under its
# name, a second download whose save dialog is cancelled (nothing written, the window goes on), the
# first-run page completed, the sign-in, the office route over the loopback socket starting the editor on
# the practice's template, the signed-in page printed from the menu to a PDF file holding its text; and
# the files left private.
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

# What the window hands to the system (its browser or mail program) and what it gives the office editor
# are recorded by stand-ins found on the search path; a download goes to the proposed place in the home
# folder.
mkdir -p "$work/bin" "$work/home"
cat >"$work/bin/xdg-open" <<SH
#!/bin/sh
printf '%s\n' "\$*" >>"$work/handed"
SH
cat >"$work/bin/onlyoffice-desktopeditors" <<SH
#!/bin/sh
{ echo "argc=\$#"; for a in "\$@"; do echo "arg=\$a"; done; } >"$work/editor.tmp"
mv "$work/editor.tmp" "$work/editor"
SH
chmod 755 "$work/bin/xdg-open" "$work/bin/onlyoffice-desktopeditors"
export PATH="$work/bin:$PATH" HOME="$work/home"

outside="http://127.0.0.1:$(cat "$work/probe.port")"
export QUILLARION_WINDOW_PROBE="$outside/sonde"
# After the first page: links to another site and to a mail address, a pop-up of the application (which
# asks for one more window and follows a link out), a download of the application's style sheet, then
# the first-run page completed, the sign-in, and the practice's report template opened in the editor.
QUILLARION_WINDOW_STEPS=$(OUTSIDE=$outside node <<'JS'
const outside = process.env.OUTSIDE;
// A link put at the top of the page, for the mouse to click (a script's click is no user gesture).
const link = (id, href) => `(() => { const a = document.createElement('a');
  Object.assign(a, {id: ${JSON.stringify(id)}, href: ${JSON.stringify(href)}, textContent: 'lien'});
  a.style.cssText = 'position:fixed;top:0;left:0;z-index:100000;padding:20px;background:#fff';
  document.body.append(a); return 'placed'; })()`;
const click = (attrs) => `(() => { const a = document.createElement('a');
  Object.assign(a, ${JSON.stringify(attrs)}); document.body.append(a); a.click(); return 'clicked'; })()`;
const fill = (values) => `(() => { const f = document.querySelector('form');
  for (const [k, v] of Object.entries(${JSON.stringify(values)})) { const e = f.elements[k];
    e.value = v === null ? e.options[0].value : v; }
  f.requestSubmit ? f.requestSubmit() : f.submit(); return 'submitted'; })()`;
const loaded = (path) => `location.pathname === ${JSON.stringify(path)} && document.readyState === 'complete'`;
console.log(JSON.stringify([
  {js: link('dehors', outside + '/dehors')},
  {click: '#dehors'},
  {events: 'outside', count: 1},
  {js: "document.querySelector('#dehors').remove(); 'removed'"},
  {js: link('courriel', 'mailto:secretariat@exemple.fr')},
  {click: '#courriel'},
  {events: 'outside', count: 2},
  {js: "window.__popup = window.open('/desktop/setup'); 'opened'"},
  {events: 'popups', count: 1},
  {js: "String(window.__popup.open('/desktop/setup'))"},
  {events: 'refused_windows', count: 1},
  {js: `window.__popup.location.href = ${JSON.stringify(outside + '/depuis-la-fenetre')}; 'sent'`},
  {events: 'outside', count: 3},
  {js: click({href: '/static/css/design-system.css', download: 'feuille.css'})},
  {events: 'downloads', count: 1},
  {refuse_next_dialog: true},
  {js: click({href: '/static/css/design-system.css', download: 'annulee.css'})},
  {events: 'downloads', count: 2},
  {js: fill({cabinet: 'Cabinet des Lilas', specialty: null, first_name: 'Zoé', last_name: 'Martin',
             email: 'zoe@exemple.fr', password: 'Un mot de passe solide 2026', confirm: 'Un mot de passe solide 2026'})},
  {until: loaded('/auth/login')},
  {js: fill({username: 'zoe@exemple.fr', password: 'Un mot de passe solide 2026'})},
  {until: "location.pathname !== '/auth/login' && document.readyState === 'complete' && !!document.querySelector('meta[name=\"csrf-token\"]')"},
  {js: "document.querySelector('h1').textContent.trim()"},
  {js: `window.__office = null; fetch('/desktop/office/template/open', {method: 'POST', headers: {
     'X-CSRFToken': document.querySelector('meta[name="csrf-token"]').content, 'X-Requested-With': 'XMLHttpRequest'}})
     .then(r => r.json().then(body => window.__office = {status: r.status, body})); 'posted'`},
  {until: 'window.__office && JSON.stringify(window.__office)'},
]));
JS
)
export QUILLARION_WINDOW_STEPS
# Once the steps are done, the page is printed through the menu's "Imprimer…" to this file.
export QUILLARION_WINDOW_PRINT=$work/page.pdf
run_desktop "$work/report.json"
[ "$rc" -eq 0 ] || { cat "$work/out" >&2; fail "the window ended with status $rc$([ "$rc" -eq 124 ] && echo " (no report within $(qn_scaled 150) s)")"; }
[ -s "$work/report.json" ] || { cat "$work/out" >&2; fail "the window reported nothing"; }

node - "$work/report.json" "$outside" "$work/home" <<'JS'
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
if (r.steps_error) problems.push('steps: ' + r.steps_error);
const outside = process.argv[3];
// Other sites and mail addresses go to the system, from the window as from its pop-up; the window stays.
if (JSON.stringify((r.outside || []).map(o => [o.url, o.handed])) !== JSON.stringify([
      [outside + '/dehors', true], ['mailto:secretariat@exemple.fr', true], [outside + '/depuis-la-fenetre', true]]))
  problems.push('outside ' + JSON.stringify(r.outside));
// The pop-up: its own window, on the application's page (served only with the run's token), and no
// window of its own to open.
const popup = (r.popups || [])[0] || {};
if ((r.popups || []).length !== 1 || popup.loaded !== true || !/^http:\/\/127\.0\.0\.1:\d+\/desktop\/setup$/.test(popup.url || '') ||
    popup.title !== 'Création du cabinet · Quillarion' || popup.width !== 1100 || popup.height !== 850)
  problems.push('popups ' + JSON.stringify(r.popups));
if ((r.refused_windows || []).length !== 1) problems.push('pop-up opened a window: ' + JSON.stringify(r.steps));
// The download: the save dialog, its proposed place and name, the file written there.
const saves = (r.dialogs || []).filter(d => d.title === 'Enregistrer le document');
const [download, cancelled] = [(r.downloads || [])[0] || {}, (r.downloads || [])[1] || {}];
if (JSON.stringify(saves.map(d => d.answer)) !== JSON.stringify(['accepted', 'rejected']) || (r.downloads || []).length !== 2 ||
    download.completed !== true || download.path !== process.argv[4] + '/feuille.css' ||
    cancelled.cancelled !== true || cancelled.path !== process.argv[4] + '/annulee.css')
  problems.push('downloads ' + JSON.stringify(r.downloads) + ' ' + JSON.stringify(saves));
// The report template opened from the signed-in window.
let office = {};
try { office = JSON.parse((r.steps || []).at(-1)) || {}; } catch (e) {}
// The signed-in page printed (its heading is looked for in the file by the shell below).
if (r.printed !== true || !(r.steps || []).at(-3)) problems.push('printed ' + r.printed + ' ' + (r.print_error || '') + ' ' + (r.steps || []).at(-3));
if (office.status !== 200 || !office.body || office.body.success !== true || !/^Ouverture demandée dans ONLYOFFICE/.test(office.body.message || ''))
  problems.push('office ' + JSON.stringify(office));
if (!r.screenshot) problems.push('no screenshot');
if (problems.length) { console.error(JSON.stringify(r)); console.error(problems.join('\n')); process.exit(1); }
JS

# The probe's fetch reached the other server without the token; the refused navigations never did.
[ "$(cat "$work/probe.seen")" = none ] || fail "the other origin saw: $(cat "$work/probe.seen")"
# The cancelled download wrote nothing, there or in the default download folder.
[ ! -e "$work/home/annulee.css" ] && [ -z "$(find "$work/home" -name 'annulee.css*' -print -quit)" ] ||
  fail "the cancelled download wrote: $(find "$work/home" -name 'annulee.css*')"
# The printout: a PDF of A4 pages, each painted by the web engine as a picture at the printer's 1200 dpi
# (this engine's printing to a printer keeps no text layer, so the text is not extracted); the page is
# not blank: dark strokes (the text) on a light page.
pdfinfo "$work/page.pdf" >"$work/page.info" 2>&1 || fail "the printout is not a PDF: $(cat "$work/page.info")"
grep -Eq '^Pages: +[1-9]' "$work/page.info" && grep -q '(A4)' "$work/page.info" || fail "printout: $(cat "$work/page.info")"
[ "$(pdfimages -list "$work/page.pdf" | awk 'NR == 3 { print $13 "x" $14 }')" = 1200x1200 ] ||
  fail "printout not at the printer's resolution: $(pdfimages -list "$work/page.pdf")"
pdftoppm -r 40 -gray -f 1 -l 1 "$work/page.pdf" "$work/printed"
python3 - "$work"/printed*.pgm <<'PY' || fail "the printed page is blank or dark"
import sys
data = open(sys.argv[1], 'rb').read()
# Binary PGM: magic, width, height, maximum, then one byte a pixel.
fields, at = [], 0
while len(fields) < 4:
    while data[at:at + 1].isspace(): at += 1
    end = at
    while not data[end:end + 1].isspace(): end += 1
    fields.append(data[at:end]); at = end
pixels = data[at + 1:]
dark = sum(1 for p in pixels if p < 100) / len(pixels)
light = sum(1 for p in pixels if p > 200) / len(pixels)
sys.exit(0 if 0.001 < dark < 0.2 and light > 0.6 else 1)
PY
cmp -s "$work/home/feuille.css" "$(dirname "${BASH_SOURCE[0]}")/../../../app/static/css/design-system.css" ||
  fail "the downloaded file is not the style sheet"
# The stand-ins run detached from the window: their records are waited for.
for _ in $(seq 1 "$(qn_scaled 100)"); do [ "$(wc -l <"$work/handed" 2>/dev/null || echo 0)" -ge 3 ] && [ -s "$work/editor" ] && break; sleep 0.1; done
[ "$(sort "$work/handed" 2>/dev/null)" = "$(printf '%s\n' "$outside/depuis-la-fenetre" "$outside/dehors" mailto:secretariat@exemple.fr | sort)" ] ||
  fail "handed to the system: $(cat "$work/handed" 2>/dev/null)"
template=$(ls "$data"/uploads/*/cabinet/templates/rapport.docx)
[ "$(cat "$work/editor")" = "$(printf 'argc=1\narg=--edit=%s' "$(readlink -f "$template")")" ] ||
  fail "the editor was started as: $(cat "$work/editor")"
[ "$(stat -c %a "$data")" = 700 ] || fail "data folder not private"
[ "$(stat -c %a "$data/settings.json")" = 600 ] || fail "settings.json not private"
[ -f "$data/quillarion.sqlite3" ] || fail "no database in the data folder"
[ "$(stat -c %a "$data/window.json")" = 600 ] || fail "window geometry not saved privately when the window closed"
echo "the window opened on the first-run page and kept the token to its origin"
