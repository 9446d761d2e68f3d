#include "app/services/ai/event_reader.hpp"

#include <utility>

#include "framework/http/json_stream.hpp"
#include "framework/http/user_error.hpp"

namespace qn::ai {

namespace event_scan {
namespace {

constexpr const char* kEventBroken = "Flux IA interrompu ou incompatible. Réessayez.";
constexpr const char* kEventInterrupted = "Le fournisseur a interrompu la génération.";
constexpr const char* kEventLengthLimit = "Réponse interrompue : limite du modèle atteinte.";
constexpr const char* kEventUnfinished = "Le fournisseur n’a pas terminé la réponse.";
constexpr const char* kEventBadPiece = "Format de flux IA invalide.";

// A member of the wrong type.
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

// The reader of the event's JSON text, with the kinds the formats tell apart (`absent` for a member not
// there); every refusal of the text is http::JsonStreamRefused.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : json_(text) {}

  Type peek() {
    switch (json_.peek()) {
      case http::JsonKind::object: return Type::object;
      case http::JsonKind::array: return Type::array;
      case http::JsonKind::string: return Type::string;
      case http::JsonKind::boolean: return Type::boolean;
      case http::JsonKind::null: return Type::null;
      case http::JsonKind::number: break;
    }
    return Type::number;
  }

  template <class OnMember>
  void object(OnMember&& on_member) {
    json_.object(std::forward<OnMember>(on_member));
  }
  template <class OnItem>
  void array(OnItem&& on_item) {
    json_.array(std::forward<OnItem>(on_item));
  }
  void skip() { json_.skip(); }
  void finish() { json_.finish(); }

  void value(Scalar& out) {
    out.reset();
    out.type = peek();
    switch (out.type) {
      case Type::object:
        return json_.object([&out](std::string_view) {
          out.truth = true;
          return false;
        });
      case Type::array:
        return json_.array([&out](std::size_t) {
          out.truth = true;
          return false;
        });
      case Type::string:
        json_.string(out.text);
        out.truth = !out.text.empty();
        return;
      case Type::boolean: out.truth = json_.boolean(); return;
      case Type::null: return json_.null();
      default: out.truth = json_.number(true).value != 0; return;
    }
  }

 private:
  http::JsonStream json_;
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
  } catch (const http::JsonStreamRefused&) {
    throw http::UserError(kEventBroken);
  }
}

}  // namespace qn::ai
