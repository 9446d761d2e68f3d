// JSON texts from outside read in one pass, without building a document: for a text too large to hold
// whole (an upload's body read from its temporary file in pieces) or read so often that building a document
// costs (the events of a streamed AI answer). The reader takes and refuses what parse_json_text takes and
// refuses: UTF-8 in every string, JSON's syntax, escapes and surrogate pairs, kMaxJsonDepth levels,
// kMaxJsonMembers members per object, kMaxJsonValues values, no NUL character, no number beyond a double.
// It is stricter in one case only: a NUL is refused even in a member that a later repeat of its key
// replaces. The caller pulls the values it wants (object, array, string...) and skips the others; every
// value skipped is checked all the same. Recursion follows the nesting, which the depth bound limits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "framework/http/json_body.hpp"

namespace qn::http {

// The text is not one parse_json_text takes; `why` is what it would answer (never ok).
struct JsonStreamRefused {
  JsonText why;
};

// A key, or a string read with a bound, longer than the caller allows.
struct JsonStreamTooLong {};

enum class JsonKind : unsigned char { null, boolean, number, string, object, array };

struct JsonNumber {
  double value = 0;                     // when asked for
  std::optional<std::int64_t> integer;  // written without fraction or exponent, and within 64 bits
};

class JsonStream {
 public:
  // The next piece of the text; empty at its end. A piece stays valid until the next call.
  using More = std::function<std::string_view()>;

  // `text` is the first piece (a byte order mark at the start is skipped, as the library's reader does);
  // `more` gives the others. Keys longer than `max_key` bytes raise JsonStreamTooLong.
  explicit JsonStream(std::string_view text, More more = {},
                      std::size_t max_key = std::numeric_limits<std::size_t>::max());

  // The kind of the next value, which is not read yet (a number for anything that is no other kind).
  JsonKind peek();

  // Reads an object: on_member(key) is called before each member's value, reads it and returns true, or
  // returns false to have it skipped. The key is valid until the value is read.
  template <class OnMember>
  void object(OnMember&& on_member) {
    if (!open('{', '}')) return;
    int members = 0;
    do {
      read_key(members);
      if (!on_member(std::string_view(key_))) skip();
    } while (goes_on('}'));
  }

  // Reads an array: on_item(index) reads the item and returns true, or returns false to have it skipped.
  template <class OnItem>
  void array(OnItem&& on_item) {
    if (!open('[', ']')) return;
    std::size_t index = 0;
    do {
      if (!on_item(index++)) skip();
    } while (goes_on(']'));
  }

  // Reads a string, handing its decoded text to take(std::string_view) in pieces as it comes, so that a long
  // text is never held whole.
  template <class Take>
  void string_pieces(Take&& take) {
    using F = std::remove_reference_t<Take>;
    count_value();
    string_body({const_cast<void*>(static_cast<const void*>(&take)),
                 [](void* f, std::string_view piece) { (*static_cast<F*>(f))(piece); }});
  }
  // The decoded string appended to `out`; JsonStreamTooLong when it passes `max` bytes.
  void string(std::string& out, std::size_t max = std::numeric_limits<std::size_t>::max());
  bool boolean();
  void null();
  // A number; its value is worked out only when `want_value` (a skipped one is still refused beyond a double).
  JsonNumber number(bool want_value = true);
  void skip();

  // Nothing but white space may follow the value read.
  void finish();

 private:
  struct Sink {
    void* target = nullptr;
    void (*take)(void*, std::string_view) = nullptr;
  };

  [[noreturn]] static void refuse(JsonText why);
  void count_value();
  void append_string(std::string& out, std::size_t max);
  bool refill();
  int peek_byte();
  int get_byte();
  void space();
  void expect(char c);
  bool open(char opening, char closing);
  bool goes_on(char closing);
  void read_key(int& members);
  void string_body(Sink sink);
  void escape(Sink sink);
  char32_t hex4();
  void literal(std::string_view word);

  const char* p_;
  const char* end_;
  More more_;
  std::size_t max_key_;
  int depth_ = 0;
  std::size_t values_ = 0;
  bool at_start_ = true;  // a byte order mark not yet looked for
  std::string key_;
  std::string digits_;  // a number's significant digits, kept for its value
};

}  // namespace qn::http
