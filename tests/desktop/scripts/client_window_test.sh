#!/usr/bin/env bash
# The secondary workstation's program under a virtual display, against a main workstation's listener on
# loopback (run by the desktop test program): a pairing record that is not one stops the start with its
# message and is left as it is; a paired secondary checks the main workstation, then opens its window on
# the main workstation's interface through the pinned certificate and its device credential, inside a
# screen smaller than the window's first size, where its signed-in pages offer neither the local-network
# page nor the local office editor; a main
# workstation that no longer answers gives the check's box with its four choices; a fresh computer chosen as
# secondary at its first start pairs with the code the main workstation's page shows.
set -euo pipefail
build=$1
work=$(mktemp -d /tmp/qn-client-window.XXXXXX)
main_pid=
cleanup() {
  touch "$work/stop"
  [ -n "$main_pid" ] && wait "$main_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "$*" >&2; exit 1; }

export XDG_DATA_HOME=$work/xdg
data=$XDG_DATA_HOME/quillarion-prototype
export QTWEBENGINE_CHROMIUM_FLAGS="--no-sandbox"
# Both workstations run on this machine: the secondary may reach the main one on loopback.
export QUILLARION_CLIENT_ALLOW_LOOPBACK=1
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}new_delete_type_mismatch=0"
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

# 1. A pairing record that is not one.
mkdir -p "$data" && chmod 700 "$data"
printf '{"url": "https://192.168.1.20:47821"' >"$data/client.json"
run_desktop "$work/corrupt.json"
[ "$rc" -eq 1 ] || { cat "$work/out" >&2; fail "a corrupt client.json ended with status $rc"; }
node - "$work/corrupt.json" <<'JS'
const r = JSON.parse(require('fs').readFileSync(process.argv[2], 'utf8'));
const d = (r.dialogs || [])[0] || {};
if (r.dialogs.length !== 1 || d.text !== 'client.json est illisible ; appairez à nouveau ce poste après l’avoir retiré.') {
  console.error(JSON.stringify(r)); process.exit(1);
}
JS
[ "$(cat "$data/client.json")" = '{"url": "https://192.168.1.20:47821"' ] || fail "the corrupt client.json was changed"
rm "$data/client.json"

# 2. The main workstation, paired with this data folder.
mkdir -p "$work/main"
ln -s "$data" "$work/secondary"
QN_CLIENT_WINDOW_DIR=$work "$build/tests/desktop_tests" --gtest_filter='ClientWindowMain.*' >"$work/main.out" 2>&1 &
main_pid=$!
for _ in $(seq 1 "$(qn_scaled 600)"); do [ -s "$work/ready" ] && break; kill -0 "$main_pid" 2>/dev/null || break; sleep 0.1; done
[ -s "$work/ready" ] || { cat "$work/main.out" >&2; fail "the main workstation did not start"; }
port=$(cat "$work/ready")
[ "$(stat -c %a "$data/client.json")" = 600 ] || fail "client.json not private"
cp "$data/client.json" "$work/client.before"

# Signed in on the secondary: the settings and the report template, as its user sees them.
QUILLARION_WINDOW_STEPS=$(node <<'JS'
const loaded = (path) => `location.pathname === ${JSON.stringify(path)} && document.readyState === 'complete'`;
console.log(JSON.stringify([
  {js: `(() => { const f = document.querySelector('form'); f.elements.username.value = 'zoe@exemple.fr';
     f.elements.password.value = 'mot de passe solide'; f.requestSubmit(); return 'submitted'; })()`},
  {until: "location.pathname !== '/auth/login' && document.readyState === 'complete'"},
  {js: "location.assign('/parametres/praticien'); 'parametres'"},
  {until: loaded('/parametres/praticien')},
  {js: `'parametres:' + JSON.stringify({navigation: !!document.querySelector('#navigation-parametres'),
     network: Array.from(document.links).some(a => a.pathname.startsWith('/desktop/reseau'))})`},
  {js: "location.assign('/bilans/template-rapport'); 'modele'"},
  {until: loaded('/bilans/template-rapport')},
  {js: `'modele:' + JSON.stringify({editor: !!document.querySelector('[data-editeur-local-open]'),
     main: document.body.textContent.includes('depuis le poste principal du cabinet')})`},
]));
JS
)
QUILLARION_WINDOW_STEPS=$QUILLARION_WINDOW_STEPS run_desktop "$work/report.json" 1280x800
[ "$rc" -eq 0 ] || { cat "$work/out" >&2; fail "the secondary's window ended with status $rc"; }
node - "$work/report.json" "$port" <<'JS'
const r = JSON.parse(require('fs').readFileSync(process.argv[2], 'utf8'));
const port = process.argv[3];
const problems = [];
if ((r.dialogs || []).length) problems.push('dialogs ' + JSON.stringify(r.dialogs));
if (r.loaded !== true) problems.push('page not loaded');
if (!(r.url || '').startsWith('https://127.0.0.1:' + port + '/auth/login')) problems.push('address ' + r.url);
const w = r.window || {};
if (w.title !== 'Quillarion — poste secondaire (Salle 1)') problems.push('title ' + w.title);
const menu = (w.menu || [])[0] || {};
if (!(menu.entries || []).includes('Poste principal…') || (menu.entries || []).includes('Réseau local…'))
  problems.push('menu ' + JSON.stringify(w.menu));
// The window's first size, shortened to the 1,280 × 800 screen.
const a = w.available || {};
if (!(a.width > 0 && a.width <= 1280 && a.height > 0 && a.height <= 800) || w.width !== a.width || w.height !== a.height ||
    w.x < a.x || w.y < a.y)
  problems.push('window outside the screen ' + JSON.stringify(w));
if (r.steps_error) problems.push('steps: ' + r.steps_error);
const tagged = (tag) => { const v = (r.steps || []).find(v => typeof v === 'string' && v.startsWith(tag + ':'));
  try { return JSON.parse(v.slice(tag.length + 1)); } catch (e) { return {}; } };
const settings = tagged('parametres'), template = tagged('modele');
if (settings.navigation !== true || settings.network !== false) problems.push('settings ' + JSON.stringify(settings));
if (template.editor !== false || template.main !== true) problems.push('report template ' + JSON.stringify(template));
if (problems.length) { console.error(JSON.stringify(r)); console.error(problems.join('\n')); process.exit(1); }
JS
cmp -s "$data/client.json" "$work/client.before" || fail "client.json changed by a start"
grep -q "$(node -e 'console.log(JSON.parse(require("fs").readFileSync(process.argv[1])).token)' "$data/client.json")" \
  "$work/out" "$work/report.json" && fail "the device token was shown or logged"

# 3. The main workstation stopped: the check's box, its four choices, and the pairing kept.
touch "$work/stop"
wait "$main_pid" || { cat "$work/main.out" >&2; fail "the main workstation failed"; }
main_pid=
run_desktop "$work/offline.json"
[ "$rc" -eq 0 ] || { cat "$work/out" >&2; fail "the check loop ended with status $rc"; }
node - "$work/offline.json" "$port" <<'JS'
const r = JSON.parse(require('fs').readFileSync(process.argv[2], 'utf8'));
const d = (r.dialogs || [])[0] || {};
const url = 'https://127.0.0.1:' + process.argv[3];
if (d.title !== 'Quillarion — poste principal' || !(d.text || '').startsWith('Poste principal injoignable à ' + url + '. Vérifiez que Quillarion y est ouvert') ||
    JSON.stringify([...(d.buttons || [])].sort()) !== JSON.stringify(['Appairer à nouveau…', 'Modifier l’adresse…', 'Quitter', 'Réessayer'].sort()) ||
    d.answer !== 'Réessayer' || r.loaded) {
  console.error(JSON.stringify(r)); process.exit(1);
}
JS
cmp -s "$data/client.json" "$work/client.before" || fail "a refused check changed client.json"
# 4. A fresh computer chosen as secondary at its first start: it pairs with the code the main workstation's
# local-network page shows, typed in its pairing dialog, and opens the main workstation's interface.
rm -f "$work/ready" "$work/stop" "$work/code"
QN_CLIENT_WINDOW_DIR=$work QN_CLIENT_WINDOW_CODE=1 "$build/tests/desktop_tests" \
  --gtest_filter='ClientWindowMain.ShowsACodeOnItsPageUntilStopped' >"$work/main.out" 2>&1 &
main_pid=$!
for _ in $(seq 1 "$(qn_scaled 600)"); do [ -s "$work/ready" ] && break; kill -0 "$main_pid" 2>/dev/null || break; sleep 0.1; done
[ -s "$work/ready" ] && [ -s "$work/code" ] || { cat "$work/main.out" >&2; fail "the main workstation showed no code"; }
port=$(cat "$work/ready")
export XDG_DATA_HOME=$work/fresh
fresh=$XDG_DATA_HOME/quillarion-prototype
QUILLARION_WINDOW_ANSWERS='Poste secondaire…' QUILLARION_PAIR_ADDRESS="127.0.0.1:$port" \
  QUILLARION_PAIR_CODE="$(cat "$work/code")" QUILLARION_PAIR_NAME='Salle 2' run_desktop "$work/first.json"
[ "$rc" -eq 0 ] || { cat "$work/out" >&2; fail "the first start as secondary ended with status $rc"; }
node - "$work/first.json" "$port" <<'JS'
const r = JSON.parse(require('fs').readFileSync(process.argv[2], 'utf8'));
const port = process.argv[3];
const problems = [];
const [role, pairing, ...others] = r.dialogs || [];
if (!role || role.title !== 'Quillarion — premier démarrage' || role.answer !== 'Poste secondaire…') problems.push('role ' + JSON.stringify(role));
if (!pairing || pairing.title !== 'Quillarion — appairer ce poste' || pairing.answer !== 'accepted') problems.push('pairing ' + JSON.stringify(pairing));
if (others.length) problems.push('other dialogs ' + JSON.stringify(others));
if (r.loaded !== true || !(r.url || '').startsWith('https://127.0.0.1:' + port + '/auth/login')) problems.push('address ' + r.url);
const page = r.page || {};
if (!(page.fields || []).includes('username') || !(page.fields || []).includes('password')) problems.push('page ' + JSON.stringify(page));
if ((r.window || {}).title !== 'Quillarion — poste secondaire (Salle 2)') problems.push('title ' + JSON.stringify(r.window));
if (problems.length) { console.error(JSON.stringify(r)); console.error(problems.join('\n')); process.exit(1); }
JS
[ "$(stat -c %a "$fresh/client.json")" = 600 ] || fail "client.json of the fresh secondary not private"
[ ! -e "$fresh/quillarion.sqlite3" ] && [ ! -e "$fresh/settings.json" ] || fail "the secondary kept practice data"
grep -q "$(node -e 'console.log(JSON.parse(require("fs").readFileSync(process.argv[1])).token)' "$fresh/client.json")" \
  "$work/out" "$work/first.json" && fail "the device token was shown or logged"
touch "$work/stop"
wait "$main_pid" || { cat "$work/main.out" >&2; fail "the main workstation did not list the secondary"; }
main_pid=
echo "the secondary checked its main workstation, opened its interface, and kept its pairing when it was gone"
