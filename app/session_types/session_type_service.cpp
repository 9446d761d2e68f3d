/*
 * Lists, creates, changes, removes and reorders the session types of one practice. The operations
 * that take a type identifier first load the row through a lookup that also matches the practice,
 * except the reordering, which puts the practice in its UPDATE instead. Creation and change check
 * the name, hand the linked act and service to type_sync, then commit, log and build the JSON
 * answer. Refusals are thrown before the first write, and each write path commits once at its end,
 * so an exception on the way leaves nothing committed by this code.
 */
#include "app/session_types/session_type_service.hpp"

#include <algorithm>
#include <map>

#include <nlohmann/json.hpp>

#include "app/models/comptabilite.hpp"
#include "app/models/session_type.hpp"
#include "framework/http/user_error.hpp"
#include "framework/log/logging.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/model.hpp"
#include "framework/text/ascii.hpp"
#include "framework/text/utf8.hpp"

namespace qn::session_types::types {

using models::SessionType;
using nlohmann::ordered_json;

namespace {

constexpr const char* kTypeNotFound = "Type non trouvé";
constexpr std::size_t kMaxTypeName = 100;  // session_types.name, acte_types.nom, prestations.nom

// The two strings starting with a column list are built at run time from the models' field
// descriptions, the others are constants. in_cabinet is initialised from type, so type must stay
// declared before it.
struct SessionTypeApiSql {
  const std::string type = "SELECT " + SessionType::fields().select_list() + " FROM session_types";
  const std::string in_cabinet = type + " WHERE id = :id AND cabinet_id = :cabinet_id";
  const std::string actes_of_cabinet =
      "SELECT " + models::ActeType::fields().select_list() + " FROM acte_types WHERE cabinet_id = :cabinet_id";
  static constexpr const char* kHighestOrder =
      "SELECT MAX(\"order\") FROM session_types WHERE cabinet_id = :cabinet_id AND id <> :id";
  static constexpr const char* kSetOrder =
      "UPDATE session_types SET \"order\" = :order WHERE id = :id AND cabinet_id = :cabinet_id";
  // This statement and the two deletes filter on the identifier alone; they rely on remove having
  // first loaded the type through type_in_cabinet.
  static constexpr const char* kSetActive = "UPDATE session_types SET is_active = :on WHERE id = :id";
  // Sessions refer to a type by its technical name, not its identifier, so changing a technical
  // name would detach the sessions from the count that protects the type from deletion.
  static constexpr const char* kCountSessions =
      "SELECT COUNT(*) FROM seances_reeducation WHERE cabinet_id = :cabinet_id AND type_reeducation = :technical_name";
  static constexpr const char* kCountTemplates = "SELECT COUNT(*) FROM session_templates WHERE session_type_id = :id";
  // Tabs, fields and their values go with the templates, and the templates with the type (the
  // database's cascade).
  static constexpr const char* kDeleteTemplates = "DELETE FROM session_templates WHERE session_type_id = :id";
  static constexpr const char* kDeleteType = "DELETE FROM session_types WHERE id = :id";
};
// Built on the first call and then reused, so the models' field descriptions are not needed during
// static initialisation.
const SessionTypeApiSql& type_api_statements() {
  static const SessionTypeApiSql q;
  return q;
}

// A type held by another practice gives the same NotFound as one that does not exist.
SessionType type_in_cabinet(sql::Session& s, std::int64_t cabinet_id, std::int64_t type_id) {
  auto r = s.query_one(type_api_statements().in_cabinet, {{"id", type_id}, {"cabinet_id", cabinet_id}});
  if (!r) throw http::NotFound(kTypeNotFound);
  return SessionType::from_row(*r);
}

// A non-null act requires t.acte_type_id to be set, since it is dereferenced here; both callers
// find the act through that identifier. The stored price is divided by 100: 2650 becomes 26.5. An
// act without a duration shows 30.
void put_act_fields(ordered_json& doc, const SessionType& t, const models::ActeType* act) {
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

ordered_json with_act_fields(sql::Session& s, const SessionType& t) {
  ordered_json doc = t.to_dict();
  std::optional<models::ActeType> act;
  if (t.acte_type_id) act = models::ActeType::find(s, *t.acte_type_id);
  put_act_fields(doc, t, act ? &*act : nullptr);
  return doc;
}

// Gives the place after the practice's other types, deactivated ones included. The type's own row
// is left out so that its former order does not count: others at 0, 1 and 2 give 3. A negative
// highest order is raised to 0, which gives 1.
int next_order(sql::Session& s, std::int64_t cabinet_id, std::int64_t type_id) {
  const auto highest = s.scalar(SessionTypeApiSql::kHighestOrder, {{"cabinet_id", cabinet_id}, {"id", type_id}});
  const std::int64_t h = highest ? highest->as<std::int64_t>() : 0;
  return static_cast<int>(std::max<std::int64_t>(h, 0) + 1);
}

// Callers strip the name first, so one made only of blanks is refused as empty. The length is
// counted in characters, not bytes, so accented letters do not shorten the limit.
void check_type_name(const std::string& name) {
  if (name.empty()) throw http::UserError("Le nom est requis");
  if (text::utf8_length(name) > kMaxTypeName) throw http::UserError("Le nom ne peut pas dépasser 100 caractères");
}

}  // namespace

// Indexes the practice's acts by identifier before the loop, which spares one act lookup per type.
ordered_json list_active(sql::Session& s, std::int64_t cabinet_id) {
  std::map<std::int64_t, models::ActeType> actes;
  for (const auto& r : s.query(type_api_statements().actes_of_cabinet, {{"cabinet_id", cabinet_id}})) {
    auto a = models::ActeType::fields().from_row(r);
    actes.emplace(a.id, std::move(a));
  }
  ordered_json out = ordered_json::array();
  for (const auto& t : SessionType::get_for_cabinet(s, cabinet_id)) {
    ordered_json doc = t.to_dict();
    // A type without an act, or whose act is not among the practice's, ends at actes.end() and
    // gets the default act fields.
    const auto it = t.acte_type_id ? actes.find(*t.acte_type_id) : actes.end();
    put_act_fields(doc, t, it == actes.end() ? nullptr : &it->second);
    out.push_back(std::move(doc));
  }
  return out;
}

ordered_json get(sql::Session& s, std::int64_t cabinet_id, std::int64_t type_id) {
  return type_in_cabinet(s, cabinet_id, type_id).to_dict();
}

Created create(sql::Session& s, std::int64_t cabinet_id, std::int64_t user_id, type_sync::NewSessionType values) {
  values.name = text::strip_blanks(values.name);
  check_type_name(values.name);
  const std::string technical_name = type_sync::generate_technical_name(values.name);
  if (technical_name.empty()) throw http::UserError(type_sync::kTechnicalNameEmpty);
  // The editor's addresses /api/templates/tabs and /fields would never reach a type named so.
  if (technical_name == "tabs" || technical_name == "fields")
    throw http::UserError("Le nom technique \"" + technical_name + "\" est réservé, choisissez un autre nom");
  // size() counts bytes, unlike the character count applied to the display name.
  if (technical_name.size() > type_sync::kMaxTechnicalName) throw http::UserError(type_sync::kTechnicalNameTooLong);

  Created created;
  // The lookup also returns deactivated types, which is what separates the refusal from the
  // reactivation below.
  auto existing = SessionType::get_by_technical_name(s, cabinet_id, technical_name);
  if (existing && existing->is_active)
    throw http::UserError("Un type avec le nom technique \"" + technical_name + "\" existe déjà");
  if (existing) {
    // The deactivation message promises that the name can be used again: the type comes back with the
    // values given, its sessions and technical name kept.
    SessionType& t = *existing;
    // The flag and the order are set on the object before the synchroniser call, the only write on
    // this path before the commit.
    t.is_active = true;
    t.order = next_order(s, cabinet_id, t.id);
    type_sync::update_from_session_type(s, t, {.name = values.name,
                                              .description = values.description,
                                              .icon = values.icon,
                                              .color = values.color,
                                              .tarif_cents = values.tarif_cents,
                                              .duree_minutes = values.duree_minutes});
    s.commit();
    QN_LOG_INFO("Type de séance réactivé avec sync: {} (cabinet_id={})", t.name, cabinet_id);
    // The act is read again after the synchronisation, so the answer carries the price and
    // duration now stored.
    created.type = with_act_fields(s, t);
    created.reactivated = true;
    return created;
  }
  auto [acte, t] = type_sync::create_from_session_type(s, cabinet_id, user_id, values);
  // The row already exists with its identifier, which next_order needs to leave it out; the order
  // therefore takes a separate UPDATE in the same unit of work.
  t.order = next_order(s, cabinet_id, t.id);
  s.execute(SessionTypeApiSql::kSetOrder, {{"order", *t.order}, {"id", t.id}, {"cabinet_id", cabinet_id}});
  s.commit();
  QN_LOG_INFO("Type de séance créé avec sync: {} (cabinet_id={})", t.name, cabinet_id);
  created.type = with_act_fields(s, t);
  return created;
}

ordered_json update(sql::Session& s, std::int64_t cabinet_id, std::int64_t type_id, type_sync::SessionTypeChange change,
                    std::optional<int> order) {
  auto t = type_in_cabinet(s, cabinet_id, type_id);
  // An absent name skips the checks, while a name given as blanks is refused.
  if (change.name) {
    change.name = text::strip_blanks(*change.name);
    check_type_name(*change.name);
  }
  if (order) t.order = *order;
  type_sync::update_from_session_type(s, t, change);  // writes the order with the rest
  s.commit();
  QN_LOG_INFO("Type de séance modifié avec sync: {} (id={})", t.name, t.id);
  // A type without an act is answered without the tarif, duree_minutes and acte_type_id defaults
  // that the list adds.
  return t.acte_type_id ? with_act_fields(s, t) : t.to_dict();
}

Removal remove(sql::Session& s, std::int64_t cabinet_id, std::int64_t type_id) {
  const auto t = type_in_cabinet(s, cabinet_id, type_id);
  const auto used = s.scalar(SessionTypeApiSql::kCountSessions, {{"cabinet_id", cabinet_id}, {"technical_name", t.technical_name}})
                        ->as<std::int64_t>();
  if (used > 0) {
    // The row keeps its technical name, by which create later finds and reactivates it.
    s.execute(SessionTypeApiSql::kSetActive, {{"on", false}, {"id", t.id}});
    s.commit();
    QN_LOG_INFO("Type de séance désactivé: {} (id={}), {} séance(s) conservées", t.name, t.id, used);
    return {"Type \"" + t.name + "\" désactivé. Les " + std::to_string(used) +
                " séance(s) existante(s) sont conservées. Vous pouvez recréer un type avec ce nom.",
            true};
  }
  // Counted before the delete, because the message and the log line need the number afterwards.
  const auto templates = s.scalar(SessionTypeApiSql::kCountTemplates, {{"id", t.id}})->as<std::int64_t>();
  s.execute(SessionTypeApiSql::kDeleteTemplates, {{"id", t.id}});
  s.execute(SessionTypeApiSql::kDeleteType, {{"id", t.id}});
  s.commit();
  QN_LOG_INFO("Type de séance supprimé: {} (id={}), templates supprimés: {}", t.name, t.id, templates);
  std::string message = "Type supprimé avec succès";
  if (templates > 0) message += " (" + std::to_string(templates) + " template(s) supprimé(s))";
  return {message, false};
}

// The list index is the order written: {5, none, 9} gives type 5 order 0 and type 9 order 2. An
// identifier listed twice ends with its last position, and types not listed keep their former
// order, which may then equal a new one.
void reorder(sql::Session& s, std::int64_t cabinet_id, const std::vector<std::optional<std::int64_t>>& ids) {
  for (std::size_t position = 0; position < ids.size(); ++position)
    if (ids[position])
      s.execute(SessionTypeApiSql::kSetOrder,
                {{"order", static_cast<std::int64_t>(position)}, {"id", *ids[position]}, {"cabinet_id", cabinet_id}});
  s.commit();
}

}  // namespace qn::session_types::types
