#include "framework/http/json_body.hpp"

#include <string>

#include <nlohmann/json.hpp>

#include "framework/http/errors.hpp"
#include "framework/text/utf8.hpp"

namespace qn::http {

namespace {

struct TooDeep {};
struct TooWide {};
struct TooManyValues {};

// Only reached when the text spells an escaped NUL somewhere; the depth bound keeps the recursion short.
template <class Json>
bool holds_nul(const Json& v) {
  if (v.is_string()) return v.template get_ref<const std::string&>().find('\0') != std::string::npos;
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it)
      if (it.key().find('\0') != std::string::npos || holds_nul(it.value())) return true;
    return false;
  }
  if (v.is_array()) {
    for (const auto& item : v)
      if (holds_nul(item)) return true;
  }
  return false;
}

bool spells_escaped_nul(std::string_view text) {
  for (auto at = text.find("\\u"); at != std::string_view::npos; at = text.find("\\u", at + 1)) {
    const auto hex = text.substr(at + 2, 4);
    if (hex.size() == 4 && hex.find_first_not_of('0') == std::string_view::npos) return true;
  }
  return false;
}

template <class Json>
JsonText parse_bounded(std::string_view text, Json& out, std::size_t max_values) {
  out = nullptr;
  if (!text::is_utf8(text)) return JsonText::not_utf8;
  // The library's parser keeps its own stack on the heap; the callback stops it at the first level too many,
  // before any of that level is built.
  // The members of the objects open at each level are counted as their keys arrive (a key event's depth is
  // its object's level), so the object is refused at the first member too many, before it is inserted.
  // Values are counted as they begin, so the text is refused at the first value too many.
  using Event = typename Json::parse_event_t;
  int members[kMaxJsonDepth + 1] = {};
  std::size_t values = 0;
  const auto bound = [&members, &values, max_values](int depth, Event event, Json&) {
    const bool opens = event == Event::object_start || event == Event::array_start;
    if ((opens || event == Event::value) && ++values > max_values) throw TooManyValues{};
    if (opens && depth >= kMaxJsonDepth) throw TooDeep{};
    if (event == Event::object_start) members[depth + 1] = 0;
    else if (event == Event::key && depth <= kMaxJsonDepth && ++members[depth] > kMaxJsonMembers) throw TooWide{};
    return true;
  };
  try {
    Json v = Json::parse(text, bound, false);
    if (v.is_discarded()) return JsonText::malformed;
    if (spells_escaped_nul(text) && holds_nul(v)) return JsonText::has_nul;
    out = std::move(v);
    return JsonText::ok;
  } catch (const TooDeep&) {
    return JsonText::too_deep;
  } catch (const TooWide&) {
    return JsonText::too_wide;
  } catch (const TooManyValues&) {
    return JsonText::too_many_values;
  }
}

}  // namespace

JsonText parse_json_text(std::string_view text, nlohmann::json& out) { return parse_bounded(text, out, kMaxJsonValues); }
JsonText parse_json_text(std::string_view text, nlohmann::ordered_json& out) {
  return parse_bounded(text, out, kMaxJsonValues);
}
JsonText parse_json_text(std::string_view text, nlohmann::ordered_json& out, std::size_t max_values) {
  return parse_bounded(text, out, max_values);
}

bool declares_json(std::string_view content_type) {
  content_type = content_type.substr(0, content_type.find(';'));
  std::string type;
  for (char c : content_type)
    if (c != ' ' && c != '\t') type += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return type == "application/json" || (type.starts_with("application/") && type.ends_with("+json"));
}

const char* json_refusal_text(JsonText why) {
  static_assert(kMaxJsonDepth == 64 && kMaxJsonMembers == 5000 && kMaxJsonValues == 200'000,
                "the refusal texts name the bounds");
  switch (why) {
    case JsonText::not_utf8: return "Données JSON invalides : le texte n'est pas en UTF-8.";
    case JsonText::too_deep: return "Données JSON trop imbriquées (64 niveaux au plus).";
    case JsonText::has_nul: return "Données JSON invalides : un texte contient un caractère nul.";
    case JsonText::too_wide: return "Données JSON trop volumineuses (5000 champs au plus par objet).";
    case JsonText::too_many_values: return "Données JSON trop volumineuses (200 000 valeurs au plus).";
    case JsonText::malformed: return "Données JSON invalides";
    case JsonText::ok: break;
  }
  return "";
}

void refuse_unsafe_json(JsonText why) {
  switch (why) {
    case JsonText::not_utf8: throw HttpError(400, json_refusal_text(why), "JSON body not UTF-8");
    case JsonText::too_deep: throw HttpError(400, json_refusal_text(why), "JSON body nested too deep");
    case JsonText::has_nul: throw HttpError(400, json_refusal_text(why), "JSON body holds a NUL character");
    case JsonText::too_wide: throw HttpError(400, json_refusal_text(why), "JSON body has an object too wide");
    case JsonText::too_many_values: throw HttpError(400, json_refusal_text(why), "JSON body holds too many values");
    case JsonText::ok:
    case JsonText::malformed: break;
  }
}

}  // namespace qn::http
