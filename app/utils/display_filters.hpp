// Display filters of every page and the icon helpers that records of templates call.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace qn::tmpl {
class Environment;
}

namespace qn::utils {

using Json = nlohmann::ordered_json;

// Choices (stored code, label) of a field of the assessment form, or nullptr when the form has no
// such field or the field has no choices. Given by the assessment module.
using BilanChoices = std::vector<std::pair<Json, std::string>>;
using BilanFieldChoices = std::function<const BilanChoices*(std::string_view field_name)>;

std::string format_bilan_field(const Json& value, std::string_view field_name, const BilanFieldChoices& choices);
// Escaped text with line breaks as <br> (already_safe: the text is HTML and is not escaped again).
std::string nl2br(std::string_view text, bool already_safe = false);
// Markdown (line breaks, fenced code, pipe tables) to HTML; raw HTML in the input shows as text,
// and links to schemes other than http, https and mailto lose their address.
std::string markdown_to_html(std::string_view text);

// What a caller narrows or adds for its own readers.
struct MarkdownOptions {
  // Set: an image whose address it refuses shows its text only, so that the reader's browser fetches
  // nothing from elsewhere.
  std::function<bool(std::string_view url)> image_allowed;
  bool strikethrough = false;  // "~~text~~" as struck text
};
std::string markdown_to_html(std::string_view text, const MarkdownOptions& options);
// "lundi 3 mars 2025" for a date with a time of day; other values as their text.
std::string date_francaise(const Json& value);

// "15/12/2026" for an ISO date ("YYYY-MM-DD", alone or with a time of day); any other value as its text.
std::string date_fr(const Json& value);
// "15/12/2026 14:30" for a stored instant ("YYYY-MM-DDTHH:MM[:SS]", UTC unless the text names its zone), on
// the practice's clock as french_date_time reads it; any other value as its text.
std::string date_heure_fr(const Json& value);
// "mardi 15 décembre 2026" for the same ISO dates; any other value as its text.
std::string date_longue(const Json& value);
// A number of euros (or its text with a decimal point) as "60,00 €"; any other value as its text.
std::string montant_fr(const Json& value);
// A number of bytes as "21,2 Ko"; any other value as its text.
std::string taille_fr(const Json& value);

// "fa-solid fa-<icon>" for the first legacy pictogram of the label, else `fallback`.
std::string label_icon(std::string_view label, std::string_view fallback = {});
// The label without its legacy pictograms, trimmed.
std::string plain_ui_label(std::string_view label);
// Font Awesome classes for a value (a label or classes); "fas fa-clipboard" for anything unsafe.
std::string icon_class(std::string_view value);
// HTML: the icon element, a space and the escaped label; the escaped label alone without an icon.
std::string ui_label(std::string_view label, std::string_view icon = {});
// A copy of `properties` whose "icon" entry holds the classes selected for the label.
Json label_properties(std::string_view label, const Json& properties);

// Registers format_bilan_field, nl2br, markdown, get_heroicon_path, ui_label, icon_class, date_francaise and the
// French display of values: date_fr, date_heure_fr, date_longue, montant and taille.
void register_filters(tmpl::Environment& env, BilanFieldChoices choices = {});

}  // namespace qn::utils
