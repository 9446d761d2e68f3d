// The `portail_patient` page group: the patient's portal, open without a staff login. A patient signs in
// with the code of his link or with his account's address and password; the sign-in lives in the
// browser's server-side session (key `patient_session`), beside any staff sign-in in the same browser,
// and ends after 30 minutes without a request or when the patient is archived. Its pages list the
// patient's assessments and billing sessions and hand out the certificate of care of a session.
#include <charconv>
#include <cmath>

#include <nlohmann/json.hpp>

#include "app/web/submit.hpp"
#include "app/models/cabinet.hpp"
#include "app/models/patient.hpp"
#include "app/models/portail_patient.hpp"
#include "app/models/user_session.hpp"
#include "app/module.hpp"
#include "app/portail_patient/forms.hpp"
#include "app/portail_patient/portal_service.hpp"
#include "app/services/billing/attestation_service.hpp"
#include "app/utils/access.hpp"
#include "app/utils/format.hpp"
#include "app/utils/rate_limiter.hpp"
#include "app/utils/truthy.hpp"
#include "app/web/page.hpp"
#include "framework/forms/web.hpp"
#include "framework/http/errors.hpp"
#include "framework/log/logging.hpp"
#include "framework/session/session.hpp"
#include "framework/session/web.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/schema.hpp"

namespace qn::portail_patient {

namespace {

using http::Response;
using Json = nlohmann::ordered_json;
using models::Patient;

struct Deps {
  std::shared_ptr<PortalService> portal;
};
using PortalPage = web::Page<Deps>;

constexpr const char* kSessionKey = "patient_session";
constexpr const char* kCabinetKey = "cabinet_id";
// The last activity is written back at most this often, so that a page's few requests save the session once.
constexpr std::int64_t kActivityStepSeconds = 60;

std::int64_t epoch_seconds(sql::Timestamp t) { return t.time_since_epoch().count(); }

std::optional<std::int64_t> whole_number(const nlohmann::json* value) {
  if (!value || !value->is_number_integer()) return std::nullopt;
  return value->get<std::int64_t>();
}

std::optional<std::int64_t> parse_whole_number(const std::string& text) {
  std::int64_t out = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return out;
}

// The signed-in patient: a sign-in without its identifiers, idle too long, or whose patient is gone or
// archived is removed and counts as none.
std::optional<Patient> current_patient(PortalPage& page) {
  auto& store = session::session(page.req);
  const nlohmann::json* entry = store.find(kSessionKey);
  if (!entry) return std::nullopt;
  std::optional<std::int64_t> patient_id, cabinet_id, last;
  if (entry->is_object()) {
    patient_id = whole_number(entry->contains("patient_id") ? &(*entry)["patient_id"] : nullptr);
    cabinet_id = whole_number(entry->contains("cabinet_id") ? &(*entry)["cabinet_id"] : nullptr);
    last = whole_number(entry->contains("last_activity") ? &(*entry)["last_activity"] : nullptr);
  }
  const std::int64_t now = epoch_seconds(page.deps.portal->now());
  std::optional<Patient> patient;
  if (patient_id && cabinet_id && last && now - *last <= PortalService::kIdleMinutes * 60)
    patient = page.deps.portal->active_patient(page.db(), *patient_id, *cabinet_id);
  if (!patient) {
    store.pop(kSessionKey);
    return std::nullopt;
  }
  if (now - *last >= kActivityStepSeconds) {
    nlohmann::json renewed = *entry;
    renewed["last_activity"] = now;
    store.set(kSessionKey, std::move(renewed));
  }
  return patient;
}

// Signs the patient in on this browser, under a new session identifier.
void create_patient_session(PortalPage& page, const Patient& patient) {
  const auto now = page.deps.portal->now();
  session::renew_session_id(page.req);
  session::session(page.req).set(kSessionKey, nlohmann::json{{"patient_id", patient.id},
                                                             {"cabinet_id", patient.cabinet_id},
                                                             {"session_token", models::new_uuid4()},
                                                             {"login_time", sql::format_iso(now)},
                                                             {"last_activity", epoch_seconds(now)}});
}

Response to_login(PortalPage& page) {
  return page.back("Vous devez vous connecter pour accéder à cette page.", "warning", "portail_patient.login");
}

Json patient_json(const Patient& p) {
  return Json{{"id", p.id},
              {"nom", p.nom},
              {"prenom", p.prenom},
              {"full_name", p.get_full_name()},
              {"email", p.email ? Json(*p.email) : Json(nullptr)}};
}

// The lists as the pages show them: French dates and amounts beside the values.
Json shown_bilans(Json rows) {
  for (auto& b : rows) b["date_fr"] = utils::french_date_of_iso(b["date_bilan"].get<std::string>());
  return rows;
}
Json shown_seances(Json rows) {
  for (auto& s : rows) {
    s["date_fr"] = utils::french_date_of_iso(s["date_seance"].get<std::string>());
    s["montant_fr"] = utils::french_amount(std::llround(s["montant_total"].get<double>() * 100.0));
  }
  return rows;
}

Response login(PortalPage& page) {
  if (current_patient(page)) return page.redirect("portail_patient.dashboard");
  auto& store = session::session(page.req);
  const std::string asked = page.req.args().get(kCabinetKey);
  const std::optional<std::int64_t> cabinet_id =
      asked.empty() ? whole_number(store.find(kCabinetKey)) : parse_whole_number(asked);
  if (!cabinet_id)
    return page.back("Cabinet non spécifié. Veuillez utiliser le lien fourni par votre orthoptiste.", "error",
                     "main.index");
  auto& s = page.db();
  const auto cabinet = models::Cabinet::find(s, *cabinet_id);
  // An inactive practice's portal is closed, as its booking site is: nothing of it is shown.
  if (!cabinet || !cabinet->is_active) throw http::HttpError(404);
  store.set(kCabinetKey, *cabinet_id);

  forms::Form token_form = token_login_form();
  forms::Form password_form = password_login_form();
  const auto ctx = access::request_context(page.req);
  if (page.req.method == "POST") {
    const std::string form_type = page.req.form().get("form_type");
    if (form_type == "token" && forms::validate_on_submit(token_form, page.req)) {
      if (auto patient = page.deps.portal->token_sign_in(s, *cabinet_id, token_form.value("token"), ctx)) {
        create_patient_session(page, *patient);
        return page.back("Bienvenue " + patient->get_full_name() + " !", "success", "portail_patient.dashboard");
      }
      page.flash("Code d'accès invalide ou expiré.", "error");
    } else if (form_type == "password" && forms::validate_on_submit(password_form, page.req)) {
      // The request's session is given back for the hashing: `s` is not used past this call.
      const auto outcome =
          page.deps.portal->password_sign_in(page.connections(), *cabinet_id, password_form.value("email"),
                                             password_form.value("mot_de_passe"), ctx);
      if (outcome.result == PortalService::PasswordResult::signed_in) {
        create_patient_session(page, *outcome.patient);
        return page.back("Bienvenue " + outcome.patient->get_full_name() + " !", "success",
                         "portail_patient.dashboard");
      }
      // A locked account is answered as a wrong password: only addresses with an account can be locked,
      // so its own message would tell them apart.
      page.flash("Email ou mot de passe incorrect.", "error");
    }
  }
  return page.render("portail_patient/login.html", {{"title", "Connexion - Espace Patient"},
                                                    {"token_form", token_form.to_json()},
                                                    {"password_form", password_form.to_json()},
                                                    {"cabinet", Json{{"id", cabinet->id}, {"nom", cabinet->nom}}},
                                                    {"current_patient", nullptr}});
}

// The portal's address without a path: the sign-in page, with the practice asked for.
Response portal_index(PortalPage& page) {
  const std::string asked = page.req.args().get(kCabinetKey);
  if (asked.empty()) return page.redirect("portail_patient.login");
  return page.redirect("portail_patient.login", {{kCabinetKey, asked}});
}

// The dashboard (the latest ten of each list) and the documents page (all of them).
Response patient_lists(PortalPage& page, const Patient& patient, const char* tmpl, const char* title,
                       std::optional<int> limit) {
  auto& s = page.db();
  const Json p = patient_json(patient);
  Json context = Json::object();
  context["title"] = title;
  context["patient"] = p;
  context["current_patient"] = p;
  context["bilans"] = shown_bilans(page.deps.portal->bilans(s, patient, limit));
  context["seances"] = shown_seances(page.deps.portal->seances(s, patient, limit));
  return page.render(tmpl, context);
}

Response dashboard(PortalPage& page) {
  const auto patient = current_patient(page);
  if (!patient) return to_login(page);
  return patient_lists(page, *patient, "portail_patient/dashboard.html", "Mon Espace Patient", 10);
}

Response documents(PortalPage& page) {
  const auto patient = current_patient(page);
  if (!patient) return to_login(page);
  return patient_lists(page, *patient, "portail_patient/documents.html", "Mes Documents", std::nullopt);
}

Response api_documents(PortalPage& page) {
  const auto patient = current_patient(page);
  if (!patient) return to_login(page);
  auto& s = page.db();
  // Built in place: a list of hundreds of rows is moved, never copied.
  Json out = Json::object();
  out["bilans"] = page.deps.portal->bilans(s, *patient, std::nullopt);
  out["seances"] = page.deps.portal->seances(s, *patient, std::nullopt);
  return Response::json(out);
}

// No file behind it yet: the answer says so, and no download is recorded since none happens.
Response download_bilan_pdf(PortalPage& page) {
  const auto patient = current_patient(page);
  if (!patient) return to_login(page);
  const std::int64_t id = page.req.param_int("bilan_id");
  if (!PortalService::owns_bilan(page.db(), *patient, id)) throw http::HttpError(404);
  return Response::json(Json{{"message", "Fonctionnalité de téléchargement PDF en cours de développement"},
                             {"bilan_id", id},
                             {"patient", patient->get_full_name()}});
}

Response download_attestation_pdf(PortalPage& page) {
  const auto patient = current_patient(page);
  if (!patient) return to_login(page);
  const std::int64_t id = page.req.param_int("seance_id");
  const auto failed = [&page](const std::string& why) {
    QN_LOG_ERROR("Erreur génération attestation: {}", why);
    web::rollback_quietly(page.req);
    return page.back("Erreur lors de la génération de l'attestation.", "error", "portail_patient.documents");
  };
  // Another patient's session: 404.
  if (!PortalService::owns_seance(page.db(), *patient, id)) throw http::HttpError(404);
  PortalService::Certificate certificate;
  try {
    certificate = page.deps.portal->certificate(page.db(), *patient, id, access::request_context(page.req));
  } catch (const std::exception& e) {
    return failed(e.what());
  }
  if (certificate.pdf.empty()) return failed("document vide");
  Response res(200, std::move(certificate.pdf), "application/pdf");
  res.set_header("Content-Disposition", services::attachment_disposition(certificate.filename));
  return res;
}

Response create_account(PortalPage& page) {
  const std::string& text = page.req.param("token");
  auto& s = page.db();
  // The mail gives this link the token's whole validity, whichever of its two links the patient follows
  // first: sending the self-completion form uses the token up for the form, not for the account, which
  // is spent once the patient has one (below).
  auto token = models::PatientExternalToken::find(s, text);
  if (token && token->date_expiration <= page.deps.portal->now()) token.reset();
  if (!token) {
    // A dead link of a known practice lands on that practice's portal sign-in; an unknown one on a portal
    // page that says so, never on the staff sign-in.
    if (const auto dead = models::PatientExternalToken::find(s, text))
      return page.back("Lien invalide ou expiré.", "error", "portail_patient.login",
                       {{kCabinetKey, std::to_string(dead->cabinet_id)}});
    return page.render("portail_patient/lien_invalide.html",
                       {{"title", "Lien invalide"}, {"message", "Lien invalide ou expiré."}, {"current_patient", nullptr}});
  }
  const auto patient = page.deps.portal->active_patient(s, token->patient_id, token->cabinet_id);
  if (!patient) throw http::HttpError(404);
  const http::UrlValues practice{{kCabinetKey, std::to_string(patient->cabinet_id)}};
  if (PortalService::has_account(s, patient->id))
    return page.back("Vous avez déjà un compte. Utilisez votre email et mot de passe pour vous connecter.", "info",
                     "portail_patient.login", practice);
  forms::Form form = create_password_form();
  return web::submit(
      page, form,
      [&] {
        return page.render("portail_patient/create_account.html", {{"title", "Créer mon compte"},
                                                                   {"form", form.to_json()},
                                                                   {"patient", patient_json(*patient)},
                                                                   {"token", text}});
      },
      [&] {
        if (!utils::filled(patient->email))
          return page.back("Votre profil doit contenir une adresse email pour créer un compte.", "error",
                           "patients.external_edit_patient", {{"token", text}});
        page.deps.portal->create_account(s, *patient, form.value("mot_de_passe"), access::request_context(page.req));
        return page.back("Votre compte a été créé avec succès ! Vous pouvez maintenant vous connecter.", "success",
                         "portail_patient.login", practice);
      });
}

Response logout(PortalPage& page) {
  auto& store = session::session(page.req);
  if (const auto entry = store.pop(kSessionKey); entry && entry->is_object()) {
    const auto patient_id = whole_number(entry->contains("patient_id") ? &(*entry)["patient_id"] : nullptr);
    const auto cabinet_id = whole_number(entry->contains("cabinet_id") ? &(*entry)["cabinet_id"] : nullptr);
    if (patient_id && cabinet_id) {
      auto& s = page.db();
      if (const auto patient = Patient::find_in_cabinet(s, *patient_id, *cabinet_id))
        PortalService::audit(s, "patient_logout", "patient", patient->id,
                             "Déconnexion patient " + patient->get_full_name(), access::request_context(page.req));
    }
  }
  store.pop(kCabinetKey);
  return page.back("Vous avez été déconnecté avec succès.", "info", "portail_patient.login");
}

// The portal's forms post an address and passwords: a longer body is answered 413 before it is read.
constexpr std::size_t kPortalBodyBytes = 8 * 1024;

http::RouteOptions small_body() {
  http::RouteOptions options;
  options.max_body = kPortalBodyBytes;
  return options;
}

// The sign-in page's own budget per client, besides each account's lock.
http::RouteOptions sign_in_limits() {
  http::RouteOptions options = small_body();
  options.limits = http::RouteLimits{{http::per_minute(10), http::per_hour(50)}, utils::kLoginLimitDescription};
  return options;
}

}  // namespace

http::PageGroup make_group(std::shared_ptr<sql::Database> db, std::shared_ptr<const tmpl::Environment> pages,
                           std::shared_ptr<PortalService> portal) {
  web::Group<Deps> group("portail_patient", db, pages, Deps{std::move(portal)},
                         web::Policy::redirect("portail_patient.login"));
  constexpr bool open = true;
  group.routes({
      {"/", "index", http::GET, portal_index, {}, {}, {}, open, small_body()},
      {"/login", "login", http::GET | http::POST, login, {}, {}, {}, open, sign_in_limits()},
      {"/dashboard", "dashboard", http::GET, dashboard, {}, {}, {}, open, small_body()},
      {"/documents", "documents", http::GET, documents, {}, {}, {}, open, small_body()},
      {"/bilan/<int:bilan_id>/pdf", "download_bilan_pdf", http::GET, download_bilan_pdf, {}, {}, {}, open, small_body()},
      {"/seance/<int:seance_id>/attestation", "download_attestation_pdf", http::GET, download_attestation_pdf, {}, {},
       {}, open, small_body()},
      {"/create-account/<token>", "create_account", http::GET | http::POST, create_account, {}, {}, {}, open, small_body()},
      {"/logout", "logout", http::GET, logout, {}, {}, {}, open, small_body()},
      {"/api/documents", "api_documents", http::GET, api_documents, {}, {}, web::Policy::json(), open, small_body()},
  });
  return group.build();
}

}  // namespace qn::portail_patient

namespace qn::modules {

Module portail_patient() {
  return {.name = "portail_patient", .group = page_group<&portail_patient::make_group>(), .prefix = "/portail-patient",
          .tables = models::portail_patient_tables};
}

}  // namespace qn::modules
