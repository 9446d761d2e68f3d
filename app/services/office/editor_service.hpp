// The office editor, for every caller: which editor the installation uses, the document keys and titles
// (the document server caches an opened file by its key, so a key changes whenever the stored file does),
// the base configuration of an assessment report, who may edit one, and the report DOCX paths.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace qn::sql {
class Session;
}
namespace qn::models {
struct Bilan;
struct Document;
struct Patient;
struct User;
struct ParametresGlobauxEditeur;
}  // namespace qn::models

namespace qn::services::editor {

inline constexpr const char* kOnlyOffice = "onlyoffice";
inline constexpr const char* kQuill = "quill";

// The installation's editor settings row, created with its defaults on first read.
models::ParametresGlobauxEditeur get_editor_settings(sql::Session& s);
// "onlyoffice" chosen and the document server's address set.
bool is_onlyoffice_enabled(sql::Session& s);
// "onlyoffice" when enabled, else "quill".
std::string get_active_editor(sql::Session& s);
// The document server's public address, without trailing slashes (empty when unset).
std::string onlyoffice_public_url(const models::ParametresGlobauxEditeur& settings);

// Administrators and practitioners may edit a report whatever its status; anyone else, or on any error, not.
bool can_edit_bilan(const models::Bilan& bilan, const models::User& user);

// SHA-256 hex of "<id>-<stamp>": the stamp is the last change of the local report file (under the upload
// folder, at the assessment's stored report path, else its current one) when it exists, else the
// assessment's change time, else its creation time, in whole seconds; 0 when none.
std::string build_document_key(sql::Session& s, const models::Bilan& bilan, const std::filesystem::path& upload_folder);
// "Bilan_<id>_<surname>_<first name>_<YYYYMMDD of creation>" (underscores at the ends of the name part
// dropped; "unknown" without a creation date).
std::string to_safe_title(const models::Bilan& bilan, const models::Patient* patient);
// The unsigned configuration of an assessment report; callers sign it (office::OfficeSecurity).
nlohmann::ordered_json build_onlyoffice_base_config(const std::string& key, const std::string& title,
                                                    const std::string& file_url, const std::string& callback_url,
                                                    std::int64_t user_id, const std::string& user_name, bool may_edit);

// "doc_<id>_<date_modification in whole seconds, 0 when unset>".
std::string document_key(const models::Document& document);
// "<Type> - <first name> <surname>.docx"
std::string document_title(const models::Document& document, const models::Patient& patient);

// The report's current relative storage path:
// "<practice id>/cabinet/patients/<patient id>/bilans/bilan-<type>-<DDMMYYYY>-<HHMM>.docx", with the
// assessment's type technical name, its date (else its creation date) and its creation time (UTC). It
// follows the assessment's current date and type.
std::string generate_bilan_docx_path(sql::Session& s, const models::Bilan& bilan);
// The upload folder joined with that path, its folders created.
std::filesystem::path get_bilan_docx_full_path(sql::Session& s, const models::Bilan& bilan,
                                               const std::filesystem::path& upload_folder);
// The report file's last write time, when the file exists: what its document key is made of.
std::optional<std::filesystem::file_time_type> report_file_time(const std::filesystem::path& local);
// After the report file at `local` was written again, moves its time past the whole second of `before` (its
// time before the write, none when it did not exist): the key counts whole seconds, and a key that stayed the
// same would have the document server open its cached copy of the old file.
void move_report_time_past(const std::filesystem::path& local, std::optional<std::filesystem::file_time_type> before);
// The older place of report files, under the working folder: "uploads/bilans/rapport_ia".
std::filesystem::path ensure_docx_storage_dir();
// "uploads/bilans/rapport_ia/<id>.docx" (its folder created).
std::filesystem::path get_docx_path_for_bilan(std::int64_t bilan_id);

}  // namespace qn::services::editor
