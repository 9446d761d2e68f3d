#!/usr/bin/env bash
# The installed desktop program's self-test: it passes with its report added to the log file, leaves the
# user's data folder alone, and fails naming what is missing from a damaged installation.
set -euo pipefail
build=$1
prefix=$(mktemp -d /tmp/qn-desktop-install.XXXXXX)
work=$(mktemp -d /tmp/qn-desktop-selftest.XXXXXX)
trap 'rm -rf "$prefix" "$work"' EXIT

cmake --install "$build" --prefix "$prefix" >/dev/null
program=$prefix/bin/quillarion-desktop
test -x "$program"
export HOME=$work/home XDG_DATA_HOME=$work/xdg TMPDIR=$work/tmp
mkdir -p "$HOME" "$TMPDIR"

fail() { echo "$*" >&2; exit 1; }

# run ARGS...: the self-test's exit status in $rc and its standard output in $work/out.
run() {
  rc=0
  (cd "$work" && QUILLARION_SELFTEST_LOG=$work/report.log "$program" "$@" >"$work/out" 2>"$work/err") || rc=$?
}

printf 'ligne précédente\n' >"$work/report.log"
run --lang fr --self-test
report=$(cat "$work/out")
# The report alone reaches the terminal: the application's log goes to its own log file.
[ ! -s "$work/err" ] || fail "standard error carries: $(head -n 3 "$work/err")"
success='Quillarion : contrôle de l’application compilée réussi'
# Every page group of this program serves its pages: only the success line passes.
[ "$rc" -eq 0 ] || fail "self-test status $rc: $report"
[ "$report" = "$success" ] || fail "success with another report: $report"
first_rc=$rc
[ "$(cat "$work/report.log")" = "ligne précédente
$report" ] || { cat "$work/report.log" >&2; fail "report not appended to the log file"; }
[ ! -e "$XDG_DATA_HOME/quillarion-prototype" ] || fail "the self-test created the user's data folder"
[ -z "$(ls -A "$TMPDIR")" ] || fail "temporary folder left behind: $(ls "$TMPDIR")"

# Started without a standard output (a program launched from a desktop menu), it still runs and reports.
: >"$work/report.log"
rc=0
(cd "$work" && QUILLARION_SELFTEST_LOG=$work/report.log "$program" --self-test >&- 2>&-) || rc=$?
[ "$rc" -eq "$first_rc" ] || fail "self-test without standard output: status $rc"
[ "$(cat "$work/report.log")" = "$report" ] || fail "no report without standard output"

# check FILE TEXT...: with FILE removed from the installation, the self-test fails and its report names TEXT.
check() {
  local file=$1
  shift
  mv "$file" "$file.aside"
  run --self-test
  mv "$file.aside" "$file"
  [ "$rc" -eq 1 ] || fail "self-test without $file: status $rc"
  grep -qxF 'Quillarion : échec du contrôle' "$work/out" || fail "no failure line without $file"
  for text in "$@"; do
    grep -qF -- "$text" "$work/out" || { cat "$work/out" >&2; fail "report without $file lacks: $text"; }
  done
  tail -n +2 "$work/report.log" | grep -qF 'Quillarion : échec du contrôle' || fail "failure not appended to the log file"
}

static=$prefix/share/quillarion/app/static
check "$static/css/design-system.css" "/static/css/design-system.css" "404"
check "$static/images/icon-512x512.png" "icônes absentes"
check "$prefix/share/quillarion/desktop/templates/desktop_setup.html" "/desktop/setup" "500"
echo "self-test passes, and fails naming what is missing"
