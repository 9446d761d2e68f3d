// The `session_types` page group: the session types page and its JSON interface. Every route needs a
// right on `reeducation`; the JSON endpoints answer {"error": text}, the page sends a user without the
// right home with the message. Each write commits once through its service (the types' through the
// practice's type catalogue), or rolls back and answers 500 with the route's French text (the failure
// itself is logged). The module declares the session types and the session templates.
#include <limits>

#include <nlohmann/json.hpp>

#include "app/models/session_template.hpp"
#include "app/models/user.hpp"
#include "app/models/session_type.hpp"
#include "app/module.hpp"
#include "app/services/audit_service.hpp"
#include "app/services/catalogue/type_catalogue.hpp"
#include "app/services/form_templates/editor.hpp"
#include "app/session_types/session_template_editor.hpp"
#include "app/services/form_templates/session_template_service.hpp"
#include "app/web/page.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/schema.hpp"
#include "framework/text/number.hpp"

namespace qn::session_types {

namespace {

using http::Response;
using Json = nlohmann::ordered_json;
using TemplateEditor = services::form_templates::Editor<models::kSessionTemplates>;

// Answer text for a body of the wrong shape. The readers below throw it with status 400, before
// the service that would write is called.
constexpr const char* kInvalidData = "Données invalides";
// Given to the guard for each route of the group, pages and JSON endpoints alike.
constexpr const char* kPermissionRefused = "Permission refusée";

// No service objects are needed here: the handlers reach the database, the practice, the user and
// the request through the page itself, and the services they call are static or free functions.
struct Deps {};
using TypesPage = web::Page<Deps>;

using Types = services::type_catalogue::SessionTypes;

// Turns the catalogue's result into a response as it stands. The catalogue picks both body and
// status, so the type handlers below hold no rules of their own, and a new refusal belongs there.
Response answer(services::type_catalogue::Answer a) { return Response::json(a.body, a.status); }

// Shows what list_active returns, whereas the JSON list below uses the catalogue's list call.
Response liste_types(TypesPage& page) {
  return page.render("parametres/types_seances.html",
                     {{"title", "Types de séances"}, {"session_types", Types::list_active(page.db(), page.cabinet_id())}});
}

Response api_liste_types(TypesPage& page) { return answer(Types::list(page.db(), page.cabinet_id())); }

// The body goes on as the pointer json_if_any gives, which can be null; editor_body tests for
// that, but here the catalogue receives it as it is. The user's id is passed for the creation
// only, not for update, remove or reorder.
Response api_creer_type(TypesPage& page) {
  return answer(Types::create(page.db(), page.cabinet_id(), page.user().id, page.req.json_if_any()));
}

// The path identifier is sent together with the practice's id, as in update and remove below, so
// the catalogue can keep the lookup within the practice.
Response api_get_type(TypesPage& page) {
  return answer(Types::get(page.db(), page.cabinet_id(), page.req.param_int("type_id")));
}

// Reached with PUT on the same address as the read and the removal; the method alone tells the
// three apart. The route asks for the `create` right, as no separate right for changes is used in
// this group.
Response api_modifier_type(TypesPage& page) {
  return answer(Types::update(page.db(), page.cabinet_id(), page.req.param_int("type_id"), page.req.json_if_any()));
}

// The route asks for the `delete` right, unlike the removal of a tab or a field, which counts as
// editing a template and asks for `create`.
Response api_supprimer_type(TypesPage& page) {
  return answer(Types::remove(page.db(), page.cabinet_id(), page.req.param_int("type_id")));
}

// Its address, /api/reorder, is registered before /api/<int:type_id>.
Response api_reordonner_types(TypesPage& page) {
  return answer(Types::reorder(page.db(), page.cabinet_id(), page.req.json_if_any()));
}

// --- Session template editor and template records ---

const nlohmann::json& editor_body(TypesPage& page, std::initializer_list<const char*> required) {
  // The returned reference points into the document held by the request, so it may be used while
  // the handler runs but must not be kept after it.
  const nlohmann::json* body = page.req.json_if_any();
  // The null test must come first, since is_object reads through the pointer. An array or a bare
  // string as the body is refused too, so later calls to contains and find work on an object.
  if (!body || !body->is_object()) throw http::UserError(kInvalidData, 400);
  // A required member must be present and not null. With {"tab_id"} required, {} and {"tab_id":
  // null} both give 400, while {"tab_id": "x"} passes here and is left to editor_id. The handlers
  // rely on this when they index the body without a test.
  for (const char* name : required)
    if (!body->contains(name) || (*body)[name].is_null()) throw http::UserError(kInvalidData, 400);
  // Past this point the caller may read each required name with operator[]; on a const document
  // that access needs the key to exist.
  return *body;
}

// Takes an identifier as a JSON integer or as text, so 12 and "12" both give 12. A fraction such
// as 1.5, a boolean, or text that does not parse as an integer is refused with 400.
std::int64_t editor_id(const nlohmann::json& v) {
  if (v.is_number_integer()) return v.get<std::int64_t>();
  // Text that fails to parse falls through to the throw below, the same answer as for a wrong JSON
  // type.
  if (v.is_string())
    if (auto n = text::parse_int64(v.get_ref<const std::string&>())) return *n;
  throw http::UserError(kInvalidData, 400);
}

// Reads an optional text with three outcomes: absent or null gives nullopt, a string gives its
// value, and another type throws 400. An empty string is a value, not an absence, so callers that
// refuse blanks test for them themselves.
std::optional<std::string> editor_text(const nlohmann::json& body, const char* name) {
  const auto it = body.find(name);
  // The end test must precede is_null, because the end iterator cannot be dereferenced.
  if (it == body.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw http::UserError(kInvalidData, 400);
  return it->get<std::string>();
}

// Same three outcomes as editor_text, for booleans. No conversion is made: 1 and "true" are
// refused, so a flag is never set by a value that merely looks true.
std::optional<bool> editor_flag(const nlohmann::json& body, const char* name) {
  const auto it = body.find(name);
  // Nullopt differs from false here: create_record picks the default flag itself for nullopt but
  // obeys an explicit false.
  if (it == body.end() || it->is_null()) return std::nullopt;
  if (!it->is_boolean()) throw http::UserError(kInvalidData, 400);
  return it->get<bool>();
}

// Same three outcomes again, for an object. An empty object {} is returned as a value, so
// update_record replaces the content with it, while null leaves the content as it was.
std::optional<Json> editor_object(const nlohmann::json& body, const char* name) {
  const auto it = body.find(name);
  if (it == body.end() || it->is_null()) return std::nullopt;
  if (!it->is_object()) throw http::UserError(kInvalidData, 400);
  // Copies from the request's json type to the ordered one used in answers. The request type sorts
  // its keys, so the members arrive in alphabetical order and not as the client wrote them.
  return Json(*it);
}

// The answer's members after `success`; moved, since a template object may be large.
Response editor_ok(Json answer, int status = 200) {
  // The ordered type keeps insertion order, so `success` comes first in the answer. A member named
  // `success` in the argument would overwrite it; callers must not pass one.
  Json out{{"success", true}};
  for (auto& [k, v] : answer.items()) out[k] = std::move(v);
  return Response::json(out, status);
}

// The practice's type of the path's technical name, active or not.
models::SessionType editor_type(TypesPage& page) {
  // The lookup is bound to the practice, so a name that exists only in another practice gives the
  // same 400 as an unknown one. The page parametrage_seance_type makes the same lookup itself
  // because it answers 404 instead.
  auto t = models::SessionType::get_by_technical_name(page.db(), page.cabinet_id(), page.req.param("type_seance"));
  if (!t) throw http::UserError("Type de séance invalide", 400);
  return *t;
}

// Shared by the pages that need the types as JSON. The practice's types come from get_for_cabinet
// in its order, and no types gives an empty array rather than null.
Json active_types_json(TypesPage& page) {
  Json types = Json::array();
  for (const auto& t : models::SessionType::get_for_cabinet(page.db(), page.cabinet_id())) types.push_back(t.to_dict());
  return types;
}

// The editor page's settings for the session templates: endpoints whose template objects hold the
// enabled fields only (the page carries the whole template), the preview made in the page, and the
// practice's active types to choose from.
Json editor_settings(const Json& session_types, const std::string& type) {
  // Stays an array when there are no types, in which case the page has its `types_empty` text to
  // show.
  Json types = Json::array();
  // Each type becomes a name and a link to its own editor page: a technical name of "bilan" gives
  // /seances/types-seances/parametrage/bilan. The links repeat the module's prefix and the route's
  // path, so a change to either must be made here too.
  for (const auto& t : session_types)
    types.push_back({{"name", t.value("name", "")},
                     {"url", "/seances/types-seances/parametrage/" + t.value("technical_name", "")}});
  // These addresses are absolute and also contain the prefix set in session_types() at the end.
  // `type` is the technical name being edited, or empty on the page where none is chosen yet.
  return {{"api", "/seances/types-seances/api/templates"},
          {"type", type},
          {"objects", "enabled"},
          {"preview", "page"},
          {"back_url", "/seances/types-seances/parametrage"},
          {"back_text", "← Tous les types de séances"},
          {"own_kind", {{"value", "slider"}, {"text", "Curseur"}}},
          {"types_title", "Types de séances"},
          {"types_id", "session-type-list"},
          {"types_empty", "Aucun type de séance actif."},
          {"types", std::move(types)}};
}

// The editor without a template: it passes an empty type and no `template` member, and offers the
// types as links.
Response parametrage_seances(TypesPage& page) {
  auto types = active_types_json(page);
  // The settings must be built before the render call, which moves `types` away; building them
  // after would read a moved-from value.
  auto editor = editor_settings(types, "");
  return page.render("form_templates/editor.html", {{"title", "Paramétrage des séances"},
                                                     {"session_types", std::move(types)},
                                                     {"editor", std::move(editor)}});
}

Response parametrage_seance_type(TypesPage& page) {
  auto& s = page.db();
  // The name from the path is resolved first, since the template call and the title below
  // dereference the type.
  const auto type = models::SessionType::get_by_technical_name(s, page.cabinet_id(), page.req.param("type_seance"));
  // An HTTP 404 rather than the UserError of editor_type, as this is a page address and not a JSON
  // call.
  if (!type) throw http::HttpError(404);
  const auto t = services::SessionTemplateService::get_or_create_default_template(s, page.user().id, page.cabinet_id(),
                                                                        type->technical_name);
  // Uses editor_view and not to_dict alone, because the page needs the disabled fields as well in
  // order to offer enabling them.
  Json tmpl = editor::editor_view(s, t);
  // As on the page without a type, the types are read once, used for the settings, and only then
  // moved into the page's values.
  auto types = active_types_json(page);
  auto editor = editor_settings(types, type->technical_name);
  return page.render("form_templates/editor.html", {{"title", "Paramétrage - " + type->name},
                                                     {"type_seance", type->technical_name},
                                                     {"template", std::move(tmpl)},
                                                     {"session_types", std::move(types)},
                                                     {"editor", std::move(editor)}});
}

Response get_session_template(TypesPage& page) {
  const auto type = editor_type(page);
  auto& s = page.db();
  // This read can write: when the type has no default template, default_or_bare creates and
  // commits one. That is why the GET route carries failure texts like the writing routes do.
  const auto t = editor::default_or_bare(s, page.cabinet_id(), page.user().id, type);
  return editor_ok({{"template", t.to_dict(s)}});
}

Response save_session_template(TypesPage& page) {
  // The type is checked before the body, so an unknown type is reported even when the body is also
  // wrong.
  const auto type = editor_type(page);
  // This proves only that `tabs` is present and not null; the list's contents go to the service as
  // sent.
  const auto& body = editor_body(page, {"tabs"});
  auto& s = page.db();
  // The template saved is the type's default one, found from the path. The body cannot name
  // another template, so a template of a different type or practice cannot be written through this
  // address.
  const auto own = models::SessionTemplate::get_default_for_type(s, page.cabinet_id(), type.id);
  // Nothing is created here. For a type without a default template, get_session_template has to be
  // called before a save can succeed.
  if (!own) throw http::UserError("Template non trouvé", 404);
  const auto actor = page.actor();
  const auto saved =
      services::SessionTemplateService::update_template_structure(s, own->id, Json(body["tabs"]), actor.user_id, actor.cabinet_id);
  // Logged after the update, with the id of the template that came back. A refusal or failure
  // above throws first and leaves no entry for a save that did not take place.
  services::audit::log_action(s, actor.user_id, models::kSessionTemplates.audit_update,
                              {.resource_type = models::kSessionTemplates.audit_resource,
                               .resource_id = saved.id,
                               .details = "Mise à jour du template " + type.technical_name},
                              actor.ctx);
  return editor_ok({{"message", "Template sauvegardé avec succès"}, {"template", saved.to_dict(s)}});
}

Response reset_session_template(TypesPage& page) {
  const auto type = editor_type(page);
  auto& s = page.db();
  const auto actor = page.actor();
  // The default template is deleted and a new one made from the system fields, so the id changes.
  // A client must take the template from this answer and drop the ids it held.
  const auto fresh = editor::reset(s, actor.cabinet_id, actor.user_id, type.technical_name);
  // The entry carries the id of the new template, not of the deleted one.
  services::audit::log_action(s, actor.user_id, models::kSessionTemplates.audit_reset,
                              {.resource_type = models::kSessionTemplates.audit_resource,
                               .resource_id = fresh.id,
                               .details = "Réinitialisation du template " + type.technical_name},
                              actor.ctx);
  return editor_ok({{"message", "Template réinitialisé avec succès"}, {"template", fresh.to_dict(s)}});
}

Response add_session_tab(TypesPage& page) {
  // Both members are needed before anything is read from the database. Unlike saving and
  // resetting, adding a tab names its template by id in the body.
  const auto& body = editor_body(page, {"template_id", "name"});
  const auto name = editor_text(body, "name");
  auto& s = page.db();
  // Dereferencing `name` holds because the required list rules out absent and null, and
  // editor_text throws on a value that is not text. The technical name may be missing and then
  // goes on as nullopt.
  const auto tab =
      TemplateEditor::add_tab(s, page.actor(), editor_id(body["template_id"]), *name, editor_text(body, "technical_name"));
  return editor_ok({{"message", "Onglet ajouté avec succès"}, {"tab", tab.to_dict(s)}});
}

Response update_session_tab(TypesPage& page) {
  // No member is required, but the body must still be an object: {} is accepted and no body at all
  // gives 400.
  const auto& body = editor_body(page, {});
  auto& s = page.db();
  // A member left out is passed as nullopt, which is distinct from an empty name or a false flag.
  const auto tab = TemplateEditor::update_tab(s, page.actor(), page.req.param_int("tab_id"), editor_text(body, "name"),
                                              editor_flag(body, "enabled"));
  return editor_ok({{"message", "Onglet modifié avec succès"}, {"tab", tab.to_dict(s)}});
}

Response delete_session_tab(TypesPage& page) {
  // The actor goes with the tab's id in the editor calls, since the id alone comes from the client
  // and says nothing about the practice it belongs to.
  TemplateEditor::delete_tab(page.db(), page.actor(), page.req.param_int("tab_id"));
  return editor_ok({{"message", "Onglet supprimé avec succès"}});
}

Response add_session_field(TypesPage& page) {
  // The three required names match the three values dereferenced or indexed below; dropping one
  // from this list would make its line undefined behaviour when the member is missing.
  const auto& body = editor_body(page, {"tab_id", "field_type", "label"});
  services::form_templates::NewField values;
  values.tab_id = editor_id(body["tab_id"]);
  values.field_type = *editor_text(body, "field_type");
  values.label = *editor_text(body, "label");
  // From here on the members are optional and stay nullopt when absent, so the service can tell
  // "not given" from an empty value.
  values.technical_name = editor_text(body, "technical_name");
  values.width = editor_text(body, "width");
  values.properties = editor_object(body, "properties");
  const auto field = TemplateEditor::add_field(page.db(), page.actor(), values);
  return editor_ok({{"message", "Champ ajouté avec succès"}, {"field", field.to_dict()}});
}

Response update_session_field(TypesPage& page) {
  // A change with no members is let through; each line below sets its member only from what the
  // client sent.
  const auto& body = editor_body(page, {});
  services::form_templates::FieldChange change;
  change.label = editor_text(body, "label");
  change.width = editor_text(body, "width");
  change.properties = editor_object(body, "properties");
  change.enabled = editor_flag(body, "enabled");
  // Read here by hand because the order has a range to keep. Absent or null leaves change.order
  // unset.
  if (body.contains("order") && !body["order"].is_null()) {
    if (!body["order"].is_number_integer()) throw http::UserError(kInvalidData, 400);
    const auto order = body["order"].get<std::int64_t>();
    // Compared as 64-bit before the cast, since a larger value would not fit an int. 0 and
    // 2147483647 pass; -1 and 2147483648 give 400.
    if (order < 0 || order > std::numeric_limits<int>::max()) throw http::UserError(kInvalidData, 400);
    change.order = static_cast<int>(order);
  }
  const auto field = TemplateEditor::update_field(page.db(), page.actor(), page.req.param_int("field_id"), change);
  return editor_ok({{"message", "Champ modifié avec succès"}, {"field", field.to_dict()}});
}

Response delete_session_field(TypesPage& page) {
  TemplateEditor::delete_field(page.db(), page.actor(), page.req.param_int("field_id"));
  return editor_ok({{"message", "Champ supprimé avec succès"}});
}

Response toggle_session_field(TypesPage& page) {
  const auto field = TemplateEditor::toggle_field(page.db(), page.actor(), page.req.param_int("field_id"));
  // The text follows the state after the switch: a field that was disabled comes back enabled and
  // the message says "activé".
  return editor_ok({{"message", std::string("Champ ") + (field.enabled ? "activé" : "désactivé") + " avec succès"},
                    {"field", field.to_dict()}});
}

Response reorder_session_fields(TypesPage& page) {
  const auto& body = editor_body(page, {"field_ids"});
  // Only null and absence are ruled out by the required list, so the array test is needed before
  // the loop; iterating over an object would walk its values.
  if (!body["field_ids"].is_array()) throw http::UserError(kInvalidData, 400);
  // An element that is not an integer becomes nullopt instead of being dropped, so positions are
  // kept: [3, "x", 5] gives 3, nullopt, 5. Numeric text is not converted here, unlike in
  // editor_id.
  std::vector<std::optional<std::int64_t>> ids;
  for (const auto& id : body["field_ids"])
    ids.push_back(id.is_number_integer() ? std::optional<std::int64_t>(id.get<std::int64_t>()) : std::nullopt);
  TemplateEditor::reorder_fields(page.db(), page.actor(), ids);
  return editor_ok({{"message", "Champs réordonnés avec succès"}});
}

// Lists the records of each type together, with no filter; the types are passed as well so that
// the page can name and offer them.
Response liste_templates(TypesPage& page) {
  return page.render("parametres/templates_seances.html",
                     {{"title", "Templates de séances"},
                      {"session_types", active_types_json(page)},
                      {"session_templates", editor::list_records(page.db(), page.cabinet_id(), std::nullopt)}});
}

Response api_liste_templates(TypesPage& page) {
  std::optional<std::int64_t> type_id;
  // An empty value counts as no filter, so "?session_type_id=" lists the same records as the bare
  // address.
  const std::string given = page.req.args().get("session_type_id");
  if (!given.empty()) type_id = text::parse_int64(given);
  // Without this test a value such as "abc" would parse to nullopt and return the whole list, as
  // if no filter had been asked for.
  if (!given.empty() && !type_id) throw http::UserError(kInvalidData, 400);
  return editor_ok({{"templates", editor::list_records(page.db(), page.cabinet_id(), type_id)}});
}

Response api_creer_template(TypesPage& page) {
  // The required list is empty on purpose: the name and the type have their own messages below
  // instead of the general one.
  const auto& body = editor_body(page, {});
  editor::NewRecord values;
  // An absent or null name becomes "", so the next line answers for absence, emptiness and blanks
  // alike. The name is tested before the type, so a body lacking both gets the name's message.
  values.name = editor_text(body, "name").value_or("");
  if (std::string(text::strip_blanks(values.name)).empty()) throw http::UserError("Le nom est requis", 400);
  if (!body.contains("session_type_id") || body["session_type_id"].is_null())
    throw http::UserError("Le type de séance est requis", 400);
  values.session_type_id = editor_id(body["session_type_id"]);
  // Missing content is stored as an empty object, never as null.
  values.content = editor_object(body, "content").value_or(Json::object());
  // Left as an optional: create_record decides when the client did not say.
  values.is_default = editor_flag(body, "is_default");
  auto& s = page.db();
  // `values` is moved because the content may be large; it must not be read after this call.
  const auto t = editor::create_record(s, page.cabinet_id(), page.user().id, std::move(values));
  return editor_ok({{"message", "Template créé avec succès"}, {"template", t.to_dict(s)}}, 201);
}

Response api_get_template(TypesPage& page) {
  auto& s = page.db();
  // The practice is part of the lookup, so another practice's template answers 404 just like one
  // that does not exist.
  return editor_ok({{"template", editor::record_in_cabinet(s, page.cabinet_id(), page.req.param_int("template_id")).to_dict(s)}});
}

Response api_modifier_template(TypesPage& page) {
  const auto template_id = page.req.param_int("template_id");
  auto& s = page.db();
  editor::record_in_cabinet(s, page.cabinet_id(), template_id);  // a stranger's template is not found, whatever the body
  const auto& body = editor_body(page, {});
  // Only name, content and default flag can change. A `session_type_id` in the body is not read,
  // so a template stays with its type.
  editor::RecordChange change;
  change.name = editor_text(body, "name");
  change.content = editor_object(body, "content");
  change.is_default = editor_flag(body, "is_default");
  const auto t = editor::update_record(s, page.cabinet_id(), template_id, change);
  return editor_ok({{"message", "Template modifié avec succès"}, {"template", t.to_dict(s)}});
}

Response api_supprimer_template(TypesPage& page) {
  // Removing the default template also hands the flag to another template of the type, so a
  // client's list may change in more than the removed row.
  editor::delete_record(page.db(), page.cabinet_id(), page.req.param_int("template_id"));
  return editor_ok({{"message", "Template supprimé avec succès"}});
}

}  // namespace

http::PageGroup make_group(std::shared_ptr<sql::Database> db, std::shared_ptr<const tmpl::Environment> pages,
                           std::shared_ptr<services::RedisService> redis) {
  // Built before the group, since each route below takes its permission check from it.
  const web::Guard guard(db, redis);
  // Routes answer errors as JSON unless they name another policy. The page routes override this
  // with web::Policy::page(); a new page route must do the same.
  web::Group<Deps> group("session_types", db, pages, Deps{}, web::Policy::json());
  // Captures the guard by reference, which holds because the lambda is called only while the
  // routes are listed here. Pages that send the user home pass "/" to guard.permission directly.
  const auto right = [&guard](const char* action) { return guard.permission("reeducation", action, kPermissionRefused); };
  // Pairs the French text a user gets on failure with the prefix for the log. Each writing route
  // has one, and so has the template read that may create a row.
  const auto texts = [](const char* failure, const char* log) { return web::Texts{.failure = failure, .log = log}; };
  // Several routes share an address and differ by method. The literal addresses must keep their
  // place: with `<type_seance>` first, a POST to /api/templates/tabs could be taken as saving the
  // template of a type called "tabs". Editing within a template needs `create`; only removing a
  // type or a template record needs `delete`. The template save alone takes web::document_body(),
  // since it sends a whole set of tabs.
  group.routes({
      {"/", "liste_types", http::GET, liste_types, guard.permission("reeducation", "create", kPermissionRefused, "/"),
       {}, web::Policy::page()},
      {"/api", "api_liste_types", http::GET, api_liste_types, right("read")},
      {"/api", "api_creer_type", http::POST, api_creer_type, right("create"),
       texts("Erreur lors de la création du type de séance", "Erreur création type de séance: ")},
      // Literal addresses before the identifier's.
      {"/api/reorder", "api_reordonner_types", http::POST, api_reordonner_types, right("create"),
       texts("Erreur lors de la mise à jour de l'ordre", "Erreur réordonnancement types: ")},
      {"/api/<int:type_id>", "api_get_type", http::GET, api_get_type, right("read")},
      {"/api/<int:type_id>", "api_modifier_type", http::PUT, api_modifier_type, right("create"),
       texts("Erreur lors de la modification du type de séance", "Erreur modification type de séance: ")},
      {"/api/<int:type_id>", "api_supprimer_type", http::DELETE, api_supprimer_type, right("delete"),
       texts("Erreur lors de la suppression du type de séance", "Erreur suppression type de séance: ")},
      // The editor: the literal segments `tabs` and `fields` stand before `<type_seance>` so that they win.
      {"/parametrage", "parametrage_seances", http::GET, parametrage_seances, right("create"), {}, web::Policy::page()},
      {"/parametrage/<type_seance>", "parametrage_seance_type", http::GET, parametrage_seance_type, right("create"), {},
       web::Policy::page()},
      {"/api/templates/tabs", "add_session_tab", http::POST, add_session_tab, right("create"),
       texts("Erreur lors de l'ajout de l'onglet", "Erreur ajout onglet séance: ")},
      {"/api/templates/tabs/<int:tab_id>", "update_session_tab", http::PUT, update_session_tab, right("create"),
       texts("Erreur lors de la modification de l'onglet", "Erreur modification onglet séance: ")},
      {"/api/templates/tabs/<int:tab_id>", "delete_session_tab", http::DELETE, delete_session_tab, right("create"),
       texts("Erreur lors de la suppression de l'onglet", "Erreur suppression onglet séance: ")},
      {"/api/templates/fields", "add_session_field", http::POST, add_session_field, right("create"),
       texts("Erreur lors de l'ajout du champ", "Erreur ajout champ séance: ")},
      {"/api/templates/fields/reorder", "reorder_session_fields", http::POST, reorder_session_fields, right("create"),
       texts("Erreur lors du réordonnancement des champs", "Erreur réordonnancement champs séance: ")},
      {"/api/templates/fields/<int:field_id>", "update_session_field", http::PUT, update_session_field, right("create"),
       texts("Erreur lors de la modification du champ", "Erreur modification champ séance: ")},
      {"/api/templates/fields/<int:field_id>", "delete_session_field", http::DELETE, delete_session_field,
       right("create"), texts("Erreur lors de la suppression du champ", "Erreur suppression champ séance: ")},
      {"/api/templates/fields/<int:field_id>/toggle", "toggle_session_field", http::POST, toggle_session_field,
       right("create"), texts("Erreur lors du changement d'état du champ", "Erreur toggle champ séance: ")},
      {"/api/templates/<type_seance>", "get_session_template", http::GET, get_session_template, right("read"),
       texts("Erreur lors de la récupération du template", "Erreur récupération template séance: ")},
      {"/api/templates/<type_seance>", "save_session_template", http::POST, save_session_template, right("create"),
       texts("Erreur lors de la sauvegarde du template", "Erreur sauvegarde template séance: "), {}, false,
       web::document_body()},
      {"/api/templates/<type_seance>/reset", "reset_session_template", http::POST, reset_session_template,
       right("create"), texts("Erreur lors de la réinitialisation du template", "Erreur réinitialisation template séance: ")},
      // The template records.
      {"/templates", "liste_templates", http::GET, liste_templates,
       guard.permission("reeducation", "create", kPermissionRefused, "/"), {}, web::Policy::page()},
      {"/templates/api", "api_liste_templates", http::GET, api_liste_templates, right("read")},
      {"/templates/api", "api_creer_template", http::POST, api_creer_template, right("create"),
       texts("Erreur lors de la création du template", "Erreur création template de séance: ")},
      {"/templates/api/<int:template_id>", "api_get_template", http::GET, api_get_template, right("read")},
      {"/templates/api/<int:template_id>", "api_modifier_template", http::PUT, api_modifier_template, right("create"),
       texts("Erreur lors de la modification du template", "Erreur modification template de séance: ")},
      {"/templates/api/<int:template_id>", "api_supprimer_template", http::DELETE, api_supprimer_template, right("delete"),
       texts("Erreur lors de la suppression du template", "Erreur suppression template de séance: ")},
  });
  return group.build();
}

// The tables of the types come first, then those of the templates, whose rows hold a session
// type's id. The second list is a temporary kept alive for the loop, so its tables can be moved
// out.
std::vector<sql::Table> session_types_module_tables() {
  auto tables = models::session_type_tables();
  for (auto& t : models::session_template_tables()) tables.push_back(std::move(t));
  return tables;
}

}  // namespace qn::session_types

namespace qn::modules {

// The prefix is also written out in editor_settings, in the API address, the back link and the
// type links; changing it here alone would break the editor page.
Module session_types() {
  return {.name = "session_types",
          .group = page_group<&session_types::make_group>(),
          .prefix = "/seances/types-seances",
          .tables = session_types::session_types_module_tables};
}

}  // namespace qn::modules
