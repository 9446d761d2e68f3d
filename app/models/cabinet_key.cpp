#include "app/models/cabinet_key.hpp"

#include <mutex>

#include "framework/sql/database.hpp"
#include "framework/sql/schema.hpp"

namespace qn::models {

namespace {

using namespace qn::sql;

const TableRegistration kCabinetKeys{Table{
    "cabinet_keys",
    {
        col::integer("user_id").primary().refs("users", OnDelete::cascade),
        col::integer("cabinet_id").primary().refs("cabinets", OnDelete::cascade),
        col::binary("encrypted_cabinet_key", 128).not_null(),
        col::integer("key_version").not_null().default_to(1),
        col::date_time("created_at").not_null(),
        col::date_time("updated_at"),
    },
    {},
    {{"ix_cabinet_keys_cabinet_id", {"cabinet_id"}}},
}};

// Blobs are read as hexadecimal text made by the database. PostgreSQL is written hexadecimal text
// that it decodes; SQLite (before 3.41, no unhex) is bound the raw bytes, which CAST keeps as a BLOB.
std::string blob_read(Session& s) {
  return s.is_postgresql() ? "encode(encrypted_cabinet_key, 'hex')" : "hex(encrypted_cabinet_key)";
}

std::string blob_write(Session& s) { return s.is_postgresql() ? "decode(:blob, 'hex')" : "CAST(:blob AS BLOB)"; }

Value blob_param(Session& s, const crypto::Bytes& blob) {
  return s.is_postgresql() ? Value(crypto::hex_lower(blob)) : Value(crypto::to_string(blob));
}

crypto::Bytes from_hex(const std::string& hex) {
  crypto::Bytes out;
  out.reserve(hex.size() / 2);
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw std::runtime_error("not hexadecimal");
  };
  if (hex.size() % 2 != 0) throw std::runtime_error("odd hexadecimal length");
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(nibble(hex[i]) * 16 + nibble(hex[i + 1])));
  }
  return out;
}

std::mutex& registry_mutex() {
  static std::mutex m;
  return m;
}

std::vector<EncryptedColumn>& registry() {
  static std::vector<EncryptedColumn> columns;
  return columns;
}

}  // namespace

std::optional<CabinetKey> CabinetKey::get_for_user(Session& s, std::int64_t user_id, std::int64_t cabinet_id) {
  auto row = s.query_one("SELECT user_id, cabinet_id, " + blob_read(s) +
                             " AS blob, key_version, created_at, updated_at FROM cabinet_keys"
                             " WHERE user_id = :user_id AND cabinet_id = :cabinet_id",
                         {{"user_id", user_id}, {"cabinet_id", cabinet_id}});
  if (!row) return std::nullopt;
  CabinetKey k;
  k.user_id = row->get<std::int64_t>("user_id");
  k.cabinet_id = row->get<std::int64_t>("cabinet_id");
  k.encrypted_cabinet_key = from_hex(row->get<std::string>("blob"));
  k.key_version = row->get<int>("key_version");
  k.created_at = row->get<Timestamp>("created_at");
  k.updated_at = row->opt<Timestamp>("updated_at");
  return k;
}

bool CabinetKey::cabinet_has_key(Session& s, std::int64_t cabinet_id) {
  return s.scalar("SELECT 1 FROM cabinet_keys WHERE cabinet_id = :cabinet_id LIMIT 1", {{"cabinet_id", cabinet_id}})
      .has_value();
}

int CabinetKey::get_key_version(Session& s, std::int64_t cabinet_id) {
  auto v = s.scalar("SELECT key_version FROM cabinet_keys WHERE cabinet_id = :cabinet_id ORDER BY user_id LIMIT 1",
                    {{"cabinet_id", cabinet_id}});
  return v ? static_cast<int>(v->as_int()) : 0;
}

std::int64_t CabinetKey::count_users_with_key(Session& s, std::int64_t cabinet_id) {
  auto v = s.scalar("SELECT COUNT(*) FROM cabinet_keys WHERE cabinet_id = :cabinet_id", {{"cabinet_id", cabinet_id}});
  return v ? v->as_int() : 0;
}

void CabinetKey::save(Session& s, std::int64_t user_id, std::int64_t cabinet_id, const crypto::Bytes& blob,
                      int key_version) {
  const Timestamp now = utc_now();
  const Params params{{"user_id", user_id},
                      {"cabinet_id", cabinet_id},
                      {"blob", blob_param(s, blob)},
                      {"key_version", key_version},
                      {"now", now}};
  const auto changed = s.execute("UPDATE cabinet_keys SET encrypted_cabinet_key = " + blob_write(s) +
                                     ", key_version = :key_version, updated_at = :now"
                                     " WHERE user_id = :user_id AND cabinet_id = :cabinet_id",
                                 params);
  if (changed == 0) {
    s.execute("INSERT INTO cabinet_keys (user_id, cabinet_id, encrypted_cabinet_key, key_version, created_at,"
              " updated_at) VALUES (:user_id, :cabinet_id, " +
                  blob_write(s) + ", :key_version, :now, :now)",
              params);
  }
}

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
  const std::vector<EncryptedColumn> columns = encrypted_columns();
  if (columns.empty()) return false;
  // Table and column names come from the models' registrations, never from input.
  std::string sql;
  for (const auto& c : columns) {
    if (!sql.empty()) sql += " UNION ALL ";
    sql += "SELECT 1 AS found FROM (SELECT 1 FROM " + quote_identifier(c.table) + " WHERE cabinet_id = :cabinet_id AND " +
           quote_identifier(c.column) + " IS NOT NULL AND " + quote_identifier(c.column) + " <> '' LIMIT 1) AS " +
           quote_identifier("probe_" + c.table + "_" + c.column);
  }
  return s.scalar("SELECT 1 FROM (" + sql + ") AS probes LIMIT 1", {{"cabinet_id", cabinet_id}}).has_value();
}

}  // namespace qn::models
