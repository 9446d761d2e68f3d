// Syntax tree of a parsed template (engine internals).
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "framework/template/environment.hpp"
#include "framework/template/value.hpp"

namespace qn::tmpl {

class Renderer;
// Declared ahead because blocks and macros point back to the template that holds them.
struct Template;

// Evaluation is const and receives its state through the Renderer, so a parsed tree can serve many
// renderings. The virtual destructor is required, as ExprPtr deletes nodes through this base.
struct Expr {
  int line = 0;
  virtual ~Expr() = default;
  virtual Value eval(Renderer& r) const = 0;
};
using ExprPtr = std::unique_ptr<Expr>;

// Unlike an Expr, a Node answers no value: whatever it produces has to go through the Renderer.
struct Node {
  int line = 0;
  virtual ~Node() = default;
  virtual void render(Renderer& r) const = 0;
};
using NodePtr = std::unique_ptr<Node>;
using Body = std::vector<NodePtr>;

struct Arg {
  std::string name;  // empty for a positional argument
  ExprPtr value;
};

struct LiteralExpr final : Expr {
  Value value;
  Value eval(Renderer&) const override;
};
struct ListExpr final : Expr {
  std::vector<ExprPtr> items;
  Value eval(Renderer& r) const override;
};
// Keys are expressions as well, so they are known only at evaluation; the vector keeps pairs in
// order, repeated keys included.
struct DictExpr final : Expr {
  std::vector<std::pair<ExprPtr, ExprPtr>> items;
  Value eval(Renderer& r) const override;
};
struct NameExpr final : Expr {
  std::string name;
  Value eval(Renderer& r) const override;
};
struct AttrExpr final : Expr {
  ExprPtr object;
  std::string name;
  Value eval(Renderer& r) const override;
};
struct IndexExpr final : Expr {
  ExprPtr object, index;
  Value eval(Renderer& r) const override;
};
struct CallExpr final : Expr {
  ExprPtr callee;
  std::vector<Arg> args;
  Value eval(Renderer& r) const override;
};
// `filter` is not owned, so the registered filter must outlive the tree.
struct FilterExpr final : Expr {
  ExprPtr input;
  std::string name;
  const Filter* filter = nullptr;
  std::vector<Arg> args;
  Value eval(Renderer& r) const override;
};
// `test` is borrowed in the same way as a filter.
struct TestExpr final : Expr {
  ExprPtr input;
  std::string name;
  const Test* test = nullptr;
  bool negated = false;
  std::vector<Arg> args;
  Value eval(Renderer& r) const override;
};
// Shared by both operator nodes: Not, Neg and Pos take one operand, the others two. The types do
// not enforce this, so whoever builds a node must pair them rightly.
enum class Op { Or, And, Not, Neg, Pos, Eq, Ne, Lt, Le, Gt, Ge, In, NotIn, Add, Sub, Mul, Div, FloorDiv, Mod, Concat };
struct UnaryExpr final : Expr {
  Op op;
  ExprPtr operand;
  Value eval(Renderer& r) const override;
};
struct BinaryExpr final : Expr {
  Op op;
  ExprPtr left, right;
  Value eval(Renderer& r) const override;
};
// The fields follow the written order, `then if cond else otherwise`.
struct CondExpr final : Expr {
  ExprPtr then, cond, otherwise;  // otherwise may be null (undefined)
  Value eval(Renderer& r) const override;
};

struct TextNode final : Node {
  std::string text;
  void render(Renderer& r) const override;
};
struct OutputNode final : Node {
  ExprPtr expr;
  void render(Renderer& r) const override;
};
// Each pair joins a condition to its body, so an if with one elif takes two pairs.
struct IfNode final : Node {
  std::vector<std::pair<ExprPtr, Body>> branches;
  Body otherwise;
  void render(Renderer& r) const override;
};
struct ForNode final : Node {
  std::vector<std::string> targets;
  ExprPtr iterable;
  Body body, otherwise;
  void render(Renderer& r) const override;
};
struct SetNode final : Node {
  std::vector<std::string> targets;
  ExprPtr value;
  void render(Renderer& r) const override;
};
// `owner` is a plain pointer because the template already owns this node through its body; a
// shared_ptr back would form a cycle that is never freed.
struct BlockNode final : Node {
  std::string name;
  const Template* owner = nullptr;
  Body body;
  void render(Renderer& r) const override;
};
// The name is an expression, so which template is meant may be known only while rendering.
struct IncludeNode final : Node {
  ExprPtr name;
  bool ignore_missing = false;
  void render(Renderer& r) const override;
};
struct MacroParam {
  std::string name;
  ExprPtr default_value;  // may be null
};
struct MacroNode final : Node {
  std::string name;
  const Template* owner = nullptr;
  std::vector<MacroParam> params;
  Body body;
  void render(Renderer& r) const override;  // defines the macro in the current scope
};
struct ImportNode final : Node {
  ExprPtr name;
  std::vector<std::pair<std::string, std::string>> names;  // `from "x" import a as b`
  void render(Renderer& r) const override;
};

// The atomic member makes this type neither copyable nor movable, so its address stays fixed and
// the `owner` pointers in its nodes remain valid for its lifetime. Being mutable, it can be
// updated through a const Template, even by several threads at once.
struct Template {
  std::string name;
  // Size of the last output, so the next rendering allocates its buffer once.
  mutable std::atomic<std::size_t> output_hint{0};
  // Owns the nodes that `blocks` merely points to: removing or replacing a block here without
  // updating the map leaves a dangling pointer.
  Body body;
  ExprPtr extends;                                 // parent template name, when any
  std::map<std::string, const BlockNode*> blocks;  // every block, nested ones too
};

// Parses a template source; filters and tests are looked up in `env`.
std::shared_ptr<Template> parse_template(const std::string& name, const std::string& source, const Environment& env);

}  // namespace qn::tmpl
