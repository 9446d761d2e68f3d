// The `orthoptie` page group, mounted under /patients: a practitioner's follow-up page of a patient's
// orthoptic dossiers and the JSON endpoints behind it. Every dossier route takes the dossier's row lock
// first (a guard), and refuses a patient the user does not see as the patient pages do.
#include <nlohmann/json.hpp>

#include "app/models/cabinet.hpp"
#include "app/models/patient.hpp"
#include "app/models/reeducation.hpp"
#include "app/models/user.hpp"
#include "app/module.hpp"
#include "app/orthoptie/orthoptie_service.hpp"
#include "app/services/keys/encryption_service_v2.hpp"
#include "app/web/page.hpp"
#include "framework/http/json_body.hpp"
#include "framework/http/request.hpp"
#include "framework/http/response.hpp"
#include "framework/sql/schema.hpp"

namespace qn::orthoptie {

namespace {

using http::Response;

// Shared by the handlers of the group: `redis` serves the patient check made inside
// api_create_dossier, `service` does the work of the other handlers that touch a dossier.
struct Deps {
  std::shared_ptr<services::RedisService> redis;
  std::shared_ptr<OrthoptieService> service;
};
using OrthoPage = web::Page<Deps>;

constexpr const char* kDashboard = "/dashboard";

// The dossier the route's guard locked and loaded.
struct LockedDossier {
  models::DossierOrthoptie value;
};

// Dereferences the context entry without testing it, so a handler may call this only when its
// route runs locked_dossier first. The reference leads to the object in the request's context, so
// the service changes that one and not a copy.
models::DossierOrthoptie& dossier_of(OrthoPage& page) { return page.req.context.get<LockedDossier>()->value; }

// The request's body as an ordered object (the document keeps its keys' order); null when absent or
// malformed. A body that is not UTF-8 or nests too deep is refused.
Json body_of(const OrthoPage& page) {
  if (page.req.body.empty()) return nullptr;
  Json body;
  const auto outcome = http::parse_json_text(page.req.body, body);
  // Has to come before the fallback to null: otherwise a body that must be refused would pass for
  // a merely malformed one and reach the service.
  http::refuse_unsafe_json(outcome);
  return outcome == http::JsonText::ok ? body : Json(nullptr);
}

Response answer(const Outcome& out) { return Response::json(out.body, out.status); }

// The guard's refusals send the user to the dashboard with the message, JSON endpoints included.
[[noreturn]] void refuse_to_dashboard(const char* text) {
  web::Refusal refusal(text, kDashboard);
  refusal.even_on_json = true;
  throw refusal;
}

// A practitioner or an administrator of an orthoptist's practice.
web::Checks orthoptiste_required() {
  // Goes from the practice to the role. An administrator is let in by the last test only, so one
  // whose practice has another specialty is already turned away before it.
  return {[](web::PageBase& page) {
    const auto& user = page.user();
    if (user.cabinet_id == 0) refuse_to_dashboard("Accès refusé. Aucun cabinet associé.");
    const auto cabinet = models::Cabinet::find(page.db(), user.cabinet_id);
    // The order matters: the practice and its specialty may each be absent and are tested before
    // the name is read.
    if (!cabinet || !cabinet->specialty || cabinet->specialty->technical_name != "orthoptiste")
      refuse_to_dashboard("Accès réservé aux cabinets d'orthoptie.");
    if (!user.is_orthoptiste() && !user.is_admin()) refuse_to_dashboard("Accès réservé aux orthoptistes.");
  }};
}

// A dossier identifier is a UUID in its text form; anything else names no route.
bool is_uuid_text(const std::string& t) {
  // Thirty-two hexadecimal digits and four hyphens, grouped 8-4-4-4-12, make 36 characters and put
  // the hyphens at indexes 8, 13, 18 and 23. Both letter cases pass, and the version digits are
  // not looked at.
  if (t.size() != 36) return false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    const char c = t[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

// Stands at the head of the dossier routes' checks, so that a malformed identifier ends in a 404
// and never becomes a parameter of the locked query.
web::Checks uuid_only() {
  return {[](web::PageBase& page) {
    if (!is_uuid_text(page.req.param("dossier_id"))) throw http::HttpError(404);
  }};
}

// The active dossier of the user's practice, locked until the request commits or rolls back, whose
// patient the user sees.
web::Checks locked_dossier(std::shared_ptr<services::RedisService> redis) {
  // `redis` is captured by value because the check runs on each request, long after make_group has
  // returned.
  return {[redis](web::PageBase& page) {
    auto found = models::DossierOrthoptie::find_active_locked(page.db(), page.req.param("dossier_id"), page.cabinet_id());
    if (!found) throw http::NotFound("Dossier non trouvé");
    // The patient is known only from the dossier's row, so this test follows the locked read. The
    // dossier enters the context after it, which means a handler cannot find one whose patient was
    // refused.
    web::require_patient(page, redis.get(), found->patient_id, {"Dossier non trouvé", "Dossier non trouvé",
                                                                 web::kPatientNotYours, {}, 404});
    page.req.context.emplace<LockedDossier>(LockedDossier{std::move(*found)});
  }};
}

// Expects the Patient record to be there already: the route's checks end with the one on
// `patient_id`.
Response patient_suivi(OrthoPage& page) {
  const auto& patient = page.record<models::Patient>();
  auto& s = page.db();
  Json dossiers;
  try {
    dossiers = page.deps.service->dossiers_for_page(s, patient, page.cabinet_id());
  } catch (const http::UserError& e) {
    // A dossier whose document cannot be read raises a UserError. On this HTML page it becomes a
    // return to the dashboard with the same message, and one such dossier is enough to withhold
    // the whole page.
    throw web::Refusal(e.message, kDashboard);
  }
  const Json acts = OrthoptieService::acts_for_page(s, page.cabinet_id());
  const Json patient_json{{"id", patient.id},
                          {"nom", patient.nom},
                          {"prenom", patient.prenom},
                          {"full_name", patient.prenom + " " + patient.nom}};
  return page.render("orthoptie/dashboard.html",
                     {{"title", "Suivi Orthoptie - " + patient.prenom + " " + patient.nom},
                      {"patient", patient_json},
                      {"dossiers", dossiers},
                      {"dossiers_json", dossiers},
                      {"protocols", models::DossierOrthoptie::PROTOCOLS()},
                      {"exercices_ref", models::DossierOrthoptie::EXERCICES_REF()},
                      {"bilan_fields", models::DossierOrthoptie::BILAN_FIELDS()},
                      {"bilan_header_fields", models::DossierOrthoptie::BILAN_HEADER_FIELDS()},
                      {"actes_reeducation_json", acts}});
}

// The patient's identifier comes from the body, so the patient check runs here and not among the
// route's checks. The fields are validated first: a bad body is answered before any patient is
// looked up.
Response api_create_dossier(OrthoPage& page) {
  const auto in = CreateDossierInput::from_json(body_of(page));
  web::require_patient(page, page.deps.redis.get(), in.patient_id,
                       {"Patient non trouvé", "Patient non trouvé", web::kPatientNotYours, {}, 404});
  return answer(page.deps.service->create(page.db(), page.actor(), in));
}

// The body may arrive as null here; the service takes that case, as its declaration says, so it is
// not filtered out beforehand.
Response api_save_dossier(OrthoPage& page) {
  return answer(page.deps.service->save(page.db(), page.actor(), dossier_of(page), body_of(page)));
}

Response api_add_seance(OrthoPage& page) {
  return answer(page.deps.service->add_seance(page.db(), page.actor(), dossier_of(page), body_of(page)));
}

Response api_add_objectif(OrthoPage& page) {
  return answer(page.deps.service->add_objectif(page.db(), dossier_of(page), body_of(page)));
}

// Asks for the `delete` permission in the route table, like api_delete_dossier, and not for
// `update`. Neither of the two reads a body.
Response api_archive_dossier(OrthoPage& page) {
  return answer(page.deps.service->archive(page.db(), page.actor(), dossier_of(page)));
}

Response api_update_dossier_type(OrthoPage& page) {
  return answer(page.deps.service->update_type(page.db(), page.actor(), dossier_of(page), body_of(page)));
}

Response api_delete_dossier(OrthoPage& page) {
  return answer(page.deps.service->remove(page.db(), page.actor(), dossier_of(page)));
}

// This endpoint and the two after it answer from the model's reference tables. They concern no
// dossier, so dossier_of must not be used in them.
Response api_get_protocoles(OrthoPage&) { return Response::json(models::DossierOrthoptie::PROTOCOLS()); }

Response api_get_exercices(OrthoPage&) { return Response::json(models::DossierOrthoptie::EXERCICES_REF()); }

Response api_get_exercices_by_protocole(OrthoPage& page) {
  const auto& code = page.req.param("protocole");
  // Tested first so that exercices_by_protocole receives only codes the model knows.
  if (!models::DossierOrthoptie::is_protocol(code)) throw http::UserError("Protocole invalide");
  return Response::json(exercices_by_protocole(code));
}

}  // namespace

// Builds each check once, then combines them into chains with `+` for the route table. The service
// and the checks are created here and shared by the requests that follow.
http::PageGroup make_group(std::shared_ptr<sql::Database> db, std::shared_ptr<const tmpl::Environment> pages,
                           std::shared_ptr<services::RedisService> redis,
                           std::shared_ptr<services::EncryptionServiceV2> field_cipher) {
  const web::Guard guard(db, redis);
  const http::RouteOptions no_superadmin = access::Guards(db).no_superadmin();
  const auto service = std::make_shared<OrthoptieService>(std::move(field_cipher), redis);
  const auto required = orthoptiste_required();
  // The common start of the dossier routes. Each adds its permission and then `lookup`, so the
  // order is identifier, practice and role, permission, row lock.
  const auto dossier = uuid_only() + required;
  const auto lookup = locked_dossier(redis);
  const auto json = web::Policy::json();
  // The role's (bilans, action) row: the page goes back to the dashboard; a JSON endpoint answers 403 and
  // leaves the message for the next page.
  const auto may_json = [&guard](const char* action) {
    // `guard` is captured by reference, so this lambda must not outlive the function. It is called
    // only while the table below is being built.
    return guard.permission("bilans", action,
                            web::PermissionRefusal{.text = "Permissions insuffisantes", .flash = "Accès refusé. Permissions insuffisantes."});
  };
  const auto shown = guard.patient("patient_id", {"", "", web::kPatientNotYours, "main.dashboard", 404});

  web::Group<Deps> group("orthoptie", db, pages, Deps{redis, service}, json);
  // `lookup` stays last in its chains: a request refused for its role or permission then never
  // holds a dossier's row lock. The first row is the one HTML page, hence its redirect policy
  // where the group's default is JSON.
  group.routes({
      {"/patient/<int:patient_id>/suivi", "patient_suivi", http::GET, patient_suivi, required + guard.permission("bilans", "read", "", kDashboard) + shown,
       {.failure = "Erreur lors de l'affichage du suivi orthoptique."}, web::Policy::redirect("main.dashboard"), false,
       no_superadmin},
      {"/api/dossier/create", "api_create_dossier", http::POST, api_create_dossier, required + may_json("create"),
       {.failure = "Erreur lors de la création du dossier."}, json, false, no_superadmin},
      {"/api/dossier/<dossier_id>/save", "api_save_dossier", http::POST, api_save_dossier,
       dossier + may_json("update") + lookup, {.failure = "Erreur lors de l'enregistrement du dossier."}, json, false,
       no_superadmin},
      {"/api/dossier/<dossier_id>/add-seance", "api_add_seance", http::POST, api_add_seance,
       dossier + may_json("update") + lookup, {.failure = "Erreur lors de l'ajout de la séance."}, json, false,
       no_superadmin},
      {"/api/dossier/<dossier_id>/add-objectif", "api_add_objectif", http::POST, api_add_objectif,
       dossier + may_json("update") + lookup, {.failure = "Erreur lors de l'ajout de l'objectif."}, json, false,
       no_superadmin},
      {"/api/dossier/<dossier_id>/archive", "api_archive_dossier", http::POST, api_archive_dossier,
       dossier + may_json("delete") + lookup, {.failure = "Erreur lors de l'archivage du dossier."}, json, false,
       no_superadmin},
      {"/api/dossier/<dossier_id>/update-type", "api_update_dossier_type", http::POST, api_update_dossier_type,
       dossier + may_json("update") + lookup, {.failure = "Erreur lors du changement de protocole."}, json, false,
       no_superadmin},
      {"/api/dossier/<dossier_id>/delete", "api_delete_dossier", http::DELETE, api_delete_dossier,
       dossier + may_json("delete") + lookup, {.failure = "Erreur lors de la suppression du dossier."}, json, false,
       no_superadmin},
      {"/api/protocoles", "api_get_protocoles", http::GET, api_get_protocoles},
      {"/api/exercices", "api_get_exercices", http::GET, api_get_exercices},
      {"/api/exercices/<protocole>", "api_get_exercices_by_protocole", http::GET, api_get_exercices_by_protocole},
  });
  return group.build();
}

}  // namespace qn::orthoptie

namespace qn::modules {

// The prefix is put before each path of the table: `/api/dossier/create` is served at
// `/patients/api/dossier/create`. The encrypted column is declared by table and column name, so
// renaming it in the model requires the same change here.
Module orthoptie() {
  return {.name = "orthoptie",
          .group = page_group<&orthoptie::make_group>(),
          .prefix = "/patients",
          .tables = models::dossier_orthoptie_tables,
          .encrypted_columns = {{"dossiers_orthoptie", "_data_encrypted"}}};
}

}  // namespace qn::modules
