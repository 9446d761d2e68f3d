#include "app/utils/templating.hpp"

#include "app/context_processors.hpp"
#include "app/utils/display_filters.hpp"
#include "config/config.hpp"
#include "framework/log/logging.hpp"
#include "framework/template/environment.hpp"

#include <nlohmann/json.hpp>

namespace qn::utils {
namespace {

using Json = nlohmann::ordered_json;

// url_for('static', filename=...) outside a request; the router registers the full url_for.
tmpl::Value static_url_for(const std::string& asset_version, const tmpl::CallArgs& a) {
  const std::string endpoint = a.get(0, "endpoint").to_string();
  if (endpoint != "static" && !endpoint.ends_with(".static"))
    throw std::invalid_argument("url_for: unknown endpoint '" + endpoint + "'");
  std::string url = "/static/" + a.get(1, "filename").to_string();
  bool has_v = false;
  char sep = '?';
  for (const auto& [k, v] : a.kwargs) {
    if (k == "filename") continue;
    has_v = has_v || k == "v";
    url += sep + k + "=" + v.to_string();
    sep = '&';
  }
  if (!has_v) url += sep + std::string("v=") + asset_version;
  return tmpl::Value(url);
}

}  // namespace

std::shared_ptr<tmpl::Environment> make_template_environment(const config::Config& cfg) {
  auto env = std::make_shared<tmpl::Environment>(config::program_root() / "app" / "templates");
  register_filters(*env);
  const std::string version = cfg.asset_version.empty() ? "1" : cfg.asset_version;
  env->register_function("url_for", [version](const tmpl::CallArgs& a) { return static_url_for(version, a); });
  // Defaults of the per-request page globals: what an anonymous visitor gets.
  env->register_function("get_cabinet_background_settings", [](const tmpl::CallArgs&) {
    return tmpl::Value(default_background_settings());
  });
  env->register_function("is_module_enabled", [](const tmpl::CallArgs&) { return tmpl::Value(Json(false)); });
  env->register_global("asset_version", version);
  return env;
}

std::string render_error_page(const tmpl::Environment& env, int code, const tmpl::Locals* locals) {
  const int page = (code == 404 || code == 429) ? code : 500;
  try {
    return env.render("errors/" + std::to_string(page) + ".html", Json{{"code", code}}, locals);
  } catch (const std::exception& e) {
    QN_LOG_ERROR("Page d'erreur {} : {}", page, e.what());
    return "<!doctype html><html lang=\"fr\"><meta charset=\"utf-8\"><title>Erreur</title><h1>" +
           std::string(page == 404 ? "Page introuvable" : page == 429 ? "Trop de requêtes" : "Erreur interne") +
           "</h1></html>";
  }
}

}  // namespace qn::utils
