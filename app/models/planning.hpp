// Scheduling: a practice's bookable services (prestations) and its appointments (rendezvous), whose
// start and end are naive local times. An appointment points to its patient without removal rule: a
// patient who still has appointments cannot be removed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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
  // Inserts the service (time stamps now when empty) and answers it with its id; does not commit.
  static Prestation create(sql::Session& s, Prestation p);
};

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

  static const sql::Model<RendezVous>& fields();
  // Inserts the appointment (time stamps now when empty) and answers it with its id; does not commit.
  static RendezVous create(sql::Session& s, RendezVous r);
};

std::vector<sql::Table> planning_tables();  // prestations, rendezvous

}  // namespace qn::models
