// What an AI report is written from: the assessment's template tabs and fields, the patient, the latest
// rehabilitation sessions with their custom fields, the orthoptic follow-up dossiers (orthoptics
// practices only) and the test images, read and encoded for the providers that take images.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/sql/value.hpp"

namespace qn::sql {
class Session;
}
namespace qn::models {
struct Bilan;
struct Patient;
class SecureFieldCipher;
}  // namespace qn::models
namespace qn::services {
class StorageService;
class EncryptionService;
}  // namespace qn::services

namespace qn::ai {

// At most this many sessions reach a report, newest first.
inline constexpr int kReportSessions = 20;

// Where the gathering reads what the records only name.
struct GatherContext {
  services::StorageService* storage = nullptr;          // stored files (local folder or S3)
  std::filesystem::path upload_folder;                   // where the DEM chart picture is written
  services::EncryptionService* file_cipher = nullptr;   // enciphers a DEM chart picture made on the way
  const models::SecureFieldCipher* field_cipher = nullptr;  // deciphers the follow-up dossiers
  std::optional<std::vector<std::uint8_t>> file_key;     // the session's file key, for enciphered images
  std::int64_t user_id = 0;                              // the user a DEM chart picture is enciphered for
  sql::Timestamp today{};                                // the local date ages are counted at
};

// One image read for the prompt: the image field, its bytes in Base64 and the type its first bytes show.
struct EncodedImage {
  std::string field;
  std::string data;
  std::string media_type;
};

struct GatheredData {
  // metadata, cabinet, patient, tabs, seances_reeducation, suivi_orthoptie, test_files, annexes_data.
  nlohmann::ordered_json data;
  std::vector<EncodedImage> images;  // in the order read
  bool dem_picture_made = false;     // resultat_dem_test was written (not committed)
};

// The report data of the assessment. Missing images, sessions, dossiers or DEM pictures are logged and
// left out; a missing template or record raises. With `anonymize`, the patient's names are the
// placeholders {{NOM}} and {{PRENOM}}. May write a DEM chart picture and set the assessment's
// resultat_dem_test (in `bilan` and in the unit of work, not committed).
GatheredData prepare_bilan_data_with_anonymization(sql::Session& s, models::Bilan& bilan,
                                                   const models::Patient& patient, bool anonymize,
                                                   const GatherContext& ctx);

// Which stored images a practice's report may read: the practice's own files ("<cabinet_id>/...") and
// the assessment's own DEM chart picture in the shared "bilans" folder. Never an absolute path, one
// holding "..", nor another practice's folder.
struct ImageOwner {
  std::int64_t cabinet_id = 0;
  std::int64_t bilan_id = 0;
  std::optional<std::string> dem_picture;  // the assessment's resultat_dem_test
};

// The stored path a reference names (the part after the last "/uploads/"), when the owner may read it.
std::optional<std::string> readable_image_path(std::string_view reference, const ImageOwner& owner);

// The MIME type that the first bytes show: PNG, JPEG, GIF or WebP; nothing for anything else.
std::optional<std::string> sniff_image_type(std::string_view head);

// The image at `reference` in standard Base64 with its type, deciphered with `file_key` when stored
// enciphered; nothing when the path is empty or not the owner's, the file is missing, not an image,
// or cannot be deciphered (no key, wrong key).
std::optional<EncodedImage> encode_image(services::StorageService* storage, const std::filesystem::path& upload_folder,
                                         std::string_view reference, const ImageOwner& owner,
                                         const std::optional<std::vector<std::uint8_t>>& file_key);

}  // namespace qn::ai
