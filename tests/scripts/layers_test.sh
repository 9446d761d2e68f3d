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
# Every include of the three trees, read once: "file:line:text". One awk pass then sorts them under the rules
# below, each rule printed once with its lines.
includes=$(grep -rn --include='*.cpp' --include='*.hpp' -E '^[[:space:]]*#[[:space:]]*include[[:space:]]+"' \
  framework app 2>/dev/null || true)
layer_rules=$(MODULES="$modules" awk '
  BEGIN {
    n = split(ENVIRON["MODULES"], list, "\n")
    for (i = 1; i <= n; i++) if (list[i] != "") module[list[i]] = 1
    split("models utils web constants base services", layers, " ")
    for (i in layers) layer[layers[i]] = 1
  }
  function add(rule, line) {
    if (!(rule in seen)) { seen[rule] = 1; order[++rules] = rule }
    hits[rule] = hits[rule] "  " line "\n"
  }
  {
    line = $0
    file = line; sub(/:.*/, "", file)
    target = line; sub(/^[^:]*:[0-9]+:[[:space:]]*#[[:space:]]*include[[:space:]]+"/, "", target); sub(/".*/, "", target)
    split(file, f, "/"); split(target, t, "/")
    into_app = (t[1] == "app"); into_module = into_app && (t[2] in module) && t[3] != ""
    if (f[1] == "framework") { if (into_app) add("framework/ includes the application", line); next }
    folder = f[2]
    if (folder == "models") {
      if (into_app && t[2] == "services") add("a model includes a service", line)
      if (into_app && t[2] == "web") add("a model includes the page kit", line)
      if (t[1] == "desktop") add("a model includes the desktop edition", line)
    }
    if ((folder in layer) && into_module) add("app/" folder " includes a page group", line)
    if (folder == "base" && into_app && t[2] != "base") add("a base type includes the application", line)
    if ((folder in module) && into_module && t[2] != folder) add("app/" folder " includes another page group", line)
  }
  END { for (i = 1; i <= rules; i++) printf "%s:\n%s", order[i], hits[order[i]] }
' <<<"$includes")
if [ -n "$layer_rules" ]; then
  printf '%s\n' "$layer_rules"
  bad=1
fi

# Handler files: a page group's or the desktop edition's sources that hold a route table (`.routes({`) or a
# handler (a function of a kit page, `Page& page)`).
handler_dirs=$(for d in $(printf 'app/%s\n' $modules) desktop; do [ -d "$d" ] && echo "$d"; done)
handler_files=$(grep -rlE --include='*.cpp' '\.routes\(\{|Page& page\)' $handler_dirs || true)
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
