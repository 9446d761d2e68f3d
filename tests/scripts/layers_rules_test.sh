#!/usr/bin/env bash
# Each rule of layers_test.sh fails on a line planted in a copy of the sources, and names its rule: a module
# folder included from each shared layer, from another page group and from the desktop edition, the
# application from the framework or a base type, a service, the page kit or the desktop edition from a model,
# the desktop edition from the application, a new upward include (a listed one elsewhere included), an SQL
# statement in any case or in a raw string, a commit, a write through the session and a catch of
# http::HttpError in each of their spellings, in a handler file of a page group or of the desktop edition,
# whatever its handlers' parameter is named. The copy without a planted line passes.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
tmp=$(mktemp -d /tmp/qn-layers.XXXXXX)
trap 'rm -rf "$tmp"' EXIT
# The sources the rules read: the module list and the C++ files of app/, desktop/ and framework/.
(cd "$root" && find app desktop framework \( -name '*.cpp' -o -name '*.hpp' \) -print0 | tar --null -T - -cf -) | tar -C "$tmp" -xf -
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
plant app/patients/planted_group.cpp '#include "app/planning/holidays.hpp"' "app/patients includes another page group"
plant framework/http/planted_app.hpp '#include "app/models/patient.hpp"' "framework/ includes the application"
plant app/base/planted_base.hpp '#include "app/utils/strings.hpp"' "a base type includes the application"
plant app/models/planted_service.hpp '#include "app/services/mailer.hpp"' "a model includes a service"
handler=app/planning/holidays.cpp
plant "$handler" 'const char* kPlanted = "SELECT 1 FROM jours_feries";' "a handler file holds SQL"
plant "$handler" 'const char* kPlanted = "  DELETE FROM absences WHERE id = :id";' "a handler file holds SQL"
plant "$handler" 'void planted(sql::Session& s) { s.commit(); }' "a handler file commits"
plant app/models/planted_model.hpp '#include "app/web/page.hpp"' "a model includes the page kit"
plant app/models/patient.cpp '#include "desktop/backend.hpp"' "a model includes the desktop edition"
# Writes through the session, whatever names the session or the table.
plant app/patients/routes.cpp 'void planted(sql::Session& s) { s.update("patients", 1, {}); }' \
  "a handler file writes through the session"
plant "$handler" 'void planted(sql::Session& s) { s.insert(models::Absence::kTable, {}); }' \
  "a handler file writes through the session"
plant "$handler" 'void planted(web::PageBase& page) { page.db().insert_or_ignore( "absences", {}, {}); }' \
  "a handler file writes through the session"
plant "$handler" 'void planted(sql::Session& session) { session.execute(PlantedSql::kDelete, {}); }' \
  "a handler file writes through the session"
# A handler catching the framework's HTTP errors, named or not, in a page group and in the desktop.
plant "$handler" 'void planted() { try { } catch (const http::HttpError&) { throw; } }' "a handler file catches http::HttpError"
plant app/patients/routes.cpp 'void planted() { try { } catch (const HttpError& e) { } }' "a handler file catches http::HttpError"
plant desktop/office/routes.cpp 'void planted() { try { } catch ( const qn::http::HttpError & ) { } }' \
  "a handler file catches http::HttpError"
# The desktop edition's handler files: its office routes, its setup page and its network settings page.
plant desktop/office/routes.cpp 'void planted(sql::Session& s) { s.commit(); }' "a handler file commits"
plant desktop/setup_page.cpp 'void planted(sql::Session& s) { s.update("cabinets", 1, {}); }' \
  "a handler file writes through the session"
plant desktop/network/settings_page.cpp 'const char* kPlanted = "SELECT 1 FROM cabinets";' "a handler file holds SQL"
# Upward includes: a new one, and a listed include from another file than the listed one.
plant app/utils/planted_up.cpp '#include "app/services/mail/email_service.hpp"' "an include reaches a floor above its own"
plant app/models/planted_up.cpp '#include "app/auth_user.hpp"' "an include reaches a floor above its own"
plant app/services/planted_up.cpp '#include "app/factory.hpp"' "an include reaches a floor above its own"
# The desktop edition: the application never includes it, and it includes no page group's folder.
plant app/services/planted_desktop.cpp '#include "desktop/backend.hpp"' "app/ includes the desktop edition"
plant app/patients/planted_desktop.cpp '#include "desktop/runtime.hpp"' "app/ includes the desktop edition"
plant desktop/planted_group.cpp '#include "app/patients/forms.hpp"' "desktop/ includes a page group"
# Other spellings in a handler file: SQL in lower case or in a raw string (on its line or the next), a commit
# through a pointer, a write naming its table through a variable, a catch without const.
plant "$handler" 'const char* kPlanted = "select 1 from jours_feries";' "a handler file holds SQL"
plant "$handler" 'const char* kPlanted = R"sql(UPDATE absences SET motif = :m)sql";' "a handler file holds SQL"
plant "$handler" $'const char* kPlanted = R"(
  delete from absences where id = :id)";' "a handler file holds SQL"
plant "$handler" 'void planted(sql::Session* tx) { tx->commit(); }' "a handler file commits"
plant "$handler" 'void planted(sql::Session& s, const std::string& table) { s.update(table, 1, {}); }' \
  "a handler file writes through the session"
plant "$handler" 'void planted(web::PageBase& page, const char* t) { page.db().insert(t, {}); }' \
  "a handler file writes through the session"
plant "$handler" 'void planted() { try { } catch (http::HttpError& e) { } }' "a handler file catches http::HttpError"
plant "$handler" 'void planted() { try { } catch (qn::http::HttpError const& e) { } }' \
  "a handler file catches http::HttpError"
# A handler file found by its handler alone, whatever its page parameter is named.
plant app/patients/planted_handler.cpp $'http::Response planted(PatientPage& p) { return {}; }\nconst char* kPlanted = "SELECT 1";' \
  "a handler file holds SQL"
# A module's or the desktop's writer is no handler file: its SQL and its writes pass; nor is a set's or a
# string's insert a write.
printf '%s\n' 'const char* kPlanted = "SELECT 1 FROM jours_feries";' >>"$tmp/app/planning/settings_writer.cpp"
printf '%s\n' 'void planted(sql::Session& s) { s.update("bilans", 1, {}); s.commit(); }' \
  >>"$tmp/desktop/office/office_writer.cpp"
printf '%s\n' 'void planted(std::set<std::string>& out, std::string& stem) { out.insert(stem); stem.insert(0, "_"); }' \
  >>"$tmp/$handler"
out=$(check) || { echo "SQL or a write in a writer, or a set's insert, refused:"; echo "$out"; failed=1; }
exit "$failed"
