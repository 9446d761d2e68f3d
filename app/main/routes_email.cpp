// The secure health messaging account's handlers of the `main` group: saving and testing the signed-in
// practitioner's account. Both end on the practice's e-mail settings page, where the form sits.
#include <nlohmann/json.hpp>

#include "app/main/group.hpp"
#include "app/models/mssante.hpp"
#include "app/models/roles.hpp"
#include "app/services/mail/mssante_service.hpp"
#include "app/utils/access.hpp"
#include "app/utils/superadmin_home.hpp"
#include "framework/crypto/settings_cipher.hpp"
#include "framework/http/request.hpp"
#include "framework/log/logging.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/errors.hpp"

namespace qn::main {

namespace {

using http::Response;
using Json = nlohmann::ordered_json;

constexpr const char* kEmailSettingsPath = "/parametres/email";

services::mssante::PostedAccount posted_account(const http::MultiDict& form) {
  auto field = [&form](std::string_view name) -> std::optional<std::string> {
    if (const auto* v = form.find(name)) return *v;
    return std::nullopt;
  };
  auto ticked = [&form](std::string_view name) { return form.get(name) == "on"; };
  return {.smtp_host = field("smtp_host"),
          .smtp_port = field("smtp_port"),
          .smtp_user = field("smtp_user"),
          .auth_mode = field("auth_mode"),
          .smtp_password = field("smtp_password"),
          .psc_client_id = field("psc_client_id"),
          .psc_client_secret = field("psc_client_secret"),
          .use_ssl = ticked("use_ssl"),
          .use_starttls = ticked("use_starttls"),
          .is_active = ticked("is_active")};
}

// What the user reads after "Erreur lors de la sauvegarde: ": our own refusals as they are, a text too
// long for its column by its field; the database's own words stay in the log.
std::string mssante_save_detail(const std::exception& e) {
  if (const auto* refusal = dynamic_cast<const http::UserError*>(&e)) return refusal->message;
  if (const auto* db = dynamic_cast<const sql::DatabaseError*>(&e); db && db->kind == sql::ErrorKind::value_too_long)
    return "texte trop long pour le champ « " + db->column + " »";
  return "erreur inattendue";
}

void save_mssante(MainPage& page) {
  try {
    services::mssante::save_account(page.db(), *page.deps.settings_cipher, page.actor(),
                                    posted_account(page.req.form()), page.deps.mssante_smtp_host);
    page.flash("Configuration MSSanté sauvegardée avec succès.", "success");
  } catch (const std::exception& e) {
    page.db().rollback();
    QN_LOG_ERROR("Erreur sauvegarde MSSanté: {}", e.what());
    page.flash("Erreur lors de la sauvegarde: " + mssante_save_detail(e), "error");
  }
}

// The test runs on the stored account, not on the posted fields.
void test_mssante(MainPage& page) {
  const auto account = models::MSSanteSettings::get_for_user(page.db(), page.user().id);
  if (!account.has_complete_config()) {
    page.flash("Configuration incomplète. Veuillez remplir tous les champs requis.", "error");
    return;
  }
  const auto [ok, message] = page.deps.mssante->test_smtp_connection(account);
  page.flash(" " + message, ok ? "success" : "error");
}

// {"success", "message"}: the connection test of the stored account.
Response parametres_mssante_test(MainPage& page) {
  const auto account = models::MSSanteSettings::get_for_user(page.db(), page.user().id);
  if (!account.has_complete_config())
    return Response::json(Json{{"success", false}, {"message", "Configuration incomplète"}});
  const auto [ok, message] = page.deps.mssante->test_smtp_connection(account);
  return Response::json(Json{{"success", ok}, {"message", message}});
}

// GET does nothing but lead to the page; POST saves or tests by its `action`.
Response parametres_mssante(MainPage& page) {
  if (page.req.method == "POST") {
    const std::string action = page.req.form().get("action");
    if (action == "save") save_mssante(page);
    else if (action == "test") test_mssante(page);
  }
  return Response::redirect(kEmailSettingsPath);
}

}  // namespace

MainRoutes mssante_routes(const web::Guard& guard) {
  using models::roles::kOrthoptiste, models::roles::kPraticien;
  return {
      {"/parametres/mssante", "parametres_mssante", http::GET | http::POST, parametres_mssante,
       guard.roles({kPraticien, kOrthoptiste}, "Accès refusé. Seuls les orthoptistes peuvent configurer MSSanté.",
                   "/dashboard"),
       {}, {}, false, access::superadmin_home()},
      {"/parametres/mssante/test", "parametres_mssante_test", http::POST, parametres_mssante_test,
       guard.roles({kPraticien, kOrthoptiste}, "Accès refusé", ""), {},
       web::Policy::json(web::success_message_envelope)},
  };
}

}  // namespace qn::main
