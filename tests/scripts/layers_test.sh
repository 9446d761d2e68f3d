#!/usr/bin/env bash
# The include graph points one way: the framework knows nothing of the application, the models use no
# service, no shared layer (models, utilities, page kit, constants, base types, services) uses a page
# group, no model uses the page kit or the desktop edition, and no page group includes another's folder
# (what two groups share lives in app/services/, app/utils/ or the page kit). A handler file (one holding a
# route table or a handler, in a page group or in desktop/) holds no SQL statement, no commit and no
# write through the session (`s.update(...)`, `insert`, `insert_or_ignore`, `execute`): those live in the
# module's services, writers and queries; nor does it catch http::HttpError: the page kit answers it.
# Prints every line that breaks a rule and fails when there is one. QN_LAYERS_ROOT names another tree to
# check (the rules' own test plants lines in a copy).
set -euo pipefail
root=${QN_LAYERS_ROOT:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)}
cd "$root"

# The page groups are the modules listed in app/modules.cpp, one "M(name)" per line.
modules=$(sed -n 's/^ *M(\([a-z_0-9]*\)).*/\1/p' app/modules.cpp)
[ -n "$modules" ] || { echo "no module found in app/modules.cpp" >&2; exit 1; }

bad=0
# report FOLDER PATTERN RULE [ALLOWED]: every include of FOLDER's sources whose path starts with PATTERN
# (and not with ALLOWED).
report() {
  local folder=$1 pattern=$2 rule=$3 allowed=${4:-} hits
  [ -d "$folder" ] || return 0
  hits=$(grep -rn --include='*.cpp' --include='*.hpp' -E "^[[:space:]]*#[[:space:]]*include[[:space:]]+\"$pattern" "$folder" || true)
  [ -n "$allowed" ] && hits=$(echo "$hits" | grep -v "#[[:space:]]*include[[:space:]]*\"$allowed" || true)
  if [ -n "$hits" ]; then
    echo "$rule:"
    echo "$hits" | sed 's/^/  /'
    bad=1
  fi
}

report framework 'app/' "framework/ includes the application"
report app/models 'app/services/' "a model includes a service"
report app/models 'app/web/' "a model includes the page kit"
report app/models 'desktop/' "a model includes the desktop edition"
module_alternatives=$(echo "$modules" | paste -sd '|')
for layer in models utils web constants base services; do
  report "app/$layer" "app/($module_alternatives)/" "app/$layer includes a page group"
done
report app/base "app/" "a base type includes the application" "app/base/"
for m in $modules; do
  others=$(echo "$modules" | grep -vx "$m" | paste -sd '|')
  report "app/$m" "app/($others)/" "app/$m includes another page group"
done

# Handler files: a page group's or the desktop edition's sources that hold a route table (`.routes({`) or a
# handler (a function of a kit page, `Page& page)`).
handler_files=$(for d in $(printf 'app/%s\n' $modules) desktop; do
  [ -d "$d" ] && grep -rlE --include='*.cpp' '\.routes\(\{|Page& page\)' "$d" || true
done)
if [ -n "$handler_files" ]; then
  # A string literal opening an SQL statement, or a commit.
  sql=$(echo "$handler_files" | xargs grep -nE '"[[:space:]]*(SELECT|INSERT[[:space:]]+INTO|UPDATE[[:space:]]+[A-Za-z_]+[[:space:]]+SET|DELETE[[:space:]]+FROM|WITH[[:space:]]+[A-Za-z_]+[[:space:]]+AS)[[:space:](]' || true)
  if [ -n "$sql" ]; then
    echo "a handler file holds SQL (move it to the module's queries or writer):"
    echo "$sql" | sed 's/^/  /'
    bad=1
  fi
  commits=$(echo "$handler_files" | xargs grep -nE '\.commit\(\)' || true)
  if [ -n "$commits" ]; then
    echo "a handler file commits (the module's writer or service commits):"
    echo "$commits" | sed 's/^/  /'
    bad=1
  fi
  # A write through the session: a row method whose first argument names a table (a literal or a
  # `kTable`-like constant) or a statement (a literal or a named statement constant).
  writes=$(echo "$handler_files" | xargs grep -nE '\.(update|insert|insert_or_ignore|execute)\([[:space:]]*("|([A-Za-z_][A-Za-z_0-9]*::)*k[A-Z])' || true)
  if [ -n "$writes" ]; then
    echo "a handler file writes through the session (the module's writer or service writes):"
    echo "$writes" | sed 's/^/  /'
    bad=1
  fi
  # A handler catching the framework's HTTP errors: the page kit's form step (web::submit) and its adapter
  # answer them.
  http_catches=$(echo "$handler_files" | xargs grep -nE 'catch[[:space:]]*\([[:space:]]*const[[:space:]]+(qn::)?(http::)?HttpError[[:space:]]*&' || true)
  if [ -n "$http_catches" ]; then
    echo "a handler file catches http::HttpError (web::submit and the kit's adapter answer it):"
    echo "$http_catches" | sed 's/^/  /'
    bad=1
  fi
fi

exit "$bad"
