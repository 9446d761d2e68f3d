// The template editor of the `bilans` group: its two pages and the JSON endpoints its script drives (the
// whole structure at once, or one tab or field at a time).
#include <nlohmann/json.hpp>

#include "app/models/assessment_type.hpp"
#include "app/models/bilan.hpp"
#include "app/models/bilan_template.hpp"
#include "app/bilans/group.hpp"
#include "app/services/audit_service.hpp"
#include "app/bilans/bilan_template_service.hpp"
#include "app/web/page.hpp"
#include "framework/http/json_body.hpp"
#include "framework/log/logging.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/schema.hpp"
#include "framework/text/latin_case.hpp"
#include "framework/text/number.hpp"

namespace qn::bilans {

namespace {

using http::Response;
using Json = nlohmann::ordered_json;
using bilans::BilanTemplateService;

using EditorPage = BilanPage;

constexpr const char* kInvalidData = "Données invalides";

// The practice's assessment type of the path's technical name, active or not.
std::optional<models::AssessmentType> validate_type_bilan(EditorPage& page) {
  return models::AssessmentType::get_by_technical_name(page.db(), page.cabinet_id(), page.req.param("type_bilan"));
}

std::string type_of(EditorPage& page) {
  if (!validate_type_bilan(page)) throw http::UserError("Type de bilan invalide", 400);
  return page.req.param("type_bilan");
}

const nlohmann::json& body_with(EditorPage& page, std::initializer_list<const char*> required) {
  const nlohmann::json* body = page.req.json_if_any();
  if (!body || !body->is_object()) throw http::UserError(kInvalidData, 400);
  for (const char* name : required)
    if (!body->contains(name) || (*body)[name].is_null()) throw http::UserError(kInvalidData, 400);
  return *body;
}

std::int64_t body_id(const nlohmann::json& body, const char* name) {
  const auto& v = body[name];
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_string())
    if (auto n = text::parse_int64(v.get_ref<const std::string&>())) return *n;
  throw http::UserError(kInvalidData, 400);
}

std::optional<std::string> body_text(const nlohmann::json& body, const char* name, bool required = false) {
  auto it = body.find(name);
  if (it == body.end() || it->is_null()) {
    if (required) throw http::UserError(kInvalidData, 400);
    return std::nullopt;
  }
  if (!it->is_string()) throw http::UserError(kInvalidData, 400);
  return it->get<std::string>();
}

Response ok(Json answer) {
  Json out{{"success", true}};
  for (auto& [k, v] : answer.items()) out[k] = v;
  return Response::json(out);
}

// "basse_vision" shows as "Basse Vision".
std::string type_title(const std::string& technical_name) {
  std::string spaced = technical_name;
  for (char& c : spaced)
    if (c == '_') c = ' ';
  return text::latin_title(spaced);
}

Response parametrage_bilans(EditorPage& page) {
  Json types = Json::array();
  for (const auto& t : models::AssessmentType::get_for_cabinet(page.db(), page.cabinet_id())) types.push_back(t.to_dict());
  return page.render("bilans/parametrage_bilan.html",
                     {{"title", "Paramétrage des bilans"}, {"assessment_types", std::move(types)}});
}

Response parametrage_bilan_type(EditorPage& page) {
  if (!validate_type_bilan(page)) throw http::HttpError(404);
  const std::string type = page.req.param("type_bilan");
  auto& s = page.db();
  const auto t = BilanTemplateService::get_or_create_default_template(s, page.actor().user_id, page.cabinet_id(), type);
  Json tmpl = t.to_dict(s);
  return page.render("bilans/parametrage_bilan.html",
                     {{"title", "Paramétrage - " + type_title(t.type_bilan(s))},
                      {"type_bilan", type},
                      {"template", std::move(tmpl)}});
}

Response get_template(EditorPage& page) {
  const std::string type = type_of(page);
  auto& s = page.db();
  const auto t = BilanTemplateService::get_or_create_default_template(s, page.actor().user_id, page.cabinet_id(), type);
  return ok({{"template", t.to_dict(s)}});
}

Response save_template(EditorPage& page) {
  const std::string type = type_of(page);
  const auto& body = body_with(page, {"tabs"});
  auto& s = page.db();
  const auto actor = page.actor();
  const auto own = BilanTemplateService::find_own_default(s, actor, type);
  if (!own) {
    QN_LOG_ERROR("[SAVE_TEMPLATE] Template NON TROUVÉ pour type {}", type);
    throw http::UserError("Template non trouvé", 404);
  }
  const auto saved =
      BilanTemplateService::update_template_structure(s, own->id, Json(body["tabs"]), actor.user_id, actor.cabinet_id);
  QN_LOG_INFO("[SAVE_TEMPLATE] Template {} sauvegardé, version {}", saved.id, saved.version);
  services::audit::log_action(s, actor.user_id, "template_update",
                              {.resource_type = "bilan_template",
                               .resource_id = saved.id,
                               .details = "Mise à jour du template " + type},
                              actor.ctx);
  return ok({{"message", "Template sauvegardé avec succès"}, {"template", saved.to_dict(s)}});
}

Response reset_template(EditorPage& page) {
  const std::string type = type_of(page);
  auto& s = page.db();
  const auto actor = page.actor();
  const auto fresh = BilanTemplateService::reset_template(s, actor, type);
  services::audit::log_action(s, actor.user_id, "template_reset",
                              {.resource_type = "bilan_template",
                               .resource_id = fresh.id,
                               .details = "Réinitialisation du template " + type},
                              actor.ctx);
  return ok({{"message", "Template réinitialisé avec succès"}, {"template", fresh.to_dict(s)}});
}

Response preview_template(EditorPage& page) {
  const std::string type = type_of(page);
  auto& s = page.db();
  const auto t = BilanTemplateService::get_or_create_default_template(s, page.actor().user_id, page.cabinet_id(), type);
  return ok({{"html", BilanTemplateService::preview_html(s, t)}});
}

Response add_tab(EditorPage& page) {
  const auto& body = body_with(page, {"template_id", "name"});
  const std::int64_t template_id = body_id(body, "template_id");
  const std::string name = *body_text(body, "name", true);
  auto& s = page.db();
  const auto tab = BilanTemplateService::add_tab(s, page.actor(), template_id, name, body_text(body, "technical_name"));
  return ok({{"message", "Onglet ajouté avec succès"}, {"tab", tab.to_dict(s)}});
}

Response update_tab(EditorPage& page) {
  const auto& body = body_with(page, {});
  std::optional<bool> enabled;
  if (body.contains("enabled") && !body["enabled"].is_null()) {
    if (!body["enabled"].is_boolean()) throw http::UserError(kInvalidData, 400);
    enabled = body["enabled"].get<bool>();
  }
  auto& s = page.db();
  const auto tab = BilanTemplateService::update_tab(s, page.actor(), page.req.param_int("tab_id"),
                                                    body_text(body, "name"), enabled);
  return ok({{"message", "Onglet modifié avec succès"}, {"tab", tab.to_dict(s)}});
}

Response delete_tab(EditorPage& page) {
  BilanTemplateService::delete_tab(page.db(), page.actor(), page.req.param_int("tab_id"));
  return ok({{"message", "Onglet supprimé avec succès"}});
}

Response add_field(EditorPage& page) {
  const auto& body = body_with(page, {"tab_id", "field_type", "label"});
  const auto field = BilanTemplateService::add_field(page.db(), page.actor(), body_id(body, "tab_id"), Json(body));
  return ok({{"message", "Champ ajouté avec succès"}, {"field", field.to_dict()}});
}

Response update_field(EditorPage& page) {
  const auto& body = body_with(page, {});
  const auto field =
      BilanTemplateService::update_field(page.db(), page.actor(), page.req.param_int("field_id"), Json(body));
  return ok({{"message", "Champ modifié avec succès"}, {"field", field.to_dict()}});
}

Response delete_field(EditorPage& page) {
  BilanTemplateService::delete_field(page.db(), page.actor(), page.req.param_int("field_id"));
  return ok({{"message", "Champ supprimé avec succès"}});
}

Response toggle_field(EditorPage& page) {
  const auto field = BilanTemplateService::toggle_field(page.db(), page.actor(), page.req.param_int("field_id"));
  return ok({{"message", std::string("Champ ") + (field.enabled ? "activé" : "désactivé") + " avec succès"},
             {"field", field.to_dict()}});
}

Response reorder_fields(EditorPage& page) {
  const auto& body = body_with(page, {"field_ids"});
  BilanTemplateService::reorder_fields(page.db(), page.actor(), Json(body["field_ids"]));
  return ok({{"message", "Champs réordonnés avec succès"}});
}

}  // namespace

void editor_routes(BilanGroup& group, const web::Guard& guard) {
  const auto page_right = guard.permission("bilans", "create", "Permission refusée");
  const auto create = guard.permission("bilans", "create", "Permission refusée");
  const auto read = guard.permission("bilans", "read", "Permission refusée");
  const auto failure = [](const char* failure, const char* log) { return web::Texts{.failure = failure, .log = log}; };

  // The literal segments `tabs` and `fields` stand before `<type_bilan>` so that they win.
  group.routes({
      {"/parametrage", "parametrage_bilans", http::GET, parametrage_bilans, page_right, {}, web::Policy::page()},
      {"/parametrage/<type_bilan>", "parametrage_bilan_type", http::GET, parametrage_bilan_type, page_right, {},
       web::Policy::page()},
      {"/api/templates/tabs", "add_tab", http::POST, add_tab, create,
       failure("Erreur lors de l'ajout de l'onglet", "Erreur ajout onglet: ")},
      {"/api/templates/tabs/<int:tab_id>", "update_tab", http::PUT, update_tab, create,
       failure("Erreur lors de la modification de l'onglet", "Erreur modification onglet: ")},
      {"/api/templates/tabs/<int:tab_id>", "delete_tab", http::DELETE, delete_tab, create,
       failure("Erreur lors de la suppression de l'onglet", "Erreur suppression onglet: ")},
      {"/api/templates/fields", "add_field", http::POST, add_field, create,
       failure("Erreur lors de l'ajout du champ", "Erreur ajout champ: ")},
      {"/api/templates/fields/reorder", "reorder_fields", http::POST, reorder_fields, create,
       failure("Erreur lors du réordonnancement des champs", "Erreur réordonnancement champs: ")},
      {"/api/templates/fields/<int:field_id>", "update_field", http::PUT, update_field, create,
       failure("Erreur lors de la modification du champ", "Erreur modification champ: ")},
      {"/api/templates/fields/<int:field_id>", "delete_field", http::DELETE, delete_field, create,
       failure("Erreur lors de la suppression du champ", "Erreur suppression champ: ")},
      {"/api/templates/fields/<int:field_id>/toggle", "toggle_field", http::POST, toggle_field, create,
       failure("Erreur lors du changement d'état du champ", "Erreur toggle champ: ")},
      {"/api/templates/<type_bilan>", "get_template", http::GET, get_template, read,
       failure("Erreur lors de la récupération du template", "Erreur récupération template: ")},
      {"/api/templates/<type_bilan>", "save_template", http::POST, save_template, create,
       failure("Erreur lors de la sauvegarde du template", "Erreur sauvegarde template: ")},
      {"/api/templates/<type_bilan>/reset", "reset_template", http::POST, reset_template, create,
       failure("Erreur lors de la réinitialisation du template", "Erreur réinitialisation template: ")},
      {"/api/templates/<type_bilan>/preview", "preview_template", http::GET, preview_template, read,
       failure("Erreur lors de la prévisualisation du template", "Erreur prévisualisation template: ")},
  });
}

}  // namespace qn::bilans
