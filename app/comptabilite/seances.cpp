// The billing session pages: the list with its filters, the form (create and edit) with its scanned
// prescription, deletion, the quick status of the list, the certificate of care, the lookups the form's
// script reads, and the serving and removal of the stored prescription.
#include <string>

#include <nlohmann/json.hpp>

#include "app/services/billing/attestation_service.hpp"
#include "app/comptabilite/group.hpp"
#include "app/comptabilite/seance_forms.hpp"
#include "app/comptabilite/seance_service.hpp"
#include "app/models/comptabilite.hpp"
#include "app/models/patient.hpp"
#include "app/models/roles.hpp"
#include "app/models/user.hpp"
#include "app/services/auth/safe_next.hpp"
#include "app/services/data_sharing_service.hpp"
#include "app/services/records/patient_service.hpp"
#include "app/utils/dates.hpp"
#include "app/web/served_file.hpp"
#include "framework/forms/binding.hpp"
#include "framework/forms/web.hpp"
#include "framework/http/headers.hpp"
#include "framework/http/request.hpp"
#include "framework/http/response.hpp"
#include "framework/text/ascii.hpp"
#include "framework/text/number.hpp"
#include "framework/text/utf8.hpp"

namespace qn::comptabilite {

namespace {

using Json = nlohmann::ordered_json;
using forms::Form;

// Where saving and deleting lead when there is no other target, and where a refusal over someone
// else's session sends the user.
constexpr const char* kListUrl = "/comptabilite/seances";
constexpr const char* kHome = "/dashboard";
constexpr const char* kJsonRefusal = "Permissions insuffisantes";
constexpr const char* kNotYoursToChange = "Vous ne pouvez modifier que vos propres séances.";
constexpr const char* kNotYoursToChangeJson = "Vous ne pouvez modifier que vos propres séances";
constexpr const char* kNotYoursToOpen = "Vous ne pouvez accéder qu'à vos propres séances.";

// The query string's or the posted `next`, else the referring page unless it holds `marker`; only a path
// of this site is followed.
std::string next_target(ComptaPage& page, std::string_view marker) {
  // The first non-empty source wins. The query string and the form field come before the Referer
  // because they were chosen for this purpose, and the field lets the target survive the form
  // being posted.
  std::string next = page.req.args().get("next");
  if (next.empty()) next = page.req.form().get("next");
  if (next.empty())
    if (const auto* referrer = page.req.header("Referer"); referrer && referrer->find(marker) == std::string::npos)
      next = *referrer;
  // An empty result means "no target", which after_save() turns into the list. The check covers
  // all three sources, since each of them comes from the request.
  return services::auth::is_safe_next(next) ? next : std::string();
}

std::optional<PrescriptionUpload> posted_scan(const http::Request& req) {
  const auto* file = req.file("piece_jointe");
  // Browsers send a file field left blank as a part with an empty name, so that counts as no scan
  // and not as an empty one.
  if (!file || file->filename.empty()) return std::nullopt;
  return PrescriptionUpload{file->filename, file->data};
}

// Looks the patient up within the practice only; when there is none there, the name is shown as
// empty.
std::string patient_name_of(sql::Session& s, std::int64_t patient_id, std::int64_t cabinet_id) {
  const auto p = models::Patient::find_in_cabinet(s, patient_id, cabinet_id);
  return p ? p->get_full_name() : std::string();
}

http::Response seance_form_page(ComptaPage& page, const Form& form, bool editing, const std::string& next,
                                const models::Seance* seance) {
  // The payer switches are read afresh each time the form is shown, including after a failed
  // validation, so the page follows the current settings.
  const auto settings = models::ParametresComptabilite::get_parametres(page.db(), page.cabinet_id());
  Json context{{"title", editing ? "Modifier la séance" : "Nouvelle séance"},
               {"form", form.to_json()},
               {"action", editing ? "edit" : "create"},
               {"next_url", next},
               {"ameli_actif", settings.ameli_actif},
               {"mutuelle_actif", settings.mutuelle_actif}};
  // Null on creation, and the context then has no "seance" entry. On an edit it is the stored
  // session, even when the form beside it holds posted values that were refused.
  if (seance) {
    Json se{{"id", seance->id}, {"ordonnance", seance->ordonnance.value_or(false)}, {"piece_jointe", nullptr}};
    if (seance->piece_jointe && !seance->piece_jointe->empty()) {
      se["piece_jointe"] = *seance->piece_jointe;
      // The stored path already contains its folder, so the address reads
      // "/comptabilite/ordonnances/12/ordonnances/<name>". The serving route takes everything
      // after the first "ordonnances/" as one parameter.
      se["piece_jointe_url"] = "/comptabilite/ordonnances/" + *seance->piece_jointe;
    }
    context["seance"] = se;
  }
  return page.render("comptabilite/seance_form.html", context);
}

http::Response after_save(ComptaPage& page, const SeanceSaved& saved, const std::string& message,
                          const std::string& next) {
  // Both messages appear when the session was saved but its scan was not: the warning first, then
  // the success.
  if (saved.prescription_warning) page.flash(*saved.prescription_warning, "warning");
  page.flash(message, "success");
  return http::Response::redirect(next.empty() ? std::string(kListUrl) : next);
}

// The list's filters shown in the search form as they were read from the query string (a day as
// YYYY-MM-DD, nothing for a filter not given).
const forms::Binding<SeanceSearch>& search_binding() {
  // Built on the first call and shared by later requests. It holds only field names and accessors,
  // so no request's values stay in it.
  static const auto binding = [] {
    using Shown = forms::Binding<SeanceSearch>::Member;
    // Makes a date field from a pointer to the member, so that both days share one rule for
    // display: the ISO day, or an empty text when there is none.
    const auto day = [](std::string name, std::optional<sql::Timestamp> SeanceSearch::*member) {
      return Shown{std::move(name), [member](const SeanceSearch& q) {
                     return q.*member ? utils::iso_date(*(q.*member)) : std::string();
                   }, {}};
    };
    forms::Binding<SeanceSearch> b;
    b.text("query", &SeanceSearch::query)
        .field(day("date_debut", &SeanceSearch::date_debut))
        .field(day("date_fin", &SeanceSearch::date_fin))
        .text("statut", &SeanceSearch::statut)
        .field(Shown{"orthoptiste_id",
                     [](const SeanceSearch& q) {
                       return q.orthoptiste_id ? std::to_string(*q.orthoptiste_id) : std::string();
                     },
                     {}});
    return b;
  }();
  return binding;
}

http::Response seances_list(ComptaPage& page) {
  auto& s = page.db();
  const auto& args = page.req.args();
  Form form = seance_search_form(s, page.cabinet_id());
  SeanceSearch search;
  // The values go straight from the query string into `search`, and the form is filled from it
  // afterwards; it serves here for display and not for checking.
  search.query = text::strip_blanks(args.get("query"));
  search.date_debut = utils::parse_day(args.get("date_debut"));
  search.date_fin = utils::parse_day(args.get("date_fin"));
  search.statut = args.get("statut");
  // For a practitioner the parameter is not read at all. What such a user sees is settled by the
  // viewer given to list().
  if (!page.user().is_orthoptiste()) search.orthoptiste_id = text::parse_int64(args.get("orthoptiste_id"));
  // The form shows the filters as understood, not as typed, so the page displays what the query
  // really used.
  search_binding().fill(form, search);
  // A page below 1 is raised to 1, so "page=0" and "page=-3" both open the first one.
  Json seances = page.deps.seances->list(s, page.viewer(), search, std::max(1, page.int_arg("page", 1)));
  std::string filter_query;
  // Rebuilds the filters from the form's values: the five names are present even when empty,
  // joined by "&" from the second one on, as in
  // "query=dupont&date_debut=2024-03-01&date_fin=&statut=&orthoptiste_id=". The page number is
  // left out, so it can be set separately.
  for (const char* name : {"query", "date_debut", "date_fin", "statut", "orthoptiste_id"})
    filter_query += std::string(filter_query.empty() ? "" : "&") + name + "=" + http::url_encode(form.value(name));
  Json statuts = Json::array();
  for (const char* st : models::Seance::kStatuts) statuts.push_back(st);
  return page.render("comptabilite/seances_list.html",
                     Json{{"title", "Liste des séances"}, {"seances", seances}, {"form", form.to_json()},
                          {"statuts", statuts}, {"filter_query", filter_query}});
}

http::Response create_seance(ComptaPage& page) {
  auto& s = page.db();
  const bool posted = forms::is_submitted(page.req);
  // The category is needed before the form exists, because it decides which acts the form offers.
  // On a post it must therefore come from the raw field, or the posted act would not be among the
  // choices.
  const auto categorie = usable_categorie(posted ? page.req.form().get("acte_categorie") : page.req.args().get("categorie"));
  Form form = seance_form(s, page.cabinet_id(), act_choices(s, page.cabinet_id(), categorie));
  const std::string next = next_target(page, "seance/create");
  if (!posted) {
    // An address may carry a category and a patient to start from. Both are optional, and a value
    // that does not fit is ignored rather than refused.
    if (categorie) form.fill("acte_categorie", *categorie);
    if (const auto id = text::parse_int64(page.req.args().get("patient_id"))) {
      // A patient of another practice is not found here, and the two patient fields then stay
      // blank.
      if (const auto p = models::Patient::find_in_cabinet(s, *id, page.cabinet_id())) {
        form.fill("patient_id", std::to_string(p->id));
        form.fill("patient_display", p->get_full_name());
      }
    }
    return seance_form_page(page, form, false, next, nullptr);
  }
  // A refused form is shown again from the same object, and nothing has been stored yet: the scan
  // is read and saved only after this point.
  if (!forms::validate_on_submit(form, page.req)) return seance_form_page(page, form, false, next, nullptr);
  const auto scan = posted_scan(page.req);
  // The service gets a pointer to the local `scan`, or null when no file was posted. The pointer
  // is good for the length of the call only.
  const auto saved = page.deps.seances->create(s, seance_input(form), scan ? &*scan : nullptr, page.actor());
  return after_save(page, saved, "Séance créée avec succès pour " + saved.patient_name + ".", next);
}

http::Response edit_seance(ComptaPage& page) {
  auto& s = page.db();
  const auto& se = page.record<models::Seance>();
  const bool posted = forms::is_submitted(page.req);
  // A post uses the posted category. Otherwise the session's own copy comes first, and the act's
  // category stands in for sessions that have none.
  std::optional<std::string> categorie;
  if (posted) {
    categorie = usable_categorie(page.req.form().get("acte_categorie"));
  } else if (se.acte_categorie && !se.acte_categorie->empty()) {
    categorie = se.acte_categorie;
  } else if (const auto acte = models::ActeType::find(s, se.acte_type_id)) {
    categorie = acte->categorie;
  }
  Form form = seance_form(s, page.cabinet_id(), act_choices(s, page.cabinet_id(), categorie));
  // This marker also occurs in the list's address "/comptabilite/seances", so a Referer from the
  // list is not kept, and after_save() leads back to the plain list.
  const std::string next = next_target(page, "seance");
  if (!posted) {
    const std::string shown = categorie.value_or("");
    // The category is shown by its plain code where there is one, so a stored "rééducation"
    // appears as "reeducation". A value outside the known codes is shown as it is stored.
    fill_seance_form(form, se, patient_name_of(s, se.patient_id, page.cabinet_id()), usable_categorie(shown).value_or(shown));
    return seance_form_page(page, form, true, next, &se);
  }
  // After a refusal the posted values are shown again, while the stored session still supplies the
  // link to its current scan.
  if (!forms::validate_on_submit(form, page.req)) return seance_form_page(page, form, true, next, &se);
  const auto scan = posted_scan(page.req);
  const auto saved = page.deps.seances->update(s, se, seance_input(form), scan ? &*scan : nullptr, page.actor());
  return after_save(page, saved, "Séance modifiée avec succès.", next);
}

http::Response delete_seance(ComptaPage& page) {
  page.deps.seances->remove(page.db(), page.record<models::Seance>(), page.actor());
  page.flash("Séance supprimée avec succès.", "success");
  // Goes to the list and takes no `next`, because the page the user came from may be that of the
  // session just deleted.
  return http::Response::redirect(kListUrl);
}

http::Response quick_status_update(ComptaPage& page) {
  Form form = quick_status_form();
  // This route answers a script, so a refused form becomes a 400 error instead of a page with
  // field messages.
  if (!forms::validate_on_submit(form, page.req)) throw http::UserError("Données invalides", 400);
  // The service returns the changed copy, and the answer is built from it, because the record held
  // by the page still has the old status.
  const auto se = page.deps.seances->quick_status(page.db(), page.record<models::Seance>(), form.value("statut"),
                                                  utils::parse_day(form.value("date_envoi_fse")),
                                                  utils::parse_day(form.value("date_paiement")), page.actor());
  return http::Response::json(Json{{"success", true},
                                   {"message", "Statut mis à jour avec succès"},
                                   {"new_status", se.statut},
                                   {"status_color", se.get_statut_color("text")}});
}

http::Response generate_attestation(ComptaPage& page) {
  auto& s = page.db();
  const auto& se = page.record<models::Seance>();
  // The document and its name are made before the audit row is written, so a failure while making
  // them leaves no trace of a certificate that nobody received.
  std::string pdf = page.deps.attestations->generate_attestation_pdf(s, se.id, page.cabinet_id(), utils::local_today());
  const std::string name = services::AttestationService::get_attestation_filename(s, se.id, page.cabinet_id());
  page.deps.seances->audit_attestation(s, se, page.actor());
  http::Response res(200, std::move(pdf), "application/pdf");
  res.set_header("Content-Disposition", services::attachment_disposition(name));
  return res;
}

http::Response api_search_patients(ComptaPage& page) {
  const std::string q = text::strip_blanks(page.req.args().get("q"));
  // Keeps the number of results between 1 and 50: "limit=0" asks for 1 and "limit=500" for 50.
  const int limit = std::clamp(page.int_arg("limit", 10), 1, 50);
  Json patients = Json::array();
  // Shorter searches get an empty list without a lookup. The length counts characters and not
  // bytes, so a lone "é", two bytes in UTF-8, is still too short.
  if (text::utf8_length(q) >= 2) {
    const auto answer = page.deps.patients->lookup(page.database(), page.connections(), page.viewer(),
                                                   page.cabinet_id(), q, limit);
    // The fields are copied by name, so anything else a row may hold does not reach the browser.
    for (const auto& row : answer->rows)
      patients.push_back(Json{{"id", row["id"]},
                              {"nom", row["nom"]},
                              {"prenom", row["prenom"]},
                              {"full_name", row["full_name"]},
                              {"date_naissance", row["date_naissance"]},
                              {"age", row["age"]}});
  }
  return http::Response::json(Json{{"patients", patients}});
}

http::Response api_get_actes_by_categorie(ComptaPage& page) {
  // An unknown category counts as none here, and the answer then lists all the active acts, unlike
  // the form's own choices, which would be empty.
  Json actes = SeanceService::acts(page.db(), page.cabinet_id(), usable_categorie(page.req.args().get("categorie")));
  // These two entries serve callers on the server side; the script gets only the numeric price.
  for (auto& a : actes) {
    a.erase("tarif_text");
    a.erase("tarif_cents");
  }
  return http::Response::json(Json{{"actes", actes}});
}

http::Response api_get_acte_tarif(ComptaPage& page) {
  return http::Response::json(SeanceService::tariff(page.db(), page.cabinet_id(), page.req.param_int("acte_id")));
}

http::Response serve_ordonnance(ComptaPage& page) {
  const auto file = page.deps.seances->read_prescription(page.db(), page.req.param("filename"), page.user());
  // The type is drawn from the file's name, and both the type and the choice between display and
  // download may be replaced just below.
  auto type = web::served_type(file.name);
  // Only the kinds a scan may be are shown in the browser; anything else is a download.
  if (type.content_type != "application/pdf" && type.content_type != "image/png" && type.content_type != "image/jpeg")
    type = {"application/octet-stream", false};
  http::Response res(200, file.bytes, type.content_type);
  res.set_header("Content-Disposition", web::content_disposition(type.inline_display, file.name));
  // Holds the browser to the declared type, so that a file sent as a plain download is not guessed
  // to be something it would run or display.
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_header("Content-Security-Policy", web::kSandboxPolicy);
  // The scan has been deciphered by now; "no-store" asks the browser and any proxy not to keep a
  // copy.
  res.set_header("Cache-Control", "private, no-store");
  return res;
}

http::Response delete_ordonnance(ComptaPage& page) {
  page.deps.seances->delete_prescription(page.db(), page.record<models::Seance>(), page.actor());
  return http::Response::json(Json{{"success", true}, {"message", "Ordonnance supprimée avec succès"}});
}

}  // namespace

void seance_routes(ComptaGroup& group, const web::Guard& guard, const http::RouteOptions& no_superadmin) {
  // Loads the session named in the address before the handler runs; this is the object the
  // handlers read through page.record<models::Seance>().
  const auto seance = guard.record<models::Seance>("seance_id", {"", "", "", "", 404});
  // These helpers hold `guard` by reference and are called only while the routes are being
  // registered, so they must not be kept beyond this function.
  const auto may = [&guard](const char* action) { return guard.permission("comptabilite", action, "", kHome); };
  const auto may_json = [&guard](const char* action) { return guard.permission("comptabilite", action, kJsonRefusal); };
  // A practitioner works on the sessions credited to him or her only; the others see the practice's. The
  // JSON answers carry no final stop.
  const auto own = [&guard](const char* text) {
    return guard.own(&models::Seance::orthoptiste_id, {text, kListUrl});
  };
  const auto own_json = guard.own(&models::Seance::orthoptiste_id, {kNotYoursToChangeJson});
  const auto json = web::Policy::json();
  const auto to_list = web::Policy::redirect("comptabilite.seances_list");
  // The guards are joined in a fixed order: the right to act, then the session, then its owner,
  // since ownership cannot be judged before the session is loaded. Page routes send refusals and
  // failures to a page with a message, while the script's routes answer in JSON. The serving route
  // has no session id, so read_prescription() does the ownership check there. Deleting a session
  // goes by role and not by the "comptabilite" permission.
  group.routes({
      {"/seances", "seances_list", http::GET, seances_list, may("read"),
       {.failure = "Erreur lors du chargement des séances."}, web::Policy::page(), false, no_superadmin},
      {"/seance/create", "create_seance", http::GET | http::POST, create_seance, may("create"),
       {.failure = "Erreur lors de la création de la séance."}, to_list, false, no_superadmin},
      {"/seance/<int:seance_id>/edit", "edit_seance", http::GET | http::POST, edit_seance,
       may("update") + seance + own(kNotYoursToChange),
       {.failure = "Erreur lors de la modification de la séance."}, to_list},
      {"/seance/<int:seance_id>/delete", "delete_seance", http::POST, delete_seance,
       guard.roles({models::roles::kAdmin, models::roles::kPraticien, models::roles::kOrthoptiste},
                   "Accès refusé. Permissions insuffisantes pour supprimer définitivement une séance.", kHome) +
           seance + own(kNotYoursToChange),
       {.failure = "Erreur lors de la suppression de la séance."}, to_list},
      {"/seance/<int:seance_id>/quick-status", "quick_status_update", http::POST, quick_status_update,
       may_json("update") + seance + own_json, {.failure = "Erreur lors de la mise à jour"},
       json},
      {"/seance/<int:seance_id>/attestation", "generate_attestation", http::GET, generate_attestation,
       may("read") + seance + own(kNotYoursToOpen),
       {.failure = "Erreur lors de la génération de l'attestation: le document n'a pas pu être produit.",
        .prefix = "Erreur lors de la génération de l'attestation: "},
       to_list},
      {"/api/patients/search", "api_search_patients", http::GET, api_search_patients, may_json("read"),
       {.failure = "Erreur lors de la recherche"}, json},
      {"/api/actes", "api_get_actes_by_categorie", http::GET, api_get_actes_by_categorie, may_json("read"),
       {.failure = "Erreur lors de la récupération des actes"}, json},
      {"/api/acte/<int:acte_id>/tarif", "api_get_acte_tarif", http::GET, api_get_acte_tarif, may_json("read"),
       {.failure = "Erreur lors de la récupération du tarif"}, json},
      {"/ordonnances/<path:filename>", "serve_ordonnance", http::GET, serve_ordonnance, may_json("read"),
       {.failure = "Erreur lors de la lecture du fichier"}, web::Policy::page()},
      {"/seance/<int:seance_id>/ordonnance/delete", "delete_ordonnance", http::POST, delete_ordonnance,
       may_json("update") + seance + own_json, {.failure = "Erreur lors de la suppression"},
       json},
  });
}

}  // namespace qn::comptabilite
