// The `main` page group, mounted without prefix: the home address, the offline page, the dashboard,
// the start guide, the practitioner settings page with its colour endpoint and user switches, and
// the global search.
#include <chrono>

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "app/auth_user.hpp"
#include "app/main/contacts.hpp"
#include "app/main/forms.hpp"
#include "app/main/uploads.hpp"
#include "app/models/cabinet.hpp"
#include "app/models/contact.hpp"
#include "app/models/model_error.hpp"
#include "app/models/parametres_globaux.hpp"
#include "app/models/parametres_orthoptiste.hpp"
#include "app/module.hpp"
#include "app/services/audit_service.hpp"
#include "app/services/cache_utils.hpp"
#include "app/services/dashboard_service.hpp"
#include "app/services/data_sharing_service.hpp"
#include "app/services/practitioner_settings_service.hpp"
#include "app/services/search_service.hpp"
#include "app/services/storage_service.hpp"
#include "app/utils/access.hpp"
#include "app/utils/templating.hpp"
#include "app/utils/truthy.hpp"
#include "config/config.hpp"
#include "framework/forms/web.hpp"
#include "framework/http/web_app.hpp"
#include "framework/log/logging.hpp"
#include "framework/session/web.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/schema.hpp"

namespace qn::modules {

namespace {

using http::Response;
using Json = nlohmann::ordered_json;
namespace settings = services::practitioner_settings;

struct MainServices {
  int dashboard_ttl = 600;  // CACHE_TTL_DASHBOARD_STATS
  std::shared_ptr<sql::Database> db;
  std::shared_ptr<const tmpl::Environment> pages;
  std::shared_ptr<services::RedisService> redis;  // null: no cache
  std::shared_ptr<services::StorageService> storage;
};

const models::User& user_of(http::Request& req) { return access::current(req).user; }

Response render(http::Request& req, const MainServices& d, const std::string& page, const Json& context) {
  return Response::html(utils::render_page(*d.pages, req, page, context));
}

// "/": each visitor where he belongs.
Response index(http::Request& req) {
  const auto* user = access::current_or_null(req);
  if (!user) return Response::redirect(req.app->url_for("auth.login"));
  if (user->user.is_super_admin()) return access::superadmin_redirect(req);
  return Response::redirect(req.app->url_for("main.dashboard"));
}

Response offline(http::Request& req, const MainServices& d) {
  return render(req, d, "offline.html", {{"title", "Mode hors ligne"}});
}

Response dashboard(http::Request& req, const MainServices& d) {
  const auto& user = user_of(req);
  if (user.is_super_admin()) return access::superadmin_redirect(req);
  auto s = d.db->session();
  const auto page = services::dashboard::build(s, d.redis.get(), services::data_sharing::Viewer::of(user),
                                               std::chrono::system_clock::now(),
                                               d.dashboard_ttl);
  return render(req, d, "main/dashboard.html",
                {{"title", "Tableau de bord"},
                 {"stats", page.stats},
                 {"ca_ce_mois_formatted", services::dashboard::format_euros(page.stats.value("ca_ce_mois", 0.0))},
                 {"prochain_rdv", page.prochain_rdv},
                 {"rdv_jour", page.rdv_jour},
                 {"seances_impayees", page.seances_impayees}});
}

Response guide_demarrage(http::Request& req, const MainServices& d) {
  const auto& user = user_of(req);
  if (user.is_super_admin()) return access::superadmin_redirect(req);
  auto s = d.db->session();
  // The first visit marks the guide as seen; the sign-in stops sending the practice here.
  s.execute("UPDATE cabinets SET onboarding_completed = :yes, updated_at = :now"
            " WHERE id = :id AND onboarding_completed = :no",
            {{"yes", true}, {"no", false}, {"now", sql::utc_now()}, {"id", user.cabinet_id}});
  s.commit();
  const auto sharing = services::data_sharing::get_settings(s, user.cabinet_id);
  return render(req, d, "main/guide_demarrage.html",
                {{"title", "Guide de démarrage"}, {"sharing_settings", sharing ? *sharing : Json(nullptr)}});
}

// The settings page's form filled from the practice's row.
void fill_form(forms::Form& form, const models::ParametresOrthoptiste& p) {
  auto text = [&](const char* name, const std::optional<std::string>& v) { form.fill(name, v.value_or("")); };
  text("nom", p.nom);
  text("prenom", p.prenom);
  text("numero_rpps", p.numero_rpps);
  text("telephone", p.telephone);
  text("email", p.email);
  text("site_internet", p.site_internet);
  text("adresse", p.adresse);
  text("header_html", p.header_html);
  text("footer_html", p.footer_html);
  const auto colours = p.get_background_colors();
  for (const char* ball : {"ball1_color1", "ball1_color2", "ball2_color1", "ball2_color2"})
    form.fill(std::string("background_") + ball, colours[ball].get<std::string>());
  form.fill("background_use_gradient", colours["use_gradient"].get<bool>() ? "y" : "");
  form.fill("background_spheres_enabled", colours["spheres_enabled"].get<bool>() ? "y" : "");
  form.fill("ui_theme", p.get_ui_theme());
}

std::optional<std::string> empty_as_none(const std::string& v) {
  if (v.empty()) return std::nullopt;
  return v;
}

Response parametres_orthoptiste(http::Request& req, const MainServices& d) {
  const auto& user = user_of(req);
  if (user.is_super_admin()) return access::superadmin_redirect(req);
  if (!user.is_admin() && !user.is_orthoptiste()) {
    session::flash(req, "Accès refusé. Permissions insuffisantes.", "error");
    return Response::redirect(req.app->url_for("main.dashboard"));
  }
  auto s = d.db->session();
  auto params = models::ParametresOrthoptiste::get_parametres(s, user.cabinet_id).value();
  auto form = main_pages::parametres_orthoptiste_form();

  const http::UploadedFile* logo = nullptr;
  if (forms::is_submitted(req)) {
    logo = req.file("logo");
    if (logo && logo->filename.empty() && logo->data.empty()) logo = nullptr;
  }
  bool valid = forms::validate_on_submit(form, req);
  if (valid && logo && !settings::is_acceptable_logo(logo->filename, logo->data)) {
    form.add_error("logo", "Images uniquement!");
    valid = false;
  }
  if (valid) {
    try {
      std::optional<std::string> logo_path;
      if (logo && d.storage)
        logo_path = settings::replace_logo(*d.storage, user.cabinet_id, params.logo_filename, logo->filename,
                                           logo->data, std::chrono::system_clock::now())
                        .path;
      models::ParametresOrthoptiste::Identity identity;
      identity.nom = empty_as_none(form.value("nom"));
      identity.prenom = empty_as_none(form.value("prenom"));
      identity.numero_rpps = empty_as_none(form.value("numero_rpps"));
      identity.telephone = empty_as_none(form.value("telephone"));
      identity.email = empty_as_none(form.value("email"));
      identity.site_internet = empty_as_none(form.value("site_internet"));
      identity.adresse = empty_as_none(form.value("adresse"));
      identity.header_html = empty_as_none(form.value("header_html"));
      identity.footer_html = empty_as_none(form.value("footer_html"));
      identity.logo_filename = logo_path;
      identity.updated_by_id = user.id;
      identity.cabinet_id = user.cabinet_id;
      auto saved = models::ParametresOrthoptiste::update_parametres(s, identity).value();

      const char* colours[] = {"background_ball1_color1", "background_ball1_color2", "background_ball2_color1",
                               "background_ball2_color2"};
      bool any_colour = false;
      for (const char* c : colours) any_colour = any_colour || !form.value(c).empty();
      if (any_colour) {
        models::ParametresOrthoptiste::Background b;
        b.ball1_color1 = form.value(colours[0]);
        b.ball1_color2 = form.value(colours[1]);
        b.ball2_color1 = form.value(colours[2]);
        b.ball2_color2 = form.value(colours[3]);
        b.use_gradient = form.checked("background_use_gradient");
        b.spheres_enabled = form.checked("background_spheres_enabled");
        saved.update_background_colors(s, b);
      }
      if (!form.value("ui_theme").empty()) saved.update_ui_theme(s, form.value("ui_theme"));
      services::audit::log_action(
          s, user.id, "update_parametres_orthoptiste",
          {.details = "Modification paramètres orthoptiste - " + form.value("prenom") + " " + form.value("nom")},
          access::request_context(req));
      session::flash(req, "Paramètres orthoptiste mis à jour avec succès.", "success");
      return Response::redirect(req.app->url_for("main.parametres_orthoptiste"));
    } catch (const models::ModelError& e) {
      s.rollback();
      session::flash(req, std::string("Erreur lors de la mise à jour des paramètres: ") + e.what(), "error");
    } catch (const std::exception& e) {
      s.rollback();
      // The database's own text stays in the log.
      QN_LOG_ERROR("Erreur mise à jour paramètres orthoptiste: {}", e.what());
      session::flash(req, "Erreur lors de la mise à jour des paramètres: erreur interne", "error");
    }
    params = models::ParametresOrthoptiste::get_parametres(s, user.cabinet_id).value();
  } else if (!forms::is_submitted(req)) {
    fill_form(form, params);
  }

  const auto editor = models::ParametresGlobauxEditeur::get_parametres(s);
  const bool onlyoffice = editor.is_onlyoffice_enabled();
  Json p = params.to_dict();
  p["ui_theme"] = params.get_ui_theme();
  return render(req, d, "main/parametres_orthoptiste.html",
                {{"title", "Paramètres Praticien"},
                 {"form", form.to_json()},
                 {"params", p},
                 {"onlyoffice_enabled", onlyoffice},
                 {"onlyoffice_url", onlyoffice && editor.onlyoffice_url ? Json(*editor.onlyoffice_url) : Json(nullptr)}});
}

Json default_colours() {
  return {{"ball1_color1", "#1845ad"}, {"ball1_color2", "#23a2f6"}, {"ball2_color1", "#424040"},
          {"ball2_color2", "#f09819"}, {"use_gradient", true},      {"spheres_enabled", true}};
}

Response api_background_colors(http::Request& req, const MainServices& d) {
  const auto& user = user_of(req);
  if (user.is_super_admin()) return Response::json(default_colours());
  try {
    auto s = d.db->session();
    return Response::json(models::ParametresOrthoptiste::get_parametres(s, user.cabinet_id).value().get_background_colors());
  } catch (const std::exception& e) {
    QN_LOG_ERROR("Erreur récupération couleurs arrière-plan: {}", e.what());
    return Response::json(default_colours());
  }
}

using utils::truthy;

// The switch's body: {"enabled": flag}; null counts as {}; anything else that is not an object throws.
bool enabled_flag(const http::Request& req, bool absent) {
  auto body = nlohmann::json::parse(req.body);
  if (body.is_null()) return absent;
  if (!body.is_object()) throw std::runtime_error("corps JSON inattendu");
  auto it = body.find("enabled");
  return it == body.end() ? absent : truthy(*it);
}

std::optional<Response> switch_refusal(const models::User& user) {
  if (user.is_super_admin()) return Response::json(Json{{"error", "Non disponible pour les SuperAdmin"}}, 403);
  if (!user.is_admin() && !user.is_orthoptiste())
    return Response::json(Json{{"error", "Permissions insuffisantes"}}, 403);
  return std::nullopt;
}

Response update_failed() { return Response::json(Json{{"error", "Erreur lors de la mise à jour"}}, 500); }

std::string onoff(bool on) { return on ? "activé" : "désactivé"; }

Response api_toggle_rdv_en_ligne(http::Request& req, const MainServices& d) {
  const auto& user = user_of(req);
  if (auto refusal = switch_refusal(user)) return *refusal;
  auto s = d.db->session();
  try {
    const bool enabled = settings::set_rdv_en_ligne(s, user.id, enabled_flag(req, false));
    services::audit::log_action(s, user.id, "toggle_rdv_en_ligne",
                                {.details = "RDV en ligne " + onoff(enabled) + " pour " + user.get_full_name()},
                                access::request_context(req));
    return Response::json(Json{{"success", true}, {"enabled", enabled}, {"message", "RDV en ligne " + onoff(enabled)}});
  } catch (const std::exception& e) {
    s.rollback();
    QN_LOG_ERROR("Erreur toggle RDV en ligne: {}", e.what());
    return update_failed();
  }
}

Response api_toggle_rdv_en_ligne_for_user(http::Request& req, const MainServices& d) {
  const auto& user = user_of(req);
  if (user.is_super_admin()) return Response::json(Json{{"error", "Non disponible pour les SuperAdmin"}}, 403);
  if (!user.is_admin()) return Response::json(Json{{"error", "Permissions insuffisantes - Admin requis"}}, 403);
  const std::int64_t target_id = req.param_int("id");
  auto s = d.db->session();
  auto target = models::User::find(s, target_id);
  if (!target) return Response::json(Json{{"error", "Utilisateur non trouvé"}}, 404);
  if (target->cabinet_id != user.cabinet_id) return Response::json(Json{{"error", "Accès non autorisé"}}, 403);
  try {
    const bool enabled = settings::set_rdv_en_ligne(s, target->id, enabled_flag(req, false));
    services::audit::log_action(s, user.id, "toggle_rdv_en_ligne",
                                {.details = "RDV en ligne " + onoff(enabled) + " pour " + target->get_full_name() +
                                            " par " + user.get_full_name()},
                                access::request_context(req));
    return Response::json(Json{{"success", true},
                               {"enabled", enabled},
                               {"message", "RDV en ligne " + onoff(enabled) + " pour " + target->get_full_name()}});
  } catch (const std::exception& e) {
    s.rollback();
    QN_LOG_ERROR("Erreur toggle RDV en ligne pour user {}: {}", target_id, e.what());
    return update_failed();
  }
}

Response api_toggle_notifications_paiement(http::Request& req, const MainServices& d) {
  const auto& user = user_of(req);
  if (auto refusal = switch_refusal(user)) return *refusal;
  auto s = d.db->session();
  try {
    const bool enabled = settings::set_notifications_paiement(s, user.id, enabled_flag(req, true));
    const std::string word = enabled ? "activées" : "désactivées";
    services::audit::log_action(s, user.id, "toggle_notifications_paiement",
                                {.details = "Notifications de paiement " + word + " pour " + user.get_full_name()},
                                access::request_context(req));
    return Response::json(
        Json{{"success", true}, {"enabled", enabled}, {"message", "Notifications de paiement " + word}});
  } catch (const std::exception& e) {
    s.rollback();
    QN_LOG_ERROR("Erreur toggle notifications paiement: {}", e.what());
    return update_failed();
  }
}

Response search(http::Request& req, const MainServices& d) {
  const auto& user = user_of(req);
  if (user.is_super_admin())
    return Response::json(Json{{"error", "Accès refusé pour les SuperAdmin"}, {"results", Json::object()}, {"total", 0}},
                          403);
  services::search::Query q;
  q.text = req.args().get("q");
  q.selected_patient_id = services::search::parse_patient_id(req.args().get("selected_patient_id"));
  std::string past = req.args().get("include_past_rdv");
  for (char& c : past)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  q.include_past_rdv = past == "true";
  auto s = d.db->session();
  return Response::json(services::search::run(s, d.redis.get(), user, q, access::request_context(req),
                                              std::chrono::system_clock::now()));
}

http::PageGroup make_group(const config::Config& cfg, std::shared_ptr<sql::Database> db,
                           std::shared_ptr<const tmpl::Environment> pages,
                           std::shared_ptr<services::RedisService> redis,
                           std::shared_ptr<services::StorageService> storage,
                           std::shared_ptr<services::StoragePathService> storage_paths,
                           std::shared_ptr<services::EncryptionService> file_cipher) {
  http::PageGroup group("main");
  add_contact_routes(group, db, pages);
  group.routes({
      uploads::route({storage, storage_paths, file_cipher}),
  });
  auto d = std::make_shared<const MainServices>(MainServices{services::cache::ttl_for(cfg, "dashboard_stats"), db,
                                                             std::move(pages), std::move(redis), std::move(storage)});
  auto with = [d](Response (*view)(http::Request&, const MainServices&)) {
    return [d, view](http::Request& req) { return view(req, *d); };
  };
  group.routes({
      {"/", "index", http::GET, index, access::public_route()},
      {"/index", "index_page", http::GET, index, access::public_route()},
      {"/offline", "offline", http::GET, with(offline), access::public_route()},
      {"/dashboard", "dashboard", http::GET, with(dashboard), access::signed_in()},
      {"/parametres/guide-demarrage", "guide_demarrage", http::GET, with(guide_demarrage), access::signed_in()},
      {"/parametres/praticien", "parametres_orthoptiste", http::GET | http::POST, with(parametres_orthoptiste),
       access::signed_in()},
      {"/api/background-colors", "api_background_colors", http::GET, with(api_background_colors),
       access::signed_in()},
      {"/api/user/rdv-en-ligne", "api_toggle_rdv_en_ligne", http::POST, with(api_toggle_rdv_en_ligne),
       access::signed_in()},
      {"/api/user/<int:id>/rdv-en-ligne", "api_toggle_rdv_en_ligne_for_user", http::POST,
       with(api_toggle_rdv_en_ligne_for_user), access::signed_in()},
      {"/api/user/notifications-paiement", "api_toggle_notifications_paiement", http::POST,
       with(api_toggle_notifications_paiement), access::signed_in()},
      {"/search", "search", http::GET | http::POST, with(search), access::signed_in()},
  });
  return group;
}

}  // namespace

Module main() {
  return {.name = "main",
          .group = page_group<&make_group>(),
          .tables = models::contact_tables,
          .install = [](App& app) { uploads::install_headers(*app.web); }};
}

}  // namespace qn::modules
