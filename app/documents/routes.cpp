// The `documents` page group: a patient's prescriptions and certificates (list, creation, edit, print,
// delete), the practice's document templates and the printed footer as JSON for the page scripts, and
// the placeholder preview. Every route that reaches a patient, directly or through one of its documents,
// is kept to the patients the sharing grants open to the user, as the patient pages are.
#include <filesystem>

#include <nlohmann/json.hpp>

#include "app/documents/document_writer.hpp"
#include "app/documents/group.hpp"
#include "app/models/cabinet.hpp"
#include "app/models/document.hpp"
#include "app/models/email.hpp"
#include "app/models/mssante.hpp"
#include "app/models/parametres_orthoptiste.hpp"
#include "app/models/patient.hpp"
#include "app/models/tables.hpp"
#include "app/models/user.hpp"
#include "app/module.hpp"
#include "app/services/data_sharing_service.hpp"
#include "app/documents/document_docx_service.hpp"
#include "app/services/office/editor_service.hpp"
#include "app/services/records/document_service.hpp"
#include "app/utils/dates.hpp"
#include "app/utils/format.hpp"
#include "app/web/page.hpp"
#include "app/web/submit.hpp"
#include "framework/forms/binding.hpp"
#include "framework/forms/web.hpp"
#include "framework/http/json_body.hpp"
#include "framework/log/logging.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/model.hpp"
#include "framework/sql/schema.hpp"
#include "framework/text/latin_case.hpp"

namespace qn::documents {

namespace {

using http::Response;
using Json = nlohmann::ordered_json;
using models::Document;
using models::ParametresOrthoptiste;
using models::Patient;

constexpr const char* kRefusedPatient = "Accès refusé. Ce patient ne vous appartient pas.";
constexpr const char* kMissingDocument = "Document introuvable.";

// parse_day decides what a date is, both here and in document_binding. Because this rule refuses
// an unreadable one, the binding can skip it without saying so.
forms::Rule day_rule() {
  return [](const forms::Field& f, const forms::Form&) -> forms::RuleResult {
    if (!utils::parse_day(f.value)) return {"Date invalide (format attendu : AAAA-MM-JJ)", true};
    return {};
  };
}

// The two kinds share all fields but one: a certificate has the required text `contenu`, a
// prescription the hidden `lignes_json`. The names must match those in document_binding, which
// reads and fills the form by name.
forms::Form document_form(bool certificate) {
  forms::Form f;
  f.add("date_document", "Date", forms::FieldKind::date, {forms::required(), day_rule()});
  f.add("lieu_signature", "Fait à", forms::FieldKind::text,
        {forms::optional(), forms::length(std::nullopt, 100, "Le lieu ne peut pas dépasser 100 caractères.")});
  f.add("notes", "Notes internes", forms::FieldKind::textarea, {forms::optional()});
  f.add("template_id", "Template", forms::FieldKind::hidden);
  if (certificate)
    f.add("contenu", "Contenu", forms::FieldKind::textarea, {forms::required()});
  else
    f.add("lignes_json", "Lignes", forms::FieldKind::hidden);
  f.add("submit", "Enregistrer", forms::FieldKind::submit);
  f.bind(models::Document::fields().table());
  return f;
}

// The document's fields in its form, and read back: the certificate's text, or the prescription's lines as
// the JSON text posted (checked by posted_lines before anything is written).
const forms::Binding<Document>& document_binding(bool certificate) {
  // Each pair of functions is one round trip: the first fills the field from the document, the
  // second reads it back. For a prescription the posted JSON text goes into `contenu` untouched,
  // so callers must pass it through posted_lines before using it.
  const auto make = [](bool with_text) {
    forms::Binding<Document> b;
    b.field(
         "date_document", [](const Document& d) { return utils::iso_day(d.date_document); },
         [](Document& d, const forms::Form& f) {
           if (const auto day = utils::parse_day(f.value("date_document"))) d.date_document = *day;
         })
        .text("lieu_signature", &Document::lieu_signature)
        .text("notes", &Document::notes);
    if (with_text)
      b.text("contenu", &Document::contenu);
    else
      b.field(
          "lignes_json", [](const Document& d) { return models::contenu_of_lines(d.get_contenu_parsed()); },
          [](Document& d, const forms::Form& f) { d.contenu = f.value("lignes_json"); });
    return b;
  };
  // Built once, on the first call, and shared by later requests; the caller gets a const
  // reference, so neither binding may hold anything of one request.
  static const auto certificates = make(true), prescriptions = make(false);
  return certificate ? certificates : prescriptions;
}

// The posted line list, read before anything is written: a text nested too deep, not UTF-8 or holding a NUL
// is refused with a 400 at once; anything else that is not a JSON array is nothing, which the form refuses.
std::optional<Json> posted_lines(const std::string& text) {
  // Three outcomes: an empty text is a prescription without lines and gives [], "[{}]" gives its
  // list, and "{}" or broken JSON gives nullopt, which lines_or_refused turns into an exception.
  if (text.empty()) return Json::array();
  Json lines;
  const auto outcome = http::parse_json_text(text, lines);
  // Stands before the test for ok: an unsafe text must end in its own 400, not in the nullopt kept
  // for other unusable texts.
  http::refuse_unsafe_json(outcome);
  if (outcome != http::JsonText::ok || !lines.is_array()) return std::nullopt;
  return lines;
}

// Throws inside the save step given to web::submit, where only_failure chooses the wording, so the
// user sees the general failure text and not this message. The reference returned points into the
// caller's optional, which has to stay alive while it is used.
const Json& lines_or_refused(const std::optional<Json>& lines) {
  if (!lines) throw std::invalid_argument("la liste des lignes n'est pas un tableau");
  return *lines;
}

// The chosen place wins; when it is missing or empty, the town extracted from the settings is
// used, and an empty text when there is none.
std::string default_place(const ParametresOrthoptiste& params) {
  if (params.ville_signature_defaut && !params.ville_signature_defaut->empty()) return *params.ville_signature_defaut;
  return params.get_ville_extracted().value_or("");
}

// value() throws when the practice has no settings row, so the pages that print or show settings
// cannot go on without one.
ParametresOrthoptiste settings_of(DocPage& page) {
  return ParametresOrthoptiste::get_parametres(page.db(), page.cabinet_id()).value();
}

// The settings as a document of `author` prints them: his own identity when his record holds it.
ParametresOrthoptiste printed_settings(DocPage& page, std::int64_t author) {
  return settings_of(page).printed_for(page.db(), author);
}

// Only these few fields reach the pages. The birth date is in ISO form here; the printout's own
// French form is made in printed_parts.
Json patient_json(const Patient& p) {
  return Json{{"id", p.id}, {"nom", p.nom}, {"prenom", p.prenom}, {"full_name", p.prenom + " " + p.nom},
              {"date_naissance", utils::iso_day(p.date_naissance)}};
}

Json template_list(DocPage& page, const char* type) {
  Json out = Json::array();
  for (const auto& t : page.deps.documents->list_templates(page.db(), page.cabinet_id(), std::string(type)))
    out.push_back(t.to_dict());
  return out;
}

http::UrlValues patient_values(std::int64_t patient_id) { return {{"id", std::to_string(patient_id)}}; }
http::UrlValues doc_values(const Document& d) { return {{"doc_id", std::to_string(d.id)}}; }

// The document's Word file, written once after creation and again after an edit; a failure leaves the
// document as it is (the office editor renders it on demand). A new rendering replaces whatever the office
// editor saved, so it also clears that mark.
void render_docx(DocPage& page, Document document, const Patient& patient) {
  // Callers have already saved the document, so a failure here is caught and logged, and the page
  // still reports the save.
  try {
    const auto params = ParametresOrthoptiste::get_parametres(page.db(), document.cabinet_id)
                            .value()
                            .printed_for(page.db(), document.created_by_id);
    const auto stored = page.deps.docx->store_document_docx(document, &patient, &params);
    if (!stored) {
      QN_LOG_ERROR("Échec de la génération DOCX du document {}", document.id);
      return;
    }
    document_writer::record_rendered_docx(page.db(), document, *stored);
    QN_LOG_INFO("DOCX du document {} généré: {}", document.id, *stored);
  } catch (const std::exception& e) {
    QN_LOG_ERROR("Erreur génération DOCX du document {}: {}", document.id, e.what());
    // The failure may have come halfway through a write, so the session is rolled back before the
    // request goes on to use it.
    web::rollback_quietly(page.req);
  }
}

// Both kinds and both uses, creation and change, end here. A null `document` means creation: the
// template then gets neither `document` nor `edit_mode`, so it must cope with both being absent.
Response render_editor(DocPage& page, const forms::Form& form, const Patient& patient, const ParametresOrthoptiste& params,
                       bool certificate, const std::string& title, const Document* document) {
  Json context{{"title", title},
               {"form", form.to_json()},
               {"patient", patient_json(patient)},
               {"params", params.to_dict()},
               {"templates", template_list(page, certificate ? models::kAttestation : models::kOrdonnance)}};
  if (document) {
    context["document"] = document->to_dict();
    context["edit_mode"] = true;
  }
  // The certificate's text may hold placeholders, replaced by the patient's and the practitioner's data.
  if (certificate) {
    Json placeholders = Json::array();
    for (const auto& p : services::DocumentService::placeholder_help())
      placeholders.push_back(Json{{"name", p.name}, {"label", p.label}});
    context["placeholders"] = std::move(placeholders);
  }
  return page.render(certificate ? "documents/editor_attestation.html" : "documents/editor_ordonnance.html", context);
}

// Whatever stops a document's write, the page says only that it was not saved; the reason is logged.
std::function<std::string(const std::exception&)> only_failure(const web::Texts& texts) {
  // The returned function keeps a reference to `texts`, which must outlive it. Both callers hold
  // their Texts in a local variable for the whole web::submit call.
  return [&texts](const std::exception&) { return texts.failure; };
}

// Shows the form on a first visit and saves on a post, both through web::submit: the first
// function draws the page, the second saves and redirects. The save reads the form, replaces a
// certificate's placeholders or checks a prescription's lines, creates the document, then renders
// its Word file.
Response create_document(DocPage& page, bool certificate) {
  const auto& patient = page.record<Patient>();
  // There is no document yet, so the author whose identity is printed is the current user; the
  // edit and print pages take the document's created_by_id instead.
  const auto params = printed_settings(page, page.actor().user_id);
  forms::Form form = document_form(certificate);
  // Defaults are filled on the first display only. On a post they would overwrite what the user
  // typed, including when the form is shown again with errors.
  if (!forms::is_submitted(page.req)) {
    form.fill("date_document", utils::iso_day(page.deps.documents->today()));
    form.fill("lieu_signature", default_place(params));
  }
  const char* kind = certificate ? "attestation" : "ordonnance";
  const web::Texts texts{.failure = certificate ? "Erreur lors de la création de l'attestation."
                                                : "Erreur lors de la création de l'ordonnance.",
                         .log = std::string("Erreur création ") + kind + ": "};
  return web::submit(
      page, form,
      [&] {
        return render_editor(page, form, patient, params, certificate,
                             certificate ? "Nouvelle Attestation" : "Nouvelle Ordonnance", nullptr);
      },
      [&] {
        const Document posted = document_binding(certificate).read(form);
        // Parsed before the data is put together, so that an unsafe text stops the request before
        // the document is created. For a certificate there is no list to read and `lines` stays
        // empty.
        const auto lines = certificate ? std::nullopt : posted_lines(posted.contenu.value_or(""));
        services::DocumentCreate data;
        data.patient_id = patient.id;
        data.type_document = certificate ? models::kAttestation : models::kOrdonnance;
        data.date_document = posted.date_document;
        data.lieu_signature = posted.lieu_signature;
        data.notes = posted.notes;
        // A certificate is stored with its placeholders already replaced, using the date and place
        // posted with it. Settings changed later thus do not alter what these became.
        if (certificate)
          data.contenu = services::Contenu::text(page.deps.documents->replace_placeholders(
              posted.contenu.value_or(""), &patient, &params, data.date_document, data.lieu_signature));
        else
          data.contenu = services::Contenu::lines(lines_or_refused(lines));
        const auto document = page.deps.documents->create(page.db(), data, page.cabinet_id(), page.actor());
        // Comes after the creation because the file is recorded on the document's row. render_docx
        // keeps its failures to itself, so the success message stands even without a file.
        render_docx(page, document, patient);
        page.flash(certificate ? "Attestation créée avec succès." : "Ordonnance créée avec succès.", "success");
        return page.redirect("documents.print_document", doc_values(document));
      },
      {.texts = &texts, .word = only_failure(texts)});
}

Response create_ordonnance(DocPage& page) { return create_document(page, false); }
Response create_attestation(DocPage& page) { return create_document(page, true); }

// The office editor is offered where it opens in edit mode: enabled by the back office, and the user's role
// may change documents (a reader would only get a view of the file the print view already shows).
bool office_editor_offered(DocPage& page) {
  return services::editor::is_onlyoffice_enabled(page.db()) && page.role_may("documents", "update");
}

Response patient_documents(DocPage& page) {
  const auto& patient = page.record<Patient>();
  Json documents = Json::array();
  for (const auto& d : page.deps.documents->list_by_patient(page.db(), patient.id, page.cabinet_id())) {
    Json row = d.to_dict();
    row["date_fr"] = d.format_date();
    documents.push_back(std::move(row));
  }
  return page.render("documents/dashboard.html", {{"title", "Documents - " + patient.prenom + " " + patient.nom},
                                                  {"patient", patient_json(patient)},
                                                  {"documents", documents},
                                                  {"editeur_en_ligne", office_editor_offered(page)}});
}

// The document's patient, already checked by the document guard.
Patient patient_of(DocPage& page, const Document& d) { return Patient::find(page.db(), d.patient_id).value(); }

// Works on a document the guard has already found and checked. It differs from create_document
// mainly in that the form starts from the stored values, the text is saved as typed, and the Word
// file is rendered only when the office editor has not saved it.
Response edit_document(DocPage& page) {
  const auto& document = page.record<Document>();
  const Patient patient = patient_of(page, document);
  const auto params = printed_settings(page, document.created_by_id);
  const bool certificate = document.type_document != models::kOrdonnance;
  forms::Form form = document_form(certificate);
  // On a post the form keeps the user's input; filling it from the row would undo the change being
  // made.
  if (!forms::is_submitted(page.req)) document_binding(certificate).fill(form, document);
  const std::string type = certificate ? "Attestation" : "Ordonnance";
  const web::Texts texts{.failure = "Erreur lors de la modification.",
                         .log = "Erreur modification document " + std::to_string(document.id) + ": "};
  return web::submit(
      page, form,
      [&] { return render_editor(page, form, patient, params, certificate, "Modifier " + type, &document); },
      [&] {
        const Document posted = document_binding(certificate).read(form);
        const auto lines = certificate ? std::nullopt : posted_lines(posted.contenu.value_or(""));
        services::DocumentChanges changes;
        changes.date_document = posted.date_document;
        // An emptied place or note clears it.
        changes.lieu_signature = posted.lieu_signature.value_or("");
        changes.notes = posted.notes.value_or("");
        // Unlike at creation, placeholders in the text are kept as typed here; print_document
        // replaces them each time the certificate is printed.
        changes.contenu = certificate ? services::Contenu::text(posted.contenu.value_or(""))
                                      : services::Contenu::lines(lines_or_refused(lines));
        // The row returned carries the editor's mark tested below; the one the guard loaded
        // predates this update.
        const auto changed =
            page.deps.documents->update(page.db(), document.id, page.cabinet_id(), changes, page.actor());
        // A DOCX saved from the office editor since its last rendering is kept: rendering it again from the
        // form would silently drop what was edited there.
        if (changed && !changed->docx_edite_le) render_docx(page, *changed, patient);
        page.flash("Document modifié avec succès.", "success");
        return page.redirect("documents.print_document", doc_values(document));
      },
      {.texts = &texts, .word = only_failure(texts)});
}

// The referring page when it is a page of this site (a path, or an address on the request's own host),
// else `fallback`: a forged Referer must not turn the answer into a redirect elsewhere.
std::string referring_path(const http::Request& req, std::string fallback) {
  // An address on another host is left whole here, so it fails the test for a leading slash below
  // and the fallback is used.
  std::string ref = req.headers.get("Referer");
  for (const std::string scheme : {"http://", "https://"}) {
    const std::string own = scheme + req.headers.get("Host");
    if (ref.starts_with(own) && (ref.size() == own.size() || ref[own.size()] == '/' || ref[own.size()] == '?')) {
      ref = ref.substr(own.size());
      if (ref.empty() || ref[0] == '?') ref = "/" + ref;
      break;
    }
  }
  // Browsers read "//" and "/\" at the start as another host, and a line break would split the
  // Location header. A backslash anywhere else is refused too.
  const bool local = ref.size() > 0 && ref[0] == '/' && !(ref.size() > 1 && (ref[1] == '/' || ref[1] == '\\')) &&
                     ref.find_first_of("\r\n\\") == std::string::npos;
  return local ? ref : fallback;
}

Response delete_document(DocPage& page) {
  const auto& document = page.record<Document>();
  const auto patient_page = page.url("patients.view_patient", patient_values(document.patient_id));
  const bool removed = page.deps.documents->delete_document(page.db(), document.id, page.cabinet_id(), page.actor());
  page.flash(removed ? "Document supprimé." : "Erreur lors de la suppression.", removed ? "success" : "error");
  return Response::redirect(referring_path(page.req, patient_page));
}

constexpr const char* kDefaultFooter =
    "Membre d'une association de gestion agréée, le règlement des honoraires par chèque ou carte bancaire est "
    "accepté.";

// What the printout shows besides the content, as the document's Word file lays it out: the letterhead
// (with the RPPS number), the patient block, the title, the prescription's lines and the signature block.
Json printed_parts(DocPage& page, const Document& document, const Patient& patient,
                   const ParametresOrthoptiste& params) {
  const auto cabinet = models::Cabinet::find(page.db(), document.cabinet_id);
  // An empty setting prints like a missing one: both become null, so the page has one case to
  // test.
  const auto filled = [](const std::optional<std::string>& v) { return v && !v->empty() ? Json(*v) : Json(nullptr); };
  Json lines = Json::array();
  if (document.type_document == models::kOrdonnance) {
    // Content that cannot be read as lines must not stop the printout: the warning is logged and
    // the page is shown with an empty list.
    try {
      for (auto& line : document_docx::prescription_lines(document.contenu))
        lines.push_back(Json{{"acte", std::move(line.acte)}, {"posologie", std::move(line.posologie)}});
    } catch (const std::exception& e) {
      QN_LOG_WARNING("Ordonnance {} : lignes non imprimables: {}", document.id, e.what());
    }
  }
  // A birth date still at the default Timestamp counts as unknown and gives null rather than a
  // printed date. The signature takes its place from document_docx::signing_place, and its date
  // from the document, not from today.
  return Json{
      {"titre", document.type_document == models::kOrdonnance ? "ORDONNANCE" : "ATTESTATION"},
      {"entete", Json{{"nom", text::latin_upper(params.get_full_name())},
                      {"specialite", cabinet && cabinet->specialty ? Json(cabinet->specialty->name) : Json(nullptr)},
                      {"adresse", filled(params.adresse)},
                      {"telephone", filled(params.telephone)},
                      {"rpps", filled(params.numero_rpps)}}},
      {"patient", Json{{"nom", text::latin_upper(patient.prenom + " " + patient.nom)},
                       {"date_naissance", patient.date_naissance == sql::Timestamp{}
                                              ? Json(nullptr)
                                              : Json(utils::french_date(patient.date_naissance))}}},
      {"lignes", std::move(lines)},
      {"signature", Json{{"lieu", document_docx::signing_place(document, &params)},
                         {"date", utils::french_date(document.date_document)},
                         {"praticien", params.get_full_name()}}}};
}

// Gathers the printout from the document, its patient and the settings as printed for its author,
// so a colleague who opens it does not put his own identity on it.
Response print_document(DocPage& page) {
  const auto& document = page.record<Document>();
  const Patient patient = patient_of(page, document);
  const auto params = printed_settings(page, document.created_by_id);
  const auto& service = *page.deps.documents;
  std::string contenu;
  // Placeholders are replaced at each printing and the result is not saved. A prescription's
  // content is passed on as stored; its readable lines are in `impression`.
  if (document.type_document == models::kAttestation && document.contenu && !document.contenu->empty())
    contenu = service.replace_placeholders(*document.contenu, &patient, &params, document.date_document,
                                           document.lieu_signature);
  else
    contenu = document.contenu.value_or("");
  // The practice's own footer, or the standard one when it is missing or empty; both go through
  // replace_placeholders below.
  const std::string footer = params.footer_documents_defaut && !params.footer_documents_defaut->empty()
                                 ? *params.footer_documents_defaut
                                 : std::string(kDefaultFooter);
  std::string type = document.type_document;
  if (!type.empty()) type[0] = static_cast<char>(type[0] - 'a' + 'A');
  Json doc = document.to_dict();
  doc["date_fr"] = document.format_date();
  doc["date_longue"] = document.format_date_longue();
  return page.render("documents/print_document.html",
                     {{"title", type + " - " + patient.prenom + " " + patient.nom},
                      {"document", doc},
                      {"patient", patient_json(patient)},
                      {"params", params.to_dict()},
                      {"contenu_rendu", contenu},
                      {"footer_rendu", service.replace_placeholders(footer, &patient, &params, document.date_document,
                                                                    document.lieu_signature)},
                      {"impression", printed_parts(page, document, patient, params)},
                      {"editeur_en_ligne", office_editor_offered(page)}});
}

// Shows the settings as the practice stores them, without the author's identity that
// printed_settings would put in.
Response settings_page(DocPage& page) {
  const auto params = settings_of(page);
  return page.render("documents/settings.html", {{"title", "Configuration Documents"},
                                                 {"ordonnance_templates", template_list(page, models::kOrdonnance)},
                                                 {"attestation_templates", template_list(page, models::kAttestation)},
                                                 {"params", params.to_dict()}});
}

// The JSON body as an object; anything else reads as an empty one.
Json body_of(DocPage& page) {
  const auto* body = page.req.json_if_any();
  if (!body || !body->is_object()) return Json::object();
  // Goes through text to obtain the ordered_json the handlers work with, separate from the
  // request's own body.
  return Json::parse(body->dump());
}

// Absent and null both give nullopt, an empty string stays an empty string, and a value of another
// type is given as its JSON text: 12 becomes "12".
std::optional<std::string> json_string(const Json& body, const char* name) {
  const auto it = body.find(name);
  if (it == body.end() || it->is_null()) return std::nullopt;
  return it->is_string() ? it->get<std::string>() : it->dump();
}

Response api_footer(DocPage& page) {
  // An absent or null footer_text reaches save_footer as nullopt, while an empty one arrives as an
  // empty text. Once stored, a missing and an empty footer print alike, as kDefaultFooter.
  document_writer::save_footer(page.db(), settings_of(page), json_string(body_of(page), "footer_text"));
  return Response::json(Json{{"success", true}});
}

constexpr const char* kMissingTemplate = "Template non trouvé";

// A prescription template holds its line list: a list as sent, or the JSON text of one, read like a body.
// Every page that lists templates reads that content back, so nothing else is stored for one.
services::Contenu template_contenu(const std::string& type_document, const Json& sent) {
  if (type_document != models::kOrdonnance) return services::Contenu::of_json(sent);
  if (sent.is_null()) return services::Contenu::lines(Json::array());
  // Starts as a copy, for a list sent directly; a string is replaced by what it parses to. "[]"
  // sent as a text therefore gives an empty list, as [] does.
  Json lines = sent;
  if (sent.is_string()) {
    const auto outcome = http::parse_json_text(sent.get_ref<const std::string&>(), lines);
    http::refuse_unsafe_json(outcome);
    // A text that does not parse is set to null so that the array test below refuses it with the
    // same 400 as an object or a number.
    if (outcome != http::JsonText::ok) lines = nullptr;
  }
  if (!lines.is_array()) throw http::UserError("Le contenu d'une ordonnance doit être une liste de lignes.", 400);
  return services::Contenu::lines(lines);
}

Response api_get_template(DocPage& page) {
  const auto t = page.deps.documents->get_template_by_id(page.db(), page.req.param_int("template_id"), page.cabinet_id());
  if (!t) throw http::NotFound(kMissingTemplate);
  return Response::json(t->to_dict());
}

Response api_update_template(DocPage& page) {
  const auto id = page.req.param_int("template_id");
  // Read first for two reasons: an unknown id must give 404, and the stored type decides how the
  // new content is read. The type itself cannot be changed here.
  const auto current = page.deps.documents->get_template_by_id(page.db(), id, page.cabinet_id());
  if (!current) throw http::NotFound(kMissingTemplate);
  const Json body = body_of(page);
  services::TemplateChanges changes;
  changes.titre = json_string(body, "titre");
  // Absent and null differ: without `contenu` no content change is asked for, while null empties a
  // prescription's list through template_contenu.
  if (const auto it = body.find("contenu"); it != body.end())
    changes.contenu = template_contenu(current->type_document, *it);
  page.deps.documents->update_template(page.db(), id, page.cabinet_id(), changes, page.actor());
  return Response::json(Json{{"success", true}});
}

Response api_delete_template(DocPage& page) {
  const auto id = page.req.param_int("template_id");
  if (!page.deps.documents->get_template_by_id(page.db(), id, page.cabinet_id()))
    throw http::NotFound(kMissingTemplate);
  page.deps.documents->delete_template(page.db(), id, page.cabinet_id(), page.actor());
  return Response::json(Json{{"success", true}});
}

Response api_create_template(DocPage& page) {
  const Json body = body_of(page);
  services::TemplateCreate data;
  // A missing type or title gets a default rather than a refusal. The type must be settled before
  // the content is read, since template_contenu depends on it.
  data.type_document = json_string(body, "type_document").value_or(models::kOrdonnance);
  data.titre = json_string(body, "titre").value_or("Nouveau modèle");
  if (const auto it = body.find("contenu"); it != body.end() && !it->is_null())
    data.contenu = template_contenu(data.type_document, *it);
  else
    data.contenu = services::Contenu::text("");
  const auto t = page.deps.documents->create_template(page.db(), data, page.cabinet_id(), page.actor());
  return Response::json(Json{{"success", true}, {"id", t.id}});
}

Response api_generate_defaults(DocPage& page) {
  const auto added = document_writer::add_default_templates(page.db(), *page.deps.documents, page.cabinet_id());
  const auto count = static_cast<std::int64_t>(added.size());
  return Response::json(
      Json{{"success", true}, {"count", count}, {"message", std::to_string(count) + " modèles par défaut créés"}});
}

// The preview reaches a patient named in the body, so it takes the patient rule of the pages itself.
Response api_preview(DocPage& page) {
  // Answers the text with its placeholders replaced. The patient's number may arrive as a JSON
  // integer or as digits in a string: 42 and "42" name the same patient.
  const Json body = body_of(page);
  const auto it = body.find("patient_id");
  std::optional<std::int64_t> patient_id;
  if (it != body.end()) {
    if (it->is_number_integer()) patient_id = it->get<std::int64_t>();
    else if (it->is_string() && !it->get<std::string>().empty()) {
      const auto text = it->get<std::string>();
      std::int64_t v = 0;
      bool digits = text.size() < 19;
      for (char c : text) {
        if (c < '0' || c > '9') digits = false;
        else v = v * 10 + (c - '0');
      }
      // Text that is not a number becomes -1 instead of being dropped: "4a" gets past the
      // "patient_id requis" test and is left to require_patient.
      patient_id = digits ? v : -1;
    }
  }
  if (!patient_id || *patient_id == 0) throw http::UserError("patient_id requis", 400);
  // Must stand before the find below: it is what lets `*patient` be dereferenced without a test.
  web::require_patient(page, page.deps.redis.get(), *patient_id,
                       {"Patient non trouvé", "Patient non trouvé", kRefusedPatient, {}, 404});
  const auto patient = Patient::find(page.db(), *patient_id);
  const auto params = printed_settings(page, page.actor().user_id);
  const auto& service = *page.deps.documents;
  // No document exists yet, so today's date and the default place stand in for its date and place.
  return Response::json(Json{{"result", service.replace_placeholders(json_string(body, "content").value_or(""),
                                                                      &*patient, &params, service.today(),
                                                                      default_place(params))}});
}

}  // namespace

http::PageGroup make_group(std::shared_ptr<sql::Database> db, std::shared_ptr<const tmpl::Environment> pages,
                           std::shared_ptr<services::RedisService> redis,
                           std::shared_ptr<services::StorageService> storage,
                           std::shared_ptr<services::DocumentService> document_service,
                           std::shared_ptr<documents::DocumentDocxService> docx_service,
                           std::shared_ptr<services::office::OfficeSecurity> office) {
  // The one guard object serves all areas: it is handed to file_routes and editor_routes, so their
  // rows apply the same sharing rules.
  const web::Guard guard(db, redis);
  const std::string dashboard = "/dashboard";
  const auto may = [&](const char* action) { return guard.permission("documents", action, "", dashboard); };
  const auto patient = guard.patient("id", {"Patient introuvable.", "Patient introuvable.", kRefusedPatient});
  // A document is found only in the user's practice, and opens only when its patient does.
  const auto document = guard.record<Document>("doc_id", {kMissingDocument, kMissingDocument, kRefusedPatient, {}, 404}) +
                        guard.via_patient<Document>({kMissingDocument, kRefusedPatient, kRefusedPatient});

  // The footer refusal flashes like the pages and answers the script 403.
  const auto footer_right = guard.permission(
      "documents", "create", web::PermissionRefusal{.text = "Unauthorized", .flash = "Accès refusé. Permissions insuffisantes."});
  const auto practitioner_roles = std::vector<std::string>{models::roles::kAdmin, models::roles::kPraticien,
                                                           models::roles::kOrthoptiste};
  const auto json = web::Policy::json();

  // After this the moved-from pointers are empty: document_service, docx_service, storage and
  // office must not be used below. Handlers reach the services through page.deps.
  DocGroup group("documents", db, pages,
                 Deps{std::move(document_service), std::move(docx_service), redis, std::move(storage), std::move(office)},
                 web::Policy::redirect("patients.patients_list"));
  // The three api_template rows share a path and a name and differ by method; their order counts,
  // as the body limit of the first also holds for PUT. The preview row lists no patient guard,
  // because its patient is in the body and api_preview checks it itself.
  group.routes({
      {"/patient/<int:id>", "patient_documents", http::GET, patient_documents, may("read") + patient},
      {"/ordonnance/create/<int:id>", "create_ordonnance", http::GET | http::POST, create_ordonnance,
       may("create") + patient},
      {"/attestation/create/<int:id>", "create_attestation", http::GET | http::POST, create_attestation,
       may("create") + patient},
      {"/<int:doc_id>/edit", "edit_document", http::GET | http::POST, edit_document, may("update") + document},
      {"/<int:doc_id>/delete", "delete_document", http::POST, delete_document, may("delete") + document,
       {.failure = "Erreur lors de la suppression."}},
      {"/<int:doc_id>/print", "print_document", http::GET, print_document, may("read") + document},
      {"/settings", "settings", http::GET | http::POST, settings_page,
       guard.roles(practitioner_roles, "Accès réservé.", dashboard)},
      {"/api/settings/footer", "api_footer", http::PUT, api_footer, footer_right, {}, json},
      // The first row's body limit serves the update too.
      {"/api/template/<int:template_id>", "api_template", http::GET, api_get_template, {}, {}, json, false,
       web::document_body()},
      {"/api/template/<int:template_id>", "api_template", http::PUT, api_update_template,
       guard.roles(practitioner_roles, "Accès refusé", ""),
       {.failure = "Erreur lors de la modification du modèle.", .log = "Erreur modification modèle: "}, json},
      {"/api/template/<int:template_id>", "api_template", http::DELETE, api_delete_template,
       guard.roles(practitioner_roles, "Accès refusé", ""),
       {.failure = "Erreur lors de la suppression du modèle.", .log = "Erreur suppression modèle: "}, json},
      {"/api/templates", "api_create_template", http::POST, api_create_template,
       guard.roles(practitioner_roles, "Accès refusé", ""),
       {.failure = "Erreur lors de la création du modèle.", .log = "Erreur création modèle: "}, json, false,
       web::document_body()},
      {"/api/templates/generate-defaults", "api_generate_defaults", http::POST, api_generate_defaults,
       guard.roles(practitioner_roles, "Accès refusé", ""),
       {.failure = "Erreur lors de la création des modèles par défaut.", .log = "Erreur création des modèles par défaut: "},
       json},
      {"/api/preview-placeholders", "api_preview_placeholders", http::POST, api_preview, {}, {}, json, false,
       web::document_body()},
  });
  // Both areas add to this same group, so they must run before build().
  file_routes(group, guard);
  editor_routes(group, guard);
  return group.build();
}

}  // namespace qn::documents

namespace qn::modules {

Module documents() {
  // The e-mail and mssante tables are declared with the documents' own ones, appended after them
  // in one list.
  return {.name = "documents", .group = page_group<&documents::make_group>(), .prefix = "/documents", .tables = [] {
            auto tables = models::document_tables();
            for (auto& t : models::email_tables()) tables.push_back(std::move(t));
            for (auto& t : models::mssante_tables()) tables.push_back(std::move(t));
            return tables;
          }};
}

}  // namespace qn::modules
