/*
 * Builds the Word file of a prescription or certificate and writes it to a given path or to
 * storage. The layout helpers each append paragraphs to the same document, so the order of their
 * calls is the order on the page: letterhead, patient, title, body, signature. The two layout
 * functions touch neither files nor database; the service looks up the specialty, calls one of
 * them and then writes the result. Exceptions from the layout or the writing are caught in the
 * service, logged, and turned into false or an empty optional.
 */
#include "app/utils/truthy.hpp"
#include "app/documents/document_docx_service.hpp"

#include <chrono>
#include <cstdio>
#include <exception>
#include <fstream>
#include <initializer_list>
#include <stdexcept>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/models/cabinet.hpp"
#include "app/models/document.hpp"
#include "app/models/parametres_orthoptiste.hpp"
#include "app/models/patient.hpp"
#include "app/services/storage/storage_service.hpp"
#include "framework/docx/document.hpp"
#include "framework/http/json_body.hpp"
#include "framework/log/logging.hpp"
#include "framework/sql/database.hpp"
#include "framework/text/latin_case.hpp"

namespace qn::documents {

namespace {

using utils::filled;

constexpr docx::Rgb kGrey{100, 100, 100}, kLightGrey{150, 150, 150}, kPaleGrey{180, 180, 180},
    kSpecialty{79, 70, 229};

// Prints day/month/year with leading zeros, as in 05/03/2014. The time is rounded down to its day,
// which also holds for dates before 1970, where cutting towards zero would give the following day.
// No time zone shift is applied.
std::string short_date(sql::Timestamp t) {
  const std::chrono::year_month_day ymd{std::chrono::floor<std::chrono::days>(t)};
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02u/%02u/%04d", static_cast<unsigned>(ymd.day()),
                static_cast<unsigned>(ymd.month()), static_cast<int>(ymd.year()));
  return buf;
}

// First name, then last name, in capitals. A missing patient gives an empty text rather than a
// failure, so the layout can still be produced.
std::string patient_name(const models::Patient* patient) {
  if (!patient) return {};
  return text::latin_upper(patient->prenom + " " + patient->nom);
}


// The first of the keys whose value is not empty, as text.
std::string first_text(const nlohmann::json& line, std::initializer_list<const char*> keys) {
  for (const char* k : keys) {
    const auto it = line.find(k);
    if (it == line.end() || it->is_null()) continue;
    std::string v = it->is_string() ? it->get<std::string>() : it->dump();
    // A value that is not a text is printed as its JSON form, so the number 2 gives "2" and 0
    // gives "0". False counts as empty, whether boolean or text, and the search goes on: {"acte":
    // false, "designation": "Bilan"} gives "Bilan".
    if (!v.empty() && v != "false") return v;
  }
  return {};
}


// The starting point of both layouts: no paragraph yet, just the default font, the margins and the
// file's properties. The author is set when there is a settings row; runs that give no size of
// their own take 11.
docx::Document blank(const models::ParametresOrthoptiste* settings, const char* title) {
  docx::DocumentOptions options;
  options.font = "Liberation Sans";
  options.font_size = 11;
  options.title = title;
  if (settings) options.author = settings->get_full_name();
  options.margins = {2.5, 2.5, 2.5, 2.5};
  return docx::Document(std::move(options));
}

void letterhead(docx::Document& doc, const models::ParametresOrthoptiste* settings,
                const std::optional<std::string>& specialty) {
  // Without a settings row the whole letterhead is left out, the specialty included, even if one
  // was passed.
  if (!settings) return;
  doc.add_paragraph().align(docx::Align::left).add_run(text::latin_upper(settings->get_full_name())).bold().size(14);
  if (filled(specialty)) doc.add_paragraph().align(docx::Align::left).add_run(*specialty).size(11).color(kSpecialty);
  // Each optional detail gets its paragraph only when filled, so a missing address or telephone
  // leaves no blank line in the heading.
  if (filled(settings->adresse)) {
    doc.add_paragraph().align(docx::Align::left).add_run(*settings->adresse).size(10).color(kGrey);
  }
  if (filled(settings->telephone)) {
    doc.add_paragraph().align(docx::Align::left).add_run("Tél : " + *settings->telephone).size(10).color(kGrey);
  }
  if (filled(settings->numero_rpps)) {
    doc.add_paragraph().align(docx::Align::left).add_run("RPPS : " + *settings->numero_rpps).size(9).color(kLightGrey);
  }
}

void separator_and_patient(docx::Document& doc, const models::Document& document, const models::Patient* patient) {
  // An empty paragraph whose bottom border draws the separating line. The width is in eighths of a
  // point, so 12 gives a line of 1.5 points.
  doc.add_paragraph().space_before(12).space_after(12).bottom_border({.width_eighths = 12, .color = "1e293b"});
  doc.add_paragraph().add_run("PATIENT(E)").bold().size(9).color(kGrey);
  // This paragraph is added even without a patient, with an empty name, while the birth date below
  // needs the row and is skipped.
  doc.add_paragraph().add_run(patient_name(patient)).bold().size(12);
  if (patient) {
    doc.add_paragraph().add_run("Né(e) le " + short_date(patient->date_naissance)).italic().size(10).color(kGrey);
  }
  // The date printed is the document's own, not the day the file is made, so making the file again
  // later shows the same date.
  doc.add_paragraph().align(docx::Align::right).add_run("Le " + short_date(document.date_document)).size(10);
  doc.add_paragraph();
}

void title(docx::Document& doc, const char* text) {
  doc.add_paragraph().space_before(24).space_after(24).add_run(text).bold().italic().underline().size(18);
}

void signature(docx::Document& doc, const models::Document& document, const models::ParametresOrthoptiste* settings) {
  doc.add_paragraph();
  doc.add_paragraph();
  // Defined further down, in document_docx; its declaration in the header is what makes the call
  // possible here.
  const std::string place = document_docx::signing_place(document, settings);
  doc.add_paragraph()
      .align(docx::Align::right)
      .add_run("Fait à " + place + ", le " + short_date(document.date_document))
      .italic()
      .size(10);
  doc.add_paragraph()
      .align(docx::Align::right)
      .space_before(48)
      .space_after(12)
      .add_run("Signature et cachet")
      .italic()
      .size(9)
      .color(kPaleGrey);
  // The paragraph is kept without a settings row, with an empty name, so that the signature block
  // has the same number of paragraphs in both cases.
  doc.add_paragraph().align(docx::Align::right).add_run(settings ? settings->get_full_name() : "").bold().size(11);
}

}  // namespace

// Built from ids alone: document 45 of patient 12 in practice 3 gives
// "3/cabinet/patients/12/documents/emis/45.docx". The document must already have its id, and
// storing it again goes to the same path.
std::string get_document_docx_path(const models::Document& document) {
  return std::to_string(document.cabinet_id) + "/cabinet/patients/" + std::to_string(document.patient_id) +
         "/documents/emis/" + std::to_string(document.id) + ".docx";
}

std::filesystem::path get_document_docx_full_path(const models::Document& document,
                                                  const std::filesystem::path& upload_folder) {
  // The path on the right must stay relative: joining an absolute one with this operator would
  // drop the upload folder.
  return upload_folder / get_document_docx_path(document);
}

namespace document_docx {

// Stored text that is not JSON reads as no lines; a line that is not an object cannot be printed.
std::vector<PrintedLine> prescription_lines(const std::optional<std::string>& contenu) {
  std::vector<PrintedLine> out;
  if (!filled(contenu)) return out;
  nlohmann::json parsed;
  // Text that does not parse gives no lines, but valid JSON of another shape raises just below.
  // "repos" therefore gives an empty list, while "{}" or "null" is an error.
  if (http::parse_json_text(*contenu, parsed) != http::JsonText::ok) return out;
  if (!parsed.is_array()) throw std::runtime_error("contenu d'ordonnance qui n'est pas une liste");
  for (const auto& line : parsed) {
    if (!line.is_object()) throw std::runtime_error("ligne d'ordonnance illisible : " + line.dump());
    // An object with none of these keys still gives a line, with both texts empty, so the
    // numbering counts it. {"designation": "Bilan", "dosage": 10} becomes the act "Bilan" and the
    // dosage "10".
    out.push_back({first_text(line, {"acte", "designation", "treatment"}), first_text(line, {"posologie", "dosage"})});
  }
  return out;
}

std::string signing_place(const models::Document& document, const models::ParametresOrthoptiste* settings) {
  // An empty text counts as missing here, so a document saved with a blank place still falls back
  // to the practice's town.
  if (filled(document.lieu_signature)) return *document.lieu_signature;
  if (settings && filled(settings->ville_signature_defaut)) return *settings->ville_signature_defaut;
  return {};
}

docx::Document ordonnance(const models::Document& document, const models::Patient* patient,
                          const models::ParametresOrthoptiste* settings, const std::optional<std::string>& specialty) {
  // Read first: a line that cannot be printed fails before any layout work.
  const auto lines = prescription_lines(document.contenu);
  auto doc = blank(settings, "Ordonnance");
  letterhead(doc, settings, specialty);
  separator_and_patient(doc, document, patient);
  title(doc, "ORDONNANCE");
  int number = 0;
  for (const auto& line : lines) {
    // The number and the act are two runs of this one paragraph, which puts them on the same line
    // with different colours.
    auto p = doc.add_paragraph().space_before(12);
    // Incremented before printing, so the first line is "1. ". The numbers follow the order of the
    // stored list.
    p.add_run(std::to_string(++number) + ". ").bold().size(12).color(kLightGrey);
    p.add_run(line.acte).bold().size(12);
    // The dosage goes in its own indented paragraph under the act, and a line without one adds
    // nothing.
    if (!line.posologie.empty()) {
      doc.add_paragraph().indent_left(1).add_run("Posologie : " + line.posologie).italic().size(10).color(kGrey);
    }
  }
  signature(doc, document, settings);
  return doc;
}

// Same frame as the prescription, but the content is printed as plain text and never parsed, so
// text that looks like JSON appears as written. With empty content the page still has its title
// and signature.
docx::Document attestation(const models::Document& document, const models::Patient* patient,
                           const models::ParametresOrthoptiste* settings, const std::optional<std::string>& specialty) {
  auto doc = blank(settings, "Attestation");
  letterhead(doc, settings, specialty);
  separator_and_patient(doc, document, patient);
  title(doc, "ATTESTATION");
  if (filled(document.contenu)) {
    doc.add_paragraph().align(docx::Align::justify).line_spacing(1.5).add_run(*document.contenu).size(11);
  }
  signature(doc, document, settings);
  return doc;
}

}  // namespace document_docx

DocumentDocxService::DocumentDocxService(std::shared_ptr<sql::Database> db, std::shared_ptr<services::StorageService> storage)
    : db_(std::move(db)), storage_(std::move(storage)) {}

// Opens a session of its own and returns the name by value, so nothing depends on the session
// afterwards. A missing database, practice or specialty gives an empty optional. A query that
// throws is not caught here: both callers run it inside their try block, so the file is then given
// up and the error logged.
std::optional<std::string> DocumentDocxService::specialty_of(std::int64_t cabinet_id) {
  if (!db_) return std::nullopt;
  auto s = db_->session();
  const auto cabinet = models::Cabinet::find(s, cabinet_id);
  if (!cabinet || !cabinet->specialty) return std::nullopt;
  return cabinet->specialty->name;
}

bool DocumentDocxService::generate(Layout layout, const models::Document& document, const models::Patient* patient,
                                   const models::ParametresOrthoptiste* settings,
                                   const std::filesystem::path& output) {
  try {
    // The practice is taken from the settings row, not from the document, so without settings
    // there is no lookup.
    const auto specialty = settings ? specialty_of(settings->cabinet_id) : std::nullopt;
    const auto doc = layout == Layout::ordonnance ? document_docx::ordonnance(document, patient, settings, specialty)
                                                  : document_docx::attestation(document, patient, settings, specialty);
    doc.save(output);
    QN_LOG_INFO("DOCX généré : {}", output.string());
    return true;
  } catch (const std::exception& e) {
    // Falls through to the final return false, as the handler below does. That second handler is
    // needed for thrown values not derived from std::exception, which would otherwise escape to
    // the caller.
    QN_LOG_ERROR("Erreur génération DOCX du document {}: {}", document.id, e.what());
  } catch (...) {
    QN_LOG_ERROR("Erreur génération DOCX du document {}: erreur inconnue", document.id);
  }
  return false;
}

bool DocumentDocxService::generate_document_docx(const models::Document& document, const models::Patient* patient,
                                                 const models::ParametresOrthoptiste* settings,
                                                 const std::filesystem::path& output) {
  // The comparison is exact: "Ordonnance" with a capital gets the certificate layout.
  return generate(document.type_document == "ordonnance" ? Layout::ordonnance : Layout::attestation, document,
                  patient, settings, output);
}

// Forces the prescription layout whatever `type_document` says, so the content is read as a JSON
// list; plain text gives a prescription without lines.
bool DocumentDocxService::generate_ordonnance_docx(const models::Document& document, const models::Patient* patient,
                                                   const models::ParametresOrthoptiste* settings,
                                                   const std::filesystem::path& output) {
  return generate(Layout::ordonnance, document, patient, settings, output);
}

// Forces the certificate layout in the same way; the JSON list of a prescription would be printed
// as raw text.
bool DocumentDocxService::generate_attestation_docx(const models::Document& document, const models::Patient* patient,
                                                    const models::ParametresOrthoptiste* settings,
                                                    const std::filesystem::path& output) {
  return generate(Layout::attestation, document, patient, settings, output);
}

std::optional<std::string> DocumentDocxService::store_document_docx(const models::Document& document,
                                                                    const models::Patient* patient,
                                                                    const models::ParametresOrthoptiste* settings) {
  try {
    // The one empty answer that is not logged: having no storage is an accepted setup, not a
    // failure.
    if (!storage_) return std::nullopt;
    const auto specialty = settings ? specialty_of(settings->cabinet_id) : std::nullopt;
    const auto doc = document.type_document == "ordonnance"
                         ? document_docx::ordonnance(document, patient, settings, specialty)
                         : document_docx::attestation(document, patient, settings, specialty);
    // The file is put into bytes once, and both the storage and the local copy are written from
    // them, so the two have the same content.
    const auto bytes = doc.to_bytes();
    const std::string relative = get_document_docx_path(document);
    // A refused save returns before the local copy is touched, so the editor's copy does not move
    // ahead of the storage.
    if (!storage_->save_file(bytes, relative)) {
      QN_LOG_ERROR("DOCX du document {} non enregistré dans le stockage", document.id);
      return std::nullopt;
    }
    // On local storage the stored file is the local copy; with S3 the editor's local copy is written too.
    if (storage_->is_s3_enabled()) {
      const auto local = get_document_docx_full_path(document, storage_->upload_folder());
      // Opening an output stream does not create folders, and the patient's may not exist yet.
      // Folders already there are not an error.
      std::filesystem::create_directories(local.parent_path());
      std::ofstream out(local, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
      // Closed before the test because buffered bytes may reach the disk only now: a full disk can
      // show up at this point, and close then marks the stream as failed. The throw below goes to
      // this method's own handler, which logs it and gives the empty answer.
      out.close();
      if (!out) throw std::runtime_error("copie locale impossible à écrire : " + local.string());
    }
    QN_LOG_INFO("DOCX du document {} enregistré : {}", document.id, relative);
    return relative;
  } catch (const std::exception& e) {
    QN_LOG_ERROR("Erreur enregistrement DOCX du document {}: {}", document.id, e.what());
  } catch (...) {
    QN_LOG_ERROR("Erreur enregistrement DOCX du document {}: erreur inconnue", document.id);
  }
  return std::nullopt;
}

}  // namespace qn::documents
