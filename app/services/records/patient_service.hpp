// PatientService (one shared instance, App::patients): the business rules of the patient record. The
// paged list and the autocompletion go through the lookup (models::Patient::search_condition), so
// practice, sharing and matching rules are decided in one place; creation, update, archiving,
// restoring and deletion each run in one unit of work of the caller's session, commit, drop the
// practice's cached patient lists and dashboard figures, and write their audit row after the commit.
// Creation and deletion also notify the acting user. Refusals are the errors of patient_errors.hpp,
// whose French messages pages show unchanged; a database's own text goes to the log only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/models/patient.hpp"
#include "app/services/records/patient_dto.hpp"
#include "app/base/actor.hpp"
#include "app/services/audit_service.hpp"
#include "app/services/records/patient_errors.hpp"

namespace qn::sql {
class Database;
class Session;
}
namespace qn::models {
class SecureFieldCipher;
}

namespace qn::services {

class RedisService;
class EncryptionServiceV2;
class Connections;
namespace data_sharing {
struct Viewer;
struct SharingFilter;
}

// The autocompletion's rows, and its answer {"patients": rows} as JSON text.
struct PatientLookupAnswer {
  std::vector<nlohmann::ordered_json> rows;
  std::string body;
};

struct PatientPage {
  std::vector<schemas::PatientListDTO> items;
  std::int64_t total = 0;
};

class PatientService {
 public:
  // `redis` and `cipher` may be null: no cache and no notification; no key for any companion.
  // `today` gives the reference day of ages and of the birth-date check (the server's local date by default).
  // `list_ttl` is the lifetime in seconds of a cached list page (CACHE_TTL_PATIENTS_LIST).
  PatientService(std::shared_ptr<RedisService> redis, std::shared_ptr<const EncryptionServiceV2> cipher,
                 std::function<sql::Timestamp()> today = {}, int list_ttl = 300);

  // The detail view, or nothing when no patient has that id; PatientPermissionError when it belongs to
  // another practice.
  std::optional<schemas::PatientDetailDTO> get_by_id(sql::Session& s, std::int64_t id, std::int64_t cabinet_id,
                                                     bool include_sensitive = false) const;
  std::optional<models::Patient> get_model_by_id(sql::Session& s, std::int64_t id, std::int64_t cabinet_id) const;

  // One page of the practice's patients of that state that the viewer may see, by surname and first
  // name, and the total; with a text, those the lookup matches; with creators, only theirs. A page
  // below 1 is page 1; a page past the end has no rows and the full total. Without text and creators
  // the page is cached per viewer ("patients_list:..."): read first, written on a miss, dropped by
  // every patient write of the practice and by a change of the viewer's grants.
  PatientPage list(sql::Session& s, const data_sharing::Viewer& viewer, std::int64_t cabinet_id,
                   const std::string& search_query = "", bool is_active = true, int page = 1, int per_page = 20,
                   const std::vector<std::int64_t>& created_by_user_ids = {}) const;

  // Autocompletion: at most `limit` active patients that the lookup matches, as rows of id, nom, prenom,
  // full_name, date_naissance (dd/mm/YYYY), age, sexe, contact.
  std::vector<nlohmann::ordered_json> search(sql::Session& s, const data_sharing::Viewer& viewer,
                                             std::int64_t cabinet_id, const std::string& query, int limit = 10) const;
  // The same through the request's connections, kept in the process: a term asked again within the same
  // scope (practice and the creators the viewer may see), limit and day is answered without the database
  // while the patients' version the request read with its user's is the one the answer was read under
  // (see patient_lookup_names::seen_version); read again after a minute, bounded in size. A connection is
  // taken only to read. Nothing is kept on SQLite, whose file other programs also write (no watch sees them).
  std::shared_ptr<const PatientLookupAnswer> lookup(const sql::Database& database, Connections& db,
                                                    const data_sharing::Viewer& viewer,
                                                    std::int64_t cabinet_id, const std::string& query,
                                                    int limit = 10) const;

  models::Patient create(sql::Session& s, const schemas::PatientCreateDTO& data, const Actor& actor,
                         std::int64_t cabinet_id) const;
  models::Patient update(sql::Session& s, std::int64_t id, const schemas::PatientUpdateDTO& data,
                         std::int64_t cabinet_id, const Actor& actor) const;
  // Archiving hides the patient's visible assessments and rehabilitation sessions; restoring shows
  // again those, and only those, that the archiving hid.
  models::Patient archive(sql::Session& s, std::int64_t id, std::int64_t cabinet_id, const Actor& actor) const;
  models::Patient restore(sql::Session& s, std::int64_t id, std::int64_t cabinet_id, const Actor& actor) const;
  // Removes the patient with its rehabilitation sessions and assessments, in one unit of work. Refused
  // (PatientServiceError, nothing removed, nothing audited) while billing sessions, documents, received
  // files, appointments, follow-up dossiers, a portal account, completion tokens or verification codes
  // still point to the patient, or an e-mail or billing session to one of its assessments or sessions.
  bool delete_patient(sql::Session& s, std::int64_t id, std::int64_t cabinet_id, const Actor& actor) const;

  // What a removal took with it.
  struct Removed {
    std::int64_t bilans = 0;
    std::int64_t seances = 0;
  };
  // delete_patient, counting first what goes with the patient, then the audit row
  // "delete_patient_complete" naming those counts.
  Removed delete_with_records(sql::Session& s, const models::Patient& p, const Actor& actor) const;
  // Removes the patient's assessments and rehabilitation sessions and keeps the patient; audit row
  // "delete_patient_data". A database refusal propagates.
  Removed delete_records(sql::Session& s, const models::Patient& p, const Actor& actor) const;

  // The choices of the patient page's appointment form: the practitioners the single appointment form
  // offers (active `Praticien` and `Orthoptiste`, {id, full_name}, by name) and its active bookable
  // services ({id, nom}; none without the scheduling tables).
  struct PageChoices {
    nlohmann::ordered_json practitioners;
    nlohmann::ordered_json services;
  };
  PageChoices page_choices(sql::Session& s, std::int64_t cabinet_id) const;

  // Drops the practice's cached patient lists, dashboard figures and billing rows (they name patients); for
  // every writer of patient rows (a failure is ignored).
  void invalidate_caches(std::int64_t cabinet_id) const;

 private:
  models::Patient get_or_raise(sql::Session& s, std::int64_t id, std::int64_t cabinet_id) const;
  sql::Timestamp today() const;
  // The lookup's rows within a scope the caller computed.
  std::vector<nlohmann::ordered_json> search_in(sql::Session& s, const data_sharing::SharingFilter& scope,
                                                std::int64_t cabinet_id, const std::string& query, int limit,
                                                sql::Timestamp day) const;

  std::shared_ptr<RedisService> redis_;
  std::shared_ptr<const EncryptionServiceV2> cipher_;
  std::function<sql::Timestamp()> today_;
  int list_ttl_ = 300;
};

// Changes a plain patient column together with its encrypted companion ("_" + column + "_encrypted"):
// when the record has one and either `encrypt` is asked or the companion already holds a value, a
// non-empty value is enciphered for the record's practice (PatientServiceError "Clé de chiffrement
// indisponible. Reconnectez-vous." and nothing changed without a key, or without a cipher) and an
// empty one empties the companion; the plain column takes the value in every case. Text columns only;
// an unknown column throws std::invalid_argument. Nothing is written to the database here.
void assign_patient_field(models::Patient& p, const std::string& column, const std::optional<std::string>& value,
                          const models::SecureFieldCipher* cipher, bool encrypt = false);

// Whether a database refusal is the breach of the per-practice uniqueness of the social-security
// number, on either database.
bool is_duplicate_nir_error(const std::exception& e);

}  // namespace qn::services
