/*
 * Stores and reads the records of files received for patients, and shapes them for display. The
 * column list in `fields()` drives the table definition, the insert and the rebuilding of a record
 * from a row, so a new column is added there and in the struct. `create` stamps and inserts a
 * record, `find` reads one back by id, and `to_dict` needs the session because the uploader's name
 * lives in the users table.
 */
#include "app/models/patient_file.hpp"

#include <cstdio>

#include "framework/sql/database.hpp"
#include "framework/sql/model.hpp"

namespace qn::models {

using namespace qn::sql;

const Model<PatientFile>& PatientFile::fields() {
  static const Model<PatientFile> m{
      "patient_files",
      {{&PatientFile::id, col::id()},
       {&PatientFile::cabinet_id, col::integer("cabinet_id").not_null().refs("cabinets")},
       {&PatientFile::patient_id, col::integer("patient_id").indexed().not_null().refs("patients")},
       {&PatientFile::uploaded_by_id, col::integer("uploaded_by_id").indexed().not_null().refs("users")},
       {&PatientFile::filename, col::string("filename", 255).not_null()},
       {&PatientFile::storage_path, col::string("storage_path", 500).not_null()},
       {&PatientFile::file_type, col::string("file_type", 50).not_null()},
       {&PatientFile::mime_type, col::string("mime_type", 100)},
       {&PatientFile::file_size, col::integer("file_size")},
       {&PatientFile::description, col::string("description", 500)},
       {&PatientFile::created_at, col::date_time("created_at")}},
      {},
      {{"idx_patient_file_cabinet_patient", {"cabinet_id", "patient_id"}},
       {"idx_patient_file_date", {"cabinet_id", "created_at"}}}};
  return m;
}

std::vector<Table> patient_file_tables() { return {PatientFile::fields().table()}; }

PatientFile PatientFile::from_row(const Row& r) { return fields().from_row(r); }

PatientFile PatientFile::create(Session& s, PatientFile f) {
  // A caller's own upload time is kept; an empty one becomes the current UTC time.
  if (!f.created_at) f.created_at = utc_now();
  f.id = s.insert("patient_files", fields().insert_params(f));
  return f;
}

std::optional<PatientFile> PatientFile::find(Session& s, std::int64_t id) {
  auto r = s.query_one("SELECT * FROM patient_files WHERE id = :id", {{"id", id}});
  if (!r) return std::nullopt;
  return from_row(*r);
}

std::string format_file_size(std::optional<std::int64_t> size) {
  if (!size || *size == 0) return "0 Ko";
  double value = static_cast<double>(*size);
  for (const char* unit : {"o", "Ko", "Mo", "Go"}) {
    if (value < 1024.0) {
      char buf[64];
      std::snprintf(buf, sizeof buf, "%.1f %s", value, unit);
      return buf;
    }
    value /= 1024.0;
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f To", value);
  return buf;
}

std::string PatientFile::format_size() const { return format_file_size(file_size); }

// Runs one users query per call, so a list of files costs one query for each. A null first or last
// name becomes an empty text around the joining space.
nlohmann::ordered_json PatientFile::to_dict(Session& s) const {
  std::string uploader = "Système";
  if (auto r = s.query_one("SELECT first_name, last_name FROM users WHERE id = :id", {{"id", uploaded_by_id}})) {
    uploader = r->opt<std::string>("first_name").value_or("") + " " + r->opt<std::string>("last_name").value_or("");
  }
  return {{"id", id},
          {"filename", filename},
          {"file_type", file_type},
          {"description", description ? nlohmann::ordered_json(*description) : nlohmann::ordered_json(nullptr)},
          {"created_at", created_at ? nlohmann::ordered_json(format_iso(*created_at)) : nlohmann::ordered_json(nullptr)},
          {"uploaded_by", uploader},
          {"size_formatted", format_size()}};
}

}  // namespace qn::models
