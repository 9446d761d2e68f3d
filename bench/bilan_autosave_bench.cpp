// The application in the `testing` mode behind the real HTTP server, on a practice seeded here for
// bilan_autosave_bench.sh: a practitioner `bench` (password "mot de passe du banc") with BENCH_BILANS
// assessments (50) of as many patients, the orthoptic template with ten fields of her own, and a value in
// each of those fields already (so the autosaves update rows, as they do once a form has been saved).
// Writes autosave_body.json in the working folder: the form's 60 fields as the page script sends them
// (texts, codes, yes/no boxes, numbers, dates, multiple choices, the template's own fields).
// Usage: bilan_autosave_bench DATABASE_URL REDIS_URL|memory [THREADS=64]
// BENCH_TRACE_SQL=1: every statement the server runs after the seeding goes to the standard error with
// its thread and time, to count and time what one autosave does.
// Prints "Assessments: ID,ID,...", then "Listening on http://127.0.0.1:PORT", and serves until SIGTERM.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "bench/bench_server.hpp"
#include "app/app.hpp"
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
#include "framework/sql/statement_hook.hpp"

namespace {

using namespace qn;
using Json = nlohmann::ordered_json;

sql::Timestamp day(int y, int m, int d) {
  return sql::Timestamp{std::chrono::sys_days{std::chrono::year{y} / m / d}.time_since_epoch()};
}

// The body of one autosave: 50 columns of the form and the template's ten own fields.
Json autosave_body() {
  Json body = Json::object();
  const char* texts[] = {"symptomes_visuels", "antecedents_generaux", "antecedents_familiaux", "traitement",
                         "bilan_orl", "acuite_visuelle_od_sc", "acuite_visuelle_og_sc", "acuite_visuelle_od_p",
                         "acuite_visuelle_og_p", "acuite_binoculaire", "refraction_od", "refraction_og",
                         "vision_stereoscopique_tno", "position_tete", "mobilite", "test_convergence_ppc_rdc",
                         "verre_rouge_loin", "verre_rouge_pres", "worth_loin", "worth_pres", "bagolini", "maddox",
                         "divergence_loin", "divergence_pres", "convergence_loin", "convergence_pres",
                         "facilite_vergence", "conclusion_plan_visuel", "conclusion_generale",
                         "prescripteur", "lieu"};
  for (const char* t : texts) body[t] = std::string("Observation : ") + t + ", sans particularité notable.";
  body["lieu"] = "Cabinet";
  for (const char* b : {"sous_cycloplegique", "difficultes_lecture", "difficultes_ecriture", "trouble_attentionnel",
                        "bilan_orthophonie", "bilan_psychologie"})
    body[b] = "on";
  body["duree_minutes"] = "45";
  body["poids_naissance"] = "3.2";
  body["taille_naissance"] = "49.5";
  body["apgar"] = "9";
  body["temps_ecran_heures"] = "2.5";
  body["date_bilan"] = "2025-06-02";
  body["ordonnance_date"] = "2025-05-20T08:00:00Z";
  body["accouchement"] = Json::array({"voie_basse", "", "forceps"});
  body["amenagements_scolaires"] = Json::array({"tiers_temps"});
  body["socialisation_ecole"] = R"({"",""})";
  body["communication_visuelle"] = Json::array();
  body["statut"] = "brouillon";
  body["csrf_token"] = "";
  for (int i = 0; i < 10; ++i) body["custom_champ_" + std::to_string(i)] = "Valeur saisie " + std::to_string(i);
  return body;
}

std::string seed(App& app, int count) {
  auto s = app.db->session();
  models::Role::insert_roles(s);
  models::Permission::insert_permissions(s);
  const auto cabinet = models::Cabinet::create_default_cabinet(s).id;
  const auto user = qn::bench::bench_user(s, cabinet, "bench");
  s.commit();
  const auto tmpl = services::BilanTemplateService::get_or_create_default_template(s, user, cabinet, "orthoptique");
  const auto type = models::AssessmentType::get_by_technical_name(s, cabinet, "orthoptique").value().id;
  const auto tab = tmpl.tabs(s).front();
  std::map<std::int64_t, Json> values;
  for (int i = 0; i < 10; ++i) {
    models::BilanTemplateField f;
    f.tab_id = tab.id;
    f.field_type = "text";
    f.label = "Champ " + std::to_string(i);
    f.technical_name = "champ_" + std::to_string(i);
    f.order = 900 + i;
    values[models::BilanTemplateField::create(s, f).id] = "Valeur initiale";
  }
  s.commit();

  std::string ids;
  for (int i = 0; i < count; ++i) {
    models::Patient p;
    p.cabinet_id = cabinet;
    p.nom = "PATIENT " + std::to_string(i);
    p.prenom = "Camille";
    p.date_naissance = day(2014, 1 + i % 12, 1 + i % 28);
    p.sexe = i % 2 ? "F" : "M";
    p.created_by = user;
    models::Bilan b;
    b.cabinet_id = cabinet;
    b.patient_id = models::Patient::create(s, p).id;
    b.orthophoniste_id = user;
    b.assessment_type_id = type;
    b.date_bilan = day(2025, 6, 1);
    const auto id = models::Bilan::create(s, b).id;
    s.commit();
    services::BilanTemplateService::save_field_values(s, id, values);
    ids += (ids.empty() ? "" : ",") + std::to_string(id);
  }
  return ids;
}

}  // namespace

int main(int argc, char** argv) {
  return qn::bench::serve_benchmark("bilan_autosave_bench", argc, argv, 64, [](qn::App& app) {
    const auto ids = seed(app, qn::bench::env_int("BENCH_BILANS", 50));
    std::ofstream("autosave_body.json") << autosave_body().dump();
    std::printf("Assessments: %s\n", ids.c_str());
  });
}
