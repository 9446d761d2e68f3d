/*
 * Builds a new application for each test on a renewed seeded database, then writes the two
 * practices and their users through the application's own database. Browsers are made and signed
 * in only when a test first asks for them, and are kept by login until the next start or the
 * teardown. References obtained from as() end there too.
 */
#include "tests/support/app_fixture.hpp"

#include "app/app.hpp"
#include "app/factory.hpp"
#include "app/models/cabinet.hpp"
#include "framework/sql/database.hpp"
#include "tests/support/database_fixture.hpp"
#include "tests/support/patient_records.hpp"
#include "tests/support/test_databases.hpp"

namespace qn::test {

void AppTest::start(const AppOptions& options) {
  // Each browser refers to the application's web part, so the browsers go before the application,
  // and the application before its database is renewed.
  browsers_.clear();
  app.reset();
  renew_case_database(Contents::seeded);
  auto cfg = test_config(options.env);
  if (options.configure) options.configure(cfg);
  app = create_app_from(cfg);

  auto s = app->db->session();
  principal.id = models::Cabinet::create_default_cabinet(s).id;
  voisin.id = make_cabinet(s, "Cabinet Voisin");
  principal.admin = make_user(s, principal.id, login::admin, "Admin");
  principal.praticien = make_user(s, principal.id, login::praticien, "Praticien");
  principal.secretaire = make_user(s, principal.id, login::secretaire, "Secrétaire");
  voisin.admin = make_user(s, voisin.id, login::voisin_admin, "Admin");
  voisin.praticien = make_user(s, voisin.id, login::voisin, "Praticien");
  voisin.secretaire = make_user(s, voisin.id, login::voisin_secretaire, "Secrétaire");
  // make_user leaves the commit to its caller; until here other connections see none of these
  // users.
  s.commit();
  superadmin = make_super_admin(s);
  systeme = models::Cabinet::find_by_nom(s, "Système").value().id;
}

void AppTest::TearDown() {
  browsers_.clear();
  app.reset();
}

http::TestClient& AppTest::as(const std::string& login) {
  auto& slot = browsers_[login];
  if (!slot) {
    slot = visitor();
    slot->remote_addr = "10.0.0." + std::to_string(browsers_.size());
    const auto res = sign_in(*slot, login);
    // A refused sign-in fails the test without stopping it, and the browser stays in its slot, so
    // later calls do not try again.
    EXPECT_EQ(res.status, 302) << login << " was not signed in: " << res.body;
  }
  return *slot;
}

std::unique_ptr<http::TestClient> AppTest::visitor() const { return std::make_unique<http::TestClient>(*app->web); }

std::int64_t AppTest::add_user(std::int64_t cabinet_id, const std::string& login, const std::string& role) {
  auto s = app->db->session();
  const auto id = make_user(s, cabinet_id, login, role);
  s.commit();
  return id;
}

std::int64_t AppTest::count(const std::string& table, const std::string& where, const sql::Params& params) const {
  return count_rows(*app->db, table, where, params);
}

}  // namespace qn::test
