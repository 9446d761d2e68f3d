/*
 * Spreads one change over the tables acte_types, assessment_types and prestations through the
 * caller's session. Creation stores the act first, because the assessment type needs its id, and
 * the service last. An update runs from the type to its act, then to the act's other types and
 * finally to the service. Types point to their act by id, but a service is found only by name, so
 * an act's former name has to be remembered until its service has been reached. The SELECT texts
 * are built once and shared, and rows pass through the models' field lists.
 */
#include "app/parametres/type_sync_service.hpp"

#include <vector>

#include "app/models/assessment_type.hpp"
#include "app/models/comptabilite.hpp"
#include "app/models/planning.hpp"
#include "framework/log/logging.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/model.hpp"
#include "framework/text/latin_case.hpp"
#include "framework/text/utf8.hpp"

namespace qn::parametres::type_sync {

using models::ActeType;
using models::AssessmentType;
using models::Prestation;

namespace {

struct ColorPair {
  const char* name;
  const char* hex;
};
// Keep the hex values in upper case: hex_to_color_name raises its input to upper case and then
// compares exactly, so a lower-case entry would not be found.
constexpr ColorPair kColors[] = {{"blue", "#3B82F6"},  {"purple", "#8B5CF6"}, {"amber", "#F59E0B"},
                                 {"green", "#10B981"}, {"red", "#EF4444"},    {"gray", "#6B7280"}};

// Members are initialised in declaration order, so `acte` and `types` must stay above the
// statements that are built from them.
struct TypeSyncSql {
  const std::string acte = "SELECT " + ActeType::fields().select_list() + " FROM acte_types";
  // When several active acts share a name, the lowest id wins, so repeated calls settle on the
  // same row.
  const std::string active_acte_by_name =
      acte + " WHERE cabinet_id = :cabinet_id AND nom = :nom AND is_active = :on ORDER BY id LIMIT 1";
  const std::string acte_by_id = acte + " WHERE id = :id";
  const std::string active_actes = acte + " WHERE cabinet_id = :cabinet_id AND is_active = :on ORDER BY id";
  const std::string service_by_name = "SELECT " + Prestation::fields().select_list() +
                                      " FROM prestations WHERE cabinet_id = :cabinet_id AND nom = :nom AND "
                                      "is_active = :on ORDER BY id LIMIT 1";
  const std::string types = "SELECT " + AssessmentType::fields().select_list() + " FROM assessment_types";
  const std::string unlinked_types = types + " WHERE cabinet_id = :cabinet_id AND acte_type_id IS NULL ORDER BY id";
  // The edited type is left out because update_from_assessment_type has already saved it by the
  // time this runs.
  const std::string other_types_of_acte = types + " WHERE acte_type_id = :acte AND id <> :id ORDER BY id";
  const std::string acte_has_type = "SELECT id FROM assessment_types WHERE acte_type_id = :acte LIMIT 1";
};
// The static is built on the first call, which C++ makes thread-safe, so the models' field lists
// are not needed before then.
const TypeSyncSql& type_sync_statements() {
  static const TypeSyncSql q;
  return q;
}

// An inactive act of that name does not count. An empty result makes migrate_existing_types create
// a new act.
std::optional<ActeType> active_acte_named(sql::Session& s, std::int64_t cabinet_id, const std::string& nom) {
  auto r = s.query_one(type_sync_statements().active_acte_by_name, {{"cabinet_id", cabinet_id}, {"nom", nom}, {"on", true}});
  if (!r) return std::nullopt;
  return ActeType::fields().from_row(*r);
}

std::optional<Prestation> active_service_named(sql::Session& s, std::int64_t cabinet_id, const std::string& nom) {
  auto r = s.query_one(type_sync_statements().service_by_name, {{"cabinet_id", cabinet_id}, {"nom", nom}, {"on", true}});
  if (!r) return std::nullopt;
  return Prestation::fields().from_row(*r);
}

// The time is set before update_params reads the object, so the parameters are taken from the
// stamped act.
void save_acte(sql::Session& s, ActeType& a) {
  a.updated_at = sql::utc_now();
  s.update("acte_types", a.id, ActeType::fields().update_params(a));
}

void save_service(sql::Session& s, Prestation& p) {
  p.updated_at = sql::utc_now();
  s.update("prestations", p.id, Prestation::fields().update_params(p));
}

void save_type(sql::Session& s, const AssessmentType& t) {
  s.update("assessment_types", t.id, AssessmentType::fields().update_params(t));
}

// The service beside a new spoke: the active one of that name brought up to date, else a new one.
Prestation create_or_update_service(sql::Session& s, std::int64_t cabinet_id, std::int64_t user_id,
                                    const std::string& name, const std::string& label,
                                    const std::optional<std::string>& description, int duree_minutes,
                                    std::int64_t tarif_cents, const std::string& color_name) {
  // Services hold the hex value, while acts and types hold the colour name.
  const std::string hex = color_name_to_hex(color_name);
  // Reusing the active service avoids a second one of the same name. Its icon and creator stay as
  // they were.
  if (auto found = active_service_named(s, cabinet_id, name)) {
    found->duree_minutes = duree_minutes;
    found->montant = tarif_cents;
    // An absent description clears the one already stored, whereas a new service gets a generated
    // text instead.
    found->description = description;
    found->couleur = hex;
    found->categorie = label;
    save_service(s, *found);
    return *found;
  }
  Prestation p;
  p.cabinet_id = cabinet_id;
  p.nom = name;
  p.duree_minutes = duree_minutes;
  p.montant = tarif_cents;
  p.categorie = label;
  p.couleur = hex;
  // Absent and empty are treated alike: for the name "Bilan initial" either one gives "Prestation
  // liée à : Bilan initial".
  p.description = description && !description->empty() ? *description : "Prestation liée à : " + name;
  p.created_by = user_id;
  return Prestation::create(s, std::move(p));
}

// The act's service, found by the act's former name (its current one when none), follows the act.
void update_service_from_acte(sql::Session& s, const ActeType& acte, const std::optional<std::string>& old_name) {
  // After a rename the service still bears the act's former name, so a search by the new one would
  // miss it.
  const std::string search = old_name ? *old_name : acte.nom;
  auto found = active_service_named(s, acte.cabinet_id, search);
  QN_LOG_INFO("[SYNC] Acte {} : recherche de la prestation \"{}\" : {}", acte.nom, search,
              found ? "#" + std::to_string(found->id) : std::string("aucune"));
  // Finding no service is a normal outcome: none is created here, unlike in
  // create_or_update_service.
  if (!found) return;
  found->nom = acte.nom;
  // The act's duration may be absent, in which case the service gets 30 minutes.
  found->duree_minutes = acte.duree_minutes.value_or(30);
  found->montant = acte.tarif_ngap_ccam;
  found->description = acte.description;
  found->icon = acte.icon && !acte.icon->empty() ? *acte.icon : "fas fa-stethoscope";
  found->couleur = color_name_to_hex(acte.color.value_or(""));
  save_service(s, *found);
}

ActeType add_acte(sql::Session& s, std::int64_t cabinet_id, std::int64_t user_id, const std::string& nom,
                  std::int64_t tarif_cents, int duree_minutes, const std::optional<std::string>& description,
                  const std::optional<std::string>& icon, const std::optional<std::string>& color) {
  ActeType a;
  a.cabinet_id = cabinet_id;
  a.nom = nom;
  // This is the category migrate_existing_types looks for when it gives acts an assessment type,
  // so the two literals must agree.
  a.categorie = "bilan";
  a.tarif_ngap_ccam = tarif_cents;
  a.duree_minutes = duree_minutes;
  a.description = description;
  a.icon = icon;
  a.color = color;
  a.created_by = user_id;
  return ActeType::create(s, std::move(a));
}

// Absent and empty count as the same, so the migration does not replace a type's own value with an
// empty one.
bool has_text(const std::optional<std::string>& v) { return v && !v->empty(); }

}  // namespace

// The match is case-sensitive: "red" gives "#EF4444", but "Red" falls through to "#3B82F6".
std::string color_name_to_hex(std::string_view name) {
  for (const auto& c : kColors)
    if (name == c.name) return c.hex;
  return "#3B82F6";
}

// Letter case does not matter here: "#ef4444" is raised to "#EF4444" and gives "red".
std::string hex_to_color_name(std::string_view hex) {
  std::string upper(hex);
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  for (const auto& c : kColors)
    if (upper == c.hex) return c.name;
  return "blue";
}

// "Bilan d'évaluation - 2" becomes "bilan_devaluation___2": the apostrophe vanishes, and the
// blank, hyphen and blank give one "_" each, as runs are not merged.
std::string generate_technical_name(std::string_view name) {
  const std::string lower = text::latin_lower(name);
  std::string out;
  std::size_t i = 0;
  // The index moves forward inside next_code_point, and the loop relies on that to end, on the
  // `continue` path too.
  while (i < lower.size()) {
    const auto cp = text::next_code_point(lower, i);
    if (!cp) continue;  // a byte that is no UTF-8 is dropped like any other character
    const char32_t c = *cp;
    if (c == U' ' || c == U'-' || c == U'_') {
      out += '_';
    } else if ((c >= U'a' && c <= U'z') || (c >= U'0' && c <= U'9')) {
      out += static_cast<char>(c);
    } else if (c == U'é' || c == U'è' || c == U'ê' || c == U'ë') {
      out += 'e';
    } else if (c == U'à' || c == U'â' || c == U'ä') {
      out += 'a';
    } else if (c == U'î' || c == U'ï') {
      out += 'i';
    } else if (c == U'ô' || c == U'ö') {
      out += 'o';
    } else if (c == U'ù' || c == U'û' || c == U'ü') {
      out += 'u';
    } else if (c == U'ç') {
      out += 'c';
    }
  }
  return out;
}

std::pair<ActeType, AssessmentType> create_from_assessment_type(sql::Session& s, std::int64_t cabinet_id,
                                                                std::int64_t user_id, const NewAssessmentType& v) {
  const std::string technical_name = generate_technical_name(v.name);
  // The act comes first because the type's acte_type_id is taken from the id of the created act.
  ActeType acte = add_acte(s, cabinet_id, user_id, v.name, v.tarif_cents, v.duree_minutes, v.description, v.icon, v.color);
  AssessmentType t;
  t.cabinet_id = cabinet_id;
  t.name = v.name;
  t.technical_name = technical_name;
  t.description = v.description;
  t.icon = v.icon;
  t.color = v.color;
  t.ai_prompt = v.ai_prompt;
  t.acte_type_id = acte.id;
  t.order = 0;
  t = AssessmentType::create(s, std::move(t));
  create_or_update_service(s, cabinet_id, user_id, v.name, "Bilan", v.description, v.duree_minutes, v.tarif_cents,
                           v.color);
  return {std::move(acte), std::move(t)};
}

void update_from_assessment_type(sql::Session& s, AssessmentType& type, const AssessmentTypeChange& change) {
  // Absence means "leave alone", so a change can set a description to empty text but cannot turn
  // it back to null.
  if (change.name) type.name = *change.name;
  if (change.description) type.description = change.description;
  if (change.icon) type.icon = change.icon;
  if (change.color) type.color = change.color;
  if (change.ai_prompt) type.ai_prompt = change.ai_prompt;
  // Saved before the act is looked up, so the type keeps its change even when it has no act or the
  // act's row is not found.
  save_type(s, type);
  if (!type.acte_type_id) return;
  auto row = s.query_one(type_sync_statements().acte_by_id, {{"id", *type.acte_type_id}});
  if (!row) return;
  auto acte = ActeType::fields().from_row(*row);
  // Copied before the rename below, since the service is still stored under this name.
  const std::string old_name = acte.nom;
  if (change.name) acte.nom = *change.name;
  if (change.description) acte.description = change.description;
  if (change.icon) acte.icon = change.icon;
  if (change.color) acte.color = change.color;
  if (change.tarif_cents) acte.tarif_ngap_ccam = *change.tarif_cents;
  if (change.duree_minutes) acte.duree_minutes = change.duree_minutes;
  save_acte(s, acte);
  for (const auto& r : s.query(type_sync_statements().other_types_of_acte, {{"acte", acte.id}, {"id", type.id}})) {
    auto other = AssessmentType::from_row(r);
    // Only the members present in the change are copied, so a sibling type keeps its own values
    // wherever the change is silent.
    if (change.name) other.name = *change.name;
    if (change.description) other.description = change.description;
    if (change.icon) other.icon = change.icon;
    if (change.color) other.color = change.color;
    save_type(s, other);
  }
  // Comes last because it reads the updated act. The service receives the act's whole state,
  // including members this change did not touch.
  update_service_from_acte(s, acte, old_name);
  QN_LOG_INFO("[SYNC] Type de bilan {} : modification reportée sur l'acte #{}", type.id, acte.id);
}

// The first pass ties types to acts and the second gives types to acts. In this order, an act
// linked or created by the first pass already has its type and is skipped by the second.
MigrationCounts migrate_existing_types(sql::Session& s, std::int64_t cabinet_id, std::int64_t user_id) {
  MigrationCounts counts;
  const auto& q = type_sync_statements();
  for (const auto& r : s.query(q.unlinked_types, {{"cabinet_id", cabinet_id}})) {
    auto t = AssessmentType::from_row(r);
    if (auto acte = active_acte_named(s, cabinet_id, t.name)) {
      t.acte_type_id = acte->id;
      // On a name match the act's values win, but only where it has some; otherwise the type keeps
      // its own.
      if (has_text(acte->icon)) t.icon = acte->icon;
      if (has_text(acte->color)) t.color = acte->color;
      if (has_text(acte->description)) t.description = acte->description;
    } else {
      t.acte_type_id = add_acte(s, cabinet_id, user_id, t.name, 0, 30, t.description, t.icon, t.color).id;
    }
    // Both branches have set acte_type_id, so the saved row leaves the unlinked selection and a
    // later run does not meet it.
    save_type(s, t);
    ++counts.assessment_types_linked;
  }
  for (const auto& r : s.query(q.active_actes, {{"cabinet_id", cabinet_id}, {"on", true}})) {
    const auto acte = ActeType::fields().from_row(r);
    if (acte.categorie != "bilan") continue;  // their spoke is a session type
    if (s.query_one(q.acte_has_type, {{"acte", acte.id}})) continue;
    const std::string technical_name = generate_technical_name(acte.nom);
    // Different names can share a technical name: "Bilan A-B" and "Bilan A B" both give
    // "bilan_a_b". The later act then stays without a type and is not counted.
    if (AssessmentType::get_by_technical_name(s, cabinet_id, technical_name)) continue;
    AssessmentType t;
    t.cabinet_id = cabinet_id;
    t.name = acte.nom;
    t.technical_name = technical_name;
    t.description = acte.description;
    t.icon = has_text(acte.icon) ? acte.icon : std::optional<std::string>("fas fa-eye");
    t.color = has_text(acte.color) ? acte.color : std::optional<std::string>("blue");
    t.acte_type_id = acte.id;
    AssessmentType::create(s, std::move(t));
    ++counts.actes_with_new_spokes;
  }
  return counts;
}

}  // namespace qn::parametres::type_sync
