// The assessment outside its form: the print page on the letterhead and its editable twin, the saving of
// the print layout, the AI report's DOCX, the stored files under /bilans/uploads, and the two JSON helpers
// of the form's script (the act of a type, the practice's default acts).
#include <algorithm>
#include <charconv>
#include <filesystem>
#include <system_error>

#include <nlohmann/json.hpp>

#include "app/services/ai/ai_service.hpp"
#include "app/bilans/report_writer.hpp"
#include "app/bilans/group.hpp"
#include "app/bilans/print.hpp"
#include "app/bilans/result_files.hpp"
#include "app/models/bilan.hpp"
#include "app/models/parametres_orthoptiste.hpp"
#include "app/models/patient.hpp"
#include "app/models/user.hpp"
#include "app/services/audit_service.hpp"
#include "app/services/data_sharing_service.hpp"
#include "app/services/storage/storage_service.hpp"
#include "app/utils/letterhead.hpp"
#include "config/config.hpp"
#include "framework/http/request.hpp"
#include "framework/http/response.hpp"
#include "framework/log/logging.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/value.hpp"

namespace qn::bilans {

namespace {

using Json = nlohmann::ordered_json;
using models::Bilan;
namespace fs = std::filesystem;

constexpr const char* kPrintNotYours = "Accès refusé. Ce bilan ne vous appartient pas.";

// The address of an endpoint, or `fallback` while the group that declares it is not mounted.
std::string print_url(web::PageBase& page, std::string_view endpoint, const http::UrlValues& values,
                      const std::string& fallback) {
  // A throw from page.url, whatever its cause, ends in the fallback, so a page can still redirect
  // or link when the endpoint name is not registered. The callers therefore pass a fallback
  // spelled exactly like the route's real address.
  try {
    return page.url(endpoint, values);
  } catch (const std::exception&) {
    return fallback;
  }
}

std::string bilan_page_url(BilanPage& page, std::int64_t id) {
  // The fallback repeats the route by hand, so assessment 12 gives "/bilans/bilan/12"; a change to
  // that route has to be carried over here too.
  return print_url(page, "bilans.voir_bilan", {{"bilan_id", std::to_string(id)}}, "/bilans/bilan/" + std::to_string(id));
}

// One sharing rule serves the pages, the DOCX download and the layout save, so an assessment
// shared for one is judged the same way for the others. Only the refusal texts differ by route.
const web::Sharing<Bilan> kPrintSharing{"bilans", &services::data_sharing::get_practitioner_id_for_resource<Bilan>};

// Where a refused edit page goes back to: the assessment's plain print page.
std::string plain_print_page(web::PageBase& page) {
  // The id comes from the route parameter, so the target can be built from the request alone. The
  // edit route passes this function as the destination of its permission refusal: a user who may
  // read but not update lands on the plain page.
  const std::string id = std::to_string(page.req.param_int("bilan_id"));
  return print_url(page, "bilans.voir_bilan_print", {{"bilan_id", id}}, "/bilans/bilan/" + id + "/print");
}

std::string print_home(web::PageBase& page) { return print_url(page, "main.index", {}, "/"); }

// The values both print pages share: the assessment, its patient, the letterhead, the age and DAVIS.
Json print_context(BilanPage& page, const char* audit_action, bool all_sections) {
  // The record must already have been loaded by the route's guard.record check. The caller's
  // audit_action is what tells the two pages apart in the access log: "print" for the plain page,
  // "edit_print" for the editable one.
  const Bilan& b = page.record<Bilan>();
  auto& s = page.db();
  auto params = models::ParametresOrthoptiste::get_parametres(s, page.cabinet_id());
  // The author's id is passed here, not the viewer's, so a colleague who opens a shared assessment
  // does not put his own identity into the request for the letterhead.
  if (params) params = params->printed_for(s, b.orthophoniste_id);
  services::audit::log_bilan_access(s, page.user().id, b.id, audit_action, page.actor().ctx);
  const auto patient = models::Patient::find(s, b.patient_id);
  std::optional<int> age;
  // A default-constructed timestamp stands for a missing birth date. Without this test an age
  // would be computed from that default value, and the DAVIS norm below would be derived from it.
  if (patient && patient->date_naissance != sql::Timestamp{}) age = patient->get_age(sql::utc_now());
  Json davis_norme = nullptr, davis_conclusion = nullptr;
  // The norm and the conclusion both need an age and a result other than zero; if either is
  // lacking both stay null, and the template has to cope with that.
  if (b.resultat_davis && *b.resultat_davis != 0 && age) {
    davis_norme = Bilan::calculer_davis_norme(*age);
    davis_conclusion = b.analyser_davis(age);
  }
  // Stays null when the practice has no parameters, so the template must test it before reading a
  // field.
  Json letterhead = nullptr;
  if (params) {
    // Absent fields become empty strings, so the template need not test each one. The logo is the
    // exception: it is passed on only when the stored name contains a slash, so "a/logo.png" is
    // kept while a bare "logo.png" gives null. The header and footer are stored HTML and go
    // through clean_letterhead_html before they reach the page.
    letterhead = Json{{"nom", params->nom.value_or("")},
                      {"prenom", params->prenom.value_or("")},
                      {"titre_professionnel", params->titre_professionnel.value_or("")},
                      {"numero_rpps", params->numero_rpps.value_or("")},
                      {"numero_adeli", params->numero_adeli.value_or("")},
                      {"adresse", params->adresse.value_or("")},
                      {"telephone", params->telephone.value_or("")},
                      {"email", params->email.value_or("")},
                      {"site_internet", params->site_internet.value_or("")},
                      {"logo", params->has_logo() && params->logo_filename->find('/') != std::string::npos
                                   ? Json(*params->logo_filename)
                                   : Json(nullptr)},
                      {"header_html", utils::clean_letterhead_html(params->header_html.value_or(""))},
                      {"footer_html", utils::clean_letterhead_html(params->footer_html.value_or(""))}};
  }
  // Null when the patient row is not found; the age is then absent as well, and with it the DAVIS
  // values. The birth date goes out as formatted text, not as a timestamp.
  Json patient_json = nullptr;
  if (patient)
    patient_json = Json{{"id", patient->id},
                        {"nom", patient->nom},
                        {"prenom", patient->prenom},
                        {"date_naissance", patient->format_date_naissance()}};
  Json bilan = b.to_dict();
  // The label is looked up through the session, which is why it is added here and not taken from
  // the columns.
  bilan["type_label"] = b.type_label(s);
  return Json{{"bilan", std::move(bilan)},
              {"patient", std::move(patient_json)},
              {"params_orthoptiste", std::move(letterhead)},
              {"age_patient", age ? Json(*age) : Json(nullptr)},
              {"davis_norme", std::move(davis_norme)},
              {"davis_conclusion", std::move(davis_conclusion)},
              {"sections", print_sections(b, davis_conclusion.is_null() ? std::nullopt
                                                                         : std::optional<std::string>(
                                                                               davis_conclusion.get<std::string>()),
                                          all_sections)}};
}

// GET /bilans/bilan/<id>/print
http::Response voir_bilan_print(BilanPage& page) {
  // With all_sections false, hidden sections and those with nothing to show are dropped before the
  // template sees them.
  return page.render("bilans/voir_bilan_print_organise.html", print_context(page, "print", false));
}

// GET /bilans/bilan/<id>/print/edit
http::Response voir_bilan_print_edit(BilanPage& page) {
  // With all_sections true every section comes through, hidden and empty ones included, since the
  // user needs to see a hidden section in order to show it again.
  Json context = print_context(page, "edit_print", true);
  // The AI service is optional in the dependencies; without it the template gets an empty list,
  // not null, and can loop over it untested.
  context["ai_providers"] = page.deps.ai ? page.deps.ai->get_enabled_providers(page.db()) : Json::array();
  return page.render("bilans/voir_bilan_print_edit.html", context);
}

// POST /bilans/bilan/<id>/save-sections-layout
http::Response save_sections_layout(BilanPage& page) {
  if (!page.req.is_json()) throw http::UserError("Content-Type doit être application/json", 400);
  const nlohmann::json* body = page.req.json_if_any();
  // A missing body, a null, an empty object and any other JSON kind all get the same 400. An
  // object with neither expected key passes, and both lists then go on as empty values.
  if (!body || body->is_null() || (body->is_object() && body->empty()) || !body->is_object())
    throw http::UserError("Données JSON requises", 400);
  // A key that is left out counts as an explicit null and gives an empty sql::Value; an empty list
  // is kept as the text "[]". The items are not checked here: print_sections ignores unknown
  // identifiers and items that are not strings when it reads the lists back.
  const auto list_or_null = [&](const char* key) -> sql::Value {
    if (!body->contains(key) || (*body)[key].is_null()) return sql::Value();
    if (!(*body)[key].is_array()) throw http::UserError(std::string(key) + " doit être une liste", 400);
    return sql::Value((*body)[key].dump());
  };
  // Both lists are converted before the write, so a malformed hidden_sections is refused before a
  // valid sections_order has been saved.
  sql::Value order = list_or_null("sections_order");
  sql::Value hidden = list_or_null("hidden_sections");
  // One instant is used for both the stored time and the answer, so the timestamp the script
  // receives is the one handed to the write.
  const sql::Timestamp now = sql::utc_now();
  report_writer::save_sections(page.db(), page.record<Bilan>().id, std::move(order), std::move(hidden), now);
  return http::Response::json(Json{{"success", true},
                                   {"message", "Organisation des sections sauvegardée avec succès"},
                                   {"timestamp", sql::format_iso(now) + "Z"}});
}

// GET /bilans/bilan/<id>/rapport-ia-docx: the report as stored, at its path or at the older place.
http::Response get_rapport_ia_docx(BilanPage& page) {
  const Bilan& b = page.record<Bilan>();
  // Exceptions raised below are logged and turned into a flash message and a redirect to the
  // assessment, so the user returns to the page he came from and the route's general failure text
  // is not reached.
  try {
    models::ParametresOrthoptiste::get_parametres(page.db(), page.cabinet_id());
    if (!b.rapport_ia_docx_path || b.rapport_ia_docx_path->empty()) {
      page.flash("Aucun rapport IA DOCX disponible", "error");
      return http::Response::redirect(bilan_page_url(page, b.id));
    }
    // Without a configured folder the relative "uploads" is used, which resolves against the
    // working directory of the process.
    const fs::path folder = page.deps.config && !page.deps.config->upload_folder.empty()
                                ? page.deps.config->upload_folder
                                : fs::path("uploads");
    // The error_code overload makes a missing or unreadable file count as not found; the throwing
    // one would jump to the catch block and skip the older location.
    std::error_code ec;
    std::optional<fs::path> file;
    // The path test has to come before the join: in std::filesystem an absolute right-hand operand
    // replaces the folder altogether.
    if (services::StorageService::is_safe_relative_path(*b.rapport_ia_docx_path) &&
        fs::is_regular_file(folder / *b.rapport_ia_docx_path, ec))
      file = folder / *b.rapport_ia_docx_path;
    if (!file) {
      // The older place is derived from the id alone, so assessment 42 is looked up at
      // bilans/rapport_ia/42.docx. It is tried only when a path is stored but leads to no file; a
      // record with no path has already been answered above.
      const fs::path legacy = folder / "bilans" / "rapport_ia" / (std::to_string(b.id) + ".docx");
      if (fs::is_regular_file(legacy, ec)) {
        QN_LOG_INFO("Utilisation du chemin legacy pour bilan {}", b.id);
        file = legacy;
      }
    }
    if (!file) {
      page.flash("Le fichier DOCX est introuvable", "error");
      return http::Response::redirect(bilan_page_url(page, b.id));
    }
    return http::Response::send_file(*file,
                                     "application/vnd.openxmlformats-officedocument.wordprocessingml.document", true,
                                     "bilan_" + std::to_string(b.id) + "_rapport_ia.docx");
  } catch (const std::exception& e) {
    QN_LOG_ERROR("Erreur téléchargement DOCX: {}", e.what());
    page.flash("Erreur lors du téléchargement du rapport.", "error");
    return http::Response::redirect(bilan_page_url(page, b.id));
  }
}

// GET /bilans/uploads/<path:filename>: the one serving of stored files, with the page answers.
http::Response uploaded_file(BilanPage& page) {
  // The route names no assessment, so only the read permission has been checked at this point. The
  // decision about the single file is left to serve_stored_file, which gets the texts for refusal
  // and absence from here.
  static const ServeTexts kTexts{"", "Accès non autorisé à ce fichier", "Fichier introuvable", 403};
  return serve_stored_file(page, page.req.param("filename"), kTexts);
}

}  // namespace

web::Checks own_bilan_patient(const web::Guard& guard, web::RecordTexts texts) {
  // The lambda runs at each request, long after this function has returned, so it captures the
  // guard and the texts by value. It reads the loaded record and must therefore follow
  // guard.record in the chain. It tests the patient only when the user is the author; for anyone
  // else it does nothing, and the sharing check beside it decides.
  return {[guard, texts = std::move(texts)](web::PageBase& page) {
    const auto& b = page.record<Bilan>();
    if (b.orthophoniste_id == page.user().id) guard.require_patient(page, b.patient_id, texts);
  }};
}

void print_routes(BilanGroup& group, const web::Guard& guard) {
  // This check loads the assessment that the later checks and the handlers read through
  // page.record, so it stands first in every chain that uses it.
  const auto bilan = guard.record<Bilan>("bilan_id", {});
  // An unshared assessment sends the pages back to the list; the author's own one on a patient the author
  // may not open goes to the patient list.
  const auto to_list = guard.shared(kPrintSharing, {{}, {}, kPrintNotYours, "bilans.liste_tous_bilans"}) +
                       own_bilan_patient(guard, {{}, {}, web::kPatientNotYours, "patients.patients_list"});
  // The page policy goes to the routes a browser opens directly. The layout save is called by
  // script and leaves it out, and its refusals carry texts without a page to go to.
  const auto page = web::Policy::page();
  group.routes({
      {"/bilan/<int:bilan_id>/print", "voir_bilan_print", http::GET, voir_bilan_print,
       bilan + guard.permission("bilans", "read") + to_list, {.failure = "Erreur lors de l'impression"}, page},
      {"/bilan/<int:bilan_id>/print/edit", "voir_bilan_print_edit", http::GET, voir_bilan_print_edit,
       bilan +
           guard.permission("bilans", "update",
                            web::PermissionRefusal{.text = "Vous n'avez pas les permissions nécessaires pour modifier un bilan.",
                             .flash = {},
                             .to = plain_print_page}) +
           to_list,
       {.failure = "Erreur lors de l'impression"}, page},
      {"/bilan/<int:bilan_id>/save-sections-layout", "save_sections_layout", http::POST, save_sections_layout,
       guard.record<Bilan>("bilan_id", {"Bilan introuvable", "Accès refusé"}) +
           guard.audited_permission("bilans", "update", "Permissions insuffisantes") +
           guard.shared(kPrintSharing, {.refused = "Accès refusé"}) + own_bilan_patient(guard, {{}, {}, web::kPatientNotYours}),
       {.failure = "Erreur lors de la sauvegarde", .log = "Erreur sauvegarde organisation sections: "}},
      {"/bilan/<int:bilan_id>/rapport-ia-docx", "get_rapport_ia_docx", http::GET, get_rapport_ia_docx,
       bilan + guard.permission("bilans", "read", web::PermissionRefusal{.text = "Permissions insuffisantes", .flash = {}, .to = print_home}) +
           to_list,
       {.failure = "Erreur lors du téléchargement"}, page},
      {"/uploads/<path:filename>", "uploaded_file", http::GET, uploaded_file, guard.permission("bilans", "read"),
       {.failure = "Erreur lors de la lecture du fichier"}, page},
  });
  // The act lookup and the seeding join the same group, so their addresses share its prefix.
  act_routes(group, guard);
}

}  // namespace qn::bilans
