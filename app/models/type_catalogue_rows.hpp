// The rows of the practice's type catalogue, read and written the same way for both kinds
// (AssessmentType, SessionType): the practice's active types, one by technical name, an insert and the
// specialty's default types. Included by the two kinds' sources only: the kinds' own headers stay light.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/models/cabinet.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/model.hpp"

namespace qn::models::type_rows {

template <class Type>
struct Statements {
  const std::string select = "SELECT " + Type::fields().select_list() + " FROM " + Type::fields().table_name();
  const std::string for_cabinet = select + " WHERE cabinet_id = :cabinet_id AND is_active = :active";
  const std::string by_order = for_cabinet + " ORDER BY \"order\", id";
  const std::string by_id = for_cabinet + " ORDER BY id";
  const std::string by_technical_name = select + " WHERE cabinet_id = :cabinet_id AND technical_name = :technical_name";
};
template <class Type>
const Statements<Type>& statements() {
  static const Statements<Type> q;
  return q;
}

template <class Type>
Type insert(sql::Session& s, Type t) {
  if (!t.created_at) t.created_at = sql::utc_now();
  t.id = s.insert(Type::fields().table_name(), Type::fields().insert_params(t));
  return t;
}

template <class Type>
std::vector<Type> active_for_cabinet(sql::Session& s, std::int64_t cabinet_id, bool order_by_order) {
  const auto& q = statements<Type>();
  std::vector<Type> out;
  for (const auto& r : s.query(order_by_order ? q.by_order : q.by_id, {{"cabinet_id", cabinet_id}, {"active", true}}))
    out.push_back(Type::fields().from_row(r));
  return out;
}

template <class Type>
std::optional<Type> by_technical_name(sql::Session& s, std::int64_t cabinet_id, const std::string& technical_name) {
  auto r = s.query_one(statements<Type>().by_technical_name,
                       {{"cabinet_id", cabinet_id}, {"technical_name", technical_name}});
  if (!r) return std::nullopt;
  return Type::fields().from_row(*r);
}

// The kind's defaults of a specialty ("" counts as "orthoptiste": the orthoptic list, any other the
// standard one), in their order; a default's `ai_prompt`, where the kind has one, is copied when set.
template <class Type, class Default, std::size_t N>
std::vector<Type> defaults(const std::string& specialty_type, const Default (&orthoptic)[N], const Default& standard) {
  std::vector<const Default*> chosen;
  if (specialty_type.empty() || specialty_type == "orthoptiste")
    for (const auto& d : orthoptic) chosen.push_back(&d);
  else
    chosen.push_back(&standard);
  std::vector<Type> out;
  for (const Default* d : chosen) {
    Type t;
    t.name = d->name;
    t.technical_name = d->technical_name;
    t.icon = d->icon;
    t.color = d->color;
    t.description = d->description;
    if constexpr (requires { d->ai_prompt; })
      if (d->ai_prompt) t.ai_prompt = d->ai_prompt;
    t.order = static_cast<int>(out.size());
    out.push_back(std::move(t));
  }
  return out;
}

// Adds the practice's specialty defaults to the open unit of work without committing; answers how many.
template <class Type>
int create_defaults(sql::Session& s, const Cabinet& cabinet) {
  int added = 0;
  for (auto& t : Type::defaults_for_specialty(cabinet.specialty_type)) {
    t.cabinet_id = cabinet.id;
    insert(s, std::move(t));
    ++added;
  }
  return added;
}

}  // namespace qn::models::type_rows
