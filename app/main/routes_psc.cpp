// Signing in with Pro Santé Connect from the `main` group: the start of the flow, which sends the browser
// to the identity provider, and the callback, which stores the tokens in the practitioner's MSSanté
// account. Both end on the practice's e-mail settings page, where the link and the account's form sit.
#include "app/main/group.hpp"
#include "app/models/mssante.hpp"
#include "app/services/audit_service.hpp"
#include "app/main/psc_oauth_service.hpp"
#include "app/utils/access.hpp"
#include "app/utils/superadmin_home.hpp"
#include "framework/crypto/settings_cipher.hpp"
#include "framework/http/request.hpp"
#include "framework/log/logging.hpp"
#include "framework/session/web.hpp"
#include "framework/sql/database.hpp"

namespace qn::main {

namespace {

using http::Response;

constexpr const char* kPscLanding = "/parametres/email";

// Each refusal or outcome shown to the user leaves through here: the message is queued with its
// category, then the browser goes to the settings page.
Response psc_back(MainPage& page, const std::string& message, const std::string& category) {
  page.flash(message, category);
  return Response::redirect(kPscLanding);
}

Response mssante_oauth_authorize(MainPage& page) {
  const auto account = models::MSSanteSettings::get_for_user(page.db(), page.user().id);
  // Tested before the session or the audit log is touched, so a practitioner without stored
  // credentials starts no flow.
  if (!account.has_psc_credentials())
    return psc_back(page, "Veuillez d'abord configurer vos identifiants Pro Santé Connect (Client ID et Secret).",
                    "warning");
  try {
    auto& psc = *page.deps.psc;
    // The session is passed here and again to the callback's token exchange, which links the two
    // requests. The redirect address comes from the same get_redirect_uri call in both, because
    // OAuth requires the one sent with the code to equal the one sent here.
    const auto [address, state] =
        psc.get_authorization_url(account, session::session(page.req), psc.get_redirect_uri(&page.req));
    const auto actor = page.actor();
    // Logged before the browser leaves; if this throws, the user gets the error message instead of
    // the provider's page.
    services::audit::log_action(page.db(), actor.user_id, "psc_oauth_initiate",
                                {.details = "Initiation du flux OAuth Pro Santé Connect"}, actor.ctx);
    return Response::redirect(address);
  } catch (const std::exception& e) {
    page.db().rollback();
    QN_LOG_ERROR("Erreur lors de l'initiation OAuth PSC: {}", e.what());
    return psc_back(page, "Erreur lors de la connexion à Pro Santé Connect.", "error");
  }
}

Response mssante_oauth_callback(MainPage& page) {
  const auto& args = page.req.args();
  // Presence alone decides, so an `error` with an empty value ends the flow too. With
  // `error=access_denied` and no description, the user reads "Erreur d'authentification:
  // access_denied".
  if (const auto* error = args.find("error")) {
    const std::string description = args.get("error_description");
    QN_LOG_ERROR("Erreur OAuth PSC: {} - {}", *error, description);
    return psc_back(page, "Erreur d'authentification: " + (description.empty() ? *error : description), "error");
  }
  const std::string code = args.get("code");
  if (code.empty()) return psc_back(page, "Code d'autorisation manquant.", "error");
  auto account = models::MSSanteSettings::get_for_user(page.db(), page.user().id);
  if (!account.has_psc_credentials()) return psc_back(page, "Configuration PSC incomplète.", "error");
  try {
    auto& psc = *page.deps.psc;
    const auto& cipher = *page.deps.settings_cipher;
    // A refused exchange comes back as a value with its message, while a thrown one goes to the
    // catch below; the tokens are used only after `success` has been tested.
    const auto exchange = psc.exchange_code_for_tokens(code, args.get("state"), account, session::session(page.req),
                                                       psc.get_redirect_uri(&page.req), cipher);
    if (!exchange.success) return psc_back(page, "Erreur lors de l'authentification: " + exchange.message, "error");
    psc.store_sign_in(page.db(), cipher, page.actor(), account, exchange.tokens, page.deps.mssante_smtp_host);
    return psc_back(page, "Connexion Pro Santé Connect réussie ! Votre compte MSSanté est maintenant configuré.",
                    "success");
  } catch (const std::exception& e) {
    // Drops whatever the failed step left pending before the user is answered; the exception's
    // text goes to the log, and the user gets a general sentence.
    page.db().rollback();
    QN_LOG_ERROR("Erreur callback OAuth PSC: {}", e.what());
    return psc_back(page, "Erreur lors de la finalisation de l'authentification.", "error");
  }
}

}  // namespace

// Both are GET, as the browser arrives by navigation: first from a link, then by the provider's
// redirect.
MainRoutes psc_routes() {
  return {
      {"/parametres/mssante/oauth/authorize", "mssante_oauth_authorize", http::GET, mssante_oauth_authorize, {}, {},
       {}, false, access::superadmin_home()},
      {"/parametres/mssante/oauth/callback", "mssante_oauth_callback", http::GET, mssante_oauth_callback, {}, {}, {},
       false, access::superadmin_home()},
  };
}

}  // namespace qn::main
