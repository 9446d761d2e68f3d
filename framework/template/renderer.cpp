/*
 * Evaluates parsed template trees against JSON data and appends the resulting page text to one
 * output string. Statement nodes render by evaluating expression nodes, which return values that
 * either borrow from stored JSON or own a copy. Names resolve through linked frames, then the
 * context, the locals and the globals. Macros and super() swap the output string for a local
 * buffer, so their text comes back as a value already marked safe. The current template, the
 * nesting depth, the frames and the block tables are shared state, which each step that changes
 * them puts back before it returns normally.
 */
#include "framework/template/renderer.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>

#include "framework/template/number.hpp"
#include "framework/text/utf8.hpp"

namespace qn::tmpl {
namespace {

// One budget shared by templates, blocks, super(), macros and module loads: 64 may be open at once
// and the 65th fails, so a template that includes itself ends in an error instead of exhausting
// the call stack.
constexpr int kMaxDepth = 64;

// A part of `parent`: borrowed when the parent is, else copied (the parent may be a temporary).
Value child_of(const Value& parent, const Json& child) {
  return parent.is_borrowed() ? Value::borrow(child) : Value(child);
}

// A view of a stored value: data is borrowed, not copied.
Value view(const Value& v) {
  if (!v.is_data()) return v;
  Value b = Value::borrow(v.json());
  // The borrow is made from the JSON alone, so the safe mark must be carried over by hand; without
  // it, stored macro output would be escaped a second time when printed.
  b.mark_safe(v.is_safe());
  return b;
}

// With index0 = 0 and length = 3 this gives index 1, revindex 3 and revindex0 2; at index0 = 2,
// last is true and revindex is 1. Another name yields undefined, not an error.
Value loop_attr(const LoopState& s, std::string_view name) {
  if (name == "index") return Json(s.index0 + 1);
  if (name == "index0") return Json(s.index0);
  if (name == "first") return Json(s.index0 == 0);
  if (name == "last") return Json(s.index0 + 1 == s.length);
  if (name == "length") return Json(s.length);
  if (name == "revindex") return Json(s.length - s.index0);
  if (name == "revindex0") return Json(s.length - s.index0 - 1);
  return {};
}

Value get_attr(const Value& obj, const std::string& name) {
  if (obj.is_loop()) return loop_attr(*obj.loop_state(), name);
  const Json& j = obj.json();
  if (j.is_object()) {
    auto it = j.find(name);
    return it == j.end() ? Value() : child_of(obj, *it);
  }
  if (j.is_array()) {
    std::size_t i = 0;
    // The target type is unsigned, so a minus sign is not accepted: `list.-1` style names end up
    // undefined, while get_item does support negative indexes.
    const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), i);
    // Digits only; an index too large for size_t is past the end all the same.
    if (name.empty() || end != name.data() + name.size()) return {};
    return ec == std::errc() && i < j.size() ? child_of(obj, j[i]) : Value();
  }
  return {};
}

Value get_item(const Value& obj, const Value& key) {
  const Json& k = key.json();
  // String keys take the attribute path, so `d['a']` equals `d.a`, and `list['0']` reaches the
  // first element just as `list.0` does.
  if (k.is_string()) return get_attr(obj, k.get_ref<const std::string&>());
  const Json& j = obj.json();
  if (j.is_array() && k.is_number_integer()) {
    number::Wide i = number::wide(k);
    const auto n = static_cast<number::Wide>(j.size());
    // Negative indexes count from the end: with n = 3, -1 becomes 2, while -4 becomes -1 and falls
    // through the range test to undefined.
    if (i < 0) i += n;
    return (i >= 0 && i < n) ? child_of(obj, j[static_cast<std::size_t>(i)]) : Value();
  }
  return {};
}

bool is_int(const Json& j) { return j.is_number_integer(); }
double as_double(const Json& j) { return j.get<double>(); }

// -1, 0 or 1; integers compare exactly, signed or not, anything else as doubles.
int compare_numbers(const Json& a, const Json& b) {
  if (is_int(a) && is_int(b)) {
    const number::Wide x = number::wide(a), y = number::wide(b);
    return x < y ? -1 : x > y ? 1 : 0;
  }
  const double x = as_double(a), y = as_double(b);
  return x < y ? -1 : x > y ? 1 : 0;
}

// Undefined equals only undefined, not null. Pairs of numbers go through compare_numbers, so 1
// equals 1.0; since that function returns 0 when a NaN is involved, the isnan tests are what keep
// NaN unequal to itself.
bool equal(const Value& l, const Value& r) {
  if (l.is_undefined() || r.is_undefined()) return l.is_undefined() == r.is_undefined();
  const Json& a = l.json();
  const Json& b = r.json();
  if (!a.is_number() || !b.is_number()) return a == b;
  return compare_numbers(a, b) == 0 && !std::isnan(as_double(a)) && !std::isnan(as_double(b));
}

// Integer operators as Python computes them (floor division and modulo): exact, and an error where the
// result is beyond what a JSON integer holds. Python would answer a larger integer, which we cannot carry;
// a float would print a rounded, wrong figure, so the page fails instead.
Json integer_arith(const Renderer& r, int line, Op op, number::Wide x, number::Wide y) {
  number::Wide v = 0;
  switch (op) {
    case Op::Add: v = x + y; break;
    case Op::Sub: v = x - y; break;
    case Op::Mul: {
      const auto p = number::multiply(x, y);
      if (!p) r.fail(line, "integer overflow");
      v = *p;
      break;
    }
    case Op::FloorDiv:
    case Op::Mod: {
      if (y == 0) r.fail(line, "division by zero");
      number::Wide q = x / y, m = x % y;
      // C++ division truncates toward zero, so the pair is corrected when the remainder and
      // divisor differ in sign: -7 and 2 give q = -3, m = -1, which become -4 and 1. Both stay
      // consistent with q * y + m == x.
      if (m != 0 && ((m < 0) != (y < 0))) {
        --q;
        m += y;
      }
      v = op == Op::FloorDiv ? q : m;
      break;
    }
    default: r.fail(line, "unsupported operator");
  }
  auto j = number::integer(v);
  if (!j) r.fail(line, "integer overflow");
  return std::move(*j);
}

// Float operators; floor division and modulo as CPython computes them. Infinities and NaN would print as
// "null": a result that is not finite is an error.
Json float_arith(const Renderer& r, int line, Op op, double x, double y) {
  double v = 0;
  switch (op) {
    case Op::Add: v = x + y; break;
    case Op::Sub: v = x - y; break;
    case Op::Mul: v = x * y; break;
    case Op::Div:
      if (y == 0.0) r.fail(line, "division by zero");
      v = x / y;
      break;
    case Op::FloorDiv:
    case Op::Mod: {
      if (y == 0.0) r.fail(line, "division by zero");
      double m = std::fmod(x, y);
      // Removing the remainder first makes this quotient a whole number apart from rounding. For
      // -7.5 and 2, m is -1.5 and q is -3; the sign correction below turns them into 0.5 and -4.
      double q = (x - m) / y;
      if (m != 0.0) {
        if ((y < 0) != (m < 0)) {
          m += y;
          q -= 1.0;
        }
      } else {
        // A zero remainder takes the sign of the divisor, so modulo results agree in sign with y
        // even at zero.
        m = std::copysign(0.0, y);
      }
      if (q != 0.0) {
        const double f = std::floor(q);
        // The division may land just below the intended whole number, where a plain floor would be
        // one too small; a fraction above one half therefore rounds up.
        q = q - f > 0.5 ? f + 1.0 : f;
      } else {
        q = std::copysign(0.0, x / y);
      }
      v = op == Op::FloorDiv ? q : m;
      break;
    }
    default: r.fail(line, "unsupported operator");
  }
  if (!std::isfinite(v)) r.fail(line, "number out of range");
  return Json(v);
}

// Writes printed text: escaped unless safe, and with ill-formed UTF-8 replaced so the page stays valid text.
void write_text(std::string& out, std::string_view s, bool safe) {
  // Ill-formed text is repaired into a temporary and passed through once more, so that both the
  // safe and the escaped path receive valid UTF-8. The safe mark skips escaping, not this repair.
  if (!text::is_utf8(s)) {
    const std::string fixed = text::utf8_replacing(s);
    write_text(out, fixed, safe);
    return;
  }
  if (safe) out += s;
  else html_escape_append(out, s);
}

// Evaluates arguments in written order, splitting unnamed from named ones. The renderer travels
// with them because a macro's stored function reaches it only through the call arguments.
void eval_list(Renderer& r, const std::vector<Arg>& in, CallArgs& out) {
  out.renderer = &r;
  out.args.reserve(in.size());
  for (const auto& a : in) {
    if (a.name.empty()) out.args.push_back(a.value->eval(r));
    else out.kwargs.emplace_back(a.name, a.value->eval(r));
  }
}

// Methods of mappings and strings that templates commonly call: `d.items()`, `s.startswith('x')`.
bool call_method(const Value& obj, const std::string& name, const CallArgs& a, Value& result) {
  const Json& j = obj.json();
  if (j.is_object()) {
    if (name == "items") {
      Json out = Json::array();
      for (auto it = j.begin(); it != j.end(); ++it) out.push_back(Json::array({it.key(), it.value()}));
      result = std::move(out);
      return true;
    }
    if (name == "keys" || name == "values") {
      Json out = Json::array();
      for (auto it = j.begin(); it != j.end(); ++it) out.push_back(name == "keys" ? Json(it.key()) : it.value());
      result = std::move(out);
      return true;
    }
    if (name == "get") {
      Value v = get_item(obj, a.get(0));
      // The default applies only to a missing key; a key that is present with a null value returns
      // that null. Without a second argument the fallback is null rather than undefined.
      result = v.is_undefined() ? (a.args.size() > 1 ? a.args[1] : Value(Json(nullptr))) : std::move(v);
      return true;
    }
    return false;
  }
  if (j.is_string()) {
    const auto& s = j.get_ref<const std::string&>();
    const std::string arg = a.get(0).to_string();
    if (name == "startswith") result = Json(s.starts_with(arg));
    else if (name == "endswith") result = Json(s.ends_with(arg));
    else if (name == "strip") {
      auto b = s.find_first_not_of(" \t\r\n");
      auto e = s.find_last_not_of(" \t\r\n");
      result = Json(b == std::string::npos ? std::string() : s.substr(b, e - b + 1));
    } else if (name == "split") {
      Json out = Json::array();
      const std::string sep = a.args.empty() ? " " : arg;
      // An empty separator would match at the same position again and again, so the loop below
      // would never advance.
      if (sep.empty()) return false;
      std::size_t start = 0;
      while (true) {
        auto at = s.find(sep, start);
        // On the last piece `at` is npos, which makes the length huge, and substr cuts it to the
        // rest of the string. "a,b," split at "," gives "a", "b" and a final empty string.
        out.push_back(s.substr(start, at - start));
        if (at == std::string::npos) break;
        start = at + sep.size();
      }
      result = std::move(out);
    } else return false;
    return true;
  }
  return false;
}

}  // namespace

Renderer::Renderer(const Environment& e, const Json& ctx, const Locals* l) : env(e), context(ctx), locals(l) {

}

// Never returns. Callers depend on that, for instance by dereferencing an optional right after the
// check that calls this. The error names `current`, which is why that pointer has to follow the
// template whose nodes are running.
void Renderer::fail(int line, const std::string& msg, std::exception_ptr cause) const {
  throw TemplateError(current ? current->name : std::string("?"), line, msg, std::move(cause));
}

void Renderer::enter(int line) {
  if (++depth > kMaxDepth) {
    // A refused entry has no matching leave(), so its count is taken back here before the throw.
    --depth;
    fail(line, "templates nested too deeply (recursive include or macro?)");
  }
}

// Follows each frame's `next` link rather than plain stack order, so a macro can skip its caller's
// frames. The first match wins even if its value is undefined. Data comes back as a borrow, which
// is valid only while the stored value stays in place.
Value Renderer::lookup(const std::string& name) const {
  int i = static_cast<int>(frames.size()) - 1;
  while (i >= 0) {
    const Frame& f = frames[static_cast<std::size_t>(i)];
    // Newest first matters because ForNode appends without looking for duplicates: with a loop
    // target itself called "loop", the loop state added after it is the one found.
    for (auto it = f.vars.rbegin(); it != f.vars.rend(); ++it)
      if (it->first == name) return view(it->second);
    if (f.shared)
      for (const auto& [k, v] : *f.shared)
        if (k == name) return view(v);
    i = f.next;
  }
  if (context.is_object()) {
    auto it = context.find(name);
    if (it != context.end()) return Value::borrow(*it);
  }
  if (locals)
    if (const Value* v = locals->find(name)) return view(*v);
  if (const Value* v = env.find_global(name)) return view(*v);
  return {};
}

// Writes only to the innermost frame. A variable of the same name further out is hidden, not
// changed, and shows again once this frame is popped.
void Renderer::set(const std::string& name, Value v) {
  Vars& vars = frames.back().vars;
  for (auto& [k, old] : vars) {
    if (k == name) {
      old = std::move(v);
      return;
    }
  }
  vars.emplace_back(name, std::move(v));
}

// `next` is the index of the frame to search after this one, or -1 to end the frame search. An
// index is used since a pointer would dangle when the vector grows.
int Renderer::push_frame(int next) {
  frames.emplace_back();
  frames.back().next = next;
  return static_cast<int>(frames.size()) - 1;
}

// Follows `extends` from the given template up to its root, collects the blocks along the way, and
// renders the root's body. Parent names are evaluated before the child's own `set` statements run,
// so they can use only names that were already visible.
void Renderer::render_template(const Template& tpl, int line) {
  enter(line);
  const Template* saved_current = current;
  std::vector<const Template*> chain{&tpl};
  for (const Template* t = &tpl; t->extends;) {
    current = t;
    const std::string parent = t->extends->eval(*this).to_string();
    if (!env.has_template(parent)) fail(t->extends->line, "template '" + parent + "' not found");
    // Also ends a circle of templates extending each other. The chain may reach 33 entries, which
    // is 32 steps of `extends`.
    if (chain.size() > 32) fail(t->extends->line, "too many levels of 'extends'");
    auto p = env.get_template(parent);
    keep_alive.push_back(p);
    t = p.get();
    chain.push_back(t);
  }
  // An included template gets block tables of its own, so its blocks neither override nor get
  // overridden by equally named ones in the page around it.
  auto saved_chain = std::move(block_chain);
  auto saved_stack = std::move(block_stack);
  block_chain.clear();
  block_stack.clear();
  for (const Template* t : chain)
    for (const auto& [name, block] : t->blocks) block_chain[name].push_back(block);

  // Linking to the frame that was on top lets an included template read its includer's variables,
  // while whatever it sets disappears with the pop below.
  push_frame(static_cast<int>(frames.size()) - 1);
  // A child's own top level only defines names (sets, macros, imports); its text goes nowhere.
  for (std::size_t i = 0; i + 1 < chain.size(); ++i) {
    current = chain[i];
    for (const auto& n : chain[i]->body)
      if (dynamic_cast<const SetNode*>(n.get()) || dynamic_cast<const MacroNode*>(n.get()) ||
          dynamic_cast<const ImportNode*>(n.get()))
        n->render(*this);
  }
  current = chain.back();
  render_body(chain.back()->body);
  pop_frame();

  block_chain = std::move(saved_chain);
  block_stack = std::move(saved_stack);
  current = saved_current;
  leave();
}

// The position comes from the node met in the body, but the content comes from the most derived
// version of that name. A name absent from the chain falls back to the node itself. No frame is
// pushed, so the block sees the variables of the place where it stands.
void Renderer::render_block(const BlockNode& block) {
  auto it = block_chain.find(block.name);
  const BlockNode* target = (it == block_chain.end() || it->second.empty()) ? &block : it->second.front();
  // A block overridden by a block that holds its own name again would recurse without end.
  enter(block.line);
  const Template* saved = current;
  current = target->owner;
  block_stack.emplace_back(&block.name, 0);
  render_body(target->body);
  block_stack.pop_back();
  current = saved;
  leave();
}

Value Renderer::call_super(int line) {
  if (block_stack.empty()) fail(line, "super() used outside a block");
  // Copied rather than referenced, because the emplace_back below may move the stack's storage.
  // With three versions of a block, index 0 calls 1 and 1 calls 2; there, 2 + 1 >= 3 reports that
  // no parent is left.
  auto [name, index] = block_stack.back();
  auto it = block_chain.find(*name);
  if (it == block_chain.end() || index + 1 >= it->second.size()) fail(line, "block '" + *name + "' has no parent block");
  const BlockNode* parent = it->second[index + 1];
  enter(line);
  const Template* saved = current;
  current = parent->owner;
  std::string buffer;
  // The body writes to `out`, so swapping in an empty string captures its text and the second swap
  // restores the page written so far. The captured text was escaped while being written, hence the
  // safe result.
  std::swap(buffer, out);
  block_stack.emplace_back(name, index + 1);
  render_body(parent->body);
  block_stack.pop_back();
  std::swap(buffer, out);
  current = saved;
  leave();
  return Value::safe_html(std::move(buffer));
}

// Arguments bind in parameter order: positional first, then keyword, then default. `scope` is the
// frame the macro was defined in, used when it does not belong to an imported module; the caller's
// own variables are not passed along.
Value Renderer::call_macro(const MacroNode& macro, int scope, const Vars* module, const CallArgs& args) {
  enter(macro.line);
  const Template* saved = current;
  current = macro.owner;
  if (args.args.size() > macro.params.size())
    fail(macro.line, "macro '" + macro.name + "' takes " + std::to_string(macro.params.size()) + " arguments");
  for (const auto& [k, v] : args.kwargs) {
    bool known = false;
    for (const auto& p : macro.params) known = known || p.name == k;
    if (!known) fail(macro.line, "macro '" + macro.name + "' has no argument '" + k + "'");
  }
  const std::size_t base = frames.size();
  if (module) {
    // Module macros get a frame that exposes the module's names and ends the frame search. They
    // see their sibling macros, the context, the locals and the globals, but not the importing
    // template's variables.
    int m = push_frame(-1);
    frames.back().shared = module;
    scope = m;
  }
  push_frame(scope);
  for (std::size_t i = 0; i < macro.params.size(); ++i) {
    const auto& p = macro.params[i];
    Value v;
    if (i < args.args.size()) v = args.args[i];
    else if (const Value* kw = args.kwarg(p.name)) v = *kw;
    else if (p.default_value) v = p.default_value->eval(*this);
    set(p.name, std::move(v));
  }
  std::string buffer;
  std::swap(buffer, out);
  render_body(macro.body);
  std::swap(buffer, out);
  while (frames.size() > base) pop_frame();
  current = saved;
  leave();
  return Value::safe_html(std::move(buffer));
}

// Runs only the definitions at the template's top level and returns the names they leave behind;
// its text is not rendered. The pointer stays valid as `modules` grows, since each table has its
// own heap allocation, and macros keep that same pointer.
const Vars* Renderer::load_module(const std::string& name, int line) {
  if (!env.has_template(name)) fail(line, "template '" + name + "' not found");
  auto tpl = env.get_template(name);
  keep_alive.push_back(tpl);
  enter(line);
  auto module = std::make_unique<Vars>();
  const Template* saved = current;
  const Vars* saved_module = defining_module;
  current = tpl.get();
  defining_module = module.get();
  // With -1 as the link, the module cannot read the importer's variables and depends only on its
  // own names, the context, the locals and the globals.
  push_frame(-1);
  for (const auto& n : tpl->body)
    if (dynamic_cast<const SetNode*>(n.get()) || dynamic_cast<const MacroNode*>(n.get()) ||
        dynamic_cast<const ImportNode*>(n.get()))
      n->render(*this);
  *module = std::move(frames.back().vars);
  pop_frame();
  defining_module = saved_module;
  current = saved;
  leave();
  modules.push_back(std::move(module));
  return modules.back().get();
}

// ---- expressions

Value LiteralExpr::eval(Renderer&) const { return Value::borrow(value.json()); }

Value ListExpr::eval(Renderer& r) const {
  Json out = Json::array();
  for (const auto& e : items) out.push_back(e->eval(r).take_json());
  return out;
}

Value DictExpr::eval(Renderer& r) const {
  Json out = Json::object();
  // Keys are turned into text because JSON objects have string keys; 1 and '1' therefore name the
  // same entry, and a repeated key keeps the last value.
  for (const auto& [k, v] : items) out[k->eval(r).to_string()] = v->eval(r).take_json();
  return out;
}

Value NameExpr::eval(Renderer& r) const { return r.lookup(name); }

Value AttrExpr::eval(Renderer& r) const { return get_attr(object->eval(r), name); }

Value IndexExpr::eval(Renderer& r) const { return get_item(object->eval(r), index->eval(r)); }

Value CallExpr::eval(Renderer& r) const {
  // Handled before name lookup, so a variable called super cannot replace it. With arguments it is
  // treated as an ordinary call.
  if (auto* n = dynamic_cast<const NameExpr*>(callee.get()); n && n->name == "super" && args.empty())
    return r.call_super(line);
  CallArgs a;
  eval_list(r, args, a);
  Value fn;
  if (auto* attr = dynamic_cast<const AttrExpr*>(callee.get())) {
    Value obj = attr->object->eval(r);
    Value result;
    if (obj.is_data() && call_method(obj, attr->name, a, result)) return result;
    fn = get_attr(obj, attr->name);
  } else {
    fn = callee->eval(r);
  }
  if (!fn.is_callable()) {
    std::string what = "value";
    if (auto* n = dynamic_cast<const NameExpr*>(callee.get())) what = "'" + n->name + "'";
    if (auto* at = dynamic_cast<const AttrExpr*>(callee.get())) what = "'" + at->name + "'";
    r.fail(line, what + (fn.is_undefined() ? " is undefined" : " is not callable"));
  }
  try {
    return (*fn.callable())(a);
  } catch (const TemplateError&) {
    throw;
  } catch (const std::exception& e) {
    r.fail(line, e.what(), std::current_exception());
  }
}

Value FilterExpr::eval(Renderer& r) const {
  Value in = input->eval(r);
  CallArgs a;
  eval_list(r, args, a);
  try {
    return (*filter)(in, a);
  } catch (const TemplateError&) {
    throw;
  } catch (const std::exception& e) {
    r.fail(line, "filter '" + name + "': " + e.what(), std::current_exception());
  }
}

Value TestExpr::eval(Renderer& r) const {
  Value in = input->eval(r);
  CallArgs a;
  eval_list(r, args, a);
  // The comparison flips the outcome for negated tests: a true result with `negated` set gives
  // false.
  return Json((*test)(in, a) != negated);
}

Value UnaryExpr::eval(Renderer& r) const {
  Value v = operand->eval(r);
  if (op == Op::Not) return Json(!v.truthy());
  const Json& j = v.json();
  if (!j.is_number()) r.fail(line, "unary operator on a value that is not a number");
  if (op == Op::Pos) return j;
  if (is_int(j)) {
    // Negated in the wide type first and checked afterwards, because negating the smallest signed
    // 64-bit value would overflow in 64 bits.
    auto neg = number::integer(-number::wide(j));
    if (!neg) r.fail(line, "integer overflow");
    return std::move(*neg);
  }
  return Json(-as_double(j));
}

Value BinaryExpr::eval(Renderer& r) const {
  // `and` and `or` return one of the operands, not a boolean, and evaluate the right side only
  // when the left does not decide. `title or 'none'` thus yields the title itself when it is
  // truthy.
  if (op == Op::And) {
    Value l = left->eval(r);
    return l.truthy() ? right->eval(r) : l;
  }
  if (op == Op::Or) {
    Value l = left->eval(r);
    return l.truthy() ? l : right->eval(r);
  }
  Value lv = left->eval(r), rv = right->eval(r);
  const Json& a = lv.json();
  const Json& b = rv.json();
  switch (op) {
    case Op::Eq: return Json(equal(lv, rv));
    case Op::Ne: return Json(!equal(lv, rv));
    case Op::Lt: case Op::Le: case Op::Gt: case Op::Ge: {
      int c;
      if (a.is_number() && b.is_number()) {
        c = compare_numbers(a, b);
      } else if (a.is_string() && b.is_string()) {
        c = a.get_ref<const std::string&>().compare(b.get_ref<const std::string&>());
      } else {
        r.fail(line, "cannot compare " + std::string(a.type_name()) + " with " + b.type_name());
      }
      bool res = op == Op::Lt ? c < 0 : op == Op::Le ? c <= 0 : op == Op::Gt ? c > 0 : c >= 0;
      return Json(res);
    }
    case Op::In: case Op::NotIn: {
      bool found = false;
      // In a string the left side is searched as text, so `1 in 'a1'` is true. Mappings are tested
      // by key, and a right side that is no container gives false for `in` and true for `not in`.
      if (b.is_string()) found = b.get_ref<const std::string&>().find(lv.to_string()) != std::string::npos;
      else if (b.is_array()) for (const auto& e : b) found = found || e == a;
      else if (b.is_object()) found = a.is_string() && b.contains(a.get_ref<const std::string&>());
      return Json(found != (op == Op::NotIn));
    }
    case Op::Concat: {
      if (lv.is_safe() || rv.is_safe()) {
        // The joined value is marked safe and will not be escaped at output, so the plain side has
        // to be escaped now. With two plain sides nothing is escaped here, and printing does it
        // once.
        std::string s = lv.is_safe() ? lv.to_string() : html_escape(lv.to_string());
        s += rv.is_safe() ? rv.to_string() : html_escape(rv.to_string());
        return Value::safe_html(std::move(s));
      }
      return Json(lv.to_string() + rv.to_string());
    }
    case Op::Add:
      if (a.is_string() && b.is_string()) return Json(a.get_ref<const std::string&>() + b.get_ref<const std::string&>());
      if (a.is_array() && b.is_array()) {
        Json out = a;
        for (const auto& e : b) out.push_back(e);
        return out;
      }
      [[fallthrough]];
    default: break;
  }
  if (!a.is_number() || !b.is_number())
    r.fail(line, "arithmetic on " + std::string(lv.is_undefined() ? "undefined" : a.type_name()) + " and " +
                     (rv.is_undefined() ? "undefined" : b.type_name()));
  // True division goes to the float branch even for two integers: 7 / 2 is 3.5 and 6 / 2 is 3.0, a
  // float.
  if (is_int(a) && is_int(b) && op != Op::Div) return integer_arith(r, line, op, number::wide(a), number::wide(b));
  return float_arith(r, line, op, as_double(a), as_double(b));
}

Value CondExpr::eval(Renderer& r) const {
  if (cond->eval(r).truthy()) return then->eval(r);
  return otherwise ? otherwise->eval(r) : Value();
}

// ---- statements

void TextNode::render(Renderer& r) const { r.out += text; }

void OutputNode::render(Renderer& r) const {
  Value v = expr->eval(r);
  if (v.is_data()) {
    const Json& j = v.json();
    if (j.is_string()) {
      write_text(r.out, j.get_ref<const std::string&>(), v.is_safe());
      return;
    }
    // Whole numbers are the most printed values of list pages (ids in every link): their digits go
    // straight to the page, as the JSON text form would print them, with nothing to escape.
    if (j.is_number_integer()) {
      // The longest 64-bit values, signed or unsigned, take 20 characters, so to_chars cannot run
      // out of room and its error code needs no check.
      char digits[24];
      const auto written = j.is_number_unsigned()
                               ? std::to_chars(digits, digits + sizeof digits, j.get<std::uint64_t>())
                               : std::to_chars(digits, digits + sizeof digits, j.get<std::int64_t>());
      r.out.append(digits, written.ptr);
      return;
    }
  }
  write_text(r.out, v.to_string(), v.is_safe());
}

void IfNode::render(Renderer& r) const {
  for (const auto& [cond, body] : branches) {
    if (cond->eval(r).truthy()) {
      r.render_body(body);
      return;
    }
  }
  r.render_body(otherwise);
}

// Iterates over array elements or mapping keys. Other values count as empty and render the `else`
// part, as does an empty collection.
void ForNode::render(Renderer& r) const {
  const Value coll = iterable->eval(r);
  const Json& j = coll.json();
  const std::size_t n = (j.is_array() || j.is_object()) ? j.size() : 0;
  if (n == 0) {
    r.render_body(otherwise);
    return;
  }
  LoopState state{0, n};
  const int parent = static_cast<int>(r.frames.size()) - 1;
  r.push_frame(parent);
  // Kept as an index because rendering the body pushes frames, which can move the vector; bind
  // looks the frame up again on each pass.
  const std::size_t frame = r.frames.size() - 1;
  auto bind = [&](Value item) {
    Vars& vars = r.frames[frame].vars;
    // Clearing also drops what the body set in the previous pass, so such variables do not carry
    // over from one item to the next.
    vars.clear();
    if (targets.size() == 1) {
      vars.emplace_back(targets[0], std::move(item));
    } else {
      // Unpacks by position: the item ["a", 1] with targets k, v binds k to "a" and v to 1.
      // Missing positions become undefined and surplus elements are ignored.
      for (std::size_t t = 0; t < targets.size(); ++t) vars.emplace_back(targets[t], get_item(item, Json(t)));
    }
    vars.emplace_back("loop", Value::loop(&state));
  };
  if (j.is_array()) {
    for (const auto& e : j) {
      // Items borrow from the collection, which lives until the loop ends.
      bind(Value::borrow(e));
      r.render_body(body);
      ++state.index0;
    }
  } else {
    for (auto it = j.begin(); it != j.end(); ++it) {
      bind(Json(it.key()));
      r.render_body(body);
      ++state.index0;
    }
  }
  r.pop_frame();
}

void SetNode::render(Renderer& r) const {
  Value v = value->eval(r);
  // A loop value points at a LoopState on ForNode's stack, so its JSON form is stored instead of a
  // pointer that could outlive the loop.
  if (v.is_loop()) v = v.to_json();
  if (targets.size() == 1) {
    r.set(targets[0], std::move(v));
    return;
  }
  for (std::size_t t = 0; t < targets.size(); ++t) r.set(targets[t], get_item(v, Json(t)).to_json());
}

void BlockNode::render(Renderer& r) const { r.render_block(*this); }

void IncludeNode::render(Renderer& r) const {
  const std::string target = name->eval(r).to_string();
  if (!r.env.has_template(target)) {
    // Covers only a template that does not exist; errors raised while rendering one that does
    // still stop the page.
    if (ignore_missing) return;
    r.fail(line, "template '" + target + "' not found");
  }
  auto tpl = r.env.get_template(target);
  r.keep_alive.push_back(tpl);
  r.render_template(*tpl, line);
}

// Rendering a macro prints nothing and only stores a function under its name. Since `scope` is an
// index and not a snapshot, the body sees that frame as it is at the call, including the macro's
// own name, which allows recursion.
void MacroNode::render(Renderer& r) const {
  const MacroNode* self = this;
  const Vars* module = r.defining_module;
  const int scope = static_cast<int>(r.frames.size()) - 1;
  r.set(name, Value::function([self, module, scope](const CallArgs& a) {
    return a.renderer->call_macro(*self, scope, module, a);
  }));
}

// Each import statement loads the module afresh and copies the requested names into the current
// frame under their aliases. Copied macros still find their siblings through the module table they
// captured.
void ImportNode::render(Renderer& r) const {
  const Vars* module = r.load_module(name->eval(r).to_string(), line);
  for (const auto& [n, as] : names) {
    const Value* found = nullptr;
    for (const auto& [k, v] : *module)
      if (k == n) found = &v;
    if (!found) r.fail(line, "'" + n + "' is not defined in the imported template");
    r.set(as, *found);
  }
}

}  // namespace qn::tmpl
