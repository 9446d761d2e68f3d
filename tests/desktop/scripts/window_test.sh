#!/usr/bin/env bash
# The real window under a virtual display, on a new data folder: it opens on the first-run page served by
# the loopback server (the window sends the run's token; without it the page would be the 403 text).
set -euo pipefail
build=$1
work=$(mktemp -d /tmp/qn-desktop-window.XXXXXX)
trap 'rm -rf "$work"' EXIT
fail() { echo "$*" >&2; exit 1; }

export XDG_DATA_HOME=$work/xdg
# Chromium's sandbox needs user namespaces that a test container does not give; the test runs without it.
export QTWEBENGINE_CHROMIUM_FLAGS="--no-sandbox"
export QUILLARION_WINDOW_REPORT=$work/report.json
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
rc=0
source "$(dirname "${BASH_SOURCE[0]}")/../../../scripts/lib.sh"
timeout "$(qn_scaled 150)" xvfb-run -a -s "-screen 0 1280x1024x24" "${preload[@]}" "$build/quillarion-desktop" >"$work/out" 2>&1 || rc=$?
[ "$rc" -eq 0 ] || { cat "$work/out" >&2; fail "the window ended with status $rc$([ "$rc" -eq 124 ] && echo " (no report within $(qn_scaled 150) s)")"; }
[ -s "$work/report.json" ] || { cat "$work/out" >&2; fail "the window reported nothing"; }

node - "$work/report.json" <<'JS'
const r = JSON.parse(require('fs').readFileSync(process.argv[2], 'utf8'));
const problems = [];
if (r.loaded !== true) problems.push('page not loaded');
if (!/^http:\/\/127\.0\.0\.1:\d+\/desktop\/setup$/.test(r.url || '')) problems.push('address ' + r.url);
const page = r.page || {};
if (page.title !== 'Création du cabinet · Quillarion') problems.push('title ' + page.title);
if (page.heading !== 'Bienvenue dans Quillarion') problems.push('heading ' + page.heading);
for (const f of ['csrf_token', 'cabinet', 'specialty', 'first_name', 'last_name', 'email', 'password', 'confirm'])
  if (!(page.fields || []).includes(f)) problems.push('field ' + f + ' missing');
if (problems.length) { console.error(JSON.stringify(r)); console.error(problems.join('\n')); process.exit(1); }
JS

data=$XDG_DATA_HOME/quillarion-prototype
[ "$(stat -c %a "$data")" = 700 ] || fail "data folder not private"
[ "$(stat -c %a "$data/settings.json")" = 600 ] || fail "settings.json not private"
[ -f "$data/quillarion.sqlite3" ] || fail "no database in the data folder"
[ "$(stat -c %a "$data/window.json")" = 600 ] || fail "window geometry not saved privately when the window closed"
echo "the window opened on the first-run page"
