/*
 * Sets up the page templates and renders pages and error pages with them. The environment is built
 * once with defaults that work without a request; for each request, page_locals gathers the
 * context values and functions and the router's url_for, and these are passed beside the page's
 * own context. install_templates must run after app.web is set for error pages to be styled, since
 * it registers the error renderer there and otherwise stops after building the environment.
 */
#include "app/utils/templating.hpp"

#include "app/constants/bilan_vocabulary.hpp"
#include "app/context_processors.hpp"
#include "app/factory.hpp"
#include "app/utils/display_filters.hpp"
#include "config/config.hpp"
#include "framework/http/request.hpp"
#include "framework/http/response.hpp"
#include "framework/http/web_app.hpp"
#include "framework/log/logging.hpp"
#include "framework/template/environment.hpp"

#include <nlohmann/json.hpp>

namespace qn::utils {
namespace {

using Json = nlohmann::ordered_json;

// url_for('static', filename=...) outside a request; the router registers the full url_for.
tmpl::Value static_url_for(const std::string& asset_version, const tmpl::CallArgs& a) {
  const std::string endpoint = a.get(0, "endpoint").to_string();
  // An endpoint such as "name.static" is accepted too, but its prefix is dropped: it gives the
  // same /static/ address as plain "static".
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
  // The asset version is added unless the caller gave its own v. With version 1, filename "a.css"
  // gives "/static/a.css?v=1", and adding x=3 gives "/static/a.css?x=3&v=1", because sep has
  // become '&' after the first value.
  if (!has_v) url += sep + std::string("v=") + asset_version;
  return tmpl::Value(url);
}

}  // namespace

std::shared_ptr<tmpl::Environment> make_template_environment(const config::Config& cfg) {
  auto env = std::make_shared<tmpl::Environment>(config::program_root() / "app" / "templates");
  register_filters(*env, constants::bilan_field_choices);
  const std::string version = cfg.asset_version.empty() ? "1" : cfg.asset_version;
  // The version is captured by copy, so the function does not depend on cfg once the environment
  // is built.
  env->register_function("url_for", [version](const tmpl::CallArgs& a) { return static_url_for(version, a); });
  // Defaults of the per-request page globals: what an anonymous visitor gets.
  env->register_function("get_cabinet_background_settings", [](const tmpl::CallArgs&) {
    return tmpl::Value(default_background_settings());
  });
  env->register_function("is_module_enabled", [](const tmpl::CallArgs&) { return tmpl::Value(Json(false)); });
  env->register_global("asset_version", version);
  return env;
}

tmpl::Locals page_locals(const http::WebApp& web, http::Request& req) {
  tmpl::Locals locals;
  http::PageContext ctx = web.page_context(req);
  for (auto it = ctx.values.begin(); it != ctx.values.end(); ++it) locals.set(it.key(), tmpl::Value(it.value()));
  for (auto& [name, fn] : ctx.functions) {
    // Template arguments are turned into JSON before the call: f("a", k=1) reaches fn as ["a",
    // {"k": 1}], and without keywords no trailing object is added.
    locals.set_function(name, [fn = std::move(fn)](const tmpl::CallArgs& a) {
      std::vector<Json> args;
      args.reserve(a.args.size() + 1);
      for (const auto& v : a.args) args.push_back(v.to_json());
      if (!a.kwargs.empty()) {
        Json kw = Json::object();
        for (const auto& [k, v] : a.kwargs) kw[k] = v.to_json();
        args.push_back(std::move(kw));
      }
      return tmpl::Value(fn(args));
    });
  }
  // web is captured by reference, so the returned locals must not outlive the web application.
  locals.set_function("url_for", [&web](const tmpl::CallArgs& a) {
    http::UrlValues values;
    for (const auto& [k, v] : a.kwargs) values.emplace_back(k, v.to_string());
    return tmpl::Value(web.url_for(a.get(0, "endpoint").to_string(), values));
  });
  return locals;
}

std::string render_page(const tmpl::Environment& env, http::Request& req, const std::string& name,
                        const Json& context) {
  // A request tied to no web application has no page globals to gather, so the environment's
  // defaults apply.
  if (!req.app) return env.render(name, context);
  const tmpl::Locals locals = page_locals(*req.app, req);
  return env.render(name, context, &locals);
}

void install_templates(App& app) {
  app.templates = make_template_environment(*app.config);
  if (!app.web) return;
  // The renderer holds the environment weakly, so it does not keep it alive; once the App has
  // dropped it, lock() gives null and the renderer returns nothing. The plain web pointer is the
  // very application that the renderer is registered on.
  std::weak_ptr<tmpl::Environment> templates = app.templates;
  http::WebApp* web = app.web.get();
  web->set_error_renderer([templates, web](http::Request& req, int status,
                                           const std::string& message) -> std::optional<http::Response> {
    auto env = templates.lock();
    if (!env || (status != 404 && status != 429 && status != 500)) return std::nullopt;
    const tmpl::Locals locals = page_locals(*web, req);
    return http::Response::html(render_error_page(*env, status, &locals, message), status);
  });
}

std::string render_error_page(const tmpl::Environment& env, int code, const tmpl::Locals* locals,
                              const std::string& detail) {
  // Only the choice of template is narrowed: code 503 renders errors/500.html, yet the template
  // still receives 503 as its code.
  const int page = (code == 404 || code == 429) ? code : 500;
  try {
    return env.render("errors/" + std::to_string(page) + ".html", Json{{"code", code}, {"detail", detail}}, locals);
  } catch (const std::exception& e) {
    QN_LOG_ERROR("Page d'erreur {} : {}", page, e.what());
    return "<!doctype html><html lang=\"fr\"><meta charset=\"utf-8\"><title>Erreur</title><h1>" +
           std::string(page == 404 ? "Page introuvable" : page == 429 ? "Trop de requêtes" : "Erreur interne") +
           "</h1></html>";
  }
}

}  // namespace qn::utils
