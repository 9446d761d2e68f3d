// MSSanteSettings: a practitioner's account on the national secure health messaging network (table
// mssante_settings, at most one row per user), through whose relay the mail sent in the practitioner's
// name may go. It logs in with a password or, in mode "oauth2", with a Pro Santé Connect access token.
//
// Its secrets (password, client secret, both tokens) are kept enciphered under the installation's
// settings key (framework/crypto/settings_cipher.hpp), never under the practice key: mail also leaves
// while nobody of the practice is signed in. Earlier versions stored the password and the client secret
// as the base64 text of their UTF-8 bytes and the tokens in clear; both still read, and are enciphered
// when next saved. No secret appears in to_dict.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "framework/sql/value.hpp"

namespace qn::sql {
class Session;
struct Table;
template <typename T>
class Model;
}  // namespace qn::sql

namespace qn::crypto {
class SettingsCipher;
}

namespace qn::models {

struct MSSanteSettings {
  static constexpr const char* kTable = "mssante_settings";
  static constexpr int kDefaultPort = 587;

  std::int64_t id = 0;
  std::int64_t user_id = 0;
  std::string smtp_host;
  int smtp_port = 0;
  std::string smtp_user;  // the owner's MSSanté address: login and sender
  std::optional<std::string> smtp_password;  // stored form
  std::string auth_mode;                     // "password" or "oauth2"
  std::optional<std::string> psc_client_id;
  std::optional<std::string> psc_client_secret;   // stored form
  std::optional<std::string> oauth_access_token;  // stored form
  std::optional<std::string> oauth_refresh_token;  // stored form
  std::optional<sql::Timestamp> oauth_token_expiry;  // UTC
  bool use_ssl = false;
  bool use_starttls = false;
  bool is_active = false;
  std::optional<sql::Timestamp> created_at, updated_at;

  static const sql::Model<MSSanteSettings>& fields();

  // The user's stored record, or a new unsaved one for that user whose columns are all empty (the
  // defaults apply only once it is stored: see with_defaults).
  static MSSanteSettings get_for_user(sql::Session& s, std::int64_t user_id);
  // An unsaved record with the column defaults: the installation's default relay host, port 587, mode
  // "password", STARTTLS, active.
  static MSSanteSettings with_defaults(std::int64_t user_id, std::string default_host);
  bool stored() const { return id != 0; }

  // An address, and the secret of the mode stored (a password, or an access token); the expiry is
  // not considered.
  bool has_complete_config() const;
  // No expiry stored, or `now` (UTC) at or after it.
  bool is_token_expired(sql::Timestamp now) const;
  bool is_token_expired() const;

  // The stored form of a secret; throws crypto::SettingsSecretError without SECRET_KEY.
  static std::string encrypt_password(const crypto::SettingsCipher& cipher, std::string_view plain);
  // Clear values, or nothing when none is stored or it cannot be deciphered.
  std::optional<std::string> decrypt_password(const crypto::SettingsCipher& cipher) const;
  std::optional<std::string> decrypt_psc_client_secret(const crypto::SettingsCipher& cipher) const;
  std::optional<std::string> decrypt_access_token(const crypto::SettingsCipher& cipher) const;
  std::optional<std::string> decrypt_refresh_token(const crypto::SettingsCipher& cipher) const;

  // A non-empty password is stored enciphered; an empty one clears the column.
  void set_password(const crypto::SettingsCipher& cipher, std::string_view plain);
  // A non-empty secret is stored enciphered; an empty one leaves the stored value as it is.
  void set_psc_client_secret(const crypto::SettingsCipher& cipher, std::string_view plain);
  // Tokens enciphered (an empty one clears its column) and the expiry.
  void set_tokens(const crypto::SettingsCipher& cipher, std::string_view access, std::string_view refresh,
                  std::optional<sql::Timestamp> expiry);
  bool has_psc_credentials() const;

  // Inserts the record or writes it back, with updated_at now; a secret still in an older form is
  // enciphered on the way when SECRET_KEY allows it. Does not commit.
  void save(sql::Session& s, const crypto::SettingsCipher& cipher);

  // smtp_host, smtp_port, smtp_user, auth_mode, use_ssl, use_starttls, is_active (null until stored),
  // has_complete_config, is_token_expired (null outside mode "oauth2"); never a secret.
  nlohmann::ordered_json to_dict(sql::Timestamp now) const;
};

std::vector<sql::Table> mssante_tables();  // mssante_settings

}  // namespace qn::models
