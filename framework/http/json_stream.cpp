#include "framework/http/json_stream.hpp"

#include <array>
#include <cmath>
#include <cstdlib>
#include <locale.h>

#include "framework/text/utf8.hpp"

namespace qn::http {

namespace {

// Bytes that end a plain run inside a string: the quote, the backslash, control characters and the lead
// of a multi-byte character (checked as UTF-8).
constexpr std::array<bool, 256> kJsonStringStops = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[static_cast<std::size_t>(c)] = true;
  for (int c = 0x80; c < 0x100; ++c) t[static_cast<std::size_t>(c)] = true;
  t['"'] = true;
  t['\\'] = true;
  return t;
}();

// Significant digits kept for a number's value: more than a double's rounding ever looks at (767), so that
// with one digit standing for all the non-zero ones dropped the value is the one of the whole text.
constexpr std::size_t kKeptDigits = 800;
// A decimal exponent past which every value is 0 or beyond a double; larger ones are held at it.
constexpr long kExponentBound = 100000;

bool json_digit(int c) { return c >= '0' && c <= '9'; }

int json_hex(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The bytes of the UTF-8 character a lead byte opens; 0 for a byte that opens none.
std::size_t lead_length(unsigned char c) {
  if (c >= 0xC2 && c <= 0xDF) return 2;
  if (c >= 0xE0 && c <= 0xEF) return 3;
  if (c >= 0xF0 && c <= 0xF4) return 4;
  return 0;
}

// A decimal text's value as the C library reads it, whatever the process's locale (the desktop window sets
// the user's, where the decimal separator may be a comma).
double decimal_value(const std::string& text) {
  static const locale_t c_numbers = newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(nullptr));
  return strtod_l(text.c_str(), nullptr, c_numbers);
}

}  // namespace

JsonStream::JsonStream(std::string_view text, More more, std::size_t max_key)
    : p_(text.data()), end_(text.data() + text.size()), more_(std::move(more)), max_key_(max_key) {}

void JsonStream::refuse(JsonText why) { throw JsonStreamRefused{why}; }

void JsonStream::count_value() {
  if (++values_ > kMaxJsonValues) refuse(JsonText::too_many_values);
}

bool JsonStream::refill() {
  if (!more_) return false;
  const std::string_view piece = more_();
  if (piece.empty()) {
    more_ = nullptr;
    return false;
  }
  p_ = piece.data();
  end_ = piece.data() + piece.size();
  return true;
}

int JsonStream::peek_byte() {
  if (p_ == end_ && !refill()) return -1;
  return static_cast<unsigned char>(*p_);
}

int JsonStream::get_byte() {
  const int c = peek_byte();
  if (c >= 0) ++p_;
  return c;
}

void JsonStream::space() {
  if (at_start_) {
    // A byte order mark, which may run over the end of the first piece.
    at_start_ = false;
    if (peek_byte() == 0xEF) {
      ++p_;
      if (get_byte() != 0xBB || get_byte() != 0xBF) refuse(JsonText::malformed);
    }
  }
  for (int c = peek_byte(); c == ' ' || c == '\t' || c == '\n' || c == '\r'; c = peek_byte()) ++p_;
}

void JsonStream::expect(char c) {
  if (get_byte() != static_cast<unsigned char>(c)) refuse(JsonText::malformed);
}

JsonKind JsonStream::peek() {
  space();
  switch (peek_byte()) {
    case -1: refuse(JsonText::malformed);
    case '{': return JsonKind::object;
    case '[': return JsonKind::array;
    case '"': return JsonKind::string;
    case 't':
    case 'f': return JsonKind::boolean;
    case 'n': return JsonKind::null;
    default: return JsonKind::number;
  }
}

bool JsonStream::open(char opening, char closing) {
  space();
  expect(opening);
  count_value();
  if (depth_ >= kMaxJsonDepth) refuse(JsonText::too_deep);
  ++depth_;
  space();
  if (peek_byte() == static_cast<unsigned char>(closing)) {
    ++p_;
    --depth_;
    return false;
  }
  return true;
}

bool JsonStream::goes_on(char closing) {
  space();
  const int c = get_byte();
  if (c == ',') return true;
  if (c != static_cast<unsigned char>(closing)) refuse(JsonText::malformed);
  --depth_;
  return false;
}

void JsonStream::read_key(int& members) {
  space();
  if (peek_byte() != '"') refuse(JsonText::malformed);
  key_.clear();
  append_string(key_, max_key_);
  if (++members > kMaxJsonMembers) refuse(JsonText::too_wide);
  space();
  expect(':');
}

void JsonStream::string(std::string& out, std::size_t max) {
  count_value();
  append_string(out, max);
}

void JsonStream::append_string(std::string& out, std::size_t max) {
  const std::size_t from = out.size();
  const auto take = [&out, from, max](std::string_view piece) {
    if (out.size() - from + piece.size() > max) throw JsonStreamTooLong{};
    out.append(piece);
  };
  using Take = decltype(take);
  string_body({const_cast<void*>(static_cast<const void*>(&take)),
               [](void* f, std::string_view piece) { (*static_cast<const Take*>(f))(piece); }});
}

void JsonStream::string_body(Sink sink) {
  space();
  expect('"');
  for (;;) {
    if (p_ == end_ && !refill()) refuse(JsonText::malformed);
    const char* run = p_;
    while (p_ < end_ && !kJsonStringStops[static_cast<unsigned char>(*p_)]) ++p_;
    if (sink.take && p_ > run) sink.take(sink.target, std::string_view(run, static_cast<std::size_t>(p_ - run)));
    if (p_ == end_) continue;
    const auto c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      ++p_;
      return;
    }
    if (c == '\\') {
      ++p_;
      escape(sink);
      continue;
    }
    if (c < 0x20) refuse(JsonText::malformed);  // a control character is written escaped
    // A multi-byte character, which may run over the end of a piece.
    char bytes[4];
    const std::size_t n = lead_length(c);
    if (n == 0) refuse(JsonText::not_utf8);
    for (std::size_t i = 0; i < n; ++i) {
      const int b = get_byte();
      if (b < 0) refuse(JsonText::not_utf8);
      bytes[i] = static_cast<char>(b);
    }
    if (text::utf8_char_length(std::string_view(bytes, n), 0) != n) refuse(JsonText::not_utf8);
    if (sink.take) sink.take(sink.target, std::string_view(bytes, n));
  }
}

// At the byte after a backslash: one escape; a \u escape of a high surrogate must be followed by that of a
// low one.
void JsonStream::escape(Sink sink) {
  char plain = 0;
  switch (get_byte()) {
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
        if (get_byte() != '\\' || get_byte() != 'u') refuse(JsonText::malformed);
        const char32_t low = hex4();
        if (low < 0xDC00 || low > 0xDFFF) refuse(JsonText::malformed);
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
      } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
        refuse(JsonText::malformed);  // a low surrogate alone
      } else if (cp == 0) {
        refuse(JsonText::has_nul);  // which the databases refuse or cut
      }
      if (sink.take) {
        std::string bytes;
        text::append_code_point(bytes, cp);
        sink.take(sink.target, bytes);
      }
      return;
    }
    default: refuse(JsonText::malformed);
  }
  if (sink.take) sink.take(sink.target, std::string_view(&plain, 1));
}

char32_t JsonStream::hex4() {
  char32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    const int d = json_hex(get_byte());
    if (d < 0) refuse(JsonText::malformed);
    v = v * 16 + static_cast<char32_t>(d);
  }
  return v;
}

void JsonStream::literal(std::string_view word) {
  space();
  for (char w : word)
    if (get_byte() != static_cast<unsigned char>(w)) refuse(JsonText::malformed);
}

bool JsonStream::boolean() {
  count_value();
  const bool truth = peek() == JsonKind::boolean && peek_byte() == 't';
  literal(truth ? "true" : "false");
  return truth;
}

void JsonStream::null() {
  count_value();
  literal("null");
}

// JSON's grammar (no leading zero, digits after a point and in an exponent). The value is worked out from
// the significant digits and the decimal exponent, so that a long number is never held whole.
JsonNumber JsonStream::number(bool want_value) {
  count_value();
  space();
  JsonNumber out;
  const bool negative = peek_byte() == '-';
  if (negative) ++p_;
  digits_.clear();
  bool dropped = false;  // a non-zero digit past the kept ones
  long exponent = 0;     // value = 0.<digits_> x 10^exponent
  const auto take_digit = [&](int c, bool whole) {
    if (digits_.empty() && c == '0') {
      if (!whole) --exponent;
      return;
    }
    if (digits_.size() < kKeptDigits) digits_ += static_cast<char>(c);
    else if (c != '0') dropped = true;
    if (whole && exponent < kExponentBound) ++exponent;
  };
  std::uint64_t whole_value = 0;
  bool fits = true;
  int c = get_byte();
  if (c == '0') {
    take_digit(c, true);
  } else if (c >= '1' && c <= '9') {
    for (;;) {
      take_digit(c, true);
      const auto d = static_cast<std::uint64_t>(c - '0');
      if (whole_value > (std::numeric_limits<std::uint64_t>::max() - d) / 10) fits = false;
      else whole_value = whole_value * 10 + d;
      if (!json_digit(peek_byte())) break;
      c = get_byte();
    }
  } else {
    refuse(JsonText::malformed);
  }
  bool integral = true;
  if (peek_byte() == '.') {
    ++p_;
    integral = false;
    if (!json_digit(peek_byte())) refuse(JsonText::malformed);
    while (json_digit(peek_byte())) take_digit(get_byte(), false);
  }
  bool has_exponent = false;
  if (const int e = peek_byte(); e == 'e' || e == 'E') {
    ++p_;
    integral = false;
    has_exponent = true;
    bool minus = false;
    if (const int sign = peek_byte(); sign == '+' || sign == '-') {
      minus = sign == '-';
      ++p_;
    }
    if (!json_digit(peek_byte())) refuse(JsonText::malformed);
    long written = 0;
    while (json_digit(peek_byte())) {
      const int d = get_byte() - '0';
      if (written < kExponentBound) written = written * 10 + d;
    }
    exponent += minus ? -written : written;
  }
  if (integral && fits) {
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (!negative && whole_value <= kMax) out.integer = static_cast<std::int64_t>(whole_value);
    else if (negative && whole_value <= kMax + 1) out.integer = static_cast<std::int64_t>(0 - whole_value);
  }
  // Only an exponent or more than 308 digits before the point reach past the largest double.
  if (!want_value && !has_exponent && exponent <= 308) return out;
  if (digits_.empty()) return out;  // zero
  std::string text = negative ? "-0." : "0.";
  text += digits_;
  if (dropped) text += '1';
  text += 'e';
  text += std::to_string(exponent);
  out.value = decimal_value(text);
  if (!std::isfinite(out.value)) refuse(JsonText::malformed);
  return out;
}

void JsonStream::skip() {
  switch (peek()) {
    case JsonKind::object: return object([](std::string_view) { return false; });
    case JsonKind::array: return array([](std::size_t) { return false; });
    case JsonKind::string: count_value(); return string_body({});
    case JsonKind::boolean: boolean(); return;
    case JsonKind::null: return null();
    case JsonKind::number: number(false); return;
  }
}

void JsonStream::finish() {
  space();
  if (peek_byte() >= 0) refuse(JsonText::malformed);
}

}  // namespace qn::http
