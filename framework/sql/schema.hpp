// Table declarations: each table is declared once in C++, and the layer creates it on PostgreSQL or
// SQLite, or adds the columns and indexes an existing database lacks (the additive migration).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "framework/sql/database_url.hpp"
#include "framework/sql/value.hpp"

namespace qn::sql {

class Session;

// binary: raw bytes (BYTEA / BLOB); `length` is the most bytes it may hold, checked on both databases.
enum class ColumnType { integer, big_integer, boolean, string, text, date_time, date, numeric, real, json, binary };
enum class OnDelete { no_action, cascade, set_null, restrict };

struct ForeignKey {
  std::string table;
  std::string column = "id";
  OnDelete on_delete = OnDelete::no_action;
};

// A server-side default: a constant written by code, rendered per backend (booleans differ).
struct ColumnDefault {
  Value value;
  bool json = false;  // a JSON text, cast on PostgreSQL
};

struct Column {
  std::string name;
  ColumnType type = ColumnType::integer;
  int length = 0;  // string: maximum characters (enforced on both databases); numeric: precision
  int scale = 0;   // numeric only
  bool nullable = true;
  bool primary_key = false;
  bool unique = false;
  bool index = false;
  std::optional<ColumnDefault> default_value;
  std::optional<ForeignKey> references;

  Column not_null() && { nullable = false; return std::move(*this); }
  Column primary() && { primary_key = true; nullable = false; return std::move(*this); }
  Column unique_key() && { unique = true; return std::move(*this); }
  Column indexed() && { index = true; return std::move(*this); }
  Column default_to(Value v) && { default_value = ColumnDefault{std::move(v), false}; return std::move(*this); }
  Column default_json(std::string json_text) && { default_value = ColumnDefault{std::move(json_text), true}; return std::move(*this); }
  Column refs(std::string table, OnDelete rule = OnDelete::no_action, std::string column = "id") && {
    references = ForeignKey{std::move(table), std::move(column), rule};
    return std::move(*this);
  }
};

namespace col {
inline Column make(std::string n, ColumnType t, int length = 0, int scale = 0) {
  Column c;
  c.name = std::move(n);
  c.type = t;
  c.length = length;
  c.scale = scale;
  return c;
}
inline Column id() { return make("id", ColumnType::integer).primary(); }
inline Column integer(std::string n) { return make(std::move(n), ColumnType::integer); }
inline Column big_integer(std::string n) { return make(std::move(n), ColumnType::big_integer); }
inline Column boolean(std::string n) { return make(std::move(n), ColumnType::boolean); }
inline Column string(std::string n, int max) { return make(std::move(n), ColumnType::string, max); }
inline Column text(std::string n) { return make(std::move(n), ColumnType::text); }
inline Column date_time(std::string n) { return make(std::move(n), ColumnType::date_time); }
inline Column date(std::string n) { return make(std::move(n), ColumnType::date); }
inline Column numeric(std::string n, int precision, int scale) { return make(std::move(n), ColumnType::numeric, precision, scale); }
inline Column real(std::string n) { return make(std::move(n), ColumnType::real); }
inline Column json(std::string n) { return make(std::move(n), ColumnType::json); }
inline Column binary(std::string n, int max_bytes) { return make(std::move(n), ColumnType::binary, max_bytes); }
}  // namespace col

struct UniqueConstraint {
  std::string name;
  std::vector<std::string> columns;
  // When the key is added to a table that already has rows, rows sharing its columns are merged first
  // into the one with the latest value of this column (then the highest id), the others deleted; empty:
  // duplicates make the schema update fail, as for any key.
  std::string merge_keeping_latest;
};

struct Index {
  std::string name;
  std::vector<std::string> columns;
  bool unique = false;
};

struct Table {
  Table() = default;
  Table(std::string n, std::vector<Column> cols, std::vector<UniqueConstraint> uniques = {}, std::vector<Index> idx = {})
      : name(std::move(n)), columns(std::move(cols)), unique_constraints(std::move(uniques)), indexes(std::move(idx)) {}

  std::string name;
  std::vector<Column> columns;
  std::vector<UniqueConstraint> unique_constraints;
  std::vector<Index> indexes;

  const Column* column(std::string_view n) const;
  std::vector<std::string> primary_key() const;
};

// The process-wide list of declared tables. Each module adds its tables once, from a function that
// start-up calls (not from a static object: the linker drops unreferenced object files of a static
// library, and their tables with them); creation order follows the foreign keys.
class TableRegistry {
 public:
  static TableRegistry& instance();
  // A second registration of the same name replaces the first (idempotent re-registration).
  // Safe to call while other threads read: readers keep the declaration they were given.
  void add(Table table);
  std::shared_ptr<const Table> find(std::string_view name) const;
  // Tables ordered so that every referenced table comes before the tables that reference it.
  std::vector<Table> ordered() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<const Table>> tables_;
};

// DDL for one table on one backend (CREATE TABLE and its CREATE INDEX statements).
std::vector<std::string> create_table_sql(const Table& t, Backend backend);
std::string column_definition_sql(const Column& c, const Table& t, Backend backend, bool for_alter);
std::string quote_identifier(std::string_view name);
// The DELETE that merges the rows sharing the columns of `u` into the one it keeps (merge_keeping_latest
// set; the table has an `id` key): run before the key is added to a table that may break it.
std::string merge_duplicates_sql(const std::string& table, const UniqueConstraint& u);

// Creates the missing tables of the registry, adds the columns and indexes that existing tables lack,
// in one transaction. A table whose foreign key names a table that is neither declared nor present is
// left for later (its module's companion table is registered by another module). Answers the
// statements it ran (empty when the schema was complete).
std::vector<std::string> sync_schema(Session& s);
std::vector<std::string> sync_schema(Session& s, const std::vector<Table>& tables);

// Refuses (DatabaseError value_too_long, naming the column) a text longer than its declared column.
// Session::insert and Session::update call it; hand-written writes may too.
void check_lengths(std::string_view table, const Params& values);

bool table_exists(Session& s, std::string_view table);
std::vector<std::string> table_columns(Session& s, std::string_view table);
std::vector<std::string> table_indexes(Session& s, std::string_view table);

}  // namespace qn::sql
