// libFuzzer target: hands arbitrary bytes to every display filter, as text and, when they parse, as the JSON
// value they spell, both directly and through a page. Any exception other than TemplateError, printed text
// that is not UTF-8, a crash or a sanitizer report is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "app/utils/display_filters.hpp"
#include "framework/template/environment.hpp"
#include "framework/text/utf8.hpp"

namespace {

const qn::utils::BilanChoices kChoices{{qn::utils::Json("voie_basse"), "Voie basse"}, {qn::utils::Json(2), "Deux"}};

const qn::tmpl::Environment& environment() {
  static const auto* env = [] {
    auto* e = new qn::tmpl::Environment([](const std::string&) {
      return std::optional<std::string>(
          "{{ v|format_bilan_field('f') }}|{{ v|nl2br }}|{{ v|safe|nl2br }}|{{ v|markdown }}|{{ v|date_francaise }}|"
          "{{ v|get_heroicon_path }}|{{ v|ui_label }}|{{ v|ui_label(v) }}|{{ v|icon_class }}|{{ v|int }}|"
          "{{ v|float }}|{{ v|round(2) }}|{{ v|abs }}|{{ v|upper }}|{{ v|capitalize }}|{{ v|length }}|{{ v|tojson }}|"
          "{{ v|join(',') }}|{{ v ~ v }}|{{ v|replace('a', v) }}");
    });
    qn::utils::register_filters(*e, [](std::string_view) { return &kChoices; });
    return e;
  }();
  return *env;
}

void check(const qn::utils::Json& value) {
  const std::string text = value.is_string() ? value.get<std::string>() : value.dump(-1, ' ', false, qn::utils::Json::error_handler_t::replace);
  const auto lookup = [](std::string_view) { return &kChoices; };
  qn::utils::format_bilan_field(value, "f", lookup);
  qn::utils::nl2br(text);
  qn::utils::markdown_to_html(text);
  qn::utils::date_francaise(value);
  qn::utils::label_icon(text, text);
  qn::utils::plain_ui_label(text);
  qn::utils::icon_class(text);
  qn::utils::ui_label(text, text);
  qn::utils::label_properties(text, value);
  try {
    const std::string page = environment().render("t.html", qn::utils::Json{{"v", value}});
    if (!qn::text::is_utf8(page)) std::abort();
  } catch (const qn::tmpl::TemplateError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  check(qn::utils::Json(bytes));
  const auto parsed = qn::utils::Json::parse(bytes, nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_discarded()) check(parsed);
  return 0;
}
