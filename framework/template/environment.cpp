/*
 * Finds template sources by name, parses them into shared trees kept in a cache, and renders them
 * against a JSON context. A call runs from render through get_template to load, which asks the
 * main loader and then the fallback folders in the order they were added; the Renderer then writes
 * the output. The filter, test and global tables have no lock, so they must be filled before
 * rendering starts; only the cache is guarded, by a shared mutex.
 */
#include "framework/template/environment.hpp"

#include <algorithm>
#include <fstream>
#include <mutex>
#include <sstream>

#include "framework/template/ast.hpp"
#include "framework/template/renderer.hpp"

namespace qn::tmpl {

void register_builtins(Environment& env);  // builtins.cpp

namespace {

// A line of 0 means the error has no place in the source: "page.html: template not found" against
// "page.html:12: ...".
std::string error_text(const std::string& name, int line, const std::string& message) {
  return line > 0 ? name + ":" + std::to_string(line) + ": " + message : name + ": " + message;
}

// Names are relative paths inside the folder; nothing may climb out of it.
bool safe_name(const std::string& name) {
  if (name.empty() || name.front() == '/' || name.find('\\') != std::string::npos ||
      name.find('\0') != std::string::npos)
    return false;
  // Runs up to and including name.size(), so a trailing slash gives a last empty part: "a/" yields
  // "a", then "", and is refused.
  std::size_t start = 0;
  while (start <= name.size()) {
    auto end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    std::string_view part(name.data() + start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

Loader folder_loader(std::filesystem::path root) {
  return [root = std::move(root)](const std::string& name) -> std::optional<std::string> {
    if (!safe_name(name)) return std::nullopt;
    std::ifstream in(root / name, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream s;
    s << in.rdbuf();
    return std::move(s).str();
  };
}

}  // namespace

// The base class is built first, so error_text reads template_name before the member initializer
// moves it away.
TemplateError::TemplateError(std::string template_name, int line, const std::string& message,
                             std::exception_ptr cause)
    : std::runtime_error(error_text(template_name, line, message)),
      template_name_(std::move(template_name)),
      line_(line),
      detail_(message),
      cause_(std::move(cause)) {}

Environment::Environment(std::filesystem::path root) : Environment(folder_loader(std::move(root))) {}

Environment::Environment(Loader loader) : loader_(std::move(loader)) { register_builtins(*this); }

Environment::~Environment() = default;

void Environment::add_fallback_folder(std::filesystem::path folder) { fallbacks_.push_back(folder_loader(std::move(folder))); }

std::optional<std::string> Environment::load(const std::string& name) const {
  if (auto source = loader_(name)) return source;
  for (const auto& fallback : fallbacks_)
    if (auto source = fallback(name)) return source;
  return std::nullopt;
}

void Environment::register_filter(const std::string& name, Filter f) { filters_[name] = std::move(f); }
void Environment::register_test(const std::string& name, Test t) { tests_[name] = std::move(t); }
// Functions share globals_ with plain values, so the last registration of a name replaces the
// earlier one, whichever kind it was.
void Environment::register_function(const std::string& name, Function f) {
  globals_[name] = Value::function(std::move(f));
}
void Environment::register_global(const std::string& name, Json value) { globals_[name] = Value(std::move(value)); }

const Filter* Environment::find_filter(const std::string& name) const {
  auto it = filters_.find(name);
  return it == filters_.end() ? nullptr : &it->second;
}
const Test* Environment::find_test(const std::string& name) const {
  auto it = tests_.find(name);
  return it == tests_.end() ? nullptr : &it->second;
}
const Value* Environment::find_global(const std::string& name) const {
  auto it = globals_.find(name);
  return it == globals_.end() ? nullptr : &it->second;
}

// Reading and parsing happen with no lock held, so two threads may parse the same name at once;
// try_emplace keeps the tree already stored and hands that one out. A failed load or parse throws
// before anything is stored, so the next call tries again.
std::shared_ptr<const Template> Environment::get_template(const std::string& name) const {
  {
    std::shared_lock lock(cache_mutex_);
    auto it = cache_.find(name);
    if (it != cache_.end()) return it->second;
  }
  std::optional<std::string> source = load(name);
  if (!source) throw TemplateError(name, 0, "template not found");
  std::shared_ptr<const Template> parsed = parse_template(name, *source, *this);
  std::unique_lock lock(cache_mutex_);
  return cache_.try_emplace(name, std::move(parsed)).first->second;
}

bool Environment::has_template(const std::string& name) const {
  {
    std::shared_lock lock(cache_mutex_);
    if (cache_.count(name)) return true;
  }
  return load(name).has_value();
}

void Environment::clear_cache() {
  std::unique_lock lock(cache_mutex_);
  cache_.clear();
}

std::string Environment::render(const std::string& name, const Json& context, const Locals* locals) const {
  auto tpl = get_template(name);
  Renderer r(*this, context, locals);
  r.out.reserve(std::max<std::size_t>(tpl->output_hint.load(std::memory_order_relaxed), 4096));
  r.keep_alive.push_back(tpl);
  r.current = tpl.get();
  r.render_template(*tpl);
  // The next rendering reserves this much: the size just written plus an eighth, so 8000 bytes
  // store 9000. Being only a guess, it needs no stronger memory order.
  tpl->output_hint.store(r.out.size() + r.out.size() / 8, std::memory_order_relaxed);
  return std::move(r.out);
}

}  // namespace qn::tmpl
