// The address book: its page and the JSON interface its scripts call. Every refusal of the interface is
// JSON {"error": text}, whatever the request's content type; another practice's contact answers as a
// missing one (after the cross-practice security event).
#include <algorithm>

#include <nlohmann/json.hpp>

#include "app/main/group.hpp"
#include "app/models/contact.hpp"
#include "app/models/user.hpp"
#include "app/main/contact_service.hpp"
#include "framework/http/request.hpp"
#include "framework/sql/database.hpp"

namespace qn::main {

namespace {

using http::Response;
using models::ContactProfessionnel;
using Json = nlohmann::ordered_json;

// The JSON body, null for a JSON `null`; another content type or a malformed text is refused.
const nlohmann::json* json_body(const http::Request& req) {
  // The media type is judged before the text, so a form post gets 415 even when its content would
  // parse, and 400 is left for JSON that cannot be read.
  if (!req.is_json()) throw http::UserError("Le contenu de la requête doit être du JSON", 415);
  const auto* body = req.json_if_any();
  if (!body) throw http::UserError("Données JSON invalides", 400);
  // Not a null pointer at this point. A JSON `null` goes on as a null value, which the contact
  // service refuses with its own French message for creation or update.
  return body;
}

// An empty list gives `[]` and not `null`, because the array type is set before the loop runs.
Json contact_list(const std::vector<ContactProfessionnel>& contacts) {
  Json out = Json::array();
  for (const auto& c : contacts) out.push_back(c.to_dict());
  return out;
}

// Renders the page with the practice's whole address book embedded: each contact's full dictionary
// is extended with its composed names and with the label and icon of its category, so the template
// has no table to consult.
Response carnet_adresses(MainPage& page) {
  const auto& user = page.user();
  const auto& known = models::categories_contact();
  Json categories = Json::array();
  for (const auto& c : known) categories.push_back({{"code", c.code}, {"label", c.label}, {"icon", c.icon}});
  Json contacts = Json::array();
  for (const auto& c : ContactProfessionnel::list_for_cabinet(page.db(), user.cabinet_id)) {
    Json entry = c.to_full_dict();
    entry["full_name"] = c.get_full_name();
    entry["display_name"] = c.get_display_name();
    // A code outside the table shows as written, with the icon of "autre".
    const std::string code = c.categorie.value_or("");
    // A contact without a category searches for the empty code; when the table has no such code,
    // its label is the empty text.
    auto it = std::find_if(known.begin(), known.end(), [&](const auto& k) { return k.code == code; });
    entry["categorie_label"] = it != known.end() ? std::string(it->label) : code;
    // The fallback takes the last element of the table, so "autre" must stay last in
    // categories_contact() and the table must not be empty.
    entry["categorie_icon"] = std::string(it != known.end() ? it->icon : known.back().icon);
    contacts.push_back(std::move(entry));
  }
  // The same rule as the write routes' guard, so that the page offers only what the user may do.
  const bool can_edit = user.is_super_admin() || user.is_practice_admin() ||
                        page.role_may("parametres", "update");
  return page.render("main/carnet_adresses.html", {{"contacts", std::move(contacts)},
                                                   {"categories", std::move(categories)},
                                                   {"peut_modifier", can_edit}});
}

Response create_contact(MainPage& page) {
  // The body is checked while the arguments are evaluated, so a refused content type or text
  // throws before the service touches the session.
  auto contact = main::contacts::create(page.db(), page.cabinet_id(), page.user().id, json_body(page.req));
  return Response::json(Json{{"success", true}, {"contact", contact.to_dict()}});
}

Response get_contact(MainPage& page) {
  return Response::json(Json{{"success", true}, {"contact", page.record<ContactProfessionnel>().to_full_dict()}});
}

Response update_contact(MainPage& page) {
  // A reference, not a copy: the service replaces the loaded record with the row it read again
  // under lock and saved, so the answer below shows the stored state, including another user's
  // change to other keys.
  auto& contact = page.record<ContactProfessionnel>();
  main::contacts::update(page.db(), contact, json_body(page.req));
  return Response::json(Json{{"success", true}, {"contact", contact.to_dict()}});
}

Response delete_contact(MainPage& page) {
  main::contacts::remove(page.db(), page.record<ContactProfessionnel>());
  return Response::json(Json{{"success", true}});
}

Response search_contacts(MainPage& page) {
  const auto& args = page.req.args();
  const std::string* q = args.find("q");
  const std::string* specialite = args.find("specialite");
  // Absent texts become empty ones, which the service treats like blanks: with neither a
  // speciality nor two characters of `q` the answer is an empty list. A `limit` of 500 is brought
  // down to 50, and one of "abc" gives 10.
  const auto found = main::contacts::lookup(page.db(), page.cabinet_id(), q ? *q : std::string(),
                                                specialite ? *specialite : std::string(),
                                                main::contacts::lookup_limit(args.find("limit")));
  return Response::json(Json{{"contacts", contact_list(found)}});
}

Response get_contact_specialites(MainPage& page) {
  return Response::json(Json{{"specialites", ContactProfessionnel::specialites(page.db(), page.cabinet_id())}});
}

}  // namespace

MainRoutes contact_routes(const web::Guard& guard) {
  const auto may_edit = guard.audited_permission("parametres", "update", "Permissions insuffisantes");
  // Both cases share one text and one status, so the answer does not reveal that an id exists in
  // another practice.
  const auto contact = guard.record<ContactProfessionnel>(
      "id", {.missing = "Contact introuvable", .foreign = "Contact introuvable", .foreign_status = 404});
  const auto api = web::Policy::json();
  const auto failure = [](const char* text, const char* log) { return web::Texts{.failure = text, .log = log}; };
  // Creation, update and deletion require may_edit. The routes with an id also load the record,
  // which their handlers then take from page.record, so dropping `contact` from such a route would
  // leave its handler without its record.
  return {
      {"/parametres/contacts", "carnet_adresses", http::GET, carnet_adresses},
      {"/parametres/contacts/api", "create_contact", http::POST, create_contact, may_edit,
       failure("Erreur lors de la création", "Erreur création contact: "), api},
      {"/parametres/contacts/api/<int:id>", "get_contact", http::GET, get_contact, contact, {}, api},
      {"/parametres/contacts/api/<int:id>", "update_contact", http::PUT, update_contact, may_edit + contact,
       failure("Erreur lors de la mise à jour", "Erreur mise à jour contact: "), api},
      {"/parametres/contacts/api/<int:id>", "delete_contact", http::DELETE, delete_contact, may_edit + contact,
       failure("Erreur lors de la suppression", "Erreur suppression contact: "), api},
      {"/parametres/contacts/api/search", "search_contacts", http::GET, search_contacts, {}, {}, api},
      {"/parametres/contacts/api/specialites", "get_contact_specialites", http::GET, get_contact_specialites, {}, {},
       api},
  };
}

}  // namespace qn::main
