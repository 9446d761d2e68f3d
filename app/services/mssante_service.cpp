/*
 * Saves a practitioner's mail account from the posted settings form. The port is checked first,
 * then the stored or default account is loaded, overlaid with the form, saved and committed, and
 * the change is audited last.
 */
#include "app/services/mssante_service.hpp"

#include <limits>

#include "app/models/mssante.hpp"
#include "app/services/audit_service.hpp"
#include "app/web/user_error.hpp"
#include "framework/crypto/settings_cipher.hpp"
#include "framework/sql/database.hpp"
#include "framework/text/number.hpp"

namespace qn::services::mssante {

namespace {

// A whole number as the form's port: blanks around it and a sign allowed, nothing else.
std::optional<int> mssante_port(std::string_view text) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  if (text.starts_with('+')) text.remove_prefix(1);
  // Parsed wider than needed so that a number too large for an int is refused instead of being
  // cut: "3000000000" gives nullopt.
  const auto value = text::parse_int64(text);
  if (!value || *value < std::numeric_limits<int>::min() || *value > std::numeric_limits<int>::max())
    return std::nullopt;
  return static_cast<int>(*value);
}

}  // namespace

models::MSSanteSettings save_account(sql::Session& s, const crypto::SettingsCipher& cipher, const Actor& actor,
                                     const PostedAccount& posted, const std::string& default_host) {
  int port = models::MSSanteSettings::kDefaultPort;
  if (posted.smtp_port) {
    const auto parsed = mssante_port(*posted.smtp_port);
    // Thrown before the session is first used, so a bad port leaves no partial change behind.
    if (!parsed) throw web::UserError("port invalide « " + *posted.smtp_port + " »");
    port = *parsed;
  }
  auto account = models::MSSanteSettings::get_for_user(s, actor.user_id);
  if (!account.stored()) account = models::MSSanteSettings::with_defaults(actor.user_id, default_host);
  // An absent host returns to the default even if another was stored; the loaded value is not
  // kept.
  account.smtp_host = posted.smtp_host.value_or(default_host);
  account.smtp_port = port;
  account.smtp_user = posted.smtp_user.value_or("");
  account.auth_mode = posted.auth_mode.value_or("password");
  if (account.auth_mode == "password") {
    // An empty password field means "unchanged", so the form need not send the stored password
    // back.
    if (posted.smtp_password && !posted.smtp_password->empty()) account.set_password(cipher, *posted.smtp_password);
  } else if (account.auth_mode == "oauth2") {
    if (posted.psc_client_id && !posted.psc_client_id->empty()) account.psc_client_id = *posted.psc_client_id;
    account.set_psc_client_secret(cipher, posted.psc_client_secret.value_or(""));
  }
  account.use_ssl = posted.use_ssl;
  account.use_starttls = posted.use_starttls;
  account.is_active = posted.is_active;
  account.save(s, cipher);
  // The account is final from here on: an error in the audit call no longer takes it back.
  s.commit();
  audit::log_action(s, actor.user_id, "update_mssante_settings",
                    {.details = "Configuration MSSanté mise à jour - Serveur: " + account.smtp_host}, actor.ctx);
  return account;
}

}  // namespace qn::services::mssante
