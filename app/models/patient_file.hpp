// PatientFile: a file received for a patient and kept in storage (table patient_files). It holds its
// patient without removal rule: a patient who still has received files cannot be removed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/sql/value.hpp"

namespace qn::sql {
class Row;
class Session;
struct Table;
template <typename T>
class Model;
}  // namespace qn::sql

namespace qn::models {

struct PatientFile {
  static constexpr const char* kModelName = "PatientFile";

  std::int64_t id = 0;
  std::int64_t cabinet_id = 0;
  std::int64_t patient_id = 0;
  std::int64_t uploaded_by_id = 0;
  std::string filename;
  std::string storage_path;
  std::string file_type;  // "pdf", "image" or "other"
  std::optional<std::string> mime_type;
  std::optional<std::int64_t> file_size;
  std::optional<std::string> description;
  std::optional<sql::Timestamp> created_at;

  static const sql::Model<PatientFile>& fields();
  static PatientFile from_row(const sql::Row& r);
  // Inserts the record (upload time now when empty) and answers it with its id; does not commit.
  static PatientFile create(sql::Session& s, PatientFile f);
  static std::optional<PatientFile> find(sql::Session& s, std::int64_t id);

  // The size for display: "0 Ko" for none, else "500.0 o", "1.5 Ko", "1.0 Mo"...
  std::string format_size() const;
  // id, filename, file_type, description, created_at, uploaded_by (the uploader's full name, or
  // "Système" when that user is gone) and size_formatted.
  nlohmann::ordered_json to_dict(sql::Session& s) const;
};

std::string format_file_size(std::optional<std::int64_t> size);

std::vector<sql::Table> patient_file_tables();  // patient_files

}  // namespace qn::models
