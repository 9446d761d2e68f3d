/*
 * Parses HTTP/1.x requests incrementally: feed takes whatever bytes have arrived and drives a
 * state machine from the request line through the headers to a body framed by length or by chunks.
 * take_line gathers lines across calls in line_, the on_ methods check each line and choose the
 * next state, and finish_head settles the framing. Body bytes collect in body_, and spill moves
 * large bodies to a SpooledBody file. A failure lasts until reset, which prepares the parser for
 * another request. Separately, a mutex-guarded set records the endpoints that keep large bodies on
 * disk.
 */
#include "framework/http/http_parser.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <set>
#include <vector>

#include "framework/text/ascii.hpp"

namespace qn::http {

namespace {

// Empty lines tolerated before a request line (some clients send a CRLF after a body).
constexpr std::size_t max_empty_lines = 8;
// A chunk-size line with its (ignored) extensions.
constexpr std::size_t max_chunk_line = 4096;
// Above this a length can only be refused, so parsing saturates instead of overflowing.
constexpr std::uint64_t huge_length = std::uint64_t{1} << 60;

// Marks the characters HTTP allows in a token, built at compile time and indexed by byte value, so
// that is_token costs one lookup per character.
constexpr std::array<bool, 256> make_tchar_table() {
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) t[static_cast<unsigned char>(c)] = true;
  return t;
}
constexpr auto tchar_table = make_tchar_table();

// Without the cast a char above 127 could be negative and index outside the table.
bool is_tchar(char c) { return tchar_table[static_cast<unsigned char>(c)]; }
bool is_token(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), is_tchar); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_blank(char c) { return c == ' ' || c == '\t'; }

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Field values: visible ASCII, blanks and obs-text; no control character (a CR or LF inside is a smuggling tool).
bool is_field_value(std::string_view v) {
  for (unsigned char c : v)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}


bool istarts_with(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && text::iequals(s.substr(0, prefix.size()), prefix);
}

// Calls `f` on each non-empty element of a comma-separated list, blanks trimmed.
template <class F>
void for_each_element(std::string_view list, F&& f) {
  while (true) {
    // Without a comma, find gives npos and substr takes the entire rest, so the last element is
    // handled before the loop returns. "a,,b" calls f for "a" and "b" only.
    auto comma = list.find(',');
    std::string_view item = trim(list.substr(0, comma));
    if (!item.empty()) f(item);
    if (comma == std::string_view::npos) return;
    list.remove_prefix(comma + 1);
  }
}

// uri-host [ ":" port ]: a registered name or an IP literal. Empty is allowed (a target without authority).
bool is_valid_host(std::string_view h) {
  std::string_view port;
  if (!h.empty() && h.front() == '[') {
    // An IP literal needs its closing bracket and something before it: "[]" has close == 1 and
    // fails, while "[::1]:80" leaves ":80" as the rest.
    auto close = h.find(']');
    if (close == std::string_view::npos || close == 1) return false;
    for (char c : h.substr(1, close - 1))
      if (hex_digit(c) < 0 && c != ':' && c != '.') return false;
    std::string_view rest = h.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port = rest.substr(1);
    }
  } else {
    // Splitting at the first colon puts any further one into the port, where it fails the digit
    // check, so an IPv6 address needs its brackets.
    auto colon = h.find(':');
    if (colon != std::string_view::npos) {
      port = h.substr(colon + 1);
      h = h.substr(0, colon);
    }
    static constexpr std::string_view extra = "-._~%!$&'()*+,;=";
    for (char c : h) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) || extra.find(c) != std::string_view::npos;
      if (!ok) return false;
    }
  }
  // An empty port passes, as in "host:". The check is on form, at most five digits, and not on the
  // numeric range.
  return port.size() <= 5 && std::all_of(port.begin(), port.end(), is_digit);
}

}  // namespace

std::unique_ptr<SpooledBody> SpooledBody::create(const std::string& dir) {
  std::error_code ec;
  // With an error code, temp_directory_path returns an empty path instead of throwing, and "/tmp"
  // takes over below.
  std::string folder = dir.empty() ? std::filesystem::temp_directory_path(ec).string() : dir;
  if (folder.empty()) folder = "/tmp";
  // A file without a name, so that nothing is left in the folder whatever happens to the process; where the
  // file system cannot make one, a named file unlinked at once.
  int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) {
    std::string name = folder + "/qn-body-XXXXXX";
    // mkostemp replaces the six X in place, so it needs a writable, null-terminated buffer.
    std::vector<char> buf(name.begin(), name.end());
    buf.push_back('\0');
    fd = ::mkostemp(buf.data(), O_CLOEXEC);  // mode 0600
    if (fd < 0) return nullptr;
    ::unlink(buf.data());
  }
  // The /proc/self/fd path gives a file without a name something to be opened by, for as long as
  // this descriptor stays open.
  return std::unique_ptr<SpooledBody>(new SpooledBody(fd, "/proc/self/fd/" + std::to_string(fd)));
}

// The file has no directory entry, so its disk space is released once the last open descriptor is
// closed.
SpooledBody::~SpooledBody() { ::close(fd_); }

bool SpooledBody::append(std::string_view data) {
  while (!data.empty()) {
    // pwrite may take fewer bytes than offered, so the loop advances by what was written. size_ is
    // both the length so far and the next offset; after a failure it still counts the bytes that
    // got through.
    const ssize_t n = ::pwrite(fd_, data.data(), data.size(), static_cast<off_t>(size_));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    size_ += static_cast<std::uint64_t>(n);
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::size_t SpooledBody::read_at(std::uint64_t offset, char* out, std::size_t n) const {
  for (;;) {
    const ssize_t got = ::pread(fd_, out, n, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    // An error and the end of the file both give 0. read_all can treat either as a failure because
    // it asks only for bytes below size_.
    return got < 0 ? 0 : static_cast<std::size_t>(got);
  }
}

// When this returns false, out keeps the full size with only its leading part filled, so the
// content must be dropped.
bool SpooledBody::read_all(std::string& out) const {
  out.assign(static_cast<std::size_t>(size_), '\0');
  std::size_t at = 0;
  while (at < out.size()) {
    const std::size_t n = read_at(at, out.data() + at, out.size() - at);
    if (n == 0) return false;
    at += n;
  }
  return true;
}

namespace {
std::mutex on_disk_mutex;
// Built on first use, so it is ready even for a call made during static initialisation. Callers
// must hold on_disk_mutex while they use the set; std::less<> allows a lookup by string_view
// without building a string.
std::set<std::string, std::less<>>& on_disk_endpoints() {
  static std::set<std::string, std::less<>> endpoints;
  return endpoints;
}
}  // namespace

void keep_large_bodies_on_disk(std::string endpoint) {
  std::lock_guard lock(on_disk_mutex);
  on_disk_endpoints().insert(std::move(endpoint));
}

bool keeps_large_bodies_on_disk(std::string_view endpoint) {
  // An empty endpoint never matches, even if one was registered.
  if (endpoint.empty()) return false;
  std::lock_guard lock(on_disk_mutex);
  return on_disk_endpoints().contains(endpoint);
}

// body_max_ starts at the general limit, and finish_head sets it again for each request with a
// body, which is why reset leaves it alone.
RequestParser::RequestParser(ParserLimits limits, BodyLimitOf body_limit_of)
    : limits_(limits), body_limit_of_(std::move(body_limit_of)), body_max_(limits.max_body) {}

void RequestParser::reset() {
  state_ = State::request_line;
  head_ = RequestHead{};
  body_.clear();
  // clear keeps the capacity, so a buffer that grew past the threshold is swapped for an empty
  // string to give its memory back.
  if (body_.capacity() > limits_.spool_threshold && limits_.spool_threshold > 0) std::string().swap(body_);
  spool_.reset();
  body_size_ = 0;
  // An idle connection keeps its parser: no large buffer stays with it.
  if (line_.capacity() > 4096) std::string().swap(line_);
  line_.clear();
  header_bytes_ = 0;
  empty_lines_ = 0;
  remaining_ = 0;
  crlf_seen_ = 0;
  authority_.clear();
  absolute_form_ = false;
  error_status_ = 0;
  error_reason_ = "";
}

// Moves body_ to the spool file once the body qualifies for one; false means that the file could
// not be created or written. A threshold of 0 turns spooling off. With all false, less than
// kSpoolPiece waits in body_ to keep the writes few; with all true the remainder goes too. Once
// the file exists it holds the start of the body, and body_ only the part not yet written.
bool RequestParser::spill(bool all) {
  if (limits_.spool_threshold == 0) return true;
  if (!spool_) {
    // A body announced longer than the threshold goes to its file from its first bytes; another (chunked)
    // once it passes the threshold.
    const bool announced = !head_.chunked && head_.content_length > limits_.spool_threshold;
    if (!announced && body_.size() <= limits_.spool_threshold) return true;
    spool_ = SpooledBody::create(limits_.spool_dir);
    if (!spool_) return false;
  }
  if (!all && body_.size() < kSpoolPiece) return true;  // written in pieces
  if (!body_.empty() && !spool_->append(body_)) {
    spool_.reset();
    return false;
  }
  // The buffer that held a chunked body up to the threshold does not stay that large.
  if (body_.capacity() > 2 * kSpoolPiece) std::string().swap(body_);
  body_.clear();
  return true;
}

// State::failed makes any later feed answer failed without reading more, until reset; the status
// and reason keep the cause.
RequestParser::Result RequestParser::fail(int status, const char* reason) {
  spool_.reset();  // a refused body leaves no file behind
  state_ = State::failed;
  error_status_ = status;
  error_reason_ = reason;
  return Result::failed;
}

// Takes one line starting at pos. True sets line to its text without the CRLF. False means either
// that the data ran out, with the part kept in line_ and failure left at need_more, or that
// failure holds a refusal. line may point into data or into line_, so the caller must finish with
// it before clearing line_.
bool RequestParser::take_line(std::string_view data, std::size_t& pos, std::string_view& line, std::size_t limit,
                              int over_status, const char* over_reason, Result& failure) {
  auto nl = data.find('\n', pos);
  std::size_t end = nl == std::string_view::npos ? data.size() : nl;
  // The limit counts the line without its CRLF; the CR may still be in the part kept so far.
  if (line_.size() + (end - pos) > limit + 1) {
    failure = fail(over_status, over_reason);
    return false;
  }
  if (nl == std::string_view::npos) {
    line_.append(data.substr(pos));
    pos = data.size();
    return false;
  }
  // A line that arrived whole is viewed in place without a copy; one split across calls is put
  // together in line_.
  if (line_.empty()) {
    line = data.substr(pos, end - pos);
  } else {
    line_.append(data.substr(pos, end - pos));
    line = line_;
  }
  pos = nl + 1;
  // Lines end with CRLF; a bare LF is refused, since another parser on the way might not see it as an end.
  if (line.empty() || line.back() != '\r') {
    failure = fail(400, "line not ended by CRLF");
    return false;
  }
  line.remove_suffix(1);
  if (line.size() > limit) {
    failure = fail(over_status, over_reason);
    return false;
  }
  return true;
}

// Reads no further than the current request: consumed tells the caller where unread bytes start,
// so a pipelined request stays in data. The call also returns at head_complete, before the body is
// read, and must then be repeated with the rest.
RequestParser::Result RequestParser::feed(std::string_view data, std::size_t& consumed) {
  std::size_t pos = 0;
  Result result = Result::need_more;
  while (result == Result::need_more) {
    // Tested before the end of the data, so a body whose last byte is also the last of data
    // completes in this same call. spill(true) writes what was held back for being smaller than
    // kSpoolPiece.
    if (state_ == State::done) {
      result = spill(true) ? Result::complete : fail(500, "body could not be spooled");
      break;
    }
    if (state_ == State::failed) {
      result = Result::failed;
      break;
    }
    if (pos == data.size()) break;
    std::string_view line;
    Result failure = Result::need_more;
    switch (state_) {
      case State::request_line:
        if (!take_line(data, pos, line, limits_.max_request_line, 414, "request line too long", failure)) {
          // For an incomplete line, result is still need_more and pos is at the end of data, so
          // the loop comes round once more and stops at the test above.
          result = failure;
          break;
        }
        result = on_request_line(line);
        line_.clear();
        break;
      case State::header_lines: {
        // The count can pass the limit through the 2 added per line for its CRLF, hence the guard
        // against wrapping. With no room left, the empty line that ends the section still fits.
        std::size_t room = limits_.max_header_bytes > header_bytes_ ? limits_.max_header_bytes - header_bytes_ : 0;
        if (!take_line(data, pos, line, room, 431, "header section too large", failure)) {
          result = failure;
          break;
        }
        header_bytes_ += line.size() + 2;
        result = on_header_line(line);
        line_.clear();
        break;
      }
      case State::body_length: {
        // Takes no more than the body still needs, which leaves the bytes of a following request
        // in data.
        auto n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, data.size() - pos));
        body_.append(data.substr(pos, n));
        body_size_ += n;
        pos += n;
        remaining_ -= n;
        if (remaining_ == 0) state_ = State::done;
        if (!spill(false)) result = fail(500, "body could not be spooled");
        break;
      }
      case State::chunk_size:
        if (!take_line(data, pos, line, max_chunk_line, 400, "chunk-size line too long", failure)) {
          result = failure;
          break;
        }
        result = on_chunk_size(line);
        line_.clear();
        break;
      case State::chunk_data: {
        auto n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, data.size() - pos));
        body_.append(data.substr(pos, n));
        body_size_ += n;
        pos += n;
        remaining_ -= n;
        if (remaining_ == 0) state_ = State::chunk_crlf;
        if (!spill(false)) result = fail(500, "body could not be spooled");
        break;
      }
      case State::chunk_crlf:
        // crlf_seen_ remembers the CR across calls, since the CR and the LF may arrive in separate
        // pieces of data.
        if (data[pos] != (crlf_seen_ == 0 ? '\r' : '\n')) {
          result = fail(400, "chunk data not followed by CRLF");
          break;
        }
        ++pos;
        if (++crlf_seen_ == 2) {
          crlf_seen_ = 0;
          state_ = State::chunk_size;
        }
        break;
      case State::trailers: {
        std::size_t room = limits_.max_header_bytes > header_bytes_ ? limits_.max_header_bytes - header_bytes_ : 0;
        if (!take_line(data, pos, line, room, 431, "trailer section too large", failure)) {
          result = failure;
          break;
        }
        header_bytes_ += line.size() + 2;
        result = on_trailer_line(line);
        line_.clear();
        break;
      }
      case State::done:
      case State::failed:
        break;
    }
  }
  consumed = pos;
  return result;
}

RequestParser::Result RequestParser::on_request_line(std::string_view line) {
  if (line.empty()) {
    // need_more leaves the state unchanged, so the next line is tried as the request line; the
    // ninth empty line is refused.
    if (++empty_lines_ > max_empty_lines) return fail(400, "too many empty lines before the request");
    return Result::need_more;
  }
  auto sp1 = line.find(' ');
  if (sp1 == std::string_view::npos) return fail(400, "malformed request line");
  // Only the first two spaces split. A third one ends up in version and fails its check, and two
  // in a row give an empty target, which is refused as well.
  auto sp2 = line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return fail(400, "malformed request line");
  std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = line.substr(sp2 + 1);
  if (!is_token(method)) return fail(400, "malformed method");
  if (target.empty()) return fail(400, "empty request target");
  // Only visible ASCII may stand in a target, so other characters must come percent-encoded. "#"
  // is refused because a fragment is not part of what a client sends.
  for (unsigned char c : target)
    if (c <= 0x20 || c >= 0x7f || c == '#') return fail(400, "invalid character in the request target");

  // HTTP-version = "HTTP/" DIGIT "." DIGIT, case-sensitive.
  if (version.size() != 8 || version.substr(0, 5) != "HTTP/" || !is_digit(version[5]) || version[6] != '.' ||
      !is_digit(version[7]))
    return fail(400, "malformed HTTP version");
  // Only HTTP/1.x is spoken here; a higher 1.x minor is served as HTTP/1.1 (RFC 9110, section 2.5).
  if (version[5] != '1') return fail(505, "unsupported HTTP version");
  head_.minor_version = version[7] == '0' ? 0 : 1;
  head_.keep_alive = head_.minor_version >= 1;  // HTTP/1.0 closes unless it asks for keep-alive

  if (target.front() == '/') {
    head_.target.assign(target);
  } else if (target == "*") {
    if (method != "OPTIONS") return fail(400, "asterisk target outside OPTIONS");
    head_.target.assign(target);
  } else if (istarts_with(target, "http://") || istarts_with(target, "https://")) {
    // Absolute form: the authority in the target is the host the request is for.
    std::string_view rest = target.substr(target.find("//") + 2);
    // The authority ends at the first "/" or "?": with "host?x=1" in rest, the authority is "host"
    // and the target becomes "/?x=1".
    auto end = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, end);
    if (authority.empty() || !is_valid_host(authority)) return fail(400, "invalid authority in the request target");
    authority_.assign(authority);
    absolute_form_ = true;
    std::string_view path = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
    head_.target = path.empty() || path.front() == '?' ? "/" + std::string(path) : std::string(path);
  } else {
    // The authority form used by CONNECT, such as "host:443", ends up here.
    return fail(400, "unsupported request target form");
  }
  head_.method.assign(method);
  state_ = State::header_lines;
  return Result::need_more;
}

RequestParser::Result RequestParser::on_header_line(std::string_view line) {
  if (line.empty()) return finish_head();
  // A line folded onto the previous one (obs-fold) is refused rather than joined: parsers disagree on it.
  if (is_blank(line.front())) return fail(400, "folded header line");
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return fail(400, "header line without a colon");
  std::string_view name = line.substr(0, colon);
  // No blank may stand between the name and the colon (RFC 9112, section 5.1).
  if (!is_token(name)) return fail(400, "malformed header name");
  std::string_view value = trim(line.substr(colon + 1));
  if (!is_field_value(value)) return fail(400, "control character in a header value");
  if (head_.headers.size() >= limits_.max_headers) return fail(431, "too many header fields");
  // name and value are views into data or line_, which do not last beyond this line, so the head
  // keeps copies.
  head_.headers.emplace_back(std::string(name), std::string(value));
  return Result::need_more;
}

// Runs at the empty line after the headers. It decides how the body is framed and whether the
// connection persists, then completes a request without a body or answers head_complete. These
// checks wait until here because they depend on each other and headers may come in any order.
RequestParser::Result RequestParser::finish_head() {
  int hosts = 0;
  bool has_length = false, length_ok = true, has_te = false;
  std::uint64_t length = 0;
  // The views point into the strings of head_.headers, so that vector must not change while
  // codings is in use; the Host replacement comes after the last use.
  std::vector<std::string_view> codings;
  for (const auto& [name, value] : head_.headers) {
    if (text::iequals(name, "Host")) {
      ++hosts;
      if (!is_valid_host(value)) return fail(400, "invalid Host header");
    } else if (text::iequals(name, "Content-Length")) {
      // Repeated lengths are accepted only when they all agree (RFC 9112, section 6.3).
      bool any = false;
      for_each_element(value, [&](std::string_view item) {
        any = true;
        if (!std::all_of(item.begin(), item.end(), is_digit)) {
          length_ok = false;
          return;
        }
        std::uint64_t v = 0;
        // huge_length is 2^60, and ten times that plus a digit still fits in 64 bits before min
        // cuts it back.
        for (char c : item) v = std::min(v * 10 + static_cast<std::uint64_t>(c - '0'), huge_length);
        // Covers a list in one header as well as repeated headers: "5, 5" gives 5, while "5, 6"
        // clears length_ok.
        if (has_length && v != length) length_ok = false;
        length = v;
        has_length = true;
      });
      // A value with no element, blank or made of commas, counts as malformed rather than as
      // absent.
      if (!any) length_ok = false;
      has_length = true;
    } else if (text::iequals(name, "Transfer-Encoding")) {
      has_te = true;
      for_each_element(value, [&](std::string_view item) { codings.push_back(item); });
    } else if (text::iequals(name, "Connection")) {
      for_each_element(value, [&](std::string_view item) {
        // HTTP/1.1 connections persist by default, so "keep-alive" changes something only for
        // HTTP/1.0.
        if (text::iequals(item, "close")) head_.keep_alive = false;
        else if (text::iequals(item, "keep-alive") && head_.minor_version == 0) head_.keep_alive = true;
      });
    } else if (text::iequals(name, "Expect")) {
      if (text::iequals(value, "100-continue") && head_.minor_version >= 1) head_.expect_continue = true;
    }
  }
  if (hosts > 1) return fail(400, "more than one Host header");
  if (hosts == 0 && head_.minor_version >= 1) return fail(400, "HTTP/1.1 request without Host");
  if (has_te) {
    // Both framings, or a chunked body from an HTTP/1.0 client, can be read two ways by two parsers: refused.
    if (has_length) return fail(400, "both Content-Length and Transfer-Encoding");
    if (head_.minor_version == 0) return fail(400, "Transfer-Encoding in an HTTP/1.0 request");
    // The end of the body can be found only when chunked is the outermost coding, the last in the
    // list.
    if (codings.empty() || !text::iequals(codings.back(), "chunked")) return fail(400, "chunked is not the final transfer coding");
    for (std::size_t i = 0; i + 1 < codings.size(); ++i) {
      if (text::iequals(codings[i], "chunked")) return fail(400, "chunked applied more than once");
      if (!is_token(codings[i].substr(0, codings[i].find(';')))) return fail(400, "malformed transfer coding");
    }
    // A list such as "gzip, chunked" is well-formed but not decoded here, hence 501 and not 400.
    if (codings.size() > 1) return fail(501, "unsupported transfer coding");
    head_.chunked = true;
  }
  if (has_length && !length_ok) return fail(400, "malformed or conflicting Content-Length");
  head_.content_length = length;

  if (absolute_form_) {
    // The target's authority replaces the Host header (RFC 9112, section 3.2.2).
    bool replaced = false;
    for (auto& [name, value] : head_.headers)
      if (text::iequals(name, "Host")) {
        value = authority_;
        replaced = true;
      }
    if (!replaced) head_.headers.emplace_back("Host", authority_);
  }

  const bool has_body = head_.chunked || head_.content_length > 0;
  if (!has_body) {
    // Without a body there is nothing for a 100 Continue to ask for.
    head_.expect_continue = false;
    state_ = State::done;
    return Result::complete;
  }
  // The limit from body_limit_of_ can only lower the general one, and 0 means that the request has
  // none of its own.
  body_max_ = limits_.max_body;
  if (body_limit_of_)
    if (const std::size_t own = body_limit_of_(head_); own > 0) body_max_ = std::min(body_max_, own);
  if (!head_.chunked && head_.content_length > body_max_) {
    // Cleared so that the head does not call for a 100 Continue on a body that is being refused.
    head_.expect_continue = false;
    return fail(413, "body over the limit");
  }
  // Starts the count afresh, so the trailers get the full header allowance again.
  header_bytes_ = 0;
  if (head_.chunked) {
    state_ = State::chunk_size;
  } else {
    remaining_ = head_.content_length;
    // Reserves 64 KiB at most, so a large announced length does not claim memory before its bytes
    // arrive.
    body_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, 64 * 1024)));
    state_ = State::body_length;
  }
  // feed returns here, which lets the caller act on the head, for example by sending 100 Continue,
  // before the body is read.
  return Result::head_complete;
}

RequestParser::Result RequestParser::on_chunk_size(std::string_view line) {
  std::size_t i = 0;
  std::uint64_t size = 0;
  while (i < line.size() && hex_digit(line[i]) >= 0) {
    size = std::min(size * 16 + static_cast<std::uint64_t>(hex_digit(line[i])), huge_length);
    ++i;
  }
  if (i == 0) return fail(400, "malformed chunk size");
  // Extensions are ignored, but the line must still be well-formed: blanks, then ";" and no control character.
  std::string_view rest = line.substr(i);
  while (!rest.empty() && is_blank(rest.front())) rest.remove_prefix(1);
  if (!rest.empty() && (rest.front() != ';' || !is_field_value(rest))) return fail(400, "malformed chunk extension");
  // The room left is the limit less the bytes received, and the inner min keeps it from wrapping
  // below 0. With a limit of 100 and 90 bytes received, a chunk of 11 is refused before its data
  // is read.
  if (size > body_max_ - std::min<std::uint64_t>(body_max_, body_size_)) return fail(413, "chunked body over the limit");
  // A chunk of size 0 ends the data; trailers follow up to an empty line, even when there are
  // none.
  if (size == 0) {
    state_ = State::trailers;
    return Result::need_more;
  }
  remaining_ = size;
  state_ = State::chunk_data;
  return Result::need_more;
}

RequestParser::Result RequestParser::on_trailer_line(std::string_view line) {
  if (line.empty()) {
    state_ = State::done;
    // The last piece of a spooled chunked body joins its file.
    return spill(true) ? Result::complete : fail(500, "body could not be spooled");
  }
  // Trailers are read and dropped; they still have to be well-formed fields.
  if (is_blank(line.front())) return fail(400, "folded trailer line");
  // The name is checked as in on_header_line, so a blank before the colon is refused here too.
  auto colon = line.find(':');
  if (colon == std::string_view::npos || !is_token(line.substr(0, colon))) return fail(400, "malformed trailer line");
  if (!is_field_value(trim(line.substr(colon + 1)))) return fail(400, "control character in a trailer value");
  return Result::need_more;
}

}  // namespace qn::http
