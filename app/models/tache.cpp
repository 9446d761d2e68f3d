/*
 * Maps the task board's records (columns, labels, tasks, assignments, history, subtasks,
 * documents, automatic rules) to their tables and holds the small rules around them. Each fields()
 * describes a table once: the same model declares it, supplies the select list, gives the insert
 * parameters and turns a row back into a struct. The create functions take the record by value,
 * fill in missing times, insert it and return the copy that carries the new id. None of them calls
 * commit itself. Setting a priority or toggling a subtask changes the object in memory only, so
 * the caller has to write it back.
 */
#include "app/models/tache.hpp"

#include <chrono>
#include <cstdio>
#include <stdexcept>

#include "framework/sql/database.hpp"
#include "framework/sql/model.hpp"

namespace qn::models {

using namespace qn::sql;

namespace taches {

// An exact comparison, case included, with the entries of kPriorites; set_priorite refuses
// whatever fails here.
bool is_priorite(std::string_view value) {
  for (const char* p : kPriorites)
    if (value == p) return true;
  return false;
}

// Whatever is neither "Urgent" nor "Normal", an empty or unknown text included, gets the grey
// classes, so the result is never null. The pointers are to literals and stay valid.
const char* priorite_color(std::string_view priorite) {
  if (priorite == "Urgent") return "text-red-600 bg-red-100";
  if (priorite == "Normal") return "text-blue-600 bg-blue-100";
  return "text-gray-600 bg-gray-100";
}

// Accepts '#' and six hexadecimal digits in either case: "#3B82F6" passes, "#FFF" fails on its
// length. The length is tested first, so value[0] is never read from an empty text. Seven
// characters is also the width of the couleur columns.
bool is_colour(std::string_view value) {
  if (value.size() != 7 || value[0] != '#') return false;
  for (char c : value.substr(1))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

// Divides by 1024 until the number falls below 1024, moving one unit up each time: 1536 is too
// large for B, becomes 1.5 and gives "1.5 KB". An absent size and a size of 0 both read
// "Inconnue".
std::string file_size_human(std::optional<std::int64_t> bytes) {
  if (!bytes || *bytes == 0) return "Inconnue";
  double size = static_cast<double>(*bytes);
  for (const char* unit : {"B", "KB", "MB", "GB"}) {
    if (size < 1024.0) {
      char buf[64];
      std::snprintf(buf, sizeof buf, "%.1f %s", size, unit);
      return buf;
    }
    size /= 1024.0;
  }
  // Reached when the value was still at least 1024 as GB; by then it has been divided four times
  // and counts TB. There is no larger unit, so the number simply grows from here.
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f TB", size);
  return buf;
}

// An unknown trigger code is returned as it stands, so a new kind of trigger still shows something
// before it has a label here.
std::string trigger_label(std::string_view type_declencheur) {
  if (type_declencheur == kTriggerPayment) return "Paiement non effectué";
  if (type_declencheur == kTriggerBilan) return "Bilan non validé";
  return std::string(type_declencheur);
}

}  // namespace taches

namespace {

// Serves the find functions below: the table and column names come from the model, the id is bound
// as a parameter. It filters on the id alone, so a row that is inactive or belongs to another
// practice is found too; a caller that cares has to compare those fields.
template <class T>
std::optional<T> find_by_id(Session& s, const Model<T>& m, std::int64_t id) {
  const auto r = s.query_one("SELECT " + m.select_list() + " FROM " + m.table_name() + " WHERE id = :id", {{"id", id}});
  if (!r) return std::nullopt;
  return m.from_row(*r);
}

// Shortens a text to at most `max` bytes, not characters; an absent or short enough text comes
// back unchanged.
std::optional<std::string> cut(std::optional<std::string> text, std::size_t max) {
  if (text && text->size() > max) {
    // Byte n is the first one to be dropped. While it is a UTF-8 continuation byte the cut would
    // split a character, so n steps back to that character's start. With max 3, "abé" (61 62 C3
    // A9) has A9 at 3, steps to C3 at 2 and keeps "ab". The index is in range because the text is
    // longer than max.
    std::size_t n = max;
    while (n > 0 && (static_cast<unsigned char>((*text)[n]) & 0xC0) == 0x80) --n;  // whole characters only
    text->resize(n);
  }
  return text;
}

}  // namespace

// The model is a function-local static: built on the first call, then shared. The unique pair does
// not include is_active, so a deactivated column still holds its name within the practice.
const Model<TacheColonne>& TacheColonne::fields() {
  static const Model<TacheColonne> m{
      "tache_colonnes",
      {{&TacheColonne::id, col::id()},
       {&TacheColonne::cabinet_id, col::integer("cabinet_id").not_null().refs("cabinets")},
       {&TacheColonne::nom, col::string("nom", 100).not_null()},
       {&TacheColonne::couleur, col::string("couleur", 7).default_to("#3B82F6")},
       {&TacheColonne::ordre, col::integer("ordre").not_null().default_to(0)},
       {&TacheColonne::is_active, col::boolean("is_active").default_to(true)},
       {&TacheColonne::created_at, col::date_time("created_at")},
       {&TacheColonne::updated_at, col::date_time("updated_at")}},
      {{"uq_colonne_cabinet_nom", {"cabinet_id", "nom"}}},
      {{"idx_colonne_cabinet_ordre", {"cabinet_id", "ordre"}}}};
  return m;
}

// A label's name is unique within its practice, inactive labels included; two practices may use
// the same one.
const Model<TacheEtiquette>& TacheEtiquette::fields() {
  static const Model<TacheEtiquette> m{
      "tache_etiquettes",
      {{&TacheEtiquette::id, col::id()},
       {&TacheEtiquette::cabinet_id, col::integer("cabinet_id").not_null().refs("cabinets")},
       {&TacheEtiquette::nom, col::string("nom", 50).not_null()},
       {&TacheEtiquette::couleur, col::string("couleur", 7).default_to("#6B7280")},
       {&TacheEtiquette::description, col::string("description", 255)},
       {&TacheEtiquette::is_active, col::boolean("is_active").default_to(true)},
       {&TacheEtiquette::created_by, col::integer("created_by").indexed().not_null().refs("users")},
       {&TacheEtiquette::created_at, col::date_time("created_at")},
       {&TacheEtiquette::updated_at, col::date_time("updated_at")}},
      {{"uq_etiquette_cabinet_nom", {"cabinet_id", "nom"}}},
      {{"idx_etiquette_cabinet_nom", {"cabinet_id", "nom"}}}};
  return m;
}

// A task must have a column, while its patient is optional. Deleting the patient empties
// patient_id and keeps the task; this is the one reference in these models with an explicit delete
// rule.
const Model<Tache>& Tache::fields() {
  static const Model<Tache> m{
      "taches",
      {{&Tache::id, col::id()},
       {&Tache::cabinet_id, col::integer("cabinet_id").not_null().refs("cabinets")},
       {&Tache::titre, col::string("titre", 200).not_null()},
       {&Tache::description, col::text("description")},
       {&Tache::colonne_id, col::integer("colonne_id").indexed().not_null().refs("tache_colonnes")},
       {&Tache::patient_id, col::integer("patient_id").indexed().refs("patients", OnDelete::set_null)},
       {&Tache::created_by, col::integer("created_by").indexed().not_null().refs("users")},
       {&Tache::priorite, col::string("priorite", 20).default_to("Normal")},
       {&Tache::date_echeance, col::date("date_echeance")},
       {&Tache::is_active, col::boolean("is_active").default_to(true)},
       {&Tache::is_archived, col::boolean("is_archived").default_to(false)},
       {&Tache::ordre, col::integer("ordre").default_to(0)},
       {&Tache::created_at, col::date_time("created_at")},
       {&Tache::updated_at, col::date_time("updated_at")},
       {&Tache::completed_at, col::date_time("completed_at")}},
      {},
      {{"idx_tache_cabinet_colonne", {"cabinet_id", "colonne_id"}},
       {"idx_tache_cabinet_patient", {"cabinet_id", "patient_id"}},
       {"idx_tache_cabinet_echeance", {"cabinet_id", "date_echeance"}},
       {"idx_tache_cabinet_priorite", {"cabinet_id", "priorite"}},
       // Covers the columns' task counts (the board's and the statistics'): no table row is read. The
       // column before is_active, so that SQLite without statistics keeps the due-date and priority
       // indexes for the open tasks' lists.
       {"idx_tache_cabinet_colonne_etat", {"cabinet_id", "colonne_id", "is_active", "completed_at"}},
       // The practice's board (its unarchived tasks) as one range, whatever the number of archived tasks
       // beside it.
       {"idx_tache_cabinet_archive", {"cabinet_id", "is_archived", "is_active", "ordre"}}}};
  return m;
}

// The two ids together form the primary key, so a label can be linked to a task only once and the
// link has no id of its own.
const Model<TacheEtiquetteAssociation>& TacheEtiquetteAssociation::fields() {
  static const Model<TacheEtiquetteAssociation> m{
      "tache_etiquette_associations",
      {{&TacheEtiquetteAssociation::tache_id, col::integer("tache_id").primary().refs("taches")},
       {&TacheEtiquetteAssociation::etiquette_id, col::integer("etiquette_id").primary().refs("tache_etiquettes")},
       {&TacheEtiquetteAssociation::created_at, col::date_time("created_at")}},
      {},
      // The key leads with the task: a label's links are found through this one.
      {{"ix_tache_etiquette_associations_etiquette_id", {"etiquette_id"}}}};
  return m;
}

// One row per task and user: assigning the same user again breaks the unique pair, so look for an
// existing row first. The pair starts with tache_id and thus serves lookups by task as well.
const Model<TacheAssignation>& TacheAssignation::fields() {
  static const Model<TacheAssignation> m{
      "tache_assignations",
      {{&TacheAssignation::id, col::id()},
       {&TacheAssignation::tache_id, col::integer("tache_id").not_null().refs("taches")},
       {&TacheAssignation::user_id, col::integer("user_id").indexed().not_null().refs("users")},
       {&TacheAssignation::assigned_by, col::integer("assigned_by").indexed().not_null().refs("users")},
       {&TacheAssignation::assigned_at, col::date_time("assigned_at")}},
      {{"uq_tache_user_assignation", {"tache_id", "user_id"}}}};
  return m;
}

// The widths of ip_address and user_agent are repeated as the limits in TacheHistorique::create;
// change them together. The index gives one task's entries in order of time.
const Model<TacheHistorique>& TacheHistorique::fields() {
  static const Model<TacheHistorique> m{
      "tache_historique",
      {{&TacheHistorique::id, col::id()},
       {&TacheHistorique::tache_id, col::integer("tache_id").not_null().refs("taches")},
       {&TacheHistorique::user_id, col::integer("user_id").indexed().not_null().refs("users")},
       {&TacheHistorique::action, col::string("action", 50).not_null()},
       {&TacheHistorique::details, col::text("details")},
       {&TacheHistorique::created_at, col::date_time("created_at")},
       {&TacheHistorique::ip_address, col::string("ip_address", 45)},
       {&TacheHistorique::user_agent, col::string("user_agent", 255)}},
      {},
      {{"idx_historique_tache_date", {"tache_id", "created_at"}}}};
  return m;
}

// completed_at and completed_by may be null; toggle_completion fills and empties them along with
// is_completed.
const Model<SousTache>& SousTache::fields() {
  static const Model<SousTache> m{
      "sous_taches",
      {{&SousTache::id, col::id()},
       {&SousTache::tache_id, col::integer("tache_id").not_null().refs("taches")},
       {&SousTache::titre, col::string("titre", 200).not_null()},
       {&SousTache::description, col::text("description")},
       {&SousTache::is_completed, col::boolean("is_completed").default_to(false)},
       {&SousTache::ordre, col::integer("ordre").default_to(0)},
       {&SousTache::created_by, col::integer("created_by").indexed().not_null().refs("users")},
       {&SousTache::created_at, col::date_time("created_at")},
       {&SousTache::completed_at, col::date_time("completed_at")},
       {&SousTache::completed_by, col::integer("completed_by").indexed().refs("users")}},
      {},
      {{"idx_sous_tache_tache_ordre", {"tache_id", "ordre"}}}};
  return m;
}

// The row keeps the file's names, path, type and size, not its content. No name is unique, so a
// task may have two documents with the same nom_original.
const Model<TacheDocument>& TacheDocument::fields() {
  static const Model<TacheDocument> m{
      "tache_documents",
      {{&TacheDocument::id, col::id()},
       {&TacheDocument::tache_id, col::integer("tache_id").indexed().not_null().refs("taches")},
       {&TacheDocument::nom_original, col::string("nom_original", 255).not_null()},
       {&TacheDocument::nom_fichier, col::string("nom_fichier", 255).not_null()},
       {&TacheDocument::chemin_fichier, col::string("chemin_fichier", 500).not_null()},
       {&TacheDocument::type_mime, col::string("type_mime", 100)},
       {&TacheDocument::taille, col::integer("taille")},
       {&TacheDocument::uploaded_by, col::integer("uploaded_by").indexed().not_null().refs("users")},
       {&TacheDocument::uploaded_at, col::date_time("uploaded_at")}}};
  return m;
}

// titre_tache and priorite_tache have the same widths as a task's titre and priorite (200 and 20),
// so a value that fits the rule fits the task. Keep them equal when changing either. `conditions`
// is plain text to the model, which checks nothing in it.
const Model<RegleAutomatique>& RegleAutomatique::fields() {
  static const Model<RegleAutomatique> m{
      "regles_automatiques",
      {{&RegleAutomatique::id, col::id()},
       {&RegleAutomatique::cabinet_id, col::integer("cabinet_id").indexed().not_null().refs("cabinets")},
       {&RegleAutomatique::nom, col::string("nom", 100).not_null()},
       {&RegleAutomatique::description, col::text("description")},
       {&RegleAutomatique::type_declencheur, col::string("type_declencheur", 50).not_null()},
       {&RegleAutomatique::conditions, col::text("conditions")},
       {&RegleAutomatique::titre_tache, col::string("titre_tache", 200).not_null()},
       {&RegleAutomatique::description_tache, col::text("description_tache")},
       {&RegleAutomatique::priorite_tache, col::string("priorite_tache", 20).default_to("Normal")},
       {&RegleAutomatique::colonne_id, col::integer("colonne_id").indexed().not_null().refs("tache_colonnes")},
       {&RegleAutomatique::delai_jours, col::integer("delai_jours").default_to(0)},
       {&RegleAutomatique::is_active, col::boolean("is_active").default_to(true)},
       {&RegleAutomatique::created_by, col::integer("created_by").indexed().not_null().refs("users")},
       {&RegleAutomatique::created_at, col::date_time("created_at")},
       {&RegleAutomatique::updated_at, col::date_time("updated_at")}}};
  return m;
}

// Each table follows those of this list that it refers to: columns before tasks and rules, labels
// and tasks before their links. Keep that order when adding one. The cabinets, users and patients
// tables are also referred to and must be declared elsewhere.
std::vector<Table> tache_tables() {
  return {TacheColonne::fields().table(),     TacheEtiquette::fields().table(),
          Tache::fields().table(),            TacheEtiquetteAssociation::fields().table(),
          TacheAssignation::fields().table(), TacheHistorique::fields().table(),
          SousTache::fields().table(),        TacheDocument::fields().table(),
          RegleAutomatique::fields().table()};
}

// Times set by the caller are kept. The argument is a copy, so the new id is found only in the
// returned record.
TacheColonne TacheColonne::create(Session& s, TacheColonne c) {
  if (!c.created_at) c.created_at = utc_now();
  // Must come after created_at is filled: copying it gives a new row two identical times, where a
  // second utc_now() could differ slightly.
  if (!c.updated_at) c.updated_at = c.created_at;
  c.id = s.insert("tache_colonnes", fields().insert_params(c));
  return c;
}

// Also finds a deactivated column, which of_cabinet leaves out.
std::optional<TacheColonne> TacheColonne::find(Session& s, std::int64_t id) { return find_by_id(s, fields(), id); }

std::vector<TacheColonne> TacheColonne::of_cabinet(Session& s, std::int64_t cabinet_id) {
  // The text is built once, as the select list does not change; the values are bound at each call.
  // Several columns may share an ordre (its default is 0), so the id settles ties and keeps the
  // board's order stable.
  static const std::string sql = "SELECT " + fields().select_list() +
                                 " FROM tache_colonnes WHERE cabinet_id = :c AND is_active = :yes ORDER BY ordre, id";
  std::vector<TacheColonne> out;
  for (const auto& r : s.query(sql, {{"c", cabinet_id}, {"yes", true}})) out.push_back(fields().from_row(r));
  return out;
}

// A name already used in the practice breaks uq_etiquette_cabinet_nom, even if the label that
// holds it is inactive and so missing from of_cabinet.
TacheEtiquette TacheEtiquette::create(Session& s, TacheEtiquette e) {
  if (!e.created_at) e.created_at = utc_now();
  if (!e.updated_at) e.updated_at = e.created_at;
  e.id = s.insert("tache_etiquettes", fields().insert_params(e));
  return e;
}

std::optional<TacheEtiquette> TacheEtiquette::find(Session& s, std::int64_t id) { return find_by_id(s, fields(), id); }

// Active labels only, by name: unlike columns, labels have no ordre to sort by.
std::vector<TacheEtiquette> TacheEtiquette::of_cabinet(Session& s, std::int64_t cabinet_id) {
  static const std::string sql = "SELECT " + fields().select_list() +
                                 " FROM tache_etiquettes WHERE cabinet_id = :c AND is_active = :yes ORDER BY nom, id";
  std::vector<TacheEtiquette> out;
  for (const auto& r : s.query(sql, {{"c", cabinet_id}, {"yes", true}})) out.push_back(fields().from_row(r));
  return out;
}

// Inserts the task alone, with no history entry or assignment. The priority is written as given;
// the check is in set_priorite.
Tache Tache::create(Session& s, Tache t) {
  if (!t.created_at) t.created_at = utc_now();
  if (!t.updated_at) t.updated_at = t.created_at;
  t.id = s.insert("taches", fields().insert_params(t));
  return t;
}

std::optional<Tache> Tache::find(Session& s, std::int64_t id) { return find_by_id(s, fields(), id); }

// Throws before assigning, so a refused value leaves the previous priority in place.
void Tache::set_priorite(const std::string& value) {
  if (!taches::is_priorite(value)) throw std::invalid_argument(taches::kInvalidPriorite);
  priorite = value;
}

// Compares whole days, so a task is not late on its due day: due on the 10th, it is on time at
// 18:00 that day and late from 00:00 on the 11th. Without a due date, or once completed, it is
// never late.
bool Tache::is_en_retard(Timestamp today) const {
  using namespace std::chrono;
  return date_echeance && floor<days>(today) > floor<days>(*date_echeance) && !is_completed();
}

// Zero on the due day, negative after it: due on the 10th, the 12th gives -2. Completion plays no
// part here, unlike in is_en_retard.
std::optional<int> Tache::days_until_due(Timestamp today) const {
  using namespace std::chrono;
  if (!date_echeance) return std::nullopt;
  // Both times are cut to their day before the subtraction. From 23:00 to 01:00 the next day is
  // then 1 day, where the two hours between them would round down to 0.
  return static_cast<int>((floor<days>(*date_echeance) - floor<days>(today)).count());
}

// Shortens the two client details to their column widths, so that a long user agent does not make
// the insert fail on a database that enforces them. `action` is not shortened: the caller must
// keep it within 50.
TacheHistorique TacheHistorique::create(Session& s, TacheHistorique h) {
  if (!h.created_at) h.created_at = utc_now();
  h.ip_address = cut(std::move(h.ip_address), 45);
  h.user_agent = cut(std::move(h.user_agent), 255);
  h.id = s.insert("tache_historique", fields().insert_params(h));
  return h;
}

// A subtask has no updated_at, so only the creation time is filled in; the completion fields are
// stored as given.
SousTache SousTache::create(Session& s, SousTache t) {
  if (!t.created_at) t.created_at = utc_now();
  t.id = s.insert("sous_taches", fields().insert_params(t));
  return t;
}

// An unset is_completed counts as not done, so the first toggle completes the subtask. Reopening
// erases who completed it and when, and ignores user_id. The three fields change together, so a
// completed subtask has both its time and its author.
void SousTache::toggle_completion(std::int64_t user_id) {
  if (is_completed.value_or(false)) {
    is_completed = false;
    completed_at.reset();
    completed_by.reset();
  } else {
    is_completed = true;
    completed_at = utc_now();
    completed_by = user_id;
  }
}

// Stores the rule only: its trigger is not evaluated and no task is created here.
RegleAutomatique RegleAutomatique::create(Session& s, RegleAutomatique r) {
  if (!r.created_at) r.created_at = utc_now();
  if (!r.updated_at) r.updated_at = r.created_at;
  r.id = s.insert("regles_automatiques", fields().insert_params(r));
  return r;
}

// An inactive rule is returned as well, so test is_active before applying it.
std::optional<RegleAutomatique> RegleAutomatique::find(Session& s, std::int64_t id) {
  return find_by_id(s, fields(), id);
}

}  // namespace qn::models
