// The application in the `testing` mode behind the real HTTP server, on a practice seeded here for
// session_template_editor_bench.sh: a practitioner `bench` (password "mot de passe du banc") and the
// session type "banc" whose default template holds 12 tabs of 20 fields each (240 fields).
// Usage: session_template_editor_bench DATABASE_URL REDIS_URL|- [THREADS=8]   ("-": sessions in memory)
// Prints "Listening on http://127.0.0.1:PORT" and serves until SIGTERM.
#include <string>

#include <nlohmann/json.hpp>
#include <soci/soci.h>

#include "bench/bench_server.hpp"
#include "app/app.hpp"
#include "app/models/cabinet.hpp"
#include "app/models/session_template.hpp"
#include "app/models/session_type.hpp"
#include "app/models/user.hpp"
#include "app/services/form_templates/session_template_service.hpp"
#include "framework/sql/database.hpp"

namespace {

using namespace qn;

constexpr const char* kKinds[] = {"text", "number", "select", "textarea", "checkbox", "radio"};

void seed(App& app) {
  auto s = app.db->session();
  models::Role::insert_roles(s);
  models::Permission::insert_permissions(s);
  const auto cabinet = models::Cabinet::create_default_cabinet(s).id;
  const auto user = qn::bench::bench_user(s, cabinet, "bench");
  models::SessionType type;
  type.cabinet_id = cabinet;
  type.name = "Banc";
  type.technical_name = "banc";
  models::SessionType::create(s, type);
  s.commit();
  const auto t = services::SessionTemplateService::get_or_create_default_template(s, user, cabinet, "banc");
  nlohmann::ordered_json tabs = nlohmann::ordered_json::array();
  for (int i = 1; i <= 12; ++i) {
    nlohmann::ordered_json fields = nlohmann::ordered_json::array();
    for (int j = 1; j <= 20; ++j)
      fields.push_back({{"field_type", kKinds[j % 6]},
                        {"label", "Mesure " + std::to_string(i) + "." + std::to_string(j)},
                        {"technical_name", "mesure_" + std::to_string(i) + "_" + std::to_string(j)},
                        {"properties", {{"options", {"Oui", "Non"}}, {"placeholder", "Valeur"}}},
                        {"width", j % 2 ? "full" : "half"}});
    tabs.push_back({{"name", "Onglet " + std::to_string(i)}, {"technical_name", "onglet_" + std::to_string(i)},
                    {"fields", std::move(fields)}});
  }
  services::SessionTemplateService::update_template_structure(s, t.id, tabs, user, cabinet);
  if (s.is_postgresql()) {
    s.raw() << "VACUUM ANALYZE";
  } else {
    s.execute("ANALYZE");
    s.commit();
  }
}

}  // namespace

int main(int argc, char** argv) {
  return qn::bench::serve_benchmark("session_template_editor_bench", argc, argv, 8, [](qn::App& app) { seed(app); });
}
