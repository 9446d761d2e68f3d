// Rehabilitation: the clinical sessions of a patient (seances_reeducation) and the orthoptic follow-up
// dossiers (dossiers_orthoptie), whose whole content is one JSON document enciphered under the
// practice key. Both point to their patient without removal rule: the patient service removes a
// patient's sessions itself, and refuses the removal while a dossier remains.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/sql/value.hpp"

namespace qn::sql {
class Row;
class Session;
struct Table;
template <typename T>
class Model;
}  // namespace qn::sql

namespace qn::models {

class SecureFieldCipher;
struct User;

struct SeanceReeducation {
  static constexpr const char* kModelName = "SeanceReeducation";
  std::int64_t id = 0;
  std::int64_t cabinet_id = 0;
  std::int64_t patient_id = 0;
  sql::Timestamp date_seance{};  // a date
  std::string type_reeducation;
  std::string axe_travaille;
  std::optional<std::string> sous_axe;
  std::optional<int> duree;  // minutes
  std::optional<std::string> observations, adaptations, prochain_objectif;
  nlohmann::ordered_json details = nlohmann::ordered_json::object();
  std::optional<int> score;
  std::optional<std::string> evaluation;
  std::int64_t created_by = 0;
  std::optional<sql::Timestamp> created_at, updated_at;
  bool is_visible = true;
  // Set when archiving the patient hid the session, so that restoring shows only those again.
  bool hidden_by_archive = false;
  // The folded axis and observations, one a line, that `search` compares; a row without it (written
  // by other code) is compared on its plain columns.
  std::optional<std::string> search_text;

  // The five legacy kinds, each its own value and label, in display order.
  static const std::vector<std::pair<std::string, std::string>>& TYPES_REEDUCATION();
  static const std::vector<std::string>& AXES_VISION_BINOCULAIRE();
  static const std::vector<std::string>& AXES_FATIGUE_VISUELLE();
  static const std::vector<std::string>& AXES_NEUROVISUELLE_COGNITIVE();
  static const std::vector<std::string>& AXES_BASSE_VISION();
  static const std::vector<std::string>& AXES_MOTRICE_POSTURALE();

  static const sql::Model<SeanceReeducation>& fields();
  // Inserts the session (time stamps now when empty, `search_text` from its texts) and answers it with
  // its id; does not commit.
  static SeanceReeducation create(sql::Session& s, SeanceReeducation seance);
  // The session of that id, whatever its practice, or nothing.
  static std::optional<SeanceReeducation> find(sql::Session& s, std::int64_t id);
  // Writes every column back with `search_text` refreshed and updated_at now; does not commit.
  void save(sql::Session& s);
  // Sets `search_text` from the axis and the observations; create and save call it.
  void refresh_search_text();

  // "Non définie" without a duration (or 0), "45 min" under an hour, else "1h", "1h30", "2h05".
  std::string get_duree_formatted() const;
  // "Non défini" for an empty type; else the name of the practice's session type of that technical
  // name (active or not); else the stored value.
  std::string type_reeducation_display(sql::Session& s) const;
  // id, date_seance, type_reeducation (stored), axe_travaille, sous_axe, duree, duree_formatted,
  // observations, adaptations, prochain_objectif, score, evaluation, creator (the practice's user's full
  // name, or null), created_at; with `include_patient`, patient_nom, patient_prenom, patient_full_name.
  // One query.
  nlohmann::ordered_json to_dict(sql::Session& s, bool include_patient = true) const;

  // The axes of a legacy kind, of "IDC" (binocular) or "NV" (neurovisual); none for anything else.
  static const std::vector<std::string>& get_axes_by_type(std::string_view type);

  // Over the patient's visible sessions: nb_total, duree_totale (minutes), par_type (count per type
  // code, "Non défini" for none), derniere_seance (the latest by date, as its columns, or null),
  // prochain_objectif (written in that session, or null) and axes_travailles (count per type + " - "
  // + axis). One query.
  static nlohmann::ordered_json get_stats_patient(sql::Session& s, std::int64_t patient_id);
  // The scores of the patient's visible sessions by ascending date, one series per stored type and axis
  // ("<type>_<axis>"), in order of first appearance: label ("<type's name> - <axis>"), data and dates
  // (dd/mm/YYYY). Type names come through one join, not a look-up per row. One query.
  static nlohmann::ordered_json get_progress_stats(sql::Session& s, std::int64_t patient_id);
  // The practice's visible sessions, latest first, at most `limit`, whose patient's first name, surname
  // or "first-name surname", axis or observations hold the trimmed query, accents and letter case
  // ignored, "%" and "_" matching themselves. An empty query answers the latest sessions.
  static std::vector<SeanceReeducation> search(sql::Session& s, std::string_view query, std::int64_t cabinet_id,
                                               int limit = 50);
};

struct DossierOrthoptie {
  static constexpr const char* kModelName = "DossierOrthoptie";
  std::string id;  // a version-4 UUID in its text form
  std::int64_t patient_id = 0;
  std::int64_t cabinet_id = 0;
  std::string type_protocole;  // "IDC" or "NV"
  std::optional<std::string> data_encrypted;
  int data_version = 1;
  int schema_version = 1;
  std::optional<sql::Timestamp> created_at, updated_at;
  std::int64_t created_by = 0;
  bool is_active = true;

  // Raised (as a ModelError) when the document cannot be deciphered, parsed or enciphered.
  static constexpr const char* kLockedDossier = "Dossier verrouillé : reconnectez-vous.";
  static constexpr const char* kBadProtocol = "Type de protocole invalide";
  // The schema every read migrates the document to: each session row carries `duree`.
  static constexpr int kDocumentSchema = 2;

  // "IDC" or "NV".
  static bool is_protocol(std::string_view code);
  // Whether the user may follow dossiers: a practitioner or an administrator of an orthoptist's practice.
  static bool follow_up_open_to(sql::Session& s, const User& user);
  // Exercise names by category, in order.
  static const nlohmann::ordered_json& EXERCICES_REF();
  // By protocol code: names, style classes, default duration, usual count and the session-table columns.
  static const nlohmann::ordered_json& PROTOCOLS();
  // The initial assessment's fields by protocol code, then the header fields both protocols share.
  static const nlohmann::ordered_json& BILAN_FIELDS();
  static const nlohmann::ordered_json& BILAN_HEADER_FIELDS();

  static const sql::Model<DossierOrthoptie>& fields();
  // Inserts the dossier (a new UUID when `id` is empty, time stamps now) and answers it; does not commit.
  // A protocol other than "IDC" or "NV" is refused (ModelError).
  static DossierOrthoptie create(sql::Session& s, DossierOrthoptie d);
  // A new active dossier holding the default document, inserted and committed. Without a practice key
  // the document cannot be written: ModelError kLockedDossier, nothing inserted.
  static DossierOrthoptie create_for_patient(sql::Session& s, const SecureFieldCipher& cipher, std::int64_t patient_id,
                                             std::int64_t cabinet_id, std::int64_t user_id, const std::string& protocole);
  // The patient's active dossiers of the practice, newest first.
  static std::vector<DossierOrthoptie> get_for_patient(sql::Session& s, std::int64_t patient_id,
                                                       std::int64_t cabinet_id);
  // The active dossier of the practice, its row locked until the unit of work ends.
  static std::optional<DossierOrthoptie> find_active_locked(sql::Session& s, const std::string& id,
                                                            std::int64_t cabinet_id);
  // Another active dossier of the patient in the practice with that protocol.
  static std::optional<DossierOrthoptie> find_active_of_protocol(sql::Session& s, std::int64_t patient_id,
                                                                 std::int64_t cabinet_id, const std::string& protocole,
                                                                 const std::string& except_id = {});
  // Writes every column back with updated_at now; does not commit. The protocol is checked as in create.
  void save(sql::Session& s);
  void remove(sql::Session& s) const;  // does not commit

  // The document, deciphered, parsed and migrated; the default document when nothing is stored. Stored
  // text that does not decipher into a JSON object raises ModelError kLockedDossier, never a default.
  nlohmann::ordered_json data(const SecureFieldCipher& cipher) const;
  // Stamps `_schema_version`, serialises (non-ASCII as is) and enciphers the document; null clears the
  // column. When it cannot be enciphered: ModelError kLockedDossier, the column as it was.
  void set_data(const SecureFieldCipher& cipher, const nlohmann::ordered_json* document);

  // The protocol's PROTOCOLS entry; "IDC"'s for an unknown code.
  const nlohmann::ordered_json& get_protocole_config() const;
  const nlohmann::ordered_json& get_exercices_disponibles() const { return EXERCICES_REF(); }
  // Appends an objective ("obj-" + 8 hexadecimal digits, "en_cours", created now) and writes the
  // document back; answers it.
  nlohmann::ordered_json add_objectif(const SecureFieldCipher& cipher, const std::string& description);
  // Merges the values into `bilan` and writes the document back.
  void update_bilan(const SecureFieldCipher& cipher, const nlohmann::ordered_json& values);
  // Appends a planned row (id "s-" + 8 hexadecimal digits, numero, today's UTC date, the exercises, the
  // notes, the duration or the protocol's) and writes the document back; answers the row.
  nlohmann::ordered_json add_seance(const SecureFieldCipher& cipher, const std::vector<std::string>& exercices,
                                    const std::string& notes = {}, std::optional<int> duree = {});
  // False when the version moved on; else raises it, stamps updated_at, writes the row and commits.
  bool save_with_version_check(sql::Session& s, int expected_version);
  // id, patient_id, type_protocole, data_version, created_at, updated_at, is_active, and `data` (the
  // document as read) with `include_data`.
  nlohmann::ordered_json to_dict(const SecureFieldCipher& cipher, bool include_data = true) const;
};

std::vector<sql::Table> seance_reeducation_tables();  // seances_reeducation
std::vector<sql::Table> dossier_orthoptie_tables();   // dossiers_orthoptie

}  // namespace qn::models
