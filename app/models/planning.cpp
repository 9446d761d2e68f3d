/*
 * Maps the practice's services, appointments, working hours, absences, public holidays and
 * availabilities to their tables, and answers the questions the planning asks of them. In each
 * type, `fields()` describes the columns once, and the table definitions, inserts and reads are
 * derived from it. The `create` functions fill empty time stamps, insert and return the record
 * with its id, leaving the commit to the caller. Appointments, absences and holidays also turn
 * themselves into calendar events, with colours taken from the service, the status or the absence
 * type. Weekdays are counted from 0 for Monday throughout.
 */
#include "app/models/planning.hpp"

#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>

#include "app/utils/dates.hpp"
#include "app/utils/format.hpp"
#include "app/utils/local_time.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/model.hpp"
#include "framework/text/search_fold.hpp"

namespace qn::models {

using namespace qn::sql;
using json = nlohmann::ordered_json;
using std::chrono::days;
using std::chrono::floor;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

const Model<Prestation>& Prestation::fields() {
  static const Model<Prestation> m{
      "prestations",
      {{&Prestation::id, col::id()},
       {&Prestation::cabinet_id, col::integer("cabinet_id").not_null().refs("cabinets")},
       {&Prestation::nom, col::string("nom", 100).not_null()},
       {&Prestation::duree_minutes, col::integer("duree_minutes").not_null().default_to(30)},
       {&Prestation::montant, col::numeric("montant", 10, 2).not_null().default_to("0.00")},
       {&Prestation::categorie, col::string("categorie", 50).not_null()},
       {&Prestation::couleur, col::string("couleur", 7).not_null().default_to("#3B82F6")},
       {&Prestation::icon, col::string("icon", 50).not_null().default_to("fas fa-stethoscope")},
       {&Prestation::description, col::text("description")},
       {&Prestation::is_active, col::boolean("is_active").default_to(true)},
       {&Prestation::created_by, col::integer("created_by").indexed().not_null().refs("users")},
       {&Prestation::created_at, col::date_time("created_at")},
       {&Prestation::updated_at, col::date_time("updated_at")}},
      {},
      {{"idx_prestation_cabinet_nom", {"cabinet_id", "nom"}},
       {"idx_prestation_cabinet_categorie", {"cabinet_id", "categorie"}}}};
  return m;
}

// `parent_rdv_id` points back into the same table, linking an occurrence to the appointment it
// belongs to. `motif_search` is a derived column: it holds the folded `motif`, so code that
// changes the reason has to call `refresh_motif_search` before it writes the row.
const Model<RendezVous>& RendezVous::fields() {
  static const Model<RendezVous> m{
      "rendezvous",
      {{&RendezVous::id, col::id()},
       {&RendezVous::cabinet_id, col::integer("cabinet_id").not_null().refs("cabinets")},
       {&RendezVous::patient_id, col::integer("patient_id").not_null().refs("patients")},
       {&RendezVous::orthoptiste_id, col::integer("orthoptiste_id").not_null().refs("users")},
       {&RendezVous::prestation_id, col::integer("prestation_id").indexed().refs("prestations")},
       {&RendezVous::date_debut, col::date_time("date_debut").not_null()},
       {&RendezVous::date_fin, col::date_time("date_fin").not_null()},
       {&RendezVous::motif, col::string("motif", 200).not_null()},
       {&RendezVous::notes, col::text("notes")},
       {&RendezVous::statut, col::string("statut", 20).not_null().default_to("en_attente")},
       {&RendezVous::is_recurrent, col::boolean("is_recurrent").default_to(false)},
       {&RendezVous::recurrence_type, col::string("recurrence_type", 20)},
       {&RendezVous::recurrence_interval, col::integer("recurrence_interval").default_to(1)},
       {&RendezVous::recurrence_end_date, col::date("recurrence_end_date")},
       {&RendezVous::parent_rdv_id, col::integer("parent_rdv_id").refs("rendezvous")},
       {&RendezVous::rappel_envoye, col::boolean("rappel_envoye").default_to(false)},
       {&RendezVous::rappel_date, col::date_time("rappel_date")},
       {&RendezVous::created_by, col::integer("created_by").indexed().not_null().refs("users")},
       {&RendezVous::created_at, col::date_time("created_at")},
       {&RendezVous::updated_at, col::date_time("updated_at")},
       {&RendezVous::ics_sequence, col::integer("ics_sequence").not_null().default_to(0)},
       field(&RendezVous::motif_search, col::text("motif_search")).not_in_dict()},
      {},
      {{"idx_rdv_cabinet_date", {"cabinet_id", "date_debut"}},
       {"idx_rdv_orthoptiste_date", {"orthoptiste_id", "date_debut"}},
       {"idx_rdv_patient_date", {"patient_id", "date_debut"}},
       {"idx_rdv_statut", {"statut"}},
       // A removal clears the links of its occurrences, and its foreign key is checked, without a scan.
       {"idx_rdv_parent", {"parent_rdv_id"}},
       // The search's reason criterion reads one practice's folded reasons from the index alone.
       {"idx_rdv_cabinet_motif_search", {"cabinet_id", "motif_search"}}}};
  return m;
}

// Holds one row per practice, person and weekday, as the uniqueness rule demands. Hours are kept
// as texts of up to 8 characters such as "09:00:00" and may be null, which is how a closed day is
// stored.
const Model<HoraireTravail>& HoraireTravail::fields() {
  using H = HoraireTravail;
  static const Model<H> m{
      "horaires_travail",
      {{&H::id, col::id()},
       {&H::cabinet_id, col::integer("cabinet_id").not_null().refs("cabinets")},
       {&H::orthoptiste_id, col::integer("orthoptiste_id").indexed().not_null().refs("users")},
       {&H::jour_semaine, col::integer("jour_semaine").not_null()},
       {&H::is_active, col::boolean("is_active").not_null().default_to(true)},
       {&H::heure_debut, col::string("heure_debut", 8)},
       {&H::heure_fin, col::string("heure_fin", 8)},
       {&H::pause_debut, col::string("pause_debut", 8)},
       {&H::pause_fin, col::string("pause_fin", 8)},
       field(&H::created_at, col::date_time("created_at")).insert_only(),
       {&H::updated_at, col::date_time("updated_at")},
       {&H::created_by, col::integer("created_by").indexed().not_null().refs("users")}},
      {{"unique_horaire_jour", {"cabinet_id", "orthoptiste_id", "jour_semaine"}}}};
  return m;
}

// The days and the hours are separate columns: `date_debut` and `date_fin` are dates, while the
// optional hour texts narrow an absence that does not last the whole day.
const Model<Absence>& Absence::fields() {
  static const Model<Absence> m{
      "absences",
      {{&Absence::id, col::id()},
       {&Absence::cabinet_id, col::integer("cabinet_id").not_null().refs("cabinets")},
       {&Absence::orthoptiste_id, col::integer("orthoptiste_id").not_null().refs("users")},
       {&Absence::date_debut, col::date("date_debut").not_null()},
       {&Absence::date_fin, col::date("date_fin").not_null()},
       {&Absence::is_all_day, col::boolean("is_all_day").default_to(true)},
       {&Absence::heure_debut, col::string("heure_debut", 8)},
       {&Absence::heure_fin, col::string("heure_fin", 8)},
       {&Absence::type_absence, col::string("type_absence", 20).not_null()},
       {&Absence::motif, col::string("motif", 200).not_null()},
       {&Absence::notes, col::text("notes")},
       {&Absence::patients_notifies, col::boolean("patients_notifies").default_to(false)},
       {&Absence::notification_envoyee, col::date_time("notification_envoyee")},
       {&Absence::created_by, col::integer("created_by").indexed().not_null().refs("users")},
       field(&Absence::created_at, col::date_time("created_at")).insert_only(),
       {&Absence::updated_at, col::date_time("updated_at")}},
      {},
      {{"idx_absence_orthoptiste_date", {"orthoptiste_id", "date_debut", "date_fin"}},
       {"idx_absence_cabinet_date", {"cabinet_id", "date_debut"}}}};
  return m;
}

// The uniqueness of practice and date is also the conflict key that `insert_jours_feries_2024`
// names, so the two must change together.
const Model<JourFerie>& JourFerie::fields() {
  static const Model<JourFerie> m{
      "jours_feries",
      {{&JourFerie::id, col::id()},
       {&JourFerie::cabinet_id, col::integer("cabinet_id").not_null().refs("cabinets")},
       {&JourFerie::date, col::date("date").not_null()},
       {&JourFerie::nom, col::string("nom", 100).not_null()},
       {&JourFerie::is_active, col::boolean("is_active").default_to(true)},
       {&JourFerie::created_by, col::integer("created_by").indexed().not_null().refs("users")},
       field(&JourFerie::created_at, col::date_time("created_at")).insert_only()},
      {{"uq_jour_ferie_cabinet_date", {"cabinet_id", "date"}}},
      {{"idx_jour_ferie_cabinet_date", {"cabinet_id", "date"}}}};
  return m;
}

// Uniqueness here covers the person and the weekday without the practice, unlike
// `horaires_travail`: a person has a single availability row for Monday, whichever practice it
// names.
const Model<DisponibiliteOrthoptiste>& DisponibiliteOrthoptiste::fields() {
  using D = DisponibiliteOrthoptiste;
  static const Model<D> m{
      "disponibilites_orthoptiste",
      {{&D::id, col::id()},
       {&D::cabinet_id, col::integer("cabinet_id").indexed().not_null().refs("cabinets")},
       {&D::orthoptiste_id, col::integer("orthoptiste_id").not_null().refs("users")},
       {&D::jour_semaine, col::integer("jour_semaine").not_null()},
       {&D::heure_debut, col::string("heure_debut", 8).not_null()},
       {&D::heure_fin, col::string("heure_fin", 8).not_null()},
       {&D::pause_debut, col::string("pause_debut", 8)},
       {&D::pause_fin, col::string("pause_fin", 8)},
       {&D::is_active, col::boolean("is_active").default_to(true)},
       {&D::created_by, col::integer("created_by").indexed().not_null().refs("users")},
       field(&D::created_at, col::date_time("created_at")).insert_only(),
       {&D::updated_at, col::date_time("updated_at")}},
      {{"uq_dispo_orthoptiste_jour", {"orthoptiste_id", "jour_semaine"}}},
      {{"idx_dispo_orthoptiste_jour", {"orthoptiste_id", "jour_semaine"}}}};
  return m;
}

std::vector<Table> schedule_tables() {
  return {HoraireTravail::fields().table(), Absence::fields().table(), JourFerie::fields().table(),
          DisponibiliteOrthoptiste::fields().table()};
}

std::vector<Table> planning_tables() {
  // `prestations` stands before `rendezvous`, whose `prestation_id` refers to it.
  std::vector<Table> out{Prestation::fields().table(), RendezVous::fields().table()};
  for (auto& t : schedule_tables()) out.push_back(std::move(t));
  return out;
}

Prestation Prestation::create(Session& s, Prestation p) {
  if (!p.created_at) p.created_at = utc_now();
  // A new record without an update time gets its creation time, so the two stamps are equal until
  // the first change.
  if (!p.updated_at) p.updated_at = p.created_at;
  p.id = s.insert("prestations", fields().insert_params(p));
  return p;
}

RendezVous RendezVous::create(Session& s, RendezVous r) {
  // Runs before the insert parameters are built, and replaces whatever `motif_search` the caller
  // passed, so the stored folded text matches the stored reason.
  r.refresh_motif_search();
  if (!r.created_at) r.created_at = utc_now();
  if (!r.updated_at) r.updated_at = r.created_at;
  r.id = s.insert("rendezvous", fields().insert_params(r));
  return r;
}

HoraireTravail HoraireTravail::create(Session& s, HoraireTravail h) {
  if (!h.created_at) h.created_at = utc_now();
  if (!h.updated_at) h.updated_at = h.created_at;
  h.id = s.insert("horaires_travail", fields().insert_params(h));
  return h;
}

Absence Absence::create(Session& s, Absence a) {
  if (!a.created_at) a.created_at = utc_now();
  if (!a.updated_at) a.updated_at = a.created_at;
  a.id = s.insert("absences", fields().insert_params(a));
  return a;
}

JourFerie JourFerie::create(Session& s, JourFerie j) {
  if (!j.created_at) j.created_at = utc_now();
  j.id = s.insert("jours_feries", fields().insert_params(j));
  return j;
}

DisponibiliteOrthoptiste DisponibiliteOrthoptiste::create(Session& s, DisponibiliteOrthoptiste d) {
  if (!d.created_at) d.created_at = utc_now();
  if (!d.updated_at) d.updated_at = d.created_at;
  d.id = s.insert("disponibilites_orthoptiste", fields().insert_params(d));
  return d;
}

namespace {

// Reads an optional hour text. An absent text gives no time, which the callers treat as a missing
// bound rather than as midnight.
std::optional<seconds> planning_time(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return utils::read_time_of_day(*text);
}

// The time elapsed since midnight of the timestamp's own day. Flooring to the day keeps the result
// between 0 and 24 hours even for dates before 1970.
seconds planning_time_of(Timestamp t) { return t - floor<days>(t); }

std::string planning_iso_day(Timestamp t) { return utils::iso_date(floor<days>(t)); }

// The badge classes, background and border colours of a status or an absence type.
struct PlanningColours {
  const char* badge;
  const char* background;
  const char* border;
};

// An unknown status falls back to grey instead of failing. The badge holds CSS classes, while the
// other two values are plain colours for calendar events.
PlanningColours statut_colours(const std::string& statut) {
  if (statut == kStatutEnAttente) return {"bg-yellow-100 text-yellow-800", "#F59E0B", "#D97706"};
  if (statut == kStatutConfirme) return {"bg-green-100 text-green-800", "#10B981", "#059669"};
  if (statut == kStatutAnnule) return {"bg-red-100 text-red-800", "#EF4444", "#DC2626"};
  if (statut == kStatutTermine) return {"bg-blue-100 text-blue-800", "#3B82F6", "#2563EB"};
  return {"bg-gray-100 text-gray-800", "#6B7280", "#4B5563"};
}

// The comparison is exact, accent included: "conge" does not match "congé" and takes the last
// line. That fallback shares the grey badge of "autre" but the red background and border of
// "congé".
PlanningColours absence_colours(const std::string& type) {
  if (type == "congé") return {"bg-blue-100 text-blue-800", "#DC2626", "#B91C1C"};
  if (type == "maladie") return {"bg-red-100 text-red-800", "#EF4444", "#DC2626"};
  if (type == "formation") return {"bg-green-100 text-green-800", "#10B981", "#059669"};
  if (type == "autre") return {"bg-gray-100 text-gray-800", "#6B7280", "#4B5563"};
  return {"bg-gray-100 text-gray-800", "#DC2626", "#B91C1C"};
}

// Accepts both letter cases; -1 marks a character that is no hexadecimal digit, which
// `darken_colour` tests for.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

json nullable_text(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

}  // namespace

std::string nom_jour_semaine(int jour) {
  static constexpr std::array<const char*, 7> kJours = {"Lundi", "Mardi",    "Mercredi", "Jeudi",
                                                        "Vendredi", "Samedi", "Dimanche"};
  // The range test comes before the array access, so a day outside 0 to 6 gives "Inconnu" instead
  // of reading past the table.
  return jour >= 0 && jour < 7 ? kJours[static_cast<std::size_t>(jour)] : "Inconnu";
}

// The ISO encoding runs from 1 for Monday to 7 for Sunday; taking one off gives the numbering
// stored in `jour_semaine`, so a Sunday gives 6.
int jour_semaine_of(Timestamp t) {
  return static_cast<int>(std::chrono::weekday{floor<days>(t)}.iso_encoding()) - 1;
}

// Lowers the red, green and blue parts by 32, stopping at 0. "#3B82F6" is 59, 130, 246, which
// become 27, 98, 214, hence "#1b62d6" in lower-case digits. Text that is not "#" and six
// hexadecimal digits is returned as it came.
std::string darken_colour(const std::string& c) {
  if (c.size() != 7 || c[0] != '#') return c;
  std::string out = "#";
  for (std::size_t i = 1; i < 7; i += 2) {
    const int hi = hex_value(c[i]), lo = hex_value(c[i + 1]);
    // Returns the input, not `out`, so a bad digit in a later pair cannot leave a half-built
    // colour.
    if (hi < 0 || lo < 0) return c;
    static constexpr char kHex[] = "0123456789abcdef";
    const int v = std::max(0, hi * 16 + lo - 32);
    out += kHex[v / 16];
    out += kHex[v % 16];
  }
  return out;
}

std::string Prestation::get_duree_formatted() const { return utils::duration_text(duree_minutes); }

std::string Prestation::get_montant_formatted() const { return utils::euros(montant); }

// Categories come from active services alone: one whose last service is deactivated disappears
// from the list. DISTINCT gives a category shared by several services once.
std::vector<std::string> Prestation::get_categories(Session& s, std::int64_t cabinet_id) {
  std::vector<std::string> out;
  for (const auto& r : s.query("SELECT DISTINCT categorie FROM prestations WHERE cabinet_id = :c AND is_active = :yes "
                               "ORDER BY categorie",
                               {{"c", cabinet_id}, {"yes", true}}))
    out.push_back(r.get<std::string>("categorie"));
  return out;
}

// `montant` counts hundredths, so 2550 is written as the number 25.5, beside the text form for
// display. `is_active` and `icon` are not part of the answer.
json Prestation::to_dict() const {
  return {{"id", id},
          {"nom", nom},
          {"duree_minutes", duree_minutes},
          {"montant", static_cast<double>(montant) / 100.0},
          {"categorie", categorie},
          {"couleur", couleur},
          {"description", nullable_text(description)},
          {"duree_formatted", get_duree_formatted()},
          {"montant_formatted", get_montant_formatted()}};
}

// Looks up by id alone: an inactive service, or one of another practice, is found as well. The
// statement is built once, on the first call, from the column list.
std::optional<Prestation> Prestation::find(Session& s, std::int64_t id) {
  static const std::string sql = "SELECT " + fields().select_list() + " FROM prestations WHERE id = :id";
  const auto r = s.query_one(sql, {{"id", id}});
  if (!r) return std::nullopt;
  return fields().from_row(*r);
}

// The status plays no part here, so a cancelled or finished appointment is found too.
std::optional<RendezVous> RendezVous::find(Session& s, std::int64_t id) {
  static const std::string sql = "SELECT " + fields().select_list() + " FROM rendezvous WHERE id = :id";
  const auto r = s.query_one(sql, {{"id", id}});
  if (!r) return std::nullopt;
  return fields().from_row(*r);
}

// The single place where a reason is folded. Inserts and the filling of older rows both pass
// through it, so their texts stay comparable; changing the fold leaves rows already written with
// the former text.
std::string rdv_motif_search(std::string_view motif) { return text::fold_for_search(motif); }

void RendezVous::refresh_motif_search() { motif_search = rdv_motif_search(motif); }

// Selects the rows whose folded reason is still null, so a second run finds nothing left to write
// and answers 0. A null reason is folded as an empty text, which is no longer null and keeps the
// row from coming back. The commit is left to the caller.
std::int64_t RendezVous::fill_motif_search(Session& s) {
  std::int64_t written = 0;
  for (const auto& r : s.query("SELECT id, motif FROM rendezvous WHERE motif_search IS NULL")) {
    s.execute("UPDATE rendezvous SET motif_search = :m WHERE id = :id",
              {{"m", rdv_motif_search(r.opt<std::string>("motif").value_or(""))}, {"id", r.get<std::int64_t>("id")}});
    ++written;
  }
  return written;
}

// These are the two statuses that `get_planning_orthoptiste` selects; a change to one belongs in
// the other.
bool RendezVous::is_active_status() const { return statut == kStatutConfirme || statut == kStatutEnAttente; }

// Whole minutes, rounded down: 45 minutes 30 seconds gives 45.
std::int64_t RendezVous::get_duree() const { return floor<minutes>(date_fin - date_debut).count(); }

std::string RendezVous::get_statut_color() const { return statut_colours(statut).badge; }

// Compares calendar days, so `today` may carry a time of day. It must be on the same clock as
// `date_debut`, or appointments near midnight land on the wrong day.
bool RendezVous::is_today(Timestamp today) const { return floor<days>(date_debut) == floor<days>(today); }

// Judged by the start, not the end: an appointment still under way already counts as past.
bool RendezVous::is_past(Timestamp now) const { return date_debut < now; }

// Finished and cancelled appointments are closed to changes whatever their date. The others stay
// open until two hours after their start, bound included: one starting at 10:00 can be changed at
// 12:00:00 but not at 12:00:01.
bool RendezVous::can_be_modified(Timestamp now) const {
  if (statut == kStatutTermine || statut == kStatutAnnule) return false;
  return date_debut >= now - hours{2};
}

// The service's colour wins when the appointment has a service and the caller passes a colour that
// is not empty; otherwise the status decides.
std::string RendezVous::get_background_color(const std::optional<std::string>& couleur) const {
  if (prestation_id && couleur && !couleur->empty()) return *couleur;
  return statut_colours(statut).background;
}

std::string RendezVous::get_border_color(const std::optional<std::string>& couleur) const {
  // Uses the same test as the background, so border and background come from the same source: a
  // darker shade of the service's colour, or the status's own pair.
  if (prestation_id && couleur && !couleur->empty()) return darken_colour(*couleur);
  return statut_colours(statut).border;
}

// Builds the event without a query: the names and the colour come from `rel`, which the caller
// fills. The title is the patient's name followed by the service's name or, without one, by the
// reason when there is any.
json RendezVous::get_calendar_event(const Related& rel) const {
  std::string title = rel.patient_nom;
  if (prestation_id && rel.prestation_nom) title += " - " + *rel.prestation_nom;
  else if (!motif.empty()) title += " - " + motif;
  const bool with_service = prestation_id && rel.prestation_nom;
  // The id is the bare number here, while absences and holidays prefix theirs, so the three kinds
  // can share a calendar without clashing ids. `type` in the extended properties tells them apart.
  return {{"id", id},
          {"title", title},
          {"start", format_iso(date_debut)},
          {"end", format_iso(date_fin)},
          {"backgroundColor", get_background_color(rel.prestation_couleur)},
          {"borderColor", get_border_color(rel.prestation_couleur)},
          {"textColor", "#fff"},
          {"extendedProps",
           {{"type", "rdv"},
            {"patient_id", patient_id},
            {"orthoptiste_id", orthoptiste_id},
            {"prestation_id", prestation_id ? json(*prestation_id) : json(nullptr)},
            {"statut", statut},
            {"motif", motif},
            {"notes", nullable_text(notes)},
            {"prestation_nom", with_service ? json(*rel.prestation_nom) : json(nullptr)}}}};
}

// `duree` is in whole minutes, and a null `is_recurrent` is reported as false.
json RendezVous::to_dict(const Related& rel) const {
  return {{"id", id},
          {"patient_nom", rel.patient_nom},
          {"orthoptiste_nom", rel.orthoptiste_nom},
          {"date_debut", format_iso(date_debut)},
          {"date_fin", format_iso(date_fin)},
          {"motif", motif},
          {"notes", nullable_text(notes)},
          {"statut", statut},
          {"duree", get_duree()},
          {"is_recurrent", is_recurrent.value_or(false)}};
}

// Both bounds are inclusive and apply to the start: an appointment that began before `from` and is
// still running at that moment is left out. The id settles the order of appointments starting
// together.
std::vector<RendezVous> RendezVous::get_planning_orthoptiste(Session& s, std::int64_t cabinet_id,
                                                             std::int64_t orthoptiste_id, Timestamp from,
                                                             Timestamp to) {
  static const std::string sql =
      "SELECT " + fields().select_list() +
      " FROM rendezvous WHERE cabinet_id = :c AND orthoptiste_id = :o AND statut IN (:confirme, :attente)"
      " AND date_debut >= :from AND date_debut <= :to ORDER BY date_debut, id";
  std::vector<RendezVous> out;
  for (const auto& r : s.query(sql, {{"c", cabinet_id},
                                     {"o", orthoptiste_id},
                                     {"confirme", kStatutConfirme},
                                     {"attente", kStatutEnAttente},
                                     {"from", from},
                                     {"to", to}}))
    out.push_back(fields().from_row(r));
  return out;
}

std::string HoraireTravail::nom_jour() const { return nom_jour_semaine(jour_semaine); }

// Tests the time of day alone; choosing the row for the right weekday is up to the caller. Both
// ends of the day and of the break are included: with 09:00 to 18:00 and a break from 12:00 to
// 14:00, 18:00:00 is inside, while 12:00:00 and 14:00:00 are not. A break with one bound missing
// is ignored.
bool HoraireTravail::est_dans_horaires(Timestamp t) const {
  const auto open = planning_time(heure_debut), close = planning_time(heure_fin);
  if (!is_active || !open || !close) return false;
  const seconds tod = planning_time_of(t);
  if (tod < *open || tod > *close) return false;
  const auto p0 = planning_time(pause_debut), p1 = planning_time(pause_fin);
  return !(p0 && p1 && tod >= *p0 && tod <= *p1);
}

// Without a practice, the rows of every practice the person works in come back together, so a
// weekday may appear more than once.
std::vector<HoraireTravail> HoraireTravail::get_horaires_orthoptiste(Session& s, std::int64_t orthoptiste_id,
                                                                     std::optional<std::int64_t> cabinet_id) {
  static const std::string base = "SELECT " + fields().select_list() + " FROM horaires_travail WHERE orthoptiste_id = :o";
  static const std::string all = base + " ORDER BY jour_semaine, id";
  static const std::string in_practice = base + " AND cabinet_id = :c ORDER BY jour_semaine, id";
  Params params{{"o", orthoptiste_id}};
  // Bound only when the chosen statement contains `:c`, so that the parameters match the text.
  if (cabinet_id) params.emplace_back("c", *cabinet_id);
  std::vector<HoraireTravail> out;
  for (const auto& r : s.query(cabinet_id ? in_practice : all, params)) out.push_back(fields().from_row(r));
  return out;
}

// Writes seven rows, one per weekday, with no break. These are plain inserts, so the person must
// not have rows in this practice yet: a second call would break the uniqueness rule on practice,
// person and weekday.
std::vector<HoraireTravail> HoraireTravail::creer_horaires_defaut(Session& s, std::int64_t orthoptiste_id,
                                                                  std::int64_t cabinet_id, std::int64_t created_by) {
  std::vector<HoraireTravail> out;
  for (int jour = 0; jour < 7; ++jour) {
    HoraireTravail h;
    h.cabinet_id = cabinet_id;
    h.orthoptiste_id = orthoptiste_id;
    h.jour_semaine = jour;
    // Days 0 to 4 are Monday to Friday. Saturday and Sunday are stored inactive with null hours,
    // and `est_dans_horaires` answers false for them.
    h.is_active = jour < 5;
    if (h.is_active) {
      h.heure_debut = "09:00:00";
      h.heure_fin = "18:00:00";
    }
    h.created_by = created_by;
    out.push_back(create(s, h));
  }
  return out;
}

// Counts both end days: from the 10th to the 12th gives 3, and an absence within one day gives 1,
// even when it lasts a few hours.
std::int64_t Absence::get_duree_jours() const {
  return (floor<days>(date_fin) - floor<days>(date_debut)).count() + 1;
}

std::string Absence::get_type_color() const { return absence_colours(type_absence).badge; }
std::string Absence::get_background_color() const { return absence_colours(type_absence).background; }
std::string Absence::get_border_color() const { return absence_colours(type_absence).border; }

json Absence::get_calendar_event() const {
  const auto first = floor<days>(date_debut), last = floor<days>(date_fin);
  // A whole-day absence is drawn from 06:00 to 21:00. The same hours stand in for a bound that a
  // partial absence lacks.
  seconds from = hours{6}, to = hours{21};
  if (!all_day()) {
    from = planning_time(heure_debut).value_or(from);
    to = planning_time(heure_fin).value_or(to);
  }
  return {{"id", "absence_" + std::to_string(id)},
          {"title", "Absence - " + motif},
          {"start", format_iso(first + from)},
          {"end", format_iso(last + to)},
          {"backgroundColor", get_background_color()},
          {"borderColor", get_border_color()},
          {"textColor", "#fff"},
          {"allDay", false},
          {"editable", false},
          {"extendedProps",
           {{"type", "absence"}, {"type_absence", type_absence}, {"motif", motif}, {"orthoptiste_id", orthoptiste_id}}}};
}

json JourFerie::get_calendar_event() const {
  return {{"id", "ferie_" + std::to_string(id)},
          {"title", "Férié - " + nom},
          {"start", planning_iso_day(date)},
          {"end", planning_iso_day(floor<days>(date) + days{1})},
          {"backgroundColor", "#9CA3AF"},
          {"borderColor", "#6B7280"},
          {"textColor", "#fff"},
          {"allDay", true},
          {"extendedProps", {{"type", "ferie"}, {"nom", nom}}}};
}

// Adds the eleven holidays of 2024 to a practice and answers how many rows were really written.
// Easter Monday, Ascension and Whit Monday move from year to year, so the table cannot serve
// another year by changing the year alone.
int JourFerie::insert_jours_feries_2024(Session& s, std::int64_t cabinet_id, std::int64_t created_by) {
  using std::chrono::year;
  struct Holiday {
    unsigned month, day;
    const char* nom;
  };
  static constexpr Holiday k2024[] = {{1, 1, "Jour de l'An"},     {4, 1, "Lundi de Pâques"},    {5, 1, "Fête du Travail"},
                                      {5, 8, "Victoire 1945"},    {5, 9, "Ascension"},          {5, 20, "Lundi de Pentecôte"},
                                      {7, 14, "Fête nationale"},  {8, 15, "Assomption"},        {11, 1, "Toussaint"},
                                      {11, 11, "Armistice 1918"}, {12, 25, "Noël"}};
  const Timestamp now = utc_now();
  int added = 0;
  for (const auto& h : k2024) {
    JourFerie j;
    j.cabinet_id = cabinet_id;
    j.date = std::chrono::sys_days{year{2024} / std::chrono::month{h.month} / std::chrono::day{h.day}};
    j.nom = h.nom;
    j.created_by = created_by;
    j.created_at = now;
    // A date the practice already has is skipped and adds 0 to the count, so the call can be
    // repeated and an existing holiday keeps its name. This path does not go through `create`,
    // hence the time stamp set above.
    added += static_cast<int>(s.insert_or_ignore("jours_feries", fields().insert_params(j), {"cabinet_id", "date"}));
  }
  return added;
}

std::string DisponibiliteOrthoptiste::get_jour_nom() const { return nom_jour_semaine(jour_semaine); }

// Unlike `est_dans_horaires`, the end bounds are excluded here: with 09:00 to 18:00 and a break
// from 12:00 to 14:00, 14:00 is available again and 18:00 is not. A null `is_active` counts as
// active, and an hour text that yields no time makes the day unavailable.
bool DisponibiliteOrthoptiste::is_available_at_time(seconds tod) const {
  const auto start = utils::read_time_of_day(heure_debut), end = utils::read_time_of_day(heure_fin);
  if (!is_active.value_or(true) || !start || !end) return false;
  if (tod < *start || tod >= *end) return false;
  const auto p0 = planning_time(pause_debut), p1 = planning_time(pause_fin);
  return !(p0 && p1 && tod >= *p0 && tod < *p1);
}

// Writes Monday to Friday with a break from 12:00 to 14:00, and no row at all for the weekend,
// where `creer_horaires_defaut` stores inactive ones. The person must have no availability for
// these weekdays yet, in whatever practice, since uniqueness ignores the practice.
std::vector<DisponibiliteOrthoptiste> DisponibiliteOrthoptiste::create_default_schedule(Session& s,
                                                                                        std::int64_t orthoptiste_id,
                                                                                        std::int64_t cabinet_id,
                                                                                        std::int64_t created_by) {
  std::vector<DisponibiliteOrthoptiste> out;
  for (int jour = 0; jour < 5; ++jour) {
    DisponibiliteOrthoptiste d;
    d.cabinet_id = cabinet_id;
    d.orthoptiste_id = orthoptiste_id;
    d.jour_semaine = jour;
    d.heure_debut = "09:00:00";
    d.heure_fin = "18:00:00";
    d.pause_debut = "12:00:00";
    d.pause_fin = "14:00:00";
    d.created_by = created_by;
    out.push_back(create(s, d));
  }
  return out;
}

}  // namespace qn::models
