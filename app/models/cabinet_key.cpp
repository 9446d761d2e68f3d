/*
 * Keeps each user's wrapped copy of a practice key in one table and answers questions about it by
 * user or by practice. Statement text is built once per backend from the field model, then run on
 * the caller's session, so reads and writes join whatever unit of work the caller has open.
 * Separately, a process-wide, mutex-guarded list records which table columns hold enciphered data.
 * The encrypted-data check turns that list into a single query, so it sees only columns registered
 * before the call.
 */
#include "app/models/cabinet_key.hpp"

#include <mutex>

#include "app/models/tables.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/model.hpp"

namespace qn::models {

using namespace qn::sql;

// The blob travels as hexadecimal text (framework/sql/model.hpp), so the statements differ by backend.
const Model<CabinetKey>& CabinetKey::fields() {
  // The primary key starts with user_id, so it serves the per-user lookup but not searches by
  // practice alone; the extra index covers those. Deleting the user or the practice removes the
  // row by cascade.
  static const Model<CabinetKey> m{
      "cabinet_keys",
      {{&CabinetKey::user_id, col::integer("user_id").primary().refs("users", OnDelete::cascade)},
       {&CabinetKey::cabinet_id, col::integer("cabinet_id").primary().refs("cabinets", OnDelete::cascade)},
       {&CabinetKey::encrypted_cabinet_key, col::binary("encrypted_cabinet_key", 128).not_null()},
       {&CabinetKey::key_version, col::integer("key_version").not_null().default_to(1)},
       {&CabinetKey::created_at, col::date_time("created_at").not_null()},
       {&CabinetKey::updated_at, col::date_time("updated_at")}},
      {},
      {{"ix_cabinet_keys_cabinet_id", {"cabinet_id"}}}};
  return m;
}

std::vector<Table> cabinet_key_tables() { return {CabinetKey::fields().table()}; }

namespace {

struct CabinetKeySql {
  explicit CabinetKeySql(Backend b)
      : find_for_user("SELECT " + CabinetKey::fields().select_list(b) +
                      " FROM cabinet_keys WHERE user_id = :user_id AND cabinet_id = :cabinet_id"),
        replace_blob("UPDATE cabinet_keys SET encrypted_cabinet_key = " +
                     CabinetKey::fields().placeholder("encrypted_cabinet_key", b) +
                     ", key_version = :key_version, updated_at = :updated_at"
                     " WHERE user_id = :user_id AND cabinet_id = :cabinet_id"),
        insert(CabinetKey::fields().insert_sql(b)) {}

  const std::string find_for_user;
  const std::string replace_blob;
  const std::string insert;
  static constexpr const char* kAnyForCabinet = "SELECT 1 FROM cabinet_keys WHERE cabinet_id = :cabinet_id LIMIT 1";
  static constexpr const char* kFirstVersion =
      "SELECT key_version FROM cabinet_keys WHERE cabinet_id = :cabinet_id ORDER BY user_id LIMIT 1";
  static constexpr const char* kCountForCabinet = "SELECT COUNT(*) FROM cabinet_keys WHERE cabinet_id = :cabinet_id";
};

// Both sets are built on the first call, whichever backend asks, and any backend other than
// PostgreSQL gets the SQLite text.
const CabinetKeySql& cabinet_key_statements(Backend b) {
  static const CabinetKeySql pg(Backend::postgresql), lite(Backend::sqlite);
  return b == Backend::postgresql ? pg : lite;
}

std::mutex& registry_mutex() {
  static std::mutex m;
  return m;
}

// Being a function-local static, the list exists on first use, even when registration runs during
// static initialisation. Callers must hold registry_mutex() while using the reference.
std::vector<EncryptedColumn>& registry() {
  static std::vector<EncryptedColumn> columns;
  return columns;
}

}  // namespace

std::optional<CabinetKey> CabinetKey::get_for_user(Session& s, std::int64_t user_id, std::int64_t cabinet_id) {
  auto row = s.query_one(cabinet_key_statements(s.backend()).find_for_user, {{"user_id", user_id}, {"cabinet_id", cabinet_id}});
  if (!row) return std::nullopt;
  return fields().from_row(*row);
}

bool CabinetKey::cabinet_has_key(Session& s, std::int64_t cabinet_id) {
  return s.scalar(CabinetKeySql::kAnyForCabinet, {{"cabinet_id", cabinet_id}}).has_value();
}

// With rows for user 3 at version 2 and user 8 at version 1, the answer is 2.
int CabinetKey::get_key_version(Session& s, std::int64_t cabinet_id) {
  auto v = s.scalar(CabinetKeySql::kFirstVersion, {{"cabinet_id", cabinet_id}});
  return v ? static_cast<int>(v->as_int()) : 0;
}

std::int64_t CabinetKey::count_users_with_key(Session& s, std::int64_t cabinet_id) {
  auto v = s.scalar(CabinetKeySql::kCountForCabinet, {{"cabinet_id", cabinet_id}});
  return v ? v->as_int() : 0;
}

void CabinetKey::save(Session& s, std::int64_t user_id, std::int64_t cabinet_id, const crypto::Bytes& blob,
                      int key_version) {
  const Timestamp now = utc_now();
  const CabinetKey key{user_id, cabinet_id, blob, key_version, now, now};
  const Params params = fields().insert_params(key, s.backend());
  const auto& sql = cabinet_key_statements(s.backend());
  // The update comes first and its row count decides: 0 means no row for this pair, so the insert
  // runs with the same parameters. An update leaves created_at as it was.
  if (s.execute(sql.replace_blob, params) == 0) s.execute(sql.insert, params);
}

// Registering the same table and column again changes nothing.
void register_encrypted_column(EncryptedColumn column) {
  std::lock_guard lock(registry_mutex());
  for (const auto& c : registry()) {
    if (c.table == column.table && c.column == column.column) return;
  }
  registry().push_back(std::move(column));
}

std::vector<EncryptedColumn> encrypted_columns() {
  std::lock_guard lock(registry_mutex());
  return registry();
}

bool cabinet_has_encrypted_data(Session& s, std::int64_t cabinet_id) {
  // Works on a copy, so the mutex is not held during the query.
  const std::vector<EncryptedColumn> columns = encrypted_columns();
  if (columns.empty()) return false;
  // Table and column names come from the models' registrations, never from input.
  std::string sql;
  for (const auto& c : columns) {
    if (!sql.empty()) sql += " UNION ALL ";
    // Each branch stops at its first match; the derived table lets LIMIT sit inside a UNION ALL
    // branch. Two registered columns give two branches sharing one :cabinet_id.
    sql += "SELECT 1 AS found FROM (SELECT 1 FROM " + quote_identifier(c.table) + " WHERE cabinet_id = :cabinet_id AND " +
           quote_identifier(c.column) + " IS NOT NULL AND " + quote_identifier(c.column) + " <> '' LIMIT 1) AS " +
           quote_identifier("probe_" + c.table + "_" + c.column);
  }
  return s.scalar("SELECT 1 FROM (" + sql + ") AS probes LIMIT 1", {{"cabinet_id", cabinet_id}}).has_value();
}

}  // namespace qn::models
