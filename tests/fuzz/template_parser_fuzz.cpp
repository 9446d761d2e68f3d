// libFuzzer target: parses and renders arbitrary template text over a context of edge values (the integer
// limits, a huge float, text that is not UTF-8). Any exception other than TemplateError, any crash or
// sanitizer report is a finding.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>

#include "framework/template/environment.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using qn::tmpl::Json;
  static const Json context = [] {
    Json c = Json::parse(R"({"n": 3, "s": "<b>é</b>", "xs": [1, 2, {"a": null}], "m": {"k": "v"}, "f": 2.5})");
    c["max"] = std::numeric_limits<std::int64_t>::max();
    c["min"] = std::numeric_limits<std::int64_t>::min();
    c["umax"] = std::numeric_limits<std::uint64_t>::max();
    c["huge"] = 1e308;
    c["tiny"] = 5e-324;
    c["bad"] = "\xCA\xC0\xBC\xED\xA0\x80";
    c["badlist"] = Json::array({"\xE2\x82", Json{{"\xFF", "\xF4\x90\x80\x80"}}});
    return c;
  }();
  const std::string source(reinterpret_cast<const char*>(data), size);
  // Every name resolves to the same text, so includes, imports and extends recurse into it.
  qn::tmpl::Environment env([&source](const std::string&) { return std::optional<std::string>(source); });
  try {
    env.render("fuzz.html", context);
  } catch (const qn::tmpl::TemplateError&) {
  }
  return 0;
}
