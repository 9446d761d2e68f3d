/*
 * Moves values between struct members and database columns through type-erased addresses.
 * member_ops<M> supplies one table of functions per supported member type; FieldCore applies it to
 * a member's address, and ModelCore walks its fields to produce SQL, parameters, filled structs
 * and dictionaries. The ModelCore constructor settles the column list, the generated key and
 * whether dictionary names are unique, and the later operations rely on these. insert_sql and
 * params must skip the same key and use the same names, because callers bind one to the other.
 */
#include "framework/sql/model.hpp"

#include <stdexcept>
#include <string_view>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "framework/http/json_body.hpp"

namespace qn::sql::detail {

namespace {

nlohmann::ordered_json parse_json_column(const Value& v) {
  if (v.is_null()) return nullptr;
  // Unreadable or nested too deep for the rest of the program to copy: read as absent.
  nlohmann::ordered_json parsed;
  http::parse_json_text(v.as_string(), parsed);
  return parsed;
}

}  // namespace

// Two digits make one byte, high half first: "4f" is 4 × 16 + 15 = 79. Both letter cases are
// needed, since SQLite's hex() writes capitals and PostgreSQL's encode() small letters. Empty text
// gives no bytes.
Bytes bytes_from_hex(std::string_view hex) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw std::runtime_error("not hexadecimal");
  };
  // Checked before the loop, which reads hex[i + 1] without a test of its own.
  if (hex.size() % 2 != 0) throw std::runtime_error("odd hexadecimal length");
  Bytes out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(nibble(hex[i]) * 16 + nibble(hex[i + 1])));
  return out;
}

namespace {

// PostgreSQL is given hexadecimal text that it decodes; SQLite (before 3.41, no unhex) is bound the
// raw bytes, which CAST keeps as a BLOB.
Value binary_param(const Bytes& b, Backend backend) {
  if (backend == Backend::sqlite) return Value(std::string(b.begin(), b.end()));
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(b.size() * 2);
  for (std::uint8_t byte : b) {
    // High four bits first, the order bytes_from_hex expects: 0xAF becomes "af".
    hex.push_back(kDigits[byte >> 4]);
    hex.push_back(kDigits[byte & 0x0F]);
  }
  return Value(std::move(hex));
}

// Blobs are read as hexadecimal text made by the database, the same on both.
std::string binary_select(std::string_view qualified_column, Backend backend) {
  return backend == Backend::postgresql ? "encode(" + std::string(qualified_column) + ", 'hex')"
                                        : "hex(" + std::string(qualified_column) + ")";
}

// Must be given the same backend as binary_param. With SQLite's CAST around hexadecimal text, the
// digits themselves would be stored as the bytes.
std::string binary_placeholder(std::string_view name, Backend backend) {
  return backend == Backend::postgresql ? "decode(:" + std::string(name) + ", 'hex')"
                                        : "CAST(:" + std::string(name) + " AS BLOB)";
}

// An integer member on a NUMERIC(p, 2) column holds hundredths (cents, hundredths of a percent).
bool hundredths(const Column& c) { return c.type == ColumnType::numeric && c.scale == 2; }

// The general case; overload resolution prefers the versions below for optional, JSON and byte
// members, which treat null differently or need decoding.
template <typename M>
void assign(M& member, const Value& v) {
  if (!v.is_null()) member = v.template as<M>();
}
template <typename M>
void assign(std::optional<M>& member, const Value& v) {
  if (v.is_null()) member.reset();
  else member = v.template as<M>();
}
void assign(nlohmann::ordered_json& member, const Value& v) { member = parse_json_column(v); }
// A null clears the bytes instead of leaving them as they were, since Bytes has no optional form
// to show absence.
void assign(Bytes& member, const Value& v) {
  if (v.is_null()) member.clear();
  else member = bytes_from_hex(v.as_string());
}

// The member counts hundredths, so a column value of 12.34 is stored as 1234.
void assign_hundredths(std::int64_t& member, const Value& v) {
  if (!v.is_null()) member = v.as_cents();
}
void assign_hundredths(std::optional<std::int64_t>& member, const Value& v) {
  if (v.is_null()) member.reset();
  else member = v.as_cents();
}
Value hundredths_param(std::int64_t member) { return Value::from_cents(member); }
Value hundredths_param(const std::optional<std::int64_t>& member) {
  return member ? Value::from_cents(*member) : Value();
}

template <typename M>
Value plain_param(const M& member) {
  return Value(member);
}
// Without the test, a JSON null would be stored as the four-letter text "null" instead of SQL
// NULL.
Value plain_param(const nlohmann::ordered_json& member) { return member.is_null() ? Value() : Value(member.dump()); }

template <typename M>
nlohmann::ordered_json dict_value(const M& member) {
  return member;
}
// Has to stand above the optional overload, whose inner call finds the overloads declared before
// it; an optional Timestamp is thereby rendered in ISO form as well.
nlohmann::ordered_json dict_value(const Timestamp& t) { return format_iso(t); }
template <typename M>
nlohmann::ordered_json dict_value(const std::optional<M>& member) {
  return member ? dict_value(*member) : nlohmann::ordered_json(nullptr);
}

// The member types that can hold hundredths. An int or double on a NUMERIC(p, 2) column takes the
// ordinary path, with no scaling here.
template <typename M>
constexpr bool kCents = std::is_same_v<M, std::int64_t> || std::is_same_v<M, std::optional<std::int64_t>>;

// The cast is unchecked: M must be the member's real type. Field's constructor guarantees this by
// taking both the address function and these operations from one member pointer.
template <typename M>
void read_member(void* member, const Value& v, const Column& column) {
  M& m = *static_cast<M*>(member);
  if constexpr (kCents<M>) {
    if (hundredths(column)) {
      assign_hundredths(m, v);
      return;
    }
  }
  assign(m, v);
}

template <typename M>
Value member_param(const void* member, const Column& column, std::optional<Backend> backend) {
  const M& m = *static_cast<const M*>(member);
  if constexpr (std::is_same_v<M, Bytes>) {
    // The two backends need different forms, hexadecimal or raw, so no default is possible.
    // Parameter calls without a Backend therefore throw for a model with a binary column.
    if (!backend) throw std::logic_error("colonne binaire " + column.name + ": paramètres selon la base");
    return binary_param(m, *backend);
  } else if constexpr (kCents<M>) {
    if (hundredths(column)) return hundredths_param(m);
    return plain_param(m);
  } else {
    // The date test looks at the finished Value, so plain and optional Timestamps share it, and a
    // value that holds no Timestamp is returned unchanged.
    Value v = plain_param(m);
    // A date column takes the day alone: SQLite compares the stored text with "YYYY-MM-DD".
    if (column.type == ColumnType::date)
      if (const auto* t = std::get_if<Timestamp>(&v.storage())) return Value(format_iso(*t).substr(0, 10));
    return v;
  }
}

template <typename M>
nlohmann::ordered_json member_dict(const void* member) {
  if constexpr (std::is_same_v<M, Bytes>) return nullptr;
  else return dict_value(*static_cast<const M*>(member));
}

}  // namespace

template <typename M>
const MemberOps& member_ops() {
  // Static, so the table keeps one address for the whole run and FieldCore can store a pointer to
  // it.
  static constexpr MemberOps ops{&read_member<M>, &member_param<M>, &member_dict<M>, std::is_same_v<M, Bytes>};
  return ops;
}

// The header only declares member_ops, so a type accepted by IsMemberType but absent from this
// list fails at link time. Extend both together.
template const MemberOps& member_ops<std::int64_t>();
template const MemberOps& member_ops<int>();
template const MemberOps& member_ops<bool>();
template const MemberOps& member_ops<double>();
template const MemberOps& member_ops<std::string>();
template const MemberOps& member_ops<Timestamp>();
template const MemberOps& member_ops<std::optional<std::int64_t>>();
template const MemberOps& member_ops<std::optional<int>>();
template const MemberOps& member_ops<std::optional<bool>>();
template const MemberOps& member_ops<std::optional<double>>();
template const MemberOps& member_ops<std::optional<std::string>>();
template const MemberOps& member_ops<std::optional<Timestamp>>();
template const MemberOps& member_ops<nlohmann::ordered_json>();
template const MemberOps& member_ops<Bytes>();

bool FieldCore::is_hundredths() const { return hundredths(column_); }

void FieldCore::read(void* obj, const Value& v) const {
  if (ops_) ops_->read(member(obj), v, column_);
}

Value FieldCore::param(const void* obj, std::optional<Backend> backend) const {
  if (!ops_) return Value();
  return ops_->param(member(obj), column_, backend);
}

nlohmann::ordered_json FieldCore::dict(const void* obj) const {
  // The rendering is tried first because a column given dict_as has both it and the member
  // operations, and the rendering must win. A computed entry has no member operations.
  if (render_call_) return render_call_(render_, obj);
  if (!ops_) return nullptr;
  return ops_->dict(member(obj));
}

// columns_ and generated_key_ point into fields_, so fields_ must be complete first and never grow
// afterwards; copying is disabled for the same reason.
ModelCore::ModelCore(std::string table, std::vector<FieldCore> fields, std::vector<UniqueConstraint> uniques,
                     std::vector<Index> indexes)
    : table_(std::move(table)), fields_(std::move(fields)), uniques_(std::move(uniques)), indexes_(std::move(indexes)) {
  // Counted over all columns before the key is chosen, since a composite key shows only at the
  // end: with two key columns the count is 2, no key is taken as generated, and both are written
  // by inserts.
  int keys = 0;
  for (const auto& f : fields_) {
    if (!f.is_column()) continue;
    columns_.push_back(&f);
    if (f.column_.primary_key) ++keys;
  }
  // A single integer key is generated by the database (as create_table_sql declares it): never written.
  for (const FieldCore* f : columns_)
    if (keys == 1 && f->column_.primary_key && f->column_.type == ColumnType::integer) generated_key_ = f;
  // The views refer to names held in fields_. One repeated name is enough to send to_dict down its
  // slower path.
  std::unordered_set<std::string_view> names;
  for (const auto& f : fields_)
    if (f.in_dict_ && !names.insert(f.name()).second) dict_names_unique_ = false;
}

Table ModelCore::table() const {
  std::vector<Column> cols;
  cols.reserve(columns_.size());
  for (const FieldCore* f : columns_) cols.push_back(f->column_);
  return Table(table_, std::move(cols), uniques_, indexes_);
}

void ModelCore::read(const Row& r, void* obj) const {
  const auto& names = r.columns();
  for (std::size_t i = 0; i < columns_.size(); ++i) {
    const FieldCore& f = *columns_[i];
    // Position is tried first, which saves a search when the row follows the select list. If the
    // name at that place differs, as in a row ordered nom, id, the column is looked up by name.
    f.read(obj, i < names.size() && names[i] == f.name() ? r.at(i) : r[f.name()]);
  }
}

// Computed entries and unknown names make find throw, so only declared column names reach the SQL.
std::string ModelCore::placeholder(std::string_view column, Backend backend) const {
  const FieldCore& f = find(column);
  return f.is_binary() ? binary_placeholder(f.name(), backend) : ":" + f.name();
}

std::string ModelCore::insert_sql(Backend backend) const {
  std::string cols, vals;
  for (const FieldCore* f : columns_) {
    if (f == generated_key_) continue;
    // Names and placeholders grow in the same pass, so this one test places the comma for both and
    // the two lists stay aligned.
    if (!cols.empty()) {
      cols += ", ";
      vals += ", ";
    }
    cols += quote_identifier(f->name());
    vals += placeholder(f->name(), backend);
  }
  return "INSERT INTO " + quote_identifier(table_) + " (" + cols + ") VALUES (" + vals + ")";
}

nlohmann::ordered_json ModelCore::to_dict(const void* obj) const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  // With a repeated name, the later entry replaces the value but keeps the first one's place;
  // appending would leave the key in the object twice.
  if (!dict_names_unique_) {
    for (const auto& f : fields_)
      if (f.in_dict_) j[f.name()] = f.dict(obj);
    return j;
  }
  // Names met once each: appended in order without looking each one up in the growing object (a search
  // per entry, quadratic in the ~180 entries of the widest models).
  auto& entries = static_cast<nlohmann::ordered_json::object_t::Container&>(j.get_ref<nlohmann::ordered_json::object_t&>());
  entries.reserve(fields_.size());
  for (const auto& f : fields_)
    if (f.in_dict_) entries.emplace_back(f.name(), f.dict(obj));
  return j;
}

const FieldCore& ModelCore::find(std::string_view column) const {
  for (const FieldCore* f : columns_)
    if (f->name() == column) return *f;
  throw std::out_of_range("colonne non déclarée dans " + table_ + ": " + std::string(column));
}

std::string ModelCore::select(std::string_view alias, std::optional<Backend> backend) const {
  const std::string prefix = alias.empty() ? std::string() : std::string(alias) + ".";
  std::string out;
  for (const FieldCore* f : columns_) {
    if (!out.empty()) out += ", ";
    const std::string qualified = prefix + quote_identifier(f->name());
    if (!f->is_binary()) {
      out += qualified;
    } else {
      if (!backend) throw std::logic_error("colonne binaire " + f->name() + ": liste de colonnes selon la base");
      // An expression has no column name of its own, so the alias restores the one ModelCore::read
      // looks for.
      out += binary_select(qualified, *backend) + " AS " + quote_identifier(f->name());
    }
  }
  return out;
}

Params ModelCore::params(const void* obj, bool for_update, std::optional<Backend> backend) const {
  Params out;
  out.reserve(columns_.size());
  for (const FieldCore* f : columns_) {
    // An update leaves out the generated key, which Session::update receives separately, and the
    // insert-only columns. The columns of a composite key stay in, as they are not generated.
    if (f == generated_key_ || (for_update && f->insert_only_)) continue;
    out.emplace_back(f->name(), f->param(obj, backend));
  }
  return out;
}

}  // namespace qn::sql::detail
