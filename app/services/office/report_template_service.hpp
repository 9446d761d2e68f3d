// The practice report template: one Word document per practice, with its own header, footer and cover
// page, into which assessment reports are poured. These functions give its two paths, tell whether a
// practice has one, write the default one, and build the key and the unsigned editor configuration for
// editing it in the office document server.
//
// The template lives as a local file under the upload folder; storage may hold a copy at the relative
// path (the assessment pages save there), which `template_exists` counts too.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "framework/sql/value.hpp"

namespace qn::docx {
class Document;
}
namespace qn::sql {
class Session;
}

namespace qn::services {

class StorageService;
struct Actor;

namespace report_template {

// The marker the report's content replaces.
inline constexpr const char* kContentMarker = "{{CONTENU_IA}}";

// "{cabinet_id}/cabinet/templates/rapport.docx"
std::string get_template_relative_path(std::int64_t cabinet_id);

// {upload_folder}/{cabinet_id}/cabinet/templates/rapport.docx; creates the folder.
std::filesystem::path get_template_path_for_cabinet(const std::filesystem::path& upload_folder,
                                                    std::int64_t cabinet_id);

// True when storage gives non-empty bytes at the relative path; otherwise (storage failures included)
// whether the local file exists.
bool template_exists(StorageService& storage, std::int64_t cabinet_id);

// The default template as a document, without writing it.
docx::Document default_template();

// Writes the default template at the local path, replacing any file there, and answers that path. A
// failure is logged and raised.
std::filesystem::path create_default_template(const std::filesystem::path& upload_folder, std::int64_t cabinet_id);

// SHA-256 hex of "template-{cabinet_id}-{seconds since the epoch}" of the last change (now when none).
// The office server caches a file by its key, so the key moves with every change of the template.
std::string build_template_document_key(std::int64_t cabinet_id,
                                        std::optional<sql::Timestamp> last_change = std::nullopt);

// The unsigned editor configuration; its key comes from the practice settings row's `updated_at` (now
// when the practice has no row, which is not created here). Callers sign it with kind "template" and the
// practice as both object and practice.
nlohmann::ordered_json build_template_onlyoffice_config(sql::Session& s, std::int64_t cabinet_id,
                                                        const std::string& file_url, const std::string& callback_url,
                                                        std::int64_t user_id, const std::string& user_name,
                                                        bool can_edit = true);

// What the template pages do, each committing its change of the practice settings row
// (`template_docx_path`, `updated_at`, `updated_by_id`). The template is written at the local path;
// when storage is S3 the copy in storage is replaced as well, since readers of the template prefer that
// copy and an older one there would win over the file just written.

// Creates the default template of the actor's practice and records it; http::UserError 400 "Un template
// existe déjà pour ce cabinet" when one exists. Audited. Answers the relative path.
std::string init_template(sql::Session& s, StorageService& storage, const Actor& actor);

// The bytes the editor opens: the local file, else the copy in storage (a template the assessment pages
// saved there only); nothing when neither holds one.
std::optional<std::vector<std::uint8_t>> read_template(StorageService& storage, std::int64_t cabinet_id);

// Creates and records the default template when the practice has none (the editor's first opening).
void ensure_template(sql::Session& s, StorageService& storage, std::int64_t cabinet_id);

// Replaces the template by the bytes the office editor saved and moves `updated_at`, so that the next
// configuration carries a new key.
void store_edited_template(sql::Session& s, StorageService& storage, std::int64_t cabinet_id,
                           const std::vector<std::uint8_t>& bytes);

// Keeps the current local file as "<local path>.backup.YYYYmmdd_HHMMSS" (local time, file times kept;
// "_1", "_2"... when that name is taken, so a second reset within the second loses nothing), then writes
// the default template and records it. A failed backup is logged as a warning and the reset goes on.
// Audited. Answers the backup's path when one was made.
std::optional<std::filesystem::path> reset_template(sql::Session& s, StorageService& storage, const Actor& actor);

// Removes the local template, writes the default one there (and over the copy in storage when storage is
// S3) and records it, without backup nor audit: the assessment pages' reset.
void restore_default_template(sql::Session& s, StorageService& storage, std::int64_t cabinet_id);

}  // namespace report_template

}  // namespace qn::services
