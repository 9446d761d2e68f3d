// The template editor of the `bilans` group: its two pages and the JSON endpoints its script drives (the
// whole structure at once, or one tab or field at a time).
#include <limits>

#include <nlohmann/json.hpp>

#include "app/models/assessment_type.hpp"
#include "app/models/bilan.hpp"
#include "app/models/bilan_template.hpp"
#include "app/bilans/group.hpp"
#include "app/services/audit_service.hpp"
#include "app/services/form_templates/bilan_template_service.hpp"
#include "app/services/form_templates/editor.hpp"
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
using services::BilanTemplateService;
using TemplateEditor = services::form_templates::Editor<models::kAssessmentTemplates>;

using EditorPage = BilanPage;

// Shared by the body checks below, so a malformed request gets the same text whichever endpoint it
// reaches.
constexpr const char* kInvalidData = "Données invalides";

// The practice's assessment type of the path's technical name, active or not.
std::optional<models::AssessmentType> validate_type_bilan(EditorPage& page) {
  // The lookup is bound to the page's practice, so a technical name known only to another practice
  // gives nothing here.
  return models::AssessmentType::get_by_technical_name(page.db(), page.cabinet_id(), page.req.param("type_bilan"));
}

// First step of the JSON endpoints that carry a type in their path: an unknown type ends the
// request with a 400 before any template is looked up. It returns the path's text, not the row,
// because the template service is asked by technical name.
std::string type_of(EditorPage& page) {
  if (!validate_type_bilan(page)) throw http::UserError("Type de bilan invalide", 400);
  return page.req.param("type_bilan");
}

// Returns a reference into the request's own parsed body, so it must not be kept beyond the
// request. With an empty `required` list the body must still be a JSON object, but `{}` is enough.
const nlohmann::json& body_with(EditorPage& page, std::initializer_list<const char*> required) {
  const nlohmann::json* body = page.req.json_if_any();
  if (!body || !body->is_object()) throw http::UserError(kInvalidData, 400);
  // `contains` has to come before `[]`: on a const JSON object, `[]` with an absent key is
  // undefined behaviour. Only absence and null are refused here, so 0, false and "" pass, and the
  // type is left to the readers below.
  for (const char* name : required)
    if (!body->contains(name) || (*body)[name].is_null()) throw http::UserError(kInvalidData, 400);
  return *body;
}

// Call it only for a name that `body_with` has required, since `[]` on this const object needs the
// key to exist. 42 and "42" both give 42, while 4.2, true or "abc" end in a 400.
std::int64_t body_id(const nlohmann::json& body, const char* name) {
  const auto& v = body[name];
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_string())
    if (auto n = text::parse_int64(v.get_ref<const std::string&>())) return *n;
  throw http::UserError(kInvalidData, 400);
}

// Absent and null count alike as not given. A value of another type is refused even when the
// member is optional, so a client's mistake is not silently dropped. An empty text is returned as
// a value, not as nothing.
std::optional<std::string> body_text(const nlohmann::json& body, const char* name, bool required = false) {
  auto it = body.find(name);
  if (it == body.end() || it->is_null()) {
    if (required) throw http::UserError(kInvalidData, 400);
    return std::nullopt;
  }
  if (!it->is_string()) throw http::UserError(kInvalidData, 400);
  return it->get<std::string>();
}

// `Json` keeps insertion order, so "success" leads and the answer's members follow: a `tab` member
// gives {"success": true, "tab": ...}. A member itself named "success" would replace the true.
Response ok(Json answer) {
  Json out{{"success", true}};
  for (auto& [k, v] : answer.items()) out[k] = v;
  return Response::json(out);
}

// "basse_vision" shows as "Basse Vision".
std::string type_title(const std::string& technical_name) {
  // Works on a copy, because the technical name itself still serves as the key in addresses and
  // lookups.
  std::string spaced = technical_name;
  for (char& c : spaced)
    if (c == '_') c = ' ';
  return text::latin_title(spaced);
}

// The editor page's settings for the assessment templates: endpoints whose template objects hold every
// field, the preview made by the server, and the practice's active types to choose from.
Json editor_settings(EditorPage& page, const std::string& type) {
  // The choice list links to each type's editor page through the route's name, so renaming the
  // route "parametrage_bilan_type" means changing it here too. The "api" value below is a literal
  // that includes the module's prefix and has to follow any change to it.
  Json types = Json::array();
  for (const auto& t : models::AssessmentType::get_for_cabinet(page.db(), page.cabinet_id()))
    types.push_back({{"name", t.name}, {"url", page.url("bilans.parametrage_bilan_type", {{"type_bilan", t.technical_name}})}});
  return {{"api", "/bilans/api/templates"},
          {"type", type},
          {"objects", "all"},
          {"preview", "server"},
          {"back_url", page.url("bilans.parametrage_bilans")},
          {"back_text", "← Tous les types de bilans"},
          {"own_kind", {{"value", "image"}, {"text", "Image"}}},
          {"types_title", "Types de bilans"},
          {"types_id", "assessment-type-list"},
          {"types_empty", "Aucun type de bilan actif."},
          {"types", std::move(types)}};
}

// The page without a chosen type: it passes an empty type to the settings and gives the template
// no "template" value, only the practice's types.
Response parametrage_bilans(EditorPage& page) {
  Json types = Json::array();
  for (const auto& t : models::AssessmentType::get_for_cabinet(page.db(), page.cabinet_id())) types.push_back(t.to_dict());
  return page.render("form_templates/editor.html", {{"title", "Paramétrage des bilans"},
                                                     {"assessment_types", std::move(types)},
                                                     {"editor", editor_settings(page, "")}});
}

// An unknown type is a 404 here, not the 400 of `type_of`, since this answers a page address and
// not a script's call. The check comes before the template call, so a made-up name in the address
// never reaches the service.
Response parametrage_bilan_type(EditorPage& page) {
  if (!validate_type_bilan(page)) throw http::HttpError(404);
  const std::string type = page.req.param("type_bilan");
  auto& s = page.db();
  const auto t = BilanTemplateService::get_or_create_default_template(s, page.actor().user_id, page.cabinet_id(), type);
  Json tmpl = t.to_dict(s);
  return page.render("form_templates/editor.html",
                     {{"title", "Paramétrage - " + type_title(t.type_bilan(s))},
                      {"type_bilan", type},
                      {"template", std::move(tmpl)},
                      {"editor", editor_settings(page, type)}});
}

// Makes the same service call with the same arguments as the editor page, so the script gets the
// template that the page was rendered with.
Response get_template(EditorPage& page) {
  const std::string type = type_of(page);
  auto& s = page.db();
  const auto t = BilanTemplateService::get_or_create_default_template(s, page.actor().user_id, page.cabinet_id(), type);
  return ok({{"template", t.to_dict(s)}});
}

// Replaces the structure as a whole from the body's "tabs". The template is found from the actor
// and the type, and no template id is read from the body. Unlike the reading endpoints, it does
// not fall back on get-or-create: with no template of the actor's own, the answer is a 404.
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
  // The body was parsed into the JSON type that sorts object keys, so converting to `Json` does
  // not bring back the client's key order. Only arrays keep their order, so anything that depends
  // on sequence must be sent as an array.
  const auto saved =
      BilanTemplateService::update_template_structure(s, own->id, Json(body["tabs"]), actor.user_id, actor.cabinet_id);
  QN_LOG_INFO("[SAVE_TEMPLATE] Template {} sauvegardé, version {}", saved.id, saved.version);
  // Runs after the update, so an update that throws leaves no audit entry, and the entry carries
  // the id of the template as saved.
  services::audit::log_action(s, actor.user_id, models::kAssessmentTemplates.audit_update,
                              {.resource_type = models::kAssessmentTemplates.audit_resource,
                               .resource_id = saved.id,
                               .details = "Mise à jour du template " + type},
                              actor.ctx);
  return ok({{"message", "Template sauvegardé avec succès"}, {"template", saved.to_dict(s)}});
}

// Needs no body: the type in the path and the actor say what to reset. The audit entry and the
// answer both use the template that the service returns, so the client can replace what it shows
// without a second request.
Response reset_template(EditorPage& page) {
  const std::string type = type_of(page);
  auto& s = page.db();
  const auto actor = page.actor();
  const auto fresh = BilanTemplateService::reset_template(s, actor, type);
  services::audit::log_action(s, actor.user_id, models::kAssessmentTemplates.audit_reset,
                              {.resource_type = models::kAssessmentTemplates.audit_resource,
                               .resource_id = fresh.id,
                               .details = "Réinitialisation du template " + type},
                              actor.ctx);
  return ok({{"message", "Template réinitialisé avec succès"}, {"template", fresh.to_dict(s)}});
}

// Takes nothing from the request but the type, so the preview is made from the template the
// service finds and not from changes still held by the editor's script.
Response preview_template(EditorPage& page) {
  const std::string type = type_of(page);
  auto& s = page.db();
  const auto t = BilanTemplateService::get_or_create_default_template(s, page.actor().user_id, page.cabinet_id(), type);
  return ok({{"html", BilanTemplateService::preview_html(s, t)}});
}

// A member that is absent or null, else one of the expected JSON type: anything else is refused.
const nlohmann::json* body_member(const nlohmann::json& body, const char* name) {
  // Folds absent and null into one null pointer, so callers test once. The pointer leads into
  // `body` and is valid only as long as it is.
  auto it = body.find(name);
  return it == body.end() || it->is_null() ? nullptr : &*it;
}

// Marked noreturn so that callers can use the value right after the check, with no else branch.
// The third text adds the member's name, for example "Données invalides : membre width".
[[noreturn]] void invalid_member(const char* name) {
  throw http::UserError(kInvalidData, 400, std::string(kInvalidData) + " : membre " + name);
}

// Returns a copy in the ordered JSON type that the field structures take, independent of the
// request's body.
std::optional<Json> body_object(const nlohmann::json& body, const char* name) {
  const auto* v = body_member(body, name);
  if (!v) return std::nullopt;
  if (!v->is_object()) invalid_member(name);
  return Json(*v);
}

// Reads like `body_text` without its required flag, but a refusal names the member. A caller that
// needs the value must have had `body_with` require it.
std::optional<std::string> body_member_text(const nlohmann::json& body, const char* name) {
  const auto* v = body_member(body, name);
  if (!v) return std::nullopt;
  if (!v->is_string()) invalid_member(name);
  return v->get<std::string>();
}

// The truth of a JSON value: null, false, zero, empty texts, lists and objects are false.
bool body_truthy(const nlohmann::json& v) {
  // Lets a client send a switch as a boolean or as a number: 0 and 0.0 are false, 1 and -1 are
  // true. Null falls through to the last line.
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number_integer()) return v.get<std::int64_t>() != 0;
  if (v.is_number_unsigned()) return v.get<std::uint64_t>() != 0;
  if (v.is_number_float()) return v.get<double>() != 0.0;
  if (v.is_string() || v.is_array() || v.is_object()) return !v.empty();
  return false;
}

// The dereference of `name` always finds a value, because `body_text` with its required flag
// throws when there is none. A "technical_name" that is not text is refused with a 400 here,
// whereas `add_field` ignores it.
Response add_tab(EditorPage& page) {
  const auto& body = body_with(page, {"template_id", "name"});
  const std::int64_t template_id = body_id(body, "template_id");
  const std::string name = *body_text(body, "name", true);
  auto& s = page.db();
  const auto tab = TemplateEditor::add_tab(s, page.actor(), template_id, name, body_text(body, "technical_name"));
  return ok({{"message", "Onglet ajouté avec succès"}, {"tab", tab.to_dict(s)}});
}

// Both members are optional, and one left out goes to the editor as nothing, not as a default.
// "enabled" must be a real boolean here: 1 is refused, although `update_field` accepts it.
Response update_tab(EditorPage& page) {
  const auto& body = body_with(page, {});
  std::optional<bool> enabled;
  if (body.contains("enabled") && !body["enabled"].is_null()) {
    if (!body["enabled"].is_boolean()) throw http::UserError(kInvalidData, 400);
    enabled = body["enabled"].get<bool>();
  }
  auto& s = page.db();
  const auto tab =
      TemplateEditor::update_tab(s, page.actor(), page.req.param_int("tab_id"), body_text(body, "name"), enabled);
  return ok({{"message", "Onglet modifié avec succès"}, {"tab", tab.to_dict(s)}});
}

// The tab id comes from the path alone and no body is read. The actor goes along with it, as in
// the other editor calls.
Response delete_tab(EditorPage& page) {
  TemplateEditor::delete_tab(page.db(), page.actor(), page.req.param_int("tab_id"));
  return ok({{"message", "Onglet supprimé avec succès"}});
}

// `body_with` has already refused absent or null values for the three required members, and
// `body_member_text` throws on a non-text, so the two dereferences below always find a value.
// "tab_id" may be a number or a text of digits.
Response add_field(EditorPage& page) {
  const auto& body = body_with(page, {"tab_id", "field_type", "label"});
  services::form_templates::NewField values;
  values.tab_id = body_id(body, "tab_id");
  values.field_type = *body_member_text(body, "field_type");
  values.label = *body_member_text(body, "label");
  // A technical name that is no text is taken as not given.
  if (const auto* technical = body_member(body, "technical_name"); technical && technical->is_string())
    values.technical_name = technical->get<std::string>();
  // Properties and width stay unset when absent or null, which lets the editor tell "not given"
  // from an empty object or text.
  values.properties = body_object(body, "properties");
  values.width = body_member_text(body, "width");
  const auto field = TemplateEditor::add_field(page.db(), page.actor(), values);
  return ok({{"message", "Champ ajouté avec succès"}, {"field", field.to_dict()}});
}

// Only members present in the body are set on `change`. Null reads as not given, so a client
// cannot clear a label, the properties or a width by sending null.
Response update_field(EditorPage& page) {
  const auto& body = body_with(page, {});
  // The id and the body's size only: the values are the user's, of any length.
  QN_LOG_INFO("Modification du champ {} demandée ({} octets)", page.req.param_int("field_id"), page.req.body.size());
  services::form_templates::FieldChange change;
  change.label = body_member_text(body, "label");
  change.properties = body_object(body, "properties");
  change.width = body_member_text(body, "width");
  if (const auto* enabled = body_member(body, "enabled")) change.enabled = body_truthy(*enabled);
  if (const auto* order = body_member(body, "order")) {
    // Beyond the column's range an order would wrap around.
    if (!order->is_number_integer()) invalid_member("order");
    // Read at 64 bits first so that the range test sees the real number: 3000000000 fits here but
    // exceeds a 32-bit int's 2147483647, so it is refused and the cast below never loses digits.
    const auto value = order->get<std::int64_t>();
    if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max()) invalid_member("order");
    change.order = static_cast<int>(value);
  }
  const auto field = TemplateEditor::update_field(page.db(), page.actor(), page.req.param_int("field_id"), change);
  return ok({{"message", "Champ modifié avec succès"}, {"field", field.to_dict()}});
}

Response delete_field(EditorPage& page) {
  TemplateEditor::delete_field(page.db(), page.actor(), page.req.param_int("field_id"));
  return ok({{"message", "Champ supprimé avec succès"}});
}

// The message is built from the field the editor returns, so it tells the state after the change:
// a field now enabled gives "Champ activé avec succès".
Response toggle_field(EditorPage& page) {
  const auto field = TemplateEditor::toggle_field(page.db(), page.actor(), page.req.param_int("field_id"));
  return ok({{"message", std::string("Champ ") + (field.enabled ? "activé" : "désactivé") + " avec succès"},
             {"field", field.to_dict()}});
}

// `body_with` guarantees that the member exists, and the array test must come before the loop,
// since iterating over a lone number or text would treat it as a single element.
Response reorder_fields(EditorPage& page) {
  const auto& body = body_with(page, {"field_ids"});
  if (!body["field_ids"].is_array()) invalid_member("field_ids");
  // Identifiers as numbers or texts of digits; anything else uses up its position.
  std::vector<std::optional<std::int64_t>> ids;
  // Every element adds exactly one entry, so indexes match the client's list: [12, "7", true, 9]
  // becomes 12, 7, nothing, 9, and 9 stays at index 3. Skipping the bad entry would shift the ones
  // after it.
  for (const auto& v : body["field_ids"]) {
    if (v.is_number_integer()) ids.emplace_back(v.get<std::int64_t>());
    else if (v.is_string()) ids.push_back(text::parse_int64(v.get_ref<const std::string&>()));
    else ids.emplace_back(std::nullopt);
  }
  TemplateEditor::reorder_fields(page.db(), page.actor(), ids);
  return ok({{"message", "Champs réordonnés avec succès"}});
}

}  // namespace

// Reading a template or its preview asks for the "read" right, while the two editor pages and
// every change ask for "create". The second item of each route is the name that `page.url` uses
// after "bilans.", so it has to match those calls.
void editor_routes(BilanGroup& group, const web::Guard& guard) {
  const auto page_right = guard.permission("bilans", "create", "Permission refusée");
  const auto create = guard.permission("bilans", "create", "Permission refusée");
  const auto read = guard.permission("bilans", "read", "Permission refusée");
  // Pairs the text answered when a handler fails unexpectedly with the prefix of its log line. The
  // two pages go without it.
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
       failure("Erreur lors de la sauvegarde du template", "Erreur sauvegarde template: "), {}, false,
       web::document_body()},
      {"/api/templates/<type_bilan>/reset", "reset_template", http::POST, reset_template, create,
       failure("Erreur lors de la réinitialisation du template", "Erreur réinitialisation template: ")},
      {"/api/templates/<type_bilan>/preview", "preview_template", http::GET, preview_template, read,
       failure("Erreur lors de la prévisualisation du template", "Erreur prévisualisation template: ")},
  });
}

}  // namespace qn::bilans
