// The `session_types` page group: the session types page and its JSON interface. Every route needs a
// right on `reeducation`; the JSON endpoints answer {"error": text}, the page sends a user without the
// right home with the message. Each write commits once through its service, or rolls back and answers
// 500 with the route's French text (the failure itself is logged). The module declares the session
// types and the session templates.
#include <charconv>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "app/models/session_template.hpp"
#include "app/models/user.hpp"
#include "app/models/session_type.hpp"
#include "app/module.hpp"
#include "app/session_types/session_type_service.hpp"
#include "app/web/page.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/schema.hpp"

namespace qn::session_types {

namespace {

using http::Response;
using Json = nlohmann::ordered_json;
namespace ts = services::type_sync;

constexpr const char* kInvalidData = "Données invalides";
constexpr const char* kPermissionRefused = "Permission refusée";

struct Deps {};
using TypesPage = web::Page<Deps>;

// The body as an object with at least one member (an empty one says nothing either).
const nlohmann::json& session_type_body(TypesPage& page) {
  const nlohmann::json* body = page.req.json_if_any();
  if (!body || !body->is_object() || body->empty()) throw http::UserError(kInvalidData);
  return *body;
}

// A text member: nothing when absent or null.
std::optional<std::string> session_type_text(const nlohmann::json& body, const char* key) {
  const auto it = body.find(key);
  if (it == body.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw http::UserError(kInvalidData);
  return it->get<std::string>();
}

// A number given as such or as its text, as the page's number inputs may send it.
std::optional<double> session_type_number(const nlohmann::json& v) {
  if (v.is_number()) return v.get<double>();
  if (!v.is_string()) return std::nullopt;
  const auto& text = v.get_ref<const std::string&>();
  double out = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(out)) return std::nullopt;
  return out;
}

// Tariff and duration that are no numbers fail the write before anything is written.
std::int64_t session_type_tarif_cents(const nlohmann::json& v) {
  const auto n = session_type_number(v);
  if (!n || std::fabs(*n) >= 1e8) throw http::UserError("Le tarif doit être un nombre", 500);
  return std::llround(*n * 100.0);
}

int session_type_whole_number(const nlohmann::json& v, const char* refusal) {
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

int session_type_duration(const nlohmann::json& v) {
  return session_type_whole_number(v, "La durée doit être un nombre entier");
}

Response liste_types(TypesPage& page) {
  return page.render("parametres/types_seances.html",
                     {{"title", "Types de séances"}, {"session_types", types::list_active(page.db(), page.cabinet_id())}});
}

Response api_liste_types(TypesPage& page) {
  return Response::json(Json{{"success", true}, {"types", types::list_active(page.db(), page.cabinet_id())}});
}

Response api_creer_type(TypesPage& page) {
  const auto& body = session_type_body(page);
  ts::NewSessionType values;
  values.name = session_type_text(body, "name").value_or("");
  values.description = session_type_text(body, "description").value_or("");
  values.icon = session_type_text(body, "icon").value_or("fas fa-hands-helping");
  values.color = session_type_text(body, "color").value_or("blue");
  values.tarif_cents = session_type_tarif_cents(body.value("tarif", nlohmann::json(0)));
  values.duree_minutes = session_type_duration(body.value("duree_minutes", nlohmann::json(30)));
  auto created = types::create(page.db(), page.cabinet_id(), page.user().id, std::move(values));
  if (created.reactivated)
    return Response::json(
        Json{{"success", true}, {"message", "Type réactivé avec succès"}, {"reactivated", true}, {"type", created.type}});
  return Response::json(Json{{"success", true}, {"message", "Type créé avec succès"}, {"type", created.type}}, 201);
}

Response api_get_type(TypesPage& page) {
  return Response::json(
      Json{{"success", true}, {"type", types::get(page.db(), page.cabinet_id(), page.req.param_int("type_id"))}});
}

Response api_modifier_type(TypesPage& page) {
  const auto type_id = page.req.param_int("type_id");
  types::get(page.db(), page.cabinet_id(), type_id);  // a stranger's type is not found, whatever the body
  const auto& body = session_type_body(page);
  ts::SessionTypeChange change;
  if (body.contains("name")) {
    if (!body["name"].is_string()) throw http::UserError("Le nom est requis", 500);
    change.name = body["name"].get<std::string>();
  }
  change.description = session_type_text(body, "description");
  change.icon = session_type_text(body, "icon");
  change.color = session_type_text(body, "color");
  if (body.contains("tarif")) change.tarif_cents = session_type_tarif_cents(body["tarif"]);
  if (body.contains("duree_minutes")) change.duree_minutes = session_type_duration(body["duree_minutes"]);
  std::optional<int> order;
  if (body.contains("order")) order = session_type_whole_number(body["order"], "L'ordre doit être un nombre entier");
  return Response::json(Json{{"success", true},
                             {"message", "Type modifié avec succès"},
                             {"type", types::update(page.db(), page.cabinet_id(), type_id, std::move(change), order)}});
}

Response api_supprimer_type(TypesPage& page) {
  const auto removal = types::remove(page.db(), page.cabinet_id(), page.req.param_int("type_id"));
  Json out{{"success", true}, {"message", removal.message}};
  if (removal.deactivated) out["deactivated"] = true;
  return Response::json(out);
}

Response api_reordonner_types(TypesPage& page) {
  const nlohmann::json* body = page.req.json_if_any();
  if (!body || !body->is_object() || !body->contains("order") || !(*body)["order"].is_array())
    throw http::UserError(kInvalidData);
  std::vector<std::optional<std::int64_t>> ids;
  for (const auto& id : (*body)["order"])
    ids.push_back(id.is_number_integer() ? std::optional<std::int64_t>(id.get<std::int64_t>()) : std::nullopt);
  types::reorder(page.db(), page.cabinet_id(), ids);
  return Response::json(Json{{"success", true}, {"message", "Ordre mis à jour"}});
}

}  // namespace

http::PageGroup make_group(std::shared_ptr<sql::Database> db, std::shared_ptr<const tmpl::Environment> pages,
                           std::shared_ptr<services::RedisService> redis) {
  const web::Guard guard(db, redis);
  web::Group<Deps> group("session_types", db, pages, Deps{}, web::Policy::json());
  const auto right = [&guard](const char* action) { return guard.permission("reeducation", action, kPermissionRefused); };
  const auto texts = [](const char* failure, const char* log) { return web::Texts{.failure = failure, .log = log}; };
  group.routes({
      {"/", "liste_types", http::GET, liste_types, guard.permission("reeducation", "create", kPermissionRefused, "/"),
       {}, web::Policy::page()},
      {"/api", "api_liste_types", http::GET, api_liste_types, right("read")},
      {"/api", "api_liste_types", http::POST, api_creer_type, right("create"),
       texts("Erreur lors de la création du type de séance", "Erreur création type de séance: ")},
      // Literal addresses before the identifier's.
      {"/api/reorder", "api_reordonner_types", http::POST, api_reordonner_types, right("create"),
       texts("Erreur lors de la mise à jour de l'ordre", "Erreur réordonnancement types: ")},
      {"/api/<int:type_id>", "api_type", http::GET, api_get_type, right("read")},
      {"/api/<int:type_id>", "api_type", http::PUT, api_modifier_type, right("create"),
       texts("Erreur lors de la modification du type de séance", "Erreur modification type de séance: ")},
      {"/api/<int:type_id>", "api_type", http::DELETE, api_supprimer_type, right("delete"),
       texts("Erreur lors de la suppression du type de séance", "Erreur suppression type de séance: ")},
  });
  return group.build();
}

std::vector<sql::Table> session_types_module_tables() {
  auto tables = models::session_type_tables();
  for (auto& t : models::session_template_tables()) tables.push_back(std::move(t));
  return tables;
}

}  // namespace qn::session_types

namespace qn::modules {

Module session_types() {
  return {.name = "session_types",
          .group = page_group<&session_types::make_group>(),
          .prefix = "/seances/types-seances",
          .tables = session_types::session_types_module_tables};
}

}  // namespace qn::modules
