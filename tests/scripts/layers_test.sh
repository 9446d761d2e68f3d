#!/usr/bin/env bash
# The include graph points one way: the framework knows nothing of the application, the models use no
# service, the shared services and the base types use no page group, and no page group includes
# another's folder (what two groups share lives in app/services/, app/utils/ or the page kit).
# Prints every include that breaks a rule and fails when there is one.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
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
module_alternatives=$(echo "$modules" | paste -sd '|')
report app/services "app/($module_alternatives)/" "a shared service includes a page group"
report app/base "app/" "a base type includes the application" "app/base/"
for m in $modules; do
  others=$(echo "$modules" | grep -vx "$m" | paste -sd '|')
  report "app/$m" "app/($others)/" "app/$m includes another page group"
done

exit "$bad"
