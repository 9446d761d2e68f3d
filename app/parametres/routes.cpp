// The `parametres` page group: the sharing page "Partage avec mes collègues" and its JSON endpoints,
// for practitioners only. The endpoints answer {"success": false, "error": text} for every refusal and
// failure; a database's own text is logged by the sharing service, never shown.
//
// The practitioner settings page (/parametres/praticien) stays in the `main` group: its endpoint
// `main.parametres_orthoptiste` is named by the templates and the sign-in, and is kept.
#include <nlohmann/json.hpp>

#include "app/models/user.hpp"
#include "app/module.hpp"
#include "app/services/sharing_grant_service.hpp"
#include "app/web/page.hpp"
#include "framework/sql/database.hpp"

namespace qn::parametres {

namespace {

using http::Response;
using Json = nlohmann::ordered_json;
namespace sg = services::sharing_grants;

constexpr const char* kPractitionersOnly = "Accès réservé aux praticiens";

struct Deps {
  std::shared_ptr<services::RedisService> redis;
};
using ParametresPage = web::Page<Deps>;

Response done(const std::string& message) { return Response::json(Json{{"success", true}, {"message", message}}); }

Response sharing_practitioner(ParametresPage& page) {
  return page.render("parametres/sharing_practitioner.html", {{"title", "Partage avec mes collègues"}});
}

Response api_get_colleagues(ParametresPage& page) {
  return Response::json(Json{{"success", true}, {"colleagues", sg::colleagues(page.db(), page.user())}});
}

Response api_update_grant(ParametresPage& page) {
  return done(sg::update_grant(page.db(), page.deps.redis.get(), page.user(), page.req.param_int("colleague_id"),
                               page.req.json_if_any()));
}

Response api_grant_all(ParametresPage& page) {
  return done(sg::grant_all(page.db(), page.deps.redis.get(), page.user(), page.req.param_int("colleague_id")));
}

Response api_revoke_all(ParametresPage& page) {
  return done(sg::revoke_all(page.db(), page.deps.redis.get(), page.user(), page.req.param_int("colleague_id")));
}

Response api_get_my_access(ParametresPage& page) {
  return Response::json(Json{{"success", true}, {"access", sg::my_access(page.db(), page.user())}});
}

Response api_update_my_access(ParametresPage& page) {
  return done(sg::update_my_access(page.db(), page.deps.redis.get(), page.user(), page.req.param_int("grantor_id"),
                                   page.req.json_if_any()));
}

}  // namespace

http::PageGroup make_group(std::shared_ptr<sql::Database> db, std::shared_ptr<const tmpl::Environment> pages,
                           std::shared_ptr<services::RedisService> redis) {
  const web::Guard guard(db, redis);
  using models::roles::kAdmin, models::roles::kOrthoptiste, models::roles::kPraticien;
  // The page sends others home with the message; the endpoints answer it with 403.
  const auto practitioner_page = guard.roles({kAdmin, kPraticien, kOrthoptiste}, kPractitionersOnly, "/");
  const auto practitioner = guard.roles({kAdmin, kPraticien, kOrthoptiste}, kPractitionersOnly, "");
  const web::Texts api{.failure = sg::kInternalError, .log = "Erreur API partage praticien: "};

  web::Group<Deps> group("parametres", db, pages, Deps{std::move(redis)},
                         web::Policy::json(web::success_error_envelope));
  group.routes({
      {"/partage-praticien", "sharing_practitioner", http::GET, sharing_practitioner, practitioner_page, {},
       web::Policy::page()},
      {"/partage-praticien/api/colleagues", "api_get_colleagues", http::GET, api_get_colleagues, practitioner, api},
      {"/partage-praticien/api/grant/<int:colleague_id>", "api_update_grant", http::PUT, api_update_grant,
       practitioner, api},
      {"/partage-praticien/api/grant-all/<int:colleague_id>", "api_grant_all", http::POST, api_grant_all,
       practitioner, api},
      {"/partage-praticien/api/revoke-all/<int:colleague_id>", "api_revoke_all", http::POST, api_revoke_all,
       practitioner, api},
      {"/partage-praticien/api/my-access", "api_get_my_access", http::GET, api_get_my_access, practitioner, api},
      {"/partage-praticien/api/my-access/<int:grantor_id>", "api_update_my_access", http::PUT, api_update_my_access,
       practitioner, api},
  });
  return group.build();
}

}  // namespace qn::parametres

namespace qn::modules {

Module parametres() {
  return {.name = "parametres", .group = page_group<&parametres::make_group>(), .prefix = "/parametres"};
}

}  // namespace qn::modules
