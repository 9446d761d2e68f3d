#!/usr/bin/env bash
# The include graph points one way. The floors, from the bottom: the framework; the base types, constants, the
# options and the application object's declarations; the utilities; the models; the services; the page kit
# with the application's shared types (the other files at the top of app/: the signed-in user, the module
# entry, the page shell); the page groups; the composition root (the factory, the module list, the session
# set-up); the desktop edition. A file includes nothing from a floor above its own, but for the upward includes listed below, each
# with why it stands: a new one fails. Besides: no model uses a service, the page kit or the desktop edition,
# no base type uses the application, no page group includes another's folder, and the desktop edition
# includes no page group's folder but the one listed (what two users share lives in app/services/,
# app/utils/ or the page kit).
# A handler file (one holding a route table or a handler, a function taking a kit page, in a page group or in
# desktop/) holds no SQL statement (in any case, in a plain or a raw string), no commit and no write through
# the session (`s.update(...)`, `insert`, `insert_or_ignore`, `execute`, whatever names the table): those
# live in the module's services, writers and queries; nor does it catch http::HttpError: the page kit answers
# it. Prints every line that breaks a rule and fails when there is one. QN_LAYERS_ROOT names another tree to
# check (the rules' own test plants lines in a copy).
set -euo pipefail
root=${QN_LAYERS_ROOT:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)}
cd "$root"

# The page groups are the modules listed in app/modules.cpp, one "M(name)" per line.
modules=$(sed -n 's/^ *M(\([a-z_0-9]*\)).*/\1/p' app/modules.cpp)
[ -n "$modules" ] || { echo "no module found in app/modules.cpp" >&2; exit 1; }

# The upward includes that stand, "file include": each is a lower floor reaching a higher one on purpose.
known_upward='
app/constants/bilan_vocabulary.hpp app/utils/display_filters.hpp
app/utils/access.cpp app/services/audit_service.hpp
app/utils/access.cpp app/auth_user.hpp
app/utils/templating.cpp app/context_processors.hpp
app/utils/templating.cpp app/factory.hpp
app/models/parametres_orthoptiste.cpp app/auth_user.hpp
app/models/parametres_ia.cpp app/auth_user.hpp
app/services/data_sharing_service.cpp app/auth_user.hpp
app/services/redis_service.cpp app/auth_user.hpp
app/foundation/module.cpp app/factory.hpp
desktop/task_rules.cpp app/taches/rules_service.hpp
'
# Why they stand: the vocabulary's labels are formatted by the display filters they share with the pages; the
# access checks write their refusals to the audit log and read the signed-in user; the template set-up
# registers the context processors and is called by the factory's page environment; two settings rows and two
# services read the signed-in user's role and practice (the login manager's type); the foundation module's
# commands (bootstrap) build the application through the factory; the desktop runs the task board's rules on its own timer, the board's rule
# service being the only owner of those rules.

bad=0
# Every include of the three trees, read once: "file:line:text". One awk pass then sorts them under the rules
# below, each rule printed once with its lines.
includes=$(grep -rn --include='*.cpp' --include='*.hpp' -E '^[[:space:]]*#[[:space:]]*include[[:space:]]+"' \
  framework app desktop 2>/dev/null || true)
layer_rules=$(MODULES="$modules" KNOWN="$known_upward" awk '
  BEGIN {
    n = split(ENVIRON["MODULES"], list, "\n")
    for (i = 1; i <= n; i++) if (list[i] != "") module[list[i]] = 1
    n = split(ENVIRON["KNOWN"], pairs, "\n")
    for (i = 1; i <= n; i++) if (pairs[i] != "") known[pairs[i]] = 1
    split("models utils web constants base services", layers, " ")
    for (i in layers) layer[layers[i]] = 1
    floors["constants"] = 1; floors["base"] = 1; floors["utils"] = 2; floors["models"] = 3
    floors["services"] = 4; floors["web"] = 5
  }
  function add(rule, line) {
    if (!(rule in seen)) { seen[rule] = 1; order[++rules] = rule }
    hits[rule] = hits[rule] "  " line "\n"
  }
  # The floor of a path of the tree (see the head of this file); -1 outside the three trees.
  function floor_of(path,   p, n) {
    n = split(path, p, "/")
    if (p[1] == "framework") return 0
    if (p[1] == "desktop") return 8
    if (p[1] != "app") return -1
    if (n == 2) {
      if (p[2] == "app.hpp" || p[2] == "options.hpp") return 1
      return (p[2] ~ /^(factory|modules|session_setup)\./) ? 7 : 5
    }
    if (p[2] in floors) return floors[p[2]]
    return 6
  }
  {
    line = $0
    file = line; sub(/:.*/, "", file)
    target = line; sub(/^[^:]*:[0-9]+:[[:space:]]*#[[:space:]]*include[[:space:]]+"/, "", target); sub(/".*/, "", target)
    split(file, f, "/"); split(target, t, "/")
    into_app = (t[1] == "app"); into_module = into_app && (t[2] in module) && t[3] != ""
    from = floor_of(file); to = floor_of(target)
    if (to > from && from >= 0 && !((file " " target) in known))
      add("an include reaches a floor above its own (list it in known_upward with why, or move the code)", line)
    if (f[1] == "framework") { if (into_app) add("framework/ includes the application", line); next }
    if (f[1] == "desktop") {
      if (into_module && !((file " " target) in known)) add("desktop/ includes a page group", line)
      next
    }
    folder = f[2]
    if (t[1] == "desktop") add("app/ includes the desktop edition", line)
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
# handler (a function taking a kit page, `SomePage& page)` whatever the parameter's name).
handler_dirs=$(for d in $(printf 'app/%s\n' $modules) desktop; do [ -d "$d" ] && echo "$d"; done)
handler_files=$(grep -rlE --include='*.cpp' '\.routes\(\{|Page&[[:space:]]*[A-Za-z_0-9]*[[:space:]]*[,)]' \
  $handler_dirs || true)
if [ -n "$handler_files" ]; then
  # A string literal, plain or raw, opening an SQL statement in any case (a raw string may open it on its next
  # line), or a commit.
  sql=$(echo "$handler_files" | xargs awk '
    BEGIN { IGNORECASE = 1; stmt = "^[[:space:]]*(select|insert[[:space:]]+into|update[[:space:]]+[a-z_]+[[:space:]]+set|delete[[:space:]]+from|with[[:space:]]+[a-z_]+[[:space:]]+as)([[:space:](]|$)" }
    FNR == 1 { raw_open = 0 }
    {
      text = tolower($0)
      if (raw_open && text ~ stmt) print FILENAME ":" FNR ":" $0
      raw_open = (text ~ /r"[a-z_]*\([[:space:]]*$/)
      rest = text
      while (match(rest, /(r"[a-z_]*\(|")/)) {
        rest = substr(rest, RSTART + RLENGTH)
        if (rest ~ stmt) { print FILENAME ":" FNR ":" $0; break }
      }
    }' || true)
  if [ -n "$sql" ]; then
    echo "a handler file holds SQL (move it to the module's queries or writer):"
    echo "$sql" | sed 's/^/  /'
    bad=1
  fi
  commits=$(echo "$handler_files" | xargs grep -nE '(\.|->)[[:space:]]*commit[[:space:]]*\(' || true)
  if [ -n "$commits" ]; then
    echo "a handler file commits (the module's writer or service commits):"
    echo "$commits" | sed 's/^/  /'
    bad=1
  fi
  # A write through the session: a row method called on the session (the names a handler gives it, or the
  # page's `db()`), or whose first argument names a table (a literal or a `kTable`-like constant) or a
  # statement (a literal or a named statement constant).
  writes=$(echo "$handler_files" | xargs grep -nE \
    '((^|[^A-Za-z_0-9.>])(s|db|tx|txn|uow|sess|session)|db\(\))[[:space:]]*(\.|->)[[:space:]]*(update|insert|insert_or_ignore|execute)[[:space:]]*\(|(\.|->)(update|insert|insert_or_ignore|execute)\([[:space:]]*("|([A-Za-z_][A-Za-z_0-9]*::)*k[A-Z])' || true)
  if [ -n "$writes" ]; then
    echo "a handler file writes through the session (the module's writer or service writes):"
    echo "$writes" | sed 's/^/  /'
    bad=1
  fi
  # A handler catching the framework's HTTP errors, however spelled: the page kit's form step (web::submit)
  # and its adapter answer them.
  http_catches=$(echo "$handler_files" | xargs grep -nE 'catch[[:space:]]*\([^)]*(^|[^A-Za-z_0-9])HttpError([^A-Za-z_0-9]|$)' || true)
  if [ -n "$http_catches" ]; then
    echo "a handler file catches http::HttpError (web::submit and the kit's adapter answer it):"
    echo "$http_catches" | sed 's/^/  /'
    bad=1
  fi
fi

exit "$bad"
