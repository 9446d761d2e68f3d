// libFuzzer target: parses and renders arbitrary template text. Any exception other than
// TemplateError, any crash or sanitizer report is a finding.
#include <cstddef>
#include <cstdint>
#include <string>

#include "framework/template/environment.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const qn::tmpl::Json context = qn::tmpl::Json::parse(
      R"({"n": 3, "s": "<b>é</b>", "xs": [1, 2, {"a": null}], "m": {"k": "v"}, "f": 2.5})");
  const std::string source(reinterpret_cast<const char*>(data), size);
  // Every name resolves to the same text, so includes, imports and extends recurse into it.
  qn::tmpl::Environment env([&source](const std::string&) { return std::optional<std::string>(source); });
  try {
    env.render("fuzz.html", context);
  } catch (const qn::tmpl::TemplateError&) {
  }
  return 0;
}
