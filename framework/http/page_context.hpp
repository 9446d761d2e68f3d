// Values handed to every page template by the context processors.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace qn::http {

class Request;

// Functions callable from a template for this request (`is_module_enabled('x')`, `csrf_token()`).
using PageFunction = std::function<nlohmann::ordered_json(const std::vector<nlohmann::ordered_json>& args)>;

struct PageContext {
  nlohmann::ordered_json values = nlohmann::ordered_json::object();
  std::map<std::string, PageFunction, std::less<>> functions;
};

using ContextProcessor = std::function<void(Request&, PageContext&)>;

}  // namespace qn::http
