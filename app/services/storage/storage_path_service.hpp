// StoragePathService: the layout of stored files under their practice, the check of who may read a
// stored path, and the practice upload helpers. Two roots exist in each practice:
//   {cabinet_id}/cabinet/...                           files every member of the practice may see, but
//                                                      a patient's folder only for those who may open
//                                                      the patient
//   {cabinet_id}/practitioners/{practitioner_id}/...   one practitioner's files, when the practice keeps
//                                                      that kind of data apart (its sharing switches)
// A practitioner root is readable by its owner and by a colleague whose sharing grant opens that kind
// of data; a practice administrator is no exception.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace qn::sql {
class Database;
class Session;
}  // namespace qn::sql
namespace qn::http {
struct UploadedFile;
}
namespace qn::models {
struct User;
}

namespace qn::services {

class StorageService;

// The practice-wide sharing switches the builders read; all on when the practice has no row.
struct SharingFlags {
  bool patients = true, planning = true, bilans = true, seances = true, comptabilite = true, actes = true;
};

// The builders' rule on given switches (no database): the shared form when the kind is shared, the
// practitioner form when it is not and a practitioner is given, else the shared form and a warning.
namespace storage_paths {
std::string patient_base(const SharingFlags& f, std::int64_t cabinet_id, std::int64_t patient_id,
                         std::optional<std::int64_t> practitioner_id);
std::string document(const SharingFlags& f, std::int64_t cabinet_id, std::int64_t patient_id, const std::string& doc_type,
                     const std::string& filename, std::optional<std::int64_t> practitioner_id);
std::string bilan(const SharingFlags& f, std::int64_t cabinet_id, std::int64_t patient_id, std::int64_t bilan_id,
                  std::optional<std::int64_t> practitioner_id);
std::string compta(const SharingFlags& f, std::int64_t cabinet_id, const std::string& filename,
                   std::optional<std::int64_t> practitioner_id);
std::string facture(const SharingFlags& f, std::int64_t cabinet_id, std::int64_t facture_id, const std::string& filename,
                    std::optional<std::int64_t> practitioner_id);
}  // namespace storage_paths

class StoragePathService {
 public:
  StoragePathService(std::shared_ptr<sql::Database> db, std::shared_ptr<StorageService> storage);

  SharingFlags get_settings(std::int64_t cabinet_id);

  std::string get_patient_base_path(std::int64_t cabinet_id, std::int64_t patient_id,
                                    std::optional<std::int64_t> practitioner_id = std::nullopt);
  // doc_type: "emis" (issued) or "recus" (received).
  std::string get_document_path(std::int64_t cabinet_id, std::int64_t patient_id, const std::string& doc_type,
                                const std::string& filename, std::optional<std::int64_t> practitioner_id = std::nullopt);
  std::string get_bilan_path(std::int64_t cabinet_id, std::int64_t patient_id, std::int64_t bilan_id,
                             std::optional<std::int64_t> practitioner_id = std::nullopt);
  std::string get_bilan_rapport_path(std::int64_t cabinet_id, std::int64_t patient_id, std::int64_t bilan_id,
                                     std::optional<std::int64_t> practitioner_id = std::nullopt);
  std::string get_bilan_image_path(std::int64_t cabinet_id, std::int64_t patient_id, std::int64_t bilan_id,
                                   const std::string& filename, std::optional<std::int64_t> practitioner_id = std::nullopt);
  std::string get_compta_path(std::int64_t cabinet_id, const std::string& filename,
                              std::optional<std::int64_t> practitioner_id = std::nullopt);
  std::string get_facture_path(std::int64_t cabinet_id, std::int64_t facture_id, const std::string& filename,
                               std::optional<std::int64_t> practitioner_id = std::nullopt);
  static std::string get_config_path(std::int64_t cabinet_id, const std::string& filename);
  static std::string get_logo_path(std::int64_t cabinet_id, const std::string& filename = "logo.png");
  static std::string get_template_path(std::int64_t cabinet_id, const std::string& filename);
  static std::string get_support_path(std::int64_t cabinet_id, std::int64_t ticket_id, const std::string& filename);

  // Whether the user may read the stored path: a well-formed path of the user's own practice, a
  // practitioner root only of the user or opened to the user by a grant of that kind, and a patient
  // folder only of a patient of that practice whom the sharing filter opens to the user (an
  // administrator or a secretary included). Never raises.
  bool can_access_path(std::string_view path, const models::User& user);
  static std::optional<std::int64_t> extract_practitioner_id_from_path(std::string_view path);

  // {UPLOAD_FOLDER}/{cabinet_id}/cabinet/{base_folder}; nothing for a base folder that is no relative path.
  std::optional<std::filesystem::path> get_cabinet_upload_path(const std::string& base_folder,
                                                               std::int64_t cabinet_id) const;
  std::optional<std::filesystem::path> ensure_cabinet_upload_folder(const std::string& base_folder,
                                                                    std::int64_t cabinet_id) const;
  // Stores the upload under {cabinet_id}/cabinet/{base_folder}/[{prefix}_]{safe name}; answers that
  // path, or nothing (no upload, no usable name, an extension outside `allowed`, a storage failure).
  std::optional<std::string> save_cabinet_file(const http::UploadedFile* upload, const std::string& base_folder,
                                               std::int64_t cabinet_id, const std::optional<std::string>& prefix = {},
                                               const std::optional<std::set<std::string>>& allowed_extensions = {});
  std::optional<std::vector<std::uint8_t>> get_cabinet_file(std::string_view path);
  std::optional<std::filesystem::path> get_cabinet_file_path(std::string_view path) const;
  bool file_exists(std::string_view path);
  // The path is well formed and begins with the practice identifier and "/".
  static bool validate_file_access(std::string_view path, std::int64_t cabinet_id);
  bool delete_cabinet_file(std::string_view path, std::int64_t cabinet_id);

  // The uploaded name reduced to ASCII letters, digits, "_", "." and "-" (accents dropped, separators
  // and blanks made "_", leading and trailing "." and "_" stripped); may be empty.
  static std::string safe_filename(std::string_view name);

 private:
  std::shared_ptr<sql::Database> db_;
  std::shared_ptr<StorageService> storage_;
};

// The practice of a patient, or nothing when there is no such patient.
std::optional<std::int64_t> patient_cabinet_id(sql::Session& s, std::int64_t patient_id);

}  // namespace qn::services
