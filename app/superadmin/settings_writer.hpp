// The writes and reads of the installation's settings pages: the storage and editor settings, the
// specialties, the external tests and the custom links. Each write commits; a refusal is an
// http::UserError with the page's French text (a duplicate name or code included: the database's own
// text goes to the log only).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace qn::sql {
class Session;
}
namespace qn::crypto {
class SettingsCipher;
}
namespace qn::services {
class StorageService;
}
namespace qn::models {
struct ExternalTest;
struct LienPersonnalise;
}

namespace qn::superadmin {

struct Outcome {
  std::string message;
  std::string category;  // success, warning
};

struct StorageSettingsValues {
  std::string storage_type;
  std::string endpoint, bucket, access_key, region, path_prefix;  // empty: none
  std::string secret_key;  // empty: the stored one is kept
  bool use_ssl = true;
};
// Saves the S3 fields, then changes the type when it may: "s3" needs a complete S3 configuration, and
// while the backend in use holds files only a migration changes it (a bare switch would hide them).
Outcome save_storage_settings(sql::Session& s, const crypto::SettingsCipher& cipher, services::StorageService& storage,
                              const StorageSettingsValues& values, std::int64_t user_id);

struct EditorValues {
  std::string editor_type;
  std::string url;     // empty: none
  std::string secret;  // empty: the stored one is kept
};
void save_editor_settings(sql::Session& s, const crypto::SettingsCipher& cipher, const EditorValues& values,
                          std::int64_t user_id);

struct SpecialtyValues {
  std::string name, technical_name;
  std::optional<std::string> description;
  std::string icon, color, professional_title;
  std::optional<std::string> professional_title_female;
  bool is_active = true;
  int order = 0;
};
// The technical name (or a test's code) as stored: lower case, blanks as "_".
std::string technical_form(const std::string& typed);
std::int64_t create_specialty(sql::Session& s, const SpecialtyValues& v);
void update_specialty(sql::Session& s, std::int64_t id, const SpecialtyValues& v);
// Refused while practices point to it: "Impossible de supprimer: N cabinet(s) utilisent cette spécialité."
void delete_specialty(sql::Session& s, std::int64_t id);

struct ExternalTestValues {
  std::string name, code;
  std::optional<std::string> description, url;
  std::string icon;
  bool is_active = true;
  int order = 0;
  std::vector<std::int64_t> specialty_ids;  // ids naming no specialty are skipped
};
std::int64_t create_external_test(sql::Session& s, const ExternalTestValues& v, std::int64_t user_id);
void update_external_test(sql::Session& s, std::int64_t id, const ExternalTestValues& v, std::int64_t user_id);
void delete_external_test(sql::Session& s, std::int64_t id);
// The ids of the specialties a test or a link is tied to.
std::vector<std::int64_t> external_test_specialties(sql::Session& s, std::int64_t test_id);
std::vector<std::int64_t> lien_specialties(sql::Session& s, std::int64_t lien_id);

struct LienValues {
  std::string label, url, icone;
  int ordre = 0;  // 0 on creation: after the last link
  bool actif = true;
  std::vector<std::int64_t> specialty_ids;
};
// The order a new link is proposed: the largest + 1 (1 when there is none).
int next_lien_order(sql::Session& s);
std::int64_t create_lien(sql::Session& s, const LienValues& v, std::int64_t user_id);
void update_lien(sql::Session& s, std::int64_t id, const LienValues& v, std::int64_t user_id);
// "Lien personnalisé introuvable." (404) for an unknown id.
void delete_lien(sql::Session& s, std::int64_t id);
// The links in the posted order (position i gets ordre i), in one commit. Refused with 400, nothing
// changed, unless every id names a link, once.
void reorder_liens(sql::Session& s, const std::vector<std::int64_t>& ids, std::int64_t user_id);

std::optional<models::ExternalTest> find_external_test(sql::Session& s, std::int64_t id);
std::optional<models::LienPersonnalise> find_lien(sql::Session& s, std::int64_t id);

// The lists of the pages: every specialty (display order, then name) with its practices' count; every
// test with its specialties' names; every link by `ordre` with its specialties' names.
nlohmann::ordered_json specialties_list(sql::Session& s);
nlohmann::ordered_json external_tests_list(sql::Session& s);
nlohmann::ordered_json liens_list(sql::Session& s);

}  // namespace qn::superadmin
