// OnlyOfficeBuilderService: a structured report document (markdown_to_onlyoffice.hpp) written into a DOCX
// file, on a blank document or on the practice's report template, whose simple placeholders it fills and
// whose content marker "{{CONTENU_IA}}" gives way to the report. Rendering is local, by framework/docx.
//
// Pictures named by a report come from AI output, so the builder reads only what the assessment may show:
// its own DEM chart, or a stored path of the assessment's practice that the signed-in user may read; "/uploads/"
// addresses through storage (then the upload folders on disk), other addresses only inside the upload
// folders after resolving links. Enciphered files are deciphered with the user's file key; pictures the
// writer cannot embed are decoded and flattened on white. Every refusal leaves a placeholder paragraph.
// Templates and pictures are read and deciphered in memory, so no temporary file is ever left behind.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace qn::models {
struct Bilan;
struct User;
}  // namespace qn::models

namespace qn::services {

class StorageService;
class StoragePathService;
class EncryptionService;

// Which pictures a report may show, and how its enciphered ones open.
struct ReportImageScope {
  std::int64_t cabinet_id = 0;            // the assessment's practice
  std::optional<std::string> dem_image;   // the assessment's DEM chart (a stored path, "/uploads/..." or a disk path)
  // Whether the user may read this stored path (of the practice); none: only the DEM chart is shown.
  std::function<bool(std::string_view storage_path)> may_read;
  // The content of an enciphered file, or nothing; none when no user is signed in.
  std::function<std::optional<std::vector<std::uint8_t>>(const std::vector<std::uint8_t>& stored)> decipher;

  // The scope of the assessment for the signed-in user (none: no stored path but the DEM chart, no
  // deciphering). `dem_image` is the assessment's resultat_dem_test.
  static ReportImageScope for_user(const models::Bilan& bilan, std::optional<std::string> dem_image,
                                   const models::User* user, std::shared_ptr<StoragePathService> paths,
                                   std::shared_ptr<EncryptionService> files);
};

// The folders disk pictures may come from: the configured upload folder, "uploads" and "app/static/uploads"
// (the last two under the working folder).
std::vector<std::filesystem::path> report_upload_folders(const std::filesystem::path& upload_folder,
                                                         const std::filesystem::path& working_dir);

class OnlyOfficeBuilderService {
 public:
  // Without storage, "/uploads/" addresses and templates are looked for on disk only.
  OnlyOfficeBuilderService(std::shared_ptr<StorageService> storage, std::filesystem::path upload_folder,
                           std::filesystem::path working_dir = std::filesystem::current_path());

  // Writes the DOCX at `output` (its folder made): on the template when `template_path` names one (a
  // storage path, possibly after "/uploads/", else a file on disk), else on a blank document. `context`
  // maps variable names to values; pictures follow `scope` (none: only external and missing placeholders).
  // True, or false after logging the failure. Never raises.
  bool generate_docx_from_structured_content(const nlohmann::ordered_json& content, const std::filesystem::path& output,
                                             const nlohmann::ordered_json& context,
                                             const std::optional<std::string>& template_path = std::nullopt,
                                             const ReportImageScope* scope = nullptr) const;

  // The small line-based command language ("CreateParagraph()", "AddText(\"...\")", "SetBold(true)",
  // "CreateTable(2, 3)", "GetRow(0)", "GetCell(1)"...), on a blank document. No caller yet.
  bool generate_docx_from_builder_commands(std::string_view commands, const std::filesystem::path& output,
                                           const nlohmann::ordered_json& context) const;

  // A French description of the structured format for AI prompts. No caller yet.
  static std::string get_onlyoffice_api_documentation();

 private:
  std::optional<std::vector<std::uint8_t>> load_template(const std::string& template_path) const;

  std::shared_ptr<StorageService> storage_;
  std::filesystem::path upload_folder_;
  std::filesystem::path working_dir_;
};

}  // namespace qn::services
