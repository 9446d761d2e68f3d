/*
 * Maps assessment types to the table assessment_types and holds the built-in French catalogue a
 * practice can start from. The column list in fields() drives reading and the JSON form, while
 * inserting, listing and looking up are handed to the type_rows templates, which take this type as
 * a parameter. The defaults are constants compiled into the program; they become rows through
 * create_defaults_for_cabinet, in the caller's session. get_ai_prompt works on the loaded record
 * alone and needs no database.
 */
#include "app/models/assessment_type.hpp"

#include <nlohmann/json.hpp>

#include "app/models/cabinet.hpp"
#include "app/models/type_catalogue_rows.hpp"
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

// Plain pointers to string literals, so the lists below can be constexpr and their text lives as
// long as the program. ai_prompt may be null and must be tested before a std::string is made from
// it.
struct DefaultAssessmentType {
  const char* name;
  const char* technical_name;
  const char* icon;
  const char* color;
  const char* description;
  const char* ai_prompt;  // none for the standard type
};

// The technical names are the keys that Bilan::set_type_bilan searches by, and the table's unique
// constraint lets a practice hold each one once, so entries here need distinct ones. Names must
// fit the column sizes in fields(): 100 characters for the name, 50 for the technical name.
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

// Carries no instructions of its own: a type whose ai_prompt is absent gets the generic request
// that get_ai_prompt composes from its name.
constexpr DefaultAssessmentType kStandardType{"Bilan Standard", "standard", "fas fa-clipboard", "blue",
                                    "Type de bilan par défaut à personnaliser", nullptr};

}  // namespace

// The column defaults repeat the member initialisers in the header (icon, colour, order, active
// flag), so a change to one belongs in the other too. Deleting a practice takes its types with it
// through the cascade. The act type, the creator and the active flag are kept out of to_dict.
const Model<AssessmentType>& AssessmentType::fields() {
  // Built on the first call and kept until the program ends, so the returned reference stays valid
  // and later calls cost nothing.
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

// The argument is taken by value and moved on, so the caller's own object does not receive the id;
// go on with the returned one.
AssessmentType AssessmentType::create(Session& s, AssessmentType t) { return type_rows::insert(s, std::move(t)); }

ordered_json AssessmentType::to_dict() const { return fields().to_dict(*this); }

// Empty text counts like absent text, so clearing the field brings the generic request back. A
// type named "Basse Vision" without instructions asks for "un rapport de bilan basse vision
// professionnel et détaillé".
std::string AssessmentType::get_ai_prompt() const {
  if (ai_prompt && !ai_prompt->empty()) return *ai_prompt;
  return "Tu es un orthoptiste expérimenté. Génère un rapport de bilan " + tmpl::utf8_lower(name) +
         " professionnel et détaillé basé sur les données ci-dessous. Le rapport doit être clair, structuré et "
         "adapté à un usage médical.";
}

// Passes both the orthoptic list and the single standard type; the specialty decides which of them
// is turned into records.
std::vector<AssessmentType> AssessmentType::defaults_for_specialty(const std::string& specialty_type) {
  return type_rows::defaults<AssessmentType>(specialty_type, kOrthoptistTypes, kStandardType);
}

int AssessmentType::create_defaults_for_cabinet(Session& s, const Cabinet& cabinet) {
  return type_rows::create_defaults<AssessmentType>(s, cabinet);
}

std::vector<AssessmentType> AssessmentType::get_for_cabinet(Session& s, std::int64_t cabinet_id, bool order_by_order) {
  return type_rows::active_for_cabinet<AssessmentType>(s, cabinet_id, order_by_order);
}

// At most one row can match, because the practice and the technical name are unique together.
std::optional<AssessmentType> AssessmentType::get_by_technical_name(Session& s, std::int64_t cabinet_id,
                                                                    const std::string& technical_name) {
  return type_rows::by_technical_name<AssessmentType>(s, cabinet_id, technical_name);
}

}  // namespace qn::models
