// The generation of recurring expenses: the daily command over 1,000 practices with five due templates
// each, and one practice's catch-up of a monthly template ten years behind (120 occurrences, one claim
// and one expense committed each).
// Usage: expense_generation_bench DATA_FOLDER [DATABASE_URL]   (default: an SQLite file in DATA_FOLDER; a
// PostgreSQL address takes an empty database). Prints the time of each.
#include <chrono>
#include <cstdio>
#include <ostream>
#include <sstream>
#include <string>

#include "app/factory.hpp"
#include "app/foundation/commands.hpp"
#include "app/models/cabinet.hpp"
#include "app/models/depense.hpp"
#include "app/models/user.hpp"
#include "app/services/billing/depenses_service.hpp"
#include "app/utils/dates.hpp"
#include "config/config.hpp"
#include "framework/log/logging.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/model.hpp"

namespace {

using namespace std::chrono;
using namespace qn;

// The loop below numbers its users 0 to 999, which leaves 1000 free for the late practice's user.
constexpr int kPractices = 1000;
constexpr int kTemplatesEach = 5;

// Inserts the row straight into the table, with "x" in place of a computed password hash. The
// number n has to differ at each call, since it makes the username and e-mail distinct. The roles
// must already be inserted, or role.value() throws.
std::int64_t expense_bench_user(sql::Session& s, std::int64_t cabinet_id, int n) {
  const auto role = models::Role::find_by_name(s, "Praticien");
  return s.insert("users", {{"cabinet_id", cabinet_id},
                            {"username", "bench" + std::to_string(n)},
                            {"email", "bench" + std::to_string(n) + "@exemple.fr"},
                            {"password_hash", "x"},
                            {"first_name", "Banc"},
                            {"last_name", std::to_string(n)},
                            {"role_id", role.value().id},
                            {"is_active", true}});
}

// Adds one template whose next occurrence is the given day. The period is not set here, so the
// model's default applies; the caller commits.
void expense_bench_template(sql::Session& s, std::int64_t cabinet_id, std::int64_t categorie_id, std::int64_t user,
                            const char* fournisseur, sql::Timestamp due) {
  models::DepenseRecurrente r;
  r.cabinet_id = cabinet_id;
  r.categorie_id = categorie_id;
  r.fournisseur = fournisseur;
  r.montant_ht = 12345;
  r.tva_taux = 2000;
  r.next_occurrence = due;
  r.created_by = user;
  models::DepenseRecurrente::create(s, r);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s DATA_FOLDER [DATABASE_URL]\n", argv[0]);
    return 2;
  }
  const std::string folder = argv[1];
  const std::string url = argc > 2 ? argv[2] : "sqlite:///" + folder + "/expense_generation_bench.sqlite3";
  // The text before the first colon, such as "sqlite" for the default address; it only labels the
  // printed results.
  const std::string backend = url.substr(0, url.find(':'));
  log::init_console(false);
  auto cfg = config::mode_config("testing", {{"DATABASE_URL", url}, {"SECRET_KEY", std::string(48, 'b')},
                                             {"SESSION_TYPE", "memory"}});
  auto app = create_app_from(cfg);
  prepare_database(*app);

  // A fixed day instead of the clock's, so the number of occurrences due is the same whenever the
  // benchmark runs.
  const sql::Timestamp today = utils::parse_day("2025-06-20").value();
  const auto seed_start = steady_clock::now();
  {
    // The session lives in this block only, so it is closed before the command is timed.
    auto s = app->db->session();
    // Needed once before the loop, as each user created below looks up its role.
    models::Role::insert_roles(s);
    for (int p = 0; p < kPractices; ++p) {
      models::Cabinet c;
      c.nom = "Cabinet " + std::to_string(p);
      c.is_active = true;
      const auto cabinet_id = models::Cabinet::create(s, c).id;
      const auto user = expense_bench_user(s, cabinet_id, p);
      models::DepenseCategorie cat;
      cat.cabinet_id = cabinet_id;
      cat.nom = "Abonnements";
      const auto categorie_id = models::DepenseCategorie::create(s, cat).id;
      for (int t = 0; t < kTemplatesEach; ++t)
        expense_bench_template(s, cabinet_id, categorie_id, user, "Fournisseur", utils::parse_day("2025-06-01").value());
    }
    s.commit();
  }
  std::printf("%s: seeded %d practices with %d due templates each in %.1f s\n", backend.c_str(), kPractices,
              kTemplatesEach, duration<double>(steady_clock::now() - seed_start).count());

  // Collects the command's own report, which is not printed, so the output holds only the timings.
  std::ostringstream out;
  const auto command_start = steady_clock::now();
  commands::generate_recurrent_depenses(*app->db, today, out);
  const double command_s = duration<double>(steady_clock::now() - command_start).count();
  // The number printed is the expected one, 1,000 × 5 = 5,000, worked out from the constants and
  // not counted in the database.
  std::printf("%s: generate-recurrent-depenses, %d expenses: %.2f s\n", backend.c_str(), kPractices * kTemplatesEach,
              command_s);

  // One more practice whose monthly template is ten years behind.
  std::int64_t cabinet_id = 0;
  {
    // Created after the daily command has been timed; any earlier, the command would find this
    // overdue template as well and its time would no longer be that of the 5,000 expenses.
    auto s = app->db->session();
    models::Cabinet c;
    c.nom = "Cabinet en retard";
    cabinet_id = models::Cabinet::create(s, c).id;
    const auto user = expense_bench_user(s, cabinet_id, kPractices);
    models::DepenseCategorie cat;
    cat.cabinet_id = cabinet_id;
    cat.nom = "Loyer";
    // Monthly from 20 July 2015 to 20 June 2025, both included: the last date is 119 months after
    // the first, hence 120 occurrences.
    expense_bench_template(s, cabinet_id, models::DepenseCategorie::create(s, cat).id, user, "Loyer",
                           utils::parse_day("2015-07-20").value());
    s.commit();
  }
  auto s = app->db->session();
  const auto catch_up_start = steady_clock::now();
  // With catch-up on, one call makes the whole backlog. The count printed below is the size of the
  // returned list, so a result other than 120 shows that the work timed was not the one intended.
  const auto made = services::depenses::generate_due(s, cabinet_id, std::nullopt, today, /*catch_up=*/true);
  const double catch_up_ms = duration<double, std::milli>(steady_clock::now() - catch_up_start).count();
  std::printf("%s: generate_due with catch-up, %zu expenses: %.1f ms\n", backend.c_str(), made.size(), catch_up_ms);
  return 0;
}
