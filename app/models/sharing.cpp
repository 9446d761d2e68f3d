/*
 * Stores which kinds of records one practitioner opens to another, and the practice-wide sharing
 * switches. A grant is one row per (grantor, grantee) pair and holds two flags per kind: the
 * access flag and the view flag. A kind counts as open only when both are on, which allows() and
 * get_accessible_grantor_ids() test in SQL through the column names from flag_columns(). Changes
 * are made on an object in memory, through access_flag(), view_flag(), grant_all() or lock(), and
 * reach the database only with save() or save_lock().
 */
#include "app/models/sharing.hpp"

#include <stdexcept>

#include "framework/sql/database.hpp"
#include "framework/sql/model.hpp"
#include "framework/sql/schema.hpp"

namespace qn::models {

namespace {

using namespace qn::sql;
using ordered_json = nlohmann::ordered_json;
using G = PractitionerSharingGrant;
using C = CabinetSharingSettings;

// Both branches are spelled as ordered_json because the conditional operator needs one common
// type; a missing time becomes JSON null.
ordered_json iso_or_null(const std::optional<Timestamp>& t) { return t ? ordered_json(format_iso(*t)) : ordered_json(nullptr); }

// Each kind's flag pair, fixed here: the only column names pasted into the statements below.
struct KindFlags {
  // The word callers pass; the comparison is exact, so "Patients" matches no entry.
  const char* kind;
  const char* access;
  const char* view;
};
// "bilans_types" has no flags of its own and borrows those of "actes": opening or closing acts
// does the same for assessment types. The view column must be the partner of the access column in
// its row, as both go into the same condition.
constexpr KindFlags kKinds[] = {
    {"patients", "can_access_patients", "view_patients"},
    {"planning", "can_access_planning", "view_planning"},
    {"bilans", "can_access_bilans", "view_bilans"},
    {"seances", "can_access_seances", "view_seances"},
    {"comptabilite", "can_access_comptabilite", "view_comptabilite"},
    {"actes", "can_access_actes", "view_actes"},
    {"bilans_types", "can_access_actes", "view_actes"},
};

}  // namespace

// The defaults make a new grant closed from the grantor's side and open from the grantee's:
// turning on can_access_bilans alone is enough to open assessments, as view_bilans is already on.
// The unique pair allows one row per direction, so A to B and B to A are two separate grants. Rows
// disappear with the practice or with either user, by cascade.
const Model<G>& PractitionerSharingGrant::fields() {
  auto access = [](const char* name) { return col::boolean(name).not_null().default_to(false); };
  auto view = [](const char* name) { return col::boolean(name).not_null().default_to(true); };
  static const Model<G> m{
      kTable,
      {{&G::id, col::id()},
       {&G::cabinet_id, col::integer("cabinet_id").not_null().refs("cabinets", OnDelete::cascade)},
       {&G::grantor_id, col::integer("grantor_id").not_null().refs("users", OnDelete::cascade)},
       {&G::grantee_id, col::integer("grantee_id").not_null().refs("users", OnDelete::cascade)},
       {&G::can_access_patients, access("can_access_patients")},
       {&G::can_access_planning, access("can_access_planning")},
       {&G::can_access_bilans, access("can_access_bilans")},
       {&G::can_access_seances, access("can_access_seances")},
       {&G::can_access_comptabilite, access("can_access_comptabilite")},
       {&G::can_access_actes, access("can_access_actes")},
       {&G::view_patients, view("view_patients")},
       {&G::view_planning, view("view_planning")},
       {&G::view_bilans, view("view_bilans")},
       {&G::view_seances, view("view_seances")},
       {&G::view_comptabilite, view("view_comptabilite")},
       {&G::view_actes, view("view_actes")},
       field(&G::created_at, col::date_time("created_at")).insert_only(),
       {&G::updated_at, col::date_time("updated_at")}},
      {{"uq_practitioner_sharing_grant", {"grantor_id", "grantee_id"}}},
      {{"idx_sharing_grant_cabinet", {"cabinet_id"}},
       {"idx_sharing_grant_grantor", {"grantor_id"}},
       {"idx_sharing_grant_grantee", {"grantee_id"}}}};
  return m;
}

// The names returned are string literals, valid for the whole run. They come from kKinds and never
// from the argument, which is what lets callers paste them into SQL, where a column name cannot be
// a bound parameter.
std::optional<std::pair<const char*, const char*>> PractitionerSharingGrant::flag_columns(std::string_view kind) {
  for (const auto& k : kKinds)
    if (kind == k.kind) return std::make_pair(k.access, k.view);
  return std::nullopt;
}

// Looks at the access flags alone. It can be true while every view flag is off, in which case
// allows() still answers false for each kind.
bool PractitionerSharingGrant::has_any_access() const {
  return can_access_patients || can_access_planning || can_access_bilans || can_access_seances ||
         can_access_comptabilite || can_access_actes;
}

void PractitionerSharingGrant::grant_all() {
  can_access_patients = can_access_planning = can_access_bilans = true;
  can_access_seances = can_access_comptabilite = can_access_actes = true;
}

void PractitionerSharingGrant::revoke_all() {
  can_access_patients = can_access_planning = can_access_bilans = false;
  can_access_seances = can_access_comptabilite = can_access_actes = false;
}

// Returns a pointer into this object, so a caller can read or set the flag by name; it is valid
// only as long as the object lives. "bilans_types" gives null here, although flag_columns()
// accepts it, so test the pointer before use.
bool* PractitionerSharingGrant::access_flag(std::string_view kind) {
  if (kind == "patients") return &can_access_patients;
  if (kind == "planning") return &can_access_planning;
  if (kind == "bilans") return &can_access_bilans;
  if (kind == "seances") return &can_access_seances;
  if (kind == "comptabilite") return &can_access_comptabilite;
  if (kind == "actes") return &can_access_actes;
  return nullptr;
}

// Keep this chain in step with access_flag(): the same six names, each leading to the view flag of
// the same kind.
bool* PractitionerSharingGrant::view_flag(std::string_view kind) {
  if (kind == "patients") return &view_patients;
  if (kind == "planning") return &view_planning;
  if (kind == "bilans") return &view_bilans;
  if (kind == "seances") return &view_seances;
  if (kind == "comptabilite") return &view_comptabilite;
  if (kind == "actes") return &view_actes;
  return nullptr;
}

namespace {
// Shared start of the queries that load full grants; the callers append their WHERE. It is built
// on first use, once the column map exists, and its column list comes from that map, so from_row()
// finds what it expects.
const std::string& grant_select() {
  static const std::string sql = "SELECT " + G::fields().select_list() + " FROM practitioner_sharing_grants";
  return sql;
}
}  // namespace

// The unique key on the pair means at most one row can match, so no ordering is needed. The order
// of the arguments matters: swapping them asks for the grant in the other direction.
std::optional<G> PractitionerSharingGrant::find_pair(Session& s, std::int64_t grantor_id, std::int64_t grantee_id) {
  static const std::string sql = grant_select() + " WHERE grantor_id = :grantor AND grantee_id = :grantee";
  auto r = s.query_one(sql, {{"grantor", grantor_id}, {"grantee", grantee_id}});
  if (!r) return std::nullopt;
  return fields().from_row(*r);
}

G PractitionerSharingGrant::get_or_create(Session& s, std::int64_t grantor_id, std::int64_t grantee_id,
                                          std::int64_t cabinet_id) {
  // An existing row comes back exactly as stored; cabinet_id serves only when a new row is made.
  if (auto g = find_pair(s, grantor_id, grantee_id)) return *g;
  G g;
  g.cabinet_id = cabinet_id;
  g.grantor_id = grantor_id;
  g.grantee_id = grantee_id;
  // One reading of the clock for both columns, so a grant never changed since its creation shows
  // equal times.
  g.created_at = g.updated_at = utc_now();
  g.id = s.insert(kTable, fields().insert_params(g));
  return g;
}

std::vector<G> PractitionerSharingGrant::get_grants_by_grantor(Session& s, std::int64_t user_id) {
  static const std::string sql = grant_select() + " WHERE grantor_id = :user ORDER BY id";
  std::vector<G> out;
  for (const auto& r : s.query(sql, {{"user", user_id}})) out.push_back(fields().from_row(r));
  return out;
}

std::vector<G> PractitionerSharingGrant::get_grants_by_grantee(Session& s, std::int64_t user_id) {
  static const std::string sql = grant_select() + " WHERE grantee_id = :user ORDER BY id";
  std::vector<G> out;
  for (const auto& r : s.query(sql, {{"user", user_id}})) out.push_back(fields().from_row(r));
  return out;
}

void PractitionerSharingGrant::save(Session& s) {
  // Stamped on the object too, not just in the row, so a to_dict() after save() shows the new
  // time. This is why save() is not const.
  updated_at = utc_now();
  s.update(kTable, id, fields().update_params(*this));
}

std::vector<std::int64_t> PractitionerSharingGrant::get_accessible_grantor_ids(Session& s, std::int64_t grantee_id,
                                                                               std::string_view kind) {
  const auto flags = flag_columns(kind);
  // An unlisted kind leaves before any SQL is put together, so there is always a real column pair
  // below.
  if (!flags) return {};
  // Rebuilt on each call because the columns depend on the kind, unlike the static statements
  // above. The name :on stands twice and is bound once. The order is that of the grants, not of
  // the grantors: grant 3 from user 9 and grant 5 from user 2 give {9, 2}.
  const std::string sql = std::string("SELECT grantor_id FROM practitioner_sharing_grants WHERE grantee_id = :grantee AND ") +
                          flags->first + " = :on AND " + flags->second + " = :on ORDER BY id";
  std::vector<std::int64_t> out;
  for (const auto& r : s.query(sql, {{"grantee", grantee_id}, {"on", true}})) out.push_back(r.get<std::int64_t>("grantor_id"));
  return out;
}

bool PractitionerSharingGrant::allows(Session& s, std::int64_t cabinet_id, std::int64_t grantor_id,
                                      std::int64_t grantee_id, std::string_view kind) {
  const auto flags = flag_columns(kind);
  // Unknown kinds are refused rather than raising an error.
  if (!flags) return false;
  const std::string sql = std::string("SELECT 1 FROM practitioner_sharing_grants WHERE cabinet_id = :cabinet AND "
                                      "grantor_id = :grantor AND grantee_id = :grantee AND ") +
                          flags->first + " = :on AND " + flags->second + " = :on";
  // Only the existence of a row counts, hence SELECT 1. No row means no: a missing grant, another
  // practice and a flag that is off all give the same false.
  return s.query_one(sql, {{"cabinet", cabinet_id}, {"grantor", grantor_id}, {"grantee", grantee_id}, {"on", true}})
      .has_value();
}

ordered_json PractitionerSharingGrant::to_dict() const {
  // A braced list whose items are all pairs starting with a string becomes a JSON object, and
  // ordered_json keeps the keys in the order written here.
  return {{"id", id},
          {"cabinet_id", cabinet_id},
          {"grantor_id", grantor_id},
          {"grantee_id", grantee_id},
          {"can_access_patients", can_access_patients},
          {"can_access_planning", can_access_planning},
          {"can_access_bilans", can_access_bilans},
          {"can_access_seances", can_access_seances},
          {"can_access_comptabilite", can_access_comptabilite},
          {"can_access_actes", can_access_actes},
          {"view_patients", view_patients},
          {"view_planning", view_planning},
          {"view_bilans", view_bilans},
          {"view_seances", view_seances},
          {"view_comptabilite", view_comptabilite},
          {"view_actes", view_actes},
          {"created_at", iso_or_null(created_at)},
          {"updated_at", iso_or_null(updated_at)}};
}

// Every switch starts on, the reverse of the access flags of a grant: a practice shares everything
// until a switch is turned off. cabinet_id is unique, so find_by_cabinet() has at most one row to
// find.
const Model<C>& CabinetSharingSettings::fields() {
  auto on = [](const char* name) { return col::boolean(name).not_null().default_to(true); };
  static const Model<C> m{
      kTable,
      {{&C::id, col::id()},
       {&C::cabinet_id, col::integer("cabinet_id").not_null().unique_key().refs("cabinets")},
       {&C::share_patients, on("share_patients")},
       {&C::share_planning, on("share_planning")},
       {&C::share_bilans, on("share_bilans")},
       {&C::share_seances, on("share_seances")},
       {&C::share_comptabilite, on("share_comptabilite")},
       {&C::share_actes, on("share_actes")},
       {&C::share_bilans_types, on("share_bilans_types")},
       {&C::is_locked, col::boolean("is_locked").not_null().default_to(false)},
       {&C::locked_at, col::date_time("locked_at")},
       {&C::locked_by_id, col::integer("locked_by_id").indexed().refs("users")},
       field(&C::created_at, col::date_time("created_at")).insert_only(),
       {&C::created_by_id, col::integer("created_by_id").indexed().not_null().refs("users")}}};
  return m;
}

std::optional<C> CabinetSharingSettings::find_by_cabinet(Session& s, std::int64_t cabinet_id) {
  static const std::string sql =
      "SELECT " + fields().select_list() + " FROM cabinet_sharing_settings WHERE cabinet_id = :cabinet_id";
  auto r = s.query_one(sql, {{"cabinet_id", cabinet_id}});
  if (!r) return std::nullopt;
  return fields().from_row(*r);
}

void CabinetSharingSettings::lock(std::int64_t user_id) {
  // Checked before anything is assigned, so a refused second lock leaves the time and the user of
  // the first one in place.
  if (is_locked) throw std::invalid_argument("Configuration déjà verrouillée");
  is_locked = true;
  locked_at = utc_now();
  locked_by_id = user_id;
}

void CabinetSharingSettings::save_lock(Session& s) const {
  // Touches the three lock columns alone. A share_* switch changed on this object is not stored by
  // this call, and values another writer put in those columns are kept. An empty time or user is
  // written as SQL NULL.
  s.execute("UPDATE cabinet_sharing_settings SET is_locked = :locked, locked_at = :at, locked_by_id = :by WHERE id = :id",
            {{"locked", is_locked},
             {"at", locked_at ? Value(*locked_at) : Value()},
             {"by", locked_by_id ? Value(*locked_by_id) : Value()},
             {"id", id}});
}

// Words for display, drawn from the switches only; the lock state is left to to_dict().
ordered_json CabinetSharingSettings::get_summary() const {
  auto state = [](bool on) { return on ? "partagé" : "isolé"; };
  return {{"patients", state(share_patients)},         {"planning", state(share_planning)},
          {"bilans", state(share_bilans)},             {"seances", state(share_seances)},
          {"comptabilite", state(share_comptabilite)}, {"actes", state(share_actes)},
          {"bilans_types", state(share_bilans_types)}};
}

ordered_json CabinetSharingSettings::to_dict() const {
  return {{"id", id},
          {"cabinet_id", cabinet_id},
          {"share_patients", share_patients},
          {"share_planning", share_planning},
          {"share_bilans", share_bilans},
          {"share_seances", share_seances},
          {"share_comptabilite", share_comptabilite},
          {"share_actes", share_actes},
          {"share_bilans_types", share_bilans_types},
          {"is_locked", is_locked},
          {"locked_at", iso_or_null(locked_at)},
          {"locked_by_id", locked_by_id ? ordered_json(*locked_by_id) : ordered_json(nullptr)}};
}

std::vector<Table> sharing_tables() { return {G::fields().table(), C::fields().table()}; }

}  // namespace qn::models
