// The back office's two practice forms: `CabinetForm` (create and edit) and `CabinetAdminForm` (a
// practice with its first practitioner), bound to the writer's values; and the binding helpers the back
// office's other forms share.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/superadmin/cabinet_writer.hpp"
#include "framework/forms/binding.hpp"
#include "framework/forms/form.hpp"
#include "framework/text/ascii.hpp"

namespace qn::superadmin {

using Choices = std::vector<std::pair<std::string, std::string>>;

// `name_taken(nom)` says whether another practice bears that name (the field then fails with kNameTaken).
forms::Form cabinet_form(Choices specialties, std::function<bool(const std::string&)> name_taken);
forms::Form cabinet_admin_form(Choices specialties);

// The practice's fields, each bound once to its member: `prefix` is "cabinet_" on the form with a
// practitioner (which has no `is_active` box: a practice created with its practitioner is active). A new
// form shows `CabinetValues{}` (the practice active, every module on); empty optional texts read as none.
const forms::Binding<CabinetValues>& cabinet_binding(const std::string& prefix = "");
const forms::Binding<PractitionerValues>& practitioner_binding();
// The practice as its edit form shows it, its switches as shown_modules gives them.
CabinetValues cabinet_shown(const models::Cabinet& cabinet);

// A text member read back without its surrounding blanks; an optional one is none when nothing is left.
template <class T>
typename forms::Binding<T>::Member stripped(const std::string& name, std::string T::*member) {
  return {name, [member](const T& r) { return r.*member; },
          [member, name](T& r, const forms::Form& f) { r.*member = text::strip_blanks(f.value(name)); }};
}
template <class T>
typename forms::Binding<T>::Member stripped(const std::string& name, std::optional<std::string> T::*member) {
  return {name, [member](const T& r) { return (r.*member).value_or(""); },
          [member, name](T& r, const forms::Form& f) {
            std::string v = text::strip_blanks(f.value(name));
            r.*member = v.empty() ? std::nullopt : std::optional<std::string>(std::move(v));
          }};
}
// A whole number shown as its digits; read back as the form's integer, `absent` when the field is empty.
template <class T, class N>
typename forms::Binding<T>::Member whole(const std::string& name, N T::*member, N absent = 0) {
  return {name, [member](const T& r) { return std::to_string(r.*member); },
          [member, name, absent](T& r, const forms::Form& f) {
            const auto n = f.integer(name);
            r.*member = n ? static_cast<N>(*n) : absent;
          }};
}
// The ids chosen in a multiple choice (a value that is no number is skipped).
std::vector<std::int64_t> chosen_ids(const forms::Form& form, const std::string& name);
std::vector<std::string> id_values(const std::vector<std::int64_t>& ids);

}  // namespace qn::superadmin
