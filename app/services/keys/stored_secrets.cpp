/*
 * Tests whether the current settings cipher can still open what the database holds. It walks a
 * fixed list of table and column pairs, reads at most one marked value from each, tries to open
 * it, and gathers the names of the columns that fail into a single log line. The session is rolled
 * back along the way and at the end, so it must be handed over without pending writes.
 */
#include "app/services/keys/stored_secrets.hpp"

#include <optional>
#include <string>

#include "framework/crypto/settings_cipher.hpp"
#include "framework/log/logging.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/schema.hpp"

namespace qn::services {

namespace {

struct SecretColumn {
  const char* table;
  const char* column;
};

// Every column written through the settings cipher.
constexpr SecretColumn kSecretColumns[] = {
    {"parametres_globaux_ia", "openai_api_key"},       {"parametres_globaux_ia", "anthropic_api_key"},
    {"parametres_globaux_ia", "google_api_key"},       {"parametres_globaux_ia", "groq_api_key"},
    {"parametres_globaux_ia", "openrouter_api_key"},   {"parametres_globaux_ia", "cerebras_api_key"},
    {"parametres_globaux_ia", "mistral_api_key"},      {"parametres_globaux_ia", "ollama_cloud_api_key"},
    {"parametres_globaux_ia", "compatible_api_key"},   {"parametres_email", "mail_password"},
    {"mssante_settings", "smtp_password"},             {"mssante_settings", "psc_client_secret"},
    {"mssante_settings", "oauth_access_token"},        {"mssante_settings", "oauth_refresh_token"},
    {"parametres_globaux_stockage", "s3_secret_key"},  {"parametres_globaux_editeur", "onlyoffice_jwt_secret"},
};

}  // namespace

bool check_stored_secrets(sql::Session& s, const crypto::SettingsCipher& cipher) {
  // Restricts the search to values that begin with the cipher's marker; a column holding only
  // unmarked text counts as having nothing to check.
  const std::string marker = std::string(crypto::SettingsCipher::kMarker) + "%";
  std::string unreadable;
  for (const auto& c : kSecretColumns) {
    std::optional<std::string> stored;
    try {
      // Identifiers cannot be bound as SQL parameters, so they are quoted into the text, while the
      // marker is bound.
      const std::string column = sql::quote_identifier(c.column);
      if (const auto v = s.scalar("SELECT " + column + " FROM " + sql::quote_identifier(c.table) + " WHERE " + column +
                                      " LIKE :marker LIMIT 1",
                                  {{"marker", marker}}))
        if (!v->is_null()) stored = v->as_string();
    } catch (const std::exception&) {
      // A database without that table yet has nothing stored in it.
      s.rollback();
      continue;
    }
    // Collects names only, such as "parametres_email.mail_password,
    // mssante_settings.smtp_password"; the stored values stay out of the log.
    if (stored && !cipher.opens(*stored)) unreadable += (unreadable.empty() ? "" : ", ") + std::string(c.table) + "." + c.column;
  }
  // Nothing was written, so this merely closes the read transaction before the session returns to
  // the caller.
  s.rollback();
  if (unreadable.empty()) return true;
  QN_LOG_ERROR(
      "SECRET_KEY ne déchiffre plus les secrets enregistrés ({}) : elle a changé depuis leur enregistrement. Les clés "
      "API de l'IA, les mots de passe de messagerie, les secrets du stockage et de l'éditeur et les pièces jointes du "
      "support chiffrés sous l'ancienne clé sont illisibles : remettez l'ancienne SECRET_KEY, ou saisissez ces "
      "secrets de nouveau.",
      unreadable);
  return false;
}

}  // namespace qn::services
