// DocumentDocxService: the Word file of an issued prescription or certificate, laid out on a blank
// document from the practice settings row (letterhead, signature) and the patient. The file is what the
// office editor opens; it is written at a local path and kept in storage under the patient's issued
// documents.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qn::docx {
class Document;
}
namespace qn::sql {
class Database;
}
namespace qn::models {
struct Document;
struct Patient;
struct ParametresOrthoptiste;
}  // namespace qn::models

namespace qn::services {
class StorageService;
}  // namespace qn::services

namespace qn::documents {

// "{cabinet_id}/cabinet/patients/{patient_id}/documents/emis/{id}.docx"
std::string get_document_docx_path(const models::Document& document);
std::filesystem::path get_document_docx_full_path(const models::Document& document,
                                                  const std::filesystem::path& upload_folder);

namespace document_docx {
// A prescription line as printed: the act (`acte`, else `designation`, else `treatment`) and the dosage
// (`posologie`, else `dosage`).
struct PrintedLine {
  std::string acte, posologie;
};
// The lines of a prescription's stored content; none for a text that is not JSON. Raises on a content that
// is no list, or a line that is not an object.
std::vector<PrintedLine> prescription_lines(const std::optional<std::string>& contenu);
// The place the document is signed at: its own, else the practice's default signing town, else empty.
std::string signing_place(const models::Document& document, const models::ParametresOrthoptiste* settings);

// The two layouts, without files or database. `specialty` is the practice's specialty name, printed
// under the practitioner's name when given. Raises on a prescription line that is not an object.
docx::Document ordonnance(const models::Document& document, const models::Patient* patient,
                          const models::ParametresOrthoptiste* settings, const std::optional<std::string>& specialty);
docx::Document attestation(const models::Document& document, const models::Patient* patient,
                           const models::ParametresOrthoptiste* settings, const std::optional<std::string>& specialty);
}  // namespace document_docx

class DocumentDocxService {
 public:
  // Without a database no specialty line is printed; without storage nothing is stored.
  DocumentDocxService(std::shared_ptr<sql::Database> db, std::shared_ptr<services::StorageService> storage);

  // The prescription layout for type "ordonnance", the certificate layout for any other; false after
  // logging any failure. Never raises.
  bool generate_document_docx(const models::Document& document, const models::Patient* patient,
                              const models::ParametresOrthoptiste* settings, const std::filesystem::path& output);
  bool generate_ordonnance_docx(const models::Document& document, const models::Patient* patient,
                                const models::ParametresOrthoptiste* settings, const std::filesystem::path& output);
  bool generate_attestation_docx(const models::Document& document, const models::Patient* patient,
                                 const models::ParametresOrthoptiste* settings, const std::filesystem::path& output);

  // Saves the file through storage at get_document_docx_path and, when storage is S3, also writes the
  // local copy at get_document_docx_full_path (on local storage they are one file); answers the relative
  // path, or nothing after logging a failure. Never raises.
  std::optional<std::string> store_document_docx(const models::Document& document, const models::Patient* patient,
                                                 const models::ParametresOrthoptiste* settings);

 private:
  enum class Layout { ordonnance, attestation };
  bool generate(Layout layout, const models::Document& document, const models::Patient* patient,
                const models::ParametresOrthoptiste* settings, const std::filesystem::path& output);
  std::optional<std::string> specialty_of(std::int64_t cabinet_id);

  std::shared_ptr<sql::Database> db_;
  std::shared_ptr<services::StorageService> storage_;
};

}  // namespace qn::documents
