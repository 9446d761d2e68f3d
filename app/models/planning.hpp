// Scheduling: a practice's bookable services (prestations), its appointments (rendezvous), whose start
// and end are naive local times, its practitioners' working hours, absences and weekly availabilities,
// and its holidays. An appointment points to its patient without removal rule: a patient who still has
// appointments cannot be removed. Times of day are stored as "HH:MM:SS" texts. The slot check, series,
// cancellation by an absence and the free-slot finder are in app/planning/availability.hpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "framework/sql/value.hpp"

namespace qn::sql {
class Row;
class Session;
struct Table;
template <typename T>
class Model;
}  // namespace qn::sql

namespace qn::models {

struct Prestation {
  static constexpr const char* kModelName = "Prestation";
  std::int64_t id = 0;
  std::int64_t cabinet_id = 0;
  std::string nom;
  int duree_minutes = 30;
  std::int64_t montant = 0;  // cents
  std::string categorie;     // "Bilan", "Séance", "Consultation" or "Autre"
  std::string couleur = "#3B82F6";
  std::string icon = "fas fa-stethoscope";
  std::optional<std::string> description;
  std::optional<bool> is_active = true;
  std::int64_t created_by = 0;
  std::optional<sql::Timestamp> created_at, updated_at;

  static const sql::Model<Prestation>& fields();
  static std::optional<Prestation> find(sql::Session& s, std::int64_t id);
  // Inserts the service (time stamps now when empty) and answers it with its id; does not commit.
  static Prestation create(sql::Session& s, Prestation p);

  std::string get_duree_formatted() const;   // "45 min", "1h", "1h30"
  std::string get_montant_formatted() const;  // "30.00 €"
  // The distinct categories of the practice's active services, in alphabetical order.
  static std::vector<std::string> get_categories(sql::Session& s, std::int64_t cabinet_id);
  // id, nom, duree_minutes, montant (a number), categorie, couleur, description, duree_formatted,
  // montant_formatted.
  nlohmann::ordered_json to_dict() const;
};

inline constexpr const char* kStatutEnAttente = "en_attente";
inline constexpr const char* kStatutConfirme = "confirmé";
inline constexpr const char* kStatutAnnule = "annulé";
inline constexpr const char* kStatutTermine = "terminé";

// "Lundi" ... "Dimanche" for 0 ... 6, "Inconnu" otherwise.
std::string nom_jour_semaine(int jour_semaine);
// 0 (Monday) ... 6 (Sunday) of a day.
int jour_semaine_of(sql::Timestamp t);

struct RendezVous {
  static constexpr const char* kModelName = "RendezVous";
  std::int64_t id = 0;
  std::int64_t cabinet_id = 0;
  std::int64_t patient_id = 0;
  std::int64_t orthoptiste_id = 0;
  std::optional<std::int64_t> prestation_id;
  sql::Timestamp date_debut{};  // naive local time
  sql::Timestamp date_fin{};    // naive local time
  std::string motif;
  std::optional<std::string> notes;
  std::string statut = "en_attente";  // "en_attente", "confirmé", "annulé" or "terminé"
  std::optional<bool> is_recurrent = false;
  std::optional<std::string> recurrence_type;
  std::optional<int> recurrence_interval = 1;
  std::optional<sql::Timestamp> recurrence_end_date;  // a date
  std::optional<std::int64_t> parent_rdv_id;
  std::optional<bool> rappel_envoye = false;
  std::optional<sql::Timestamp> rappel_date;
  std::int64_t created_by = 0;
  std::optional<sql::Timestamp> created_at, updated_at;
  // The calendar texts' revision number: raised by every change of time, practitioner or status, so
  // that a calendar program takes the patient's copy of the event as newer.
  int ics_sequence = 0;
  // The folded reason (rdv_motif_search) that the appointment search compares; every write of `motif`
  // writes it too. Null on a row written before it was kept (filled at start, see fill_motif_search).
  std::optional<std::string> motif_search;

  static const sql::Model<RendezVous>& fields();
  // Inserts the appointment (time stamps now when empty, `motif_search` from the reason) and answers it
  // with its id; does not commit.
  static RendezVous create(sql::Session& s, RendezVous r);
  static std::optional<RendezVous> find(sql::Session& s, std::int64_t id);
  // Sets `motif_search` from `motif`.
  void refresh_motif_search();
  // Writes the folded reason of every row that lacks it, in the session's unit of work (not committed);
  // answers how many rows were written.
  static std::int64_t fill_motif_search(sql::Session& s);

  // What the display operations read of the related rows.
  struct Related {
    std::string patient_nom;      // the patient's full name
    std::string orthoptiste_nom;  // the practitioner's full name
    std::optional<std::string> prestation_nom;
    std::optional<std::string> prestation_couleur;
  };

  bool is_active_status() const;  // "confirmé" or "en_attente"
  std::int64_t get_duree() const;  // whole minutes
  std::string get_statut_color() const;
  // `today` and `now` are the local day and wall-clock reading of the request (utils::local_today(),
  // utils::local_reading).
  bool is_today(sql::Timestamp today) const;
  bool is_past(sql::Timestamp now) const;
  bool can_be_modified(sql::Timestamp now) const;
  std::string get_background_color(const std::optional<std::string>& prestation_couleur) const;
  std::string get_border_color(const std::optional<std::string>& prestation_couleur) const;
  nlohmann::ordered_json get_calendar_event(const Related& related) const;
  nlohmann::ordered_json to_dict(const Related& related) const;
  // The practitioner's active appointments in the practice starting from `from` to `to`, both included,
  // by start.
  static std::vector<RendezVous> get_planning_orthoptiste(sql::Session& s, std::int64_t cabinet_id,
                                                          std::int64_t orthoptiste_id, sql::Timestamp from,
                                                          sql::Timestamp to);
};

// The folded form of an appointment's reason that the search compares (text::fold_for_search).
std::string rdv_motif_search(std::string_view motif);

// A service colour darkened by 32 on each component, floored at 0: "#3B82F6" gives "#1b62d6". A text that
// is not "#" and six hexadecimal digits is answered unchanged.
std::string darken_colour(const std::string& couleur);

// The working hours of one practitioner on one weekday.
struct HoraireTravail {
  static constexpr const char* kModelName = "HoraireTravail";
  std::int64_t id = 0;
  std::int64_t cabinet_id = 0;
  std::int64_t orthoptiste_id = 0;
  int jour_semaine = 0;
  bool is_active = true;
  std::optional<std::string> heure_debut, heure_fin, pause_debut, pause_fin;  // "HH:MM:SS"
  std::optional<sql::Timestamp> created_at, updated_at;
  std::int64_t created_by = 0;

  static const sql::Model<HoraireTravail>& fields();
  static HoraireTravail create(sql::Session& s, HoraireTravail h);
  std::string nom_jour() const;
  // Active, both hours set, the time of day within them (both ends included) and, with both break hours
  // set, not within the break (both ends included).
  bool est_dans_horaires(sql::Timestamp t) const;
  // The practitioner's rows (in the practice when one is given), by weekday.
  static std::vector<HoraireTravail> get_horaires_orthoptiste(sql::Session& s, std::int64_t orthoptiste_id,
                                                              std::optional<std::int64_t> cabinet_id = {});
  // Monday to Friday 09:00-18:00 without a break, Saturday and Sunday inactive; inserted, not committed.
  static std::vector<HoraireTravail> creer_horaires_defaut(sql::Session& s, std::int64_t orthoptiste_id,
                                                           std::int64_t cabinet_id, std::int64_t created_by);
};

// An absence of one practitioner over whole days, all day or between two hours on each day.
struct Absence {
  static constexpr const char* kModelName = "Absence";
  std::int64_t id = 0;
  std::int64_t cabinet_id = 0;
  std::int64_t orthoptiste_id = 0;
  sql::Timestamp date_debut{};  // a date
  sql::Timestamp date_fin{};    // a date
  std::optional<bool> is_all_day = true;
  std::optional<std::string> heure_debut, heure_fin;  // "HH:MM:SS"
  std::string type_absence;  // "congé", "maladie", "formation" or "autre"
  std::string motif;
  std::optional<std::string> notes;
  std::optional<bool> patients_notifies = false;
  std::optional<sql::Timestamp> notification_envoyee;
  std::int64_t created_by = 0;
  std::optional<sql::Timestamp> created_at, updated_at;

  static const sql::Model<Absence>& fields();
  static Absence create(sql::Session& s, Absence a);
  bool all_day() const { return is_all_day.value_or(true); }
  std::int64_t get_duree_jours() const;
  std::string get_type_color() const;
  std::string get_background_color() const;
  std::string get_border_color() const;
  nlohmann::ordered_json get_calendar_event() const;
};

// A public holiday of one practice, entered by hand.
struct JourFerie {
  static constexpr const char* kModelName = "JourFerie";
  std::int64_t id = 0;
  std::int64_t cabinet_id = 0;
  sql::Timestamp date{};  // a date
  std::string nom;
  std::optional<bool> is_active = true;
  std::int64_t created_by = 0;
  std::optional<sql::Timestamp> created_at;

  static const sql::Model<JourFerie>& fields();
  static JourFerie create(sql::Session& s, JourFerie j);
  nlohmann::ordered_json get_calendar_event() const;
  // Adds the eleven French public holidays of 2024 that the practice lacks; answers how many were added.
  static int insert_jours_feries_2024(sql::Session& s, std::int64_t cabinet_id, std::int64_t created_by);
};

// The weekly availability of one practitioner on one weekday (the staff free-slot finder's grid).
struct DisponibiliteOrthoptiste {
  static constexpr const char* kModelName = "DisponibiliteOrthoptiste";
  std::int64_t id = 0;
  std::int64_t cabinet_id = 0;
  std::int64_t orthoptiste_id = 0;
  int jour_semaine = 0;
  std::string heure_debut;  // "HH:MM:SS"
  std::string heure_fin;
  std::optional<std::string> pause_debut, pause_fin;
  std::optional<bool> is_active = true;
  std::int64_t created_by = 0;
  std::optional<sql::Timestamp> created_at, updated_at;

  static const sql::Model<DisponibiliteOrthoptiste>& fields();
  static DisponibiliteOrthoptiste create(sql::Session& s, DisponibiliteOrthoptiste d);
  std::string get_jour_nom() const;
  // Active, from the start included to the end excluded, and outside the break (its end included).
  bool is_available_at_time(std::chrono::seconds time_of_day) const;
  // Monday to Friday 09:00-18:00 with a break from 12:00 to 14:00; inserted, not committed.
  static std::vector<DisponibiliteOrthoptiste> create_default_schedule(sql::Session& s, std::int64_t orthoptiste_id,
                                                                       std::int64_t cabinet_id,
                                                                       std::int64_t created_by);
};

// prestations, rendezvous, horaires_travail, absences, jours_feries, disponibilites_orthoptiste
std::vector<sql::Table> planning_tables();
// The four tables that came after the services and appointments (the desktop migration creates them).
std::vector<sql::Table> schedule_tables();

}  // namespace qn::models
