/*
 * Writes JSON values and single fields as text with a fixed byte form, and hashes bytes to
 * hexadecimal. The two whole-value writers share one recursive walk, append_value, and differ in
 * the two flags they pass: sorted keys with raw UTF-8, or kept key order with ASCII escapes. The
 * append_json_* functions add one scalar to the end of the caller's buffer and leave what it
 * already holds. No state is kept between calls.
 */
#include "app/utils/canonical_json.hpp"

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "framework/crypto/crypto.hpp"
#include "framework/http/json_body.hpp"
#include "framework/sql/value.hpp"
#include "framework/text/utf8.hpp"

namespace qn::utils {

namespace {

using nlohmann::ordered_json;

// The walk recurses once per level. Request JSON is bounded at parsing (kMaxJsonDepth); the records built
// around it add a few levels. Past this bound the text is refused rather than the stack overrun.
constexpr int kMaxDepth = 4 * http::kMaxJsonDepth;

void append_u_escape(std::string& out, std::uint32_t unit) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(unit >> shift) & 0xF];
}

void append_string(std::string& out, std::string_view s, bool ascii) {
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20 || (ascii && c == 0x7F)) append_u_escape(out, c);
          else out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    // Without the ASCII flag the bytes of a multi-byte character are copied one by one, undecoded.
    if (!ascii) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    // The loop does not move i on this path, so its progress depends on the call advancing i, also
    // when it returns nothing.
    const auto decoded = text::next_code_point(s, i);
    if (!decoded) {
      append_u_escape(out, 0xFFFD);
      continue;
    }
    std::uint32_t cp = *decoded;
    // Beyond the basic plane the code point becomes a surrogate pair. For U+1F600 the remainder is
    // 0xF600: its high bits 0x3D give d83d, its low ten bits 0x200 give de00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      append_u_escape(out, 0xD800 | (cp >> 10));
      append_u_escape(out, 0xDC00 | (cp & 0x3FF));
    } else {
      append_u_escape(out, cp);
    }
  }
  out += '"';
}

void append_value(std::string& out, const ordered_json& v, bool sort, bool ascii, int depth) {
  // The root counts as level 1. The throw can leave half a text in out, which both callers hold as
  // a local and so discard.
  if (depth > kMaxDepth) throw std::length_error("texte JSON trop imbriqué");
  switch (v.type()) {
    case ordered_json::value_t::object: {
      // Pointers are sorted instead of entries, so the const value is neither copied nor
      // reordered.
      std::vector<const std::pair<const std::string, ordered_json>*> items;
      items.reserve(v.size());
      for (const auto& item : v.get_ref<const ordered_json::object_t&>()) items.push_back(&item);
      // Byte order of UTF-8 is code-point order.
      if (sort)
        std::stable_sort(items.begin(), items.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
      out += '{';
      bool first = true;
      for (const auto* item : items) {
        if (!first) out += ", ";
        first = false;
        append_string(out, item->first, ascii);
        out += ": ";
        append_value(out, item->second, sort, ascii, depth + 1);
      }
      out += '}';
      return;
    }
    case ordered_json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ", ";
        first = false;
        append_value(out, item, sort, ascii, depth + 1);
      }
      out += ']';
      return;
    }
    case ordered_json::value_t::string:
      append_string(out, v.get_ref<const std::string&>(), ascii);
      return;
    default:
      // Numbers (shortest round-trip form), booleans and null are written as the library writes them.
      out += v.dump();
  }
}

}  // namespace

std::string sorted_json_text(const ordered_json& value) {
  std::string out;
  append_value(out, value, true, false, 1);
  return out;
}

std::string ascii_json_text(const ordered_json& value) {
  std::string out;
  append_value(out, value, false, true, 1);
  return out;
}

void append_json_text(std::string& out, std::string_view v) {
  if (!text::is_utf8(v)) {
    out += nlohmann::json(std::string(v)).dump();  // throws, as the library always did
    return;
  }
  out += '"';
  std::size_t plain = 0;  // start of the run of bytes copied as they are
  for (std::size_t i = 0; i < v.size(); ++i) {
    const auto c = static_cast<unsigned char>(v[i]);
    // Ordinary bytes only lengthen the current run. For a"b the quote at index 1 flushes "a",
    // writes its escape and starts a new run at index 2.
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(v.data() + plain, i - plain);
    plain = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: append_u_escape(out, c);
    }
  }
  // Copies the last run, which is the whole text when nothing needed an escape.
  out.append(v.data() + plain, v.size() - plain);
  out += '"';
}

void append_json_text_repaired(std::string& out, std::string_view v) {
  // The repaired copy is a temporary that lives until the inner call has returned, so the view on
  // it stays valid.
  if (!text::is_utf8(v)) return append_json_text(out, text::utf8_replacing(v));
  append_json_text(out, v);
}

void append_json_day(std::string& out, std::chrono::sys_seconds day) {
  // As utils::iso_date writes it: the first ten characters of the ISO time stamp.
  const std::string iso = sql::format_iso(day);
  out += '"';
  out.append(iso, 0, 10);
  out += '"';
}

void append_json_euros(std::string& out, std::int64_t cents) {
  // Below 10^13 cents the shortest text of cents / 100.0 is the decimal amount itself; beyond, the library.
  constexpr std::int64_t kExactBelow = 10'000'000'000'000;
  if (cents >= kExactBelow || cents <= -kExactBelow) {
    out += nlohmann::json(static_cast<double>(cents) / 100.0).dump();
    return;
  }
  // The sign is written apart because the integer division of -50 by 100 gives 0 and would lose
  // it.
  if (cents < 0) out += '-';
  // The range check above keeps this negation from overflowing.
  const std::int64_t a = cents < 0 ? -cents : cents;
  out += std::to_string(a / 100);
  out += '.';
  const auto frac = a % 100;
  out += static_cast<char>('0' + frac / 10);
  // The tenths digit is written even when zero, the hundredths digit only when it is not: -1205
  // gives -12.05, 1250 gives 12.5.
  if (frac % 10) out += static_cast<char>('0' + frac % 10);
}

std::string sha256_hex(std::string_view bytes) {
  crypto::Sha256 digest;
  digest.update(bytes.data(), bytes.size());
  return crypto::hex_lower(digest.finish());
}

}  // namespace qn::utils
