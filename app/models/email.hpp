// EmailLog: one e-mail to one recipient (table email_logs), with optional links to a patient, an
// assessment, an appointment and a billing session. Removing a patient empties the link to it and
// keeps the row; an assessment that a row names cannot be removed while the row exists.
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

struct EmailLog {
  std::int64_t id = 0;
  std::int64_t cabinet_id = 0;
  std::string destinataire_email;
  std::optional<std::string> destinataire_nom;
  std::string sujet;
  std::string corps_message;
  std::string type_email = "autre";
  std::optional<std::int64_t> patient_id, bilan_id, rdv_id, seance_id;
  std::string statut = "en_attente";  // "en_attente", "envoye" or "echec"
  std::optional<sql::Timestamp> date_envoi, date_ouverture;
  int nb_tentatives = 0;
  std::optional<std::string> derniere_erreur;
  std::optional<std::string> pieces_jointes;
  std::int64_t created_by = 0;
  std::optional<sql::Timestamp> created_at, updated_at;

  static const sql::Model<EmailLog>& fields();
  // Inserts the row (time stamps now when empty) and answers it with its id; does not commit.
  static EmailLog create(sql::Session& s, EmailLog e);
};

std::vector<sql::Table> email_tables();  // email_logs

}  // namespace qn::models
