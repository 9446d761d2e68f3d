// The AI settings pages behind the real HTTP server: an installation of BENCH_CABINETS practices (2,000),
// half of them with an AI row switched off, the installation's settings with five providers and their
// enciphered keys, the super-administrator "superadmin" and the practice administrator "admin_banc" of
// "Cabinet Banc" (password "mot de passe du banc" for both). Rows are written by set statements.
// Usage: ai_settings_bench DATABASE_URL REDIS_URL|memory [THREADS=8] (BENCH_LOCAL_RUNTIME=1: the desktop page)
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/models/cabinet.hpp"
#include "app/models/parametres_ia.hpp"
#include "app/models/user.hpp"
#include "bench/bench_server.hpp"
#include "framework/crypto/settings_cipher.hpp"
#include "framework/sql/database.hpp"

namespace {

using namespace qn;

void seed(App& app, int cabinets) {
  setenv("SUPERADMIN_PASSWORD", "mot de passe du banc", 1);
  auto s = app.db->session();
  models::Role::insert_roles(s);
  models::Permission::insert_permissions(s);
  models::create_super_admin(s);
  s.commit();
  const auto now = sql::utc_now();
  s.execute("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(cabinets) +
                ") INSERT INTO cabinets (nom, ville, is_active, specialty_type, onboarding_completed, created_at,"
                " updated_at) SELECT 'Cabinet ' || CAST(i AS VARCHAR(12)), 'Ville', :on, 'orthoptiste', :on, :now, :now"
                " FROM n",
            {{"on", true}, {"now", now}});
  // Every second practice already has its AI row, switched off.
  s.execute(
      "INSERT INTO parametres_ia (cabinet_id, ia_enabled, anonymize_data, current_month_usage, created_at, "
      "updated_at) SELECT id, :off, :on, 0, :now, :now FROM cabinets WHERE id % 2 = 0",
      {{"on", true}, {"off", false}, {"now", now}});
  s.commit();
  const auto banc = models::Cabinet::create(s, [] {
    models::Cabinet c;
    c.nom = "Cabinet Banc";
    return c;
  }());
  models::User admin;
  admin.cabinet_id = banc.id;
  admin.username = "admin_banc";
  admin.email = "admin_banc@exemple.fr";
  admin.first_name = "Léa";
  admin.last_name = "Banc";
  admin.role_id = models::Role::find_by_name(s, "Admin").value().id;
  admin.set_password("mot de passe du banc");
  models::User::create(s, admin);
  s.commit();
  auto g = models::ParametresGlobauxIA::get_parametres(s);
  g.ia_globally_enabled = true;
  g.ollama_enabled = g.openai_enabled = g.anthropic_enabled = g.mistral_enabled = g.groq_enabled = true;
  for (const char* p : {"openai", "anthropic", "mistral", "groq", "ollama_cloud"})
    g.set_api_key(*app.settings_cipher, p, std::string("sk-banc-") + p + std::string(40, 'k'));
  g.default_usage_limit = 100;
  g.save(s, *app.settings_cipher);
  std::printf("Seeded %lld practices, %lld AI rows\n",
              static_cast<long long>(s.scalar("SELECT COUNT(*) FROM cabinets")->as_int()),
              static_cast<long long>(s.scalar("SELECT COUNT(*) FROM parametres_ia")->as_int()));
}

}  // namespace

int main(int argc, char** argv) {
  return qn::bench::serve_benchmark("ai_settings_bench", argc, argv, 8,
                                    [](qn::App& app) { seed(app, qn::bench::env_int("BENCH_CABINETS", 2000)); });
}
