// Times what an AI report reads and writes before its provider call: the gathering of an assessment with
// its full default template (every field filled), its patient's sessions (5, then 25: the report takes the
// 20 newest) each with custom fields, and 3 follow-up dossiers; then the prompt. The cipher stands in for
// the practice key's (no key store here). Prints median and 99th percentile in milliseconds.
//
//   ai_report_gather_bench DATABASE_URL [ROUNDS]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/models/bilan.hpp"
#include "app/models/bilan_template.hpp"
#include "app/models/cabinet.hpp"
#include "app/models/form_template.hpp"
#include "app/models/parametres_ia.hpp"
#include "app/models/patient.hpp"
#include "app/models/reeducation.hpp"
#include "app/models/secure_field_cipher.hpp"
#include "app/models/session_template.hpp"
#include "app/models/session_type.hpp"
#include "app/models/user.hpp"
#include "app/module.hpp"
#include "app/services/ai/report_data.hpp"
#include "app/services/ai/report_text.hpp"
#include "app/services/form_templates/bilan_template_service.hpp"
#include "app/services/form_templates/session_template_service.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/schema.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using Json = nlohmann::ordered_json;

// Marks a value with "b:" instead of encrypting it, so the timings carry almost no cipher cost:
// "abc" is stored as "b:abc" and read back as "abc". Text without the mark decrypts to nullopt,
// and the blind index is always empty. The key id argument is ignored.
class GatherBenchCipher final : public qn::models::SecureFieldCipher {
 public:
  std::optional<std::string> encrypt_field(std::string_view v, std::int64_t) const override {
    return "b:" + std::string(v);
  }
  std::optional<std::string> decrypt_field(std::string_view t, std::int64_t) const override {
    return t.substr(0, 2) == "b:" ? std::optional<std::string>(std::string(t.substr(2))) : std::nullopt;
  }
  std::optional<std::string> compute_blind_index(std::string_view, std::int64_t) const override { return {}; }
};

// Times each round separately and sorts the durations to read the percentiles by index: with 200
// rounds the median is ms[100] and the 99th percentile ms[198]. The size printed is the one the
// last round returned.
void measure(const char* label, int rounds, const std::function<std::size_t()>& run) {
  std::vector<double> ms;
  std::size_t size = 0;
  for (int i = 0; i < rounds; ++i) {
    // The steady clock cannot jump when the system time is adjusted in the middle of a round.
    const auto t0 = Clock::now();
    size = run();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  std::printf("%-52s median %7.3f ms   p99 %7.3f ms   (prompt %zu bytes)\n", label, ms[ms.size() / 2],
              ms[std::min(ms.size() - 1, ms.size() * 99 / 100)], size);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s DATABASE_URL [ROUNDS]\n", argv[0]);
    return 2;
  }
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 200;
  // The tables are registered before sync_schema, which has to know them to bring the database in
  // line.
  qn::register_module_tables();
  auto db = qn::sql::Database::open(argv[1]);
  auto s = db->session();
  qn::sql::sync_schema(s);
  s.commit();

  using namespace qn::models;
  Cabinet c;
  // The clock count gives the practice a new name at each run, so the same database can be used
  // again.
  c.nom = "Cabinet banc rapport IA " + std::to_string(std::chrono::system_clock::now().time_since_epoch().count());
  c = Cabinet::create(s, c);
  Role::insert_roles(s);
  User u;
  u.cabinet_id = c.id;
  u.username = "rapport_" + std::to_string(c.id);
  u.email = u.username + "@exemple.fr";
  u.first_name = "Prénom";
  u.last_name = "Nom";
  // Needs insert_roles to have run first; value() throws if the role is not found.
  u.role_id = Role::find_by_name(s, "Praticien").value().id;
  u.password_hash = "x";
  const auto user = User::create(s, u).id;
  SessionType t;
  t.cabinet_id = c.id;
  t.name = "Vision binoculaire";
  // The same technical name is used below for the default session template and for the sessions'
  // type_reeducation; change them together.
  t.technical_name = "vision_binoculaire";
  SessionType::create(s, t);
  s.commit();
  const auto session_layout =
      qn::services::SessionTemplateService::get_or_create_default_template(s, user, c.id, "vision_binoculaire");
  // Gathered once and reused for the sessions of both cases. Sections are left out, as they are
  // headings and hold no value.
  std::vector<std::int64_t> session_fields;
  for (const auto& tab : session_layout.tabs(s))
    for (const auto& f : tab.template_fields(s))
      if (f.field_type != "section") session_fields.push_back(f.id);

  const GatherBenchCipher cipher;
  // Creates one patient with an assessment, the given number of sessions and three dossiers, and
  // returns the assessment's id, then the patient's. The rows are created in that order because
  // the later ones refer to the ids of the earlier ones.
  const auto make_case = [&](const char* nom, int sessions) {
    Patient p;
    p.cabinet_id = c.id;
    p.created_by = user;
    p.nom = nom;
    p.prenom = "Léa";
    p.date_naissance = std::chrono::sys_days(std::chrono::year{2016} / 2 / 29);
    p.sexe = "F";
    p.motif_consultation = "Fatigue visuelle";
    const auto patient = Patient::create(s, p).id;
    Bilan b;
    b.cabinet_id = c.id;
    b.patient_id = patient;
    b.orthophoniste_id = user;
    b.conclusion_generale = "Conclusion";
    b = Bilan::create(s, b);
    b.set_type_bilan(s, "orthoptique");
    // Writes to the row the two type columns held by the object, before the template is looked up
    // for this assessment by its id.
    s.update("bilans", b.id, {{"assessment_type_id", b.assessment_type_id}, {"type_bilan_legacy", b.type_bilan_legacy}});
    s.commit();
    // Every field of the template filled: system fields through their custom values when the assessment
    // has no such column.
    const auto layout = qn::services::BilanTemplateService::get_template_for_bilan(s, b.id, c.id).value();
    std::map<std::int64_t, Json> values;
    for (const auto& tab : layout.tabs(s))
      for (const auto& f : tab.template_fields(s))
        if (f.field_type != "section" && f.field_type != "image") values[f.id] = "valeur de " + f.technical_name;
    qn::services::BilanTemplateService::save_field_values(s, b.id, values);
    for (int i = 0; i < sessions; ++i) {
      SeanceReeducation r;
      r.cabinet_id = c.id;
      r.patient_id = patient;
      r.created_by = user;
      // One day apart from 1 January 2025, so the sessions have distinct dates to be ordered by:
      // the 25th falls on 25 January.
      r.date_seance = std::chrono::sys_days(std::chrono::year{2025} / 1 / 1) + std::chrono::days(i);
      r.type_reeducation = "vision_binoculaire";
      r.axe_travaille = "Convergence";
      r.observations = "Observations de la séance " + std::to_string(i);
      r.duree = 30;
      // Cycles through 0 to 9, so session 12 scores 2.
      r.score = i % 10;
      // The custom values below are saved under this id, so the session has to be created first.
      const auto id = SeanceReeducation::create(s, r).id;
      s.commit();
      std::map<std::int64_t, Json> custom;
      for (auto f : session_fields) custom[f] = "saisie " + std::to_string(i);
      qn::services::SessionTemplateService::save_field_values(s, id, custom);
    }
    // Three dossiers over two protocols, with IDC repeated.
    for (const char* protocol : {"IDC", "NV", "IDC"})
      DossierOrthoptie::create_for_patient(s, cipher, patient, c.id, user, protocol);
    return std::pair{b.id, patient};
  };
  // Both cases are created before either is timed, so the two measurements run against the same
  // table contents.
  const auto few = make_case("CINQ", 5);
  const auto many = make_case("VINGTCINQ", 25);
  std::printf("%s\n", s.is_postgresql() ? "PostgreSQL" : "SQLite");

  qn::ai::GatherContext ctx;
  // The context keeps a pointer, so the cipher has to outlive the measurements; it lives until
  // main returns.
  ctx.field_cipher = &cipher;
  ctx.user_id = user;
  // A fixed date, later than every session created above, so the gathering is given the same day
  // whenever the bench runs.
  ctx.today = std::chrono::sys_days(std::chrono::year{2026} / 3 / 1);
  // Built once outside the timed part, for the same assessment type as the rows created above.
  const std::string preprompt = default_preprompt("orthoptique", std::nullopt, std::nullopt, std::nullopt);
  for (const auto& [label, ids] : {std::pair{"gather + prompt, 5 sessions, 3 dossiers", few},
                                   std::pair{"gather + prompt, 25 sessions, 3 dossiers", many}}) {
    // The assessment and the patient are loaded before the timing starts, so these two reads are
    // not counted and the rounds share the same objects.
    auto bilan = Bilan::find(s, ids.first).value();
    const auto patient = Patient::find(s, ids.second).value();
    measure(label, rounds, [&] {
      const auto gathered = qn::ai::prepare_bilan_data_with_anonymization(s, bilan, patient, true, ctx);
      const auto prompt = qn::ai::generate_bilan_prompt(gathered.data, preprompt, gathered.images);
      // Inside the timed part: the commit's cost is counted, and the next round does not continue
      // this one's transaction.
      s.commit();
      return prompt.text.size();
    });
  }
  return 0;
}
