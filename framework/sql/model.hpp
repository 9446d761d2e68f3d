// Models declared once: one field list per model binds each struct member to its column declaration,
// and the rest is derived from it: the table declaration, reading a row into the struct, the insert
// and update parameters, the column list of SELECTs and the dictionary form.
//
// The model's header names the list (forward declaration, no include):
//
//   namespace qn::sql { template <typename T> class Model; }
//   struct Room {
//     std::int64_t id = 0;
//     std::int64_t cabinet_id = 0;
//     std::string nom;
//     std::optional<std::string> code_acces;
//     std::optional<sql::Timestamp> created_at;
//     static const sql::Model<Room>& fields();
//   };
//
// Its .cpp declares the fields once (a function-local static), in column order:
//
//   const sql::Model<Room>& Room::fields() {
//     using namespace sql;
//     static const Model<Room> m{
//         "rooms",
//         {{&Room::id, col::id()},
//          {&Room::cabinet_id, col::integer("cabinet_id").not_null().refs("cabinets")},
//          {&Room::nom, col::string("nom", 100).not_null()},
//          field(&Room::code_acces, col::string("code_acces", 64)).not_in_dict(),  // a secret
//          field(&Room::created_at, col::date_time("created_at")).insert_only(),
//          // Dictionary-only entry, at this place among the keys:
//          computed<Room>("libelle", [](const Room& r) -> nlohmann::ordered_json { return "Salle " + r.nom; })},
//         {{"uq_room_cabinet_nom", {"cabinet_id", "nom"}}},  // unique constraints
//         {{"idx_room_cabinet", {"cabinet_id"}}}};           // indexes
//     return m;
//   }
//
// and its statements beside it, built once from the list, with bound parameters only:
//
//   struct RoomSql {
//     const std::string select = "SELECT " + Room::fields().select_list() + " FROM rooms";
//     const std::string find_by_id = select + " WHERE id = :id AND cabinet_id = :cabinet_id";
//   };
//   const RoomSql& statements() { static const RoomSql q; return q; }
//
//   auto row = s.query_one(statements().find_by_id, {{"id", id}, {"cabinet_id", cabinet_id}});
//   Room r = Room::fields().from_row(*row);
//   r.id = s.insert("rooms", Room::fields().insert_params(r));
//   s.update("rooms", r.id, Room::fields().update_params(r));
//   tables.push_back(Room::fields().table());  // the module's table list (app/models/tables.hpp)
//
// Member types: std::int64_t, int, bool, double, std::string, sql::Timestamp (a day at midnight for a
// date column, bound as "YYYY-MM-DD"), std::int64_t on a NUMERIC(p, 2) column (hundredths: cents) and
// std::optional of each; nlohmann::ordered_json for a JSON column (stored as its text, SQL NULL when
// null); raw bytes (std::vector<std::uint8_t>) for a binary column. A null column leaves a plain
// member at the value the struct gives it, and empties an optional one. Binary columns travel as
// hexadecimal text made by the database, so their model's statements depend on the backend: use the Backend overloads of
// select_list and of the parameters, and placeholder() in hand-written writes.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/sql/database_url.hpp"
#include "framework/sql/schema.hpp"
#include "framework/sql/value.hpp"

namespace qn::sql {

using Bytes = std::vector<std::uint8_t>;

namespace detail {

// Out of line (model.cpp): what no member type needs a template for.
nlohmann::ordered_json parse_json_column(const Value& v);  // null or unreadable text: a JSON null
Bytes bytes_from_hex(std::string_view hex);                 // throws std::runtime_error
Value binary_param(const Bytes& b, Backend backend);
std::string binary_select(std::string_view qualified_column, Backend backend);
std::string binary_placeholder(std::string_view name, Backend backend);

template <typename M>
void assign(M& member, const Value& v) {
  if (!v.is_null()) member = v.template as<M>();
}
template <typename M>
void assign(std::optional<M>& member, const Value& v) {
  if (v.is_null()) member.reset();
  else member = v.template as<M>();
}
inline void assign(nlohmann::ordered_json& member, const Value& v) { member = parse_json_column(v); }
inline void assign(Bytes& member, const Value& v) {
  if (v.is_null()) member.clear();
  else member = bytes_from_hex(v.as_string());
}

inline void assign_hundredths(std::int64_t& member, const Value& v) {
  if (!v.is_null()) member = v.as_cents();
}
inline void assign_hundredths(std::optional<std::int64_t>& member, const Value& v) {
  if (v.is_null()) member.reset();
  else member = v.as_cents();
}
inline Value hundredths_param(std::int64_t member) { return Value::from_cents(member); }
inline Value hundredths_param(const std::optional<std::int64_t>& member) {
  return member ? Value::from_cents(*member) : Value();
}

template <typename M>
Value param(const M& member) {
  return Value(member);
}
inline Value param(const nlohmann::ordered_json& member) { return member.is_null() ? Value() : Value(member.dump()); }

template <typename M>
nlohmann::ordered_json dict_value(const M& member) {
  return member;
}
inline nlohmann::ordered_json dict_value(const Timestamp& t) { return format_iso(t); }
template <typename M>
nlohmann::ordered_json dict_value(const std::optional<M>& member) {
  return member ? dict_value(*member) : nlohmann::ordered_json(nullptr);
}

}  // namespace detail

template <typename T>
class Model;

// One entry of a model's list: a column bound to a member, or a computed dictionary entry.
template <typename T>
class Field {
 public:
  using Member =
      std::variant<std::monostate, std::int64_t T::*, int T::*, bool T::*, double T::*, std::string T::*, Timestamp T::*,
                   std::optional<std::int64_t> T::*, std::optional<int> T::*, std::optional<bool> T::*,
                   std::optional<double> T::*, std::optional<std::string> T::*, std::optional<Timestamp> T::*,
                   nlohmann::ordered_json T::*, Bytes T::*>;
  // Renders a dictionary value (a captureless lambda with `-> nlohmann::ordered_json` converts).
  using Render = nlohmann::ordered_json (*)(const T&);

  template <typename M>
  Field(M T::*member, Column column) : member_(member), column_(std::move(column)) {
    static_assert(std::is_constructible_v<Member, M T::*>, "type de membre non pris en charge par sql::Model");
    // A blob (a wrapped key, a file) is never part of a dictionary that may reach a page.
    if constexpr (std::is_same_v<M, Bytes>) in_dict_ = false;
  }

  // Left out of to_dict (secrets such as a password hash).
  Field not_in_dict() && {
    in_dict_ = false;
    return std::move(*this);
  }
  // Written by insert_params, never by update_params (a creation time).
  Field insert_only() && {
    insert_only_ = true;
    return std::move(*this);
  }
  // The dictionary shows this rendering instead of the member's value.
  Field dict_as(Render render) && {
    render_ = render;
    return std::move(*this);
  }

  const std::string& name() const { return column_.name; }
  bool is_column() const { return !std::holds_alternative<std::monostate>(member_); }
  const Column& column() const { return column_; }

 private:
  friend class Model<T>;
  template <typename U>
  friend Field<U> computed(std::string key, typename Field<U>::Render render);
  Field() = default;

  bool is_binary() const { return std::holds_alternative<Bytes T::*>(member_); }

  void read(T& obj, const Value& v) const {
    std::visit(
        [&](auto p) {
          using P = decltype(p);
          if constexpr (std::is_same_v<P, std::int64_t T::*> || std::is_same_v<P, std::optional<std::int64_t> T::*>) {
            if (is_hundredths()) {
              detail::assign_hundredths(obj.*p, v);
              return;
            }
          }
          if constexpr (!std::is_same_v<P, std::monostate>) detail::assign(obj.*p, v);
        },
        member_);
  }

  // An integer member on a NUMERIC(p, 2) column holds hundredths (cents, hundredths of a percent).
  bool is_hundredths() const { return column_.type == ColumnType::numeric && column_.scale == 2; }

  Value param(const T& obj, std::optional<Backend> backend) const {
    return std::visit(
        [&](auto p) -> Value {
          using P = decltype(p);
          if constexpr (std::is_same_v<P, std::monostate>) {
            return Value();
          } else if constexpr (std::is_same_v<P, Bytes T::*>) {
            if (!backend) throw std::logic_error("colonne binaire " + column_.name + ": paramètres selon la base");
            return detail::binary_param(obj.*p, *backend);
          } else if constexpr (std::is_same_v<P, std::int64_t T::*> ||
                               std::is_same_v<P, std::optional<std::int64_t> T::*>) {
            if (is_hundredths()) return detail::hundredths_param(obj.*p);
            return detail::param(obj.*p);
          } else {
            Value v = detail::param(obj.*p);
            // A date column takes the day alone: SQLite compares the stored text with "YYYY-MM-DD".
            if (column_.type == ColumnType::date)
              if (const auto* t = std::get_if<Timestamp>(&v.storage())) return Value(format_iso(*t).substr(0, 10));
            return v;
          }
        },
        member_);
  }

  nlohmann::ordered_json dict(const T& obj) const {
    if (render_) return render_(obj);
    return std::visit(
        [&](auto p) -> nlohmann::ordered_json {
          using P = decltype(p);
          if constexpr (std::is_same_v<P, std::monostate> || std::is_same_v<P, Bytes T::*>) return nullptr;
          else return detail::dict_value(obj.*p);
        },
        member_);
  }

  Member member_;
  Column column_;
  bool in_dict_ = true;
  bool insert_only_ = false;
  Render render_ = nullptr;
};

template <typename T, typename M>
Field<T> field(M T::*member, Column column) {
  return Field<T>(member, std::move(column));
}

// A dictionary entry computed from the whole record, placed where it stands in the list; no column.
template <typename T>
Field<T> computed(std::string key, typename Field<T>::Render render) {
  Field<T> f;
  f.column_.name = std::move(key);
  f.render_ = render;
  return f;
}

template <typename T>
class Model {
 public:
  Model(std::string table, std::vector<Field<T>> fields, std::vector<UniqueConstraint> uniques = {},
        std::vector<Index> indexes = {})
      : table_(std::move(table)), fields_(std::move(fields)), uniques_(std::move(uniques)), indexes_(std::move(indexes)) {
    int keys = 0;
    for (const auto& f : fields_) {
      if (!f.is_column()) continue;
      columns_.push_back(&f);
      if (f.column_.primary_key) ++keys;
    }
    // A single integer key is generated by the database (as create_table_sql declares it): never written.
    for (const Field<T>* f : columns_)
      if (keys == 1 && f->column_.primary_key && f->column_.type == ColumnType::integer) generated_key_ = f;
  }
  Model(const Model&) = delete;
  Model& operator=(const Model&) = delete;

  const std::string& table_name() const { return table_; }

  Table table() const {
    std::vector<Column> cols;
    cols.reserve(columns_.size());
    for (const Field<T>* f : columns_) cols.push_back(f->column_);
    return Table(table_, std::move(cols), uniques_, indexes_);
  }

  // "a.\"id\", a.\"nom\", ..." in field order (every name quoted: "order" and "timestamp" are columns).
  std::string select_list(std::string_view alias = {}) const { return select(alias, std::nullopt); }
  std::string select_list(Backend backend, std::string_view alias = {}) const { return select(alias, backend); }

  // The row's columns are matched by position when the statement lists them in field order (the
  // select list), by name otherwise (SELECT *, columns added by a later migration). Extra columns
  // (joined values) are ignored; a missing one throws std::out_of_range.
  T from_row(const Row& r) const {
    T obj{};
    read(r, obj);
    return obj;
  }
  void read(const Row& r, T& obj) const {
    const auto& names = r.columns();
    for (std::size_t i = 0; i < columns_.size(); ++i) {
      const Field<T>& f = *columns_[i];
      f.read(obj, i < names.size() && names[i] == f.name() ? r.at(i) : r[f.name()]);
    }
  }

  // Every column but the generated key, for Session::insert.
  Params insert_params(const T& obj) const { return params(obj, false, std::nullopt); }
  Params insert_params(const T& obj, Backend backend) const { return params(obj, false, backend); }
  // Every column but the generated key and the insert-only ones, for Session::update.
  Params update_params(const T& obj) const { return params(obj, true, std::nullopt); }
  Params update_params(const T& obj, Backend backend) const { return params(obj, true, backend); }

  // ":name", or the expression that turns the bound hexadecimal or raw text into a binary column.
  std::string placeholder(std::string_view column, Backend backend) const {
    const Field<T>& f = find(column);
    return f.is_binary() ? detail::binary_placeholder(f.name(), backend) : ":" + f.name();
  }
  // INSERT of every column but the generated key, for tables that Session::insert does not serve
  // (composite keys, binary columns); bind insert_params(obj, backend).
  std::string insert_sql(Backend backend) const {
    std::string cols, vals;
    for (const Field<T>* f : columns_) {
      if (f == generated_key_) continue;
      if (!cols.empty()) {
        cols += ", ";
        vals += ", ";
      }
      cols += quote_identifier(f->name());
      vals += placeholder(f->name(), backend);
    }
    return "INSERT INTO " + quote_identifier(table_) + " (" + cols + ") VALUES (" + vals + ")";
  }

  // Keys in field order; fields marked not_in_dict (and binary ones) left out, computed entries included.
  nlohmann::ordered_json to_dict(const T& obj) const {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    for (const auto& f : fields_)
      if (f.in_dict_) j[f.name()] = f.dict(obj);
    return j;
  }

 private:
  const Field<T>& find(std::string_view column) const {
    for (const Field<T>* f : columns_)
      if (f->name() == column) return *f;
    throw std::out_of_range("colonne non déclarée dans " + table_ + ": " + std::string(column));
  }

  std::string select(std::string_view alias, std::optional<Backend> backend) const {
    const std::string prefix = alias.empty() ? std::string() : std::string(alias) + ".";
    std::string out;
    for (const Field<T>* f : columns_) {
      if (!out.empty()) out += ", ";
      const std::string qualified = prefix + quote_identifier(f->name());
      if (!f->is_binary()) {
        out += qualified;
      } else {
        if (!backend) throw std::logic_error("colonne binaire " + f->name() + ": liste de colonnes selon la base");
        out += detail::binary_select(qualified, *backend) + " AS " + quote_identifier(f->name());
      }
    }
    return out;
  }

  Params params(const T& obj, bool for_update, std::optional<Backend> backend) const {
    Params out;
    out.reserve(columns_.size());
    for (const Field<T>* f : columns_) {
      if (f == generated_key_ || (for_update && f->insert_only_)) continue;
      out.emplace_back(f->name(), f->param(obj, backend));
    }
    return out;
  }

  std::string table_;
  std::vector<Field<T>> fields_;
  std::vector<UniqueConstraint> uniques_;
  std::vector<Index> indexes_;
  std::vector<const Field<T>*> columns_;  // into fields_, which never changes after construction
  const Field<T>* generated_key_ = nullptr;
};

}  // namespace qn::sql
