/*
 * Writes a whole mail message into one string, along with the header values it needs.
 * write_message checks the sender and recipients first, then writes the headers, then a
 * multipart/mixed body: a multipart/alternative part with the text and HTML versions, followed by
 * the attachments. Subject, names, file names and addresses pass through header_safe or
 * checked_address, which keep a line break in them from starting another header. Text and
 * attachments are written as base64. A bad address or an empty recipient list throws MimeError
 * before any output is built.
 */
#include "framework/mail/mime.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>

#include "framework/crypto/crypto.hpp"
#include "framework/text/ascii.hpp"
#include "framework/text/utf8.hpp"

namespace qn::mail {

namespace {

constexpr std::string_view kCrlf = "\r\n";
// Raw bytes per encoded word: 45 bytes are 60 base64 characters, the word stays within 75.
constexpr std::size_t kWordBytes = 45;

// Tabs and line breaks count as not plain; an empty string is plain.
bool plain_ascii(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c > 0x7e) return false;
  return true;
}

// Appends base64 in lines of 76 characters (57 bytes each), straight into the message: attachments are
// most of a message, and copies of them were most of the time spent writing one.
void append_base64_lines(std::string& out, std::string_view data) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  const std::size_t n = data.size();
  const std::size_t start = out.size();
  // Makes room for the full result first, because the loop writes through a raw pointer without
  // checks: four characters per started group of three bytes, two more per started line. For 58
  // bytes that is 80 + 4 = 84, just what a line of 76, one of 4 and two line breaks take.
  out.resize(start + (n + 2) / 3 * 4 + (n + 56) / 57 * 2);
  char* o = out.data() + start;
  for (std::size_t line = 0; line < n; line += 57) {
    const std::size_t end = std::min(n, line + 57);
    std::size_t i = line;
    for (; i + 3 <= end; i += 3) {
      const std::uint32_t v = (std::uint32_t{p[i]} << 16) | (std::uint32_t{p[i + 1]} << 8) | p[i + 2];
      *o++ = kAlphabet[v >> 18];
      *o++ = kAlphabet[(v >> 12) & 63];
      *o++ = kAlphabet[(v >> 6) & 63];
      *o++ = kAlphabet[v & 63];
    }
    // 57 is a multiple of 3, so only the last line can leave one or two bytes over: one gives two
    // characters and "==", two give three and "=".
    if (i < end) {
      const std::uint32_t v = (std::uint32_t{p[i]} << 16) | (i + 1 < end ? std::uint32_t{p[i + 1]} << 8 : 0);
      *o++ = kAlphabet[v >> 18];
      *o++ = kAlphabet[(v >> 12) & 63];
      *o++ = i + 1 < end ? kAlphabet[(v >> 6) & 63] : '=';
      *o++ = '=';
    }
    *o++ = '\r';
    *o++ = '\n';
  }
  out.resize(static_cast<std::size_t>(o - out.data()));
}

std::string encoded_words(std::string_view utf8) {
  std::string out;
  std::size_t i = 0;
  while (i < utf8.size()) {
    std::size_t end = i;
    while (end < utf8.size()) {
      // Counts at least one byte, so the loop moves on even if the length comes back as 0.
      const std::size_t n = std::max<std::size_t>(text::utf8_char_length(utf8, end), 1);
      // A character is not split between words, since each word is decoded by itself: after 44
      // ASCII bytes, a two-byte character would make 46 and opens the next word.
      if (end + n - i > kWordBytes) break;
      end += n;
    }
    // Readers drop the blank between neighbouring encoded words, so this fold adds no space to the
    // text.
    if (!out.empty()) out += "\r\n ";
    out += "=?UTF-8?B?" + crypto::base64_encode(crypto::Bytes(utf8.begin() + i, utf8.begin() + end)) + "?=";
    i = end;
  }
  return out;
}

std::string mime_quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + '"';
}

// One mailbox's address: no blank, no control, nothing that would start another address or a comment.
std::string checked_address(std::string_view raw) {
  const std::string a = text::strip_blanks(raw);
  if (a.empty() || a.size() > 320) throw MimeError("adresse e-mail invalide");
  for (unsigned char c : a)
    if (c <= 0x20 || c == 0x7f || c == '<' || c == '>' || c == ',' || c == ';' || c == '"' || c == '(' || c == ')' ||
        c == '\\')
      throw MimeError("adresse e-mail invalide : " + header_safe(a));
  return a;
}

// A MIME type token pair with optional parameters, as the code gives it; anything else is sent as bytes.
std::string checked_content_type(std::string_view raw) {
  const std::string t = header_safe(text::strip_blanks(raw));
  // Without a ';' the whole string is the type.
  const std::size_t semi = std::min(t.find(';'), t.size());
  const std::string_view type = std::string_view(t).substr(0, semi);
  const std::size_t slash = type.find('/');
  // strchr would also find the terminating zero, but header_safe has already removed zero bytes.
  // An empty half fails, so "pdf" or "text/" ends up as application/octet-stream.
  const auto token = [](std::string_view s) {
    if (s.empty()) return false;
    for (unsigned char c : s)
      if (!(std::isalnum(c) || std::strchr("!#$&^_.+-", c))) return false;
    return true;
  };
  if (slash == std::string_view::npos || !token(type.substr(0, slash)) || !token(type.substr(slash + 1)) ||
      !plain_ascii(t))
    return "application/octet-stream";
  return t;
}

// A file-name parameter: `name="x.pdf"` for printable ASCII, else RFC 2231 `name*=UTF-8''...` in
// continuations of at most 60 characters.
std::string filename_parameter(std::string_view name, std::string_view raw) {
  std::string file = header_safe(raw);
  if (file.empty()) file = "document";
  if (plain_ascii(file)) return std::string(name) + "=" + mime_quoted(file);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string encoded = "UTF-8''";
  for (unsigned char c : file) {
    if (std::isalnum(c) || std::strchr("!#$&+-.^_`|~", c)) {
      encoded += static_cast<char>(c);
    } else {
      encoded += '%';
      encoded += kHex[c >> 4];
      encoded += kHex[c & 15];
    }
  }
  // The limit counts the "UTF-8''" prefix, which appears once and so only in part 0 of a split
  // value.
  if (encoded.size() <= 60) return std::string(name) + "*=" + encoded;
  std::string out;
  std::size_t i = 0;
  for (int n = 0; i < encoded.size(); ++n) {
    // If the cut falls inside a %XX, the end moves back to its '%': with "%C3" at offset 58 of the
    // first part, the end goes from 60 to 58.
    std::size_t end = std::min(i + 60, encoded.size());
    // Never cut a %XX triple.
    if (end < encoded.size() && encoded[end - 1] == '%') end -= 1;
    else if (end < encoded.size() && end >= 2 && encoded[end - 2] == '%') end -= 2;
    if (n) out += ";\r\n ";
    out += std::string(name) + "*" + std::to_string(n) + "*=" + encoded.substr(i, end - i);
    i = end;
  }
  return out;
}

// Base64 has no '_', so no encoded body line can look like this delimiter. Each call draws new
// random bytes, which keeps the two levels of one message apart.
std::string boundary() { return "qn=_" + crypto::hex_lower(crypto::random_bytes(16)); }

// Every base64 line ends in a line break, and an empty body leaves the blank line after the
// headers, so the next delimiter starts on its own line either way.
void text_part(std::string& out, const std::string& b, std::string_view subtype, std::string_view body) {
  out += "--" + b + "\r\nContent-Type: text/" + std::string(subtype) +
         "; charset=\"utf-8\"\r\nContent-Transfer-Encoding: base64\r\n\r\n";
  append_base64_lines(out, body);
}

}  // namespace

// Replaces malformed UTF-8 first, then drops control characters without a substitute: "a", CR, LF,
// "b" becomes "ab".
std::string header_safe(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text::utf8_replacing(text))
    if (c >= 0x20 && c != 0x7f) out += static_cast<char>(c);
  return out;
}

// Splits without validating; checked_address judges the address when the message is written. The
// last '<' counts, so the name may contain one. `"Desk" <box>` gives the name Desk and the address
// box; text without a name before the '<' is taken whole as the address.
Mailbox parse_mailbox(std::string_view text) {
  const std::string t = text::strip_blanks(text);
  if (!t.empty() && t.back() == '>') {
    const std::size_t open = t.rfind('<');
    if (open != std::string::npos && open > 0) {
      std::string name = text::strip_blanks(std::string_view(t).substr(0, open));
      if (name.size() >= 2 && name.front() == '"' && name.back() == '"') name = name.substr(1, name.size() - 2);
      return {name, text::strip_blanks(std::string_view(t).substr(open + 1, t.size() - open - 2))};
    }
  }
  return {"", t};
}

// Plain text goes out on one unfolded line, so anything above 900 bytes is sent as encoded words,
// which fold.
std::string encode_unstructured(std::string_view text) {
  const std::string safe = header_safe(text);
  // "=?" in a plain value could be read back as an encoded word: encoding keeps it literal.
  if (plain_ascii(safe) && safe.find("=?") == std::string::npos && safe.size() <= 900) return safe;
  return encoded_words(safe);
}

std::string format_mailbox(const Mailbox& m) {
  const std::string address = checked_address(m.address);
  const std::string name = text::strip_blanks(header_safe(m.name));
  if (name.empty()) return address;
  // The quotes keep a comma in the name from reading as the start of another mailbox.
  if (plain_ascii(name) && name.find("=?") == std::string::npos) return mime_quoted(name) + " <" + address + ">";
  return encoded_words(name) + " <" + address + ">";
}

// Day and month names are fixed in English, since the header must not follow the locale.
std::string rfc5322_date(std::time_t t) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm tm{};
  localtime_r(&t, &tm);
  const long offset = tm.tm_gmtoff / 60;
  // The sign is split off because / and % would both give negative parts: an offset of -210
  // minutes is written as -0330.
  const long abs = offset < 0 ? -offset : offset;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d %c%02ld%02ld", kDays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec, offset < 0 ? '-' : '+',
                abs / 60, abs % 60);
  return buf;
}

std::string make_message_id(std::string_view sender, std::string_view fallback_domain) {
  std::string domain;
  // Keeps what stands between the first '@' and the next, without characters that would close or
  // break the <...> around the identifier. If nothing is left, the fallback domain is used.
  if (const std::size_t at = sender.find('@'); at != std::string_view::npos) {
    const std::size_t next = sender.find('@', at + 1);
    for (unsigned char c : sender.substr(at + 1, next == std::string_view::npos ? std::string_view::npos : next - at - 1))
      if (c > 0x20 && c < 0x7f && c != '<' && c != '>' && c != '"' && c != '\\') domain += static_cast<char>(c);
  }
  if (domain.empty()) domain = std::string(fallback_domain);
  const auto hundredths = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::system_clock::now().time_since_epoch()).count() / 10;
  const crypto::Bytes r = crypto::random_bytes(8);
  // Folds the eight random bytes into one 64-bit number. With the clock and the process id it
  // keeps identifiers apart even for messages written in the same hundredth of a second.
  std::uint64_t random = 0;
  for (auto b : r) random = (random << 8) | b;
  return "<" + std::to_string(hundredths) + "." + std::to_string(::getpid()) + "." + std::to_string(random) + "@" +
         domain + ">";
}

// The secure_messaging form differs in two places: From is the bare address without a name, and
// the attachment's type parameter is spelled "Name". Recipients are bare addresses in either form.
std::string write_message(const Message& m, const MimeOptions& o) {
  const bool secure = o.form == MimeForm::secure_messaging;
  const std::string from = secure ? checked_address(m.from.address) : format_mailbox(m.from);
  if (m.to.empty()) throw MimeError("aucun destinataire");
  std::string to;
  for (const auto& r : m.to) {
    if (!to.empty()) to += ",\r\n ";
    to += checked_address(r);
  }
  const std::string mixed = boundary();
  const std::string alternative = boundary();

  std::string out;
  std::size_t size = m.html_body.size() + (m.text_body ? m.text_body->size() : 0);
  for (const auto& a : m.attachments) size += a.content.size();
  // An estimate that spares copies while large attachments are appended; if it is too low, the
  // string simply grows.
  out.reserve(size * 4 / 3 + size / 38 + 2048);
  out += "MIME-Version: 1.0\r\n";
  out += "From: " + from + "\r\n";
  out += "To: " + to + "\r\n";
  out += "Subject: " + encode_unstructured(m.subject) + "\r\n";
  // A given `now` fixes this header only; the Message-ID and the boundaries still differ between
  // runs.
  out += "Date: " + rfc5322_date(o.now.value_or(std::time(nullptr))) + "\r\n";
  out += "Message-ID: " + make_message_id(checked_address(m.from.address), o.fallback_domain) + "\r\n";
  out += "Content-Type: multipart/mixed; boundary=\"" + mixed + "\"\r\n\r\n";

  out += "--" + mixed + "\r\nContent-Type: multipart/alternative; boundary=\"" + alternative + "\"\r\n\r\n";
  // The order matters: readers show the last alternative they can display, so HTML has to follow
  // the plain text.
  if (m.text_body) text_part(out, alternative, "plain", *m.text_body);
  text_part(out, alternative, "html", m.html_body);
  // Closes the inner level before the attachments, which would otherwise count as further
  // alternatives of the text.
  out += "--" + alternative + "--\r\n";

  for (const auto& a : m.attachments) {
    out += "--" + mixed + "\r\n";
    out += "Content-Type: " + checked_content_type(a.content_type) + ";\r\n " +
           filename_parameter(secure ? "Name" : "name", a.filename) + "\r\n";
    out += "Content-Transfer-Encoding: base64\r\n";
    out += "Content-Disposition: attachment; " + filename_parameter("filename", a.filename) + "\r\n\r\n";
    append_base64_lines(out, a.content);
  }
  out += "--" + mixed + "--\r\n";
  return out;
}

}  // namespace qn::mail
