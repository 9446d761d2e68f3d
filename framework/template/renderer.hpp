// Rendering state of one `Environment::render` call (engine internals).
#pragma once

#include <exception>

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "framework/template/ast.hpp"

namespace qn::tmpl {

using Vars = std::deque<std::pair<std::string, Value>>;

struct Frame {
  Vars vars;
  const Vars* shared = nullptr;  // an imported template's names
  int next = -1;                 // frame searched after this one
};

class Renderer {
 public:
  Renderer(const Environment& env, const Json& context, const Locals* locals);

  const Environment& env;
  const Json& context;
  const Locals* locals;
  std::string out;
  std::deque<Frame> frames;
  const Template* current = nullptr;
  int depth = 0;
  // Set while an imported template's top level runs: its macros belong to that module.
  const Vars* defining_module = nullptr;
  std::vector<std::shared_ptr<const Template>> keep_alive;
  std::vector<std::unique_ptr<Vars>> modules;

  std::map<std::string, std::vector<const BlockNode*>> block_chain;
  std::vector<std::pair<const std::string*, std::size_t>> block_stack;

  Value lookup(const std::string& name) const;
  void set(const std::string& name, Value v);
  int push_frame(int next);
  void pop_frame() { frames.pop_back(); }
  void render_body(const Body& body) {
    for (const auto& n : body) n->render(*this);
  }
  // Renders a whole template with its inheritance chain into `out`.
  void render_template(const Template& tpl, int line = 0);
  void render_block(const BlockNode& block);
  Value call_super(int line);
  // Renders the body of a macro, defined in frame `scope`, with the given arguments.
  Value call_macro(const MacroNode& macro, int scope, const Vars* module, const CallArgs& args);
  // Top-level names of another template (its macros and sets), for imports.
  const Vars* load_module(const std::string& name, int line);

  [[noreturn]] void fail(int line, const std::string& msg, std::exception_ptr cause = nullptr) const;
  void enter(int line);
  void leave() { --depth; }
};

}  // namespace qn::tmpl
