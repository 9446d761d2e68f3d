/*
 * Keeps one row of mail settings per user, with its secrets enciphered by a SettingsCipher that
 * the caller passes in. A row is read or started in memory, changed through the setters, and
 * reaches the database only through save(), which also brings older forms of the secrets up to
 * date. The decrypt methods accept those older forms too, so a row stays readable before its next
 * save. The JSON object reports the state of the configuration without giving out any secret.
 */
#include "app/models/mssante.hpp"

#include "framework/crypto/crypto.hpp"
#include "framework/crypto/settings_cipher.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/model.hpp"
#include "framework/text/utf8.hpp"

namespace qn::models {

namespace {

using namespace qn::sql;
using crypto::SettingsCipher;

// An empty text counts as no value, just like null; the secret readers and the completeness checks
// rely on this.
bool mssante_set(const std::optional<std::string>& v) { return v && !v->empty(); }

// A password or client secret as stored: enciphered, or of the older form, the base64 text of its UTF-8
// bytes, or a value that is not such text, used as it is.
std::optional<std::string> mssante_older_secret(const SettingsCipher& cipher, const std::optional<std::string>& stored) {
  if (!mssante_set(stored)) return std::nullopt;
  // Tested first, so that an enciphered value is never taken for base64 text.
  if (SettingsCipher::is_enciphered(*stored)) return cipher.decipher(*stored);
  if (const auto bytes = crypto::base64_decode(*stored)) {
    std::string decoded(bytes->begin(), bytes->end());
    // Plain text can happen to be valid base64, so the decoded bytes must also be UTF-8.
    // "cGFzcw==" gives "pass"; "abcd" decodes to the bytes 69 B7 1D, which are not UTF-8, so
    // "abcd" itself is returned.
    if (text::is_utf8(decoded)) return decoded;
  }
  return *stored;
}

// A token as stored: enciphered, or in clear from an earlier version.
std::optional<std::string> mssante_token(const SettingsCipher& cipher, const std::optional<std::string>& stored) {
  if (!mssante_set(stored)) return std::nullopt;
  return cipher.decipher(*stored);
}

struct MSSanteSql {
  const std::string by_user =
      "SELECT " + MSSanteSettings::fields().select_list() + " FROM mssante_settings WHERE user_id = :user_id";
};
// Built on the first call rather than at program start, since the text depends on the column list
// from fields().
const MSSanteSql& mssante_sql() {
  static const MSSanteSql q;
  return q;
}

}  // namespace

const Model<MSSanteSettings>& MSSanteSettings::fields() {
  using M = MSSanteSettings;
  // The single column map behind the select list, the row reader and the insert and update
  // parameters. user_id is unique, so a second row for the same user is refused by the database.
  // created_at is insert_only, which leaves it out of updates.
  static const Model<M> m{
      kTable,
      {{&M::id, col::id()},
       {&M::user_id, col::integer("user_id").not_null().unique_key().refs("users", OnDelete::cascade)},
       {&M::smtp_host, col::string("smtp_host", 200).not_null()},
       {&M::smtp_port, col::integer("smtp_port").not_null().default_to(kDefaultPort)},
       {&M::smtp_user, col::string("smtp_user", 200).not_null()},
       field(&M::smtp_password, col::string("smtp_password", 500)).not_in_dict(),
       {&M::auth_mode, col::string("auth_mode", 20).not_null().default_to("password")},
       {&M::psc_client_id, col::string("psc_client_id", 200)},
       field(&M::psc_client_secret, col::string("psc_client_secret", 500)).not_in_dict(),
       field(&M::oauth_access_token, col::text("oauth_access_token")).not_in_dict(),
       field(&M::oauth_refresh_token, col::text("oauth_refresh_token")).not_in_dict(),
       {&M::oauth_token_expiry, col::date_time("oauth_token_expiry")},
       {&M::use_ssl, col::boolean("use_ssl").not_null().default_to(false)},
       {&M::use_starttls, col::boolean("use_starttls").not_null().default_to(true)},
       {&M::is_active, col::boolean("is_active").not_null().default_to(true)},
       field(&M::created_at, col::date_time("created_at")).insert_only(),
       {&M::updated_at, col::date_time("updated_at")}}};
  return m;
}

std::vector<Table> mssante_tables() { return {MSSanteSettings::fields().table()}; }

MSSanteSettings MSSanteSettings::get_for_user(Session& s, std::int64_t user_id) {
  if (auto row = s.query_one(mssante_sql().by_user, {{"user_id", user_id}})) return fields().from_row(*row);
  // A user without a row gets an object that is not in the database; nothing is inserted until
  // save() is called on it.
  MSSanteSettings fresh;
  fresh.user_id = user_id;
  return fresh;
}

MSSanteSettings MSSanteSettings::with_defaults(std::int64_t user_id, std::string default_host) {
  MSSanteSettings r;
  r.user_id = user_id;
  r.smtp_host = std::move(default_host);
  r.smtp_port = kDefaultPort;
  r.auth_mode = "password";
  r.use_ssl = false;
  r.use_starttls = true;
  r.is_active = true;
  return r;
}

// Looks only at whether the values are present: nothing is deciphered, and the token's expiry is a
// separate question for is_token_expired(). An auth_mode other than the two named here is never
// complete.
bool MSSanteSettings::has_complete_config() const {
  if (smtp_user.empty()) return false;
  if (auth_mode == "password") return mssante_set(smtp_password);
  if (auth_mode == "oauth2") return mssante_set(oauth_access_token);
  return false;
}

bool MSSanteSettings::is_token_expired(Timestamp now) const {
  // A missing expiry counts as expired, and so does the exact instant: with an expiry of 10:00:00,
  // the token is still valid at 09:59:59 and expired at 10:00:00.
  return !oauth_token_expiry || now >= *oauth_token_expiry;
}

bool MSSanteSettings::is_token_expired() const { return is_token_expired(utc_now()); }

std::string MSSanteSettings::encrypt_password(const SettingsCipher& cipher, std::string_view plain) {
  return cipher.encipher(plain);
}

std::optional<std::string> MSSanteSettings::decrypt_password(const SettingsCipher& cipher) const {
  return mssante_older_secret(cipher, smtp_password);
}

std::optional<std::string> MSSanteSettings::decrypt_psc_client_secret(const SettingsCipher& cipher) const {
  return mssante_older_secret(cipher, psc_client_secret);
}

std::optional<std::string> MSSanteSettings::decrypt_access_token(const SettingsCipher& cipher) const {
  return mssante_token(cipher, oauth_access_token);
}

std::optional<std::string> MSSanteSettings::decrypt_refresh_token(const SettingsCipher& cipher) const {
  return mssante_token(cipher, oauth_refresh_token);
}

void MSSanteSettings::set_password(const SettingsCipher& cipher, std::string_view plain) {
  // An empty password erases the stored one, whereas an empty client secret leaves the stored one
  // in place.
  if (plain.empty()) {
    smtp_password.reset();
    return;
  }
  smtp_password = cipher.encipher(plain);
}

void MSSanteSettings::set_psc_client_secret(const SettingsCipher& cipher, std::string_view plain) {
  if (!plain.empty()) psc_client_secret = cipher.encipher(plain);
}

// Replaces all three values together: an empty refresh token clears the stored one, so a caller
// that wants to keep it must pass it again.
void MSSanteSettings::set_tokens(const SettingsCipher& cipher, std::string_view access, std::string_view refresh,
                                 std::optional<Timestamp> expiry) {
  auto stored = [&](std::string_view v) -> std::optional<std::string> {
    if (v.empty()) return std::nullopt;
    return cipher.encipher(v);
  };
  oauth_access_token = stored(access);
  oauth_refresh_token = stored(refresh);
  oauth_token_expiry = expiry;
}

bool MSSanteSettings::has_psc_credentials() const { return mssante_set(psc_client_id) && mssante_set(psc_client_secret); }

void MSSanteSettings::save(Session& s, const SettingsCipher& cipher) {
  // Without an available cipher the secrets are written as they stand, and the change of form
  // waits for a later save.
  if (cipher.available()) {
    // Older forms: the password and the client secret were base64 text, so they are read before they
    // are enciphered; the tokens were kept in clear.
    for (auto* secret : {&smtp_password, &psc_client_secret})
      if (mssante_set(*secret) && !SettingsCipher::is_enciphered(**secret)) {
        // Reading before enciphering matters: otherwise the base64 text itself would become the
        // password. Values already enciphered are skipped, so repeated saves do not wrap them
        // twice.
        const auto clear = mssante_older_secret(cipher, *secret);
        if (clear) *secret = cipher.encipher(*clear);
      }
    for (auto* token : {&oauth_access_token, &oauth_refresh_token})
      if (mssante_set(*token)) *token = cipher.reencipher(**token);
  }
  // Stamped before the branch, so a new row gets the same instant in created_at and updated_at.
  updated_at = utc_now();
  if (stored()) {
    s.update(kTable, id, fields().update_params(*this));
    return;
  }
  created_at = updated_at;
  // Keeps the new id, so that the object refers to its own row from now on.
  id = s.insert(kTable, fields().insert_params(*this));
}

nlohmann::ordered_json MSSanteSettings::to_dict(Timestamp now) const {
  using Json = nlohmann::ordered_json;
  // Columns of an object not yet saved are shown as null, so in-memory defaults do not pass for
  // stored settings.
  auto column = [this](Json v) { return stored() ? v : Json(nullptr); };
  return Json{{"smtp_host", column(smtp_host)},
              {"smtp_port", column(smtp_port)},
              {"smtp_user", column(smtp_user)},
              {"auth_mode", column(auth_mode)},
              {"use_ssl", column(use_ssl)},
              {"use_starttls", column(use_starttls)},
              {"is_active", column(is_active)},
              {"has_complete_config", has_complete_config()},
              {"is_token_expired", auth_mode == "oauth2" ? Json(is_token_expired(now)) : Json(nullptr)}};
}

}  // namespace qn::models
