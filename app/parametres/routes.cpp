// The `parametres` page group: the sharing page "Partage avec mes collègues" and its JSON endpoints, for
// practitioners only (the desktop AI settings page is in ia_settings.cpp). The endpoints answer
// {"success": false, "error": text} for every refusal and failure; a database's own text is logged by the
// sharing service, never shown.
//
// The assessment types settings page (/parametres/types-bilans) and its JSON interface answer with the
// same envelope; each write commits once through the assessment types service, or rolls back and answers
// 500 with the route's text (the failure itself is logged).
//
// The practitioner settings page (/parametres/praticien) stays in the `main` group: its endpoint
// `main.parametres_orthoptiste` is named by the templates and the sign-in, and is kept.
#include <charconv>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "app/models/user.hpp"
#include "app/module.hpp"
#include "app/parametres/assessment_type_service.hpp"
#include "app/parametres/group.hpp"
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

constexpr const char* kPractitionersOnly = "Accès réservé aux praticiens";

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

// --- Assessment types ---

namespace at = parametres::assessment_types;
namespace ts = services::type_sync;
constexpr const char* kInvalidData = "Données invalides";

// The body as an object with at least one member (an empty one says nothing either).
const nlohmann::json& type_body(ParametresPage& page) {
  const nlohmann::json* body = page.req.json_if_any();
  if (!body || !body->is_object() || body->empty()) throw http::UserError(kInvalidData);
  return *body;
}

// A text member: nothing when absent or null.
std::optional<std::string> type_text(const nlohmann::json& body, const char* key) {
  const auto it = body.find(key);
  if (it == body.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw http::UserError(kInvalidData);
  return it->get<std::string>();
}

// A number given as such or as its text, as the page's number inputs may send it.
std::optional<double> type_number(const nlohmann::json& v) {
  if (v.is_number()) return v.get<double>();
  if (!v.is_string()) return std::nullopt;
  const auto& text = v.get_ref<const std::string&>();
  double out = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(out)) return std::nullopt;
  return out;
}

// Tariff and duration that are no numbers fail the write before anything is written.
std::int64_t type_tarif_cents(const nlohmann::json& v) {
  const auto n = type_number(v);
  if (!n || std::fabs(*n) >= 1e8) throw http::UserError("Le tarif doit être un nombre", 500);
  return std::llround(*n * 100.0);
}

int type_whole_number(const nlohmann::json& v, const char* refusal) {
  std::optional<double> n;
  if (v.is_number_integer() || v.is_number_float()) n = v.get<double>();
  else if (v.is_string()) {
    const auto& text = v.get_ref<const std::string&>();
    long long i = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), i);
    if (ec == std::errc() && end == text.data() + text.size()) n = static_cast<double>(i);
  }
  if (!n || std::fabs(*n) > std::numeric_limits<int>::max()) throw http::UserError(refusal, 500);
  return static_cast<int>(std::trunc(*n));
}

int type_duration(const nlohmann::json& v) { return type_whole_number(v, "La durée doit être un nombre entier"); }

Response types_bilans(ParametresPage& page) {
  return page.render("parametres/types_bilans.html",
                     {{"title", "Types de bilans"},
                      {"assessment_types", at::settings_page_types(page.db(), page.deps.redis.get(), page.viewer())}});
}

Response api_list_types(ParametresPage& page) {
  return Response::json(Json{{"success", true}, {"types", at::list_active(page.db(), page.cabinet_id())}});
}

Response api_create_type(ParametresPage& page) {
  const auto& body = type_body(page);
  ts::NewAssessmentType values;
  values.name = type_text(body, "name").value_or("");
  values.description = type_text(body, "description").value_or("");
  values.icon = type_text(body, "icon").value_or("fas fa-eye");
  values.color = type_text(body, "color").value_or("blue");
  values.ai_prompt = type_text(body, "ai_prompt");
  values.tarif_cents = type_tarif_cents(body.value("tarif", nlohmann::json(0)));
  values.duree_minutes = type_duration(body.value("duree_minutes", nlohmann::json(30)));
  auto created = at::create(page.db(), page.cabinet_id(), page.user().id, std::move(values));
  if (created.reactivated)
    return Response::json(
        Json{{"success", true}, {"message", "Type réactivé avec succès"}, {"reactivated", true}, {"type", created.type}});
  return Response::json(Json{{"success", true}, {"message", "Type créé avec succès"}, {"type", created.type}}, 201);
}

Response api_get_type(ParametresPage& page) {
  return Response::json(Json{{"success", true}, {"type", at::get(page.db(), page.cabinet_id(), page.req.param_int("type_id"))}});
}

Response api_update_type(ParametresPage& page) {
  const auto type_id = page.req.param_int("type_id");
  at::get(page.db(), page.cabinet_id(), type_id);  // a stranger's type is not found, whatever the body
  const auto& body = type_body(page);
  ts::AssessmentTypeChange change;
  if (body.contains("name")) {
    if (!body["name"].is_string()) throw http::UserError("Le nom est requis", 500);
    change.name = body["name"].get<std::string>();
  }
  change.description = type_text(body, "description");
  change.icon = type_text(body, "icon");
  change.color = type_text(body, "color");
  change.ai_prompt = type_text(body, "ai_prompt");
  if (body.contains("tarif")) change.tarif_cents = type_tarif_cents(body["tarif"]);
  if (body.contains("duree_minutes")) change.duree_minutes = type_duration(body["duree_minutes"]);
  std::optional<int> order;
  if (body.contains("order")) order = type_whole_number(body["order"], "L'ordre doit être un nombre entier");
  return Response::json(Json{{"success", true},
                             {"message", "Type modifié avec succès"},
                             {"type", at::update(page.db(), page.cabinet_id(), type_id, std::move(change), order)}});
}

Response api_delete_type(ParametresPage& page) {
  const auto removal = at::remove(page.db(), page.cabinet_id(), page.req.param_int("type_id"));
  Json out{{"success", true}, {"message", removal.message}};
  if (removal.deactivated) out["deactivated"] = true;
  return Response::json(out);
}

Response api_reorder_types(ParametresPage& page) {
  const nlohmann::json* body = page.req.json_if_any();
  if (!body || !body->is_object() || !body->contains("order") || !(*body)["order"].is_array())
    throw http::UserError(kInvalidData);
  std::vector<std::optional<std::int64_t>> ids;
  for (const auto& id : (*body)["order"])
    ids.push_back(id.is_number_integer() ? std::optional<std::int64_t>(id.get<std::int64_t>()) : std::nullopt);
  at::reorder(page.db(), page.cabinet_id(), ids);
  return done("Ordre mis à jour");
}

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

http::PageGroup make_group(const config::Config& cfg, std::shared_ptr<sql::Database> db,
                           std::shared_ptr<const tmpl::Environment> pages, std::shared_ptr<services::RedisService> redis,
                           std::shared_ptr<const crypto::SettingsCipher> cipher, std::shared_ptr<ai::AIService> ai) {
  const web::Guard guard(db, redis);
  using models::roles::kAdmin, models::roles::kOrthoptiste, models::roles::kPraticien;
  // The page sends others home with the message; the endpoints answer it with 403.
  const auto practitioner_page = guard.roles({kAdmin, kPraticien, kOrthoptiste}, kPractitionersOnly, "/");
  const auto practitioner = guard.roles({kAdmin, kPraticien, kOrthoptiste}, kPractitionersOnly, "");
  const web::Texts api{.failure = sg::kInternalError, .log = "Erreur API partage praticien: "};

  ParametresGroup group("parametres", db, pages, Deps{redis, std::move(cipher), std::move(ai), ai_settings_config(cfg)},
                        web::Policy::json(web::success_error_envelope));
  ia_routes(group, cfg.local_runtime);
  const auto types_right = [&guard](const char* action) { return guard.permission("bilans", action, "Permission refusée"); };
  const auto types_texts = [](const char* failure, const char* log) { return web::Texts{.failure = failure, .log = log}; };
  // The settings page sends a user without the right home with the message.
  const auto types_page_right =
      guard.permission("bilans", "create", web::PermissionRefusal{.text = "Permission refusée", .flash = {}, .to = web::land_on("main.index")});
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
  return group.build();
}

}  // namespace qn::parametres

namespace qn::modules {

Module parametres() {
  return {.name = "parametres",
          .group = page_group<&parametres::make_group>(),
          .prefix = "/parametres",
          // The settings navigation offers the AI page, and the main menu the assistant, where they serve
          // (the desktop edition only).
          .install = [](App& app) {
            const bool offered = app.config->local_runtime;
            app.web->add_context_processor(
                [offered](http::Request&, http::PageContext& ctx) { ctx.values["ia_offerte"] = offered; });
          }};
}

}  // namespace qn::modules
