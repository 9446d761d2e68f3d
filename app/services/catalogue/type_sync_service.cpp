/*
 * Keeps three kinds of rows in step: an act, the session and assessment types tied to it (its
 * spokes), and the service sold under the same name. A spoke holds its act's id, while act and
 * service find each other only by practice and name, so a rename has to carry the former name
 * along. A change can enter from any side: it is written to its own row, then to the act, then to
 * the rows around it. The create functions check the technical name before their first write.
 * Nothing here calls a commit; that is left to the caller holding the session.
 */
#include "app/services/catalogue/type_sync_service.hpp"

#include <map>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/http/user_error.hpp"
#include "framework/log/logging.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/model.hpp"
#include "framework/text/latin_case.hpp"
#include "framework/text/utf8.hpp"

namespace qn::services::type_sync {

using models::ActeType;
using models::AssessmentType;
using models::Prestation;
using models::SessionType;
using nlohmann::ordered_json;

namespace {

struct ColorPair {
  const char* name;
  const char* hex;
};
// Hex values are stored in capitals because hex_to_color_name raises only its input before
// comparing. An entry added in small letters would not be found from its hex.
constexpr ColorPair kColors[] = {{"blue", "#3B82F6"},  {"purple", "#8B5CF6"}, {"amber", "#F59E0B"},
                                 {"green", "#10B981"}, {"red", "#EF4444"},    {"gray", "#6B7280"}};

struct CategoryPair {
  const char* categorie;
  const char* label;
};
// Read in both directions, so each category and each label must stay unique. Labels are compared
// byte for byte, accent included: "Séance" matches, "Seance" does not.
constexpr CategoryPair kCategories[] = {
    {"bilan", "Bilan"}, {"reeducation", "Séance"}, {"controle", "Consultation"}, {"autres", "Autre"}};

// Members are initialised in the order they are declared, so acte, assessment_types and
// session_types must stand above the statements that are built from them. The column lists come
// from the models, which keeps each SELECT in line with what from_row reads.
struct TypeSyncSql {
  const std::string acte = "SELECT " + ActeType::fields().select_list() + " FROM acte_types";
  // Several active acts may share a name; ORDER BY id with LIMIT 1 settles on the lowest id, so
  // repeated lookups reach the same act.
  const std::string active_acte_by_name =
      acte + " WHERE cabinet_id = :cabinet_id AND nom = :nom AND is_active = :on ORDER BY id LIMIT 1";
  const std::string acte_by_id = acte + " WHERE id = :id";
  const std::string actes_of_cabinet = acte + " WHERE cabinet_id = :cabinet_id ORDER BY id";
  // Active acts that no spoke is tied to.
  const std::string actes_without_spoke =
      acte + " WHERE cabinet_id = :cabinet_id AND is_active = :on"
             " AND NOT EXISTS (SELECT 1 FROM session_types st WHERE st.acte_type_id = acte_types.id)"
             " AND NOT EXISTS (SELECT 1 FROM assessment_types at WHERE at.acte_type_id = acte_types.id) ORDER BY id";
  const std::string service_by_name = "SELECT " + Prestation::fields().select_list() +
                                      " FROM prestations WHERE cabinet_id = :cabinet_id AND nom = :nom AND "
                                      "is_active = :on ORDER BY id LIMIT 1";
  const std::string assessment_types = "SELECT " + AssessmentType::fields().select_list() + " FROM assessment_types";
  const std::string unlinked_assessment_types =
      assessment_types + " WHERE cabinet_id = :cabinet_id AND acte_type_id IS NULL ORDER BY id";
  const std::string assessment_types_of_acte = assessment_types + " WHERE acte_type_id = :acte ORDER BY id";
  const std::string assessment_types_of_cabinet = assessment_types + " WHERE cabinet_id = :cabinet_id ORDER BY id";
  const std::string session_types = "SELECT " + SessionType::fields().select_list() + " FROM session_types";
  const std::string unlinked_session_types =
      session_types + " WHERE cabinet_id = :cabinet_id AND acte_type_id IS NULL ORDER BY id";
  const std::string session_types_of_acte = session_types + " WHERE acte_type_id = :acte ORDER BY id";
  const std::string session_types_of_cabinet = session_types + " WHERE cabinet_id = :cabinet_id ORDER BY id";
  static constexpr const char* kActeBilled = "SELECT 1 FROM seances WHERE acte_type_id = :acte LIMIT 1";
  // Takes one excluded id per table, since the same number can stand for a session type and for an
  // unrelated assessment type. The caller passes the id of the spoke being deleted on its own side
  // and 0 on the other.
  static constexpr const char* kOtherSpoke =
      "SELECT 1 FROM session_types WHERE acte_type_id = :acte AND id <> :session_id"
      " UNION ALL SELECT 1 FROM assessment_types WHERE acte_type_id = :acte AND id <> :assessment_id";
  static constexpr const char* kTypeHasTemplate =
      "SELECT 1 FROM bilan_templates WHERE assessment_type_id = :id LIMIT 1";
  static constexpr const char* kUntieSessionTypes = "UPDATE session_types SET acte_type_id = NULL WHERE acte_type_id = :acte";
  static constexpr const char* kUntieAssessmentTypes =
      "UPDATE assessment_types SET acte_type_id = NULL WHERE acte_type_id = :acte";
  static constexpr const char* kDeleteSessionType = "DELETE FROM session_types WHERE id = :id";
  static constexpr const char* kDeleteAssessmentType = "DELETE FROM assessment_types WHERE id = :id";
  static constexpr const char* kDeleteActe = "DELETE FROM acte_types WHERE id = :id";
  static constexpr const char* kDeactivateActe = "UPDATE acte_types SET is_active = :off WHERE id = :id";
};
// Built on the first call and shared afterwards. Holding it in a function rather than as a global
// means the models' field lists are not needed during static initialisation.
const TypeSyncSql& type_sync_statements() {
  static const TypeSyncSql q;
  return q;
}

std::optional<ActeType> active_acte_named(sql::Session& s, std::int64_t cabinet_id, const std::string& nom) {
  auto r = s.query_one(type_sync_statements().active_acte_by_name, {{"cabinet_id", cabinet_id}, {"nom", nom}, {"on", true}});
  if (!r) return std::nullopt;
  return ActeType::fields().from_row(*r);
}

// Unlike the lookup by name, this one does not filter on is_active, so a change to a spoke still
// reaches an act that has been deactivated.
std::optional<ActeType> acte_by_id(sql::Session& s, std::int64_t id) {
  auto r = s.query_one(type_sync_statements().acte_by_id, {{"id", id}});
  if (!r) return std::nullopt;
  return ActeType::fields().from_row(*r);
}

std::optional<Prestation> active_service_named(sql::Session& s, std::int64_t cabinet_id, const std::string& nom) {
  auto r = s.query_one(type_sync_statements().service_by_name, {{"cabinet_id", cabinet_id}, {"nom", nom}, {"on", true}});
  if (!r) return std::nullopt;
  return Prestation::fields().from_row(*r);
}

// Stamps the caller's own object before writing, so the copy in memory carries the same updated_at
// as the row.
void save_acte(sql::Session& s, ActeType& a) {
  a.updated_at = sql::utc_now();
  s.update("acte_types", a.id, ActeType::fields().update_params(a));
}

void save_service(sql::Session& s, Prestation& p) {
  p.updated_at = sql::utc_now();
  s.update("prestations", p.id, Prestation::fields().update_params(p));
}

void save_assessment_type(sql::Session& s, const AssessmentType& t) {
  s.update("assessment_types", t.id, AssessmentType::fields().update_params(t));
}

// Reads the spokes into a list before the caller starts writing to that table. Deactivated types
// are included, so they follow the act's changes as well.
std::vector<SessionType> session_types_of_acte(sql::Session& s, std::int64_t acte_id) {
  std::vector<SessionType> out;
  for (const auto& r : s.query(type_sync_statements().session_types_of_acte, {{"acte", acte_id}}))
    out.push_back(SessionType::from_row(r));
  return out;
}

std::vector<AssessmentType> assessment_types_of_acte(sql::Session& s, std::int64_t acte_id) {
  std::vector<AssessmentType> out;
  for (const auto& r : s.query(type_sync_statements().assessment_types_of_acte, {{"acte", acte_id}}))
    out.push_back(AssessmentType::from_row(r));
  return out;
}

// The tariff is in whole cents: 45.50 is passed as 4550, and is divided by 100 only when it leaves
// as JSON.
ActeType add_acte(sql::Session& s, std::int64_t cabinet_id, std::int64_t user_id, const std::string& nom,
                  const std::string& categorie, std::int64_t tarif_cents, int duree_minutes,
                  const std::optional<std::string>& description, const std::optional<std::string>& icon,
                  const std::optional<std::string>& color) {
  ActeType a;
  a.cabinet_id = cabinet_id;
  a.nom = nom;
  a.categorie = categorie;
  a.tarif_ngap_ccam = tarif_cents;
  a.duree_minutes = duree_minutes;
  a.description = description;
  a.icon = icon;
  a.color = color;
  a.created_by = user_id;
  return ActeType::create(s, std::move(a));
}

// Absent and empty text count the same here, which is how the fallback texts, icons and colours
// below are chosen.
bool has_text(const std::optional<std::string>& v) { return v && !v->empty(); }

// The spoke-side fields of a change: name, description, icon and colour, where given.
struct SpokeFields {
  // The members are references, not copies: the change they are taken from, and any local value
  // among them, must outlive the SpokeFields object.
  const std::optional<std::string>& name;
  const std::optional<std::string>& description;
  const std::optional<std::string>& icon;
  const std::optional<std::string>& color;
};

// An absent field leaves the spoke's value alone, but a field given as empty text is written and
// clears it. Works for both kinds because they name these four members alike.
template <typename Spoke>
void write_spoke_fields(Spoke& t, const SpokeFields& f) {
  if (f.name) t.name = *f.name;
  if (f.description) t.description = f.description;
  if (f.icon) t.icon = f.icon;
  if (f.color) t.color = f.color;
}

// Carries a spoke's change to its act (tariff and duration too), the act's other spokes and the
// service of the act's former name.
void carry_to_acte(sql::Session& s, std::int64_t acte_id, const SpokeFields& f,
                   const std::optional<std::int64_t>& tarif_cents, const std::optional<int>& duree_minutes,
                   std::optional<std::int64_t> session_type_id, std::optional<std::int64_t> assessment_type_id) {
  // A link to an act that is gone ends the work here; the spoke itself was already saved by the
  // caller.
  auto acte = acte_by_id(s, acte_id);
  if (!acte) return;
  // Copied before the name is overwritten, because the service still bears it. Renaming "Suivi" to
  // "Suivi long" must look for the service "Suivi"; a search for the new name would miss it.
  const std::string old_name = acte->nom;
  if (f.name) acte->nom = *f.name;
  if (f.description) acte->description = f.description;
  if (f.icon) acte->icon = f.icon;
  if (f.color) acte->color = f.color;
  if (tarif_cents) acte->tarif_ngap_ccam = *tarif_cents;
  if (duree_minutes) acte->duree_minutes = duree_minutes;
  save_acte(s, *acte);
  for (auto& other : session_types_of_acte(s, acte->id)) {
    // The spoke the change came from was saved before this call, so it is passed over. Callers
    // give just one of the two ids; the other stays empty and excludes nothing.
    if (session_type_id && other.id == *session_type_id) continue;
    write_spoke_fields(other, f);
    other.save(s);
  }
  for (auto& other : assessment_types_of_acte(s, acte->id)) {
    if (assessment_type_id && other.id == *assessment_type_id) continue;
    write_spoke_fields(other, f);
    save_assessment_type(s, other);
  }
  // Runs last, with the act's new values and its former name. It copies the act's full set of
  // shared values to the service, so a change of icon alone also rewrites the service's tariff and
  // duration from the act.
  update_prestation_from_acte(s, *acte, old_name);
  QN_LOG_INFO("[SYNC] Modification reportée sur l'acte #{} ({})", acte->id, acte->nom);
}

// An act without billing sessions is deleted, else deactivated.
void retire_acte(sql::Session& s, std::int64_t acte_id, bool& deleted, bool& deactivated) {
  // One row in seances is enough to keep the act, since that row refers to it by id. In this
  // branch the spokes keep their link to the deactivated act.
  if (s.query_one(TypeSyncSql::kActeBilled, {{"acte", acte_id}})) {
    s.execute(TypeSyncSql::kDeactivateActe, {{"off", false}, {"id", acte_id}});
    deactivated = true;
  } else {
    // The links are cleared before the act is deleted, so that no type is left pointing to a row
    // that is gone.
    s.execute(TypeSyncSql::kUntieSessionTypes, {{"acte", acte_id}});
    s.execute(TypeSyncSql::kUntieAssessmentTypes, {{"acte", acte_id}});
    s.execute(TypeSyncSql::kDeleteActe, {{"id", acte_id}});
    deleted = true;
  }
}

ordered_json text_or_null(const std::optional<std::string>& v) { return v ? ordered_json(*v) : ordered_json(nullptr); }

}  // namespace

// A name outside the table, the empty one included, gives the hex of blue.
// update_prestation_from_acte relies on this when an act has no colour.
std::string color_name_to_hex(std::string_view name) {
  for (const auto& c : kColors)
    if (name == c.name) return c.hex;
  return "#3B82F6";
}

// The letters are raised first, so "#3b82f6" becomes "#3B82F6" and gives "blue". Any hex outside
// the table also gives "blue", so going from hex to name and back does not keep a custom shade.
std::string hex_to_color_name(std::string_view hex) {
  std::string upper(hex);
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  for (const auto& c : kColors)
    if (upper == c.hex) return c.name;
  return "blue";
}

// Reduces a name to a-z, 0-9 and underscores: "Bilan réflexe 2" gives "bilan_reflexe_2".
// Characters with no rule are dropped, and separators are not merged, so "A - B" gives "a___b".
// Different names can therefore share a result, as "Séance" and "Seance" do.
std::string generate_technical_name(std::string_view name) {
  const std::string lower = text::latin_lower(name);
  std::string out;
  std::size_t i = 0;
  while (i < lower.size()) {
    // next_code_point is what moves i forward; nothing else in the loop does, including on the
    // path that skips a bad byte.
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

// Compares the label exactly; an unknown or empty one falls to "autres", so a service with a free
// label still gets a category and, through it, a session type.
std::string category_for_label(std::string_view label) {
  for (const auto& c : kCategories)
    if (label == c.label) return c.categorie;
  return "autres";
}

// The category is normalised before the comparison, so a variant that ActeType recognises gets the
// same label as its plain form.
std::string label_for_category(std::string_view categorie) {
  const std::string normalized = ActeType::normalized_categorie(categorie);
  for (const auto& c : kCategories)
    if (normalized == c.categorie) return c.label;
  return "Autre";
}

bool category_has_assessment_spoke(std::string_view categorie) {
  return ActeType::normalized_categorie(categorie) == "bilan";
}

// Throws http::UserError for a name with nothing usable in it, such as "!!!", and for a result
// that is too long. The generated text is plain ASCII, so its size in bytes is also its number of
// characters. Callers run it before writing, so a refused name leaves no act without its spoke.
std::string checked_technical_name(std::string_view name) {
  std::string technical_name = generate_technical_name(name);
  if (technical_name.empty()) throw http::UserError(kTechnicalNameEmpty);
  if (technical_name.size() > kMaxTechnicalName) throw http::UserError(kTechnicalNameTooLong);
  return technical_name;
}

// An active service of that name in the practice is taken over rather than doubled: its duration,
// amount, description, colour and label are replaced, while its icon and creator stay. An absent
// description clears the old one on this path; the default text is only for a new service.
Prestation create_or_update_prestation(sql::Session& s, std::int64_t cabinet_id, std::int64_t user_id,
                                       const std::string& name, const std::string& label,
                                       const std::optional<std::string>& description, int duree_minutes,
                                       std::int64_t tarif_cents, const std::string& color_name) {
  const std::string hex = color_name_to_hex(color_name);
  if (auto found = active_service_named(s, cabinet_id, name)) {
    found->duree_minutes = duree_minutes;
    found->montant = tarif_cents;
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
  p.description = has_text(description) ? *description : "Prestation liée à : " + name;
  p.created_by = user_id;
  return Prestation::create(s, std::move(p));
}

// Pass the act's former name after a rename; without one, the service is sought under the act's
// present name. Finding no active service is not an error and changes nothing. The service's
// category label is left as it is, even if the act's category differs.
void update_prestation_from_acte(sql::Session& s, const ActeType& acte, const std::optional<std::string>& old_name) {
  const std::string search = old_name ? *old_name : acte.nom;
  auto found = active_service_named(s, acte.cabinet_id, search);
  QN_LOG_INFO("[SYNC] Acte {} : recherche de la prestation \"{}\" : {}", acte.nom, search,
              found ? "#" + std::to_string(found->id) : std::string("aucune"));
  if (!found) return;
  found->nom = acte.nom;
  // The act may have no duration, but the service needs one, so 30 minutes stands in.
  found->duree_minutes = acte.duree_minutes.value_or(30);
  found->montant = acte.tarif_ngap_ccam;
  found->description = acte.description;
  found->icon = has_text(acte.icon) ? *acte.icon : "fas fa-stethoscope";
  found->couleur = color_name_to_hex(acte.color.value_or(""));
  save_service(s, *found);
}

// The act is created first because the type needs its id, and the service comes last since it is
// tied by name alone. If the practice already has an active service of that name, it is updated
// instead of a second one being made.
std::pair<ActeType, SessionType> create_from_session_type(sql::Session& s, std::int64_t cabinet_id,
                                                          std::int64_t user_id, const NewSessionType& v) {
  const std::string technical_name = checked_technical_name(v.name);
  ActeType acte = add_acte(s, cabinet_id, user_id, v.name, "reeducation", v.tarif_cents, v.duree_minutes,
                           v.description, v.icon, v.color);
  SessionType t;
  t.cabinet_id = cabinet_id;
  t.name = v.name;
  t.technical_name = technical_name;
  t.description = v.description;
  t.icon = v.icon;
  t.color = v.color;
  t.acte_type_id = acte.id;
  t.order = 0;
  t = SessionType::create(s, std::move(t));
  create_or_update_prestation(s, cabinet_id, user_id, v.name, "Séance", v.description, v.duree_minutes,
                              v.tarif_cents, v.color);
  return {std::move(acte), std::move(t)};
}

// Same order as for a session type, with the category "bilan", the label "Bilan" and the prompt,
// which is kept on the type only because acts and services have no use for it here.
std::pair<ActeType, AssessmentType> create_from_assessment_type(sql::Session& s, std::int64_t cabinet_id,
                                                                std::int64_t user_id, const NewAssessmentType& v) {
  const std::string technical_name = checked_technical_name(v.name);
  ActeType acte =
      add_acte(s, cabinet_id, user_id, v.name, "bilan", v.tarif_cents, v.duree_minutes, v.description, v.icon, v.color);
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
  create_or_update_prestation(s, cabinet_id, user_id, v.name, "Bilan", v.description, v.duree_minutes, v.tarif_cents,
                              v.color);
  return {std::move(acte), std::move(t)};
}

// The label decides the rest: "Bilan" gives category "bilan" and an assessment type, while
// "Consultation" gives "controle" and a session type, as does a label not in the table. The
// service keeps the label and hex exactly as given; the act and the type take the colour's name.
PrestationCreation create_from_prestation(sql::Session& s, std::int64_t cabinet_id, std::int64_t user_id,
                                          const NewPrestation& v) {
  const std::string color = hex_to_color_name(v.hex_color);
  const std::string categorie = category_for_label(v.label);
  const std::string technical_name = checked_technical_name(v.name);
  ActeType acte =
      add_acte(s, cabinet_id, user_id, v.name, categorie, v.tarif_cents, v.duree_minutes, v.description, v.icon, color);
  Prestation p;
  p.cabinet_id = cabinet_id;
  p.nom = v.name;
  p.duree_minutes = v.duree_minutes;
  p.montant = v.tarif_cents;
  p.categorie = v.label;
  p.couleur = v.hex_color;
  p.description = has_text(v.description) ? *v.description : "Prestation liée à : " + v.name;
  p.created_by = user_id;
  // The act is moved into the result here, so the code below must read its id from out.acte and
  // not from acte. The service is inserted directly, without the lookup by name that
  // create_or_update_prestation makes.
  PrestationCreation out{std::move(acte), Prestation::create(s, std::move(p)), std::nullopt, std::nullopt};
  if (categorie == "bilan") {
    AssessmentType t;
    t.cabinet_id = cabinet_id;
    t.name = v.name;
    t.technical_name = technical_name;
    t.description = v.description;
    t.icon = v.icon;
    t.color = color;
    t.acte_type_id = out.acte.id;
    t.order = 0;
    out.assessment_type = AssessmentType::create(s, std::move(t));
  } else {
    SessionType t;
    t.cabinet_id = cabinet_id;
    t.name = v.name;
    t.technical_name = technical_name;
    t.description = v.description;
    t.icon = v.icon;
    t.color = color;
    t.acte_type_id = out.acte.id;
    t.order = 0;
    out.session_type = SessionType::create(s, std::move(t));
  }
  return out;
}

// Makes at most one spoke, of the kind the category calls for. The result stays empty when the
// category is not one of the four known ones, or when the practice already has a type of that kind
// with the same technical name; that type is left as it is, not tied to this act.
Spokes create_from_acte(sql::Session& s, const ActeType& acte) {
  Spokes out;
  const std::string categorie = ActeType::normalized_categorie(acte.categorie);
  const bool session_spoke = categorie == "reeducation" || categorie == "controle" || categorie == "autres";
  // Comes before the name check, so an act that gets no spoke is not refused for its name.
  if (!session_spoke && categorie != "bilan") return out;
  const std::string technical_name = checked_technical_name(acte.nom);
  if (session_spoke) {
    if (SessionType::get_by_technical_name(s, acte.cabinet_id, technical_name)) return out;
    SessionType t;
    t.cabinet_id = acte.cabinet_id;
    t.name = acte.nom;
    t.technical_name = technical_name;
    t.description = acte.description;
    t.icon = has_text(acte.icon) ? acte.icon : std::optional<std::string>("fas fa-hands-helping");
    t.color = has_text(acte.color) ? acte.color : std::optional<std::string>("blue");
    t.acte_type_id = acte.id;
    t.order = 0;
    out.session_type = SessionType::create(s, std::move(t));
    return out;
  }
  if (AssessmentType::get_by_technical_name(s, acte.cabinet_id, technical_name)) return out;
  AssessmentType t;
  t.cabinet_id = acte.cabinet_id;
  t.name = acte.nom;
  t.technical_name = technical_name;
  t.description = acte.description;
  t.icon = has_text(acte.icon) ? acte.icon : std::optional<std::string>("fas fa-eye");
  t.color = has_text(acte.color) ? acte.color : std::optional<std::string>("blue");
  t.acte_type_id = acte.id;
  t.order = 0;
  out.assessment_type = AssessmentType::create(s, std::move(t));
  return out;
}

// Expects the act's new values to be in the object already and does not save the act itself.
// Unlike write_spoke_fields, it copies absent values too: an act whose description was removed
// removes it from its spokes.
void update_from_acte(sql::Session& s, const ActeType& acte, const std::optional<std::string>& old_name) {
  for (auto& t : session_types_of_acte(s, acte.id)) {
    t.name = acte.nom;
    t.description = acte.description;
    t.icon = acte.icon;
    t.color = acte.color;
    t.save(s);
  }
  for (auto& t : assessment_types_of_acte(s, acte.id)) {
    t.name = acte.nom;
    t.description = acte.description;
    t.icon = acte.icon;
    t.color = acte.color;
    save_assessment_type(s, t);
  }
  update_prestation_from_acte(s, acte, old_name);
}

// Changes the caller's object as well as the row. Tariff and duration are not fields of the type,
// so they are carried to the act alone, and a type without an act leaves them unused.
void update_from_session_type(sql::Session& s, SessionType& type, const SessionTypeChange& change) {
  const SpokeFields f{change.name, change.description, change.icon, change.color};
  write_spoke_fields(type, f);
  type.save(s);
  if (type.acte_type_id)
    carry_to_acte(s, *type.acte_type_id, f, change.tarif_cents, change.duree_minutes, type.id, std::nullopt);
}

void update_from_assessment_type(sql::Session& s, AssessmentType& type, const AssessmentTypeChange& change) {
  const SpokeFields f{change.name, change.description, change.icon, change.color};
  write_spoke_fields(type, f);
  // Written to this type only: SpokeFields has no prompt, so other assessment types of the same
  // act keep theirs.
  if (change.ai_prompt) type.ai_prompt = change.ai_prompt;
  save_assessment_type(s, type);
  if (type.acte_type_id)
    carry_to_acte(s, *type.acte_type_id, f, change.tarif_cents, change.duree_minutes, std::nullopt, type.id);
}

void update_from_prestation(sql::Session& s, Prestation& prestation, const PrestationChange& change) {
  // The act has to be found before the service's name changes below, as the two are matched by
  // name. A caller that has already renamed the object passes the former name in old_name.
  const std::string search = change.old_name ? *change.old_name : prestation.nom;
  auto acte = active_acte_named(s, prestation.cabinet_id, search);
  QN_LOG_INFO("[SYNC] Prestation : recherche de l'acte \"{}\" : {}", search,
              acte ? "#" + std::to_string(acte->id) : std::string("aucun"));
  if (change.nom) prestation.nom = *change.nom;
  if (change.description) prestation.description = change.description;
  if (change.hex_color) prestation.couleur = *change.hex_color;
  if (change.icon) prestation.icon = *change.icon;
  if (change.montant_cents) prestation.montant = *change.montant_cents;
  if (change.duree_minutes) prestation.duree_minutes = *change.duree_minutes;
  save_service(s, prestation);
  // A service without a matching active act is a normal case: its own change is already saved, and
  // there is nothing further to reach.
  if (!acte) return;
  std::optional<std::string> color;
  // The service holds a hex, but acts and types hold a colour name, so the hex is converted once
  // for both. Without a new hex, color stays empty and their colours are kept.
  if (change.hex_color) color = hex_to_color_name(*change.hex_color);
  if (change.nom) acte->nom = *change.nom;
  if (change.description) acte->description = change.description;
  if (color) acte->color = color;
  if (change.icon) acte->icon = change.icon;
  if (change.montant_cents) acte->tarif_ngap_ccam = *change.montant_cents;
  if (change.duree_minutes) acte->duree_minutes = change.duree_minutes;
  save_acte(s, *acte);
  // Refers to the local color above, which must therefore stay alive and unchanged until both
  // loops are done.
  const SpokeFields f{change.nom, change.description, change.icon, color};
  int reached = 0;
  for (auto& t : session_types_of_acte(s, acte->id)) {
    write_spoke_fields(t, f);
    t.save(s);
    ++reached;
  }
  for (auto& t : assessment_types_of_acte(s, acte->id)) {
    write_spoke_fields(t, f);
    save_assessment_type(s, t);
    ++reached;
  }
  QN_LOG_INFO("[SYNC] Prestation #{} : acte #{} et {} type(s) mis à jour", prestation.id, acte->id, reached);
}

// The order of the three passes matters. Types without an act are tied first, so an act that gains
// a spoke this way no longer appears in the last query, which gives new spokes to acts that have
// none. A type tied by an earlier run has its acte_type_id set and is not picked up again.
MigrationCounts migrate_existing_types(sql::Session& s, std::int64_t cabinet_id, std::int64_t user_id) {
  MigrationCounts counts;
  const auto& q = type_sync_statements();
  // Each orphan takes the act's look where the act has one, else keeps its own.
  auto tie = [&](auto& t, const std::string& categorie) {
    // The match is on the exact name among the practice's active acts; the act's category is not
    // compared, and an existing act keeps its own.
    if (auto acte = active_acte_named(s, cabinet_id, t.name)) {
      t.acte_type_id = acte->id;
      if (has_text(acte->icon)) t.icon = acte->icon;
      if (has_text(acte->color)) t.color = acte->color;
      if (has_text(acte->description)) t.description = acte->description;
    } else {
      // A type has no price or duration of its own to hand over, so the new act starts at 0 cents
      // and 30 minutes. The type's look is copied to the act and stays unchanged on the type.
      t.acte_type_id = add_acte(s, cabinet_id, user_id, t.name, categorie, 0, 30, t.description, t.icon, t.color).id;
    }
  };
  for (const auto& r : s.query(q.unlinked_session_types, {{"cabinet_id", cabinet_id}})) {
    auto t = SessionType::from_row(r);
    tie(t, "reeducation");
    t.save(s);
    ++counts.session_types_linked;
  }
  for (const auto& r : s.query(q.unlinked_assessment_types, {{"cabinet_id", cabinet_id}})) {
    auto t = AssessmentType::from_row(r);
    tie(t, "bilan");
    save_assessment_type(s, t);
    ++counts.assessment_types_linked;
  }
  for (const auto& r : s.query(q.actes_without_spoke, {{"cabinet_id", cabinet_id}, {"on", true}})) {
    const auto added = create_from_acte(s, ActeType::fields().from_row(r));
    // create_from_acte may return nothing, for instance when the technical name is taken, so only
    // acts that really gained a spoke are counted.
    if (added.session_type || added.assessment_type) ++counts.actes_with_new_spokes;
  }
  return counts;
}

// With cascade, the spokes are deleted whatever then happens to the act: a billed act ends up
// deactivated and without its session types. Without cascade the types stay, and lose their link
// only if the act is really deleted.
ActeDeletion delete_acte_type(sql::Session& s, const ActeType& acte, bool cascade) {
  ActeDeletion out;
  if (cascade) {
    for (const auto& t : session_types_of_acte(s, acte.id)) {
      s.execute(TypeSyncSql::kDeleteSessionType, {{"id", t.id}});
      ++out.session_types_deleted;
    }
    for (const auto& t : assessment_types_of_acte(s, acte.id)) {
      // An assessment type with a template is kept, as the template refers to it. Of three types
      // where one has a template, two are deleted and counted, and retire_acte then unties the
      // third if it deletes the act.
      if (s.query_one(TypeSyncSql::kTypeHasTemplate, {{"id", t.id}})) continue;
      s.execute(TypeSyncSql::kDeleteAssessmentType, {{"id", t.id}});
      ++out.assessment_types_deleted;
    }
  }
  retire_acte(s, acte.id, out.acte_deleted, out.acte_deactivated);
  return out;
}

SpokeDeletion delete_session_type(sql::Session& s, const SessionType& type, bool delete_acte) {
  SpokeDeletion out;
  s.execute(TypeSyncSql::kDeleteSessionType, {{"id", type.id}});
  out.type_deleted = true;
  // The act is retired only if no other spoke of either kind uses it. The 0 for assessment_id
  // excludes no assessment type, so any one tied to the act keeps it alive.
  if (delete_acte && type.acte_type_id &&
      !s.query_one(TypeSyncSql::kOtherSpoke, {{"acte", *type.acte_type_id}, {"session_id", type.id}, {"assessment_id", 0}}))
    retire_acte(s, *type.acte_type_id, out.acte_deleted, out.acte_deactivated);
  return out;
}

SpokeDeletion delete_assessment_type(sql::Session& s, const AssessmentType& type, bool delete_acte) {
  SpokeDeletion out;
  // A type with a template is untied from its act instead of deleted. The early return leaves both
  // type_deleted and the act untouched, even when delete_acte is set.
  if (s.query_one(TypeSyncSql::kTypeHasTemplate, {{"id", type.id}})) {
    s.execute("UPDATE assessment_types SET acte_type_id = NULL WHERE id = :id", {{"id", type.id}});
    return out;
  }
  s.execute(TypeSyncSql::kDeleteAssessmentType, {{"id", type.id}});
  out.type_deleted = true;
  if (delete_acte && type.acte_type_id &&
      !s.query_one(TypeSyncSql::kOtherSpoke, {{"acte", *type.acte_type_id}, {"session_id", 0}, {"assessment_id", type.id}}))
    retire_acte(s, *type.acte_type_id, out.acte_deleted, out.acte_deactivated);
  return out;
}

ordered_json get_full_type_data(sql::Session& s, std::int64_t cabinet_id) {
  const auto& q = type_sync_statements();
  // Loads the practice's acts once, inactive ones included, so that types can be priced without a
  // query each, even when their act is deactivated. Being a map, it also gives the acts back in
  // order of id.
  std::map<std::int64_t, ActeType> actes;
  for (const auto& r : s.query(q.actes_of_cabinet, {{"cabinet_id", cabinet_id}})) {
    auto a = ActeType::fields().from_row(r);
    actes.emplace(a.id, std::move(a));
  }
  // Filled while the types are listed and read when the acts are, which is why the list of acts is
  // built last.
  std::map<std::int64_t, ordered_json> session_ids, assessment_ids;
  // A type without an act, or whose act is not in this practice's map, gets 0.0 and 30. Otherwise
  // cents become units: 4550 gives 45.5, the cast to double before the division keeping the
  // decimals.
  auto tariff = [&](const std::optional<std::int64_t>& acte_id) -> std::pair<double, int> {
    if (!acte_id) return {0.0, 30};
    auto it = actes.find(*acte_id);
    if (it == actes.end()) return {0.0, 30};
    return {static_cast<double>(it->second.tarif_ngap_ccam) / 100.0, it->second.duree_minutes.value_or(30)};
  };
  ordered_json sessions = ordered_json::array(), assessments = ordered_json::array();
  for (const auto& r : s.query(q.session_types_of_cabinet, {{"cabinet_id", cabinet_id}})) {
    const auto t = SessionType::from_row(r);
    // The first access to an act's entry creates a null value, which push_back turns into an
    // array, so no entry has to be prepared.
    if (t.acte_type_id) session_ids[*t.acte_type_id].push_back(t.id);
    const auto [tarif, duree] = tariff(t.acte_type_id);
    sessions.push_back({{"id", t.id},
                        {"name", t.name},
                        {"description", text_or_null(t.description)},
                        {"icon", text_or_null(t.icon)},
                        {"color", text_or_null(t.color)},
                        {"acte_type_id", t.acte_type_id ? ordered_json(*t.acte_type_id) : ordered_json(nullptr)},
                        {"tarif", tarif},
                        {"duree_minutes", duree}});
  }
  for (const auto& r : s.query(q.assessment_types_of_cabinet, {{"cabinet_id", cabinet_id}})) {
    const auto t = AssessmentType::from_row(r);
    if (t.acte_type_id) assessment_ids[*t.acte_type_id].push_back(t.id);
    const auto [tarif, duree] = tariff(t.acte_type_id);
    assessments.push_back({{"id", t.id},
                           {"name", t.name},
                           {"description", text_or_null(t.description)},
                           {"icon", text_or_null(t.icon)},
                           {"color", text_or_null(t.color)},
                           {"ai_prompt", text_or_null(t.ai_prompt)},
                           {"acte_type_id", t.acte_type_id ? ordered_json(*t.acte_type_id) : ordered_json(nullptr)},
                           {"tarif", tarif},
                           {"duree_minutes", duree}});
  }
  ordered_json acte_list = ordered_json::array();
  for (const auto& [id, a] : actes) {
    // An act whose is_active is unset counts as active. Inactive ones are left out of this list
    // only; their types above still show the act's id and tariff.
    if (!a.is_active.value_or(true)) continue;
    auto sids = session_ids.find(id);
    auto aids = assessment_ids.find(id);
    // A missing duration stays null for the act itself, while its types report 30. An act without
    // types gets empty arrays rather than null, so a reader can loop over them directly.
    acte_list.push_back({{"id", a.id},
                         {"nom", a.nom},
                         {"categorie", a.categorie},
                         {"tarif", static_cast<double>(a.tarif_ngap_ccam) / 100.0},
                         {"duree_minutes", a.duree_minutes ? ordered_json(*a.duree_minutes) : ordered_json(nullptr)},
                         {"description", text_or_null(a.description)},
                         {"icon", text_or_null(a.icon)},
                         {"color", text_or_null(a.color)},
                         {"session_type_ids", sids == session_ids.end() ? ordered_json::array() : sids->second},
                         {"assessment_type_ids", aids == assessment_ids.end() ? ordered_json::array() : aids->second}});
  }
  return {{"actes", std::move(acte_list)}, {"sessions", std::move(sessions)}, {"assessments", std::move(assessments)}};
}

}  // namespace qn::services::type_sync
