// The `patients` page group: the list with its search and archived patients, the patient page with its
// timeline, the creation and edit forms, archive, restore, delete, delete-data, and the JSON lookup.
// Every change goes through the patient service; the record guard keeps each route to the patients of
// the user's practice that the sharing grants open to the user.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "app/web/submit.hpp"
#include "app/models/patient.hpp"
#include "app/models/patient_file.hpp"
#include "app/models/reeducation.hpp"
#include "app/models/portail_patient.hpp"
#include "app/models/user.hpp"
#include "app/module.hpp"
#include "app/patients/account_link.hpp"
#include "app/patients/external_edit_writer.hpp"
#include "app/patients/forms.hpp"
#include "app/patients/list_page.hpp"
#include "app/services/records/patient_dto.hpp"
#include "app/services/audit_service.hpp"
#include "app/services/data_sharing_service.hpp"
#include "app/services/records/patient_service.hpp"
#include "app/services/redis_service.hpp"
#include "app/patients/patient_timeline.hpp"
#include "app/utils/access.hpp"
#include "app/utils/dates.hpp"
#include "app/utils/format.hpp"
#include "app/web/page.hpp"
#include "config/config.hpp"
#include "framework/forms/web.hpp"
#include "framework/http/headers.hpp"
#include "framework/http/web_app.hpp"
#include "framework/log/logging.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/schema.hpp"
#include "framework/template/environment.hpp"
#include "framework/text/ascii.hpp"
#include "framework/text/utf8.hpp"

namespace qn::patients {

namespace {

using http::Response;
using Json = nlohmann::ordered_json;
using models::Patient;

// make_group fills this struct by position, so a field added or moved here must be added or moved
// there too. The cache may be absent: patients_list tests `redis` before using it, and
// view_patient passes it on as a plain pointer.
struct Deps {
  std::shared_ptr<services::RedisService> redis;
  std::shared_ptr<services::PatientService> patients;
  std::shared_ptr<const tmpl::Environment> pages;  // the list's rows, drawn apart for the cache
  int list_ttl = 300;                              // lifetime of the cached rows (CACHE_TTL_PATIENTS_LIST)
  bool with_portal = true;          // the desktop edition has no patient portal
  int account_link_days = 3;        // lifetime of the account link the thank-you page offers
};
using PatientPage = web::Page<Deps>;

// One size for the service's query, the cache key and the pager; if they differed, cached rows
// would not fit the page numbers shown beside them.
constexpr int kPageSize = 20;
constexpr const char* kRefusedPatient = "Accès refusé. Ce patient ne vous appartient pas.";

// An absent date becomes an empty text, so callers pass their optional columns without testing
// them.
std::string french_day(const std::optional<sql::Timestamp>& t) { return t ? utils::french_date(*t) : ""; }

// The parameter name must match the `<int:id>` placeholder of the routes whose URLs are built from
// it.
http::UrlValues id_of(const Patient& p) { return {{"id", std::to_string(p.id)}}; }

// The patient as the pages show it (the plain columns always hold the values their companions encipher).
Json patient_json(const Patient& p) {
  // Age and minority are worked out against the local day, so they move on with the calendar
  // without any write to the patient.
  const auto detail = schemas::PatientDetailDTO::from_model(p, utils::local_today(), true);
  const auto contact = schemas::PatientContactDTO::from_model(p);
  const auto address = contact.address_formatted();
  Json out{{"id", p.id},
           {"nom", p.nom},
           {"prenom", p.prenom},
           {"full_name", p.prenom + " " + p.nom},
           {"date_naissance", utils::iso_day(p.date_naissance)},
           {"date_naissance_fr", french_day(p.date_naissance)},
           {"age", detail.age ? Json(*detail.age) : Json(nullptr)},
           {"is_minor", detail.is_minor},
           {"sexe", p.sexe},
           {"is_active", p.is_active},
           {"adresse_formatted", address ? Json(*address) : Json(nullptr)},
           {"date_prescription", utils::iso_day(p.date_prescription)},
           {"date_prescription_fr", french_day(p.date_prescription)}};
  add_texts(out, p);
  return out;
}

// The list: a failure to load shows the page empty with the message rather than an error page. The
// active list's pages without a search text keep their rows, drawn, in the patient-list cache family per
// viewer (so every patient change and sharing change drops them); a cached page is written into the
// answer as it was stored. Archived rows carry the session's form token and are drawn each time.
Response patients_list(PatientPage& page) {
  const auto& user = page.user();
  // The number comes from the URL and may be zero or negative. The cache key and the pager raise
  // it to 1, so `page=-3` shares the cached rows of page 1, while the service receives it as it
  // came.
  const int number = page.int_arg("page", 1);
  const std::string q = page.req.args().get("q");
  // Only the exact text "active" asks for the active patients; any other value passes false to the
  // service and also keeps the request away from the cache.
  const std::string status = page.req.args().get("status", "active");
  const auto viewer = page.viewer();
  QN_LOG_DEBUG("Liste patients {} ua={} filtre_praticien={}", log::outside(page.req.path),
               log::outside(page.req.headers.get("User-Agent"), 50),
               services::data_sharing::should_filter_by_practitioner(viewer));
  // A set `rows_key` means this request may use the cache. A set `cached` means the drawn rows are
  // at hand, whether just read from the cache or just rendered below.
  std::optional<services::PatientsListKey> rows_key;
  std::optional<services::RedisService::PatientRows> cached;
  // The key is made of the practice, the viewer, the page and the page size. It knows neither the
  // search text nor the status, so a search or an archived list must not get this far: its rows
  // would be served later as the plain active list.
  if (q.empty() && status == "active" && page.deps.redis) {
    rows_key.emplace(user.cabinet_id, viewer.user_id);
    rows_key->page = std::max(number, 1);
    rows_key->per_page = kPageSize;
    cached = page.deps.redis->cache_patients_list_rows(*rows_key);
  }
  Json patients;
  if (cached) {
    // On a hit the service's list is not queried: the items stay empty because the rows are
    // already drawn, and the stored total alone gives the pager its figures.
    patients = utils::Pagination(rows_key->page, kPageSize, cached->total).to_json(Json::array());
  } else {
    // The try also covers drawing the rows and writing them to the cache, so a failure in either
    // shows the empty list with its message too.
    try {
      // The service limits the list to what the viewer may see; no creator filter on top, so that the
      // cached page can serve it.
      auto result =
          page.deps.patients->list(page.db(), viewer, user.cabinet_id, q, status == "active", number, kPageSize);
      std::vector<Json> items;
      items.reserve(result.items.size());
      for (const auto& row : result.items) items.push_back(row.to_dict());
      patients = CachedPagination(items, std::max(number, 1), kPageSize, result.total).to_json();
      if (rows_key) {
        // The rows are drawn with `archived` false and no search text, which is right because a
        // key exists for that one case only. `cached` is set before the write, so this first
        // viewer receives the same text that later hits will read.
        cached.emplace(services::RedisService::PatientRows{
            result.total, page.deps.pages->render("patients/_patient_rows.html",
                                                  {{"patients", patients}, {"archived", false}, {"search_query", ""}})});
        page.deps.redis->set_cache_patients_list_rows(*rows_key, *cached, page.deps.list_ttl);
      }
    } catch (const std::exception& e) {
      QN_LOG_ERROR("Erreur liste patients: {}", e.what());
      page.flash("Une erreur est survenue lors du chargement de la liste.", "error");
      patients = Json{{"items", Json::array()}, {"total", 0}, {"pages", 0}};
      // The rows may already be set when the cache write is what failed; kept, they would appear
      // next to a total of 0.
      cached.reset();
    }
  }
  forms::Form form = patient_search_form();
  // The search text is put back into the form so that the box still shows what the user looked
  // for.
  form.fill("q", q);
  Json context{{"title", "Patients"},
               {"patients", std::move(patients)},
               {"form", form.to_json()},
               {"search_query", q},
               {"current_status", status},
               {"status_param", http::url_encode(status)},
               {"q_param", q.empty() ? std::string() : "&q=" + http::url_encode(q)},
               {"paiements_en_attente", Json::object()}};
  // Present only when drawn rows exist. Searches and archived lists go without it and give the
  // template their items instead. The text is moved out, so `cached` must not be read after this.
  if (cached) context["rows_html"] = std::move(cached->rows);
  return page.render("patients/patients_list.html", context);
}

// A duplicate is shown in its own words, any other refusal of the service after "Erreur service: ".
std::string creation_refusal_text(const std::exception& e) {
  // The duplicate is tested first, so that it keeps its own words even where it would also match
  // the wider UserError below. An exception of neither type gives an empty text, meaning that this
  // function has no wording for it.
  if (const auto* duplicate = dynamic_cast<const services::PatientDuplicateError*>(&e)) return duplicate->message;
  if (const auto* refusal = dynamic_cast<const http::UserError*>(&e)) return "Erreur service: " + refusal->message;
  return {};
}

// Both creation forms: validate, create through the service, or re-render with the refusal.
Response create_from(PatientPage& page, forms::Form form, const char* done_suffix, const char* tmpl, const char* title) {
  // The first callback draws the form, for the opening as well as for a refusal, and the second
  // does the work once the form is valid. Both hold references to `form` and `page`, so they are
  // good only for the length of this call.
  return web::submit(
      page, form, [&] { return page.render(tmpl, {{"title", title}, {"form", form.to_json()}}); },
      [&] {
        auto patient = page.deps.patients->create(page.db(), create_dto(form, page.user()), page.actor(),
                                                  page.user().cabinet_id);
        // The creation record has no place for the internal notes: they follow as a change of the new patient.
        if (form.has("notes_internes") && !form.value("notes_internes").empty()) {
          schemas::PatientUpdateDTO notes;
          notes.notes_internes = form.value("notes_internes");
          // The result replaces `patient`, so the message and the redirect below speak of the
          // record as last written.
          patient = page.deps.patients->update(page.db(), patient.id, notes, page.user().cabinet_id, page.actor());
        }
        page.flash("Patient " + patient.prenom + " " + patient.nom + " créé avec succès.", "success");
        // The suffix is glued to the patient page's URL: for id 12, a path ending in `/patient/12`
        // becomes `/patient/12/edit`. This holds only as long as the edit route is the view route
        // plus `/edit`.
        return Response::redirect(page.url("patients.view_patient", id_of(patient)) + done_suffix);
      },
      {.word = creation_refusal_text, .not_found_refused = true});
}

// The full form leaves nothing to complete, so the empty suffix leads to the patient page itself.
Response create_patient(PatientPage& page) {
  return create_from(page, patient_form(), "", "patients/create_patient.html", "Créer un patient");
}

// The short form leads on to the edit page, where the full patient form is open for the remaining
// fields.
Response quick_create_patient(PatientPage& page) {
  return create_from(page, patient_quick_form(), "/edit", "patients/quick_create_patient.html", "Création rapide");
}

Response view_patient(PatientPage& page) {
  // The record guard on this route looks the patient up from the URL's id, so the handler neither
  // searches nor checks the practice again. The other handlers that call `page.record<Patient>()`
  // rely on the same guard.
  const auto& patient = page.record<Patient>();
  const auto& user = page.user();
  // An archived patient can still be opened; the user is only warned.
  if (!patient.is_active) page.flash("Ce patient a été archivé.", "warning");
  // These rights decide what the timeline may link to, and they are not all of one kind: reading
  // is enough for assessments and documents, while accounting needs the right to update.
  // Rehabilitation has no right of its own here and follows the update right on `bilans`.
  // `own_sessions_of` carries the user's id for an orthoptist and stays empty for any other role.
  const patients::patient_timeline::LinkRights rights{
      .bilans = page.role_may("bilans", "read"),
      .reeducation = page.role_may("bilans", "update"),
      .comptabilite = page.role_may("comptabilite", "update"),
      .documents = page.role_may("documents", "read"),
      .own_sessions_of = user.is_orthoptiste() ? std::optional<std::int64_t>(user.id) : std::nullopt};
  auto data = patients::patient_timeline::load(page.db(), page.deps.redis.get(), page.viewer(), patient.id,
                                               user.cabinet_id, rights);
  // The access is recorded after the timeline has loaded, so a load that throws leaves no "view"
  // entry behind.
  services::audit::log_patient_access(page.db(), user.id, patient.id, "view", page.actor().ctx);
  auto choices = page.deps.patients->page_choices(page.db(), user.cabinet_id);
  return page.render("patients/view_patient.html",
                     {{"title", "Patient - " + patient.prenom + " " + patient.nom},
                      {"patient", patient_json(patient)},
                      {"bilans", data.bilans},
                      {"seances_reeducation", data.seances_reeducation},
                      {"controles", data.controles},
                      {"seances_comptables", data.seances_comptables},
                      {"progress_data", data.progress_data},
                      {"documents", data.documents},
                      {"uploaded_files", data.uploaded_files},
                      {"timeline_events", data.timeline_events},
                      {"orthoptistes", std::move(choices.practitioners)},
                      {"prestations", std::move(choices.services)},
                      {"can_delete", user.is_practitioner()},
                      {"orthoptic_follow_up", page.role_may("bilans", "read") &&
                                                  models::DossierOrthoptie::follow_up_open_to(page.db(), user)}});
}

Response edit_patient(PatientPage& page) {
  const auto& patient = page.record<Patient>();
  forms::Form form = patient_form();
  // The stored values go in before the request is read, so a plain opening shows the patient as
  // saved. Filling the form after validation would put the old values over the submitted ones.
  fill_form(form, patient);
  // Validation runs here, and submit receives its result instead of the form, because the errors
  // have to be flashed before the page is drawn again.
  const bool valid = forms::validate_on_submit(form, page.req);
  // `valid` is false on a plain opening as well, so the submission is tested too. Each message of
  // each field becomes a flash of its own, with the field's name in front.
  if (forms::is_submitted(page.req) && !valid)
    for (const auto& [field, messages] : form.errors())
      for (const auto& message : messages) {
        QN_LOG_INFO("Formulaire patient invalide: {}: {}", field, message);
        page.flash("Erreur " + field + ": " + message, "error");
      }
  return web::submit(
      page, valid,
      [&] {
        return page.render("patients/edit_patient.html",
                           {{"title", "Modifier le patient"}, {"form", form.to_json()}, {"patient", patient_json(patient)}});
      },
      [&] {
        // The message uses the names returned by the update, so a renamed patient is announced
        // under the new name; the redirect needs only the id, which does not change.
        const auto changed =
            page.deps.patients->update(page.db(), patient.id, update_dto(form), page.user().cabinet_id, page.actor());
        return page.back("Patient " + changed.prenom + " " + changed.nom + " modifié avec succès.", "success",
                         "patients.view_patient", id_of(patient));
      });
}

// The service hides the records and archives in one unit of work: a refusal leaves both unchanged.
Response archive_patient(PatientPage& page) {
  // Nothing is caught here: the texts for a refusal or a failure stand with the route in
  // make_group, and the success message is reached only if the service returned.
  page.deps.patients->archive(page.db(), page.record<Patient>().id, page.user().cabinet_id, page.actor());
  return page.back("Patient archivé avec succès.", "success", "patients.patients_list");
}

// Restoring asks for the update right, whereas archiving asks for the delete right; see the route
// table. The user lands on the patient page, since the patient is active again.
Response restore_patient(PatientPage& page) {
  const auto& patient = page.record<Patient>();
  page.deps.patients->restore(page.db(), patient.id, page.user().cabinet_id, page.actor());
  return page.back("Patient restauré avec succès.", "success", "patients.view_patient", id_of(patient));
}

Response delete_patient(PatientPage& page) {
  const auto& patient = page.record<Patient>();
  // `patient` is the object loaded before the deletion, so its names can still be read for the
  // message once the row is gone. The counts come from the service's result.
  const auto removed = page.deps.patients->delete_with_records(page.db(), patient, page.actor());
  // The way back is the list, because the patient page no longer has a record to show.
  return page.back("Patient " + patient.prenom + " " + patient.nom + " supprimé définitivement (" +
                       std::to_string(removed.bilans) + " bilans, " + std::to_string(removed.seances) + " séances).",
                   "success", "patients.patients_list");
}

// Unlike delete_patient, this removes the records and keeps the patient, so the user returns to
// the patient page.
Response delete_patient_data(PatientPage& page) {
  const auto& patient = page.record<Patient>();
  const auto removed = page.deps.patients->delete_records(page.db(), patient, page.actor());
  return page.back("Données supprimées (" + std::to_string(removed.bilans) + " bilans, " +
                       std::to_string(removed.seances) + " séances).",
                   "success", "patients.view_patient", id_of(patient));
}

Response api_search_patients(PatientPage& page) {
  // Blanks are stripped before the length is measured, so two spaces do not count as a
  // two-character search.
  const std::string q = text::strip_blanks(page.req.args().get("q"));
  // The limit is brought into range rather than refused: 0 becomes 1, 500 becomes 50, and an
  // absent one is 10.
  const int limit = std::clamp(page.int_arg("limit", 10), 1, 50);
  // The length is counted in characters, not bytes: "é" takes two bytes in UTF-8 but is one
  // character, so it is still too short. The answer is then an empty list, not an error, which
  // suits a field that searches while the user types.
  if (text::utf8_length(q) < 2) return Response::json(Json{{"patients", Json::array()}});
  const auto answer = page.deps.patients->lookup(page.database(), page.connections(), page.viewer(),
                                                 page.user().cabinet_id, q, limit);
  // The service hands back the JSON already written as text, so it is sent as it is and not built
  // again.
  return Response(200, answer->body, "application/json");
}

// The patient's own form, opened without login by the link of the self-completion mail. The token is
// used up only by a successful save; every opening before that is audited.
Response external_edit_error(PatientPage& page, const std::string& message) {
  // Every link that cannot be used ends here with a message for the patient; no error status is
  // set on the answer.
  return page.render("patients/external_edit_error.html", {{"title", "Lien invalide"}, {"error_message", message}});
}

std::string remaining_text(std::chrono::seconds left) {
  // The cast drops the fraction of an hour. 26 hours give "1 jour(s) et 2 heure(s)", without
  // minutes; 5400 seconds give "1 heure(s) et 30 minute(s)". Exactly 24 hours already count as one
  // day and 0 hours.
  const auto hours = std::chrono::duration_cast<std::chrono::hours>(left).count();
  if (hours >= 24) return std::to_string(hours / 24) + " jour(s) et " + std::to_string(hours % 24) + " heure(s)";
  return std::to_string(hours) + " heure(s) et " +
         std::to_string(std::chrono::duration_cast<std::chrono::minutes>(left).count() % 60) + " minute(s)";
}

// The self-completion form's largest body: its texts at their bounds (four medical texts of 5000
// characters, some 2500 others), each character up to 12 bytes once form-encoded. Longer: 413 unread.
http::RouteOptions self_completion_body() {
  http::RouteOptions options;
  options.max_body = 256 * 1024;
  return options;
}

// The thank-you page's way into the portal: a link of its own for the account creation (the mailed one
// keeps working until it expires). None where there is no portal, for a patient with an account or no address.
std::optional<std::string> account_link(PatientPage& page, const Patient& patient, sql::Timestamp now) {
  if (!page.deps.with_portal || !patient.email || patient.email->empty()) return std::nullopt;
  // The link is an extra on the thank-you page: any failure is logged and answered with no link,
  // so that it does not replace that page with an error.
  try {
    const auto token = issue_account_link(page.db(), patient, page.deps.account_link_days, now);
    if (!token) return std::nullopt;
    return page.req.app->url_for("portail_patient.create_account", {{"token", *token}});
  } catch (const std::exception& e) {
    // The failed work is cleared from the request's session before anything else uses it.
    web::rollback_quietly(page.req);
    QN_LOG_ERROR("Lien de création de compte patient non créé: {}", e.what());
    return std::nullopt;
  }
}

// The database's refusal of the patient's own changes, in the patient's words: a number another patient
// holds, else a value the database would not take.
std::string external_write_text(const std::exception& e) {
  const auto* db = dynamic_cast<const sql::DatabaseError*>(&e);
  // An empty text says that the exception is not the database's and that this function has no
  // words for it.
  if (!db) return {};
  // The handler looks for the number before it writes, but two requests can both pass that check
  // at the same moment. The database then refuses the later write, and this turns its refusal into
  // the same kind of message.
  return services::is_duplicate_nir_error(*db)
             ? "Un patient avec ce numéro de sécurité sociale existe déjà."
             : "Erreur lors de la modification. Veuillez vérifier les informations saisies.";
}

Response external_edit_patient(PatientPage& page) {
  // Nobody is logged in on this route. The practice and the patient are both taken from the stored
  // token, not from anything else in the request.
  const std::string& text = page.req.param("token");
  // One instant serves the validity check, the remaining time, the update stamp and the account
  // link, so a request that runs across the expiry is judged the same way throughout.
  const auto now = sql::utc_now();
  auto& s = page.db();
  auto token = models::PatientExternalToken::find(s, text);
  if (!token) return external_edit_error(page, "Ce lien n'est pas valide. Veuillez contacter le cabinet.");
  // The reasons are tried in order: a token both used and expired is reported as used. The last
  // message covers an invalid token that is neither.
  if (!token->is_valid(now)) {
    if (token->is_used)
      return external_edit_error(page, "Ce lien a déjà été utilisé. Veuillez contacter le cabinet si vous avez besoin "
                                       "de modifier à nouveau vos informations.");
    if (token->is_expired(now))
      return external_edit_error(page, "Ce lien a expiré. Veuillez contacter le cabinet pour obtenir un nouveau lien.");
    return external_edit_error(page, "Ce lien n'est plus valide. Veuillez contacter le cabinet.");
  }
  auto patient = Patient::find_in_cabinet(s, token->patient_id, token->cabinet_id);
  // An archived patient is answered like a missing one, even when the link itself is still valid.
  if (!patient || !patient->is_active) throw http::HttpError(404);

  const auto ctx = access::request_context(page.req);
  // The token opens the form until it is used, so the audit text carries only its beginning:
  // "abcdefghijkl" is written as "abcdefgh...".
  const std::string shown_token = text.substr(0, 8) + "...";
  forms::Form form = patient_external_form();
  // Shared by the opening and by a refused submission. It reads `*patient`, which is never changed
  // below, so the page keeps showing the stored record around the submitted form.
  const auto show = [&](bool with_time) {
    Json context{{"title", "Compléter mes informations"},
                 {"form", form.to_json()},
                 {"patient", patient_json(*patient)},
                 {"token", text}};
    if (with_time) context["remaining_time"] = remaining_text(token->remaining_time(now));
    return page.render("patients/external_edit_patient.html", context);
  };

  if (page.req.method == "POST") {
    bool written = false;  // the form shown again after a failed write gives no remaining time
    return web::submit(
        page, form, [&] { return show(!written); },
        [&] {
          // The number is compared without spaces, tabs or line breaks: "1 23 45" is looked up as
          // "12345". Only this local copy is cleaned; the form keeps the text as it was typed.
          std::string nir = form.value("numero_securite_sociale");
          std::erase_if(nir, [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
          // The lookup is skipped for an empty number, since many patients may have none, and for
          // the patient's own unchanged number. The patient's id is passed as well, so the record
          // cannot clash with itself.
          if (!nir.empty() && nir != patient->numero_securite_sociale.value_or("") &&
              Patient::nir_in_use(s, patient->cabinet_id, nir, patient->id))
            throw http::UserError("Un autre patient avec ce numéro de sécurité sociale existe déjà.", 409);
          // The changes go into a copy. If the write fails, `show` still has the patient as
          // loaded.
          Patient changed = *patient;
          auto written_fields = apply_external_form(changed, form);
          changed.updated_at = now;
          // The stamp is not a field of the form, so it has to be added by hand to the list of
          // columns to write.
          written_fields.emplace_back("updated_at");
          // Set just before the write: an invalid form or a number already taken is shown again
          // with the remaining time, a failed write without it.
          written = true;
          record_external_update(s, changed, written_fields, *token, ctx, shown_token, now);
          // The caches are dropped after the write; dropped earlier, they could be filled again
          // with the old values in between.
          page.deps.patients->invalidate_caches(changed.cabinet_id);
          Json done{{"title", "Informations enregistrées"}, {"patient", patient_json(changed)}};
          // The page receives the address only when a link was made, so the template has to cope
          // without it.
          if (const auto link = account_link(page, changed, now)) done["compte_url"] = *link;
          return page.render("patients/external_edit_success.html", done);
        },
        {.word = external_write_text});
  }

  fill_form(form, *patient);
  // The entry has no user id, because the visitor is known only by the token. It is written on an
  // opening of the form, while a submission is recorded through record_external_update.
  services::audit::log_action(s, std::nullopt, "external_patient_access",
                              {.resource_type = "patient",
                               .resource_id = patient->id,
                               .details = "Accès externe au formulaire patient " + patient->get_full_name() +
                                          " via token " + shown_token},
                              ctx);
  return show(true);
}

// Tells the record guard how to find the practitioner a patient belongs to, which the sharing
// check needs.
const web::Sharing<Patient> kPatientSharing{"patients",
                                            &services::data_sharing::get_practitioner_id_for_resource<Patient>};

// What a missing, a stranger's or an unshared patient tells the user on each route.
web::RecordTexts patient_texts(const std::string& missing, const std::string& foreign, std::string refused_to = {}) {
  // The order is missing, other practice, not shared, and where a refusal leads. Only the
  // delete-data route gives that last one.
  return {missing, foreign, kRefusedPatient, std::move(refused_to)};
}

}  // namespace

http::PageGroup make_group(const config::Config& cfg, std::shared_ptr<sql::Database> db,
                           std::shared_ptr<const tmpl::Environment> pages,
                           std::shared_ptr<services::RedisService> redis,
                           std::shared_ptr<services::PatientService> patient_service) {
  const web::Guard guard(db, redis);
  const std::string dashboard = "/dashboard";
  // A refused right leads to the dashboard and not to the patient list, which itself needs the
  // read right and would refuse the same user again.
  const auto may = [&](const char* action) { return guard.permission("patients", action, "", dashboard); };
  // The two permanent deletions are bound to roles instead of a right in the permission table, so
  // granting `delete` on patients opens archiving but not these.
  const auto practitioner = guard.roles({models::roles::kAdmin, models::roles::kPraticien, models::roles::kOrthoptiste},
                                        "Accès refusé.", dashboard);
  const auto patient = [&](web::RecordTexts texts) { return guard.record<Patient>("id", std::move(texts), kPatientSharing); };
  // A missing patient and another practice's patient get the same words, so the answer does not
  // reveal that an id exists elsewhere.
  const auto shown = patient(patient_texts("Patient introuvable.", "Patient introuvable."));
  // Used by delete-data in place of the group's default: the patient still exists after a failure
  // there, so the user goes back to the patient page and not to the list.
  const auto to_page = web::Policy::redirect("patients.view_patient", true);

  // The values follow the field order of Deps; the portal flag is the negation of `local_runtime`,
  // so a local installation offers no account link.
  web::Group<Deps> group("patients", db, pages,
                         Deps{redis, patient_service, pages, cfg.cache_ttl_patients_list, !cfg.local_runtime,
                              cfg.patient_external_token_validity_days},
                         web::Policy::redirect("patients.patients_list"));
  // Where a route needs both, the right is joined with the record guard by `+`. The external form
  // has an empty guard, as it has no user, and its handler checks the token itself.
  group.routes({
      {"/patients", "patients_list", http::GET, patients_list, may("read")},
      {"/patient/create", "create_patient", http::GET | http::POST, create_patient, may("create")},
      {"/patient/quick-create", "quick_create_patient", http::GET | http::POST, quick_create_patient, may("create")},
      {"/patient/<int:id>", "view_patient", http::GET, view_patient, may("read") + shown,
       {.failure = "Erreur lors de l'affichage du patient."}},
      {"/patient/<int:id>/edit", "edit_patient", http::GET | http::POST, edit_patient, may("update") + shown,
       {.failure = "Erreur inattendue."}},
      {"/patient/<int:id>/archive", "archive_patient", http::POST, archive_patient,
       may("delete") + patient(patient_texts("Erreur lors de l'archivage.", "Erreur lors de l'archivage.")),
       {.failure = "Erreur lors de l'archivage.", .prefix = "Erreur lors de l'archivage. "}},
      {"/patient/<int:id>/restore", "restore_patient", http::POST, restore_patient,
       may("update") + patient(patient_texts("Erreur: Patient introuvable.", "Erreur: Accès refusé.")),
       {.failure = "Erreur: l'opération n'a pas pu être enregistrée.", .prefix = "Erreur: "}},
      {"/patient/<int:id>/delete", "delete_patient", http::POST, delete_patient,
       practitioner +
           patient(patient_texts("Erreur suppression: Patient introuvable.", "Erreur suppression: Accès refusé.")),
       {.failure = "Erreur suppression: l'opération n'a pas pu être enregistrée.", .prefix = "Erreur suppression: "}},
      {"/patient/<int:id>/delete-data", "delete_patient_data", http::POST, delete_patient_data,
       practitioner + patient(patient_texts("", "", "patients.patients_list")),
       {.failure = "Erreur suppression: l'opération n'a pas pu être enregistrée.",
        .linked = "Erreur suppression: des enregistrements liés (facturation, documents, rendez-vous, fichiers...) "
                  "existent encore."},
       to_page},
      {"/external-edit/<token>", "external_edit_patient", http::GET | http::POST, external_edit_patient, {}, {}, {},
       true, self_completion_body()},
      // The lookup answers JSON; a missing right is its 403.
      {"/api/patients/search", "api_search_patients", http::GET, api_search_patients,
       guard.permission("patients", "read", "Permissions insuffisantes"), {}, web::Policy::json()},
  });
  return group.build();
}

}  // namespace qn::patients

namespace qn::modules {

Module patients() {
  std::vector<EncryptedColumnRef> encrypted;
  // Each column is paired with its table's name, which the list of columns does not carry.
  for (const char* column : models::kPatientEncryptedColumns) encrypted.push_back({"patients", column});
  return {.name = "patients",
          .group = page_group<&patients::make_group>(),
          .prefix = "/patients",
          .tables =
              [] {
                // The file tables are appended to the patient tables, so the module declares both
                // sets as its own.
                auto tables = models::patient_tables();
                for (auto& t : models::patient_file_tables()) tables.push_back(std::move(t));
                return tables;
              },
          .encrypted_columns = std::move(encrypted)};
}

}  // namespace qn::modules
