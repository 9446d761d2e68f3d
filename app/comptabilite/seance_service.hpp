#pragma once
// Billing sessions kept by hand: creation and edit from the form's transfer object, deletion, the quick
// status, their stored prescriptions (enciphered before they leave memory), the paged list with its
// filters, and the acts and tariff the form's script reads. Every write commits, drops the practice's
// billing caches and writes its audit row.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app/models/comptabilite.hpp"
#include "framework/sql/value.hpp"

namespace qn::sql {
class Session;
}
namespace qn::models {
struct User;
}
namespace qn::services {
class RedisService;
class StorageService;
class EncryptionService;
struct Actor;
namespace data_sharing {
struct Viewer;
}
}  // namespace qn::services

namespace qn::comptabilite {

inline constexpr const char* kPrescriptionFolder = "ordonnances";

// What the form posts, already checked; money in cents.
struct SeanceInput {
  std::int64_t patient_id = 0;
  std::int64_t acte_type_id = 0;
  sql::Timestamp date_seance{};
  std::int64_t part_ameli = 0, part_mutuelle = 0;
  bool disable_ameli = false, disable_mutuelle = false;
  std::string statut = models::Seance::kStatutEnAttente;
  std::optional<sql::Timestamp> date_envoi_fse, date_paiement;
  std::optional<std::string> type_reglement;
  std::optional<std::string> commentaire_seance;
};

// An uploaded scan of the prescription.
struct PrescriptionUpload {
  std::string filename;  // as the browser sent it
  std::string data;
};

struct SeanceSaved {
  models::Seance seance;
  std::string patient_name;  // "first-name last-name"
  // The scan could not be stored (no key in the user's session, or the storage failed): the session was
  // saved without it, and this French text says so.
  std::optional<std::string> prescription_warning;
};

struct SeanceSearch {
  std::string query;
  std::optional<sql::Timestamp> date_debut, date_fin;
  std::string statut;
  std::optional<std::int64_t> orthoptiste_id;  // ignored for practitioners by the caller
};

struct ServedPrescription {
  std::string bytes;
  std::string name;  // the stored file's own name
};

// "contrôle" read as "controle", "rééducation" as "reeducation", trimmed; nothing outside the four codes.
std::optional<std::string> usable_categorie(std::string_view posted);
// The choices of the act field for a category: 0 first, then the practice's active acts of it by name,
// "<nom> - <tarif>€". `categorie` is taken as it is (the edit page's stored value).
std::vector<std::pair<std::string, std::string>> act_choices(sql::Session& s, std::int64_t cabinet_id,
                                                             const std::optional<std::string>& categorie);
// "YYYYmmdd_HHMMSS_" of the local time, then the upload's safe name.
std::string prescription_file_name(std::string_view uploaded, sql::Timestamp local_now);
// Whether the name ends in .pdf, .jpg, .jpeg or .png, in any case.
bool accepted_prescription(std::string_view filename);

class SeanceService {
 public:
  SeanceService(std::shared_ptr<services::RedisService> redis, std::shared_ptr<services::StorageService> storage,
                std::shared_ptr<services::EncryptionService> file_cipher);

  // The act must be one of the practice's (NotFound otherwise); the total is its price; the shares and
  // both switches follow the practice's settings where a payer is switched off.
  SeanceSaved create(sql::Session& s, const SeanceInput& in, const PrescriptionUpload* scan,
                     const services::Actor& actor) const;
  // Takes the shares and switches as posted; the practitioner stays. A new scan replaces the old one once
  // it is stored; when it cannot be stored the old one stays.
  SeanceSaved update(sql::Session& s, models::Seance seance, const SeanceInput& in, const PrescriptionUpload* scan,
                     const services::Actor& actor) const;
  void remove(sql::Session& s, const models::Seance& seance, const services::Actor& actor) const;
  // Sets the status, and each date only when given.
  models::Seance quick_status(sql::Session& s, models::Seance seance, const std::string& statut,
                              std::optional<sql::Timestamp> date_envoi_fse, std::optional<sql::Timestamp> date_paiement,
                              const services::Actor& actor) const;
  // The audit row of a certificate handed out (`generate_attestation`).
  void audit_attestation(sql::Session& s, const models::Seance& seance, const services::Actor& actor) const;
  // UserError 400 "Aucune ordonnance à supprimer" without one.
  void delete_prescription(sql::Session& s, models::Seance seance, const services::Actor& actor) const;
  // The scan of the path for the user: 404 for a path that is not "<practice>/ordonnances/<name>" or that
  // no session of the practice holds, or when the file is gone; 403 for a practitioner's colleague's
  // session or a scan that does not decipher.
  ServedPrescription read_prescription(sql::Session& s, std::string_view path, const models::User& user) const;

  // One page (20) of the list as the template reads it (Pagination::to_json of rows).
  nlohmann::ordered_json list(sql::Session& s, const services::data_sharing::Viewer& viewer, const SeanceSearch& search,
                              int page) const;
  // id, nom, categorie, tarif of the active acts of the category (all when none), by name.
  static nlohmann::ordered_json acts(sql::Session& s, std::int64_t cabinet_id, const std::optional<std::string>& categorie);
  // tarif, part_ameli, part_mutuelle, ameli_actif, mutuelle_actif of the act (NotFound for another
  // practice's).
  static nlohmann::ordered_json tariff(sql::Session& s, std::int64_t cabinet_id, std::int64_t acte_id);

 private:
  // The stored path of the scan, or the warning.
  std::pair<std::optional<std::string>, std::optional<std::string>> store_prescription(
      const PrescriptionUpload& scan, const services::Actor& actor) const;
  void delete_stored(const std::string& path) const;

  std::shared_ptr<services::RedisService> redis_;
  std::shared_ptr<services::StorageService> storage_;
  std::shared_ptr<services::EncryptionService> file_cipher_;
};

}  // namespace qn::comptabilite
