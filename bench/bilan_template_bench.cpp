// Times the orthoptic assessment template (9 tabs, 140 fields) as the editor and the assessment pages use
// it: found for its owner and serialised to its JSON, and saved back through the structure save with
// every tab and field kept (unchanged, then all moved). On the database the URL names; one line per measure, median and 95th
// percentile in milliseconds.
//
//   bilan_template_bench DATABASE_URL [ROUNDS]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/models/bilan_template.hpp"
#include "app/models/cabinet.hpp"
#include "app/models/user.hpp"
#include "app/module.hpp"
#include "app/services/form_templates/bilan_template_service.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/schema.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using Service = qn::services::BilanTemplateService;

void measure(const char* label, int rounds, const std::function<std::size_t()>& run) {
  for (int i = 0; i < 5; ++i) run();  // warm the caches
  std::vector<double> ms;
  std::size_t size = 0;
  for (int i = 0; i < rounds; ++i) {
    const auto t0 = Clock::now();
    size = run();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  std::printf("%-52s median %7.3f ms   p95 %7.3f ms   (%zu)\n", label, ms[ms.size() / 2],
              ms[std::min(ms.size() - 1, ms.size() * 95 / 100)], size);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s DATABASE_URL [ROUNDS]\n", argv[0]);
    return 2;
  }
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 200;
  qn::register_module_tables();
  auto db = qn::sql::Database::open(argv[1]);
  auto s = db->session();
  qn::sql::sync_schema(s);
  s.commit();

  qn::models::Cabinet c;
  c.nom = "Cabinet banc d'essai";
  const auto cabinet = qn::models::Cabinet::create(s, c).id;
  qn::models::Role::insert_roles(s);
  qn::models::User u;
  u.cabinet_id = cabinet;
  u.username = "praticien";
  u.email = "praticien@exemple.fr";
  u.first_name = "Prénom";
  u.last_name = "Nom";
  u.role_id = qn::models::Role::find_by_name(s, "Praticien").value().id;
  u.password_hash = "x";
  const auto user = qn::models::User::create(s, u).id;
  s.commit();
  const auto created = Service::get_or_create_default_template(s, user, cabinet, "orthoptique");
  s.execute("ANALYZE");
  s.commit();

  std::printf("%s, orthoptic template %lld\n", s.is_postgresql() ? "PostgreSQL" : "SQLite",
              static_cast<long long>(created.id));
  measure("found and serialised to JSON (9 tabs, 140 fields)", rounds, [&] {
    const auto t = Service::get_or_create_default_template(s, user, cabinet, "orthoptique");
    return t.to_dict(s).dump().size();
  });
  const auto tabs = created.to_dict(s)["tabs"];
  measure("structure save, everything kept as it was", rounds, [&] {
    return static_cast<std::size_t>(Service::update_template_structure(s, created.id, tabs, user, cabinet).version);
  });
  // Every tab and field moved: each save turns the orders round, so every row is written.
  auto reversed = tabs;
  for (std::size_t i = 0; i < reversed.size(); ++i) {
    reversed[i]["order"] = static_cast<int>(reversed.size() - i);
    auto& fields = reversed[i]["fields"];
    for (std::size_t j = 0; j < fields.size(); ++j) fields[j]["order"] = static_cast<int>(fields.size() - j);
  }
  bool flip = false;
  measure("structure save, every tab and field moved", rounds, [&] {
    flip = !flip;
    return static_cast<std::size_t>(
        Service::update_template_structure(s, created.id, flip ? reversed : tabs, user, cabinet).version);
  });
  return 0;
}
