#include "app/services/ai/event_reader.hpp"

#include <array>
#include <cmath>
#include <cstdlib>
#include <locale.h>

#include "framework/http/json_body.hpp"
#include "framework/http/user_error.hpp"
#include "framework/text/utf8.hpp"

namespace qn::ai {

namespace event_scan {
namespace {

constexpr const char* kEventBroken = "Flux IA interrompu ou incompatible. Réessayez.";
constexpr const char* kEventInterrupted = "Le fournisseur a interrompu la génération.";
constexpr const char* kEventLengthLimit = "Réponse interrompue : limite du modèle atteinte.";
constexpr const char* kEventUnfinished = "Le fournisseur n’a pas terminé la réponse.";
constexpr const char* kEventBadPiece = "Format de flux IA invalide.";

// The text is not one the bounded reader would take.
struct Refused {};

enum class Type : unsigned char { absent, null, boolean, number, string, object, array };

// A member kept for the checks made once the whole event has been read.
struct Scalar {
  Type type = Type::absent;
  bool truth = false;  // a boolean's value; a number other than zero; a string, object or array not empty
  std::string text;    // a string's decoded text

  bool present() const { return type != Type::absent && type != Type::null; }
  bool is(std::string_view s) const { return type == Type::string && text == s; }
  void reset() {
    type = Type::absent;
    truth = false;
    text.clear();
  }
};

// Bytes that end a plain run inside a string: the quote, the backslash, control characters and the lead
// of a multi-byte character (checked as UTF-8).
constexpr std::array<bool, 256> kStringStops = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[static_cast<std::size_t>(c)] = true;
  for (int c = 0x80; c < 0x100; ++c) t[static_cast<std::size_t>(c)] = true;
  t['"'] = true;
  t['\\'] = true;
  return t;
}();

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A JSON number's value as the C library reads it, whatever the process's locale (the desktop window
// sets the user's, where the decimal separator may be a comma).
double number_value(const char* begin, const char* end) {
  static const locale_t c_numbers = newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(nullptr));
  const std::string digits(begin, end);
  return strtod_l(digits.c_str(), nullptr, c_numbers);
}

// One pass over a JSON text: every value is checked as the bounded reader checks it, the members a format
// asks for are handed to it, the others skipped. Nesting is bounded by kMaxJsonDepth, so the recursion is.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {
    if (text.starts_with("\xEF\xBB\xBF")) p_ += 3;  // a byte order mark, which the library's reader skips
  }

  // The kind of the next value, which is not read yet.
  Type peek() {
    space();
    if (p_ == end_) throw Refused{};
    switch (*p_) {
      case '{': return Type::object;
      case '[': return Type::array;
      case '"': return Type::string;
      case 't':
      case 'f': return Type::boolean;
      case 'n': return Type::null;
      default: return Type::number;
    }
  }

  // Reads an object: on_member(key) is called before each member's value, which it reads and returns true
  // for, or leaves to be skipped by returning false. The key is valid until the value is read.
  template <class OnMember>
  void object(OnMember&& on_member) {
    space();
    expect('{');
    enter();
    space();
    if (p_ < end_ && *p_ == '}') {
      ++p_;
      --depth_;
      return;
    }
    int members = 0;
    for (;;) {
      space();
      if (p_ == end_ || *p_ != '"') throw Refused{};
      key_.clear();
      string(&key_);
      if (++members > http::kMaxJsonMembers) throw Refused{};
      space();
      expect(':');
      if (!on_member(std::string_view(key_))) skip();
      space();
      if (p_ == end_) throw Refused{};
      if (*p_ == ',') {
        ++p_;
        continue;
      }
      expect('}');
      break;
    }
    --depth_;
  }

  // Reads an array: on_item(index) reads the item and returns true, or returns false to have it skipped.
  template <class OnItem>
  void array(OnItem&& on_item) {
    space();
    expect('[');
    enter();
    space();
    if (p_ < end_ && *p_ == ']') {
      ++p_;
      --depth_;
      return;
    }
    for (std::size_t index = 0;; ++index) {
      if (!on_item(index)) skip();
      space();
      if (p_ == end_) throw Refused{};
      if (*p_ == ',') {
        ++p_;
        continue;
      }
      expect(']');
      break;
    }
    --depth_;
  }

  void skip() {
    switch (peek()) {
      case Type::object: return object([](std::string_view) { return false; });
      case Type::array: return array([](std::size_t) { return false; });
      case Type::string: return string(nullptr);
      case Type::boolean: return literal(*p_ == 't' ? "true" : "false");
      case Type::null: return literal("null");
      default: number(false); return;
    }
  }

  void value(Scalar& out) {
    out.reset();
    out.type = peek();
    switch (out.type) {
      case Type::object:
        return object([&out](std::string_view) {
          out.truth = true;
          return false;
        });
      case Type::array:
        return array([&out](std::size_t) {
          out.truth = true;
          return false;
        });
      case Type::string:
        string(&out.text);
        out.truth = !out.text.empty();
        return;
      case Type::boolean:
        out.truth = *p_ == 't';
        return literal(out.truth ? "true" : "false");
      case Type::null: return literal("null");
      default: out.truth = number(true); return;
    }
  }

  // Nothing but white space may follow the value.
  void finish() {
    space();
    if (p_ != end_) throw Refused{};
  }

 private:
  void space() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }

  void expect(char c) {
    if (p_ == end_ || *p_ != c) throw Refused{};
    ++p_;
  }

  void enter() {
    if (depth_ >= http::kMaxJsonDepth) throw Refused{};
    ++depth_;
  }

  void literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) throw Refused{};
    p_ += word.size();
  }

  // At the opening quote: reads to the closing one, the decoded text appended to *out when given.
  void string(std::string* out) {
    ++p_;
    const char* run = p_;
    for (;;) {
      while (p_ < end_ && !kStringStops[static_cast<unsigned char>(*p_)]) ++p_;
      if (p_ == end_) throw Refused{};
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        if (out) out->append(run, p_);
        ++p_;
        return;
      }
      if (c == '\\') {
        if (out) out->append(run, p_);
        escape(out);
        run = p_;
        continue;
      }
      if (c < 0x20) throw Refused{};  // a control character is written escaped
      const std::size_t n = text::utf8_char_length(std::string_view(p_, static_cast<std::size_t>(end_ - p_)), 0);
      if (n == 0) throw Refused{};
      p_ += n;
    }
  }

  // At a backslash: one escape; a \u escape of a high surrogate must be followed by that of a low one.
  void escape(std::string* out) {
    ++p_;
    if (p_ == end_) throw Refused{};
    char plain = 0;
    switch (*p_++) {
      case '"': plain = '"'; break;
      case '\\': plain = '\\'; break;
      case '/': plain = '/'; break;
      case 'b': plain = '\b'; break;
      case 'f': plain = '\f'; break;
      case 'n': plain = '\n'; break;
      case 'r': plain = '\r'; break;
      case 't': plain = '\t'; break;
      case 'u': {
        char32_t cp = hex4();
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') throw Refused{};
          p_ += 2;
          const char32_t low = hex4();
          if (low < 0xDC00 || low > 0xDFFF) throw Refused{};
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
          throw Refused{};  // a low surrogate alone
        } else if (cp == 0) {
          throw Refused{};  // NUL, which the databases refuse or cut
        }
        if (out) text::append_code_point(*out, cp);
        return;
      }
      default: throw Refused{};
    }
    if (out) out->push_back(plain);
  }

  char32_t hex4() {
    if (end_ - p_ < 4) throw Refused{};
    char32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      const int d = hex_value(p_[i]);
      if (d < 0) throw Refused{};
      v = v * 16 + static_cast<char32_t>(d);
    }
    p_ += 4;
    return v;
  }

  // Reads a number (JSON's grammar: no leading zero, digits after a point and in an exponent); true when
  // `want_value` and it is not zero. One beyond a double is refused, as the library refuses it.
  bool number(bool want_value) {
    const char* start = p_;
    if (p_ < end_ && *p_ == '-') ++p_;
    const char* whole = p_;
    if (p_ == end_) throw Refused{};
    if (*p_ == '0') {
      ++p_;
    } else if (*p_ >= '1' && *p_ <= '9') {
      while (p_ < end_ && is_digit(*p_)) ++p_;
    } else {
      throw Refused{};
    }
    const auto whole_digits = p_ - whole;
    if (p_ < end_ && *p_ == '.') {
      ++p_;
      if (p_ == end_ || !is_digit(*p_)) throw Refused{};
      while (p_ < end_ && is_digit(*p_)) ++p_;
    }
    bool exponent = false;
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      exponent = true;
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || !is_digit(*p_)) throw Refused{};
      while (p_ < end_ && is_digit(*p_)) ++p_;
    }
    // Only an exponent or more than 308 digits before the point reach past the largest double.
    if (!want_value && !exponent && whole_digits <= 308) return false;
    const double v = number_value(start, p_);
    if (!std::isfinite(v)) throw Refused{};
    return v != 0;
  }

  const char* p_;
  const char* end_;
  int depth_ = 0;
  std::string key_;
};

// ---------------------------------------------------------------------------------------------------------
// The formats. Each reads the whole event first, keeping the members it needs (a repeated member replaces
// the earlier one, as in a parsed document), then makes its checks in a fixed order.

// The members every format checks: a non-empty `error`, or `type` "error", is an error event.
struct Common {
  Scalar error, type;

  bool take(Scanner& s, std::string_view key) {
    if (key == "error") {
      s.value(error);
      return true;
    }
    if (key == "type") {
      s.value(type);
      return true;
    }
    return false;
  }

  void check() const {
    const bool failed = error.type != Type::absent ? error.truth : type.is("error");
    if (failed) throw http::UserError(kEventInterrupted);
  }
};

// A piece of text: absent or null is nothing, a string is itself, anything else is refused.
std::string piece_of(Scalar& value) {
  if (!value.present()) return {};
  if (value.type != Type::string) throw http::UserError(kEventBadPiece);
  return std::move(value.text);
}

bool present(Type t) { return t != Type::absent && t != Type::null; }

// Ollama: `response` (generation) or `message`.`content` (chat); `done` true completes.
EventText read_ollama(Scanner& s, bool chat) {
  Common top;
  Scalar reason, done, response, content;
  Type message = Type::absent;
  s.object([&](std::string_view key) {
    if (top.take(s, key)) return true;
    if (key == "done_reason") {
      s.value(reason);
    } else if (key == "done") {
      s.value(done);
    } else if (!chat && key == "response") {
      s.value(response);
    } else if (chat && key == "message") {
      content.reset();
      message = s.peek();
      if (message != Type::object) return false;
      s.object([&](std::string_view k) {
        if (k != "content") return false;
        s.value(content);
        return true;
      });
    } else {
      return false;
    }
    return true;
  });
  s.finish();
  top.check();
  if (reason.is("length")) throw http::UserError(kEventLengthLimit);
  EventText out;
  if (!chat) {
    out.piece = piece_of(response);
  } else if (present(message)) {
    if (message != Type::object) throw Refused{};
    out.piece = piece_of(content);
  }
  out.complete = done.type == Type::boolean && done.truth;
  return out;
}

// Anthropic: the `text` of a `delta` of type "text_delta"; a stop for refusal or length is refused;
// `type` "message_stop" completes.
EventText read_anthropic(Scanner& s) {
  Common top;
  Type delta = Type::absent;
  Scalar stop, delta_type, text;
  s.object([&](std::string_view key) {
    if (top.take(s, key)) return true;
    if (key != "delta") return false;
    stop.reset();
    delta_type.reset();
    text.reset();
    delta = s.peek();
    if (delta != Type::object) return false;
    s.object([&](std::string_view k) {
      if (k == "stop_reason") {
        s.value(stop);
      } else if (k == "type") {
        s.value(delta_type);
      } else if (k == "text") {
        s.value(text);
      } else {
        return false;
      }
      return true;
    });
    return true;
  });
  s.finish();
  top.check();
  EventText out;
  if (present(delta)) {
    if (delta != Type::object) throw Refused{};
    if (stop.is("refusal") || stop.is("max_tokens")) throw http::UserError(kEventUnfinished);
    if (delta_type.is("text_delta")) out.piece = piece_of(text);
  }
  out.complete = top.type.is("message_stop");
  return out;
}

// Gemini: the texts of the parts of the first candidate's content, thought parts skipped; a `finishReason`
// other than "STOP" is refused, "STOP" completes.
EventText read_google(Scanner& s) {
  Common top;
  Type candidates = Type::absent, first = Type::absent, content = Type::absent, parts = Type::absent;
  Scalar finish, thought, text;
  // The parts are joined as they are read; the first faulty one is kept, to be raised after the checks
  // that come before it.
  enum class Fault { none, broken, bad_piece } fault = Fault::none;
  std::string joined;
  const auto read_parts = [&] {
    parts = s.peek();
    joined.clear();
    fault = Fault::none;
    if (parts != Type::array) return false;
    s.array([&](std::size_t) {
      const Type part = s.peek();
      thought.reset();
      text.reset();
      if (part == Type::object) {
        s.object([&](std::string_view k) {
          if (k == "thought") {
            s.value(thought);
          } else if (k == "text") {
            s.value(text);
          } else {
            return false;
          }
          return true;
        });
      } else {
        s.skip();
      }
      if (fault != Fault::none) return true;
      if (part != Type::object) {
        fault = Fault::broken;
      } else if (!(thought.type == Type::boolean && thought.truth)) {
        if (text.present() && text.type != Type::string) {
          fault = Fault::bad_piece;
        } else {
          joined += text.text;
        }
      }
      return true;
    });
    return true;
  };
  const auto read_candidate = [&](std::string_view k) {
    if (k == "finishReason") {
      s.value(finish);
      return true;
    }
    if (k != "content") return false;
    parts = Type::absent;
    joined.clear();
    fault = Fault::none;
    content = s.peek();
    if (content != Type::object) return false;
    s.object([&](std::string_view key) { return key == "parts" && read_parts(); });
    return true;
  };
  s.object([&](std::string_view key) {
    if (top.take(s, key)) return true;
    if (key != "candidates") return false;
    first = content = parts = Type::absent;
    finish.reset();
    joined.clear();
    fault = Fault::none;
    candidates = s.peek();
    if (candidates != Type::array) return false;
    s.array([&](std::size_t index) {
      if (index != 0) return false;
      first = s.peek();
      if (first != Type::object) return false;
      s.object(read_candidate);
      return true;
    });
    return true;
  });
  s.finish();
  top.check();
  EventText out;
  if (!present(candidates)) return out;
  if (candidates != Type::array) throw Refused{};
  if (first == Type::absent) return out;  // no candidate
  if (first != Type::object) throw Refused{};
  if (finish.present()) {
    if (finish.type != Type::string) throw Refused{};
    if (finish.text != "STOP") throw http::UserError(kEventUnfinished);
  }
  if (present(content)) {
    if (content != Type::object) throw Refused{};
    if (present(parts)) {
      if (parts != Type::array || fault == Fault::broken) throw Refused{};
      if (fault == Fault::bad_piece) throw http::UserError(kEventBadPiece);
      out.piece = std::move(joined);
    }
  }
  out.complete = finish.type == Type::string;
  return out;
}

// Chat completions: `content` of the first choice's `delta`; a stop for length or by the content filter is
// refused. The end marker, not an event, completes.
EventText read_chat(Scanner& s) {
  Common top;
  Type choices = Type::absent, first = Type::absent, delta = Type::absent;
  Scalar finish, content;
  const auto read_choice = [&](std::string_view k) {
    if (k == "finish_reason") {
      s.value(finish);
      return true;
    }
    if (k != "delta") return false;
    content.reset();
    delta = s.peek();
    if (delta != Type::object) return false;
    s.object([&](std::string_view key) {
      if (key != "content") return false;
      s.value(content);
      return true;
    });
    return true;
  };
  s.object([&](std::string_view key) {
    if (top.take(s, key)) return true;
    if (key != "choices") return false;
    first = delta = Type::absent;
    finish.reset();
    content.reset();
    choices = s.peek();
    if (choices != Type::array) return false;
    s.array([&](std::size_t index) {
      if (index != 0) return false;
      first = s.peek();
      if (first != Type::object) return false;
      s.object(read_choice);
      return true;
    });
    return true;
  });
  s.finish();
  top.check();
  EventText out;
  if (!present(choices)) return out;
  if (choices != Type::array) throw Refused{};
  if (first == Type::absent) return out;
  if (first != Type::object) throw Refused{};
  if (finish.is("length") || finish.is("content_filter")) throw http::UserError(kEventUnfinished);
  if (!present(delta)) return out;
  if (delta != Type::object) throw Refused{};
  out.piece = piece_of(content);
  return out;
}

}  // namespace
}  // namespace event_scan

EventText read_stream_event(StreamFormat format, std::string_view data) {
  using namespace event_scan;
  try {
    Scanner s(data);
    if (s.peek() != Type::object) throw Refused{};
    switch (format) {
      case StreamFormat::ollama_generate: return read_ollama(s, false);
      case StreamFormat::ollama_chat: return read_ollama(s, true);
      case StreamFormat::anthropic: return read_anthropic(s);
      case StreamFormat::google: return read_google(s);
      case StreamFormat::chat_completions: return read_chat(s);
    }
    return {};
  } catch (const Refused&) {
    throw http::UserError(kEventBroken);
  }
}

}  // namespace qn::ai
