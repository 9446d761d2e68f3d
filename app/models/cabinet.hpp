// The practice (tenant), its paramedical specialty and the outside online tests offered by specialty.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/sql/value.hpp"

namespace qn::sql {
class Session;
class Row;
template <typename T>
class Model;
}  // namespace qn::sql

namespace qn::models {

using sql::Timestamp;

struct Specialty {
  static constexpr const char* kModelName = "Specialty";
  std::int64_t id = 0;
  std::string name;
  std::string technical_name;
  std::optional<std::string> description;
  std::optional<std::string> icon;
  std::optional<std::string> color;
  std::string professional_title;
  std::optional<std::string> professional_title_female;
  std::optional<std::string> professional_title_plural;
  bool is_active = true;
  bool is_system = false;
  int order = 0;
  std::optional<Timestamp> created_at, updated_at;

  static const sql::Model<Specialty>& fields();
  static Specialty from_row(const sql::Row& r);
  static std::optional<Specialty> find(sql::Session& s, std::int64_t id);
  // The first specialty with that technical name, active or not.
  static std::optional<Specialty> get_by_technical_name(sql::Session& s, const std::string& technical_name);
  // Active specialties by `order`, then `name`.
  static std::vector<Specialty> get_active_specialties(sql::Session& s);
  // Creates each default specialty whose technical name is unused; commits when it created any.
  static int insert_default_specialties(sql::Session& s);

  // gender: "male", "female" or "neutral".
  std::string get_professional_title(const std::string& gender = "neutral") const;
  nlohmann::ordered_json to_dict() const;
};

struct ExternalTest {
  std::int64_t id = 0;
  std::string name;
  std::string code;
  std::optional<std::string> description;
  std::optional<std::string> url;
  std::optional<std::string> icon;
  bool is_active = true;
  int order = 0;
  std::optional<Timestamp> created_at, updated_at;
  std::optional<std::int64_t> updated_by_id;

  static const sql::Model<ExternalTest>& fields();
  static ExternalTest from_row(const sql::Row& r);
  static std::vector<ExternalTest> get_all_active(sql::Session& s);
  // Active tests associated with the specialty, by `order`.
  static std::vector<ExternalTest> get_for_specialty(sql::Session& s, std::int64_t specialty_id);
  // One-time conversion from the former single row of test links; answers the number created.
  static int migrate_from_parametres_tests(sql::Session& s);

  bool is_available_for_specialty(sql::Session& s, std::int64_t specialty_id) const;
  // Technical names of its specialties.
  std::vector<std::string> specialty_names(sql::Session& s) const;
  nlohmann::ordered_json to_dict(sql::Session& s) const;
};

struct Cabinet {
  static constexpr const char* kModelName = "Cabinet";
  std::int64_t id = 0;
  std::string nom;
  std::optional<std::string> adresse;
  std::optional<std::string> code_postal;
  std::optional<std::string> ville;
  std::optional<std::string> telephone;
  std::optional<std::string> email;
  std::optional<std::string> siret;
  bool is_active = true;
  nlohmann::ordered_json modules_enabled;  // null when the column is empty
  std::optional<std::int64_t> specialty_id;
  std::string specialty_type = "orthoptiste";
  std::optional<Timestamp> created_at, updated_at;
  bool onboarding_completed = false;

  std::optional<Specialty> specialty;  // loaded with the practice

  static const char* const kModuleKeys[5];
  static nlohmann::ordered_json default_modules();

  static const sql::Model<Cabinet>& fields();
  static Cabinet from_row(const sql::Row& r);
  static std::optional<Cabinet> find(sql::Session& s, std::int64_t id);
  static std::optional<Cabinet> find_by_nom(sql::Session& s, const std::string& nom);
  // Inserts the practice (time stamps set now) and answers it with its id; a duplicate name is
  // refused with a ModelError and the unit of work rolled back.
  static Cabinet create(sql::Session& s, Cabinet c);
  // "Cabinet Principal", created (address "À définir", active) and committed when absent.
  static Cabinet create_default_cabinet(sql::Session& s);
  static std::vector<Cabinet> get_active_cabinets(sql::Session& s);
  static int migrate_specialty_type_to_id(sql::Session& s);

  // Writes the practice's columns back (updated_at set to now); does not commit.
  void save(sql::Session& s);

  std::string get_specialty_name() const;
  std::string get_professional_title(const std::string& gender = "neutral") const;
  std::optional<std::string> get_full_address() const;
  std::string get_contact_info() const;
  std::int64_t count_users(sql::Session& s) const;
  // Active patients and all assessments of the practice (their tables are declared by their modules).
  std::int64_t count_patients(sql::Session& s) const;
  std::int64_t count_bilans(sql::Session& s) const;
  bool is_module_enabled(const std::string& key) const;
  // Sets the key in a new mapping and updated_at to now; does not write (call save).
  void enable_module(const std::string& key, bool on = true);
  std::vector<std::string> get_enabled_modules() const;
  nlohmann::ordered_json get_all_modules() const;
  nlohmann::ordered_json to_dict() const;
};

}  // namespace qn::models
