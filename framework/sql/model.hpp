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
//
// Everything that depends on a member's type lives in model.cpp, once per supported type, behind a
// table of functions; a model's own file instantiates only the thin typed front (a model file used to
// compile a many-way variant visit per model and per operation).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/sql/database_url.hpp"
#include "framework/sql/schema.hpp"
#include "framework/sql/value.hpp"

namespace qn::sql {

using Bytes = std::vector<std::uint8_t>;

namespace detail {

// Out of line: what no model needs a template for.
nlohmann::ordered_json parse_json_column(const Value& v);  // null or unreadable text: a JSON null
Bytes bytes_from_hex(std::string_view hex);                 // throws std::runtime_error

// Reading, binding and showing one member of a given type, reached through its address.
struct MemberOps {
  void (*read)(void* member, const Value& v, const Column& column);
  Value (*param)(const void* member, const Column& column, std::optional<Backend> backend);
  nlohmann::ordered_json (*dict)(const void* member);
  bool binary;
};

template <typename M>
struct IsMemberType : std::false_type {};
template <typename M>
struct IsMemberType<std::optional<M>> : IsMemberType<M> {};
template <> struct IsMemberType<std::int64_t> : std::true_type {};
template <> struct IsMemberType<int> : std::true_type {};
template <> struct IsMemberType<bool> : std::true_type {};
template <> struct IsMemberType<double> : std::true_type {};
template <> struct IsMemberType<std::string> : std::true_type {};
template <> struct IsMemberType<Timestamp> : std::true_type {};
template <> struct IsMemberType<nlohmann::ordered_json> : std::true_type {};
template <> struct IsMemberType<Bytes> : std::true_type {};
// JSON and bytes are never optional: their empty value (null, no byte) stands for SQL NULL.
template <> struct IsMemberType<std::optional<nlohmann::ordered_json>> : std::false_type {};
template <> struct IsMemberType<std::optional<Bytes>> : std::false_type {};

template <typename M>
const MemberOps& member_ops();  // defined in model.cpp for each supported type

// One entry of a list, whatever the model: the column, where the member sits, how to handle it.
class FieldCore {
 public:
  const std::string& name() const { return column_.name; }
  bool is_column() const { return ops_ != nullptr; }
  const Column& column() const { return column_; }

 protected:
  using Locate = void* (*)(void* obj, const unsigned char* member);
  using RenderCall = nlohmann::ordered_json (*)(void (*render)(), const void* obj);

  FieldCore() = default;
  FieldCore(const MemberOps& ops, Locate locate, Column column)
      : ops_(&ops), locate_(locate), column_(std::move(column)), in_dict_(!ops.binary) {}

  const MemberOps* ops_ = nullptr;  // null for a computed entry
  Locate locate_ = nullptr;
  // The member pointer's bytes (a data member pointer is an offset, the same size for every class).
  alignas(std::ptrdiff_t) unsigned char member_[sizeof(std::ptrdiff_t)]{};
  Column column_;
  bool in_dict_ = true;
  bool insert_only_ = false;
  void (*render_)() = nullptr;  // the model's Render, called back through render_call_
  RenderCall render_call_ = nullptr;

 private:
  friend class ModelCore;
  bool is_binary() const { return ops_ && ops_->binary; }
  bool is_hundredths() const;
  void* member(void* obj) const { return locate_(obj, member_); }
  const void* member(const void* obj) const { return locate_(const_cast<void*>(obj), member_); }
  void read(void* obj, const Value& v) const;
  Value param(const void* obj, std::optional<Backend> backend) const;
  nlohmann::ordered_json dict(const void* obj) const;
};

// The list of one model with the object erased: every operation of Model, compiled once.
class ModelCore {
 public:
  ModelCore(std::string table, std::vector<FieldCore> fields, std::vector<UniqueConstraint> uniques,
            std::vector<Index> indexes);
  ModelCore(const ModelCore&) = delete;
  ModelCore& operator=(const ModelCore&) = delete;

  const std::string& table_name() const { return table_; }
  Table table() const;
  std::string select(std::string_view alias, std::optional<Backend> backend) const;
  void read(const Row& r, void* obj) const;
  Params params(const void* obj, bool for_update, std::optional<Backend> backend) const;
  std::string placeholder(std::string_view column, Backend backend) const;
  std::string insert_sql(Backend backend) const;
  nlohmann::ordered_json to_dict(const void* obj) const;

 private:
  const FieldCore& find(std::string_view column) const;

  std::string table_;
  std::vector<FieldCore> fields_;
  std::vector<UniqueConstraint> uniques_;
  std::vector<Index> indexes_;
  std::vector<const FieldCore*> columns_;  // into fields_, which never changes after construction
  const FieldCore* generated_key_ = nullptr;
  bool dict_names_unique_ = true;  // no two dictionary entries share a name (the usual case)
};

}  // namespace detail

template <typename T>
class Model;

// One entry of a model's list: a column bound to a member, or a computed dictionary entry.
template <typename T>
class Field : public detail::FieldCore {
 public:
  // Renders a dictionary value (a captureless lambda with `-> nlohmann::ordered_json` converts).
  using Render = nlohmann::ordered_json (*)(const T&);

  template <typename M>
  Field(M T::*member, Column column)
      : FieldCore(detail::member_ops<M>(), &locate<M>, std::move(column)) {
    static_assert(detail::IsMemberType<M>::value, "type de membre non pris en charge par sql::Model");
    static_assert(sizeof(member) == sizeof(member_) && std::is_trivially_copyable_v<M T::*>);
    std::memcpy(member_, &member, sizeof(member));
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
    set_render(render);
    return std::move(*this);
  }

 private:
  template <typename U>
  friend Field<U> computed(std::string key, typename Field<U>::Render render);
  Field() = default;

  template <typename M>
  static void* locate(void* obj, const unsigned char* stored) {
    M T::*member;
    std::memcpy(&member, stored, sizeof(member));
    return &(static_cast<T*>(obj)->*member);
  }
  static nlohmann::ordered_json call_render(void (*render)(), const void* obj) {
    return reinterpret_cast<Render>(render)(*static_cast<const T*>(obj));
  }
  void set_render(Render render) {
    render_ = reinterpret_cast<void (*)()>(render);
    render_call_ = render ? &call_render : nullptr;
  }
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
  f.set_render(render);
  return f;
}

template <typename T>
class Model {
 public:
  Model(std::string table, std::initializer_list<Field<T>> fields, std::vector<UniqueConstraint> uniques = {},
        std::vector<Index> indexes = {})
      : core_(std::move(table), std::vector<detail::FieldCore>(fields.begin(), fields.end()), std::move(uniques),
              std::move(indexes)) {}
  Model(const Model&) = delete;
  Model& operator=(const Model&) = delete;

  const std::string& table_name() const { return core_.table_name(); }

  Table table() const { return core_.table(); }

  // "a.\"id\", a.\"nom\", ..." in field order (every name quoted: "order" and "timestamp" are columns).
  std::string select_list(std::string_view alias = {}) const { return core_.select(alias, std::nullopt); }
  std::string select_list(Backend backend, std::string_view alias = {}) const { return core_.select(alias, backend); }

  // The row's columns are matched by position when the statement lists them in field order (the
  // select list), by name otherwise (SELECT *, columns added by a later migration). Extra columns
  // (joined values) are ignored; a missing one throws std::out_of_range.
  T from_row(const Row& r) const {
    T obj{};
    core_.read(r, &obj);
    return obj;
  }
  void read(const Row& r, T& obj) const { core_.read(r, &obj); }

  // Every column but the generated key, for Session::insert.
  Params insert_params(const T& obj) const { return core_.params(&obj, false, std::nullopt); }
  Params insert_params(const T& obj, Backend backend) const { return core_.params(&obj, false, backend); }
  // Every column but the generated key and the insert-only ones, for Session::update.
  Params update_params(const T& obj) const { return core_.params(&obj, true, std::nullopt); }
  Params update_params(const T& obj, Backend backend) const { return core_.params(&obj, true, backend); }

  // ":name", or the expression that turns the bound hexadecimal or raw text into a binary column.
  std::string placeholder(std::string_view column, Backend backend) const { return core_.placeholder(column, backend); }
  // INSERT of every column but the generated key, for tables that Session::insert does not serve
  // (composite keys, binary columns); bind insert_params(obj, backend).
  std::string insert_sql(Backend backend) const { return core_.insert_sql(backend); }

  // Keys in field order; fields marked not_in_dict (and binary ones) left out, computed entries included.
  nlohmann::ordered_json to_dict(const T& obj) const { return core_.to_dict(&obj); }

 private:
  detail::ModelCore core_;
};

}  // namespace qn::sql
