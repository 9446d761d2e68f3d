// Values seen by templates: JSON data (owned or borrowed), HTML marked safe, and callables.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace qn::tmpl {

using Json = nlohmann::ordered_json;

class Value;
struct CallArgs;
struct LoopState;
class Renderer;

// A function callable from a template: `name(a, b, key=c)`.
using Function = std::function<Value(const CallArgs&)>;

class Value {
 public:
  Value() = default;  // undefined
  Value(Json j) : kind_(Kind::Data), own_(std::move(j)) {}  // NOLINT: implicit by design
  Value(const char* s) : Value(Json(s)) {}                   // NOLINT
  Value(std::string s) : Value(Json(std::move(s))) {}        // NOLINT

  // Borrows data that outlives the rendering (the context, the globals); no copy is made.
  static Value borrow(const Json& j) {
    Value v;
    v.kind_ = Kind::Data;
    v.ref_ = &j;
    return v;
  }
  // HTML that is written out as is.
  static Value safe_html(std::string html) {
    Value v(Json(std::move(html)));
    v.safe_ = true;
    return v;
  }
  static Value function(Function f) {
    Value v;
    v.kind_ = Kind::Callable;
    v.fn_ = std::make_shared<const Function>(std::move(f));
    return v;
  }
  static Value loop(const LoopState* state) {
    Value v;
    v.kind_ = Kind::Loop;
    v.loop_ = state;
    return v;
  }

  bool is_undefined() const { return kind_ == Kind::Undefined; }
  bool is_callable() const { return kind_ == Kind::Callable; }
  bool is_loop() const { return kind_ == Kind::Loop; }
  bool is_data() const { return kind_ == Kind::Data; }
  bool is_safe() const { return safe_; }
  bool is_borrowed() const { return ref_ != nullptr; }
  bool is_string() const { return is_data() && json().is_string(); }
  // Null, undefined and loop state all read as JSON null here.
  const Json& json() const;
  const Function* callable() const { return fn_.get(); }
  const LoopState* loop_state() const { return loop_; }

  // Takes the data out (copying a borrowed value).
  Json take_json() &&;
  Json to_json() const;  // the loop state as an object, other data as is
  bool truthy() const;
  // Text form as printed by `{{ }}` before escaping.
  std::string to_string() const;
  Value& mark_safe(bool s = true) {
    safe_ = s;
    return *this;
  }

 private:
  enum class Kind : unsigned char { Undefined, Data, Callable, Loop };
  Kind kind_ = Kind::Undefined;
  bool safe_ = false;
  const Json* ref_ = nullptr;
  const LoopState* loop_ = nullptr;
  Json own_;
  std::shared_ptr<const Function> fn_;
};

// Arguments of a call or a filter (the filtered value comes separately).
struct CallArgs {
  std::vector<Value> args;
  std::vector<std::pair<std::string, Value>> kwargs;
  Renderer* renderer = nullptr;  // engine internals (macros); not for registered functions

  // Positional argument `i`, else keyword `name`, else undefined.
  const Value& get(std::size_t i, std::string_view name = {}) const;
  const Value* kwarg(std::string_view name) const;
};

struct LoopState {
  std::size_t index0 = 0;
  std::size_t length = 0;
};

// HTML escaping as the page output does it (& < > " ').
std::string html_escape(std::string_view s);
void html_escape_append(std::string& out, std::string_view s);

}  // namespace qn::tmpl
