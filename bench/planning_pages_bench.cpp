// The planning's read pages behind the real server on a busy practice's year (bench/busy_practice.hpp with
// 10,000 patients: eight practitioners "agenda0" to "agenda7", password "mot de passe du banc", about
// 50,000 appointments, one in six a "Bilan orthoptique"; the others open their planning to "agenda0"), for
// planning_pages_bench.sh. Usage: planning_pages_bench DATABASE_URL REDIS_URL|memory [THREADS=16]
// Prints "Practitioner: ID" and "Monday: YYYY-MM-DD" (a working Monday within the year), then serves until
// SIGTERM.
#include <chrono>
#include <cstdio>

#include "app/models/sharing.hpp"
#include "app/utils/dates.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/model.hpp"
#include "bench/bench_server.hpp"
#include "bench/busy_practice.hpp"

int main(int argc, char** argv) {
  return qn::bench::serve_benchmark("planning_pages_bench", argc, argv, 16, [](qn::App& app) {
    const auto practice = qn::bench::seed_busy_practice(app, 10000);
    auto s = app.db->session();
    for (std::size_t i = 1; i < practice.practitioners.size(); ++i) {
      qn::models::PractitionerSharingGrant g;
      g.cabinet_id = practice.cabinet_id;
      g.grantor_id = practice.practitioners[i];
      g.grantee_id = practice.practitioners[0];
      g.can_access_planning = true;
      g.view_planning = true;
      s.insert(qn::models::PractitionerSharingGrant::kTable, qn::models::PractitionerSharingGrant::fields().insert_params(g));
    }
    s.commit();
    // A Monday two weeks ahead: booked, and outside the quarters' leave of most practitioners.
    const std::chrono::sys_days today{std::chrono::floor<std::chrono::days>(qn::utils::local_today())};
    const auto monday = today + std::chrono::days{14} - std::chrono::days{(std::chrono::weekday{today}.iso_encoding() - 1)};
    std::printf("Practitioner: %lld\nMonday: %s\nAppointments: %lld\n", static_cast<long long>(practice.practitioners[0]),
                qn::utils::iso_date(qn::sql::Timestamp{monday}).c_str(), static_cast<long long>(practice.appointments));
  });
}
