/*
 * Serves the patient pages (list, creation, record, editing, archiving, restoring, deletion) and a
 * JSON search. routes() binds each handler to a copy of the services; a handler checks rights,
 * loads its patient under the practice and sharing rules where it needs one, and answers with
 * HTML, JSON or a flashed message and a redirect. The form pages validate the post, build a
 * transfer object and hand it to the patient service; a failure they catch is flashed and the form
 * rendered again. Handlers that render give their database session back first, through release().
 */
#include "app/patients/pages.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <map>
#include <variant>

#include <nlohmann/json.hpp>

#include "app/auth_user.hpp"
#include "app/models/patient.hpp"
#include "app/models/roles.hpp"
#include "app/models/user.hpp"
#include "app/patients/forms.hpp"
#include "app/patients/list_page.hpp"
#include "app/services/audit_service.hpp"
#include "app/services/data_sharing_service.hpp"
#include "app/schemas/patient.hpp"
#include "app/services/patient_service.hpp"
#include "app/services/patient_timeline.hpp"
#include "app/services/redis_service.hpp"
#include "app/utils/access.hpp"
#include "app/utils/dates.hpp"
#include "app/utils/format.hpp"
#include "app/utils/templating.hpp"
#include "framework/forms/web.hpp"
#include "framework/http/headers.hpp"
#include "framework/http/request.hpp"
#include "framework/http/response.hpp"
#include "framework/log/logging.hpp"
#include "framework/session/web.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/errors.hpp"
#include "framework/sql/schema.hpp"
#include "framework/template/environment.hpp"
#include "framework/text/ascii.hpp"
#include "framework/text/utf8.hpp"

namespace qn::patients {

namespace {

using http::Request;
using http::Response;
using Json = nlohmann::ordered_json;
using services::data_sharing::Viewer;

// Goes both to the service's query and to CachedPagination, which have to agree for the page
// numbers to match the rows.
constexpr int kPageSize = 20;
// Redirect targets carry a /patients prefix that the paths in routes() leave out: the list is
// "/patients" there and "/patients/patients" here.
constexpr const char* kListUrl = "/patients/patients";
constexpr const char* kDashboardUrl = "/dashboard";
// Besides being shown, this text is compared with HttpError::message to tell a sharing refusal
// from the other 403, so the throw and the comparisons must keep using the same constant.
constexpr const char* kRefusedPatient = "Accès refusé. Ce patient ne vous appartient pas.";

std::string patient_url(std::int64_t id) { return "/patients/patient/" + std::to_string(id); }

Response flash_redirect(Request& req, const std::string& message, const char* category, std::string to) {
  session::flash(req, message, category);
  return Response::redirect(std::move(to));
}

// A whole number of the query string, or the fallback when it is absent or not one.
int int_arg(const Request& req, std::string_view name, int fallback) {
  const std::string v = req.args().get(name);
  int out = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  // The number has to fill the whole text: "12" gives 12, while "12a" stops before the end and
  // gives the fallback, as do an empty text, a leading plus sign and a value too large for int.
  // "-3" is accepted, so callers bound the result themselves.
  if (ec != std::errc() || end != v.data() + v.size() || v.empty()) return fallback;
  return out;
}

// An absent date gives an empty text, not null. This form fills the date fields of the edit form;
// the French one below is for display.
std::string day_text(const std::optional<sql::Timestamp>& t) { return t ? utils::iso_date(utils::day_of(*t)) : ""; }
std::string french_day(const std::optional<sql::Timestamp>& t) { return t ? utils::french_date(*t) : ""; }

const models::User& user_of(Request& req) { return access::current(req).user; }

// Gives the connection back before the page is rendered: the page shell's globals take one of their
// own, and a request holding two at once can starve the pool under load.
void release(sql::Session& s) { sql::Session done = std::move(s); }

// Refused rights end the page before anything is loaded: the dashboard with the message.
std::optional<Response> refuse_without(Request& req, sql::Session& s, const char* action) {
  // No value means the handler may go on; a value is the finished answer, which the handler
  // returns at once.
  if (access::check_permission(req, s, "patients", action)) return std::nullopt;
  return Response::redirect(kDashboardUrl);
}

// Tests the role of the signed-in user and needs no session, so the two delete handlers call it
// before they take a connection.
std::optional<Response> refuse_unless_practitioner(Request& req) {
  const auto& u = user_of(req);
  if (u.is_admin() || u.is_orthoptiste()) return std::nullopt;
  return flash_redirect(req, "Accès refusé.", "error", kDashboardUrl);
}

// The sharing check behind each handler that works on one existing patient: page_patient() and
// destructive_target() call it, and delete_patient_data() does so directly. It weighs the
// patient's practice and creator against the viewer.
bool may_open(sql::Session& s, const PageServices& sv, Request& req, const models::Patient& p) {
  return services::data_sharing::can_access_resource(s, sv.redis.get(), Viewer::of(req), "Patient", p.cabinet_id,
                                                     p.created_by, "patients");
}

Json opt_json(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// The patient as the pages show it (the plain columns always hold the values their companions encipher).
Json patient_json(const models::Patient& p) {
  // The age and the minor flag are taken from the transfer object, which is given the local day to
  // reckon from.
  const auto detail = schemas::PatientDetailDTO::from_model(p, utils::local_today(), true);
  const auto contact = schemas::PatientContactDTO::from_model(p);
  // The keys are read by the templates and, through fill_form(), matched with the form's field
  // names. Renaming one here leaves the edit field of the old name unfilled.
  Json out{{"id", p.id},
           {"nom", p.nom},
           {"prenom", p.prenom},
           {"full_name", p.prenom + " " + p.nom},
           {"date_naissance", day_text(p.date_naissance)},
           {"date_naissance_fr", french_day(p.date_naissance)},
           {"age", detail.age ? Json(*detail.age) : Json(nullptr)},
           {"is_minor", detail.is_minor},
           {"sexe", p.sexe},
           {"is_active", p.is_active},
           {"adresse_formatted", opt_json(contact.address_formatted())},
           {"date_prescription", day_text(p.date_prescription)},
           {"date_prescription_fr", french_day(p.date_prescription)}};
  // Pointers to the members spare a copy of each text; they are only good during this call.
  const std::pair<const char*, const std::optional<std::string>*> texts[] = {
      {"adresse", &p.adresse},
      {"code_postal", &p.code_postal},
      {"ville", &p.ville},
      {"telephone", &p.telephone},
      {"email", &p.email},
      {"numero_securite_sociale", &p.numero_securite_sociale},
      {"mutuelle", &p.mutuelle},
      {"numero_mutuelle", &p.numero_mutuelle},
      {"medecin_traitant", &p.medecin_traitant},
      {"antecedents_medicaux", &p.antecedents_medicaux},
      {"antecedents_familiaux", &p.antecedents_familiaux},
      {"traitements_en_cours", &p.traitements_en_cours},
      {"allergies", &p.allergies},
      {"motif_consultation", &p.motif_consultation},
      {"medecin_prescripteur", &p.medecin_prescripteur},
      {"contact_urgence_nom", &p.contact_urgence_nom},
      {"contact_urgence_telephone", &p.contact_urgence_telephone},
      {"contact_urgence_relation", &p.contact_urgence_relation},
      {"notes_internes", &p.notes_internes}};
  // An absent text is written as null and not left out, so that fill_form() finds the key and sets
  // the field to an empty text.
  for (const auto& [name, value] : texts) out[name] = opt_json(*value);
  return out;
}

void fill_form(forms::Form& form, const Json& patient) {
  for (const auto& f : form.fields()) {
    // The button has no stored value, and a field without a key in the record keeps what it holds.
    if (f.name == "submit" || !patient.contains(f.name)) continue;
    const auto& v = patient[f.name];
    // Null becomes an empty text and a string goes in as it is. Other values use their JSON text,
    // so a number 42 fills the field with "42"; calling dump() on a string would add quotation
    // marks.
    form.fill(f.name, v.is_null() ? std::string() : v.is_string() ? v.get<std::string>() : v.dump());
  }
}

// For creation an empty field counts as not given. update_dto() does not use this, since there an
// emptied field has to stay distinct from an absent one.
std::optional<std::string> opt_text(const forms::Form& form, const char* name) {
  const std::string& v = form.value(name);
  if (v.empty()) return std::nullopt;
  return v;
}

schemas::PatientCreateDTO create_dto(const forms::Form& form, const models::User& user, bool full) {
  schemas::PatientCreateDTO dto;
  dto.nom = form.value("nom");
  dto.prenom = form.value("prenom");
  // The transfer object needs a date here, so an unreadable one would become a default Timestamp.
  // Call this with a validated form only.
  dto.date_naissance = parse_day(form.value("date_naissance")).value_or(sql::Timestamp{});
  dto.sexe = form.value("sexe");
  // Practice and creator come from the signed-in user, not from the post; may_open() later decides
  // access by the same two values.
  dto.cabinet_id = user.cabinet_id;
  dto.created_by = user.id;
  dto.telephone = opt_text(form, "telephone");
  dto.email = opt_text(form, "email");
  dto.motif_consultation = opt_text(form, "motif_consultation");
  // Quick creation ends here. The fields below belong to the full form, and in the quick case they
  // stay absent without the form being asked for them.
  if (!full) return dto;
  dto.adresse = opt_text(form, "adresse");
  dto.code_postal = opt_text(form, "code_postal");
  dto.ville = opt_text(form, "ville");
  dto.numero_securite_sociale = opt_text(form, "numero_securite_sociale");
  dto.mutuelle = opt_text(form, "mutuelle");
  dto.numero_mutuelle = opt_text(form, "numero_mutuelle");
  dto.medecin_traitant = opt_text(form, "medecin_traitant");
  dto.antecedents_medicaux = opt_text(form, "antecedents_medicaux");
  dto.antecedents_familiaux = opt_text(form, "antecedents_familiaux");
  dto.traitements_en_cours = opt_text(form, "traitements_en_cours");
  dto.allergies = opt_text(form, "allergies");
  dto.medecin_prescripteur = opt_text(form, "medecin_prescripteur");
  dto.date_prescription = parse_day(form.value("date_prescription"));
  dto.contact_urgence_nom = opt_text(form, "contact_urgence_nom");
  dto.contact_urgence_telephone = opt_text(form, "contact_urgence_telephone");
  dto.contact_urgence_relation = opt_text(form, "contact_urgence_relation");
  return dto;
}

// The fields the form sent: an emptied text clears its column, an emptied date is absent and keeps the
// stored date, and a field the post did not carry at all leaves its column alone.
schemas::PatientUpdateDTO update_dto(const forms::Form& form) {
  schemas::PatientUpdateDTO dto;
  const auto text = [&form](const char* name) -> std::optional<std::string> {
    const auto& f = form.field(name);
    // Presence decides, not emptiness. A posted but empty "telephone" gives an empty text, which
    // clears the column; a post without "telephone" gives no value, which leaves it alone. The
    // value alone would not do, as edit_patient() fills the form from the record before the post
    // is read.
    if (!f.present) return std::nullopt;
    return f.value;
  };
  dto.nom = text("nom");
  dto.prenom = text("prenom");
  dto.date_naissance = parse_day(form.value("date_naissance"));
  dto.sexe = text("sexe");
  dto.adresse = text("adresse");
  dto.code_postal = text("code_postal");
  dto.ville = text("ville");
  dto.telephone = text("telephone");
  dto.email = text("email");
  dto.numero_securite_sociale = text("numero_securite_sociale");
  dto.mutuelle = text("mutuelle");
  dto.numero_mutuelle = text("numero_mutuelle");
  dto.medecin_traitant = text("medecin_traitant");
  dto.antecedents_medicaux = text("antecedents_medicaux");
  dto.antecedents_familiaux = text("antecedents_familiaux");
  dto.traitements_en_cours = text("traitements_en_cours");
  dto.allergies = text("allergies");
  dto.motif_consultation = text("motif_consultation");
  dto.medecin_prescripteur = text("medecin_prescripteur");
  // Assigned only when a day could be read, so an emptied field never hands the transfer object an
  // empty date and the stored one is kept.
  if (auto day = parse_day(form.value("date_prescription"))) dto.date_prescription = day;
  dto.contact_urgence_nom = text("contact_urgence_nom");
  dto.contact_urgence_telephone = text("contact_urgence_telephone");
  dto.contact_urgence_relation = text("contact_urgence_relation");
  dto.notes_internes = text("notes_internes");
  return dto;
}

// The patient of the page: in the user's practice and open to the user under the sharing grants; else
// the list with the message.
std::variant<models::Patient, Response> page_patient(Request& req, sql::Session& s, const PageServices& sv) {
  auto patient = sv.patients->get_model_by_id(s, req.param_int("id"), user_of(req).cabinet_id);
  if (!patient) return flash_redirect(req, "Patient introuvable.", "error", kListUrl);
  if (!may_open(s, sv, req, *patient)) return flash_redirect(req, kRefusedPatient, "error", kListUrl);
  // Moved into the variant, so the caller owns the record. Callers test for the Response first and
  // take the patient only when there is none.
  return std::move(*patient);
}

services::PatientActor actor(Request& req) { return {user_of(req).id, access::request_context(req)}; }

// Row counts for the messages and the audit entries. count_records() fills them by SELECT before
// the service deletes; remove_records() fills them from the row counts of its own DELETE
// statements.
struct Removed {
  std::int64_t bilans = 0;
  std::int64_t seances = 0;
};
// The patient's assessments and rehabilitation sessions in the practice, as the service removes them.
Removed count_records(sql::Session& s, std::int64_t patient_id, std::int64_t cabinet_id) {
  // Both conditions matter: the practice keeps rows of another one out of the count even if they
  // carry the same patient id.
  const sql::Params p{{"patient_id", patient_id}, {"cabinet_id", cabinet_id}};
  Removed r;
  // COUNT(*) returns one row even when nothing matches, so the result is dereferenced without a
  // test.
  r.bilans = s.scalar("SELECT COUNT(*) FROM bilans WHERE patient_id = :patient_id AND cabinet_id = :cabinet_id", p)
                 ->as_int();
  r.seances = s.scalar("SELECT COUNT(*) FROM seances_reeducation WHERE patient_id = :patient_id AND "
                       "cabinet_id = :cabinet_id",
                       p)
                  ->as_int();
  return r;
}
// Does not commit. The caller does so after both statements, which lets its rollback undo the
// first when the second fails.
Removed remove_records(sql::Session& s, std::int64_t patient_id, std::int64_t cabinet_id) {
  const sql::Params p{{"patient_id", patient_id}, {"cabinet_id", cabinet_id}};
  Removed r;
  r.bilans = s.execute("DELETE FROM bilans WHERE patient_id = :patient_id AND cabinet_id = :cabinet_id", p);
  r.seances = s.execute("DELETE FROM seances_reeducation WHERE patient_id = :patient_id AND cabinet_id = :cabinet_id", p);
  return r;
}

// A refusal of the database as the user reads it; its own text goes to the log.
std::string refusal_text(const std::exception& e) {
  // A cast to the wrong type gives null, so each case falls through to the next. Linked records
  // get their own sentence, a service error speaks for itself, and the rest, other database errors
  // included, ends in the general sentence that shows the user no internal text.
  if (const auto* db = dynamic_cast<const sql::DatabaseError*>(&e);
      db && db->kind == sql::ErrorKind::foreign_key_violation)
    return "des enregistrements liés (facturation, documents, rendez-vous, fichiers...) existent encore.";
  if (const auto* service_error = dynamic_cast<const services::PatientServiceError*>(&e)) return service_error->what();
  return "l'opération n'a pas pu être enregistrée.";
}

// What a refused fetch tells the user: the sharing refusal as such, else a missing or foreign patient.
std::string fetch_refusal_text(const http::HttpError& e) {
  // Matched by text because the status cannot tell: a sharing refusal and a patient of another
  // practice are both 403. The second ends as "Accès refusé.".
  if (e.message == kRefusedPatient) return kRefusedPatient;
  return e.status == 404 ? "Patient introuvable." : "Accès refusé.";
}

// The destructive actions' fetch: the patient of the practice (404 / 403 with a security event) that
// the user may open under the sharing grants.
models::Patient destructive_target(Request& req, sql::Session& s, const PageServices& sv) {
  auto patient = access::get_or_404_cabinet<models::Patient>(req, s, req.param_int("id"));
  // Thrown and not returned as in page_patient(), so that the handlers treat it in the same catch,
  // with the same rollback, as a refusal from the fetch above.
  if (!may_open(s, sv, req, patient)) throw http::HttpError(403, kRefusedPatient);
  return patient;
}

Response patients_list(Request& req, const PageServices& sv) {
  auto s = sv.db->session();
  if (auto refused = refuse_without(req, s, "read")) return std::move(*refused);
  const auto& user = user_of(req);
  const int page = int_arg(req, "page", 1);
  const std::string q = req.args().get("q");
  // Without a status the list shows "active". Any other value, known or not, makes the flag passed
  // to the service false.
  const std::string status = req.args().get("status", "active");
  const Viewer viewer = Viewer::of(req);
  std::vector<std::int64_t> visible_creators;
  const bool filtered = services::data_sharing::should_filter_by_practitioner(viewer);
  // Starting at 0, substr() cuts a long header at 50 characters and also accepts a shorter or
  // empty one.
  QN_LOG_INFO("Liste patients {} ua={} filtre_praticien={}", req.path, req.headers.get("User-Agent").substr(0, 50),
              filtered);
  Json patients = Json::object();
  try {
    // Only a filtered viewer needs this lookup; for the others the list stays empty. It sits
    // inside the try so that its failure, too, ends in the empty list with a message.
    if (filtered)
      visible_creators = services::data_sharing::get_accessible_user_ids(s, sv.redis.get(), viewer, "patients");
    auto result = sv.patients->list(s, viewer, user.cabinet_id, q, status == "active", page, kPageSize, visible_creators);
    std::vector<Json> items;
    items.reserve(result.items.size());
    for (const auto& row : result.items) items.push_back(row.to_dict());
    // int_arg() lets 0 and negative numbers through, so page=0 and page=-3 are both reported as
    // page 1. Each row is a mapping by now and gains its `display` block here.
    patients = CachedPagination(items, std::max(page, 1), kPageSize, result.total).to_json();
  } catch (const std::exception& e) {
    QN_LOG_ERROR("Erreur liste patients: {}", e.what());
    session::flash(req, "Une erreur est survenue lors du chargement de la liste.", "error");
    // The page is still rendered after a failure, with the keys of an empty result, so the user
    // sees the message above a list without entries.
    patients = Json{{"items", Json::array()}, {"total", 0}, {"pages", 0}};
  }
  forms::Form form = patient_search_form();
  form.fill("q", q);
  // Nothing below may use the session. The same holds after each release() in the other handlers,
  // so queries and audit entries come before it.
  release(s);
  // status_param and q_param are encoded for links, while current_status and search_query keep the
  // raw text for display. q_param brings its own "&q=" and is empty without a search, so a link
  // can append it as it is.
  return Response::html(utils::render_page(
      *sv.pages, req, "patients/patients_list.html",
      {{"title", "Patients"},
       {"patients", patients},
       {"form", form.to_json()},
       {"search_query", q},
       {"current_status", status},
       {"status_param", http::url_encode(status)},
       {"q_param", q.empty() ? std::string() : "&q=" + http::url_encode(q)},
       {"paiements_en_attente", Json::object()}}));
}

Response create_patient(Request& req, const PageServices& sv) {
  auto s = sv.db->session();
  if (auto refused = refuse_without(req, s, "create")) return std::move(*refused);
  forms::Form form = patient_form();
  // False for a plain GET as well as for a post that fails validation; both go on to the rendering
  // below, the second with the form as it was posted.
  if (forms::validate_on_submit(form, req)) {
    const auto& user = user_of(req);
    try {
      auto patient = sv.patients->create(s, create_dto(form, user, true), actor(req), user.cabinet_id);
      // A successful post ends in a redirect, so reloading the next page does not send the
      // creation again.
      return flash_redirect(req, "Patient " + patient.prenom + " " + patient.nom + " créé avec succès.", "success",
                            patient_url(patient.id));
    } catch (const services::PatientDuplicateError& e) {
      // Caught ahead of the general service error: the duplicate's message is shown as it stands,
      // other service errors get a prefix.
      session::flash(req, e.what(), "error");
    } catch (const services::PatientServiceError& e) {
      session::flash(req, std::string("Erreur service: ") + e.what(), "error");
    } catch (const std::exception& e) {
      // The details go to the log only; the user gets a neutral sentence and keeps the form.
      QN_LOG_ERROR("Erreur création patient: {}", e.what());
      session::flash(req, "Une erreur inattendue est survenue.", "error");
    }
  }
  release(s);
  return Response::html(utils::render_page(*sv.pages, req, "patients/create_patient.html",
                                           {{"title", "Créer un patient"}, {"form", form.to_json()}}));
}

Response quick_create_patient(Request& req, const PageServices& sv) {
  auto s = sv.db->session();
  if (auto refused = refuse_without(req, s, "create")) return std::move(*refused);
  forms::Form form = patient_quick_form();
  if (forms::validate_on_submit(form, req)) {
    const auto& user = user_of(req);
    try {
      // false limits the transfer object to identity, contact and reason for the visit.
      auto patient = sv.patients->create(s, create_dto(form, user, false), actor(req), user.cabinet_id);
      // Goes to the edit page, not to the record as create_patient() does, so the remaining fields
      // can be completed straight away.
      return flash_redirect(req, "Patient " + patient.prenom + " " + patient.nom + " créé avec succès.", "success",
                            patient_url(patient.id) + "/edit");
    } catch (const services::PatientServiceError& e) {
      session::flash(req, e.what(), "error");
    }
  }
  release(s);
  return Response::html(utils::render_page(*sv.pages, req, "patients/quick_create_patient.html",
                                           {{"title", "Création rapide"}, {"form", form.to_json()}}));
}

Response view_patient(Request& req, const PageServices& sv) {
  auto s = sv.db->session();
  if (auto refused = refuse_without(req, s, "read")) return std::move(*refused);
  // Covers everything up to and including the rendering: if one part of the page cannot be loaded,
  // the user returns to the list with a message.
  try {
    auto found = page_patient(req, s, sv);
    if (auto* answer = std::get_if<Response>(&found)) return std::move(*answer);
    // Refers into `found`, which therefore has to stay alive and unmoved until the page is
    // rendered.
    const auto& patient = std::get<models::Patient>(found);
    const auto& user = user_of(req);
    // An archived patient can still be opened; only the warning sets the page apart.
    if (!patient.is_active) session::flash(req, "Ce patient a été archivé.", "warning");
    auto data = services::patient_timeline::load(s, sv.redis.get(), Viewer::of(req), patient.id, user.cabinet_id);
    // Reached only once the patient is found and open to the user, so refused attempts leave no
    // "view" entry from here. It needs the session and so comes before release().
    services::audit::log_patient_access(s, user.id, patient.id, "view", access::request_context(req));

    Json praticiens = Json::array();
    // Active staff of the practice in one of three roles, for the page's choice of practitioner.
    // Parameters are bound by name, so their order here need not follow the SQL. Sorting is by
    // last name although the text shown starts with the first.
    for (const auto& r : s.query("SELECT u.id, u.first_name, u.last_name FROM users u JOIN roles r ON r.id = u.role_id "
                                 "WHERE u.cabinet_id = :cabinet_id AND u.is_active = :active AND r.name IN "
                                 "(:rp, :ro, :ra) ORDER BY u.last_name, u.first_name",
                                 {{"cabinet_id", user.cabinet_id},
                                  {"active", true},
                                  {"ra", models::roles::kAdmin},
                                  {"rp", models::roles::kPraticien},
                                  {"ro", models::roles::kOrthoptiste}}))
      praticiens.push_back({{"id", r.get<std::int64_t>("id")},
                            {"full_name", r.get<std::string>("first_name") + " " + r.get<std::string>("last_name")}});
    // Stays an empty array when the table is not registered. Querying it regardless could fail
    // and, through the catch below, cost the user the whole page.
    Json prestations = Json::array();
    // Bookable services come with the scheduling module's table.
    if (sql::TableRegistry::instance().find("prestations"))
      for (const auto& r : s.query("SELECT id, nom FROM prestations WHERE cabinet_id = :cabinet_id AND is_active = "
                                   ":active ORDER BY nom",
                                   {{"cabinet_id", user.cabinet_id}, {"active", true}}))
        prestations.push_back({{"id", r.get<std::int64_t>("id")}, {"nom", r.get<std::string>("nom")}});

    Json page = patient_json(patient);
    // The same test as refuse_unless_practitioner(), so the page offers deletion to those the
    // delete handlers let in. It is a display flag; the handlers check again themselves.
    const bool can_delete = user.is_admin() || user.is_orthoptiste();
    const std::string title = "Patient - " + patient.prenom + " " + patient.nom;
    release(s);
    return Response::html(utils::render_page(
        *sv.pages, req, "patients/view_patient.html",
        {{"title", title},
         {"patient", page},
         {"bilans", data.bilans},
         {"seances_reeducation", data.seances_reeducation},
         {"controles", data.controles},
         {"seances_comptables", data.seances_comptables},
         {"progress_data", data.progress_data},
         {"documents", data.documents},
         {"uploaded_files", data.uploaded_files},
         {"timeline_events", data.timeline_events},
         {"orthoptistes", praticiens},
         {"prestations", prestations},
         {"can_delete", can_delete}}));
  } catch (const std::exception& e) {
    // Uses the id from the URL because the loaded patient is out of scope here.
    QN_LOG_ERROR("Erreur affichage patient {}: {}", req.param("id"), e.what());
    return flash_redirect(req, "Erreur lors de l'affichage du patient.", "error", kListUrl);
  }
}

Response edit_patient(Request& req, const PageServices& sv) {
  auto s = sv.db->session();
  if (auto refused = refuse_without(req, s, "update")) return std::move(*refused);
  auto found = page_patient(req, s, sv);
  if (auto* answer = std::get_if<Response>(&found)) return std::move(*answer);
  const auto& patient = std::get<models::Patient>(found);
  const Json page = patient_json(patient);
  forms::Form form = patient_form();
  // Filled before the post is looked at, so a GET shows the stored values. update_dto() later
  // tells posted fields from these by their `present` flag.
  fill_form(form, page);
  form.fill("date_naissance", day_text(patient.date_naissance));
  form.fill("date_prescription", day_text(patient.date_prescription));
  // Asked separately from validation: validate_on_submit() is also false on a GET, which must not
  // run into the error branch.
  if (forms::is_submitted(req)) {
    if (!forms::validate_on_submit(form, req)) {
      // One field can have several messages; each is logged and flashed on its own under the
      // field's name.
      for (const auto& [field, messages] : form.errors())
        for (const auto& message : messages) {
          QN_LOG_INFO("Formulaire patient invalide: {}: {}", field, message);
          session::flash(req, "Erreur " + field + ": " + message, "error");
        }
    } else {
      const auto& user = user_of(req);
      try {
        auto changed = sv.patients->update(s, patient.id, update_dto(form), user.cabinet_id, actor(req));
        // The name comes from the record the service returned, so a corrected name is shown as
        // corrected; `patient` still holds the one loaded before the update.
        return flash_redirect(req, "Patient " + changed.prenom + " " + changed.nom + " modifié avec succès.", "success",
                              patient_url(patient.id));
      } catch (const services::PatientServiceError& e) {
        session::flash(req, e.what(), "error");
      } catch (const std::exception& e) {
        QN_LOG_ERROR("Erreur modification patient {}: {}", patient.id, e.what());
        session::flash(req, "Erreur inattendue.", "error");
      }
    }
  }
  // Reached on a GET and after a failed post. `page` still describes the record as loaded,
  // whatever the form now holds.
  release(s);
  return Response::html(utils::render_page(*sv.pages, req, "patients/edit_patient.html",
                                           {{"title", "Modifier le patient"}, {"form", form.to_json()}, {"patient", page}}));
}

// The service hides the records and archives in one unit of work: a refusal leaves both unchanged.
Response archive_patient(Request& req, const PageServices& sv) {
  auto s = sv.db->session();
  if (auto refused = refuse_without(req, s, "delete")) return std::move(*refused);
  const auto& user = user_of(req);
  try {
    const auto patient = destructive_target(req, s, sv);
    sv.patients->archive(s, patient.id, user.cabinet_id, actor(req));
    // Flashed only after the service has returned, so a refusal never leaves a success message
    // beside the error.
    session::flash(req, "Patient archivé avec succès.", "success");
  } catch (const services::PatientNotFoundError&) {
    // Undoes what the session may have begun before the redirect is answered; the other catch
    // blocks do the same.
    s.rollback();
    session::flash(req, "Patient introuvable.", "error");
  } catch (const http::HttpError& e) {
    s.rollback();
    // Only the sharing refusal is spelled out. A missing patient or one of another practice, also
    // thrown by destructive_target(), gets the general sentence.
    session::flash(req, e.message == kRefusedPatient ? kRefusedPatient : "Erreur lors de l'archivage.", "error");
  } catch (const std::exception& e) {
    s.rollback();
    QN_LOG_ERROR("Erreur archivage patient {}: {}", req.param("id"), e.what());
    session::flash(req, "Erreur lors de l'archivage.", "error");
  }
  return Response::redirect(kListUrl);
}

Response restore_patient(Request& req, const PageServices& sv) {
  auto s = sv.db->session();
  // Restoring asks for the "update" right, whereas archiving asks for "delete".
  if (auto refused = refuse_without(req, s, "update")) return std::move(*refused);
  const auto& user = user_of(req);
  try {
    const auto patient = destructive_target(req, s, sv);
    sv.patients->restore(s, patient.id, user.cabinet_id, actor(req));
    // Success leads to the restored record; the failures below lead back to the list.
    return flash_redirect(req, "Patient restauré avec succès.", "success", patient_url(patient.id));
  } catch (const http::HttpError& e) {
    s.rollback();
    // The sharing refusal is a full sentence and goes without a prefix; a 404 reads "Erreur:
    // Patient introuvable.".
    session::flash(req, e.message == kRefusedPatient ? fetch_refusal_text(e) : "Erreur: " + fetch_refusal_text(e), "error");
  } catch (const std::exception& e) {
    s.rollback();
    QN_LOG_ERROR("Erreur restauration patient {}: {}", req.param("id"), e.what());
    session::flash(req, "Erreur: " + refusal_text(e), "error");
  }
  return Response::redirect(kListUrl);
}

Response delete_patient(Request& req, const PageServices& sv) {
  if (auto refused = refuse_unless_practitioner(req)) return std::move(*refused);
  auto s = sv.db->session();
  const auto& user = user_of(req);
  try {
    const auto patient = destructive_target(req, s, sv);
    // Name and counts are collected before the deletion: the counting queries would find nothing
    // afterwards, and both the audit entry and the message need the numbers.
    const std::string name = patient.prenom + " " + patient.nom;
    const auto removed = count_records(s, patient.id, user.cabinet_id);
    sv.patients->delete_patient(s, patient.id, user.cabinet_id, actor(req));
    // Written after the service call, so a deletion that throws is not recorded as done. The text
    // carries name and counts because the record can no longer be looked up.
    services::audit::log_action(s, user.id, "delete_patient_complete",
                                {.details = "Patient " + name + " supprimé avec " + std::to_string(removed.bilans) +
                                            " bilans et " + std::to_string(removed.seances) + " séances"},
                                access::request_context(req));
    session::flash(req, "Patient " + name + " supprimé définitivement (" + std::to_string(removed.bilans) + " bilans, " +
                            std::to_string(removed.seances) + " séances).",
                   "success");
  } catch (const http::HttpError& e) {
    s.rollback();
    // Same rule as in restore_patient(), with the prefix for a deletion.
    session::flash(req, e.message == kRefusedPatient ? fetch_refusal_text(e) : "Erreur suppression: " + fetch_refusal_text(e),
                   "error");
  } catch (const std::exception& e) {
    s.rollback();
    QN_LOG_ERROR("Erreur suppression patient {}: {}", req.param("id"), e.what());
    session::flash(req, "Erreur suppression: " + refusal_text(e), "error");
  }
  return Response::redirect(kListUrl);
}

Response delete_patient_data(Request& req, const PageServices& sv) {
  if (auto refused = refuse_unless_practitioner(req)) return std::move(*refused);
  auto s = sv.db->session();
  const auto& user = user_of(req);
  // A missing patient answers 404, another practice's 403 (with its security event).
  const auto patient = access::get_or_404_cabinet<models::Patient>(req, s, req.param_int("id"));
  // Stands outside the try like the fetch above it: nothing has been changed yet, so there is
  // nothing to roll back.
  if (!may_open(s, sv, req, patient)) return flash_redirect(req, kRefusedPatient, "error", kListUrl);
  try {
    const auto removed = remove_records(s, patient.id, user.cabinet_id);
    // Makes both deletions final together. The audit entry and the message come after it and so
    // report rows that are really gone; a rollback from here on no longer brings them back.
    s.commit();
    services::audit::log_action(s, user.id, "delete_patient_data",
                                {.details = "Suppression data " + std::to_string(patient.id) + ": " +
                                            std::to_string(removed.bilans) + " bilans, " +
                                            std::to_string(removed.seances) + " séances"},
                                access::request_context(req));
    // The counts are those of the DELETE statements, so a patient without records gives "0 bilans,
    // 0 séances" and still counts as a success.
    session::flash(req, "Données supprimées (" + std::to_string(removed.bilans) + " bilans, " +
                            std::to_string(removed.seances) + " séances).",
                   "success");
  } catch (const std::exception& e) {
    s.rollback();
    QN_LOG_ERROR("Erreur suppression des données du patient {}: {}", patient.id, e.what());
    session::flash(req, "Erreur suppression: " + refusal_text(e), "error");
  }
  // The patient's own record was not deleted, so success and failure both return to its page.
  return Response::redirect(patient_url(patient.id));
}

Response api_search_patients(Request& req, const PageServices& sv) {
  auto s = sv.db->session();
  const auto& user = user_of(req);
  // Answers a JSON error where the pages redirect, since the caller expects data and not the
  // dashboard.
  if (!user.has_permission(s, "patients", "read")) return Response::json_error("Permissions insuffisantes", 403);
  // Blanks are stripped before the length test, so that a search made of spaces counts as empty.
  const std::string q = text::strip_blanks(req.args().get("q"));
  // Keeps the limit within 1 to 50: limit=500 gives 50, limit=0 gives 1, and a missing or
  // unreadable limit gives 10.
  const int limit = std::clamp(int_arg(req, "limit", 10), 1, 50);
  // Counts characters and not bytes: "é" takes two bytes in UTF-8 but is one character and so too
  // short. The answer is an empty list, not an error, and the database is not searched.
  if (text::utf8_length(q) < 2) return Response::json(Json{{"patients", Json::array()}});
  Json rows = Json::array();
  for (auto& row : sv.patients->search(s, Viewer::of(req), user.cabinet_id, q, limit)) rows.push_back(std::move(row));
  return Response::json(Json{{"patients", rows}});
}

}  // namespace

std::vector<http::RouteSpec> routes(const PageServices& sv) {
  const auto in = access::signed_in();
  // Both lambdas capture the services by value, because the handlers are called long after
  // routes() has returned and its reference may be gone. What the copied pointers refer to still
  // has to outlive the routes.
  auto bind = [sv](Response (*page)(Request&, const PageServices&)) {
    return [sv, page](Request& req) { return page(req, sv); };
  };
  // Archiving, restoring and both deletions accept POST only, so following a link cannot set them
  // off. The name "id" in the paths is the one the handlers read with param_int("id").
  return {
      {"/patients", "patients_list", http::GET, bind(patients_list), in},
      {"/patient/create", "create_patient", http::GET | http::POST, bind(create_patient), in},
      {"/patient/quick-create", "quick_create_patient", http::GET | http::POST, bind(quick_create_patient), in},
      {"/patient/<int:id>", "view_patient", http::GET, bind(view_patient), in},
      {"/patient/<int:id>/edit", "edit_patient", http::GET | http::POST, bind(edit_patient), in},
      {"/patient/<int:id>/archive", "archive_patient", http::POST, bind(archive_patient), in},
      {"/patient/<int:id>/restore", "restore_patient", http::POST, bind(restore_patient), in},
      {"/patient/<int:id>/delete", "delete_patient", http::POST, bind(delete_patient), in},
      {"/patient/<int:id>/delete-data", "delete_patient_data", http::POST, bind(delete_patient_data), in},
      {"/api/patients/search", "api_search_patients", http::GET, bind(api_search_patients), in},
  };
}

}  // namespace qn::patients
