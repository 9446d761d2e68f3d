#include "app/bilans/draft_writer.hpp"

#include <nlohmann/json.hpp>

#include "app/models/assessment_type.hpp"
#include "app/models/bilan.hpp"
#include "app/models/bilan_template.hpp"
#include "app/services/audit_service.hpp"
#include "app/services/form_templates/bilan_template_service.hpp"
#include "app/services/billing/comptabilite_service.hpp"
#include "app/utils/dates.hpp"
#include "framework/log/logging.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/model.hpp"

namespace qn::bilans::draft_writer {

namespace {

using models::Bilan;

FieldRefs template_fields(sql::Session& s, std::int64_t template_id) {
  static const std::string kFieldsSql =
      "SELECT f.id, f.technical_name, f.field_type FROM bilan_template_fields f "
      "JOIN bilan_template_tabs t ON t.id = f.tab_id WHERE t.template_id = :t ORDER BY f.id";
  FieldRefs out;
  for (const auto& row : s.query(kFieldsSql, {{"t", template_id}}))
    out.emplace(row.at(1).as_string(), FieldRef{row.at(0).as_int(), row.at(2).as_string()});
  return out;
}

// The same fields in one query when the assessment's type is linked within its practice: the author's
// default template of that type is then the one get_or_create_default_template finds (the type found
// again by its technical name is this one, technical names being unique in a practice). Nothing when
// the type is not linked or no such template exists yet: the caller takes the long way, which makes it.
std::optional<FieldRefs> linked_template_fields(sql::Session& s, const Bilan& b) {
  if (!b.assessment_type_id) return std::nullopt;
  static const std::string kLinkedSql =
      "SELECT f.id, f.technical_name, f.field_type FROM bilan_templates tpl "
      "JOIN assessment_types ty ON ty.id = tpl.assessment_type_id AND ty.cabinet_id = :c AND ty.technical_name <> '' "
      "LEFT JOIN bilan_template_tabs tb ON tb.template_id = tpl.id "
      "LEFT JOIN bilan_template_fields f ON f.tab_id = tb.id "
      "WHERE tpl.id = (SELECT id FROM bilan_templates WHERE user_id = :u AND cabinet_id = :c "
      "AND assessment_type_id = :ty AND is_default = :yes ORDER BY id LIMIT 1) ORDER BY f.id";
  const auto rows = s.query(kLinkedSql, {{"c", b.cabinet_id}, {"u", b.orthophoniste_id},
                                         {"ty", *b.assessment_type_id}, {"yes", true}});
  if (rows.empty()) return std::nullopt;
  FieldRefs out;
  for (const auto& row : rows)
    if (!row.at(0).is_null()) out.emplace(row.at(1).as_string(), FieldRef{row.at(0).as_int(), row.at(2).as_string()});
  return out;
}

}  // namespace

std::optional<models::AssessmentType> find_type(sql::Session& s, std::int64_t id) {
  const auto row = s.query_one("SELECT " + models::AssessmentType::fields().select_list() +
                                   " FROM assessment_types WHERE id = :id",
                               {{"id", id}});
  if (!row) return std::nullopt;
  return models::AssessmentType::fields().from_row(*row);
}

Bilan create_draft(sql::Session& s, services::RedisService* cache, const services::Actor& actor, std::int64_t patient_id,
                   std::int64_t type_id) {
  Bilan draft;
  draft.patient_id = patient_id;
  draft.orthophoniste_id = actor.user_id;
  draft.cabinet_id = actor.cabinet_id;
  draft.assessment_type_id = type_id;
  draft.statut = "brouillon";
  draft.date_bilan = utils::local_today();
  const Bilan bilan = Bilan::create(s, std::move(draft));
  s.commit();

  try {
    if (auto seance = services::ComptabiliteService::create_seance_from_bilan(s, bilan)) {
      QN_LOG_INFO("Séance comptable {} créée pour le bilan brouillon {}", seance->id, bilan.id);
      services::drop_billing_caches(cache, actor.cabinet_id);
    } else {
      QN_LOG_WARNING("Aucun type d'acte trouvé pour créer la séance comptable du bilan brouillon {}", bilan.id);
    }
  } catch (const std::exception& e) {
    s.rollback();
    QN_LOG_ERROR("Erreur création séance comptable pour bilan brouillon {}: {}", bilan.id, e.what());
  }

  services::audit::log_bilan_access(s, actor.user_id, bilan.id, "create_draft", actor.ctx);
  return bilan;
}

FieldRefs autosave_fields(sql::Session& s, const Bilan& b) {
  // The author's template: a colleague who shares the assessment writes into the author's fields.
  if (auto linked = linked_template_fields(s, b)) return std::move(*linked);
  return template_fields(
      s, services::BilanTemplateService::get_or_create_default_template(s, b.orthophoniste_id, b.cabinet_id,
                                                                        b.type_bilan(s))
             .id);
}

sql::Timestamp autosave(sql::Session& s, const services::Actor& actor, const Bilan& b, sql::Params columns,
                        const std::vector<std::pair<std::int64_t, nlohmann::ordered_json>>& field_values) {
  // Everything is read and checked before: the transaction holds only the writes (on SQLite the write
  // lock of the whole database).
  const auto now = sql::utc_now();
  columns.emplace_back("statut", sql::Value(std::string("brouillon")));
  columns.emplace_back("date_modification", now);
  s.update("bilans", b.id, columns);
  services::BilanTemplateService::upsert_field_values(s, b.id, field_values, true);
  // log_bilan_access's row, with the practice of the signed-in user (no lookup).
  services::audit::log_action(s, actor.user_id, "bilan_autosave",
                              {.resource_type = "bilan",
                               .resource_id = b.id,
                               .details = "Accès bilan - action: autosave",
                               .cabinet_id = actor.cabinet_id},
                              actor.ctx);
  s.commit();
  return now;
}

}  // namespace qn::bilans::draft_writer
