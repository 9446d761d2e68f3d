// The practice report template's routes of the `main` group: init, editor configuration and reset for
// the practitioners of the practice (JSON), and the file and save callback the office document server
// calls with a template capability (no sign-in; the office editor guard checks them before the group).
#include <nlohmann/json.hpp>

#include "app/main/group.hpp"
#include "app/models/roles.hpp"
#include "app/models/user.hpp"
#include "app/services/report_template_service.hpp"
#include "app/services/storage_service.hpp"
#include "framework/http/request.hpp"
#include "framework/http/response.hpp"
#include "framework/log/logging.hpp"
#include "framework/sql/database.hpp"

namespace qn::main {

namespace {

using http::Response;
using Json = nlohmann::ordered_json;
namespace tpl = services::report_template;

// POST /parametres/orthoptiste/template/init
Response init_template(MainPage& page) {
  const std::string path = tpl::init_template(page.db(), *page.deps.storage, page.actor());
  return Response::json(
      Json{{"success", true}, {"message", "Template initialisé avec succès"}, {"template_path", path}});
}

// POST /parametres/orthoptiste/template/reset
Response reset_template(MainPage& page) {
  tpl::reset_template(page.db(), *page.deps.storage, page.actor());
  return Response::json(
      Json{{"success", true},
           {"message", "Template réinitialisé avec succès. Veuillez recharger la page pour voir les modifications."}});
}

}  // namespace

MainRoutes report_template_routes(const web::Guard& guard) {
  using models::roles::kAdmin, models::roles::kOrthoptiste, models::roles::kPraticien;
  const auto practitioner = guard.no_superadmin("Accès refusé pour les SuperAdmin") +
                            guard.roles({kAdmin, kPraticien, kOrthoptiste}, "Permissions insuffisantes", "");
  const auto json = web::Policy::json();
  return {
      {"/parametres/orthoptiste/template/init", "init_template", http::POST, init_template, practitioner,
       {.failure = "Erreur lors de l'initialisation", .log = "Erreur initialisation template rapport: "}, json},
      {"/parametres/orthoptiste/template/reset", "reset_template", http::POST, reset_template, practitioner,
       {.failure = "Erreur lors de la réinitialisation", .log = "Erreur réinitialisation template rapport: "}, json},
  };
}

}  // namespace qn::main
