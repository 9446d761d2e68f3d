#!/usr/bin/env bash
# Each rule of layers_test.sh fails on a line planted in a copy of the sources, and names its rule: a
# module folder included from each shared layer, an SQL statement and a commit in a handler file. The
# copy without a planted line passes.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
tmp=$(mktemp -d /tmp/qn-layers.XXXXXX)
trap 'rm -rf "$tmp"' EXIT
# The sources the rules read: the module list and the C++ files of app/ and framework/.
(cd "$root" && find app framework \( -name '*.cpp' -o -name '*.hpp' \) -print0 | tar --null -T - -cf -) | tar -C "$tmp" -xf -
check() { QN_LAYERS_ROOT="$tmp" bash "$root/tests/scripts/layers_test.sh"; }

out=$(check) || { echo "the unplanted copy fails:"; echo "$out"; exit 1; }

failed=0
# plant FILE LINE RULE: appends LINE to FILE (made when missing), expects the check to fail naming RULE,
# then restores the file.
plant() {
  local file=$tmp/$1 line=$2 rule=$3 saved=
  [ -f "$file" ] && saved=$(cat "$file")
  printf '%s\n' "$line" >>"$file"
  if out=$(check); then
    echo "not caught: \"$line\" in $1"
    failed=1
  elif ! grep -qF "$rule" <<<"$out"; then
    echo "\"$line\" in $1 caught under another rule:"
    echo "$out"
    failed=1
  fi
  if [ -n "$saved" ]; then printf '%s\n' "$saved" >"$file"; else rm -f "$file"; fi
}

for layer in models utils web constants base services; do
  plant "app/$layer/planted_layer.cpp" '#include "app/patients/forms.hpp"' "app/$layer includes a page group"
done
handler=app/planning/holidays.cpp
plant "$handler" 'const char* kPlanted = "SELECT 1 FROM jours_feries";' "a handler file holds SQL"
plant "$handler" 'const char* kPlanted = "  DELETE FROM absences WHERE id = :id";' "a handler file holds SQL"
plant "$handler" 'void planted(sql::Session& s) { s.commit(); }' "a handler file commits"
# A module's writer is no handler file: its SQL passes.
printf '%s\n' 'const char* kPlanted = "SELECT 1 FROM jours_feries";' >>"$tmp/app/planning/settings_writer.cpp"
out=$(check) || { echo "SQL in a writer refused:"; echo "$out"; failed=1; }
exit "$failed"
