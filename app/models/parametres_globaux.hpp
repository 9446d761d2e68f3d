// The installation's settings records, edited by the super-administrator: storage backend and the state
// of the last storage migration, office editor, the older test links, and the custom links. The three
// single rows are created with their defaults at their first read. Secrets (S3 secret key, office
// signing secret) are kept enciphered (framework/crypto/settings_cipher.hpp) and never leave in a dictionary.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/sql/value.hpp"

namespace qn::sql {
class Session;
class Row;
struct Table;
template <typename T>
class Model;
}  // namespace qn::sql

namespace qn::crypto {
class SettingsCipher;
}

namespace qn::models {

using sql::Timestamp;

// An S3 configuration, secret in clear: the stored one deciphered, or one typed in a form.
struct S3Config {
  std::string endpoint;  // host and optional port, without scheme
  std::string bucket;
  std::string access_key;
  std::string secret_key;
  std::string region = "us-east-1";
  bool use_ssl = true;
  std::string path_prefix;
};

struct ParametresGlobauxStockage {
  static constexpr const char* kTable = "parametres_globaux_stockage";
  std::int64_t id = 0;
  std::string storage_type = "local";
  std::optional<std::string> s3_endpoint;
  std::optional<std::string> s3_bucket;
  std::optional<std::string> s3_access_key;
  std::optional<std::string> s3_secret_key;  // stored form: enciphered (or clear from an older version)
  std::optional<std::string> s3_region;
  bool s3_use_ssl = true;
  std::optional<std::string> s3_path_prefix;
  std::optional<std::string> migration_status;
  int migration_progress = 0;
  int migration_total_files = 0;
  int migration_processed_files = 0;
  std::optional<std::string> migration_error;
  std::optional<Timestamp> migration_started_at;
  std::optional<Timestamp> migration_completed_at;
  std::optional<Timestamp> created_at, updated_at;
  std::optional<std::int64_t> updated_by_id;

  static const sql::Model<ParametresGlobauxStockage>& fields();
  // The single row (the first by id); created with its defaults and committed when there is none.
  static ParametresGlobauxStockage get_parametres(sql::Session& s);

  bool is_s3_configured() const;
  bool is_s3_enabled() const { return storage_type == "s3" && is_s3_configured(); }
  // Region "us-east-1" and an empty prefix when unset; the secret deciphered (empty when it cannot be).
  S3Config get_s3_config(const crypto::SettingsCipher& cipher) const;
  // Stores the secret enciphered (empty: none); throws SettingsSecretError without SECRET_KEY.
  void set_s3_secret_key(const crypto::SettingsCipher& cipher, const std::string& plain);
  // Writes the row back with updated_at now; a secret still in clear is enciphered on the way. Commits.
  void save(sql::Session& s, const crypto::SettingsCipher& cipher);

  // Stores the status and each value given; "in_progress" records the start time once, "completed"
  // and "failed" the completion time. Commits.
  void set_migration_status(sql::Session& s, const std::string& status, std::optional<int> progress = {},
                            std::optional<std::string> error = {}, std::optional<int> total = {},
                            std::optional<int> processed = {});
  // Empties status, error and times, counters to 0, and commits; refused (false, nothing written) while
  // a migration holds the row: status "in_progress" touched after `stale_before`.
  bool reset_migration_status(sql::Session& s, Timestamp stale_before);
  // Takes the row for a migration of `total` files: status "in_progress", progress 0, counters set, a
  // new start time; only when no other migration holds it (see reset). Commits; answers whether taken.
  bool claim_migration(sql::Session& s, int total, Timestamp now, Timestamp stale_before);
  // The end of a complete copy: the stored type becomes the target, status "completed" and progress 100,
  // in one commit.
  void complete_migration(sql::Session& s, const std::string& target_type);

  nlohmann::ordered_json to_dict() const;
};

struct ParametresGlobauxEditeur {
  static constexpr const char* kTable = "parametres_globaux_editeur";
  std::int64_t id = 0;
  std::string editor_type = "quill";
  std::optional<std::string> onlyoffice_url;
  std::optional<std::string> onlyoffice_jwt_secret;  // stored form
  std::optional<std::string> onlyoffice_internal_url;
  std::optional<std::string> app_internal_url;
  std::optional<Timestamp> created_at, updated_at;
  std::optional<std::int64_t> updated_by_id;

  static const sql::Model<ParametresGlobauxEditeur>& fields();
  static ParametresGlobauxEditeur get_parametres(sql::Session& s);

  bool is_onlyoffice_enabled() const;
  // The signing secret in clear, for the office server's tokens only (empty when unset or unreadable).
  std::string get_jwt_secret(const crypto::SettingsCipher& cipher) const;
  void set_jwt_secret(const crypto::SettingsCipher& cipher, const std::string& plain);
  void save(sql::Session& s, const crypto::SettingsCipher& cipher);
  // The secret as "***" when set.
  nlohmann::ordered_json to_dict() const;
};

struct ParametresGlobauxTests {
  static constexpr const char* kTable = "parametres_globaux_tests";
  std::int64_t id = 0;
  std::optional<std::string> dem_test_url;
  std::optional<std::string> pvse_url;
  std::optional<std::string> mvpt_url;
  std::optional<std::string> tvps_url;
  std::optional<Timestamp> created_at, updated_at;
  std::optional<std::int64_t> updated_by_id;

  static const sql::Model<ParametresGlobauxTests>& fields();
  static ParametresGlobauxTests get_parametres(sql::Session& s);
  // Stores each link (empty text: none), the updater and the time; commits.
  static ParametresGlobauxTests update_parametres(sql::Session& s, const std::string& dem_test_url,
                                                  const std::string& pvse_url, const std::string& mvpt_url,
                                                  const std::string& tvps_url, std::optional<std::int64_t> updated_by);
  // Label to address of the links that are set, in the order DEM Test, PVSE, MVPT, TVPS.
  std::vector<std::pair<std::string, std::string>> get_liens_actifs() const;
  // Test name to address of the active external tests offered to a practice of that specialty (none:
  // every active test), in display order; a later test of the same name wins.
  static std::vector<std::pair<std::string, std::string>> get_liens_tests_actifs(sql::Session& s,
                                                                                  std::optional<std::int64_t> specialty_id);
  nlohmann::ordered_json to_dict() const;
};

struct LienPersonnalise {
  static constexpr const char* kTable = "liens_personnalises";
  std::int64_t id = 0;
  std::string label;
  std::string url;
  std::string icone = "link";
  int ordre = 0;
  bool actif = true;
  std::optional<Timestamp> created_at, updated_at;
  std::optional<std::int64_t> updated_by_id;

  static const sql::Model<LienPersonnalise>& fields();
  // The links shown to a practice of that specialty; without one, every active link. By `ordre`.
  static std::vector<LienPersonnalise> get_liens_actifs_ordonnes(sql::Session& s, std::optional<std::int64_t> specialty_id);
  // Active links tied to the specialty or to none, once each, by `ordre`.
  static std::vector<LienPersonnalise> get_liens_for_specialty(sql::Session& s, std::int64_t specialty_id);
  bool is_available_for_specialty(sql::Session& s, std::int64_t specialty_id) const;
  nlohmann::ordered_json to_dict(sql::Session& s) const;
};

// parametres_globaux_stockage, parametres_globaux_editeur, parametres_globaux_tests, liens_personnalises.
std::vector<sql::Table> parametres_globaux_tables();

}  // namespace qn::models
