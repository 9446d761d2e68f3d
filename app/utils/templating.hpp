// The page template environment of the application and the page globals every page can use.
#pragma once

#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace qn {
struct App;
}
namespace qn::config {
struct Config;
}
namespace qn::http {
class Request;
class WebApp;
}  // namespace qn::http
namespace qn::tmpl {
class Environment;
class Locals;
}  // namespace qn::tmpl

namespace qn::utils {

// Templates from app/templates, with the display filters and the page globals' defaults
// (what an anonymous visitor sees); the HTTP layer overrides the per-request ones through Locals.
std::shared_ptr<tmpl::Environment> make_template_environment(const config::Config& cfg);

// Builds app.templates and makes the web application answer 404, 429 and 500 with the styled
// error pages (other statuses keep the built-in page).
void install_templates(App& app);

// The request's page globals: every context processor's values and functions, and the router's
// url_for (keyword arguments become the address's values). A context-processor function receives
// the positional arguments, then, when keywords are given, one object holding them.
tmpl::Locals page_locals(const http::WebApp& web, http::Request& req);

// A page template rendered for a request with its page globals (those of the request's application).
std::string render_page(const tmpl::Environment& env, http::Request& req, const std::string& name,
                        const nlohmann::ordered_json& context);

// The styled error page for 404, 429 or 500 (any other code gets the 500 page); never throws:
// a broken template falls back to a bare page and is logged.
// `detail` is shown under the page's own text when it says something else (e.g. "Patient introuvable").
std::string render_error_page(const tmpl::Environment& env, int code, const tmpl::Locals* locals = nullptr,
                              const std::string& detail = {});

}  // namespace qn::utils
