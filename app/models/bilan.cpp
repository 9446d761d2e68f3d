#include "app/models/bilan.hpp"

#include "framework/sql/database.hpp"
#include "framework/sql/model.hpp"
#include "framework/sql/schema.hpp"

namespace qn::models {

using namespace qn::sql;

// `assessment_type_id` names a row of assessment_types, a table of the assessment types' module; it is
// declared without its reference so that the assessments can be created before that table exists.
const Model<Bilan>& Bilan::fields() {
  static const Model<Bilan> m{
      "bilans",
      {{&Bilan::id, col::id()},
       {&Bilan::cabinet_id, col::integer("cabinet_id").not_null().refs("cabinets")},
       {&Bilan::patient_id, col::integer("patient_id").not_null().refs("patients", OnDelete::cascade)},
       {&Bilan::orthophoniste_id, col::integer("orthophoniste_id").not_null().refs("users")},
       {&Bilan::date_creation, col::date_time("date_creation")},
       {&Bilan::date_modification, col::date_time("date_modification")},
       {&Bilan::statut, col::string("statut", 50).default_to("brouillon")},
       {&Bilan::is_visible, col::boolean("is_visible").not_null().default_to(true)},
       {&Bilan::hidden_by_archive, col::boolean("hidden_by_archive").not_null().default_to(false)},
       {&Bilan::assessment_type_id, col::integer("assessment_type_id").indexed()},
       {&Bilan::type_bilan_legacy, col::string("type_bilan_legacy", 20)},
       {&Bilan::date_bilan, col::date("date_bilan").not_null()},
       {&Bilan::prescripteur, col::string("prescripteur", 120)},
       {&Bilan::ordonnance_ref, col::string("ordonnance_ref", 80)},
       {&Bilan::ordonnance_date, col::date("ordonnance_date")},
       {&Bilan::lieu, col::string("lieu", 30)},
       {&Bilan::duree_minutes, col::integer("duree_minutes")},
       {&Bilan::conclusion_generale, col::text("conclusion_generale")},
       {&Bilan::rapport_ia_onlyoffice_json, col::text("rapport_ia_onlyoffice_json")},
       {&Bilan::rapport_ia_docx_path, col::string("rapport_ia_docx_path", 300)}},
      {},
      // The dashboard counts a practice's assessments of the month.
      {{"idx_bilan_cabinet_date_creation", {"cabinet_id", "date_creation"}}}};
  return m;
}

std::vector<Table> bilan_tables() { return {Bilan::fields().table()}; }

namespace {
struct BilanSql {
  const std::string find = "SELECT " + Bilan::fields().select_list() + " FROM bilans WHERE id = :id";
  static constexpr const char* kTypeName = "SELECT technical_name FROM assessment_types WHERE id = :id";
};
const BilanSql& bilan_statements() {
  static const BilanSql q;
  return q;
}
}  // namespace

Bilan Bilan::from_row(const Row& r) { return fields().from_row(r); }

std::optional<Bilan> Bilan::find(Session& s, std::int64_t id) {
  auto r = s.query_one(bilan_statements().find, {{"id", id}});
  if (!r) return std::nullopt;
  return from_row(*r);
}

Bilan Bilan::create(Session& s, Bilan b) {
  const auto now = utc_now();
  if (!b.date_creation) b.date_creation = now;
  if (!b.date_modification) b.date_modification = b.date_creation;
  if (b.date_bilan == Timestamp{}) b.date_bilan = std::chrono::floor<std::chrono::days>(now);
  b.id = s.insert("bilans", fields().insert_params(b));
  return b;
}

std::string Bilan::type_bilan(Session& s) const {
  // Assessment types are known once their module declares their table.
  if (assessment_type_id && TableRegistry::instance().find("assessment_types")) {
    if (auto name = s.scalar(BilanSql::kTypeName, {{"id", *assessment_type_id}}))
      if (!name->as_string().empty()) return name->as_string();
  }
  if (type_bilan_legacy && !type_bilan_legacy->empty()) return *type_bilan_legacy;
  return "orthoptique";
}

}  // namespace qn::models
