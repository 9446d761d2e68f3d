// Practitioner sharing inside a practice: the grants by which a practitioner opens kinds of their
// records to a colleague, and the older practice-wide switches, which only the stored-file paths read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/sql/value.hpp"

namespace qn::sql {
class Session;
struct Table;
template <typename T>
class Model;
}  // namespace qn::sql

namespace qn::models {

using sql::Timestamp;

struct PractitionerSharingGrant {
  static constexpr const char* kTable = "practitioner_sharing_grants";
  std::int64_t id = 0;
  std::int64_t cabinet_id = 0;
  std::int64_t grantor_id = 0;
  std::int64_t grantee_id = 0;
  bool can_access_patients = false, can_access_planning = false, can_access_bilans = false;
  bool can_access_seances = false, can_access_comptabilite = false, can_access_actes = false;
  bool view_patients = true, view_planning = true, view_bilans = true;
  bool view_seances = true, view_comptabilite = true, view_actes = true;
  std::optional<Timestamp> created_at, updated_at;

  static const sql::Model<PractitionerSharingGrant>& fields();

  // The (access, view) columns of a data kind: patients, planning, bilans, seances, comptabilite,
  // actes, and bilans_types which follows actes; nothing for an unlisted kind.
  static std::optional<std::pair<const char*, const char*>> flag_columns(std::string_view kind);

  bool has_any_access() const;
  // All six access flags on / off; the grantee's view flags stay. No write.
  void grant_all();
  void revoke_all();
  // The access flag of a kind of the sharing page (patients ... actes); nothing for any other name.
  bool* access_flag(std::string_view kind);
  bool* view_flag(std::string_view kind);

  // The pair's row, or a new one (every access flag off, every view flag on) inserted in the open unit
  // of work, without commit.
  static PractitionerSharingGrant get_or_create(sql::Session& s, std::int64_t grantor_id, std::int64_t grantee_id,
                                                std::int64_t cabinet_id);
  static std::optional<PractitionerSharingGrant> find_pair(sql::Session& s, std::int64_t grantor_id,
                                                           std::int64_t grantee_id);
  // Every row the user gave / received, in database order.
  static std::vector<PractitionerSharingGrant> get_grants_by_grantor(sql::Session& s, std::int64_t user_id);
  static std::vector<PractitionerSharingGrant> get_grants_by_grantee(sql::Session& s, std::int64_t user_id);
  // Writes the flags back, updated_at set to now. No commit.
  void save(sql::Session& s);
  // Grantors whose grant to this grantee opens the kind (both flags), in database order.
  static std::vector<std::int64_t> get_accessible_grantor_ids(sql::Session& s, std::int64_t grantee_id,
                                                              std::string_view kind);
  // Whether the grantor opened the kind to the grantee within the practice (both flags).
  static bool allows(sql::Session& s, std::int64_t cabinet_id, std::int64_t grantor_id, std::int64_t grantee_id,
                     std::string_view kind);
  nlohmann::ordered_json to_dict() const;
};

struct CabinetSharingSettings {
  static constexpr const char* kTable = "cabinet_sharing_settings";
  std::int64_t id = 0;
  std::int64_t cabinet_id = 0;
  bool share_patients = true, share_planning = true, share_bilans = true, share_seances = true;
  bool share_comptabilite = true, share_actes = true, share_bilans_types = true;
  bool is_locked = false;
  std::optional<Timestamp> locked_at;
  std::optional<std::int64_t> locked_by_id;
  std::optional<Timestamp> created_at;
  std::int64_t created_by_id = 0;

  static const sql::Model<CabinetSharingSettings>& fields();
  // The practice's row, never created here.
  static std::optional<CabinetSharingSettings> find_by_cabinet(sql::Session& s, std::int64_t cabinet_id);
  bool can_modify() const { return !is_locked; }
  // Sets is_locked, locked_at (now) and locked_by_id on this object; std::invalid_argument
  // "Configuration déjà verrouillée" when already locked. No write: the caller saves.
  void lock(std::int64_t user_id);
  // Writes is_locked, locked_at and locked_by_id back. No commit.
  void save_lock(sql::Session& s) const;
  nlohmann::ordered_json to_dict() const;
  // Each kind (the seven switches) as "partagé" or "isolé".
  nlohmann::ordered_json get_summary() const;
};

// practitioner_sharing_grants, cabinet_sharing_settings.
std::vector<sql::Table> sharing_tables();

}  // namespace qn::models
