// CabinetKey: one user's wrapped copy of the practice key (table cabinet_keys, one row per user and
// practice). The blob format is in app/services/keys/cabinet_key_format.hpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "framework/crypto/crypto.hpp"
#include "framework/sql/value.hpp"

namespace qn::sql {
class Session;
template <typename T>
class Model;
}  // namespace qn::sql

namespace qn::models {

struct CabinetKey {
  std::int64_t user_id = 0;
  std::int64_t cabinet_id = 0;
  crypto::Bytes encrypted_cabinet_key;
  int key_version = 1;
  sql::Timestamp created_at{};
  std::optional<sql::Timestamp> updated_at;

  static const sql::Model<CabinetKey>& fields();

  static std::optional<CabinetKey> get_for_user(sql::Session& s, std::int64_t user_id, std::int64_t cabinet_id);
  static bool cabinet_has_key(sql::Session& s, std::int64_t cabinet_id);
  // key_version of the practice's first row (lowest user id); 0 when it has none.
  static int get_key_version(sql::Session& s, std::int64_t cabinet_id);
  static std::int64_t count_users_with_key(sql::Session& s, std::int64_t cabinet_id);

  // Inserts a row (created_at and updated_at now), or replaces the blob and version of the existing
  // one (updated_at now). Does not commit.
  static void save(sql::Session& s, std::int64_t user_id, std::int64_t cabinet_id, const crypto::Bytes& blob,
                   int key_version);
};

// Where a practice may already hold data enciphered under its key: (table, column) pairs whose table
// has a cabinet_id column. Models that store encrypted fields register theirs, so that a practice with
// encrypted data is never given a second key.
struct EncryptedColumn {
  std::string table;
  std::string column;
};
void register_encrypted_column(EncryptedColumn column);
std::vector<EncryptedColumn> encrypted_columns();
// True when any registered column of the practice holds a value (one query).
bool cabinet_has_encrypted_data(sql::Session& s, std::int64_t cabinet_id);

}  // namespace qn::models
