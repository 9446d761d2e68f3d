// The application in the `testing` mode behind the real HTTP server, on a practice seeded here for
// email_pages_bench.sh: a practitioner `bench` (password "mot de passe du banc") whose practice has
// BENCH_EMAIL_LOGS mail log rows (200,000) spread over the last year, of every kind and status, beside a
// neighbouring practice with a tenth as many; the practice's SMTP settings left incomplete, so the
// diagnostic page makes no connection.
// Usage: email_pages_bench DATABASE_URL REDIS_URL|- [THREADS=16]   ("-": sessions in memory)
// Prints "Listening on http://127.0.0.1:PORT" and serves until SIGTERM.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <soci/soci.h>

#include "bench/bench_server.hpp"
#include "app/app.hpp"
#include "app/factory.hpp"
#include "app/models/cabinet.hpp"
#include "app/models/email.hpp"
#include "app/models/user.hpp"
#include "config/config.hpp"
#include "framework/http/rate_limiter.hpp"
#include "framework/http/server.hpp"
#include "framework/http/web_app.hpp"
#include "framework/log/logging.hpp"
#include "framework/sql/database.hpp"

namespace {

using namespace qn;

// Rows a year deep, newest first in id order as a real log grows; about one in twelve failed.
void seed_logs(sql::Session& s, std::int64_t cabinet, std::int64_t author, int rows) {
  static const char* const kTypes[] = {"rappel_rdv",       "rappel_paiement",  "envoi_bilan", "confirmation_rdv",
                                       "modification_rdv", "annulation_rdv",   "autre"};
  const auto now = sql::utc_now();
  const auto step = std::chrono::seconds(std::chrono::days(365)) / (rows ? rows : 1);
  for (int i = 0; i < rows; ++i) {
    models::EmailLog e;
    e.cabinet_id = cabinet;
    e.destinataire_email = "patient" + std::to_string(i % 5000) + "@exemple.fr";
    e.sujet = "Rappel de votre rendez-vous n°" + std::to_string(i);
    e.corps_message = "<p>Bonjour,</p><p>Nous vous rappelons votre rendez-vous de demain.</p>";
    e.type_email = kTypes[i % 7];
    e.statut = i % 12 == 5 ? "echec" : (i % 50 == 7 ? "en_attente" : "envoye");
    if (e.statut == "echec") e.derniere_erreur = "Erreur SMTP: 550 Destinataire inconnu";
    e.created_by = author;
    e.created_at = now - step * (rows - i);
    models::EmailLog::create(s, e);
    if (i % 20000 == 19999) s.commit();
  }
  s.commit();
}

void seed(App& app, int rows) {
  auto s = app.db->session();
  models::Role::insert_roles(s);
  models::Permission::insert_permissions(s);
  const auto cabinet = models::Cabinet::create_default_cabinet(s).id;
  const auto user = qn::bench::bench_user(s, cabinet, "bench");
  models::Cabinet other;
  other.nom = "Cabinet voisin";
  const auto neighbour = models::Cabinet::create(s, other).id;
  const auto colleague = qn::bench::bench_user(s, neighbour, "voisin");
  s.commit();
  seed_logs(s, cabinet, user, rows);
  seed_logs(s, neighbour, colleague, rows / 10);
  // What the autovacuum does to tables that stopped changing: statistics, the visibility map, which lets
  // a page's ids come from the indexes alone, and the counts' row versions of the seeding cleared.
  // (VACUUM runs outside a transaction, so on the driver's session.)
  if (s.is_postgresql()) {
    s.raw() << "VACUUM ANALYZE email_logs, email_log_counts";
  } else {
    s.execute("ANALYZE");
    s.commit();
  }
}

}  // namespace

int main(int argc, char** argv) {
  return qn::bench::serve_benchmark("email_pages_bench", argc, argv, 16, [](qn::App& app) {
    seed(app, qn::bench::env_int("BENCH_EMAIL_LOGS", 200000));
  });
}
