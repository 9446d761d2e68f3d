#pragma once
// The `bilans` page group: its services, and the route tables of its areas, each in a file of its own.
// Rows are tried in order: the areas are added so that literal segments stand before parameters.
#include <memory>

#include "app/web/page.hpp"

namespace qn::config {
struct Config;
}
namespace qn::ai {
class AIService;
struct ReportCaller;
}  // namespace qn::ai
namespace qn::services {
class RedisService;
class StorageService;
class StoragePathService;
class EncryptionService;
class EmailService;
class OfficeConversionService;
class DocxService;
class OnlyOfficeBuilderService;
namespace office {
class OfficeSecurity;
}
}  // namespace qn::services

namespace qn::bilans {

class BilanService;

struct Deps {
  const config::Config* config = nullptr;
  std::shared_ptr<services::RedisService> redis;
  std::shared_ptr<services::StorageService> storage;
  std::shared_ptr<services::StoragePathService> storage_paths;
  std::shared_ptr<services::EncryptionService> file_cipher;
  std::shared_ptr<services::EmailService> email;
  std::shared_ptr<ai::AIService> ai;
  std::shared_ptr<services::office::OfficeSecurity> office;
  std::shared_ptr<services::OfficeConversionService> conversion;
  std::shared_ptr<services::DocxService> docx;
  std::shared_ptr<services::OnlyOfficeBuilderService> builder;
  std::shared_ptr<bilans::BilanService> bilan_service;
};
using BilanPage = web::Page<Deps>;
using BilanGroup = web::Group<Deps>;

// The patient rule for an assessment its author reaches: the author's own assessment on a patient the
// author may not open is refused with `texts`. An assessment reached through its author's grant follows
// that grant.
web::Checks own_bilan_patient(const web::Guard& guard, web::RecordTexts texts);

// The signed-in user and the session's file key, for an AI report that reads the enciphered test images.
ai::ReportCaller report_caller(BilanPage& page);
// Null when the practice's AI can answer a report's generation (or is only out of this month's quota), else
// where it is set up: {"desktop", "settings_url" (only where the user may open it)}.
nlohmann::ordered_json ai_notice(BilanPage& page);

// The template editor (pages under /parametrage, JSON under /api/templates).
void editor_routes(BilanGroup& group, const web::Guard& guard);
// Mailing an assessment's report (JSON under /api/bilan/<id>).
void email_routes(BilanGroup& group, const web::Guard& guard);
// Result files: clipboard upload, removal and serving (JSON under /api).
void result_file_routes(BilanGroup& group, const web::Guard& guard);
// Print views, their layout, the report download, /uploads and the act lookup.
void print_routes(BilanGroup& group, const web::Guard& guard);
// The AI report endpoints and the report's print page (ai_reports.cpp).
void ai_routes(BilanGroup& group, const web::Guard& guard);
// The assessment pages: list, creation, page, edit, validation, deletion, the patient's list.
void page_routes(BilanGroup& group, const web::Guard& guard);
// Reports and the practice's report template in the office editor (/bilan/<id>/onlyoffice..., /template-rapport...).
void office_routes(BilanGroup& group, const web::Guard& guard);
// The form script's draft creation and autosave (JSON under /api/bilan).
void draft_routes(BilanGroup& group, const web::Guard& guard);

}  // namespace qn::bilans
