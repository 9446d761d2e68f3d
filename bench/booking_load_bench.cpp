// The public booking site behind the real server: a practice with four practitioners who offer online
// booking, open 08:00 to 20:00 every day, and a 15-minute service, for booking_load_bench.sh.
// Usage: booking_load_bench DATABASE_URL REDIS_URL|memory [THREADS=16]
// Prints "Cabinet: ID", "Practitioners: ID,ID,ID,ID" and "Prestation: ID", then serves until SIGTERM.
#include <cstdio>
#include <string>

#include "app/models/cabinet.hpp"
#include "app/models/planning.hpp"
#include "app/models/user.hpp"
#include "bench/bench_server.hpp"
#include "framework/sql/database.hpp"

int main(int argc, char** argv) {
  return qn::bench::serve_benchmark("booking_load_bench", argc, argv, 16, [](qn::App& app) {
    using namespace qn;
    auto s = app.db->session();
    models::Role::insert_roles(s);
    models::Permission::insert_permissions(s);
    const auto cabinet = models::Cabinet::create_default_cabinet(s).id;
    std::string ids;
    std::int64_t first = 0;
    for (int i = 0; i < 4; ++i) {
      const auto id = bench::bench_user(s, cabinet, "enligne" + std::to_string(i));
      s.execute("UPDATE users SET rdv_en_ligne_enabled = :yes WHERE id = :id", {{"yes", true}, {"id", id}});
      for (int day = 0; day < 7; ++day) {
        models::HoraireTravail h;
        h.cabinet_id = cabinet;
        h.orthoptiste_id = id;
        h.jour_semaine = day;
        h.heure_debut = "08:00:00";
        h.heure_fin = "20:00:00";
        h.created_by = id;
        models::HoraireTravail::create(s, h);
      }
      ids += (ids.empty() ? "" : ",") + std::to_string(id);
      if (!first) first = id;
    }
    models::Prestation p;
    p.cabinet_id = cabinet;
    p.nom = "Consultation en ligne";
    p.duree_minutes = 15;
    p.categorie = "Consultation";
    p.created_by = first;
    const auto prestation = models::Prestation::create(s, p).id;
    s.commit();
    std::printf("Cabinet: %lld\nPractitioners: %s\nPrestation: %lld\n", static_cast<long long>(cabinet), ids.c_str(),
                static_cast<long long>(prestation));
  });
}
