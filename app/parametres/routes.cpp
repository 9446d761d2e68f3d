// The `parametres` page group: the sharing page "Partage avec mes collègues" and its JSON endpoints;
// the other settings pages come with their own modules.
#include <nlohmann/json.hpp>

#include "app/auth_user.hpp"
#include "app/module.hpp"
#include "app/services/redis_service.hpp"
#include "app/services/sharing_grant_service.hpp"
#include "app/utils/access.hpp"
#include "app/utils/templating.hpp"
#include "framework/http/web_app.hpp"
#include "framework/log/logging.hpp"
#include "framework/session/web.hpp"
#include "framework/sql/database.hpp"

namespace qn::modules {

namespace {

using http::Response;
namespace sg = services::sharing_grants;

constexpr const char* kPractitionersOnly = "Accès réservé aux praticiens";

struct ParametresServices {
  std::shared_ptr<sql::Database> db;
  std::shared_ptr<const tmpl::Environment> pages;
  std::shared_ptr<services::RedisService> redis;
};

const models::User& me(http::Request& req) { return access::current(req).user; }
bool practitioner(http::Request& req) { return sg::is_practitioner_role(me(req).role_name); }

Response json_failure(const std::string& message, int status) {
  return Response::json(nlohmann::ordered_json{{"success", false}, {"error", message}}, status);
}

Response sharing_page(http::Request& req, const ParametresServices& d) {
  if (!practitioner(req)) {
    session::flash(req, kPractitionersOnly, "error");
    const bool has_index = req.app && req.app->router().has_endpoint("main.index");
    return Response::redirect(has_index ? req.app->url_for("main.index") : "/");
  }
  return Response::html(utils::render_page(*d.pages, req, "parametres/sharing_practitioner.html",
                                           {{"title", "Partage avec mes collègues"}}));
}

// One JSON endpoint: practitioners only; refusals and failures as {success: false, error}, a database
// failure as a fixed text (its detail is logged by the service).
template <class F>
Response api(http::Request& req, const ParametresServices& d, F&& body) {
  if (!practitioner(req)) return json_failure(kPractitionersOnly, 403);
  try {
    auto s = d.db->session();
    return Response::json(body(s));
  } catch (const sg::SharingError& e) {
    return json_failure(e.what(), e.status);
  } catch (const http::HttpError&) {
    throw;
  } catch (const std::exception& e) {
    QN_LOG_ERROR("Erreur API partage praticien: {}", e.what());
    return json_failure(sg::kInternalError, 500);
  }
}

nlohmann::ordered_json done(const std::string& message) { return {{"success", true}, {"message", message}}; }

http::PageGroup make_group(std::shared_ptr<sql::Database> db, std::shared_ptr<const tmpl::Environment> pages,
                           std::shared_ptr<services::RedisService> redis) {
  auto d = std::make_shared<const ParametresServices>(ParametresServices{std::move(db), std::move(pages), std::move(redis)});
  http::PageGroup group("parametres", "/parametres");
  group.routes({
      {"/partage-praticien", "sharing_practitioner", http::GET,
       [d](http::Request& req) { return sharing_page(req, *d); }, access::signed_in()},
      {"/partage-praticien/api/colleagues", "api_get_colleagues", http::GET,
       [d](http::Request& req) {
         return api(req, *d, [&](sql::Session& s) {
           return nlohmann::ordered_json{{"success", true}, {"colleagues", sg::colleagues(s, me(req))}};
         });
       },
       access::signed_in()},
      {"/partage-praticien/api/grant/<int:colleague_id>", "api_update_grant", http::PUT,
       [d](http::Request& req) {
         return api(req, *d, [&](sql::Session& s) {
           return done(sg::update_grant(s, d->redis.get(), me(req), req.param_int("colleague_id"), req.json_if_any()));
         });
       },
       access::signed_in()},
      {"/partage-praticien/api/grant-all/<int:colleague_id>", "api_grant_all", http::POST,
       [d](http::Request& req) {
         return api(req, *d, [&](sql::Session& s) {
           return done(sg::grant_all(s, d->redis.get(), me(req), req.param_int("colleague_id")));
         });
       },
       access::signed_in()},
      {"/partage-praticien/api/revoke-all/<int:colleague_id>", "api_revoke_all", http::POST,
       [d](http::Request& req) {
         return api(req, *d, [&](sql::Session& s) {
           return done(sg::revoke_all(s, d->redis.get(), me(req), req.param_int("colleague_id")));
         });
       },
       access::signed_in()},
      {"/partage-praticien/api/my-access", "api_get_my_access", http::GET,
       [d](http::Request& req) {
         return api(req, *d, [&](sql::Session& s) {
           return nlohmann::ordered_json{{"success", true}, {"access", sg::my_access(s, me(req))}};
         });
       },
       access::signed_in()},
      {"/partage-praticien/api/my-access/<int:grantor_id>", "api_update_my_access", http::PUT,
       [d](http::Request& req) {
         return api(req, *d, [&](sql::Session& s) {
           return done(sg::update_my_access(s, d->redis.get(), me(req), req.param_int("grantor_id"), req.json_if_any()));
         });
       },
       access::signed_in()},
  });
  return group;
}

}  // namespace

Module parametres() {
  return {.name = "parametres", .group = page_group<&make_group>()};
}

}  // namespace qn::modules
