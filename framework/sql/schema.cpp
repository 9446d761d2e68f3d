/*
 * Turns table declarations into SQL for PostgreSQL or SQLite and brings a live database up to
 * them. Declarations gather in a mutex-guarded registry, which hands them out with referenced
 * tables first. sync_schema then reads the catalogue and, inside one transaction, creates each
 * missing table or adds what an existing one lacks, so modules must register before it runs. Its
 * DDL is assembled from column to table by the same functions that other code can call for the
 * text alone. Matching is by name only: a column whose type, length or default has changed is left
 * as it stands.
 */
#include "framework/sql/schema.hpp"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <set>
#include <stdexcept>

#include "framework/log/logging.hpp"
#include "framework/sql/database.hpp"

namespace qn::sql {
namespace {

// Writes a default as SQL text, since DDL takes no bound parameters. Whatever is not null,
// boolean, integer or double goes through as_string and is quoted.
std::string literal(const Value& v, Backend backend) {
  const auto& st = v.storage();
  if (v.is_null()) return "NULL";
  // PostgreSQL refuses an integer as the default of a boolean column, while SQLite keeps booleans
  // as 0 and 1.
  if (auto b = std::get_if<bool>(&st)) return backend == Backend::postgresql ? (*b ? "true" : "false") : (*b ? "1" : "0");
  if (auto i = std::get_if<std::int64_t>(&st)) return std::to_string(*i);
  if (auto d = std::get_if<double>(&st)) {
    char buf[64];
    // Seventeen significant digits bring any finite double back exactly: 0.1 is written
    // 0.10000000000000001.
    std::snprintf(buf, sizeof buf, "%.17g", *d);
    return buf;
  }
  std::string s = v.as_string();
  std::string out = "'";
  for (char c : s) {
    // A quote inside the text is doubled so that it does not end the literal: it's becomes
    // 'it''s'.
    if (c == '\'') out.push_back('\'');
    out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

// For a numeric, length is the precision: length 10 and scale 2 give NUMERIC(10, 2). A binary's
// length is not part of its type; column_definition_sql adds it as a check.
std::string type_sql(const Column& c, Backend backend) {
  const bool pg = backend == Backend::postgresql;
  switch (c.type) {
    case ColumnType::integer: return "INTEGER";
    case ColumnType::big_integer: return "BIGINT";
    case ColumnType::boolean: return "BOOLEAN";
    case ColumnType::string: return "VARCHAR(" + std::to_string(c.length) + ")";
    case ColumnType::text: return "TEXT";
    // SQLite: a declared type holding "DATE" makes SOCI answer the column as a date.
    case ColumnType::date_time: return pg ? "TIMESTAMP WITHOUT TIME ZONE" : "DATETIME";
    case ColumnType::date: return "DATE";
    case ColumnType::numeric: return "NUMERIC(" + std::to_string(c.length) + ", " + std::to_string(c.scale) + ")";
    case ColumnType::real: return pg ? "DOUBLE PRECISION" : "REAL";
    case ColumnType::json: return "JSON";
    case ColumnType::binary: return pg ? "BYTEA" : "BLOB";
  }
  return "TEXT";
}

// The leading space lets the result follow the REFERENCES clause directly. no_action adds nothing
// because it is already SQL's default.
std::string on_delete_sql(OnDelete r) {
  switch (r) {
    case OnDelete::cascade: return " ON DELETE CASCADE";
    case OnDelete::set_null: return " ON DELETE SET NULL";
    case OnDelete::restrict: return " ON DELETE RESTRICT";
    case OnDelete::no_action: return "";
  }
  return "";
}

std::string joined(const std::vector<std::string>& cols) {
  std::string out;
  for (const auto& c : cols) {
    if (!out.empty()) out += ", ";
    out += quote_identifier(c);
  }
  return out;
}

std::string index_sql(const std::string& table, const Index& ix) {
  return std::string(ix.unique ? "CREATE UNIQUE INDEX IF NOT EXISTS " : "CREATE INDEX IF NOT EXISTS ") +
         quote_identifier(ix.name) + " ON " + quote_identifier(table) + " (" + joined(ix.columns) + ")";
}

// Indexes the layer makes for a table besides its declared ones: column-level indexes, and on SQLite
// the named unique constraints (kept as unique indexes there, so that their names survive).
std::vector<Index> all_indexes(const Table& t, Backend backend) {
  // A column email of table users marked index gives ix_users_email. Primary keys are passed over,
  // as the database already indexes them. PostgreSQL gets its named unique constraints as real
  // constraints elsewhere, and listing them here would index them twice.
  std::vector<Index> out = t.indexes;
  for (const auto& c : t.columns)
    if (c.index && !c.primary_key) out.push_back({"ix_" + t.name + "_" + c.name, {c.name}, false});
  if (backend == Backend::sqlite)
    for (const auto& u : t.unique_constraints) out.push_back({u.name, u.columns, true});
  return out;
}

}  // namespace

// Ranks the rows of each group and deletes all but rank 1. Sorting on IS NULL first puts rows
// without a value last on both databases, whose own placing of nulls differs. Ids 1, 2 and 3 with
// values 5, null and 9 rank as 3, 1, 2, so 3 stays.
std::string merge_duplicates_sql(const std::string& table, const UniqueConstraint& u) {
  const std::string t = quote_identifier(table);
  const std::string latest = quote_identifier(u.merge_keeping_latest);
  return "DELETE FROM " + t + " WHERE \"id\" IN (SELECT \"id\" FROM (SELECT \"id\", ROW_NUMBER() OVER (PARTITION BY " +
         joined(u.columns) + " ORDER BY (" + latest + " IS NULL), " + latest + " DESC, \"id\" DESC) AS qn_rank FROM " +
         t + ") ranked WHERE qn_rank > 1)";
}

// Identifiers cannot be bound as parameters, so anything but letters, digits and underscores
// throws, a dotted schema.table included. The quotes keep the case and let reserved words such as
// order serve as names.
std::string quote_identifier(std::string_view name) {
  // The cast matters: std::isalnum is undefined for a negative char, which a non-ASCII byte can
  // be.
  for (char c : name)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) throw std::invalid_argument("identifiant SQL invalide: " + std::string(name));
  return "\"" + std::string(name) + "\"";
}

// The pointer aims into columns, so it lasts only while the table lives and that vector is
// unchanged; null when no column has the name.
const Column* Table::column(std::string_view n) const {
  for (const auto& c : columns)
    if (c.name == n) return &c;
  return nullptr;
}

// Names come in declaration order, which becomes the column order of a composite key.
std::vector<std::string> Table::primary_key() const {
  std::vector<std::string> out;
  for (const auto& c : columns)
    if (c.primary_key) out.push_back(c.name);
  return out;
}

TableRegistry& TableRegistry::instance() {
  static TableRegistry registry;
  return registry;
}

void TableRegistry::add(Table table) {
  // Built before the lock is taken, so that readers do not wait on the allocation.
  auto next = std::make_shared<const Table>(std::move(table));
  std::lock_guard lock(mutex_);
  for (auto& t : tables_)
    if (t->name == next->name) {
      // Swaps the pointer, not the table behind it, and keeps the table's place in the list. The
      // return must follow at once: next is now null and the loop condition would read through it.
      t = std::move(next);
      return;
    }
  tables_.push_back(std::move(next));
}

// The caller shares ownership, so the declaration outlives a later replacement; null when the name
// is not registered.
std::shared_ptr<const Table> TableRegistry::find(std::string_view name) const {
  std::lock_guard lock(mutex_);
  for (const auto& t : tables_)
    if (t->name == name) return t;
  return nullptr;
}

std::vector<Table> TableRegistry::ordered() const {
  // Only pointers are copied under the lock. The snapshot also keeps alive the tables that by_name
  // points to while the sort runs unlocked.
  std::vector<std::shared_ptr<const Table>> snapshot;
  {
    std::lock_guard lock(mutex_);
    snapshot = tables_;
  }
  std::vector<Table> out;
  std::set<std::string> placed, visiting;
  std::map<std::string, const Table*> by_name;
  for (const auto& t : snapshot) by_name[t->name] = t.get();
  // Depth first: a table is appended after the tables it references, so orders referencing
  // customers comes out as customers, orders. References to unregistered tables are passed over
  // here and left to sync_schema.
  std::function<void(const Table&)> visit = [&](const Table& t) {
    if (placed.count(t.name) || visiting.count(t.name)) return;  // a cycle is cut where it closes
    visiting.insert(t.name);
    for (const auto& c : t.columns)
      if (c.references && c.references->table != t.name)
        if (auto it = by_name.find(c.references->table); it != by_name.end()) visit(*it->second);
    visiting.erase(t.name);
    placed.insert(t.name);
    out.push_back(t);
  };
  for (const auto& t : snapshot) visit(*t);
  return out;
}

std::string column_definition_sql(const Column& c, const Table& t, Backend backend, bool for_alter) {
  const bool pg = backend == Backend::postgresql;
  // With a composite key no column carries PRIMARY KEY itself; create_table_sql writes one clause
  // for the whole key, as a table accepts only one.
  const bool single_pk = t.primary_key().size() == 1 && c.primary_key;
  std::string sql = quote_identifier(c.name) + " ";
  // Only the integer type takes this path. A big_integer key goes on below and gets no sequence or
  // row id alias.
  if (single_pk && c.type == ColumnType::integer) {
    // SQLite: INTEGER PRIMARY KEY is the row id; PostgreSQL: a sequence behind the column.
    return sql + (pg ? "SERIAL PRIMARY KEY" : "INTEGER PRIMARY KEY");
  }
  sql += type_sql(c, backend);
  if (single_pk) sql += " PRIMARY KEY";
  // A NOT NULL column added to a table that has rows needs a default; without one it is added nullable.
  if (!c.nullable && !(for_alter && !c.default_value)) sql += " NOT NULL";
  // A JSON default becomes '{}'::json on PostgreSQL; SQLite has no :: cast and takes the plain
  // text.
  if (c.default_value) {
    sql += " DEFAULT " + literal(c.default_value->value, backend);
    if (c.default_value->json && pg) sql += "::json";
  }
  // SQLite refuses UNIQUE in ADD COLUMN, so sync_schema makes a unique index after adding the
  // column.
  if (c.unique && !for_alter) sql += " UNIQUE";
  // SQLite does not enforce VARCHAR lengths; the check gives both databases the same refusal.
  if (!pg && c.type == ColumnType::string && c.length > 0) {
    sql += " CONSTRAINT " + quote_identifier("ck_" + t.name + "_" + c.name + "_len") + " CHECK (length(" +
           quote_identifier(c.name) + ") <= " + std::to_string(c.length) + ")";
  }
  // Needed on both databases, since neither BYTEA nor BLOB takes a length. On a blob, SQLite's
  // length already counts bytes.
  if (c.type == ColumnType::binary && c.length > 0) {
    sql += " CONSTRAINT " + quote_identifier("ck_" + t.name + "_" + c.name + "_len") + " CHECK (" +
           (pg ? "octet_length(" : "length(") + quote_identifier(c.name) + ") <= " + std::to_string(c.length) + ")";
  }
  // With foreign keys enforced, SQLite refuses to add a REFERENCES column whose default is not
  // null; such a column is added without the reference.
  if (c.references && (!for_alter || pg || !c.default_value || c.default_value->value.is_null())) {
    sql += " REFERENCES " + quote_identifier(c.references->table) + " (" + quote_identifier(c.references->column) + ")" +
           on_delete_sql(c.references->on_delete);
  }
  return sql;
}

// The table comes first and its indexes after it, so the statements must run in the order given.
std::vector<std::string> create_table_sql(const Table& t, Backend backend) {
  std::string sql = "CREATE TABLE IF NOT EXISTS " + quote_identifier(t.name) + " (";
  bool first = true;
  for (const auto& c : t.columns) {
    if (!first) sql += ", ";
    first = false;
    sql += column_definition_sql(c, t, backend, false);
  }
  auto pk = t.primary_key();
  if (pk.size() > 1) sql += ", PRIMARY KEY (" + joined(pk) + ")";
  // On SQLite these constraints arrive as unique indexes through all_indexes instead.
  if (backend == Backend::postgresql)
    for (const auto& u : t.unique_constraints)
      sql += ", CONSTRAINT " + quote_identifier(u.name) + " UNIQUE (" + joined(u.columns) + ")";
  sql += ")";
  std::vector<std::string> out{sql};
  for (const auto& ix : all_indexes(t, backend)) out.push_back(index_sql(t.name, ix));
  return out;
}

bool table_exists(Session& s, std::string_view table) {
  const char* sql = s.is_postgresql()
                        ? "SELECT 1 FROM information_schema.tables WHERE table_schema = current_schema() AND table_name = :t"
                        : "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = :t";
  return s.query_one(sql, {{"t", std::string(table)}}).has_value();
}

std::vector<std::string> table_columns(Session& s, std::string_view table) {
  const char* sql = s.is_postgresql()
                        ? "SELECT column_name FROM information_schema.columns WHERE table_schema = current_schema() "
                          "AND table_name = :t ORDER BY ordinal_position"
                        : "SELECT name FROM pragma_table_info(:t) ORDER BY cid";
  std::vector<std::string> out;
  for (const auto& r : s.query(sql, {{"t", std::string(table)}})) out.push_back(r.at(0).as_string());
  return out;
}

std::vector<std::string> table_indexes(Session& s, std::string_view table) {
  // The result also holds the indexes that the database makes itself for primary keys and unique
  // constraints.
  const char* sql = s.is_postgresql()
                        ? "SELECT indexname FROM pg_indexes WHERE schemaname = current_schema() AND tablename = :t"
                        : "SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = :t";
  std::vector<std::string> out;
  for (const auto& r : s.query(sql, {{"t", std::string(table)}})) out.push_back(r.at(0).as_string());
  return out;
}

std::vector<std::string> sync_schema(Session& s) { return sync_schema(s, TableRegistry::instance().ordered()); }

// The list must hold referenced tables before those that reference them: there is one pass, and a
// table left out is not tried again in this call.
std::vector<std::string> sync_schema(Session& s, const std::vector<Table>& tables) {
  const Backend backend = s.backend();
  const bool pg = backend == Backend::postgresql;
  std::vector<std::string> ran;
  // Recorded only after it succeeds, so the answer lists statements that really ran.
  auto run = [&](const std::string& sql) {
    s.execute(sql);
    ran.push_back(sql);
  };

  // Two processes starting together must not both create the same table.
  s.begin(TxMode::immediate);
  // begin stays outside the try, so a transaction that failed to open is not rolled back.
  try {
    // Taken before the catalogue is read, or two processes could both find the same table missing.
    // PostgreSQL releases it by itself when the transaction ends, and each process must use the
    // same number.
    if (pg) s.query("SELECT 1 FROM pg_advisory_xact_lock(472019)");

    // What exists, read in two queries for the whole schema.
    std::map<std::string, std::set<std::string>> columns, indexes;
    const char* cols_sql = pg ? "SELECT table_name, column_name FROM information_schema.columns WHERE table_schema = current_schema()"
                              : "SELECT m.name, p.name FROM sqlite_master m JOIN pragma_table_info(m.name) p WHERE m.type = 'table'";
    for (const auto& r : s.query(cols_sql)) columns[r.at(0).as_string()].insert(r.at(1).as_string());
    const char* idx_sql = pg ? "SELECT tablename, indexname FROM pg_indexes WHERE schemaname = current_schema()"
                             : "SELECT tbl_name, name FROM sqlite_master WHERE type = 'index'";
    for (const auto& r : s.query(idx_sql)) indexes[r.at(0).as_string()].insert(r.at(1).as_string());

    // Starts with the tables present in the database, declared or not, and grows with those
    // created during this pass.
    std::set<std::string> available;
    for (const auto& [name, cols] : columns) available.insert(name);
    for (const auto& t : tables) {
      auto existing = columns.find(t.name);
      if (existing == columns.end()) {
        bool ready = true;
        // A table may reference itself, as its own CREATE TABLE satisfies that reference.
        for (const auto& c : t.columns)
          if (c.references && c.references->table != t.name && !available.count(c.references->table)) ready = false;
        if (!ready) {
          QN_LOG_DEBUG("Table {} différée: une table référencée manque", t.name);
          continue;
        }
        available.insert(t.name);
        for (const auto& sql : create_table_sql(t, backend)) run(sql);
        // A new table already has its constraints and indexes, so the steps for existing tables do
        // not apply.
        continue;
      }
      // Looking up with [] gives an empty set for a table without indexes. The set is what was
      // read at the start and does not show indexes added below.
      const auto& have_idx = indexes[t.name];
      for (const auto& c : t.columns) {
        if (existing->second.count(c.name)) continue;
        if (c.primary_key) {
          QN_LOG_WARNING("Colonne de clé primaire {}.{} absente: non ajoutée", t.name, c.name);
          continue;
        }
        if (!c.nullable && !c.default_value)
          QN_LOG_WARNING("Colonne {}.{} ajoutée sans NOT NULL faute de valeur par défaut", t.name, c.name);
        run("ALTER TABLE " + quote_identifier(t.name) + " ADD COLUMN " + column_definition_sql(c, t, backend, true));
        // Stands in for the UNIQUE that column_definition_sql leaves out when altering:
        // users.email gets uq_users_email.
        if (c.unique) {
          std::string name = "uq_" + t.name + "_" + c.name;
          if (!have_idx.count(name)) run(index_sql(t.name, {name, {c.name}, true}));
        }
      }
      // Must come before the keys are created below, which would fail on duplicate rows. Once the
      // key exists its name is in have_idx and the merge is not run again.
      for (const auto& u : t.unique_constraints) {
        if (u.merge_keeping_latest.empty() || have_idx.count(u.name)) continue;
        // Calls execute directly because the count is needed; when no row was deleted, nothing is
        // logged or recorded.
        if (const auto gone = s.execute(merge_duplicates_sql(t.name, u))) {
          QN_LOG_WARNING("Table {}: {} doublon(s) de {} fusionné(s) avant la création de la clé", t.name, gone, u.name);
          // A readable summary rather than the SQL that ran, so the returned list is not a script
          // to replay.
          ran.push_back("DELETE FROM " + t.name + " (" + std::to_string(gone) + " doublon(s) de " + u.name + ")");
        }
      }
      // ADD CONSTRAINT has no IF NOT EXISTS, so the name check is what lets the sync be repeated.
      // It works because PostgreSQL names the backing index after the constraint.
      if (pg)
        for (const auto& u : t.unique_constraints)
          if (!have_idx.count(u.name))
            run("ALTER TABLE " + quote_identifier(t.name) + " ADD CONSTRAINT " + quote_identifier(u.name) + " UNIQUE (" +
                joined(u.columns) + ")");
      // Comes after the columns are added, since an index may cover a new one. On SQLite this also
      // creates the unique keys, hence after the merge too.
      for (const auto& ix : all_indexes(t, backend))
        if (!have_idx.count(ix.name)) run(index_sql(t.name, ix));
    }
    s.commit();
  } catch (...) {
    // DDL is transactional on both databases, so a failure part way undoes the earlier statements
    // and merges as well; the caller gets the original exception.
    s.rollback();
    throw;
  }
  if (!ran.empty()) QN_LOG_INFO("Schéma de la base mis à jour ({} instructions)", ran.size());
  return ran;
}

}  // namespace qn::sql
