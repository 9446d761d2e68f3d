#include "app/bilans/bilan_form.hpp"

#include <stdexcept>

#include <nlohmann/json.hpp>

namespace qn::bilans {

namespace {

[[noreturn]] void bilan_form_pending() { throw std::runtime_error("pas encore disponible"); }

}  // namespace

void MultiCheckboxField::add(forms::Form&, std::string, std::string, Choices, std::vector<forms::Rule>) {
  bilan_form_pending();
}
std::string MultiCheckboxField::render(const forms::Field&) { bilan_form_pending(); }

std::string handle_multi_checkbox_field(const std::vector<std::string>&) { bilan_form_pending(); }
nlohmann::ordered_json handle_multi_checkbox_field(const nlohmann::ordered_json&) { bilan_form_pending(); }

BilanForm::BilanForm(std::vector<TypeChoice>) {}
BilanForm BilanForm::for_cabinet(sql::Session&, std::int64_t) { bilan_form_pending(); }
void BilanForm::process(const http::Request&) { bilan_form_pending(); }
void BilanForm::process(const forms::FormInput&, const forms::FormInput&) { bilan_form_pending(); }
void BilanForm::fill(const models::Bilan&) { bilan_form_pending(); }
bool BilanForm::validate() { bilan_form_pending(); }
bool BilanForm::validate_on_submit(const http::Request&) { bilan_form_pending(); }
std::map<std::string, std::vector<std::string>> BilanForm::errors() const { bilan_form_pending(); }
void BilanForm::add_error(const std::string&, std::string) { bilan_form_pending(); }
void BilanForm::populate(models::Bilan&, const std::function<bool(std::string_view)>&) const { bilan_form_pending(); }
bool BilanForm::has(std::string_view) const { bilan_form_pending(); }
const std::string& BilanForm::value(std::string_view) const { bilan_form_pending(); }
std::vector<std::string> BilanForm::codes(std::string_view) const { bilan_form_pending(); }
bool BilanForm::checked(std::string_view) const { bilan_form_pending(); }
bool BilanForm::pressed(std::string_view) const { bilan_form_pending(); }
std::optional<std::int64_t> BilanForm::type_id() const { bilan_form_pending(); }
const Choices& BilanForm::choices(std::string_view) const { bilan_form_pending(); }
const std::vector<std::string>& BilanForm::file_fields() { bilan_form_pending(); }
const std::vector<std::string>& BilanForm::multi_choice_fields() { bilan_form_pending(); }
std::vector<std::string> BilanForm::field_names() const { bilan_form_pending(); }
nlohmann::ordered_json BilanForm::context() const { bilan_form_pending(); }

}  // namespace qn::bilans
