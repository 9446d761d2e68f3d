/*
 * Tells which editor is in use and builds what OnlyOffice needs to open a report: a cache key, a
 * title, a configuration and the file's path. The generated path follows the assessment's current
 * data and can change, so build_document_key prefers the stored path when there is one. The key
 * depends on the file's time in whole seconds. Code that rewrites a report therefore calls
 * report_file_time before the write and move_report_time_past after it, so that the key changes
 * too.
 */
#include "app/services/office/editor_service.hpp"

#include <chrono>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "app/models/bilan.hpp"
#include "app/models/document.hpp"
#include "app/models/parametres_globaux.hpp"
#include "app/models/patient.hpp"
#include "app/models/roles.hpp"
#include "app/models/user.hpp"
#include "framework/crypto/crypto.hpp"
#include "framework/log/logging.hpp"

namespace qn::services::editor {

namespace {

using Json = nlohmann::ordered_json;

std::int64_t epoch_seconds(sql::Timestamp t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Inner underscores stay. A text of underscores alone becomes empty, as when both names of a
// patient are empty.
std::string trim_underscores(const std::string& text) {
  const auto b = text.find_first_not_of('_');
  if (b == std::string::npos) return {};
  return text.substr(b, text.find_last_not_of('_') - b + 1);
}

}  // namespace

models::ParametresGlobauxEditeur get_editor_settings(sql::Session& s) {
  return models::ParametresGlobauxEditeur::get_parametres(s);
}

bool is_onlyoffice_enabled(sql::Session& s) { return get_editor_settings(s).is_onlyoffice_enabled(); }

std::string get_active_editor(sql::Session& s) { return is_onlyoffice_enabled(s) ? kOnlyOffice : kQuill; }

std::string onlyoffice_public_url(const models::ParametresGlobauxEditeur& settings) {
  std::string url = settings.onlyoffice_url.value_or("");
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

bool can_edit_bilan(const models::Bilan&, const models::User& user) {
  try {
    return user.role_name == models::roles::kAdmin || user.role_name == models::roles::kPraticien ||
           user.role_name == models::roles::kOrthoptiste;
  } catch (const std::exception&) {
    return false;
  }
}

std::string build_document_key(sql::Session& s, const models::Bilan& bilan, const std::filesystem::path& upload_folder) {
  std::int64_t stamp = 0;
  std::error_code ec;
  const std::string relative =
      bilan.rapport_ia_docx_path && !bilan.rapport_ia_docx_path->empty() ? *bilan.rapport_ia_docx_path
                                                                         : generate_bilan_docx_path(s, bilan);
  const auto local = upload_folder / relative;
  // The file's own time comes before the database times, so rewriting the file changes the key
  // even when the assessment's row stays the same.
  if (std::filesystem::is_regular_file(local, ec)) {
    const auto written = std::filesystem::last_write_time(local, ec);
    if (!ec) {
      // The file clock may count from another epoch, so the time is converted to the system clock
      // before its seconds are taken.
      const auto system = std::chrono::file_clock::to_sys(written);
      stamp = std::chrono::duration_cast<std::chrono::seconds>(system.time_since_epoch()).count();
    }
  } else if (bilan.date_modification) {
    stamp = epoch_seconds(*bilan.date_modification);
  } else if (bilan.date_creation) {
    stamp = epoch_seconds(*bilan.date_creation);
  }
  return crypto::hex_lower(crypto::sha256(crypto::to_bytes(std::to_string(bilan.id) + "-" + std::to_string(stamp))));
}

std::string to_safe_title(const models::Bilan& bilan, const models::Patient* patient) {
  std::string names;
  // Without a patient the name part stays empty: assessment 7 created on 5 March 2024 gives
  // "Bilan_7__20240305", and with Durand and Léa "Bilan_7_Durand_Léa_20240305".
  if (patient) names = trim_underscores(patient->nom + "_" + patient->prenom);
  std::string date = "unknown";
  if (bilan.date_creation) {
    const std::chrono::year_month_day ymd{std::chrono::floor<std::chrono::days>(*bilan.date_creation)};
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04d%02u%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                  static_cast<unsigned>(ymd.day()));
    date = buf;
  }
  return "Bilan_" + std::to_string(bilan.id) + "_" + names + "_" + date;
}

// `may_edit` drives both the edit permission and the mode, so the two cannot disagree. Downloading
// and printing stay allowed in view mode.
Json build_onlyoffice_base_config(const std::string& key, const std::string& title, const std::string& file_url,
                                  const std::string& callback_url, std::int64_t user_id, const std::string& user_name,
                                  bool may_edit) {
  return Json{
      {"documentType", "word"},
      {"document",
       {{"fileType", "docx"},
        {"key", key},
        {"title", title},
        {"url", file_url},
        {"permissions", {{"edit", may_edit}, {"download", true}, {"print", true}}}}},
      {"editorConfig",
       {{"callbackUrl", callback_url},
        {"mode", may_edit ? "edit" : "view"},
        {"lang", "fr"},
        {"user", {{"id", std::to_string(user_id)}, {"name", user_name}}}}},
      {"type", "desktop"},
  };
}

std::string document_key(const models::Document& document) {
  const std::int64_t stamp = document.date_modification ? epoch_seconds(*document.date_modification) : 0;
  return "doc_" + std::to_string(document.id) + "_" + std::to_string(stamp);
}

std::string document_title(const models::Document& document, const models::Patient& patient) {
  std::string type = document.type_document;
  if (!type.empty() && type[0] >= 'a' && type[0] <= 'z') type[0] = static_cast<char>(type[0] - 'a' + 'A');
  return type + " - " + patient.prenom + " " + patient.nom + ".docx";
}

std::string generate_bilan_docx_path(sql::Session& s, const models::Bilan& b) {
  using namespace std::chrono;
  // A default timestamp counts as no assessment date. With no creation date either, the epoch is
  // used and the stamp reads "01011970-0000".
  const sql::Timestamp date = b.date_bilan != sql::Timestamp{} ? b.date_bilan : b.date_creation.value_or(sql::Timestamp{});
  const year_month_day ymd{floor<days>(date)};
  int hour = 0, minute = 0;
  if (b.date_creation) {
    // The time of day is what remains once the whole day is taken off: a creation at 14:07:50
    // gives "1407". It comes from the creation time even when the day comes from the assessment
    // date.
    const hh_mm_ss<seconds> time{floor<seconds>(*b.date_creation - floor<days>(*b.date_creation))};
    hour = static_cast<int>(time.hours().count());
    minute = static_cast<int>(time.minutes().count());
  }
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%02u%02u%04d-%02d%02d", static_cast<unsigned>(ymd.day()),
                static_cast<unsigned>(ymd.month()), static_cast<int>(ymd.year()), hour, minute);
  return std::to_string(b.cabinet_id) + "/cabinet/patients/" + std::to_string(b.patient_id) + "/bilans/bilan-" +
         b.type_bilan(s) + "-" + stamp + ".docx";
}

std::filesystem::path get_bilan_docx_full_path(sql::Session& s, const models::Bilan& bilan,
                                               const std::filesystem::path& upload_folder) {
  auto full = upload_folder / generate_bilan_docx_path(s, bilan);
  std::filesystem::create_directories(full.parent_path());
  return full;
}

std::optional<std::filesystem::file_time_type> report_file_time(const std::filesystem::path& local) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(local, ec)) return std::nullopt;
  const auto written = std::filesystem::last_write_time(local, ec);
  if (ec) return std::nullopt;
  return written;
}

void move_report_time_past(const std::filesystem::path& local, std::optional<std::filesystem::file_time_type> before) {
  if (!before) return;
  using std::chrono::seconds;
  // With `before` at 10.7 s, `next` is 11 s. A rewrite at 10.9 s would count as second 10 again,
  // so its time is moved to 11 s; one at 11.2 s already counts as 11 and is left alone.
  const auto next = std::chrono::floor<seconds>(*before) + seconds(1);
  std::error_code ec;
  // On failure the read returns the smallest time, which lies below `next`. Testing `ec` after the
  // comparison keeps a failed read from leading to a write that would overwrite the error.
  if (std::filesystem::last_write_time(local, ec) < next && !ec) std::filesystem::last_write_time(local, next, ec);
  if (ec) QN_LOG_WARNING("[OnlyOffice] Date du rapport inchangée ({}): {}", local.string(), ec.message());
}

std::filesystem::path ensure_docx_storage_dir() {
  auto dir = std::filesystem::current_path() / "uploads" / "bilans" / "rapport_ia";
  std::filesystem::create_directories(dir);
  return dir;
}

std::filesystem::path get_docx_path_for_bilan(std::int64_t bilan_id) {
  ensure_docx_storage_dir();
  // Returned relative, although the folder was created from an absolute path; the two mean the
  // same place only while the working folder stays unchanged.
  return std::filesystem::path("uploads") / "bilans" / "rapport_ia" / (std::to_string(bilan_id) + ".docx");
}

}  // namespace qn::services::editor
