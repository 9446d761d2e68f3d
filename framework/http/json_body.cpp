#include "framework/http/json_body.hpp"

#include <nlohmann/json.hpp>

#include "framework/http/errors.hpp"
#include "framework/text/utf8.hpp"

namespace qn::http {

namespace {

struct TooDeep {};

template <class Json>
JsonText parse_bounded(std::string_view text, Json& out) {
  out = nullptr;
  if (!text::is_utf8(text)) return JsonText::not_utf8;
  // The library's parser keeps its own stack on the heap; the callback stops it at the first level too many,
  // before any of that level is built.
  using Event = typename Json::parse_event_t;
  const auto bound = [](int depth, Event event, Json&) {
    const bool opens = event == Event::object_start || event == Event::array_start;
    if (opens && depth >= kMaxJsonDepth) throw TooDeep{};
    return true;
  };
  try {
    Json v = Json::parse(text, bound, false);
    if (v.is_discarded()) return JsonText::malformed;
    out = std::move(v);
    return JsonText::ok;
  } catch (const TooDeep&) {
    return JsonText::too_deep;
  }
}

}  // namespace

JsonText parse_json_text(std::string_view text, nlohmann::json& out) { return parse_bounded(text, out); }
JsonText parse_json_text(std::string_view text, nlohmann::ordered_json& out) { return parse_bounded(text, out); }

const char* json_refusal_text(JsonText why) {
  static_assert(kMaxJsonDepth == 64, "the refusal text names the bound");
  switch (why) {
    case JsonText::not_utf8: return "Données JSON invalides : le texte n'est pas en UTF-8.";
    case JsonText::too_deep: return "Données JSON trop imbriquées (64 niveaux au plus).";
    case JsonText::malformed: return "Données JSON invalides";
    case JsonText::ok: break;
  }
  return "";
}

void refuse_unsafe_json(JsonText why) {
  if (why == JsonText::not_utf8 || why == JsonText::too_deep)
    throw HttpError(400, json_refusal_text(why), why == JsonText::too_deep ? "JSON body nested too deep" : "JSON body not UTF-8");
}

}  // namespace qn::http
