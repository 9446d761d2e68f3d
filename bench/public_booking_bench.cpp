// The public booking site's reads on a busy year (10,000 patients, each with a phone): the 30 days' dates
// and one day's free starts of a booked-up practitioner, and the identification of a known patient,
// through the server. The dates and starts are served by a route of this program that answers as the
// booking page's endpoints do (practice check, then the service); the identification is the application's
// own endpoint, with its per-client limits in force.
// Usage: public_booking_bench DATABASE_URL REDIS_URL|memory [THREADS]. Prints "BOOKING cabinet practitioner
// prestation day" for the script, then serves until stopped.
#include <chrono>
#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "app/models/cabinet.hpp"
#include "app/models/patient.hpp"
#include "app/models/planning.hpp"
#include "app/module.hpp"
#include "app/public_booking/booking_service.hpp"
#include "app/utils/access.hpp"
#include "app/utils/dates.hpp"
#include "bench/bench_server.hpp"
#include "bench/year_practice.hpp"
#include "framework/http/request.hpp"
#include "framework/http/response.hpp"
#include "framework/sql/database.hpp"

namespace {

using namespace std::chrono;
using namespace qn;

sql::Timestamp booking_bench_now() { return utils::local_reading(system_clock::now()); }

std::int64_t booking_arg(const http::Request& req, const char* name) {
  return std::stoll(req.args().get(name, "0"));
}

// The booking page's two reads: the practice of the address, then the service.
Module booking_bench_module(std::shared_ptr<sql::Database> db) {
  return {.name = "booking_bench",
          .group =
              [db](App&) {
                http::PageGroup group("booking_bench");
                group.routes({
                    {"/bench/rdv/<int:cabinet_id>/available-dates", "dates", http::GET,
                     [db](http::Request& req) {
                       auto s = db->session();
                       const auto cabinet = std::stoll(req.view_args.at("cabinet_id"));
                       if (!models::Cabinet::find(s, cabinet)) return http::Response::json(nlohmann::json::object(), 404);
                       nlohmann::ordered_json dates = nlohmann::ordered_json::array();
                       for (const auto& d : public_booking::get_available_dates(
                                s, cabinet, booking_arg(req, "practitioner_id"), booking_arg(req, "prestation_id"),
                                req.args().get("start_date", ""), booking_bench_now()))
                         dates.push_back(public_booking::to_json(d));
                       return http::Response::json(nlohmann::ordered_json{{"dates", dates}});
                     },
                     access::public_route()},
                    {"/bench/rdv/<int:cabinet_id>/slots", "slots", http::GET,
                     [db](http::Request& req) {
                       auto s = db->session();
                       const auto cabinet = std::stoll(req.view_args.at("cabinet_id"));
                       if (!models::Cabinet::find(s, cabinet)) return http::Response::json(nlohmann::json::object(), 404);
                       nlohmann::ordered_json slots = nlohmann::ordered_json::array();
                       const std::string date = req.args().get("date", "");
                       for (const auto& slot : public_booking::get_available_slots(
                                s, cabinet, booking_arg(req, "practitioner_id"), booking_arg(req, "prestation_id"), date,
                                booking_bench_now()))
                         slots.push_back(public_booking::to_json(slot));
                       return http::Response::json(nlohmann::ordered_json{{"slots", slots}, {"date", date}});
                     },
                     access::public_route()},
                });
                return group;
              },
          .prefix = ""};
}

void seed_booking(App& app) {
  const auto practice = bench::seed_year_practice(app, bench::env_int("BENCH_PATIENTS", 10000));
  const auto cab = practice.cabinet_id;
  const auto who = practice.practitioners[0];
  auto s = app.db->session();
  s.execute("UPDATE users SET rdv_en_ligne_enabled = :yes WHERE id = :id", {{"yes", true}, {"id", who}});
  // Every patient gets a phone as people type them; one of them is the patient the identification finds.
  s.begin();
  std::int64_t n = 0;
  for (const auto& r : s.query("SELECT id FROM patients WHERE cabinet_id = :c ORDER BY id", {{"c", cab}})) {
    models::Patient p;
    char phone[24];
    std::snprintf(phone, sizeof phone, "06 %02lld %02lld %02lld %02lld", static_cast<long long>(n / 1000000 % 100),
                  static_cast<long long>(n / 10000 % 100), static_cast<long long>(n / 100 % 100),
                  static_cast<long long>(n % 100));
    p.telephone = n % 3 ? std::string(phone) : std::string(phone).replace(2, 1, ".");
    p.refresh_telephone_digits();
    s.execute("UPDATE patients SET telephone = :t, telephone_digits = :d WHERE id = :id",
              {{"t", *p.telephone}, {"d", *p.telephone_digits}, {"id", r.get<std::int64_t>("id")}});
    ++n;
  }
  s.execute("UPDATE patients SET nom = :n, prenom = :p, telephone = :t, telephone_digits = :d, email = :e WHERE id = "
            "(SELECT MIN(id) FROM patients WHERE cabinet_id = :c)",
            {{"n", "BANC"}, {"p", "Léa"}, {"t", "06 99 88 77 66"}, {"d", "0699887766"}, {"e", "lea.banc@exemple.fr"},
             {"c", cab}});
  for (int jour = 0; jour < 7; ++jour) {
    models::HoraireTravail h;
    h.cabinet_id = cab;
    h.orthoptiste_id = who;
    h.jour_semaine = jour;
    h.is_active = jour < 5;
    h.heure_debut = "09:00:00";
    h.heure_fin = "18:00:00";
    h.pause_debut = "12:00:00";
    h.pause_fin = "14:00:00";
    h.created_by = who;
    models::HoraireTravail::create(s, h);
  }
  models::Prestation presta;
  presta.cabinet_id = cab;
  presta.nom = "Séance";
  presta.categorie = "Séance";
  presta.duree_minutes = 30;
  presta.created_by = who;
  const auto prestation = models::Prestation::create(s, presta).id;
  // Booked up for the coming 45 days: every half hour taken but the day's last.
  const auto today = floor<days>(booking_bench_now());
  const auto patient = s.scalar("SELECT MIN(id) FROM patients WHERE cabinet_id = :c", {{"c", cab}})->as_int();
  for (int d = 0; d < 45; ++d) {
    const sys_days day = today + days{d};
    for (auto t = sql::Timestamp{day} + hours{9}; t < sql::Timestamp{day} + hours{17} + minutes{30}; t += minutes{30}) {
      if (t >= sql::Timestamp{day} + hours{12} && t < sql::Timestamp{day} + hours{14}) continue;
      models::RendezVous r;
      r.cabinet_id = cab;
      r.patient_id = patient;
      r.orthoptiste_id = who;
      r.date_debut = t;
      r.date_fin = t + minutes{30};
      r.motif = "Séance";
      r.statut = "confirmé";
      r.created_by = who;
      models::RendezVous::create(s, r);
    }
  }
  s.commit();
  s.execute("ANALYZE");
  s.commit();
  // A weekday a week ahead, for the day's starts.
  auto day = today + days{7};
  while (models::jour_semaine_of(sql::Timestamp{day}) >= 5) day += days{1};
  std::printf("BOOKING %lld %lld %lld %s\n", static_cast<long long>(cab), static_cast<long long>(who),
              static_cast<long long>(prestation), utils::iso_date(sql::Timestamp{day}).c_str());
  mount_page_group(app, booking_bench_module(app.db));
}

}  // namespace

int main(int argc, char** argv) {
  return bench::serve_benchmark("public_booking_bench", argc, argv, 8, [](App& app) { seed_booking(app); });
}
