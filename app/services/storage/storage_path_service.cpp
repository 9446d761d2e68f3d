/*
 * Builds the relative paths under which a practice's files are stored, decides whether a user may
 * read such a path, and runs the practice upload, lookup and delete helpers. The builders in
 * storage_paths are pure functions of the sharing flags; the service methods with the same purpose
 * read those flags from the database, then call them. can_access_path works the other way round:
 * it splits a finished path and reads back the practice, practitioner, kind and patient, so the
 * folder names and positions it expects must change together with the builders. File operations go
 * through the shared storage service, with names from uploads first reduced by safe_filename.
 */
#include "app/services/storage/storage_path_service.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "app/models/user.hpp"
#include "app/services/data_sharing_service.hpp"
#include "app/services/storage/storage_service.hpp"
#include "framework/http/request.hpp"
#include "framework/log/logging.hpp"
#include "framework/sql/database.hpp"
#include "framework/text/latin_fold.hpp"
#include "framework/text/utf8.hpp"

namespace qn::services {

namespace {

using std::to_string;

// Cuts at each "/" and keeps empty pieces: "3/cabinet/" gives "3", "cabinet" and "". An empty path
// gives one empty piece, so the result always has a first element. The pieces are views into the
// path, which must outlive them.
std::vector<std::string_view> split(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    out.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// A decimal identifier written as the builders write it: digits, no sign, no leading zero.
std::optional<std::int64_t> identifier(std::string_view s) {
  // Eighteen digits stay below 10^18, which fits a signed 64-bit integer, so the loop cannot
  // overflow. Refusing "007" leaves one spelling for each number, so an accepted segment matches
  // the folder name that to_string writes; "0" itself is accepted.
  if (s.empty() || s.size() > 18 || (s.size() > 1 && s.front() == '0')) return std::nullopt;
  std::int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

// The kind of data a practitioner root's folder holds, for the sharing grants.
std::optional<std::string_view> kind_of_folder(std::string_view folder) {
  // These are the folders the builders place directly under a practitioner root. Invoices lie in
  // "compta/factures", so they fall under comptabilite too. A folder unknown here has no kind, and
  // can_access_path then refuses it to everyone but the owner, so a new folder needs its line
  // here.
  if (folder == "patients") return "patients";
  if (folder == "bilans") return "bilans";
  if (folder == "compta") return "comptabilite";
  return std::nullopt;
}

std::string practice_root(std::int64_t cabinet_id) { return to_string(cabinet_id) + "/cabinet"; }
std::string practitioner_root(std::int64_t cabinet_id, std::int64_t practitioner_id) {
  return to_string(cabinet_id) + "/practitioners/" + to_string(practitioner_id);
}

// Accented Latin letters to the ASCII letters of their compatibility decomposition; empty for letters
// without one (which are then dropped).
std::string_view base_letters(char32_t cp) {
  const auto base = text::latin_base(cp);
  return base && base->by_decomposition ? base->letters : std::string_view();
}

}  // namespace

namespace storage_paths {

// With practice 3, patient 12 and practitioner 7, sharing gives "3/cabinet/patients/12" and
// isolation gives "3/practitioners/7/patients/12". An isolated patient without a practitioner
// still gets the shared path, with a warning in the log, so a path always comes back.
std::string patient_base(const SharingFlags& f, std::int64_t cabinet_id, std::int64_t patient_id,
                         std::optional<std::int64_t> practitioner_id) {
  if (!f.patients) {
    if (practitioner_id) return practitioner_root(cabinet_id, *practitioner_id) + "/patients/" + to_string(patient_id);
    QN_LOG_WARNING("practitioner_id manquant pour patient isolé {}", patient_id);
  }
  return practice_root(cabinet_id) + "/patients/" + to_string(patient_id);
}

std::string document(const SharingFlags& f, std::int64_t cabinet_id, std::int64_t patient_id, const std::string& doc_type,
                     const std::string& filename, std::optional<std::int64_t> practitioner_id) {
  return patient_base(f, cabinet_id, patient_id, practitioner_id) + "/documents/" + doc_type + "/" + filename;
}

// Two switches act here. With bilans off, practitioner 7 and bilan 40, the path is
// "3/practitioners/7/bilans/40", without the patient. With bilans on, the folder hangs below the
// patient's own, so the patients switch still counts: if that is off the result is
// "3/practitioners/7/patients/12/bilans/40", which can_access_path judges as patients data.
std::string bilan(const SharingFlags& f, std::int64_t cabinet_id, std::int64_t patient_id, std::int64_t bilan_id,
                  std::optional<std::int64_t> practitioner_id) {
  if (!f.bilans) {
    if (practitioner_id) return practitioner_root(cabinet_id, *practitioner_id) + "/bilans/" + to_string(bilan_id);
    // Falling through from here reaches patient_base without a practitioner, so if patients are
    // isolated as well a second warning follows and the path ends in the practice root.
    QN_LOG_WARNING("practitioner_id manquant pour bilan isolé {}", bilan_id);
  }
  return patient_base(f, cabinet_id, patient_id, practitioner_id) + "/bilans/" + to_string(bilan_id);
}

std::string compta(const SharingFlags& f, std::int64_t cabinet_id, const std::string& filename,
                   std::optional<std::int64_t> practitioner_id) {
  if (!f.comptabilite) {
    if (practitioner_id) return practitioner_root(cabinet_id, *practitioner_id) + "/compta/" + filename;
    QN_LOG_WARNING("practitioner_id manquant pour compta isolée");
  }
  return practice_root(cabinet_id) + "/compta/" + filename;
}

std::string facture(const SharingFlags& f, std::int64_t cabinet_id, std::int64_t facture_id, const std::string& filename,
                    std::optional<std::int64_t> practitioner_id) {
  // The tail is the same under both roots; only the root depends on the switch. Invoice 55
  // isolated for practitioner 7 gives "3/practitioners/7/compta/factures/55/" and the file name.
  const std::string tail = "/compta/factures/" + to_string(facture_id) + "/" + filename;
  if (!f.comptabilite && practitioner_id) return practitioner_root(cabinet_id, *practitioner_id) + tail;
  return practice_root(cabinet_id) + tail;
}

}  // namespace storage_paths

std::optional<std::int64_t> patient_cabinet_id(sql::Session& s, std::int64_t patient_id) {
  auto v = s.scalar("SELECT cabinet_id FROM patients WHERE id = :id", {{"id", patient_id}});
  if (!v) return std::nullopt;
  return v->as_int();
}

StoragePathService::StoragePathService(std::shared_ptr<sql::Database> db, std::shared_ptr<StorageService> storage)
    : db_(std::move(db)), storage_(std::move(storage)) {}

// Opens its own session and reads the switches afresh at each call, so a path built after a switch
// has changed can differ from the one built before for the same file.
SharingFlags StoragePathService::get_settings(std::int64_t cabinet_id) {
  SharingFlags f;
  auto s = db_->session();
  const auto row = data_sharing::get_settings(s, cabinet_id);
  // The defaults of SharingFlags stand here: a practice without a row shares every kind.
  if (!row) return f;
  f.patients = (*row)["share_patients"].get<bool>();
  f.planning = (*row)["share_planning"].get<bool>();
  f.bilans = (*row)["share_bilans"].get<bool>();
  f.seances = (*row)["share_seances"].get<bool>();
  f.comptabilite = (*row)["share_comptabilite"].get<bool>();
  f.actes = (*row)["share_actes"].get<bool>();
  return f;
}

std::string StoragePathService::get_patient_base_path(std::int64_t cabinet_id, std::int64_t patient_id,
                                                      std::optional<std::int64_t> practitioner_id) {
  return storage_paths::patient_base(get_settings(cabinet_id), cabinet_id, patient_id, practitioner_id);
}

std::string StoragePathService::get_document_path(std::int64_t cabinet_id, std::int64_t patient_id,
                                                  const std::string& doc_type, const std::string& filename,
                                                  std::optional<std::int64_t> practitioner_id) {
  return storage_paths::document(get_settings(cabinet_id), cabinet_id, patient_id, doc_type, filename, practitioner_id);
}

std::string StoragePathService::get_bilan_path(std::int64_t cabinet_id, std::int64_t patient_id, std::int64_t bilan_id,
                                               std::optional<std::int64_t> practitioner_id) {
  return storage_paths::bilan(get_settings(cabinet_id), cabinet_id, patient_id, bilan_id, practitioner_id);
}

std::string StoragePathService::get_bilan_rapport_path(std::int64_t cabinet_id, std::int64_t patient_id,
                                                       std::int64_t bilan_id, std::optional<std::int64_t> practitioner_id) {
  // The file name is fixed, so a bilan has a single report path for given sharing switches.
  return get_bilan_path(cabinet_id, patient_id, bilan_id, practitioner_id) + "/rapport.docx";
}

std::string StoragePathService::get_bilan_image_path(std::int64_t cabinet_id, std::int64_t patient_id,
                                                     std::int64_t bilan_id, const std::string& filename,
                                                     std::optional<std::int64_t> practitioner_id) {
  return get_bilan_path(cabinet_id, patient_id, bilan_id, practitioner_id) + "/images/" + filename;
}

std::string StoragePathService::get_compta_path(std::int64_t cabinet_id, const std::string& filename,
                                                std::optional<std::int64_t> practitioner_id) {
  return storage_paths::compta(get_settings(cabinet_id), cabinet_id, filename, practitioner_id);
}

std::string StoragePathService::get_facture_path(std::int64_t cabinet_id, std::int64_t facture_id,
                                                 const std::string& filename,
                                                 std::optional<std::int64_t> practitioner_id) {
  return storage_paths::facture(get_settings(cabinet_id), cabinet_id, facture_id, filename, practitioner_id);
}

// Configuration, logo, template and support files belong to the practice as a whole: their paths
// ignore the sharing switches and need no database, which lets these builders be static.
std::string StoragePathService::get_config_path(std::int64_t cabinet_id, const std::string& filename) {
  return practice_root(cabinet_id) + "/config/" + filename;
}

std::string StoragePathService::get_logo_path(std::int64_t cabinet_id, const std::string& filename) {
  return get_config_path(cabinet_id, filename);
}

std::string StoragePathService::get_template_path(std::int64_t cabinet_id, const std::string& filename) {
  return practice_root(cabinet_id) + "/templates/" + filename;
}

std::string StoragePathService::get_support_path(std::int64_t cabinet_id, std::int64_t ticket_id,
                                                 const std::string& filename) {
  return practice_root(cabinet_id) + "/support/" + to_string(ticket_id) + "/" + filename;
}

// Runs from the cheapest test to the dearest: form of the path, practice, practitioner root, then
// patient. Each step can only refuse; a path is granted when none of them has.
bool StoragePathService::can_access_path(std::string_view path, const models::User& user) {
  // The positive practice number matters because identifier accepts "0": without it, a user whose
  // cabinet_id is 0 would match paths beginning with "0/".
  if (!StorageService::is_safe_relative_path(path) || user.cabinet_id <= 0) return false;
  const auto segments = split(path);
  const auto cabinet = identifier(segments[0]);
  if (!cabinet || *cabinet != user.cabinet_id) return false;
  try {
    // The session is opened on first use only, so paths decided by their text alone, such as a
    // practitioner's own compta files, cost no database connection. Both checks below share the
    // one session.
    std::optional<sql::Session> s;
    auto session = [&]() -> sql::Session& {
      if (!s) s.emplace(db_->session());
      return *s;
    };
    // Looks for the segment at any depth, not just second place, so the owner test also applies to
    // a path that carries "practitioners" further down.
    const auto at = std::find(segments.begin(), segments.end(), std::string_view("practitioners"));
    if (at != segments.end() && at + 1 != segments.end()) {
      const auto owner = identifier(*(at + 1));
      if (!owner) return false;
      // The owner needs no grant, but goes on to the patient check below like everyone else.
      if (*owner != user.id) {
        // Another practitioner's files: only through their grant of that kind of data.
        const auto kind = at + 2 != segments.end() ? kind_of_folder(*(at + 2)) : std::nullopt;
        // A missing or unknown kind refuses before the session is opened. For
        // "3/practitioners/7/compta/a.pdf" read by user 9, the question is whether practitioner 7
        // opened comptabilite to user 9.
        if (!kind || !data_sharing::can_see_owner(session(), user.cabinet_id, user.id, *owner, *kind)) return false;
      }
    }
    // A patient's folder, in the practice root or in a practitioner root: a patient of this practice that
    // the user may open, by the same sharing filter as the patient's own pages.
    std::optional<std::string_view> patient;
    // The patient number sits at index 3 in the practice root ("3/cabinet/patients/12/...") and
    // one place later in a practitioner root ("3/practitioners/7/patients/12/..."). The size tests
    // guard those indexes.
    if (segments.size() > 3 && segments[1] == "cabinet" && segments[2] == "patients") patient = segments[3];
    if (segments.size() > 4 && segments[1] == "practitioners" && segments[3] == "patients") patient = segments[4];
    if (patient) {
      const auto patient_id = identifier(*patient);
      if (!patient_id) return false;
      const auto row = session().query_one("SELECT cabinet_id, created_by FROM patients WHERE id = :id",
                                           {{"id", *patient_id}});
      // The practice in the path is only text, so the patient's row must confirm it:
      // "3/cabinet/patients/12" is refused if patient 12 belongs to practice 5. An unknown
      // patient, or one with no practice, is refused too, since an empty optional never equals a
      // number.
      if (!row || row->opt<std::int64_t>("cabinet_id") != user.cabinet_id) return false;
      // Uncached: a revoked grant closes the files at once, whatever a list page still holds.
      if (!data_sharing::can_access_resource(session(), nullptr, data_sharing::Viewer::of(user), "Patient",
                                             row->opt<std::int64_t>("cabinet_id"),
                                             data_sharing::get_practitioner_id_for_resource("Patient", *row)))
        return false;
    }
    // Reached without a patient check by the practice's common files, such as
    // "3/cabinet/config/logo.png", which each member of practice 3 may read.
    return true;
  } catch (const std::exception& e) {
    // A failed query refuses access instead of reaching the caller, so a database outage shows up
    // as denied files and this warning.
    QN_LOG_WARNING("Vérification d'accès au fichier impossible: {}", e.what());
    return false;
  }
}

// Reads the number at its fixed place: "3/practitioners/7/compta/a.pdf" gives 7, a practice root
// path gives nothing. It checks neither the practice nor any right.
std::optional<std::int64_t> StoragePathService::extract_practitioner_id_from_path(std::string_view path) {
  const auto segments = split(path);
  if (segments.size() < 3 || segments[1] != "practitioners") return std::nullopt;
  return identifier(segments[2]);
}

std::optional<std::filesystem::path> StoragePathService::get_cabinet_upload_path(const std::string& base_folder,
                                                                                 std::int64_t cabinet_id) const {
  return storage_->get_local_path(practice_root(cabinet_id) + "/" + base_folder);
}

std::optional<std::filesystem::path> StoragePathService::ensure_cabinet_upload_folder(const std::string& base_folder,
                                                                                      std::int64_t cabinet_id) const {
  auto folder = get_cabinet_upload_path(base_folder, cabinet_id);
  if (!folder) return std::nullopt;
  std::error_code ec;
  // A folder that already exists is no error, so this can be called before each write. The
  // error_code form reports file system failures through ec instead of throwing.
  std::filesystem::create_directories(*folder, ec);
  if (ec) {
    QN_LOG_ERROR("Création du dossier {} impossible: {}", folder->string(), ec.message());
    return std::nullopt;
  }
  return folder;
}

std::optional<std::string> StoragePathService::save_cabinet_file(const http::UploadedFile* upload,
                                                                 const std::string& base_folder, std::int64_t cabinet_id,
                                                                 const std::optional<std::string>& prefix,
                                                                 const std::optional<std::set<std::string>>& allowed) {
  if (!upload || upload->filename.empty()) return std::nullopt;
  // The name is cleaned before the extension is read, so the test below judges the name that will
  // be stored.
  std::string name = safe_filename(upload->filename);
  if (name.empty()) return std::nullopt;
  // Entries of the set must be lower case and without the dot: "Scan.PDF" is looked up as "pdf",
  // "a.tar.gz" as "gz". A name without a dot is looked up as the empty string. Without a set,
  // every extension passes.
  if (allowed) {
    const auto dot = name.rfind('.');
    std::string ext = dot == std::string::npos ? std::string() : name.substr(dot + 1);
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (!allowed->contains(ext)) return std::nullopt;
  }
  // Only the uploaded name has been cleaned; prefix and base_folder enter the path as the caller
  // gives them.
  if (prefix) name = *prefix + "_" + name;
  const std::string path = practice_root(cabinet_id) + "/" + base_folder + "/" + name;
  const std::vector<std::uint8_t> bytes(upload->data.begin(), upload->data.end());
  if (storage_->save_file(bytes, path)) return path;
  QN_LOG_ERROR("Échec de l'enregistrement du fichier {}", path);
  return std::nullopt;
}

std::optional<std::vector<std::uint8_t>> StoragePathService::get_cabinet_file(std::string_view path) {
  if (path.empty()) return std::nullopt;
  return storage_->get_file(path);
}

std::optional<std::filesystem::path> StoragePathService::get_cabinet_file_path(std::string_view path) const {
  return storage_->get_local_path(path);
}

bool StoragePathService::file_exists(std::string_view path) {
  if (path.empty()) return false;
  return storage_->file_exists(path);
}

bool StoragePathService::validate_file_access(std::string_view path, std::int64_t cabinet_id) {
  // The "/" after the number keeps practice 3 from matching "35/cabinet/a.pdf". This tests the
  // practice alone, covering both roots; the rights of a particular user are the business of
  // can_access_path.
  return StorageService::is_safe_relative_path(path) && path.starts_with(to_string(cabinet_id) + "/");
}

bool StoragePathService::delete_cabinet_file(std::string_view path, std::int64_t cabinet_id) {
  // Must come before the delete, as it is the step here that ties the path to the caller's
  // practice.
  if (!validate_file_access(path, cabinet_id)) {
    QN_LOG_WARNING("Suppression refusée hors du cabinet {}", cabinet_id);
    return false;
  }
  return storage_->delete_file(path);
}

// Works in four passes: to ASCII, blanks joined, other characters removed, ends stripped. "Élodie
// résumé (final).pdf" becomes "Elodie resume (final).pdf", then "Elodie_resume_(final).pdf", then
// "Elodie_resume_final.pdf". A path such as "../../etc" becomes ".._.._etc" and ends as "etc".
std::string StoragePathService::safe_filename(std::string_view name) {
  // To ASCII: accented letters to their base letter, everything else outside ASCII dropped.
  std::string ascii;
  // The loop has no step of its own: next_code_point moves i forward, and a call that yields no
  // code point adds nothing to the name.
  for (std::size_t i = 0; i < name.size();) {
    if (const auto cp = text::next_code_point(name, i)) {
      if (*cp < 0x80) ascii += static_cast<char>(*cp);
      else ascii += base_letters(*cp);
    }
  }
  // Separators become blanks, runs of blanks one "_".
  std::string joined;
  bool pending_blank = false;
  for (char c : ascii) {
    const bool blank = c == '/' || c == '\\' || c == ' ' || (c >= '\t' && c <= '\r') || (c >= 0x1C && c <= 0x1F);
    if (blank) {
      // A blank is only remembered and is written as "_" when a further character follows, so
      // leading and trailing blanks leave no trace.
      pending_blank = !joined.empty();
      continue;
    }
    if (pending_blank) joined += '_';
    pending_blank = false;
    joined += c;
  }
  std::string kept;
  // Filtering after the joining can leave two "_" side by side: "a & b" becomes "a_&_b", then
  // "a__b".
  for (char c : joined)
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-')
      kept += c;
  // Stripping turns ".env" into "env", so no result starts with a dot. A name made only of dots
  // and underscores becomes empty, which save_cabinet_file treats as no usable name.
  const auto first = kept.find_first_not_of("._");
  if (first == std::string::npos) return {};
  const auto last = kept.find_last_not_of("._");
  return kept.substr(first, last - first + 1);
}

}  // namespace qn::services
