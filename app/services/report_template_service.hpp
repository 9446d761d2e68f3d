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

namespace report_template {

// The marker the report's content replaces, and the placeholders a report fills.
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

}  // namespace report_template

}  // namespace qn::services
