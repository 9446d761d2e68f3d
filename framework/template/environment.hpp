// The template environment: loads, parses once and caches templates, and renders them.
#pragma once

#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "framework/template/value.hpp"

namespace qn::tmpl {

// A syntax or rendering error; the message names the template and line.
class TemplateError : public std::runtime_error {
 public:
  TemplateError(std::string template_name, int line, const std::string& message, std::exception_ptr cause = nullptr);
  const std::string& template_name() const { return template_name_; }
  int line() const { return line_; }
  const std::string& detail() const { return detail_; }
  // What a function or filter called by the template threw, kept whole so that the caller answers it as
  // its own (a database pool's refusal is a 503, not a page error); null for the template's own errors.
  const std::exception_ptr& cause() const { return cause_; }

 private:
  std::string template_name_;
  int line_;
  std::string detail_;
  std::exception_ptr cause_;
};

// `{{ value|name(args) }}`: the filtered value and the arguments.
using Filter = std::function<Value(const Value& input, const CallArgs& args)>;
// `value is name(args)`.
using Test = std::function<bool(const Value& input, const CallArgs& args)>;
// Answers the source of a template by name, or nothing when it does not exist.
using Loader = std::function<std::optional<std::string>(const std::string& name)>;

// Values and callables of one rendering on top of the context, e.g. per-request helpers
// (csrf_token(), url_for(...)) that the HTTP layer fills before rendering.
class Locals {
 public:
  void set(std::string name, Value v) { values_.insert_or_assign(std::move(name), std::move(v)); }
  void set_function(std::string name, Function f) { set(std::move(name), Value::function(std::move(f))); }
  const Value* find(const std::string& name) const {
    auto it = values_.find(name);
    return it == values_.end() ? nullptr : &it->second;
  }

 private:
  std::unordered_map<std::string, Value> values_;
};

struct Template;

class Environment {
 public:
  // Templates are files under `root`; names are relative paths with '/'.
  explicit Environment(std::filesystem::path root);
  explicit Environment(Loader loader);
  ~Environment();
  Environment(const Environment&) = delete;
  Environment& operator=(const Environment&) = delete;

  // Registration happens at start-up, before the first rendering; filters and tests are
  // resolved when a template is parsed, so an unknown one is a syntax error.
  void register_filter(const std::string& name, Filter f);
  void register_test(const std::string& name, Test t);
  void register_function(const std::string& name, Function f);
  void register_global(const std::string& name, Json value);

  // Renders `name` with `context` (an object) and optional per-rendering locals.
  // Lookup order: template variables, context, locals, globals and functions.
  std::string render(const std::string& name, const Json& context, const Locals* locals = nullptr) const;

  // Parses (or takes from the cache) a template; throws TemplateError.
  std::shared_ptr<const Template> get_template(const std::string& name) const;
  bool has_template(const std::string& name) const;
  // A further folder searched when the loader has no template of that name (a package's own
  // templates behind the application's). Registration happens at start-up.
  void add_fallback_folder(std::filesystem::path folder);
  // Empties the cache (development: template files edited while the program runs).
  void clear_cache();

  const Filter* find_filter(const std::string& name) const;
  const Test* find_test(const std::string& name) const;
  const Value* find_global(const std::string& name) const;

 private:
  std::optional<std::string> load(const std::string& name) const;

  Loader loader_;
  std::vector<Loader> fallbacks_;
  std::unordered_map<std::string, Filter> filters_;
  std::unordered_map<std::string, Test> tests_;
  std::unordered_map<std::string, Value> globals_;
  mutable std::shared_mutex cache_mutex_;
  mutable std::unordered_map<std::string, std::shared_ptr<const Template>> cache_;
};

}  // namespace qn::tmpl
