// Bilan: one assessment of a patient (table bilans). Declared here with the header columns, the general
// conclusion and the AI report's columns; the assessment module adds the rest of the wide record.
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

struct Bilan {
  static constexpr const char* kModelName = "Bilan";
  std::int64_t id = 0;
  std::int64_t cabinet_id = 0;
  std::int64_t patient_id = 0;
  std::int64_t orthophoniste_id = 0;
  std::optional<sql::Timestamp> date_creation;
  std::optional<sql::Timestamp> date_modification;
  std::string statut = "brouillon";
  bool is_visible = true;
  // Set when archiving the patient hid the assessment, so that restoring shows only those again.
  bool hidden_by_archive = false;
  std::optional<std::int64_t> assessment_type_id;
  std::optional<std::string> type_bilan_legacy;
  sql::Timestamp date_bilan{};  // a date
  std::optional<std::string> prescripteur;
  std::optional<std::string> ordonnance_ref;
  std::optional<sql::Timestamp> ordonnance_date;  // a date
  std::optional<std::string> lieu;
  std::optional<int> duree_minutes;
  std::optional<std::string> conclusion_generale;
  std::optional<std::string> rapport_ia_onlyoffice_json;
  std::optional<std::string> rapport_ia_docx_path;

  static const sql::Model<Bilan>& fields();
  static Bilan from_row(const sql::Row& r);
  static std::optional<Bilan> find(sql::Session& s, std::int64_t id);
  // Inserts the assessment (creation and change times now when empty, the assessment date today when
  // empty) and answers it with its id; does not commit.
  static Bilan create(sql::Session& s, Bilan b);

  // The technical name of its assessment type, else its older stored type code, else "orthoptique".
  std::string type_bilan(sql::Session& s) const;
};

std::vector<sql::Table> bilan_tables();

}  // namespace qn::models
