// The application in the `testing` mode behind the real HTTP server, server edition (PostgreSQL given,
// sessions and caches in the Redis given), on a practice seeded here for bilan_pages_bench.sh: a
// practitioner `bench` (password "mot de passe du banc") who wrote BENCH_BILANS assessments (1,000) of
// BENCH_PATIENTS patients (300), and one assessment ("ZZ COMPLET") with the full orthoptic template and a
// value in every field it shows.
// Usage: bilan_pages_bench DATABASE_URL REDIS_URL [THREADS=64]; BENCH_TRACE_SQL=1 prints each statement run.
// Prints "Full assessment: ID", then "Listening on http://127.0.0.1:PORT", and serves until SIGTERM.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "bench/bench_server.hpp"
#include "app/app.hpp"
#include "app/constants/bilan_vocabulary.hpp"
#include "app/factory.hpp"
#include "app/models/assessment_type.hpp"
#include "app/models/bilan.hpp"
#include "app/models/bilan_template.hpp"
#include "app/models/cabinet.hpp"
#include "app/models/patient.hpp"
#include "app/models/user.hpp"
#include "app/services/form_templates/bilan_template_service.hpp"
#include "config/config.hpp"
#include "framework/http/rate_limiter.hpp"
#include "framework/http/server.hpp"
#include "framework/http/web_app.hpp"
#include "framework/log/logging.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/model.hpp"
#include "framework/sql/schema.hpp"
#include "framework/sql/statement_hook.hpp"

namespace {

using namespace qn;
using Json = nlohmann::ordered_json;

sql::Timestamp day(int y, int m, int d) {
  return sql::Timestamp{std::chrono::sys_days{std::chrono::year{y} / m / d}.time_since_epoch()};
}

std::int64_t seed(App& app, int patients, int bilans) {
  auto s = app.db->session();
  models::Role::insert_roles(s);
  models::Permission::insert_permissions(s);
  const auto cabinet = models::Cabinet::create_default_cabinet(s).id;
  const auto user = qn::bench::bench_user(s, cabinet, "bench");
  s.commit();
  const auto tmpl = services::BilanTemplateService::get_or_create_default_template(s, user, cabinet, "orthoptique");
  const auto type = models::AssessmentType::get_by_technical_name(s, cabinet, "orthoptique").value().id;

  static const char* const kNoms[] = {"MARTIN", "BERNARD", "THOMAS", "PETIT", "ROBERT", "RICHARD", "DURAND",
                                      "DUBOIS", "MOREAU", "LAURENT", "SIMON", "MICHEL", "LEFEBVRE", "LEROY"};
  static const char* const kPrenoms[] = {"Jean", "Marie", "Paul", "Claire", "Louis", "Emma", "Hugo", "Léa"};
  std::vector<std::int64_t> ids;
  for (int i = 0; i < patients; ++i) {
    models::Patient p;
    p.cabinet_id = cabinet;
    p.nom = std::string(kNoms[i % 14]) + (i >= 14 ? " " + std::to_string(i / 14) : "");
    p.prenom = kPrenoms[i % 8];
    p.date_naissance = day(2010 + i % 10, 1 + i % 12, 1 + i % 28);
    p.sexe = i % 2 ? "F" : "M";
    p.created_by = user;
    ids.push_back(models::Patient::create(s, p).id);
  }
  for (int i = 0; i < bilans; ++i) {
    models::Bilan b;
    b.cabinet_id = cabinet;
    b.patient_id = ids[static_cast<std::size_t>(i) % ids.size()];
    b.orthophoniste_id = user;
    b.assessment_type_id = type;
    b.statut = i % 3 ? "brouillon" : "valide";
    b.date_bilan = day(2024 + i % 2, 1 + i % 12, 1 + i % 28);
    b.date_creation = b.date_bilan + std::chrono::hours(i % 24);
    b.conclusion_generale = "Bilan orthoptique sans particularité, convergence à surveiller.";
    models::Bilan::create(s, b);
  }

  // The full assessment: a value in every column the template shows (a code of its list for choices)
  // and in each of the template's own fields.
  models::Patient p;
  p.cabinet_id = cabinet;
  p.nom = "ZZ COMPLET";
  p.prenom = "Bilan";
  p.date_naissance = day(2016, 5, 5);
  p.sexe = "F";
  p.created_by = user;
  models::Bilan full;
  full.cabinet_id = cabinet;
  full.patient_id = models::Patient::create(s, p).id;
  full.orthophoniste_id = user;
  full.assessment_type_id = type;
  full.date_bilan = day(2025, 6, 2);
  full.resultat_davis = 32;
  full.dem_classification = "Type I";
  full = models::Bilan::create(s, std::move(full));
  const auto table = models::Bilan::fields().table();
  sql::Params update;
  std::set<std::string> seen;
  std::map<std::int64_t, Json> values;
  for (const auto& tab : tmpl.tabs(s)) {
    for (const auto& f : tab.template_fields(s)) {
      if (f.field_type == "section" || f.field_type == "image") continue;
      const sql::Column* column = table.column(f.technical_name);
      if (!column) {
        values[f.id] = "Valeur du champ " + f.label;
        continue;
      }
      if (!seen.insert(f.technical_name).second) continue;
      const auto* vocabulary = constants::bilan_vocabulary_entry(f.technical_name);
      switch (column->type) {
        case sql::ColumnType::boolean: update.emplace_back(f.technical_name, true); break;
        case sql::ColumnType::integer: update.emplace_back(f.technical_name, 9); break;
        case sql::ColumnType::real:
        case sql::ColumnType::numeric: update.emplace_back(f.technical_name, 3.5); break;
        case sql::ColumnType::string:
        case sql::ColumnType::text:
          if (vocabulary && vocabulary->choices.size() > 1)
            update.emplace_back(f.technical_name, std::string(vocabulary->choices[1].code));
          else if (column->type == sql::ColumnType::text)
            update.emplace_back(f.technical_name, "Sans particularité, à revoir dans six mois.");
          else
            update.emplace_back(f.technical_name, std::string("10/10").substr(0, column->length ? column->length : 5));
          break;
        default: break;
      }
    }
  }
  s.update("bilans", full.id, update);
  s.commit();
  services::BilanTemplateService::save_field_values(s, full.id, values);
  return full.id;
}

}  // namespace

int main(int argc, char** argv) {
  return qn::bench::serve_benchmark("bilan_pages_bench", argc, argv, 64, [](qn::App& app) {
    const auto full = seed(app, qn::bench::env_int("BENCH_PATIENTS", 300), qn::bench::env_int("BENCH_BILANS", 1000));
    std::printf("Full assessment: %lld\n", static_cast<long long>(full));
  });
}
