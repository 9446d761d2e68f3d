// SessionType: a kind of rehabilitation session that one practice records (table session_types), with
// its display name, its technical name (what sessions store), icon, colour and tied act type.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "framework/sql/value.hpp"

namespace qn::sql {
class Row;
class Session;
struct Table;
template <typename T>
class Model;
}  // namespace qn::sql

namespace qn::models {

struct Cabinet;

struct SessionType {
  static constexpr const char* kModelName = "SessionType";
  std::int64_t id = 0;
  std::int64_t cabinet_id = 0;
  std::string name;
  std::string technical_name;
  std::optional<std::string> description;
  std::optional<std::string> icon = "fas fa-hands-helping";
  std::optional<std::string> color = "blue";
  std::optional<std::int64_t> acte_type_id;
  std::optional<int> order = 0;
  bool is_active = true;
  std::optional<sql::Timestamp> created_at;

  static const sql::Model<SessionType>& fields();
  static SessionType from_row(const sql::Row& r);
  // Inserts the type (created now when empty) and answers it with its id; does not commit.
  static SessionType create(sql::Session& s, SessionType t);
  // Writes every column back; does not commit.
  void save(sql::Session& s) const;

  // id, cabinet_id, name, technical_name, description, icon, color, order, created_at.
  nlohmann::ordered_json to_dict() const;

  // The default types of a specialty ("" counts as "orthoptiste"), in their order, for no practice yet.
  static std::vector<SessionType> defaults_for_specialty(const std::string& specialty_type);
  // Adds the default types of the practice's specialty (five orthoptic ones, or "Séance Standard") to
  // the open unit of work without committing; answers how many.
  static int create_defaults_for_cabinet(sql::Session& s, const Cabinet& cabinet);
  // The practice's active types, by `order` then id (by id alone without order_by_order).
  static std::vector<SessionType> get_for_cabinet(sql::Session& s, std::int64_t cabinet_id,
                                                  bool order_by_order = true);
  // The practice's type of that technical name, active or not.
  static std::optional<SessionType> get_by_technical_name(sql::Session& s, std::int64_t cabinet_id,
                                                          const std::string& technical_name);
};

std::vector<sql::Table> session_type_tables();  // session_types

}  // namespace qn::models
