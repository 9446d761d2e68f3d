/*
 * Runs a practice's catalogue of types once for two kinds, assessment types and session types:
 * listing, creating, changing, removing and reordering them. The shared steps are templates, and
 * whatever differs between the kinds (tables, wording, use counts, deletions, sync calls) comes
 * from a traits specialization chosen at compile time. A write first turns the JSON body into
 * typed values, refusing bad input by exception, then loads or creates the type, lets type_sync
 * write it, and commits before building the answer. Price and duration are not read from the type
 * itself: they come from its linked act and are merged into the JSON by the act helpers.
 */
#include "app/services/catalogue/type_catalogue.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <string>

#include "app/models/assessment_type.hpp"
#include "app/models/comptabilite.hpp"
#include "app/models/session_type.hpp"
#include "framework/http/user_error.hpp"
#include "framework/log/logging.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/model.hpp"
#include "framework/text/ascii.hpp"
#include "framework/text/utf8.hpp"

namespace qn::services::type_catalogue {

namespace {

constexpr const char* kInvalidData = "Données invalides";
constexpr const char* kTypeNotFound = "Type non trouvé";
constexpr std::size_t kMaxTypeName = 100;  // the type's name, acte_types.nom, prestations.nom

// What sets the two kinds apart; everything else is the catalogue's.
template <class Type>
struct KindRules;

// Each specialization supplies the names the templates below use: New, Change, the constants,
// uses, reactivate, create_from and update_from. One that lacks any of them fails to compile when
// the catalogue is instantiated; read_extra alone may be missing, when kReadsPrompt is false.
template <>
struct KindRules<models::AssessmentType> {
  using New = type_sync::NewAssessmentType;
  using Change = type_sync::AssessmentTypeChange;
  static constexpr const char* kTable = "assessment_types";
  static constexpr const char* kLogName = "Type de bilan";
  static constexpr const char* kDefaultIcon = "fas fa-eye";
  // Starts with a space because remove puts the count directly before it, as in "Les 3 bilan(s)
  // existant(s) sont conservés".
  static constexpr const char* kKept = " bilan(s) existant(s) sont conservés";
  // The AI report's instructions are the assessment types' own.
  static void read_extra(New& values, std::optional<std::string> ai_prompt) { values.ai_prompt = std::move(ai_prompt); }
  static void read_extra(Change& change, std::optional<std::string> ai_prompt) { change.ai_prompt = std::move(ai_prompt); }
  // Tested with `if constexpr` in new_values and change_values, so the read_extra calls are not
  // even compiled for a kind that has no such function. A plain `if` there would break the session
  // types' build.
  static constexpr bool kReadsPrompt = true;
  // The Change that create builds for a returning type holds only the members both kinds share, so
  // the prompt is put on the object here. It is overwritten even when the request gave none.
  static void reactivate(models::AssessmentType& t, const New& values) { t.ai_prompt = values.ai_prompt; }
  // The number of assessments of this type; remove deactivates the type when it is above zero and
  // deletes it otherwise.
  static std::int64_t uses(sql::Session& s, const models::AssessmentType& t) {
    return s.scalar("SELECT COUNT(*) FROM bilans WHERE assessment_type_id = :id", {{"id", t.id}})->as<std::int64_t>();
  }
  static constexpr const char* kCountTemplates = "SELECT COUNT(*) FROM bilan_templates WHERE assessment_type_id = :id";
  // The assessment template tables hold no cascade: the values, fields, tabs and templates go first.
  static constexpr const char* kDeletions[] = {
      "DELETE FROM bilan_field_values WHERE field_id IN (SELECT f.id FROM bilan_template_fields f JOIN "
      "bilan_template_tabs t ON t.id = f.tab_id JOIN bilan_templates b ON b.id = t.template_id WHERE "
      "b.assessment_type_id = :id)",
      "DELETE FROM bilan_template_fields WHERE tab_id IN (SELECT t.id FROM bilan_template_tabs t JOIN "
      "bilan_templates b ON b.id = t.template_id WHERE b.assessment_type_id = :id)",
      "DELETE FROM bilan_template_tabs WHERE template_id IN (SELECT id FROM bilan_templates WHERE "
      "assessment_type_id = :id)",
      "DELETE FROM bilan_templates WHERE assessment_type_id = :id",
      "DELETE FROM assessment_types WHERE id = :id",
  };
  static auto create_from(sql::Session& s, std::int64_t cabinet_id, std::int64_t user_id, const New& values) {
    return type_sync::create_from_assessment_type(s, cabinet_id, user_id, values);
  }
  static void update_from(sql::Session& s, models::AssessmentType& t, const Change& change) {
    type_sync::update_from_assessment_type(s, t, change);
  }
};

template <>
struct KindRules<models::SessionType> {
  using New = type_sync::NewSessionType;
  using Change = type_sync::SessionTypeChange;
  static constexpr const char* kTable = "session_types";
  static constexpr const char* kLogName = "Type de séance";
  static constexpr const char* kDefaultIcon = "fas fa-hands-helping";
  static constexpr const char* kKept = " séance(s) existante(s) sont conservées";
  static constexpr bool kReadsPrompt = false;
  // Session types have nothing of their own to bring back; the empty function lets create call it
  // for both kinds.
  static void reactivate(models::SessionType&, const New&) {}
  // Sessions name their type by its technical name, archived ones included.
  static std::int64_t uses(sql::Session& s, const models::SessionType& t) {
    // The match is on the name, not an id, so the practice is bound as well: the same technical
    // name in another practice must not count as a use here.
    return s
        .scalar("SELECT COUNT(*) FROM seances_reeducation WHERE cabinet_id = :cabinet_id AND type_reeducation = "
                ":technical_name",
                {{"cabinet_id", t.cabinet_id}, {"technical_name", t.technical_name}})
        ->as<std::int64_t>();
  }
  static constexpr const char* kCountTemplates = "SELECT COUNT(*) FROM session_templates WHERE session_type_id = :id";
  // Tabs, fields and their values go with the templates, and the templates with the type (the
  // database's cascade).
  static constexpr const char* kDeletions[] = {
      "DELETE FROM session_templates WHERE session_type_id = :id",
      "DELETE FROM session_types WHERE id = :id",
  };
  static auto create_from(sql::Session& s, std::int64_t cabinet_id, std::int64_t user_id, const New& values) {
    return type_sync::create_from_session_type(s, cabinet_id, user_id, values);
  }
  static void update_from(sql::Session& s, models::SessionType& t, const Change& change) {
    type_sync::update_from_session_type(s, t, change);
  }
};

template <class Type>
struct CatalogueSql {
  const std::string in_cabinet = "SELECT " + Type::fields().select_list() + " FROM " + KindRules<Type>::kTable +
                                 " WHERE id = :id AND cabinet_id = :cabinet_id";
  // Leaves out the type being placed, so that its own order, possibly an old one, does not push it
  // further down. "order" is quoted because it is an SQL keyword.
  const std::string highest_order = std::string("SELECT MAX(\"order\") FROM ") + KindRules<Type>::kTable +
                                    " WHERE cabinet_id = :cabinet_id AND id <> :id";
  // The practice condition matters to reorder, which passes ids straight from the request: an id
  // belonging to another practice matches no row.
  const std::string set_order = std::string("UPDATE ") + KindRules<Type>::kTable +
                                " SET \"order\" = :order WHERE id = :id AND cabinet_id = :cabinet_id";
  // Filters by id alone, so the caller must already have loaded the type through its practice, as
  // remove does with type_in_cabinet.
  const std::string set_active = std::string("UPDATE ") + KindRules<Type>::kTable + " SET is_active = :on WHERE id = :id";
  const std::string actes_of_cabinet =
      "SELECT " + models::ActeType::fields().select_list() + " FROM acte_types WHERE cabinet_id = :cabinet_id";
};
template <class Type>
const CatalogueSql<Type>& statements() {
  // Built on the first call for each kind and shared from then on; the language makes that
  // initialization safe between threads, and the texts are const afterwards.
  static const CatalogueSql<Type> q;
  return q;
}

// --- The interface's bodies ---

// The body as an object with at least one member (an empty one says nothing either).
const nlohmann::json& object_body(const nlohmann::json* body) {
  // The null test comes first because the later ones dereference the pointer. The reference
  // returned is to the caller's own body and lives no longer than it.
  if (!body || !body->is_object() || body->empty()) throw http::UserError(kInvalidData);
  return *body;
}

// A text member: nothing when absent or null.
std::optional<std::string> text_member(const nlohmann::json& body, const char* key) {
  const auto it = body.find(key);
  // An explicit null counts as absent: creation then takes its default, and a change leaves that
  // member unset. Any other value that is not text is refused.
  if (it == body.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw http::UserError(kInvalidData);
  return it->get<std::string>();
}

// A number given as such or as its text, as the page's number inputs may send it.
std::optional<double> number_member(const nlohmann::json& v) {
  if (v.is_number()) return v.get<double>();
  if (!v.is_string()) return std::nullopt;
  const auto& text = v.get_ref<const std::string&>();
  double out = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // The whole text must be consumed, so "45.5" is read while "45,5", "45 €" and an empty text give
  // nothing. from_chars also accepts "inf" and "nan", which is why finiteness is tested.
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(out)) return std::nullopt;
  return out;
}

// Tariff and duration that are no numbers fail the write before anything is written.
std::int64_t body_tarif_cents(const nlohmann::json& v) {
  const auto n = number_member(v);
  if (!n || std::fabs(*n) >= 1e8) throw http::UserError("Le tarif doit être un nombre", 500);
  // The bound above keeps the amount below 1e10 cents, well within the integer's range. Rounding
  // rather than truncating matters: 19.99 * 100 is slightly under 1999 in floating point and would
  // otherwise become 1998.
  return std::llround(*n * 100.0);
}

// Accepts a JSON number, cut towards zero (30.9 gives 30), or a text holding an integer only ("30"
// is read, "30.5" is refused because parsing stops at the point). Null, booleans and values beyond
// int's range throw `refusal`; the range test must precede the cast, which is undefined for a
// double that does not fit.
int whole_number(const nlohmann::json& v, const char* refusal) {
  std::optional<double> n;
  if (v.is_number_integer() || v.is_number_float()) n = v.get<double>();
  else if (v.is_string()) {
    const auto& text = v.get_ref<const std::string&>();
    long long i = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), i);
    if (ec == std::errc() && end == text.data() + text.size()) n = static_cast<double>(i);
  }
  if (!n || std::fabs(*n) > std::numeric_limits<int>::max()) throw http::UserError(refusal, 500);
  return static_cast<int>(std::trunc(*n));
}

int body_duration(const nlohmann::json& v) { return whole_number(v, "La durée doit être un nombre entier"); }

template <class Type>
typename KindRules<Type>::New new_values(const nlohmann::json& body) {
  using K = KindRules<Type>;
  // Needs a body already passed through object_body. A missing or null name becomes empty here and
  // is refused later by check_name. For the price and duration the defaults 0 and 30 apply only
  // when the member is absent: an explicit null reaches the number readers and is refused.
  typename K::New values;
  values.name = text_member(body, "name").value_or("");
  values.description = text_member(body, "description").value_or("");
  values.icon = text_member(body, "icon").value_or(K::kDefaultIcon);
  values.color = text_member(body, "color").value_or("blue");
  if constexpr (K::kReadsPrompt) K::read_extra(values, text_member(body, "ai_prompt"));
  values.tarif_cents = body_tarif_cents(body.value("tarif", nlohmann::json(0)));
  values.duree_minutes = body_duration(body.value("duree_minutes", nlohmann::json(30)));
  return values;
}

template <class Type>
typename KindRules<Type>::Change change_values(const nlohmann::json& body) {
  using K = KindRules<Type>;
  typename K::Change change;
  // Only members present in the body are set in the change. Unlike the other texts, a null name is
  // refused rather than ignored. The contains tests are required, since operator[] on a const JSON
  // object must not be given a missing key.
  if (body.contains("name")) {
    if (!body["name"].is_string()) throw http::UserError("Le nom est requis", 500);
    change.name = body["name"].get<std::string>();
  }
  change.description = text_member(body, "description");
  change.icon = text_member(body, "icon");
  change.color = text_member(body, "color");
  if constexpr (K::kReadsPrompt) K::read_extra(change, text_member(body, "ai_prompt"));
  if (body.contains("tarif")) change.tarif_cents = body_tarif_cents(body["tarif"]);
  if (body.contains("duree_minutes")) change.duree_minutes = body_duration(body["duree_minutes"]);
  return change;
}

// --- The rules ---

template <class Type>
Type type_in_cabinet(sql::Session& s, std::int64_t cabinet_id, std::int64_t type_id) {
  // A type of another practice gives the same "not found" as an id that does not exist.
  auto r = s.query_one(statements<Type>().in_cabinet, {{"id", type_id}, {"cabinet_id", cabinet_id}});
  if (!r) throw http::NotFound(kTypeNotFound);
  return Type::from_row(*r);
}

// Adds the price in currency units (4550 cents gives 45.5), the duration and the act's id. A
// non-null `act` requires `t.acte_type_id` to be set, since it is dereferenced; both callers look
// the act up by that id. With no act found, the id is answered null even if the type holds one.
template <class Type>
void put_act_fields(Json& doc, const Type& t, const models::ActeType* act) {
  if (act) {
    doc["tarif"] = static_cast<double>(act->tarif_ngap_ccam) / 100.0;
    doc["duree_minutes"] = act->duree_minutes.value_or(30);
    doc["acte_type_id"] = *t.acte_type_id;
  } else {
    doc["tarif"] = 0;
    doc["duree_minutes"] = 30;
    doc["acte_type_id"] = nullptr;
  }
}

// The single-type counterpart of with_act_fields, with one lookup by id instead of loading the
// practice's acts.
template <class Type>
Json one_with_act_fields(sql::Session& s, const Type& t) {
  Json doc = t.to_dict();
  std::optional<models::ActeType> act;
  if (t.acte_type_id) act = models::ActeType::find(s, *t.acte_type_id);
  put_act_fields(doc, t, act ? &*act : nullptr);
  return doc;
}

// One more than the highest order among the practice's other types, inactive ones included. A
// negative highest counts as 0, so the result is at least 1: a highest of 4 gives 5, and -3 gives
// 1.
template <class Type>
int next_order(sql::Session& s, std::int64_t cabinet_id, std::int64_t type_id) {
  const auto highest = s.scalar(statements<Type>().highest_order, {{"cabinet_id", cabinet_id}, {"id", type_id}});
  const std::int64_t h = highest ? highest->template as<std::int64_t>() : 0;
  return static_cast<int>(std::max<std::int64_t>(h, 0) + 1);
}

// Expects a name already stripped of blanks; otherwise one made only of spaces would pass the
// empty test.
void check_name(const std::string& name) {
  if (name.empty()) throw http::UserError("Le nom est requis");
  if (text::utf8_length(name) > kMaxTypeName) throw http::UserError("Le nom ne peut pas dépasser 100 caractères");
}

// The technical name a new type of that name takes, refused where the editor's addresses
// (.../tabs, .../fields) would never reach it.
std::string new_technical_name(const std::string& name) {
  // The limit below is on the derived name's size in bytes, separate from the limit check_name
  // puts on the name as typed.
  const std::string technical_name = type_sync::generate_technical_name(name);
  if (technical_name.empty()) throw http::UserError(type_sync::kTechnicalNameEmpty);
  if (technical_name == "tabs" || technical_name == "fields")
    throw http::UserError("Le nom technique \"" + technical_name + "\" est réservé, choisissez un autre nom");
  if (technical_name.size() > type_sync::kMaxTechnicalName) throw http::UserError(type_sync::kTechnicalNameTooLong);
  return technical_name;
}

}  // namespace

// Loads all the practice's acts in one query and matches them in memory, so a list of twenty types
// costs one query for the acts, not twenty. The query is skipped when there are no types. The
// output keeps the order of `types`.
template <class Type>
Json Catalogue<Type>::with_act_fields(sql::Session& s, std::int64_t cabinet_id, const std::vector<Type>& types) {
  std::map<std::int64_t, models::ActeType> actes;
  if (!types.empty())
    for (const auto& r : s.query(statements<Type>().actes_of_cabinet, {{"cabinet_id", cabinet_id}})) {
      auto a = models::ActeType::fields().from_row(r);
      actes.emplace(a.id, std::move(a));
    }
  Json out = Json::array();
  for (const auto& t : types) {
    Json doc = t.to_dict();
    const auto it = t.acte_type_id ? actes.find(*t.acte_type_id) : actes.end();
    put_act_fields(doc, t, it == actes.end() ? nullptr : &it->second);
    out.push_back(std::move(doc));
  }
  return out;
}

template <class Type>
Json Catalogue<Type>::list_active(sql::Session& s, std::int64_t cabinet_id) {
  return with_act_fields(s, cabinet_id, Type::get_for_cabinet(s, cabinet_id));
}

template <class Type>
Answer Catalogue<Type>::list(sql::Session& s, std::int64_t cabinet_id) {
  return {Json{{"success", true}, {"types", list_active(s, cabinet_id)}}};
}

// Answers the type's own members only; price and duration from the act are not added here, unlike
// in the lists.
template <class Type>
Answer Catalogue<Type>::get(sql::Session& s, std::int64_t cabinet_id, std::int64_t type_id) {
  return {Json{{"success", true}, {"type", type_in_cabinet<Type>(s, cabinet_id, type_id).to_dict()}}};
}

template <class Type>
Answer Catalogue<Type>::create(sql::Session& s, std::int64_t cabinet_id, std::int64_t user_id,
                               const nlohmann::json* body) {
  using K = KindRules<Type>;
  // Body, name and technical name are all checked before the database is touched, so a refusal at
  // this stage leaves nothing to undo.
  auto values = new_values<Type>(object_body(body));
  values.name = text::strip_blanks(values.name);
  check_name(values.name);
  const std::string technical_name = new_technical_name(values.name);

  auto existing = Type::get_by_technical_name(s, cabinet_id, technical_name);
  // An active type holding the technical name is a conflict; an inactive one is taken up again
  // below.
  if (existing && existing->is_active)
    throw http::UserError("Un type avec le nom technique \"" + technical_name + "\" existe déjà");
  if (existing) {
    // The deactivation message promises that the name can be used again: the type comes back with the
    // values given, its records and technical name kept.
    Type& t = *existing;
    // The prompt, the active flag and the order are set on the object before update_from, which
    // writes the object along with the change; set afterwards, they would not reach the database.
    // The order is computed anew, so a type that had 7 comes back at 5 when the others end at 4.
    K::reactivate(t, values);
    t.is_active = true;
    t.order = next_order<Type>(s, cabinet_id, t.id);
    typename K::Change change;
    change.name = values.name;
    change.description = values.description;
    change.icon = values.icon;
    change.color = values.color;
    change.tarif_cents = values.tarif_cents;
    change.duree_minutes = values.duree_minutes;
    K::update_from(s, t, change);
    s.commit();
    QN_LOG_INFO("{} réactivé avec sync: {} (cabinet_id={})", K::kLogName, t.name, cabinet_id);
    return {Json{{"success", true},
                 {"message", "Type réactivé avec succès"},
                 {"reactivated", true},
                 {"type", one_with_act_fields(s, t)}}};
  }
  auto [acte, t] = K::create_from(s, cabinet_id, user_id, values);
  // The place is computed once the type has its id, which next_order needs to leave it out of the
  // maximum. The order is set on the object too, because the answer is built from the object and
  // not from a fresh read of the row.
  const int order = next_order<Type>(s, cabinet_id, t.id);
  t.order = order;
  s.execute(statements<Type>().set_order, {{"order", order}, {"id", t.id}, {"cabinet_id", cabinet_id}});
  s.commit();
  QN_LOG_INFO("{} créé avec sync: {} (cabinet_id={})", K::kLogName, t.name, cabinet_id);
  return {Json{{"success", true}, {"message", "Type créé avec succès"}, {"type", one_with_act_fields(s, t)}}, 201};
}

template <class Type>
Answer Catalogue<Type>::update(sql::Session& s, std::int64_t cabinet_id, std::int64_t type_id,
                               const nlohmann::json* body) {
  using K = KindRules<Type>;
  // The type is looked up before the body is examined, so an unknown id answers "not found" even
  // with an invalid body.
  auto t = type_in_cabinet<Type>(s, cabinet_id, type_id);
  const auto& members = object_body(body);
  auto change = change_values<Type>(members);
  if (members.contains("order")) t.order = whole_number(members["order"], "L'ordre doit être un nombre entier");
  // An absent name skips the check, so a change of colour alone is accepted; a name given but
  // blank is refused.
  if (change.name) {
    change.name = text::strip_blanks(*change.name);
    check_name(*change.name);
  }
  K::update_from(s, t, change);  // writes the order with the rest
  s.commit();
  QN_LOG_INFO("{} modifié avec sync: {} (id={})", K::kLogName, t.name, t.id);
  // A type with no linked act is answered without the price and duration members, rather than with
  // their defaults.
  return {Json{{"success", true},
               {"message", "Type modifié avec succès"},
               {"type", t.acte_type_id ? one_with_act_fields(s, t) : t.to_dict()}}};
}

template <class Type>
Answer Catalogue<Type>::remove(sql::Session& s, std::int64_t cabinet_id, std::int64_t type_id) {
  using K = KindRules<Type>;
  const auto t = type_in_cabinet<Type>(s, cabinet_id, type_id);
  const auto used = K::uses(s, t);
  // Records still refer to the type, so it is only switched off and its templates stay. Creating a
  // type with the same technical name later takes create's reactivation path.
  if (used > 0) {
    s.execute(statements<Type>().set_active, {{"on", false}, {"id", t.id}});
    s.commit();
    QN_LOG_INFO("{} désactivé: {} (id={}), {} conservé(e)s", K::kLogName, t.name, t.id, used);
    return {Json{{"success", true},
                 {"message", "Type \"" + t.name + "\" désactivé. Les " + std::to_string(used) + K::kKept +
                                 ". Vous pouvez recréer un type avec ce nom."},
                 {"deactivated", true}}};
  }
  // Counted before the deletions, which would leave nothing to count; the figure goes into the log
  // and the message.
  const auto templates = s.scalar(K::kCountTemplates, {{"id", t.id}})->template as<std::int64_t>();
  // The statements run in array order, from the innermost rows to the type itself, because the
  // inner ones find their rows through the templates that later ones delete. The single commit
  // comes after the last.
  for (const char* statement : K::kDeletions) s.execute(statement, {{"id", t.id}});
  s.commit();
  QN_LOG_INFO("{} supprimé: {} (id={}), templates supprimés: {}", K::kLogName, t.name, t.id, templates);
  std::string message = "Type supprimé avec succès";
  if (templates > 0) message += " (" + std::to_string(templates) + " template(s) supprimé(s))";
  return {Json{{"success", true}, {"message", message}}};
}

template <class Type>
Answer Catalogue<Type>::reorder(sql::Session& s, std::int64_t cabinet_id, const nlohmann::json* body) {
  if (!body || !body->is_object() || !body->contains("order") || !(*body)["order"].is_array())
    throw http::UserError(kInvalidData);
  std::int64_t position = 0;
  // The position advances for every element, even one that is not an integer or matches no type of
  // the practice: [7, "x", 9] gives type 7 order 0 and type 9 order 2. An id listed twice keeps
  // its last position, and types not listed keep the order they had.
  for (const auto& id : (*body)["order"]) {
    if (id.is_number_integer())
      s.execute(statements<Type>().set_order,
                {{"order", position}, {"id", id.get<std::int64_t>()}, {"cabinet_id", cabinet_id}});
    ++position;
  }
  s.commit();
  return {Json{{"success", true}, {"message", "Ordre mis à jour"}}};
}

// The member templates are defined in this source file, so other files can link only against the
// kinds instantiated here. A further kind needs its own KindRules specialization and a line beside
// these.
template class Catalogue<models::AssessmentType>;
template class Catalogue<models::SessionType>;

}  // namespace qn::services::type_catalogue
