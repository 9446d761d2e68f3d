/*
 * Manages a practice's act types together with the rows derived from them. An assessment or
 * session type is tied to its act by id, but a bookable service is tied only by having the same
 * name in the same practice, so renaming and removing must work from the name. Creation inserts
 * the act first, then its dependants; single and bulk removal share one uncommitted step that
 * counts the remaining uses and then deletes or deactivates. The writing functions work on the
 * caller's session, and the queries take their conditions from the practice id and, for the lists,
 * the sharing filter.
 */
#include "app/comptabilite/acte_type_service.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "app/base/actor.hpp"
#include "app/models/assessment_type.hpp"
#include "app/models/comptabilite.hpp"
#include "app/models/planning.hpp"
#include "app/models/session_type.hpp"
#include "app/services/billing/comptabilite_service.hpp"
#include "app/services/catalogue/type_sync_service.hpp"
#include "app/services/data_sharing_service.hpp"
#include "app/utils/format.hpp"
#include "framework/log/logging.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/model.hpp"

namespace qn::comptabilite::actes {

using models::ActeType;
using nlohmann::ordered_json;

namespace {

namespace type_sync = services::type_sync;

// The two string members are built at run time from the model's field list, and in_cabinet is
// initialised from select, so select must stay declared first.
struct ActeTypeSql {
  const std::string select = "SELECT " + ActeType::fields().select_list("a") + " FROM acte_types a";
  const std::string in_cabinet = select + " WHERE a.id = :id AND a.cabinet_id = :cabinet_id";
  // Inside this struct the name hides the header's kNameTaken, which is the message shown to the
  // user; this one is the query.
  static constexpr const char* kNameTaken =
      "SELECT 1 FROM acte_types WHERE cabinet_id = :cabinet_id AND nom = :nom AND id <> :except";
  static constexpr const char* kServiceNamed = "SELECT 1 FROM prestations WHERE cabinet_id = :cabinet_id AND nom = :nom";
  // Everything that still names the act, its tied assessment types or a service of its name; the
  // database would refuse to delete what these rows reference.
  static constexpr const char* kUses =
      "SELECT (SELECT COUNT(*) FROM seances WHERE acte_type_id = :id) AS billed,"
      " (SELECT COUNT(*) FROM bilan_templates WHERE assessment_type_id IN"
      "   (SELECT id FROM assessment_types WHERE acte_type_id = :id)) AS templates,"
      " (SELECT COUNT(*) FROM bilans WHERE assessment_type_id IN"
      "   (SELECT id FROM assessment_types WHERE acte_type_id = :id)) AS assessments,"
      " (SELECT COUNT(*) FROM rendezvous WHERE prestation_id IN"
      "   (SELECT id FROM prestations WHERE cabinet_id = :cabinet_id AND nom = :nom)) AS appointments,"
      " (SELECT COUNT(*) FROM public_booking_requests WHERE prestation_id IN"
      "   (SELECT id FROM prestations WHERE cabinet_id = :cabinet_id AND nom = :nom)) AS requests";
  static constexpr const char* kSetActive = "UPDATE acte_types SET is_active = :on, updated_at = :now WHERE id = :id";
  // Reaches every service of that name in the practice, since no column links a service to its
  // act.
  static constexpr const char* kServicesOff =
      "UPDATE prestations SET is_active = :off, updated_at = :now WHERE cabinet_id = :cabinet_id AND nom = :nom";
  static constexpr const char* kDeleteAssessmentTypes = "DELETE FROM assessment_types WHERE acte_type_id = :id";
  static constexpr const char* kDeleteSessionTypes = "DELETE FROM session_types WHERE acte_type_id = :id";
  static constexpr const char* kDeleteServices = "DELETE FROM prestations WHERE cabinet_id = :cabinet_id AND nom = :nom";
  static constexpr const char* kDeleteActe = "DELETE FROM acte_types WHERE id = :id";
};
// Builds the statements at the first call and keeps them for the life of the process; the
// constexpr ones are used through the type without needing this instance.
const ActeTypeSql& acte_statements() {
  static const ActeTypeSql q;
  return q;
}

std::string quoted(const std::string& nom) { return "\"" + nom + "\""; }

struct Uses {
  std::int64_t billed = 0, templates = 0, assessments = 0, appointments = 0, requests = 0;
  bool any() const { return billed + templates + assessments + appointments + requests > 0; }
};

// The statement selects only scalar counts and has no FROM of its own, so it yields exactly one
// row even when nothing uses the act; that is why the result is read without testing it.
Uses uses_of(sql::Session& s, const ActeType& acte) {
  const auto r = s.query_one(ActeTypeSql::kUses, {{"id", acte.id}, {"cabinet_id", acte.cabinet_id}, {"nom", acte.nom}});
  Uses u;
  u.billed = r->get<std::int64_t>("billed");
  u.templates = r->get<std::int64_t>("templates");
  u.assessments = r->get<std::int64_t>("assessments");
  u.appointments = r->get<std::int64_t>("appointments");
  u.requests = r->get<std::int64_t>("requests");
  return u;
}

// Joins the non-zero counts as a French list, with commas and a final "et". With billed 2,
// templates 1 and assessments 3 it gives "2 séance(s), 1 template(s) et 3 bilan(s)"; with no count
// above zero it gives an empty text.
std::string reason(const Uses& u) {
  std::vector<std::string> parts;
  if (u.billed) parts.push_back(std::to_string(u.billed) + " séance(s)");
  if (u.templates) parts.push_back(std::to_string(u.templates) + " template(s)");
  if (u.assessments) parts.push_back(std::to_string(u.assessments) + " bilan(s)");
  if (u.appointments) parts.push_back(std::to_string(u.appointments) + " rendez-vous");
  if (u.requests) parts.push_back(std::to_string(u.requests) + " demande(s) de rendez-vous");
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += i + 1 == parts.size() ? " et " : ", ";
    out += parts[i];
  }
  return out;
}

// Deactivation or deletion without committing; answers whether the act was deleted, and the reason of a
// deactivation.
bool remove_uncommitted(sql::Session& s, const ActeType& acte, std::string& why) {
  const auto uses = uses_of(s, acte);
  const auto now = sql::utc_now();
  const sql::Params by_name{{"cabinet_id", acte.cabinet_id}, {"nom", acte.nom}};
  // One remaining use of any kind keeps the act and its dependants; the reason is filled only on
  // this path, so callers may read it only when the answer is false.
  if (uses.any()) {
    s.execute(ActeTypeSql::kSetActive, {{"on", false}, {"now", now}, {"id", acte.id}});
    s.execute(ActeTypeSql::kServicesOff, {{"off", false}, {"now", now}, {"cabinet_id", acte.cabinet_id}, {"nom", acte.nom}});
    why = reason(uses);
    return false;
  }
  // The session templates of the session types go with them (the database's cascade).
  s.execute(ActeTypeSql::kDeleteAssessmentTypes, {{"id", acte.id}});
  // Both kinds of type hold the act's id, so they are deleted before the act itself; deleting the
  // act first would leave them pointing at a missing row or be refused by the database.
  s.execute(ActeTypeSql::kDeleteSessionTypes, {{"id", acte.id}});
  s.execute(ActeTypeSql::kDeleteServices, by_name);
  s.execute(ActeTypeSql::kDeleteActe, {{"id", acte.id}});
  return true;
}

// Shared by creation and update, so it touches only what the form supplies: the practice, the
// creator and the active flag are left as they are. A missing duration becomes 30 minutes, while
// the description is copied even when absent.
void write_values(ActeType& a, const ActeValues& v) {
  a.nom = v.nom;
  a.categorie = v.categorie;
  a.tarif_ngap_ccam = v.tarif_cents;
  a.duree_minutes = v.duree_minutes.value_or(30);
  a.description = v.description;
  a.icon = v.icon.empty() ? "fas fa-clipboard" : v.icon;
  a.color = v.color.empty() ? "blue" : v.color;
}

// An empty text counts as missing, so a description submitted blank also gets the fallback.
std::string or_text(const std::optional<std::string>& value, const std::string& fallback) {
  return value && !value->empty() ? *value : fallback;
}

}  // namespace

ordered_json visible_actes(sql::Session& s, services::RedisService* cache, const services::data_sharing::Viewer& viewer,
                           bool active) {
  // The filter's condition must name the column with the alias used by the select below, and its
  // own parameters have to travel with it.
  const auto filter = services::data_sharing::owner_filter(s, cache, viewer, "a.created_by", "actes");
  sql::Params params = filter.params;
  params.push_back({"cabinet_id", viewer.cabinet_id});
  params.push_back({"on", true});
  // A null flag counts as active. The second form needs no null test: comparing null with <> is
  // not true in SQL, so such a row stays out of the deactivated list.
  const std::string state = active ? "(a.is_active IS NULL OR a.is_active = :on)" : "a.is_active <> :on";
  ordered_json out = ordered_json::array();
  for (const auto& r : s.query(acte_statements().select + " WHERE a.cabinet_id = :cabinet_id AND " + state + " AND " +
                                   filter.condition + " ORDER BY a.nom, a.id",
                               params)) {
    const auto a = ActeType::fields().from_row(r);
    ordered_json d = a.to_dict();
    d["categorie_label"] = ActeType::categorie_label(a.categorie);
    d["tarif_text"] = utils::cents_text(a.tarif_ngap_ccam);
    // From here the optional columns are overwritten with the same defaults that write_values
    // stores, so rows holding null reach the page with usable values.
    d["duree_minutes"] = a.duree_minutes.value_or(30);
    d["description"] = a.description.value_or("");
    d["icon"] = a.icon.value_or("fas fa-clipboard");
    d["color"] = a.color.value_or("blue");
    d["color_hex"] = type_sync::color_name_to_hex(a.color.value_or("blue"));
    out.push_back(std::move(d));
  }
  return out;
}

// Loads the ids the viewer may see in the practice and intersects them in memory, so the size of
// the request does not change the SQL. The answer keeps the order and the repetitions of the given
// list; an empty list returns before the sharing filter is computed.
std::vector<std::int64_t> visible_ids(sql::Session& s, services::RedisService* cache,
                                      const services::data_sharing::Viewer& viewer, const std::vector<std::int64_t>& ids) {
  if (ids.empty()) return {};
  const auto filter = services::data_sharing::owner_filter(s, cache, viewer, "created_by", "actes");
  sql::Params params = filter.params;
  params.push_back({"cabinet_id", viewer.cabinet_id});
  std::vector<std::int64_t> practice;
  for (const auto& r : s.query("SELECT id FROM acte_types WHERE cabinet_id = :cabinet_id AND " + filter.condition, params))
    practice.push_back(r.get<std::int64_t>("id"));
  // The binary search below requires sorted ids, and the query asks for no order.
  std::sort(practice.begin(), practice.end());
  std::vector<std::int64_t> out;
  for (const auto id : ids)
    if (std::binary_search(practice.begin(), practice.end(), id)) out.push_back(id);
  return out;
}

bool name_taken(sql::Session& s, std::int64_t cabinet_id, const std::string& nom, std::optional<std::int64_t> except) {
  // Without an exception, 0 is passed, which excludes nothing as long as no act has that id.
  return s.query_one(ActeTypeSql::kNameTaken, {{"cabinet_id", cabinet_id}, {"nom", nom}, {"except", except.value_or(0)}})
      .has_value();
}

// Separators are held back until the next allowed character, so none is written at the start or
// the end. "Bilan d'été" becomes "bilan_d_t": the space, the apostrophe and both bytes of each "é"
// only mark a gap, and the last gap is never written.
std::string page_technical_name(std::string_view nom) {
  std::string out;
  bool gap = false;
  for (const unsigned char c : nom) {
    const unsigned char lower = (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c - 'A' + 'a') : c;
    if ((lower >= 'a' && lower <= 'z') || (lower >= '0' && lower <= '9')) {
      if (gap && !out.empty()) out += '_';
      gap = false;
      out += static_cast<char>(lower);
    } else {
      gap = true;  // every byte of an accented letter is outside the allowed set
    }
  }
  // Only this cut can leave a "_" at the end, when it falls just after a separator, so the
  // trimming has to follow it.
  if (out.size() > kMaxSpokeTechnicalName) out.resize(kMaxSpokeTechnicalName);
  while (!out.empty() && out.back() == '_') out.pop_back();
  return out;
}

// Any code other than the two tested, including the form's default "autres", is a consultation.
std::string service_label(std::string_view categorie) {
  if (categorie == "bilan") return "Bilan";
  if (categorie == "reeducation") return "Séance";
  return "Consultation";
}

// A standard exception is logged and turned into an error message after a rollback, so the caller
// gets a Flash in that case too and the session is not left in the failed transaction.
Flash seed_defaults(sql::Session& s, std::int64_t cabinet_id, std::int64_t user_id) {
  try {
    const int added = ActeType::insert_default_actes(s, cabinet_id, user_id);
    if (added > 0) return {std::to_string(added) + " acte(s) par défaut ajoutés.", "success"};
    return {"Aucun acte ajouté: tous les actes par défaut existent déjà.", "info"};
  } catch (const std::exception& e) {
    s.rollback();
    QN_LOG_ERROR("Erreur ajout actes par défaut (cabinet_id={}): {}", cabinet_id, e.what());
    return {"Erreur lors de l\u2019ajout des actes par défaut.", "error"};
  }
}

ActeType create(sql::Session& s, const ActeValues& values, const services::Actor& actor) {
  ActeType acte;
  acte.cabinet_id = actor.cabinet_id;
  acte.created_by = actor.user_id;
  write_values(acte, values);
  // The stored act replaces the local one because its id is needed for the links written below.
  acte = ActeType::create(s, std::move(acte));

  // Different names can give the same technical name: "Bilan visuel" and "bilan-visuel" both
  // become "bilan_visuel". The second act is still created, but the existing type is left
  // untouched and keeps its link to the first.
  const std::string technical_name = page_technical_name(acte.nom);
  // An empty technical name, or one already held, makes no spoke.
  if (!technical_name.empty() && acte.categorie == "bilan" &&
      !models::AssessmentType::get_by_technical_name(s, acte.cabinet_id, technical_name)) {
    models::AssessmentType t;
    t.cabinet_id = acte.cabinet_id;
    t.name = acte.nom;
    t.technical_name = technical_name;
    t.description = or_text(acte.description, "Bilan - " + acte.nom);
    t.icon = or_text(acte.icon, "fas fa-clipboard");
    t.color = or_text(acte.color, "blue");
    t.acte_type_id = acte.id;
    t.created_by = actor.user_id;
    models::AssessmentType::create(s, std::move(t));
    QN_LOG_INFO("Type de bilan créé pour l'acte {}: {}", acte.id, technical_name);
  } else if (!technical_name.empty() && acte.categorie == "reeducation" &&
             !models::SessionType::get_by_technical_name(s, acte.cabinet_id, technical_name)) {
    models::SessionType t;
    t.cabinet_id = acte.cabinet_id;
    t.name = acte.nom;
    t.technical_name = technical_name;
    t.description = or_text(acte.description, "Séance - " + acte.nom);
    t.icon = or_text(acte.icon, "fas fa-hands-helping");
    t.color = or_text(acte.color, "blue");
    t.acte_type_id = acte.id;
    models::SessionType::create(s, std::move(t));
    QN_LOG_INFO("Type de séance créé pour l'acte {}: {}", acte.id, technical_name);
  }

  // Made for every category, unlike the types above. A service already bearing the name is kept
  // with its own price and duration, and from then on it counts as this act's service.
  if (!s.query_one(ActeTypeSql::kServiceNamed, {{"cabinet_id", acte.cabinet_id}, {"nom", acte.nom}})) {
    models::Prestation p;
    p.cabinet_id = acte.cabinet_id;
    p.nom = acte.nom;
    p.duree_minutes = acte.duree_minutes.value_or(30);
    p.montant = acte.tarif_ngap_ccam;
    p.categorie = service_label(acte.categorie);
    p.description = or_text(acte.description, "Prestation liée à l'acte : " + acte.nom);
    p.created_by = actor.user_id;
    p.couleur = type_sync::color_name_to_hex(acte.color.value_or("blue"));
    models::Prestation::create(s, std::move(p));
  }
  // The act, its type and its service become visible together through this single commit.
  s.commit();
  return acte;
}

void update(sql::Session& s, services::RedisService* cache, ActeType& acte, const ActeValues& values) {
  // Must be copied before write_values replaces the name: the synchroniser receives the former
  // name, the only trace of which service belonged to the act.
  const std::string old_name = acte.nom;
  write_values(acte, values);
  acte.updated_at = sql::utc_now();
  s.update("acte_types", acte.id, ActeType::fields().update_params(acte));
  type_sync::update_from_acte(s, acte, old_name);
  s.commit();
  // Dropped after the commit, because a request arriving between an earlier drop and the commit
  // could fill the cache again with the old values.
  services::drop_billing_caches(cache, acte.cabinet_id);
}

// The act is only read here, so its name can still be quoted in the message after its row is gone.
Flash remove(sql::Session& s, const ActeType& acte) {
  std::string why;
  const bool deleted = remove_uncommitted(s, acte, why);
  s.commit();
  if (deleted)
    return {"L'acte " + quoted(acte.nom) + " et ses types/prestations associés ont été supprimés définitivement.", "success"};
  return {"L'acte " + quoted(acte.nom) + " a été désactivé car il est lié à " + why +
              ". Il n'apparaîtra plus dans les nouveaux choix mais l'historique est conservé.",
          "warning"};
}

Flash bulk_remove(sql::Session& s, std::int64_t cabinet_id, const std::vector<std::int64_t>& ids) {
  int deleted = 0, deactivated = 0;
  for (const auto id : ids) {
    // Each act is read again within the open transaction, so an id listed twice is no longer found
    // once its act has been deleted, and it is counted once.
    const auto row = s.query_one(acte_statements().in_cabinet, {{"id", id}, {"cabinet_id", cabinet_id}});
    if (!row) continue;
    const auto acte = ActeType::fields().from_row(*row);
    std::string why;
    if (remove_uncommitted(s, acte, why)) ++deleted;
    else ++deactivated;
  }
  s.commit();
  if (deleted == 0 && deactivated == 0) return {"Aucun acte n'a été modifié.", "info"};
  // With 2 deleted and 1 deactivated, the parts are joined by " et "; a single deletion is enough
  // for the "success" category, and deactivations alone give "warning".
  std::string message;
  if (deleted) message = std::to_string(deleted) + " acte(s) supprimé(s) définitivement";
  if (deactivated)
    message += (message.empty() ? "" : " et ") + std::to_string(deactivated) +
               " acte(s) désactivé(s) (utilisés dans des séances)";
  return {message + ".", deleted ? "success" : "warning"};
}

Flash reactivate(sql::Session& s, const ActeType& acte) {
  // A null flag is treated as active, as in visible_actes, so nothing is written for such an act.
  if (acte.is_active.value_or(true)) return {"L'acte " + quoted(acte.nom) + " est déjà actif.", "info"};
  s.execute(ActeTypeSql::kSetActive, {{"on", true}, {"now", sql::utc_now()}, {"id", acte.id}});
  s.commit();
  return {"L'acte " + quoted(acte.nom) + " a été réactivé avec succès.", "success"};
}

}  // namespace qn::comptabilite::actes
