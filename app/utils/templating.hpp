// The page template environment of the application and the page globals every page can use.
#pragma once

#include <memory>
#include <string>

namespace qn::config {
struct Config;
}
namespace qn::tmpl {
class Environment;
class Locals;
}  // namespace qn::tmpl

namespace qn::utils {

// Templates from app/templates, with the display filters and the page globals' defaults
// (what an anonymous visitor sees); the HTTP layer overrides the per-request ones through Locals.
std::shared_ptr<tmpl::Environment> make_template_environment(const config::Config& cfg);

// The styled error page for 404, 429 or 500 (any other code gets the 500 page); never throws:
// a broken template falls back to a bare page and is logged.
std::string render_error_page(const tmpl::Environment& env, int code, const tmpl::Locals* locals = nullptr);

}  // namespace qn::utils
