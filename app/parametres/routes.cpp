// The `parametres` page group: the sharing page "Partage avec mes collègues" and its JSON endpoints, for
// practitioners only (the desktop AI settings page is in ia_settings.cpp). The endpoints answer
// {"success": false, "error": text} for every refusal and failure; a database's own text is logged by the
// sharing service, never shown.
//
// The assessment types settings page (/parametres/types-bilans) and its JSON interface answer with the
// same envelope; each write commits once through the practice's type catalogue, or rolls back and answers
// 500 with the route's text (the failure itself is logged).
//
// The practitioner settings page (/parametres/praticien) stays in the `main` group: its endpoint
// `main.parametres_orthoptiste` is named by the templates and the sign-in, and is kept.
#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "app/models/user.hpp"
#include "app/module.hpp"
#include "app/parametres/assessment_type_service.hpp"
#include "app/parametres/group.hpp"
#include "app/services/catalogue/type_catalogue.hpp"
#include "app/services/data_sharing_service.hpp"
#include "app/services/sharing_grant_service.hpp"
#include "app/web/page.hpp"
#include "config/config.hpp"
#include "framework/http/page_context.hpp"
#include "framework/http/web_app.hpp"
#include "framework/sql/database.hpp"

namespace qn::parametres {

namespace {

using http::Response;
using Json = nlohmann::ordered_json;
namespace sg = services::sharing_grants;

// Both practitioner guards below use this text, so the page and its endpoints give the same
// reason.
constexpr const char* kPractitionersOnly = "Accès réservé aux praticiens";

// The success answer of the sharing writes: the service returns the sentence to show, and its
// refusals do not pass through here.
Response done(const std::string& message) { return Response::json(Json{{"success", true}, {"message", message}}); }

// Renders the page with its title alone; the colleagues and the accesses are served by the JSON
// endpoints below.
Response sharing_practitioner(ParametresPage& page) {
  return page.render("parametres/sharing_practitioner.html", {{"title", "Partage avec mes collègues"}});
}

Response api_get_colleagues(ParametresPage& page) {
  return Response::json(Json{{"success", true}, {"colleagues", sg::colleagues(page.db(), page.user())}});
}

// The signed-in user is always the one who grants; the address names only the colleague who
// receives. The cache is lent as a bare pointer and stays owned by the page's dependencies.
Response api_update_grant(ParametresPage& page) {
  return done(sg::update_grant(page.db(), page.deps.redis.get(), page.user(), page.req.param_int("colleague_id"),
                               page.req.json_if_any()));
}

// Reads no body: the colleague in the address is the whole request, here as in api_revoke_all.
Response api_grant_all(ParametresPage& page) {
  return done(sg::grant_all(page.db(), page.deps.redis.get(), page.user(), page.req.param_int("colleague_id")));
}

Response api_revoke_all(ParametresPage& page) {
  return done(sg::revoke_all(page.db(), page.deps.redis.get(), page.user(), page.req.param_int("colleague_id")));
}

Response api_get_my_access(ParametresPage& page) {
  return Response::json(Json{{"success", true}, {"access", sg::my_access(page.db(), page.user())}});
}

// Works the other way round from the grant handlers: the address names the grantor, and the
// signed-in user is the one whose access is updated.
Response api_update_my_access(ParametresPage& page) {
  return done(sg::update_my_access(page.db(), page.deps.redis.get(), page.user(), page.req.param_int("grantor_id"),
                                   page.req.json_if_any()));
}

// --- Assessment types ---

namespace at = parametres::assessment_types;
using Types = services::type_catalogue::AssessmentTypes;

// The catalogue reports its refusals as ordinary answers with their own status, so the handlers
// pass on body and status unchanged and need no error branch.
Response answer(services::type_catalogue::Answer a) { return Response::json(a.body, a.status); }

// The types are placed in the page itself, so it can show them without first calling the JSON
// interface. The viewer decides whether settings_page_types prunes them by creator.
Response types_bilans(ParametresPage& page) {
  return page.render("parametres/types_bilans.html",
                     {{"title", "Types de bilans"},
                      {"assessment_types", at::settings_page_types(page.db(), page.deps.redis.get(), page.viewer())}});
}

Response api_list_types(ParametresPage& page) { return answer(Types::list(page.db(), page.cabinet_id())); }

// The practice and the creator come from the signed-in page, passed apart from the body, which
// supplies the type's own fields.
Response api_create_type(ParametresPage& page) {
  return answer(Types::create(page.db(), page.cabinet_id(), page.user().id, page.req.json_if_any()));
}

// The practice goes along with the identifier, since a type_id from the address says nothing about
// whose type it is. Update and delete do the same.
Response api_get_type(ParametresPage& page) {
  return answer(Types::get(page.db(), page.cabinet_id(), page.req.param_int("type_id")));
}

Response api_update_type(ParametresPage& page) {
  return answer(Types::update(page.db(), page.cabinet_id(), page.req.param_int("type_id"), page.req.json_if_any()));
}

Response api_delete_type(ParametresPage& page) {
  return answer(Types::remove(page.db(), page.cabinet_id(), page.req.param_int("type_id")));
}

// The new order is in the body; no single type is named in the address.
Response api_reorder_types(ParametresPage& page) {
  return answer(Types::reorder(page.db(), page.cabinet_id(), page.req.json_if_any()));
}

// The migration is already committed when the answer is built. Counts of 2, 3 and 1 give
// "Migration terminée: 2 types de séances liés, 3 types de bilans liés, 1 actes avec nouveaux
// types", and "stats" repeats them as numbers so that a script need not parse the sentence.
Response api_migrate_types(ParametresPage& page) {
  const auto c = at::migrate(page.db(), page.cabinet_id(), page.user().id);
  return Response::json(Json{{"success", true},
                             {"message", "Migration terminée: " + std::to_string(c.session_types_linked) +
                                             " types de séances liés, " + std::to_string(c.assessment_types_linked) +
                                             " types de bilans liés, " + std::to_string(c.actes_with_new_spokes) +
                                             " actes avec nouveaux types"},
                             {"stats",
                              {{"session_types_linked", c.session_types_linked},
                               {"assessment_types_linked", c.assessment_types_linked},
                               {"actes_with_new_spokes", c.actes_with_new_spokes}}}});
}

}  // namespace

// Builds the guards first, then the group with its services, then adds the AI routes and this
// file's own, and builds last. db and redis are copied because both the guard and the group need
// them; cipher and ai are used once and are moved.
http::PageGroup make_group(const config::Config& cfg, std::shared_ptr<sql::Database> db,
                           std::shared_ptr<const tmpl::Environment> pages, std::shared_ptr<services::RedisService> redis,
                           std::shared_ptr<const crypto::SettingsCipher> cipher, std::shared_ptr<ai::AIService> ai) {
  const web::Guard guard(db, redis);
  using models::roles::kAdmin, models::roles::kOrthoptiste, models::roles::kPraticien;
  // The page sends others home with the message; the endpoints answer it with 403.
  const auto practitioner_page = guard.roles({kAdmin, kPraticien, kOrthoptiste}, kPractitionersOnly, "/");
  const auto practitioner = guard.roles({kAdmin, kPraticien, kOrthoptiste}, kPractitionersOnly, "");
  // Shared by the sharing endpoints: an unexpected failure answers with the sharing service's own
  // general text, and the log line begins with this prefix.
  const web::Texts api{.failure = sg::kInternalError, .log = "Erreur API partage praticien: "};

  // The policy given here is the group's default: a route that names none answers errors as JSON
  // with "success". The HTML pages must therefore name web::Policy::page() themselves, or their
  // errors would come out as JSON.
  ParametresGroup group("parametres", db, pages, Deps{redis, std::move(cipher), std::move(ai), ai_settings_config(cfg)},
                        web::Policy::json(web::success_error_envelope));
  // Adds the AI routes to this same group, whatever the edition; local_runtime only decides
  // whether they answer or give 404.
  ia_routes(group, cfg.local_runtime);
  // The rights are those of "bilans", not of "parametres". Update, reorder and migration all ask
  // for "create"; only deletion has a right of its own. The lambda holds guard by reference and is
  // called only while this function runs.
  const auto types_right = [&guard](const char* action) { return guard.permission("bilans", action, "Permission refusée"); };
  // Gives each write its own failure text and log prefix. The reads pass no texts.
  const auto types_texts = [](const char* failure, const char* log) { return web::Texts{.failure = failure, .log = log}; };
  // The settings page sends a user without the right home with the message.
  const auto types_page_right =
      guard.permission("bilans", "create", web::PermissionRefusal{.text = "Permission refusée", .flash = {}, .to = web::land_on("main.index")});
  // Where one address serves several methods, its routes share one endpoint name: listing and
  // creation are both "api_list_types", and the three methods on an identifier are all "api_type".
  // Renaming one alone would split the address between two names.
  group.routes({
      {"/types-bilans", "types_bilans", http::GET, types_bilans, types_page_right, {}, web::Policy::page()},
      {"/types-bilans/api", "api_list_types", http::GET, api_list_types, types_right("read")},
      {"/types-bilans/api", "api_list_types", http::POST, api_create_type, types_right("create"),
       types_texts("Erreur lors de la création du type de bilan", "Erreur création type de bilan: ")},
      // Literal addresses before the identifier's.
      {"/types-bilans/api/reorder", "api_reorder_types", http::POST, api_reorder_types, types_right("create"),
       types_texts("Erreur lors de la mise à jour de l'ordre", "Erreur réordonnancement types de bilans: ")},
      {"/types-bilans/api/migrate-types", "api_migrate_types", http::POST, api_migrate_types, types_right("create"),
       types_texts("Erreur lors de la migration des types", "Erreur migration types de bilans: ")},
      {"/types-bilans/api/<int:type_id>", "api_type", http::GET, api_get_type, types_right("read")},
      {"/types-bilans/api/<int:type_id>", "api_type", http::PUT, api_update_type, types_right("create"),
       types_texts("Erreur lors de la modification du type de bilan", "Erreur modification type de bilan: ")},
      {"/types-bilans/api/<int:type_id>", "api_type", http::DELETE, api_delete_type, types_right("delete"),
       types_texts("Erreur lors de la suppression du type de bilan", "Erreur suppression type de bilan: ")},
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
  // Must stay last, after ia_routes and the list above, so that the built group holds every route.
  return group.build();
}

}  // namespace qn::parametres

namespace qn::modules {

// The prefix goes before the rules of the group, so "/ia" is reached at "/parametres/ia" and
// "/types-bilans" at "/parametres/types-bilans".
Module parametres() {
  return {.name = "parametres",
          .group = page_group<&parametres::make_group>(),
          .prefix = "/parametres",
          // The settings navigation offers the AI page, and the main menu the assistant, where they serve
          // (the desktop edition only).
          .install = [](App& app) {
            // Read once at installation and captured by value, so the processor keeps no reference
            // to the application. It is the same setting that ia_routes receives, which keeps the
            // menus in step with what the routes answer.
            const bool offered = app.config->local_runtime;
            app.web->add_context_processor(
                [offered](http::Request&, http::PageContext& ctx) { ctx.values["ia_offerte"] = offered; });
          }};
}

}  // namespace qn::modules
