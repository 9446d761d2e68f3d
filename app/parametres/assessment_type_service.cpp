#include "app/parametres/assessment_type_service.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "app/models/assessment_type.hpp"
#include "app/models/comptabilite.hpp"
#include "app/services/data_sharing_service.hpp"
#include "framework/http/user_error.hpp"
#include "framework/log/logging.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/model.hpp"
#include "framework/text/ascii.hpp"
#include "framework/text/utf8.hpp"

namespace qn::parametres::assessment_types {

using models::AssessmentType;
using nlohmann::ordered_json;

namespace {

constexpr const char* kNotFound = "Type non trouvé";
constexpr std::size_t kMaxName = 100;           // assessment_types.name, acte_types.nom, prestations.nom
constexpr std::size_t kMaxTechnicalName = 50;  // assessment_types.technical_name

struct AssessmentTypeSettingsSql {
  const std::string type = "SELECT " + AssessmentType::fields().select_list() + " FROM assessment_types";
  const std::string in_cabinet = type + " WHERE id = :id AND cabinet_id = :cabinet_id";
  const std::string act = "SELECT " + models::ActeType::fields().select_list() + " FROM acte_types WHERE id = :id";
  const std::string highest_order =
      "SELECT MAX(\"order\") FROM assessment_types WHERE cabinet_id = :cabinet_id AND id <> :id";
  const std::string set_order = "UPDATE assessment_types SET \"order\" = :order WHERE id = :id AND cabinet_id = :cabinet_id";
  const std::string set_active = "UPDATE assessment_types SET is_active = :on WHERE id = :id";
  const std::string count_bilans = "SELECT COUNT(*) FROM bilans WHERE assessment_type_id = :id";
  const std::string count_templates = "SELECT COUNT(*) FROM bilan_templates WHERE assessment_type_id = :id";
  const std::string delete_values =
      "DELETE FROM bilan_field_values WHERE field_id IN (SELECT f.id FROM bilan_template_fields f JOIN "
      "bilan_template_tabs t ON t.id = f.tab_id JOIN bilan_templates b ON b.id = t.template_id WHERE "
      "b.assessment_type_id = :id)";
  const std::string delete_fields =
      "DELETE FROM bilan_template_fields WHERE tab_id IN (SELECT t.id FROM bilan_template_tabs t JOIN "
      "bilan_templates b ON b.id = t.template_id WHERE b.assessment_type_id = :id)";
  const std::string delete_tabs =
      "DELETE FROM bilan_template_tabs WHERE template_id IN (SELECT id FROM bilan_templates WHERE "
      "assessment_type_id = :id)";
  const std::string delete_templates = "DELETE FROM bilan_templates WHERE assessment_type_id = :id";
  const std::string delete_type = "DELETE FROM assessment_types WHERE id = :id";
};
const AssessmentTypeSettingsSql& settings_statements() {
  static const AssessmentTypeSettingsSql q;
  return q;
}

AssessmentType type_in_cabinet(sql::Session& s, std::int64_t cabinet_id, std::int64_t type_id) {
  auto r = s.query_one(settings_statements().in_cabinet, {{"id", type_id}, {"cabinet_id", cabinet_id}});
  if (!r) throw http::NotFound(kNotFound);
  return AssessmentType::from_row(*r);
}

ordered_json with_act_fields(sql::Session& s, const AssessmentType& t) {
  ordered_json doc = t.to_dict();
  std::optional<sql::Row> act;
  if (t.acte_type_id) act = s.query_one(settings_statements().act, {{"id", *t.acte_type_id}});
  if (act) {
    const auto a = models::ActeType::fields().from_row(*act);
    doc["tarif"] = static_cast<double>(a.tarif_ngap_ccam) / 100.0;
    doc["duree_minutes"] = a.duree_minutes.value_or(30);
    doc["acte_type_id"] = *t.acte_type_id;
  } else {
    doc["tarif"] = 0;
    doc["duree_minutes"] = 30;
    doc["acte_type_id"] = nullptr;
  }
  return doc;
}

int next_order(sql::Session& s, std::int64_t cabinet_id, std::int64_t type_id) {
  const auto highest = s.scalar(settings_statements().highest_order, {{"cabinet_id", cabinet_id}, {"id", type_id}});
  const std::int64_t h = highest ? highest->as<std::int64_t>() : 0;
  return static_cast<int>(std::max<std::int64_t>(h, 0) + 1);
}

void check_name_length(const std::string& name) {
  if (text::utf8_length(name) > kMaxName) throw http::UserError("Le nom ne peut pas dépasser 100 caractères");
}

}  // namespace

ordered_json settings_page_types(sql::Session& s, services::RedisService* cache, const services::data_sharing::Viewer& viewer) {
  ordered_json out = ordered_json::array();
  if (!services::data_sharing::should_filter_by_practitioner(viewer)) {
    for (const auto& t : AssessmentType::get_for_cabinet(s, viewer.cabinet_id)) out.push_back(with_act_fields(s, t));
    return out;
  }
  const auto ids = services::data_sharing::get_accessible_user_ids(s, cache, viewer, "bilans");
  std::string shown = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) shown += (i ? ", " : "") + std::to_string(ids[i]);
  shown += "]";
  QN_LOG_INFO("[TYPES_BILANS] Filtre praticien actif : accessible_ids={}", shown);
  for (const auto& t : AssessmentType::get_for_cabinet(s, viewer.cabinet_id)) {
    const bool visible = !t.created_by || std::find(ids.begin(), ids.end(), *t.created_by) != ids.end();
    if (visible) out.push_back(with_act_fields(s, t));
  }
  return out;
}

ordered_json list_active(sql::Session& s, std::int64_t cabinet_id) {
  ordered_json out = ordered_json::array();
  for (const auto& t : AssessmentType::get_for_cabinet(s, cabinet_id)) out.push_back(with_act_fields(s, t));
  return out;
}

ordered_json get(sql::Session& s, std::int64_t cabinet_id, std::int64_t type_id) {
  return type_in_cabinet(s, cabinet_id, type_id).to_dict();
}

Created create(sql::Session& s, std::int64_t cabinet_id, std::int64_t user_id, type_sync::NewAssessmentType values) {
  values.name = std::string(text::strip_blanks(values.name));
  if (values.name.empty()) throw http::UserError("Le nom est requis");
  check_name_length(values.name);
  const std::string technical_name = type_sync::generate_technical_name(values.name);
  // The editor's addresses /bilans/<type>/... would never reach a type named so.
  if (technical_name.empty())
    throw http::UserError("Le nom doit contenir au moins une lettre ou un chiffre");
  if (technical_name == "tabs" || technical_name == "fields")
    throw http::UserError("Le nom technique \"" + technical_name + "\" est réservé, choisissez un autre nom");
  if (technical_name.size() > kMaxTechnicalName)
    throw http::UserError("Le nom technique ne peut pas dépasser 50 caractères");

  Created created;
  auto existing = AssessmentType::get_by_technical_name(s, cabinet_id, technical_name);
  if (existing && existing->is_active)
    throw http::UserError("Un type avec le nom technique \"" + technical_name + "\" existe déjà");
  if (existing) {
    // The deactivation message promises that the name can be used again: the type comes back with the
    // values given, its assessments and technical name kept.
    AssessmentType& t = *existing;
    t.ai_prompt = values.ai_prompt;
    t.is_active = true;
    t.order = next_order(s, cabinet_id, t.id);
    type_sync::update_from_assessment_type(s, t, {.name = values.name,
                                                 .description = values.description,
                                                 .icon = values.icon,
                                                 .color = values.color,
                                                 .tarif_cents = values.tarif_cents,
                                                 .duree_minutes = values.duree_minutes,
                                                 .ai_prompt = {}});
    s.commit();
    QN_LOG_INFO("Type de bilan réactivé avec sync: {} (cabinet_id={})", t.name, cabinet_id);
    created.type = with_act_fields(s, t);
    created.reactivated = true;
    return created;
  }
  auto [acte, t] = type_sync::create_from_assessment_type(s, cabinet_id, user_id, values);
  t.order = next_order(s, cabinet_id, t.id);
  s.execute(settings_statements().set_order, {{"order", t.order}, {"id", t.id}, {"cabinet_id", cabinet_id}});
  s.commit();
  QN_LOG_INFO("Type de bilan créé avec sync: {} (cabinet_id={})", t.name, cabinet_id);
  created.type = with_act_fields(s, t);
  return created;
}

ordered_json update(sql::Session& s, std::int64_t cabinet_id, std::int64_t type_id, type_sync::AssessmentTypeChange change,
                    std::optional<int> order) {
  auto t = type_in_cabinet(s, cabinet_id, type_id);
  if (change.name) {
    change.name = std::string(text::strip_blanks(*change.name));
    if (change.name->empty()) throw http::UserError("Le nom est requis");
    check_name_length(*change.name);
  }
  if (order) t.order = *order;
  type_sync::update_from_assessment_type(s, t, change);  // writes the order with the rest
  s.commit();
  return t.acte_type_id ? with_act_fields(s, t) : t.to_dict();
}

Removal remove(sql::Session& s, std::int64_t cabinet_id, std::int64_t type_id) {
  const auto t = type_in_cabinet(s, cabinet_id, type_id);
  const auto& q = settings_statements();
  const auto used = s.scalar(q.count_bilans, {{"id", t.id}})->as<std::int64_t>();
  if (used > 0) {
    s.execute(q.set_active, {{"on", false}, {"id", t.id}});
    s.commit();
    return {"Type \"" + t.name + "\" désactivé. Les " + std::to_string(used) +
                " bilan(s) existant(s) sont conservés. Vous pouvez recréer un type avec ce nom.",
            true};
  }
  const auto templates = s.scalar(q.count_templates, {{"id", t.id}})->as<std::int64_t>();
  for (const auto* statement : {&q.delete_values, &q.delete_fields, &q.delete_tabs, &q.delete_templates, &q.delete_type})
    s.execute(*statement, {{"id", t.id}});
  s.commit();
  std::string message = "Type supprimé avec succès";
  if (templates > 0) message += " (" + std::to_string(templates) + " template(s) supprimé(s))";
  return {message, false};
}

void reorder(sql::Session& s, std::int64_t cabinet_id, const std::vector<std::optional<std::int64_t>>& ids) {
  for (std::size_t position = 0; position < ids.size(); ++position)
    if (ids[position])
      s.execute(settings_statements().set_order,
                {{"order", static_cast<std::int64_t>(position)}, {"id", *ids[position]}, {"cabinet_id", cabinet_id}});
  s.commit();
}

type_sync::MigrationCounts migrate(sql::Session& s, std::int64_t cabinet_id, std::int64_t user_id) {
  const auto counts = type_sync::migrate_existing_types(s, cabinet_id, user_id);
  s.commit();
  return counts;
}

}  // namespace qn::parametres::assessment_types
