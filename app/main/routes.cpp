// The `main` page group, mounted without prefix: the home address, the offline page, the dashboard,
// the start guide, the practitioner settings page with its colour endpoint and user switches, and
// the global search (the address book and stored files are in contacts.cpp and uploads.cpp).
//
// The practitioner settings page stays here although its address is under /parametres: its endpoint,
// `main.parametres_orthoptiste`, is the one the templates and the sign-in's redirects name, and a page
// group's name is its endpoints' prefix, mounted once.
#include <chrono>

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "app/auth_user.hpp"
#include "app/main/forms.hpp"
#include "app/main/group.hpp"
#include "app/main/uploads.hpp"
#include "app/models/appointment_roles.hpp"
#include "app/models/contact.hpp"
#include "app/models/parametres_globaux.hpp"
#include "app/models/parametres_orthoptiste.hpp"
#include "app/models/user.hpp"
#include "app/module.hpp"
#include "app/main/cache_utils.hpp"
#include "app/main/dashboard_service.hpp"
#include "app/services/data_sharing_service.hpp"
#include "app/main/practitioner_settings_service.hpp"
#include "app/main/psc_oauth_service.hpp"
#include "app/main/search_service.hpp"
#include "app/utils/superadmin_home.hpp"
#include "app/utils/truthy.hpp"
#include "app/web/submit.hpp"
#include "config/config.hpp"
#include "framework/forms/web.hpp"
#include "framework/http/json_body.hpp"
#include "framework/http/web_app.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/schema.hpp"
#include "framework/text/ascii.hpp"

namespace qn::main {

namespace {

using http::Response;
using Json = nlohmann::ordered_json;
namespace settings = main::practitioner_settings;

constexpr const char* kUpdateFailed = "Erreur lors de la mise à jour";

// "/": each visitor where he belongs.
Response index(MainPage& page) {
  const auto* user = access::current_or_null(page.req);
  if (!user) return page.redirect("auth.login");
  if (user->user.is_super_admin()) return access::superadmin_redirect(page.req);
  return page.redirect("main.dashboard");
}

// Browsers ask for /favicon.ico whatever the page says: the application's icon.
Response favicon(MainPage&) { return Response::redirect("/static/images/icon-512x512.png", 301); }

Response offline(MainPage& page) { return page.render("offline.html", {{"title", "Mode hors ligne"}}); }

Response dashboard(MainPage& page) {
  // Asks for the request's database session only for what the cache does not hold.
  const auto figures = main::dashboard_service::build(page.connections(), page.deps.redis.get(), page.viewer(),
                                                      std::chrono::system_clock::now(), page.deps.dashboard_ttl);
  return page.render("main/dashboard.html",
                     {{"title", "Tableau de bord"},
                      {"stats", figures.stats},
                      {"ca_ce_mois_formatted",
                       main::dashboard_service::format_euros(figures.stats.value("ca_ce_mois", 0.0))},
                      {"prochain_rdv", figures.prochain_rdv},
                      {"rdv_jour", figures.rdv_jour},
                      {"seances_impayees", figures.seances_impayees}});
}

Response guide_demarrage(MainPage& page) {
  settings::mark_start_guide_seen(page.db(), page.cabinet_id());
  const auto sharing = services::data_sharing::get_settings(page.db(), page.cabinet_id());
  return page.render("main/guide_demarrage.html",
                     {{"title", "Guide de démarrage"}, {"sharing_settings", sharing ? *sharing : Json(nullptr)}});
}

// The uploaded logo, when the post carries a file.
std::optional<settings::LogoUpload> posted_logo(const http::Request& req) {
  const http::UploadedFile* logo = req.file("logo");
  if (!logo || (logo->filename.empty() && logo->data.empty())) return std::nullopt;
  return settings::LogoUpload{logo->filename, logo->data};
}

// What the practice's patients reach without signing in: the booking site and the portal, with the
// user's own booking switch when the user holds appointments and, for an administrator, the switch of
// every account that does.
Json patient_access(MainPage& page) {
  const std::string root = page.req.scheme + "://" + page.req.host();
  const std::string cabinet = std::to_string(page.cabinet_id());
  Json out{{"own_switch", models::roles::holds_appointments(page.user().role_name)},
           {"rdv_en_ligne", page.user().rdv_en_ligne_enabled},
           {"booking_url", root + page.req.app->url_for("public_booking.booking_page", {{"cabinet_id", cabinet}})},
           {"portal_url", root + page.req.app->url_for("portail_patient.login") + "?cabinet_id=" + cabinet}};
  if (page.user().is_admin()) out["practitioners"] = settings::online_booking_practitioners(page.db(), page.cabinet_id());
  return out;
}

// The settings form as it stands: the stored values on a first visit, else what was posted.
Response parametres_orthoptiste_page(MainPage& page, forms::Form& form, bool submitted) {
  const auto params = models::ParametresOrthoptiste::get_parametres(page.db(), page.cabinet_id()).value();
  if (!submitted) fill_form(form, params);
  const auto editor = models::ParametresGlobauxEditeur::get_parametres(page.db());
  const bool onlyoffice = editor.is_onlyoffice_enabled();
  Json p = params.to_dict();
  p["ui_theme"] = params.get_ui_theme();
  Json context{{"title", "Paramètres Praticien"},
               {"form", form.to_json()},
               {"params", p},
               {"onlyoffice_enabled", onlyoffice},
               {"onlyoffice_url", onlyoffice && editor.onlyoffice_url ? Json(*editor.onlyoffice_url) : Json(nullptr)},
               {"notifications_paiement", page.user().notifications_paiement_actives}};
  if (page.deps.public_pages) context["patient_access"] = patient_access(page);
  return page.render("main/parametres_orthoptiste.html", context);
}

// The form: validate (the logo by its content too), save through the service, or re-render with the
// posted values and the refusal.
Response parametres_orthoptiste(MainPage& page) {
  auto form = parametres_orthoptiste_form();
  const bool submitted = forms::is_submitted(page.req);
  const auto logo = submitted ? posted_logo(page.req) : std::nullopt;
  bool valid = forms::validate_on_submit(form, page.req);
  if (valid && logo && !settings::is_acceptable_logo(logo->filename, logo->bytes)) {
    form.add_error("logo", "Images uniquement!");
    valid = false;
  }
  return web::submit(page, valid, [&] { return parametres_orthoptiste_page(page, form, submitted); }, [&] {
    settings::save(page.db(), page.deps.storage.get(), settings_update(form), logo, page.actor(),
                   std::chrono::system_clock::now());
    return page.back("Paramètres orthoptiste mis à jour avec succès.", "success", "main.parametres_orthoptiste");
  });
}

// The page shell's colours; the super-administrator, who has no practice, gets the defaults.
Response api_background_colors(MainPage& page) {
  if (page.user().is_super_admin()) return Response::json(settings::default_background_colours());
  return Response::json(settings::background_colours(page.db(), page.cabinet_id()));
}

// The switch's body: {"enabled": flag}, the flag absent when the member is; a body the bounded reader
// refuses (malformed text included) or that is not an object is refused, whatever its declared type.
bool enabled_flag(const http::Request& req, bool absent) {
  nlohmann::json body;
  const auto outcome = http::parse_json_text(req.body, body);
  if (outcome != http::JsonText::ok) throw http::UserError(http::json_refusal_text(outcome), 400, "corps JSON refusé");
  if (!body.is_object()) throw http::UserError(http::kJsonNotAnObject, 400, "corps JSON qui n'est pas un objet");
  auto it = body.find("enabled");
  return it == body.end() ? absent : utils::truthy(*it);
}

std::string onoff(bool on) { return on ? "activé" : "désactivé"; }

Response api_toggle_rdv_en_ligne(MainPage& page) {
  const bool enabled =
      settings::set_rdv_en_ligne(page.db(), page.user(), enabled_flag(page.req, false), nullptr, page.actor());
  return Response::json(Json{{"success", true}, {"enabled", enabled}, {"message", "RDV en ligne " + onoff(enabled)}});
}

Response api_toggle_rdv_en_ligne_for_user(MainPage& page) {
  const auto target = settings::colleague(page.db(), page.cabinet_id(), page.req.param_int("id"));
  const bool enabled =
      settings::set_rdv_en_ligne(page.db(), target, enabled_flag(page.req, false), &page.user(), page.actor());
  return Response::json(Json{{"success", true},
                             {"enabled", enabled},
                             {"message", "RDV en ligne " + onoff(enabled) + " pour " + target.get_full_name()}});
}

Response api_toggle_notifications_paiement(MainPage& page) {
  const bool enabled =
      settings::set_notifications_paiement(page.db(), page.user(), enabled_flag(page.req, true), page.actor());
  return Response::json(Json{{"success", true},
                             {"enabled", enabled},
                             {"message", std::string("Notifications de paiement ") +
                                             (enabled ? "activées" : "désactivées")}});
}

// The search's refusal keeps the shape its script reads.
Json search_envelope(const std::string& text) {
  return Json{{"error", text}, {"results", Json::object()}, {"total", 0}};
}

Response search(MainPage& page) {
  main::search_service::Query q;
  q.text = page.req.args().get("q");
  q.selected_patient_id = main::search_service::parse_patient_id(page.req.args().get("selected_patient_id"));
  q.include_past_rdv = text::iequals(page.req.args().get("include_past_rdv"), "true");
  return Response::json(main::search_service::run(page.db(), page.deps.redis.get(), page.user(), q, page.actor().ctx,
                                              std::chrono::system_clock::now()));
}

}  // namespace

http::PageGroup make_group(const config::Config& cfg, std::shared_ptr<sql::Database> db,
                           std::shared_ptr<const tmpl::Environment> pages,
                           std::shared_ptr<services::RedisService> redis,
                           std::shared_ptr<services::StorageService> storage,
                           std::shared_ptr<services::StoragePathService> storage_paths,
                           std::shared_ptr<services::EncryptionService> file_cipher,
                           std::shared_ptr<services::office::OfficeSecurity> office,
                           std::shared_ptr<const crypto::SettingsCipher> settings_cipher,
                           std::shared_ptr<services::MSSanteService> mssante,
                           std::shared_ptr<services::EmailService> email) {
  const web::Guard guard(db, redis);
  // Writes of appointments, patients and users from anywhere in the process move the day's lists' version.
  main::dashboard_service::watch(redis);
  using models::roles::kAdmin, models::roles::kOrthoptiste, models::roles::kPraticien;
  const auto practitioner = guard.roles({kAdmin, kPraticien, kOrthoptiste},
                                        "Accès refusé. Permissions insuffisantes.", "/dashboard");
  const auto switches = guard.no_superadmin("Non disponible pour les SuperAdmin");
  const auto switch_json = web::Policy::json();
  const web::Texts rdv_failed{.failure = kUpdateFailed, .log = "Erreur toggle RDV en ligne: "};
  const web::Texts alerts_failed{.failure = kUpdateFailed, .log = "Erreur toggle notifications paiement: "};

  web::Group<Deps> group("main", db, pages,
                         Deps{main::cache::ttl_for(cfg, "dashboard_stats"), redis, std::move(storage),
                              std::move(storage_paths), std::move(file_cipher), std::move(office),
                              std::move(settings_cipher), cfg.mssante_smtp_host, std::move(mssante),
                              cfg.mail_extra_ca_file, cfg.mail_allow_private_hosts,
                              std::make_shared<main::PSCOAuthService>(main::PscOptions{
                                  cfg.psc_base_url, cfg.public_base_url, cfg.psc_ca_file}),
                              std::move(email), !cfg.local_runtime},
                         web::Policy::page());
  group.routes(contact_routes(guard));
  group.routes(upload_routes());
  group.routes(report_template_routes(guard));
  group.routes(mssante_routes(guard));
  group.routes(email_routes(guard));
  group.routes(psc_routes());
  group.routes({
      {"/", "index", http::GET, index, {}, {}, {}, true},
      {"/index", "index_page", http::GET, index, {}, {}, {}, true},
      {"/offline", "offline", http::GET, offline, {}, {}, {}, true},
      {"/favicon.ico", "favicon", http::GET, favicon, {}, {}, {}, true},
      {"/dashboard", "dashboard", http::GET, dashboard, {}, {}, {}, false, access::superadmin_home()},
      {"/parametres/guide-demarrage", "guide_demarrage", http::GET, guide_demarrage, {}, {}, {}, false,
       access::superadmin_home()},
      {"/parametres/praticien", "parametres_orthoptiste", http::GET | http::POST, parametres_orthoptiste, practitioner,
       {.prefix = "Erreur lors de la mise à jour des paramètres: "}, {}, false, access::superadmin_home()},
      {"/api/background-colors", "api_background_colors", http::GET, api_background_colors},
      {"/api/user/rdv-en-ligne", "api_toggle_rdv_en_ligne", http::POST, api_toggle_rdv_en_ligne,
       switches + guard.roles({kAdmin, kPraticien, kOrthoptiste}, "Permissions insuffisantes", ""), rdv_failed,
       switch_json},
      {"/api/user/<int:id>/rdv-en-ligne", "api_toggle_rdv_en_ligne_for_user", http::POST,
       api_toggle_rdv_en_ligne_for_user,
       switches + guard.roles({kAdmin, kPraticien}, "Permissions insuffisantes - Admin requis", ""), rdv_failed,
       switch_json},
      {"/api/user/notifications-paiement", "api_toggle_notifications_paiement", http::POST,
       api_toggle_notifications_paiement,
       switches + guard.roles({kAdmin, kPraticien, kOrthoptiste}, "Permissions insuffisantes", ""), alerts_failed,
       switch_json},
      {"/search", "search", http::GET | http::POST, search, guard.no_superadmin("Accès refusé pour les SuperAdmin"),
       {}, web::Policy::json(search_envelope)},
  });
  return group.build();
}

}  // namespace qn::main

namespace qn::modules {

Module main() {
  return {.name = "main",
          .group = page_group<&qn::main::make_group>(),
          .tables = models::contact_tables,
          .csrf_exempt = {"template_onlyoffice_callback"},
          .install = [](App& app) { qn::main::install_upload_headers(*app.web); }};
}

}  // namespace qn::modules
