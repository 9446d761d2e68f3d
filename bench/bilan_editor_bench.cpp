// The application in the `testing` mode behind the real HTTP server, on a practice seeded here for
// bilan_editor_bench.sh: a practitioner `bench` (password "mot de passe du banc") owning the orthoptic
// assessment template (9 tabs, 140 fields) and a template of type "banc_quarante" whose one tab holds 40
// fields of her own.
// Usage: bilan_editor_bench DATABASE_URL REDIS_URL|- [THREADS=8]   ("-": sessions in memory)
// Prints "Reorder fields: ID,ID,...", then "Listening on http://127.0.0.1:PORT", and serves until SIGTERM.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>
#include <soci/soci.h>

#include "bench/bench_server.hpp"
#include "app/app.hpp"
#include "app/factory.hpp"
#include "app/models/bilan_template.hpp"
#include "app/models/cabinet.hpp"
#include "app/models/user.hpp"
#include "app/base/actor.hpp"
#include "app/services/form_templates/bilan_template_service.hpp"
#include "config/config.hpp"
#include "framework/http/rate_limiter.hpp"
#include "framework/http/server.hpp"
#include "framework/http/web_app.hpp"
#include "framework/log/logging.hpp"
#include "framework/sql/database.hpp"

namespace {

using namespace qn;
using Service = services::BilanTemplateService;

// The ids of the 40 fields, in their order.
std::string seed(App& app) {
  auto s = app.db->session();
  models::Role::insert_roles(s);
  models::Permission::insert_permissions(s);
  const auto cabinet = models::Cabinet::create_default_cabinet(s).id;
  const auto user = qn::bench::bench_user(s, cabinet, "bench");
  s.commit();
  Service::get_or_create_default_template(s, user, cabinet, "orthoptique");
  const auto forty = Service::create_template_from_system_fields(s, user, cabinet, "banc_quarante");
  const auto tab = forty.to_dict(s)["tabs"].at(0)["id"].get<std::int64_t>();
  const services::Actor actor{.user_id = user, .ctx = {}, .cabinet_id = cabinet};
  std::string ids;
  for (int i = 1; i <= 40; ++i) {
    const auto f = Service::add_field(
        s, actor, tab, {{"field_type", i % 3 ? "text" : "number"}, {"label", "Mesure " + std::to_string(i)}});
    ids += (ids.empty() ? "" : ",") + std::to_string(f.id);
  }
  if (s.is_postgresql()) {
    s.raw() << "VACUUM ANALYZE";
  } else {
    s.execute("ANALYZE");
    s.commit();
  }
  return ids;
}

}  // namespace

int main(int argc, char** argv) {
  return qn::bench::serve_benchmark("bilan_editor_bench", argc, argv, 8, [](qn::App& app) {
    std::printf("Reorder fields: %s\n", seed(app).c_str());
  });
}
