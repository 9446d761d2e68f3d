#include "app/models/assessment_type.hpp"

#include <nlohmann/json.hpp>

#include "app/models/cabinet.hpp"
#include "app/utils/display_filters.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/model.hpp"
#include "framework/sql/schema.hpp"
#include "framework/template/text.hpp"

namespace qn::models {

using namespace qn::sql;
using nlohmann::ordered_json;

namespace {

// A legacy emoji becomes its icon-font class, anything that is not an icon-font class the default one.
ordered_json assessment_type_icon(const AssessmentType& t) { return utils::icon_class(t.icon.value_or("")); }

struct DefaultAssessmentType {
  const char* name;
  const char* technical_name;
  const char* icon;
  const char* color;
  const char* description;
  const char* ai_prompt;  // none for the standard type
};

constexpr DefaultAssessmentType kOrthoptistTypes[] = {
    {"Orthoptique", "orthoptique", "fas fa-eye", "blue", "Bilan orthoptique standard",
     "Tu es un orthoptiste expérimenté. Génère un rapport de bilan orthoptique professionnel et détaillé basé sur "
     "les données ci-dessous.\n"
     "\n"
     "Le rapport doit inclure :\n"
     "- La synthèse des observations cliniques\n"
     "- L'analyse des mesures oculomotrices\n"
     "- Les conclusions diagnostiques\n"
     "- Les recommandations thérapeutiques\n"
     "\n"
     "Le ton doit être professionnel et adapté à un usage médical."},
    {"Neurovisuel", "neurovisuel", "fas fa-brain", "purple", "Bilan avec tests TVPS/MVPT",
     "Tu es un orthoptiste spécialisé en neurovision. Génère un rapport de bilan neurovisuel professionnel incluant "
     "l'analyse des tests TVPS/MVPT.\n"
     "\n"
     "Le rapport doit inclure :\n"
     "- L'évaluation des compétences visuelles perceptives\n"
     "- L'analyse des scores aux tests standardisés\n"
     "- L'interprétation des résultats par rapport aux normes\n"
     "- Les recommandations de prise en charge\n"
     "\n"
     "Le ton doit être professionnel et adapté à un usage médical et éducatif."},
    {"Basse Vision", "basse_vision", "fas fa-search", "amber", "AV logMAR, contrastes, aides",
     "Tu es un orthoptiste spécialisé en basse vision. Génère un rapport de bilan basse vision professionnel "
     "incluant les mesures d'acuité visuelle logMAR et l'évaluation des contrastes.\n"
     "\n"
     "Le rapport doit inclure :\n"
     "- Les mesures d'acuité visuelle de loin et de près\n"
     "- L'évaluation de la sensibilité aux contrastes\n"
     "- L'analyse du champ visuel fonctionnel\n"
     "- Les recommandations d'aides visuelles adaptées\n"
     "\n"
     "Le ton doit être professionnel et adapté à un usage médical."},
};

constexpr DefaultAssessmentType kStandardType{"Bilan Standard", "standard", "fas fa-clipboard", "blue",
                                    "Type de bilan par défaut à personnaliser", nullptr};

struct AssessmentTypeSql {
  const std::string select = "SELECT " + AssessmentType::fields().select_list() + " FROM assessment_types";
  const std::string for_cabinet = select + " WHERE cabinet_id = :cabinet_id AND is_active = :active";
  const std::string by_order = for_cabinet + " ORDER BY \"order\", id";
  const std::string by_id = for_cabinet + " ORDER BY id";
  const std::string by_technical_name =
      select + " WHERE cabinet_id = :cabinet_id AND technical_name = :technical_name";
};
const AssessmentTypeSql& assessment_type_statements() {
  static const AssessmentTypeSql q;
  return q;
}

}  // namespace

const Model<AssessmentType>& AssessmentType::fields() {
  static const Model<AssessmentType> m{
      "assessment_types",
      {{&AssessmentType::id, col::id()},
       {&AssessmentType::cabinet_id, col::integer("cabinet_id").not_null().refs("cabinets", OnDelete::cascade)},
       {&AssessmentType::name, col::string("name", 100).not_null()},
       {&AssessmentType::technical_name, col::string("technical_name", 50).not_null()},
       {&AssessmentType::description, col::string("description", 255)},
       field(&AssessmentType::icon, col::string("icon", 50).default_to("fas fa-clipboard")).dict_as(&assessment_type_icon),
       {&AssessmentType::color, col::string("color", 20).default_to("blue")},
       {&AssessmentType::ai_prompt, col::text("ai_prompt")},
       field(&AssessmentType::acte_type_id, col::integer("acte_type_id").indexed().refs("acte_types")).not_in_dict(),
       field(&AssessmentType::created_by, col::integer("created_by").indexed().refs("users")).not_in_dict(),
       {&AssessmentType::order, col::integer("order").default_to(0)},
       field(&AssessmentType::is_active, col::boolean("is_active").not_null().default_to(true)).not_in_dict(),
       {&AssessmentType::created_at, col::date_time("created_at")}},
      // Deactivated types keep their technical name taken.
      {{"uq_assessment_type_cabinet_tech", {"cabinet_id", "technical_name"}}},
      {{"idx_assessment_type_cabinet", {"cabinet_id"}}}};
  return m;
}

AssessmentType AssessmentType::from_row(const Row& r) { return fields().from_row(r); }

AssessmentType AssessmentType::create(Session& s, AssessmentType t) {
  if (!t.created_at) t.created_at = utc_now();
  t.id = s.insert("assessment_types", fields().insert_params(t));
  return t;
}

ordered_json AssessmentType::to_dict() const { return fields().to_dict(*this); }

std::string AssessmentType::get_ai_prompt() const {
  if (ai_prompt && !ai_prompt->empty()) return *ai_prompt;
  return "Tu es un orthoptiste expérimenté. Génère un rapport de bilan " + tmpl::utf8_lower(name) +
         " professionnel et détaillé basé sur les données ci-dessous. Le rapport doit être clair, structuré et "
         "adapté à un usage médical.";
}

std::vector<AssessmentType> AssessmentType::defaults_for_specialty(const std::string& specialty_type) {
  std::vector<const DefaultAssessmentType*> defaults;
  if (specialty_type.empty() || specialty_type == "orthoptiste")
    for (const auto& d : kOrthoptistTypes) defaults.push_back(&d);
  else
    defaults.push_back(&kStandardType);
  std::vector<AssessmentType> out;
  for (const DefaultAssessmentType* d : defaults) {
    AssessmentType t;
    t.name = d->name;
    t.technical_name = d->technical_name;
    t.icon = d->icon;
    t.color = d->color;
    t.description = d->description;
    if (d->ai_prompt) t.ai_prompt = d->ai_prompt;
    t.order = static_cast<int>(out.size());
    out.push_back(std::move(t));
  }
  return out;
}

int AssessmentType::create_defaults_for_cabinet(Session& s, const Cabinet& cabinet) {
  int added = 0;
  for (auto& t : defaults_for_specialty(cabinet.specialty_type)) {
    t.cabinet_id = cabinet.id;
    create(s, std::move(t));
    ++added;
  }
  return added;
}

std::vector<AssessmentType> AssessmentType::get_for_cabinet(Session& s, std::int64_t cabinet_id, bool order_by_order) {
  const auto& q = assessment_type_statements();
  std::vector<AssessmentType> out;
  for (const auto& r : s.query(order_by_order ? q.by_order : q.by_id, {{"cabinet_id", cabinet_id}, {"active", true}}))
    out.push_back(from_row(r));
  return out;
}

std::optional<AssessmentType> AssessmentType::get_by_technical_name(Session& s, std::int64_t cabinet_id,
                                                                    const std::string& technical_name) {
  auto r = s.query_one(assessment_type_statements().by_technical_name,
                       {{"cabinet_id", cabinet_id}, {"technical_name", technical_name}});
  if (!r) return std::nullopt;
  return from_row(*r);
}

}  // namespace qn::models
