// Document: a prescription or certificate issued for a patient (table documents). It points to its
// patient without removal rule: a patient who still has documents cannot be removed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "framework/sql/value.hpp"

namespace qn::sql {
class Row;
class Session;
struct Table;
template <typename T>
class Model;
}  // namespace qn::sql

namespace qn::models {

struct Document {
  static constexpr const char* kModelName = "Document";
  std::int64_t id = 0;
  std::int64_t cabinet_id = 0;
  std::int64_t patient_id = 0;
  std::int64_t created_by_id = 0;
  std::string type_document;  // "ordonnance" or "attestation"
  std::optional<std::string> contenu;
  sql::Timestamp date_document{};  // a date
  std::optional<std::string> lieu_signature;
  std::optional<std::string> notes;
  std::optional<std::string> docx_path;
  std::optional<sql::Timestamp> date_modification, created_at, updated_at;

  static const sql::Model<Document>& fields();
  // Inserts the document (today's date and time stamps when empty) and answers it with its id; does
  // not commit.
  static Document create(sql::Session& s, Document d);
};

std::vector<sql::Table> document_tables();  // documents

}  // namespace qn::models
