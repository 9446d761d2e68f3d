/*
 * Builds, stores and replaces the Word report template of a practice, and prepares the editor
 * configuration through which users change it. Small writers assemble the default document in
 * memory; it is saved at the practice's local path, copied to storage when that is S3, and only
 * then recorded on the settings row. Each function that changes the template keeps this order, so
 * the row does not move for a file that could not be written or copied. The row's `updated_at` in
 * turn feeds the document key, which ties the editor's cache to the last recorded change.
 */
#include "app/services/office/report_template_service.hpp"

#include <chrono>
#include <ctime>
#include <exception>
#include <fstream>
#include <iterator>
#include <string_view>
#include <system_error>

#include <nlohmann/json.hpp>

#include "app/models/parametres_orthoptiste.hpp"
#include "app/base/actor.hpp"
#include "app/services/audit_service.hpp"
#include "app/services/storage/storage_service.hpp"
#include "framework/http/user_error.hpp"
#include "framework/crypto/crypto.hpp"
#include "framework/docx/document.hpp"
#include "framework/log/logging.hpp"
#include "framework/sql/database.hpp"

namespace qn::services::report_template {

namespace {

namespace fs = std::filesystem;
using docx::Align;
using docx::Rgb;

// Centimetres in an inch: the margins are chosen in inches while the document options take
// centimetres.
constexpr double kInchCm = 2.54;
constexpr Rgb kGreyTemplate{128, 128, 128}, kSlate{107, 114, 128}, kBlue{59, 130, 246}, kDarkRed{153, 27, 27},
    kRed{220, 38, 38};

// A horizontal line made of plain text, 80 underscores, drawn under the header and above the
// footer.
const std::string kRule(80, '_');

// A centred paragraph of one run, for the header and the footer.
docx::Run centred_line(docx::Container part, std::string_view text) {
  auto p = part.add_paragraph();
  p.align(Align::center);
  // The run is handed back so that the caller chains its own size, weight and colour on it; only
  // the alignment is fixed here.
  return p.add_run(text);
}

// Two kinds of blanks appear here. Names in double braces are placeholders filled when a report is
// made, while texts in square brackets are left for the practice to type over in the editor.
void write_header(docx::Container header) {
  centred_line(header, "[Espace pour votre logo]").italic().size(9).color(kGreyTemplate);
  centred_line(header, "{{PRATICIEN_NOM}}").bold().size(12).color(kBlue);
  centred_line(header, "Praticien(ne) diplômé(e) d'État - N° RPPS : [Votre numéro]").size(8).color(kSlate);
  centred_line(header, kRule);
}

void write_footer(docx::Container footer) {
  centred_line(footer, kRule);
  centred_line(footer, "[Votre adresse] - Tél : [Votre téléphone] - Email : [Votre email]").size(8).color(kSlate);
  centred_line(footer, "Document médical confidentiel - Ne pas diffuser sans autorisation")
      .italic()
      .size(7)
      .color(kDarkRed);
}

// The style is found by name, so level 2 asks for "Heading 2". The paragraph is returned for
// callers that go on to set its alignment or spacing.
docx::Paragraph heading(docx::Document& doc, int level, std::string_view text) {
  auto p = doc.add_paragraph();
  p.style("Heading " + std::to_string(level));
  p.add_run(text);
  return p;
}

// A break has to sit inside a run, hence the otherwise empty paragraph and run made just to carry
// it.
void page_break(docx::Document& doc) { doc.add_paragraph().add_run().page_break(); }

void bullet(docx::Document& doc, std::string_view text, std::optional<double> size = std::nullopt) {
  auto p = doc.add_paragraph();
  p.style("List Bullet");
  auto r = p.add_run(text);
  // Without a size the text keeps whatever the "List Bullet" style gives it.
  if (size) r.size(*size);
}

// Each placeholder is written whole in one run, apart from its bold label, so that it is not split
// across runs and the label's weight does not spread to it.
void write_cover(docx::Document& doc) {
  heading(doc, 1, "{{TYPE_BILAN}}").align(Align::center).space_before(72).space_after(48);
  auto patient = doc.add_paragraph();
  patient.align(Align::center).space_before(36);
  patient.add_run("Patient : ").bold().size(12);
  patient.add_run("{{PATIENT_PRENOM}} {{PATIENT_NOM}}").size(12);
  auto date = doc.add_paragraph();
  date.align(Align::center);
  date.add_run("Date du bilan : ").bold().size(11);
  date.add_run("{{DATE_BILAN}}").size(11);
  page_break(doc);
}

// This page is part of the template and is meant for whoever edits it. Its list of placeholders
// has to stay in step with those the header, the cover and the content page really use.
void write_instructions(docx::Document& doc) {
  heading(doc, 2, "Instructions de personnalisation").align(Align::left);
  auto intro = doc.add_paragraph();
  intro.add_run("Ce template peut être entièrement personnalisé dans OnlyOffice.").bold().line_break();
  intro.add_run("Vous pouvez modifier :").line_break();
  for (const char* item : {"Le HEADER (en-tête) : logo, nom du cabinet, coordonnées",
                           "Le FOOTER (pied de page) : informations de contact, mentions légales",
                           "La PAGE DE COUVERTURE : titre, sous-titre, mise en page",
                           "Les styles, polices et couleurs selon votre charte graphique"}) {
    bullet(doc, item);
  }
  doc.add_paragraph();
  heading(doc, 3, "Placeholders disponibles");
  doc.add_paragraph().add_run("Les placeholders suivants seront remplacés automatiquement :").italic().line_break();
  for (const char* item : {"{{CONTENU_IA}} : Le contenu du bilan généré par l'IA (NE PAS SUPPRIMER)",
                           "{{TYPE_BILAN}} : Type de bilan", "{{PATIENT_NOM}} : Nom du patient",
                           "{{PATIENT_PRENOM}} : Prénom du patient", "{{DATE_BILAN}} : Date du bilan",
                           "{{PRATICIEN_NOM}} : Nom du praticien"}) {
    bullet(doc, item, 9);
  }
  doc.add_paragraph();
  doc.add_paragraph()
      .add_run("IMPORTANT : Ne supprimez pas le placeholder {{CONTENU_IA}} sinon le contenu IA ne sera pas injecté !")
      .bold()
      .color(kRed);
  page_break(doc);
}

// The marker stands alone in the last paragraph of the document, taken from the shared constant
// rather than typed again, so that the template and the code that looks for it cannot drift apart.
void write_content_page(docx::Document& doc) {
  heading(doc, 1, "Contenu du Bilan");
  auto note = doc.add_paragraph();
  note.align(Align::center);
  note.add_run("Le contenu généré par l'IA sera automatiquement inséré ci-dessous").italic().size(10).color(
      kGreyTemplate);
  doc.add_paragraph();
  doc.add_paragraph().add_run(kContentMarker).size(12).bold().color(kRed);
}

// Same location as get_template_path_for_cabinet, but without creating the folders, so that merely
// looking for a template leaves nothing on disk. The two must be changed together, along with
// get_template_relative_path.
fs::path local_template_path(const StorageService& storage, std::int64_t cabinet_id) {
  return storage.upload_folder() / std::to_string(cabinet_id) / "cabinet" / "templates" / "rapport.docx";
}

// The storage copy follows the local file when storage is S3 (on local storage they are one file).
void replace_storage_copy(StorageService& storage, std::int64_t cabinet_id, const fs::path& local) {
  if (!storage.is_s3_enabled()) return;
  // Throwing here stops the caller before record_change: the settings row keeps its old values
  // even though the local file has already been replaced.
  if (!storage.save_file_from(local, get_template_relative_path(cabinet_id)))
    throw std::runtime_error("copie du template dans le stockage impossible");
}

// Records the template on the practice settings row (created when missing) and commits.
void record_change(sql::Session& s, std::int64_t cabinet_id, std::optional<std::int64_t> updated_by) {
  const auto row = models::ParametresOrthoptiste::get_parametres(s, cabinet_id);
  if (!row) throw std::runtime_error("paramètres du cabinet introuvables");
  sql::Params values{{"template_docx_path", get_template_relative_path(cabinet_id)}, {"updated_at", sql::utc_now()}};
  // With no user given the column is left out of the update, so the row keeps the author it had
  // instead of losing it.
  if (updated_by) values.push_back({"updated_by_id", *updated_by});
  s.update(models::ParametresOrthoptiste::kTable, row->id, values);
  // This ends the session's transaction, so a caller's own pending changes are committed along
  // with the row.
  s.commit();
}

std::string backup_stamp() {
  const std::time_t now = std::time(nullptr);
  // localtime_r fills a struct owned by this call, where localtime would share one static buffer
  // between threads. The text is eight digits, an underscore and six digits: 15 characters, well
  // within the buffer.
  std::tm local{};
  localtime_r(&now, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d_%H%M%S", &local);
  return buf;
}

fs::path backup_name(const fs::path& local) {
  // The stamp is read once, so the numbered suffixes count from one fixed base: when the base and
  // "_1" are both taken, the answer is "_2".
  const std::string base = local.string() + ".backup." + backup_stamp();
  fs::path candidate = base;
  for (int n = 1; fs::exists(candidate); ++n) candidate = base + "_" + std::to_string(n);
  return candidate;
}

}  // namespace

std::string get_template_relative_path(std::int64_t cabinet_id) {
  // Joined with plain slashes whatever the platform's separator, since this text is the storage
  // key and the value recorded on the settings row.
  return std::to_string(cabinet_id) + "/cabinet/templates/rapport.docx";
}

fs::path get_template_path_for_cabinet(const fs::path& upload_folder, std::int64_t cabinet_id) {
  const fs::path folder = upload_folder / std::to_string(cabinet_id) / "cabinet" / "templates";
  // Does nothing when the folders are already there and throws when they cannot be made, so a
  // caller may write at the returned path at once.
  fs::create_directories(folder);
  return folder / "rapport.docx";
}

bool template_exists(StorageService& storage, std::int64_t cabinet_id) {
  // get_file never raises: a storage failure is logged there and answers nothing.
  const auto stored = storage.get_file(get_template_relative_path(cabinet_id));
  if (stored && !stored->empty()) return true;
  std::error_code ec;
  // The error_code form keeps this a plain yes or no: a path that cannot be examined answers false
  // instead of throwing.
  return fs::is_regular_file(local_template_path(storage, cabinet_id), ec);
}

docx::Document default_template() {
  docx::DocumentOptions options;
  // Top and bottom margins are 1.2 inches, 1.2 * 2.54 = 3.048 cm, and the sides one inch.
  options.margins = {.top_cm = 1.2 * kInchCm, .right_cm = kInchCm, .bottom_cm = 1.2 * kInchCm, .left_cm = kInchCm};
  docx::Document doc(options);
  write_header(doc.header());
  write_footer(doc.footer());
  // The body is only ever appended to, so the order of these three calls is the order of the
  // pages. The first two end with a page break, which is what starts the next one on a fresh page.
  write_cover(doc);
  write_instructions(doc);
  write_content_page(doc);
  return doc;
}

fs::path create_default_template(const fs::path& upload_folder, std::int64_t cabinet_id) {
  try {
    const fs::path path = get_template_path_for_cabinet(upload_folder, cabinet_id);
    default_template().save(path);
    QN_LOG_INFO("Template rapport par défaut créé pour le cabinet {}: {}", cabinet_id, path.string());
    return path;
  } catch (const std::exception& e) {
    QN_LOG_ERROR("Erreur création template rapport pour le cabinet {}: {}", cabinet_id, e.what());
    // Rethrown unchanged, so that callers stop before they touch the storage copy or the settings
    // row.
    throw;
  }
}

std::string build_template_document_key(std::int64_t cabinet_id, std::optional<sql::Timestamp> last_change) {
  // With no recorded change the current second stands in, so the key then moves with the clock.
  // For practice 7 and a count of 100 the hashed text is "template-7-100".
  const auto at = last_change ? *last_change : std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  const std::string source =
      "template-" + std::to_string(cabinet_id) + "-" + std::to_string(at.time_since_epoch().count());
  return crypto::hex_lower(crypto::sha256(crypto::to_bytes(source)));
}

nlohmann::ordered_json build_template_onlyoffice_config(sql::Session& s, std::int64_t cabinet_id,
                                                        const std::string& file_url, const std::string& callback_url,
                                                        std::int64_t user_id, const std::string& user_name,
                                                        bool can_edit) {
  // `find` is used here and not `get_parametres`, so that opening the editor stays a pure read. A
  // missing row and a row without `updated_at` are treated alike: both leave the key to the clock.
  const auto settings = models::ParametresOrthoptiste::find(s, cabinet_id);
  const auto changed = settings ? settings->updated_at : std::nullopt;
  using Json = nlohmann::ordered_json;
  // `can_edit` sets both the edit permission and the editor's mode, and the two must agree. A
  // reader may still download and print, while comments and review stay off in both modes. The
  // user id is sent as text.
  return Json{{"documentType", "word"},
              {"document",
               {{"fileType", "docx"},
                {"key", build_template_document_key(cabinet_id, changed)},
                {"title", "Template_Rapport_Cabinet_" + std::to_string(cabinet_id)},
                {"url", file_url},
                {"permissions",
                 {{"edit", can_edit}, {"download", true}, {"print", true}, {"comment", false}, {"review", false}}}}},
              {"editorConfig",
               {{"callbackUrl", callback_url},
                {"mode", can_edit ? "edit" : "view"},
                {"lang", "fr"},
                {"user", {{"id", std::to_string(user_id)}, {"name", user_name}}},
                {"customization", {{"forcesave", true}, {"autosave", true}}}}},
              {"type", "desktop"}};
}

std::optional<std::vector<std::uint8_t>> read_template(StorageService& storage, std::int64_t cabinet_id) {
  const fs::path local = local_template_path(storage, cabinet_id);
  std::error_code ec;
  // The local file comes first because edits and resets are written there before they are copied.
  // A path that cannot be examined falls through to storage.
  if (fs::is_regular_file(local, ec)) {
    std::ifstream in(local, std::ios::binary);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.bad()) return bytes;
    throw std::runtime_error("lecture du template impossible : " + local.string());
  }
  auto stored = storage.get_file(get_template_relative_path(cabinet_id));
  // Empty stored bytes count as nothing, as they do in template_exists.
  if (stored && !stored->empty()) return stored;
  return std::nullopt;
}

std::string init_template(sql::Session& s, StorageService& storage, const Actor& actor) {
  // Checked before anything is written, because create_default_template replaces whatever file it
  // finds and would wipe a customised template.
  if (template_exists(storage, actor.cabinet_id)) throw http::UserError("Un template existe déjà pour ce cabinet");
  // The default file is written while the arguments are evaluated, so it exists by the time the
  // storage copy is made from it.
  replace_storage_copy(storage, actor.cabinet_id, create_default_template(storage.upload_folder(), actor.cabinet_id));
  record_change(s, actor.cabinet_id, actor.user_id);
  // Logged after the commit, so a creation that failed on the way leaves no audit entry.
  audit::log_action(s, actor.user_id, "init_template_rapport",
                    {.details = "Initialisation template rapport pour cabinet " + std::to_string(actor.cabinet_id)},
                    actor.ctx);
  return get_template_relative_path(actor.cabinet_id);
}

void ensure_template(sql::Session& s, StorageService& storage, std::int64_t cabinet_id) {
  // Returning early makes repeated calls cheap to reason about: an existing template and its
  // `updated_at` are left alone, and so is the document key.
  if (template_exists(storage, cabinet_id)) return;
  replace_storage_copy(storage, cabinet_id, create_default_template(storage.upload_folder(), cabinet_id));
  // No user is passed, so this automatic creation does not change who last edited the settings.
  record_change(s, cabinet_id, std::nullopt);
}

void store_edited_template(sql::Session& s, StorageService& storage, std::int64_t cabinet_id,
                           const std::vector<std::uint8_t>& bytes) {
  const fs::path local = get_template_path_for_cabinet(storage.upload_folder(), cabinet_id);
  // Beside the target, then renamed over it: the editor's next fetch sees the old file or the new one.
  const fs::path partial = local.string() + ".partial";
  {
    // Truncating clears what an earlier interrupted save may have left under the same name.
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // Buffered bytes may reach the disk only on closing, so the stream is closed before it is
    // tested; a full disk would otherwise go unnoticed and a short file would replace the
    // template.
    out.close();
    if (!out) throw std::runtime_error("écriture du template impossible : " + local.string());
  }
  // Both names are in the same folder, hence on one file system, which lets the rename replace the
  // target in a single step.
  fs::rename(partial, local);
  replace_storage_copy(storage, cabinet_id, local);
  record_change(s, cabinet_id, std::nullopt);
  QN_LOG_INFO("Template rapport du cabinet {} enregistré depuis OnlyOffice ({} octets)", cabinet_id, bytes.size());
}

std::optional<fs::path> reset_template(sql::Session& s, StorageService& storage, const Actor& actor) {
  const fs::path local = local_template_path(storage, actor.cabinet_id);
  std::optional<fs::path> backup;
  // The backup has its own handler because its failure must not block the reset. Errors in the
  // steps after this block do reach the caller.
  try {
    // The second test matters when the template exists only in storage: there is no local file to
    // copy, and the function answers no backup.
    if (template_exists(storage, actor.cabinet_id) && fs::is_regular_file(local)) {
      const fs::path target = backup_name(local);
      // Without options copy_file refuses an existing target, so an earlier backup cannot be
      // overwritten.
      fs::copy_file(local, target);
      // A copy gets the current time as its own; this puts back the time the template was last
      // written.
      fs::last_write_time(target, fs::last_write_time(local));
      fs::permissions(target, fs::status(local).permissions());
      fs::remove(local);
      // Set after the copy and the removal, so the caller is given a path only when both went
      // through.
      backup = target;
      QN_LOG_INFO("Sauvegarde du template rapport du cabinet {}: {}", actor.cabinet_id, target.string());
    }
  } catch (const std::exception& e) {
    QN_LOG_WARNING("Sauvegarde du template rapport du cabinet {} impossible: {}", actor.cabinet_id, e.what());
  }
  replace_storage_copy(storage, actor.cabinet_id, create_default_template(storage.upload_folder(), actor.cabinet_id));
  record_change(s, actor.cabinet_id, actor.user_id);
  audit::log_action(
      s, actor.user_id, "reset_template_rapport",
      {.details = "Réinitialisation du template rapport pour cabinet " + std::to_string(actor.cabinet_id)}, actor.ctx);
  return backup;
}

void restore_default_template(sql::Session& s, StorageService& storage, std::int64_t cabinet_id) {
  const fs::path local = local_template_path(storage, cabinet_id);
  std::error_code ec;
  // A file that is not there is no error for `remove`, so a practice without a local template
  // simply goes on. Any other failure stops here, before the default is written.
  fs::remove(local, ec);
  if (ec) throw std::runtime_error("suppression du template impossible : " + ec.message());
  replace_storage_copy(storage, cabinet_id, create_default_template(storage.upload_folder(), cabinet_id));
  record_change(s, cabinet_id, std::nullopt);
}

}  // namespace qn::services::report_template
