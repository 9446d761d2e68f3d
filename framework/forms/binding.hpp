// A form bound to a record: each field names the record's member once, and the binding fills the form
// from a record (what a GET shows) and reads the checked values back into one (what a POST saves). With a
// table, the fields also take the lengths of their columns (Form::bind: the input's maxlength and the
// field's error for a longer value).
#pragma once

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "framework/forms/form.hpp"
#include "framework/sql/schema.hpp"

namespace qn::forms {

template <class T>
class Binding {
 public:
  using Show = std::function<std::string(const T&)>;
  using Read = std::function<void(T&, const Form&)>;
  // One bound field: its name, how the member is shown in it and how it is read back.
  struct Member {
    std::string name;
    Show show;
    Read read;
  };

  Binding() = default;
  explicit Binding(sql::Table table) : table_(std::move(table)) {}

  // A text; an optional one is none when the field is empty.
  Binding& text(std::string name, std::string T::*member) {
    return field(
        name, [member](const T& r) { return r.*member; },
        [member, name](T& r, const Form& f) { r.*member = f.value(name); });
  }
  Binding& text(std::string name, std::optional<std::string> T::*member) {
    return field(
        name, [member](const T& r) { return (r.*member).value_or(""); },
        [member, name](T& r, const Form& f) {
          const auto& v = f.value(name);
          r.*member = v.empty() ? std::nullopt : std::optional<std::string>(v);
        });
  }
  // A whole number (an integer field, or a select of ids); an empty field leaves the member as it is.
  template <class N>
  Binding& number(std::string name, N T::*member) {
    return field(
        name, [member](const T& r) { return std::to_string(r.*member); },
        [member, name](T& r, const Form& f) {
          if (const auto n = f.integer(name)) r.*member = static_cast<N>(*n);
        });
  }
  // Whole numbers chosen in a multiselect (the ids of a record's links): shown as the chosen values, read
  // back as every chosen value that is a whole number, in the posted order.
  template <class N>
  Binding& numbers(std::string name, std::vector<N> T::*member) {
    return field(
        name,
        [member](const T& r) {
          std::string shown;
          for (const N n : r.*member) shown += (shown.empty() ? "" : ",") + std::to_string(n);
          return shown;
        },
        [member, name](T& r, const Form& f) {
          (r.*member).clear();
          for (const auto& v : f.field(name).values) {
            N n{};
            const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
            if (!v.empty() && ec == std::errc() && end == v.data() + v.size()) (r.*member).push_back(n);
          }
        });
  }
  // A checkbox; an optional flag reads `absent` when none is stored.
  Binding& flag(std::string name, bool T::*member) {
    return field(
        name, [member](const T& r) { return std::string(r.*member ? "y" : ""); },
        [member, name](T& r, const Form& f) { r.*member = f.checked(name); });
  }
  Binding& flag(std::string name, std::optional<bool> T::*member, bool absent = true) {
    return field(
        name, [member, absent](const T& r) { return std::string((r.*member).value_or(absent) ? "y" : ""); },
        [member, name](T& r, const Form& f) { r.*member = f.checked(name); });
  }
  // A member the form only shows (criteria read from the query string, a value another reader takes from
  // the form): reading the form leaves it as it is.
  Binding& shown(std::string name, Show show) { return field(Member{std::move(name), std::move(show), {}}); }
  // Any other member: how it is shown in the field and read back from the form.
  Binding& field(std::string name, Show show, Read read) {
    return field(Member{std::move(name), std::move(show), std::move(read)});
  }
  Binding& field(Member member) {
    members_.push_back(std::move(member));
    return *this;
  }

  // The bound columns' lengths on the form's fields (nothing without a table).
  void attach(Form& form) const {
    if (table_) form.bind(*table_);
  }
  // The record's values shown in the form's fields (a multiselect's, shown as "a,b", as its chosen values).
  void fill(Form& form, const T& record) const {
    for (const auto& m : members_) {
      if (form.field(m.name).kind != FieldKind::multiselect) {
        form.fill(m.name, m.show(record));
        continue;
      }
      std::vector<std::string> chosen;
      const std::string shown = m.show(record);
      for (std::size_t at = 0; at < shown.size();) {
        const std::size_t comma = std::min(shown.find(',', at), shown.size());
        if (comma > at) chosen.push_back(shown.substr(at, comma - at));
        at = comma + 1;
      }
      form.fill_values(m.name, std::move(chosen));
    }
  }
  // The form's values (validated) written into the record; members no field names stay as they are.
  void read(const Form& form, T& record) const {
    for (const auto& m : members_)
      if (m.read) m.read(record, form);
  }
  T read(const Form& form) const {
    T record{};
    read(form, record);
    return record;
  }

 private:
  std::optional<sql::Table> table_;
  std::vector<Member> members_;
};

}  // namespace qn::forms
