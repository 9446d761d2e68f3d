/*
 * Turns patient entries, from a query or from a cached JSON page, into one page of template data.
 * The constructors wrap each mapping in a PatientWrapper, and to_json() asks each wrapper for its
 * fields plus the computed `display` block before handing the items to the base class.
 */
#include "app/patients/list_page.hpp"

#include "app/utils/format.hpp"

namespace qn::patients {

namespace {

using Json = nlohmann::ordered_json;

// operator[] answers by reference, so the null for a missing key has to outlive the call.
const Json& null_json() {
  static const Json kNull;
  return kNull;
}

std::string text_of(const Json& v) {
  if (v.is_null()) return "";
  if (v.is_string()) return v.get<std::string>();
  return v.dump();
}

std::vector<Json> as_items(const nlohmann::json& items) {
  std::vector<Json> out;
  if (!items.is_array()) return out;
  out.reserve(items.size());
  // nlohmann::json and ordered_json are different types; the round trip through text turns one
  // into the other.
  for (const auto& item : items) out.push_back(Json::parse(item.dump()));
  return out;
}

}  // namespace

const Json& PatientWrapper::operator[](const std::string& key) const {
  if (!data_.is_object()) return null_json();
  auto it = data_.find(key);
  return it == data_.end() ? null_json() : *it;
}

std::string PatientWrapper::get_full_name() const {
  const Json& full = (*this)["full_name"];
  if (!full.is_null()) return text_of(full);
  // With both names missing this gives a single space, not an empty text.
  return text_of((*this)["nom"]) + " " + text_of((*this)["prenom"]);
}

std::string PatientWrapper::format_date_naissance() const {
  const std::string value = text_of((*this)["date_naissance"]);
  if (value.empty()) return "N/A";
  return utils::checked_french_date(value).value_or(value);
}

std::int64_t PatientWrapper::get_age() const {
  const Json& age = (*this)["age"];
  // A text "42" or a decimal 42.0 is no integer and gives 0.
  return age.is_number_integer() ? age.get<std::int64_t>() : 0;
}

std::string PatientWrapper::get_contact_info() const { return text_of((*this)["contact_info"]); }

Json PatientWrapper::to_json() const {
  Json out = data_;
  out["display"] = {{"full_name", get_full_name()},
                    {"date_naissance", format_date_naissance()},
                    {"age", get_age()},
                    {"contact_info", get_contact_info()}};
  return out;
}

CachedPagination::CachedPagination(const std::vector<Json>& items, int page, int per_page, std::int64_t total)
    : Pagination(page, per_page, total) {
  items_.reserve(items.size());
  for (const auto& item : items) {
    if (item.is_object()) items_.emplace_back(PatientWrapper(item));
    else items_.emplace_back(item);
  }
}

CachedPagination::CachedPagination(const nlohmann::json& items, int page, int per_page, std::int64_t total)
    : CachedPagination(as_items(items), page, per_page, total) {}

Json CachedPagination::to_json() const {
  Json items = Json::array();
  for (const auto& item : items_) {
    if (const auto* p = std::get_if<PatientWrapper>(&item)) items.push_back(p->to_json());
    else items.push_back(std::get<Json>(item));
  }
  // Qualified because the to_json() of this class hides the base's version that takes the items.
  return Pagination::to_json(std::move(items));
}

}  // namespace qn::patients
