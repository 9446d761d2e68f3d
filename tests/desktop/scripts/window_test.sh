#!/usr/bin/env bash
# The real program under a virtual display. A second launch while the lock is held says so and leaves.
# On a new data folder: the role question answered "Poste principal", the splash, the window on the
# first-run page served by the loopback server (the window sends the run's token; without it the page
# would be the 403 text), its menu, the token seen by no other origin (a second server on another loopback
# port records what reaches it); then, in the same window, links to another site and to a mail address
# handed to the system, a pop-up of the application under the window's rules, a download saved under its
# name, a second download whose save dialog is cancelled (nothing written, the window goes on), the
# first-run page completed, the sign-in, « Réseau local » reached from the settings navigation, the report
# template's « Ouvrir dans l'éditeur » starting the editor on the practice's template, a patient and an
# assessment created and the assessment's report opened in the editor (written first), the signed-in page
# printed from the menu to a PDF file holding its text; and the files left private. A second start, on a
# screen smaller than the window's first size, opens the window inside the screen and, with no editor on
# this computer, shows on the template page why it cannot open and where the editor is chosen.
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

run_desktop() {  # report file [screen size], then the run's status in $rc
  rc=0
  # The display's key file lives in the test's folder: xvfb-run then makes no folder of its own, whose
  # removal failed once in a loaded run and turned the program's own status into 5.
  QUILLARION_WINDOW_REPORT=$1 timeout "$(qn_scaled 150)" xvfb-run -a -f "$work/Xauthority" -s "-screen 0 ${2:-1600x1200}x24" "${preload[@]}" \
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
echo "argc=\$# \$*" >>"$work/editor"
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
const at = (pattern) => `${pattern}.test(location.pathname) && document.readyState === 'complete'`;
// The form holding the named fields, filled and sent (null: the first choice of a list).
const fill_form = (values) => `(() => { const f = Array.from(document.forms).find(f =>
    Object.keys(${JSON.stringify(values)}).every(k => f.elements[k]));
  for (const [k, v] of Object.entries(${JSON.stringify(values)})) { const e = f.elements[k];
    if (v !== null) e.value = v; }
  f.requestSubmit(); return 'submitted'; })()`;
// An element brought into view, for the mouse to click.
const into_view = (selector) => `(() => { const e = document.querySelector(${JSON.stringify(selector)});
  if (!e) return 'missing ' + ${JSON.stringify(selector)}; e.scrollIntoView({block: 'center'}); return 'shown'; })()`;
// The page's answer to « Ouvrir dans l'éditeur », once shown: its status and text, and whether the page
// says where the editor is chosen.
const editor_answer = `(() => { const m = document.querySelector('[data-editeur-local-message]');
  if (!m || m.hidden) return ''; const help = document.querySelector('[data-editeur-local-help]');
  return 'editeur:' + JSON.stringify({status: Number(m.getAttribute('data-status')), text: m.textContent,
    help: help && !help.hidden ? help.textContent : null, path: location.pathname}); })()`;
const open_in_editor = [{js: into_view('[data-editeur-local-open]')},
  {js: "document.querySelector('[data-editeur-local-open]').click(); 'clicked'"}, {until: editor_answer}];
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
  {js: "'accueil:' + document.querySelector('h1').textContent.trim()"},
  // The settings, from the main menu, then « Réseau local » in their navigation.
  {js: "location.assign('/parametres/praticien'); 'parametres'"},
  {until: loaded('/parametres/praticien')},
  {js: into_view('#navigation-parametres a[href="/desktop/reseau/"]')},
  {click: '#navigation-parametres a[href="/desktop/reseau/"]'},
  {until: loaded('/desktop/reseau/')},
  {js: "'reseau:' + document.querySelector('h1').textContent.trim()"},
  // The report template, from the same navigation, opened in the editor.
  {js: "history.back(); 'back'"},
  {until: loaded('/parametres/praticien')},
  {js: into_view('#navigation-parametres a[href="/bilans/template-rapport"]')},
  {click: '#navigation-parametres a[href="/bilans/template-rapport"]'},
  {until: loaded('/bilans/template-rapport')},
  ...open_in_editor,
  // A patient and an assessment, then the assessment's report opened in the editor.
  {js: "location.assign('/patients/patient/create'); 'patient'"},
  {until: loaded('/patients/patient/create')},
  {js: fill_form({nom: 'Durand', prenom: 'Léa', date_naissance: '2016-04-12', sexe: 'F'})},
  {until: at('/^\\/patients\\/patient\\/\\d+$/')},
  {js: "location.assign('/bilans/patient/' + location.pathname.split('/').pop() + '/nouveau'); 'bilan'"},
  {until: at('/^\\/bilans\\/patient\\/\\d+\\/nouveau$/')},
  {js: fill_form({type_bilan: null, date_bilan: null})},
  {until: at('/^\\/bilans\\/bilan\\/\\d+$/')},
  ...open_in_editor,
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
const tagged = (tag) => (r.steps || []).filter(v => typeof v === 'string' && v.startsWith(tag + ':')).map(v => v.slice(tag.length + 1));
// Signed in; the local-network page reached from the settings navigation.
if (!(tagged('accueil')[0] || '')) problems.push('signed-in page ' + JSON.stringify(r.steps));
if (JSON.stringify(tagged('reseau')) !== JSON.stringify(['Réseau local'])) problems.push('local network ' + JSON.stringify(tagged('reseau')));
// The report template, then the new assessment's report, each opened from its page's button.
const opened = tagged('editeur').map(v => JSON.parse(v));
if (opened.length !== 2 || opened[0].path !== '/bilans/template-rapport' || !/^\/bilans\/bilan\/\d+$/.test(opened[1].path) ||
    !opened.every(o => o.status === 200 && /^Ouverture demandée dans ONLYOFFICE/.test(o.text) && o.help === null))
  problems.push('editor ' + JSON.stringify(opened));
// The signed-in page printed.
if (r.printed !== true) problems.push('printed ' + r.printed + ' ' + (r.print_error || ''));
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
for _ in $(seq 1 "$(qn_scaled 100)"); do
  [ "$(wc -l <"$work/handed" 2>/dev/null || echo 0)" -ge 3 ] && [ "$(wc -l <"$work/editor" 2>/dev/null || echo 0)" -ge 2 ] && break
  sleep 0.1
done
[ "$(sort "$work/handed" 2>/dev/null)" = "$(printf '%s\n' "$outside/depuis-la-fenetre" "$outside/dehors" mailto:secretariat@exemple.fr | sort)" ] ||
  fail "handed to the system: $(cat "$work/handed" 2>/dev/null)"
template=$(ls "$data"/uploads/*/cabinet/templates/rapport.docx)
report=$(ls "$data"/uploads/*/cabinet/patients/*/bilans/rapport-*.docx)
[ "$(cat "$work/editor")" = "$(printf 'argc=1 --edit=%s\nargc=1 --edit=%s' "$(readlink -f "$template")" "$(readlink -f "$report")")" ] ||
  fail "the editor was started as: $(cat "$work/editor")"
[ "$(stat -c %a "$data")" = 700 ] || fail "data folder not private"
[ "$(stat -c %a "$data/settings.json")" = 600 ] || fail "settings.json not private"
[ -f "$data/quillarion.sqlite3" ] || fail "no database in the data folder"
[ "$(stat -c %a "$data/window.json")" = 600 ] || fail "window geometry not saved privately when the window closed"

# 3. The same computer with a 1,280 × 800 screen, and no editor installed: the window saved at 1440 × 960
# opens inside the screen; the template page's « Ouvrir dans l'éditeur » says that the editor is not found
# and where it is chosen.
rm "$work/bin/onlyoffice-desktopeditors" "$work/editor"
unset QUILLARION_WINDOW_PROBE QUILLARION_WINDOW_PRINT
QUILLARION_WINDOW_STEPS=$(node <<'JS'
const fill = (values) => `(() => { const f = document.querySelector('form');
  for (const [k, v] of Object.entries(${JSON.stringify(values)})) f.elements[k].value = v;
  f.requestSubmit(); return 'submitted'; })()`;
console.log(JSON.stringify([
  {until: "location.pathname === '/auth/login' && document.readyState === 'complete'"},
  {js: fill({username: 'zoe@exemple.fr', password: 'Un mot de passe solide 2026'})},
  {until: "location.pathname !== '/auth/login' && document.readyState === 'complete'"},
  {js: "location.assign('/bilans/template-rapport'); 'modele'"},
  {until: "location.pathname === '/bilans/template-rapport' && document.readyState === 'complete'"},
  {js: "document.querySelector('[data-editeur-local-open]').click(); 'clicked'"},
  {until: `(() => { const m = document.querySelector('[data-editeur-local-message]');
    if (!m || m.hidden) return ''; const help = document.querySelector('[data-editeur-local-help]');
    return JSON.stringify({status: Number(m.getAttribute('data-status')), text: m.textContent,
      help: help && !help.hidden ? help.textContent : null}); })()`},
]));
JS
)
export QUILLARION_WINDOW_STEPS
run_desktop "$work/small.json" 1280x800
[ "$rc" -eq 0 ] || { cat "$work/out" >&2; fail "the window on the small screen ended with status $rc"; }
node - "$work/small.json" <<'JS'
const r = JSON.parse(require('fs').readFileSync(process.argv[2], 'utf8'));
const problems = [];
if ((r.dialogs || []).length) problems.push('dialogs ' + JSON.stringify(r.dialogs));
const w = r.window || {}, a = w.available || {};
if (!(a.width > 0 && a.width <= 1280 && a.height > 0 && a.height <= 800) || !(w.width > 0 && w.height > 0) ||
    w.x < a.x || w.y < a.y || w.x + w.width > a.x + a.width || w.y + w.height > a.y + a.height)
  problems.push('window outside the screen ' + JSON.stringify(w));
if (r.steps_error) problems.push('steps: ' + r.steps_error);
let answer = {};
try { answer = JSON.parse((r.steps || []).at(-1)) || {}; } catch (e) {}
if (answer.status !== 503 || answer.text !== 'ONLYOFFICE Desktop Editors est introuvable. Installez-le, puis utilisez le menu Quillarion → Choisir ONLYOFFICE si nécessaire.' ||
    !/« Choisir ONLYOFFICE… »/.test(answer.help || ''))
  problems.push('missing editor ' + JSON.stringify(answer));
if (problems.length) { console.error(JSON.stringify(r)); console.error(problems.join('\n')); process.exit(1); }
JS
[ ! -e "$work/editor" ] || fail "an editor was started: $(cat "$work/editor")"
echo "the window opened on the first-run page and kept the token to its origin, reached its pages from their menus, and fitted a small screen"
