#include "app/main/contacts.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "app/auth_user.hpp"
#include "app/models/contact.hpp"
#include "app/services/contact_service.hpp"
#include "app/utils/access.hpp"
#include "app/utils/templating.hpp"
#include "framework/http/routing.hpp"
#include "framework/log/logging.hpp"
#include "framework/sql/database.hpp"

namespace qn::modules {

namespace {

using http::Request;
using http::Response;
using models::ContactProfessionnel;
using services::contacts::ContactError;
using Json = nlohmann::ordered_json;

struct ContactServices {
  std::shared_ptr<sql::Database> db;
  std::shared_ptr<const tmpl::Environment> pages;
};

// The address book's scripts read every refusal as JSON, whatever the request's content type: a
// guard's 403 becomes the JSON answer with its French text (the guard has written its audit row).
http::RouteOptions json_refusals(http::RouteOptions options) {
  for (auto& guard : options.guards)
    guard = [inner = std::move(guard)](Request& req) -> std::optional<Response> {
      auto refused = inner(req);
      if (refused && refused->status == 403) return Response::json_error("Permissions insuffisantes", 403);
      return refused;
    };
  return options;
}

// The contact of the path within the user's practice; another practice's answers as a missing one
// (after the security event get_or_404_cabinet writes).
ContactProfessionnel contact_of_practice(Request& req, sql::Session& s) {
  try {
    return access::get_or_404_cabinet<ContactProfessionnel>(req, s, req.param_int("id"));
  } catch (const http::HttpError& e) {
    if (e.status == 403 || e.status == 404) throw ContactError(404, "Contact introuvable");
    throw;
  }
}

// The JSON body, null for a JSON `null`; another content type or a malformed text is refused.
const nlohmann::json* json_body(const Request& req) {
  if (!req.is_json()) throw ContactError(415, "Le contenu de la requête doit être du JSON");
  const auto* body = req.json_if_any();
  if (!body) throw ContactError(400, "Données JSON invalides");
  return body;
}

// Runs a write: a refusal answers its status and text; any other failure rolls back, is logged with
// its reason under `log_prefix`, and answers the fixed French text with 500.
template <class F>
Response write(sql::Session& s, const char* log_prefix, const char* failure_text, F&& fn) {
  try {
    return fn();
  } catch (const ContactError& e) {
    s.rollback();
    return Response::json_error(e.what(), e.status);
  } catch (const std::exception& e) {
    s.rollback();
    QN_LOG_ERROR("{}{}", log_prefix, e.what());
    return Response::json_error(failure_text, 500);
  }
}

Json contact_list(const std::vector<ContactProfessionnel>& contacts) {
  Json out = Json::array();
  for (const auto& c : contacts) out.push_back(c.to_dict());
  return out;
}

Response carnet_adresses(Request& req, const ContactServices& d) {
  auto s = d.db->session();
  const auto& user = access::current(req).user;
  const auto& known = models::categories_contact();
  Json categories = Json::array();
  for (const auto& c : known) categories.push_back({{"code", c.code}, {"label", c.label}, {"icon", c.icon}});
  Json contacts = Json::array();
  for (const auto& c : ContactProfessionnel::list_for_cabinet(s, user.cabinet_id)) {
    Json entry = c.to_full_dict();
    entry["full_name"] = c.get_full_name();
    entry["display_name"] = c.get_display_name();
    // A code outside the table shows as written, with the icon of "autre".
    const std::string code = c.categorie.value_or("");
    auto it = std::find_if(known.begin(), known.end(), [&](const auto& k) { return k.code == code; });
    entry["categorie_label"] = it != known.end() ? std::string(it->label) : code;
    entry["categorie_icon"] = std::string(it != known.end() ? it->icon : known.back().icon);
    contacts.push_back(std::move(entry));
  }
  // The same rule as the write routes' guard, so that the page offers only what the user may do.
  const bool can_edit = user.is_super_admin() || user.is_practice_admin() ||
                        user.has_permission(s, "parametres", "update");
  return Response::html(utils::render_page(*d.pages, req, "main/carnet_adresses.html",
                                           {{"contacts", std::move(contacts)},
                                            {"categories", std::move(categories)},
                                            {"peut_modifier", can_edit}}));
}

Response create_contact(Request& req, const ContactServices& d) {
  auto s = d.db->session();
  return write(s, "Erreur création contact: ", "Erreur lors de la création", [&] {
    const auto& user = access::current(req).user;
    auto contact = services::contacts::create(s, user.cabinet_id, user.id, json_body(req));
    return Response::json(Json{{"success", true}, {"contact", contact.to_dict()}});
  });
}

Response get_contact(Request& req, const ContactServices& d) {
  auto s = d.db->session();
  try {
    return Response::json(Json{{"success", true}, {"contact", contact_of_practice(req, s).to_full_dict()}});
  } catch (const ContactError& e) {
    return Response::json_error(e.what(), e.status);
  }
}

Response update_contact(Request& req, const ContactServices& d) {
  auto s = d.db->session();
  return write(s, "Erreur mise à jour contact: ", "Erreur lors de la mise à jour", [&] {
    auto contact = contact_of_practice(req, s);
    services::contacts::update(s, contact, json_body(req));
    return Response::json(Json{{"success", true}, {"contact", contact.to_dict()}});
  });
}

Response delete_contact(Request& req, const ContactServices& d) {
  auto s = d.db->session();
  return write(s, "Erreur suppression contact: ", "Erreur lors de la suppression", [&] {
    services::contacts::remove(s, contact_of_practice(req, s));
    return Response::json(Json{{"success", true}});
  });
}

Response search_contacts(Request& req, const ContactServices& d) {
  auto s = d.db->session();
  const auto& args = req.args();
  const std::string* q = args.find("q");
  const std::string* specialite = args.find("specialite");
  const auto found = services::contacts::lookup(s, access::current(req).user.cabinet_id, q ? *q : std::string(),
                                                specialite ? *specialite : std::string(),
                                                services::contacts::lookup_limit(args.find("limit")));
  return Response::json(Json{{"contacts", contact_list(found)}});
}

Response get_contact_specialites(Request& req, const ContactServices& d) {
  auto s = d.db->session();
  return Response::json(
      Json{{"specialites", ContactProfessionnel::specialites(s, access::current(req).user.cabinet_id)}});
}

}  // namespace

void add_contact_routes(http::PageGroup& group, std::shared_ptr<sql::Database> db,
                        std::shared_ptr<const tmpl::Environment> pages) {
  const access::Guards guard(db);
  auto d = std::make_shared<const ContactServices>(ContactServices{std::move(db), std::move(pages)});
  const auto may_edit = json_refusals(guard.permission("parametres", "update"));
  const auto view = [d](Response (*handler)(Request&, const ContactServices&)) {
    return [d, handler](Request& req) { return handler(req, *d); };
  };
  group.routes({
      {"/parametres/contacts", "carnet_adresses", http::GET, view(carnet_adresses), access::signed_in()},
      {"/parametres/contacts/api", "create_contact", http::POST, view(create_contact), may_edit},
      {"/parametres/contacts/api/<int:id>", "get_contact", http::GET, view(get_contact), access::signed_in()},
      {"/parametres/contacts/api/<int:id>", "update_contact", http::PUT, view(update_contact), may_edit},
      {"/parametres/contacts/api/<int:id>", "delete_contact", http::DELETE, view(delete_contact), may_edit},
      {"/parametres/contacts/api/search", "search_contacts", http::GET, view(search_contacts), access::signed_in()},
      {"/parametres/contacts/api/specialites", "get_contact_specialites", http::GET, view(get_contact_specialites),
       access::signed_in()},
  });
}

}  // namespace qn::modules
