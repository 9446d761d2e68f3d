/*
 * Decodes a request's query string, cookies, JSON and form body on first use and keeps the results
 * in Parsed, to which the const accessors return references or pointers. form, files and file all
 * lead to parse_body, while JSON is decoded separately. Both read the body from memory, or from
 * the BodyOnDisk file in the context when the string is empty, and report bad input as HttpError.
 * The cached results are filled without a lock, so threads must not make first use of one request
 * at the same time. A thread-local pointer gives code access to the request its thread is serving.
 */
#include "framework/http/request.hpp"
#include "framework/text/number.hpp"
#include "framework/text/utf8.hpp"

#include <charconv>
#include <istream>
#include <sstream>
#include <streambuf>

#include <Poco/Net/HTMLForm.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/MessageHeader.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/PartHandler.h>
#include <nlohmann/json.hpp>

#include "framework/http/errors.hpp"
#include "framework/http/http_parser.hpp"
#include "framework/http/json_body.hpp"
#include "framework/http/web_app.hpp"

namespace qn::http {

// Held through a pointer, so that const accessors can fill it. The flags tell "not decoded yet"
// from "decoded and empty"; without them a request with no cookies would be scanned again at each
// call.
struct Request::Parsed {
  bool args_done = false;
  MultiDict args;
  bool body_done = false;
  MultiDict form;
  std::vector<UploadedFile> files;
  bool cookies_done = false;
  std::map<std::string, std::string, std::less<>> cookies;
  bool json_done = false;
  std::unique_ptr<nlohmann::json> json;
};

// The constructor, destructor and moves are defined here because they need Parsed complete. A
// moved-from request has lost its Parsed, so its accessors must not be called.
Request::Request() : parsed_(std::make_unique<Parsed>()) {}
Request::~Request() = default;
Request::Request(Request&&) noexcept = default;
Request& Request::operator=(Request&&) noexcept = default;

namespace {

// Null on a thread while no CurrentRequestScope is open there.
thread_local Request* tl_current = nullptr;

// Files go to memory (the body is already bounded by the body limit), or a large one to its own temporary file
// on a route that keeps bodies on disk.
class MemoryPartHandler final : public Poco::Net::PartHandler {
 public:
  MemoryPartHandler(std::vector<UploadedFile>& files, const Poco::Net::HTMLForm& fields, std::size_t max_parts,
                    PartsOnDisk* on_disk)
      : files_(files), fields_(fields), max_parts_(max_parts), on_disk_(on_disk) {}
  // Poco calls this for each file part while it is still loading the form, so fields_ holds the
  // fields read so far. With a maximum of 10, 3 files and 6 fields leave room for this part; one
  // more field before it would refuse it.
  void handlePart(const Poco::Net::MessageHeader& header, std::istream& stream) override {
    // Poco's own limit counts only the plain fields; file parts count too.
    if (files_.size() + fields_.size() + 1 > max_parts_) throw Poco::Net::HTMLFormException("Too many form parts");
    UploadedFile f;
    std::string disposition;
    Poco::Net::NameValueCollection params;
    Poco::Net::MessageHeader::splitParameters(header.get("Content-Disposition", ""), disposition, params);
    f.field = params.get("name", "");
    f.filename = params.get("filename", "");
    f.content_type = header.get("Content-Type", "application/octet-stream");
    // Read through the istream (not its buffer) so that it sees the end of the part: Poco then
    // stops at the boundary instead of reading into the next part.
    // On a route that keeps large bodies on disk, a part longer than one piece goes to its file, written in
    // pieces from a buffer of that size: no part is held whole.
    char buf[8192];
    std::shared_ptr<SpooledBody> spooled;
    if (on_disk_) f.data.reserve(kSpoolPiece);
    // The last read usually falls short and fails the stream, so gcount decides whether bytes
    // remain to be handled. A part of 10000 bytes arrives as 8192 and then 1808.
    while (stream.read(buf, sizeof buf) || stream.gcount() > 0) {
      const auto n = static_cast<std::size_t>(stream.gcount());
      // The held bytes are written out before an addition would take them past kSpoolPiece, so the
      // buffer stays within that size. A part that never outgrows it gets no file.
      if (on_disk_ && f.data.size() + n > kSpoolPiece) {
        if (!spooled) spooled = SpooledBody::create();
        if (!spooled || !spooled->append(f.data)) throw HttpError(500, {}, "file part could not be spooled");
        f.data.clear();
      }
      f.data.append(buf, n);
    }
    // The loop leaves the last piece in memory; it must follow the others to the file.
    if (spooled && !spooled->append(f.data)) throw HttpError(500, {}, "file part could not be spooled");
    // Swapping with an empty string gives the buffer's memory back, which clear() would keep. From
    // here on a spooled part has empty data and its content is in the file.
    if (spooled) std::string().swap(f.data);
    if (on_disk_) {
      // Keeps the two lists aligned: the file of files_[i] is at on_disk_->files[i], and a part
      // that stayed in memory has a null there. This must run before the part joins files_, or the
      // index would be one too high.
      on_disk_->files.resize(files_.size());
      on_disk_->files.push_back(std::move(spooled));
    }
    files_.push_back(std::move(f));
  }

 private:
  std::vector<UploadedFile>& files_;
  const Poco::Net::HTMLForm& fields_;
  std::size_t max_parts_;
  PartsOnDisk* on_disk_;  // null: every part in memory
};

// Reads a spooled body in pieces, for the multipart reader.
class SpooledBodyBuf final : public std::streambuf {
 public:
  explicit SpooledBodyBuf(const SpooledBody& file) : file_(file) {}

 protected:
  // Refills the buffer from the file once it has been read through. offset_ counts the bytes
  // fetched from the file, which can be ahead of those the reader has consumed.
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    const std::size_t n = file_.read_at(offset_, buf_, sizeof buf_);
    if (n == 0) return traits_type::eof();
    offset_ += n;
    setg(buf_, buf_, buf_ + n);
    return traits_type::to_int_type(*gptr());
  }

 private:
  const SpooledBody& file_;
  std::uint64_t offset_ = 0;
  char buf_[64 * 1024];
};

std::string read_whole(const SpooledBody& file) {
  std::string out;
  if (!file.read_all(out)) throw HttpError(500, {}, "spooled body could not be read back");
  return out;
}

}  // namespace

Request* current_request() { return tl_current; }
// Saves the pointer it replaces, so a nested scope gives the outer request back when it ends.
// Scopes must therefore close in reverse order, on the thread that opened them.
CurrentRequestScope::CurrentRequestScope(Request* r) : previous_(tl_current) { tl_current = r; }
CurrentRequestScope::~CurrentRequestScope() { tl_current = previous_; }

const MultiDict& Request::args() const {
  if (!parsed_->args_done) {
    // Bytes that are not UTF-8 reach no page as they came: PostgreSQL refuses them as a bound text, and a
    // page would show them broken. Each ill-formed byte reads as the replacement character.
    MultiDict raw;
    parse_urlencoded(query_string, raw);
    for (const auto& [k, v] : raw)
      parsed_->args.add(text::is_utf8(k) ? k : text::utf8_replacing(k), text::is_utf8(v) ? v : text::utf8_replacing(v));
    parsed_->args_done = true;
  }
  return parsed_->args;
}

// Repeated calls are cheap, since parse_body returns at once after its first run. Without an
// application, the default WebAppOptions supply the limits.
void Request::ensure_body_parsed() const {
  // The pipeline parses the body before the hooks; this serves requests built outside it.
  if (app) parse_body(app->options().max_form_memory_size, app->options().max_form_parts);
  else parse_body(WebAppOptions{}.max_form_memory_size, WebAppOptions{}.max_form_parts);
}

const MultiDict& Request::form() const {
  ensure_body_parsed();
  return parsed_->form;
}

const std::vector<UploadedFile>& Request::files() const {
  ensure_body_parsed();
  return parsed_->files;
}

// Returns the first file sent under that field name, so further ones are reached through files().
// The pointer refers to the request's own list.
const UploadedFile* Request::file(std::string_view field) const {
  for (const auto& f : files())
    if (f.field == field) return &f;
  return nullptr;
}

// Splits each Cookie header at semicolons and then at the first equals sign, so a value may
// contain more of them. The header a=1; b="x y"; c; a=2 gives a as 1 and b as x y: c is dropped
// for want of an equals sign, and the second a loses to the first.
const std::map<std::string, std::string, std::less<>>& Request::cookies() const {
  if (!parsed_->cookies_done) {
    parsed_->cookies_done = true;
    for (const auto& [name, value] : headers) {
      if (!iequals(name, "Cookie")) continue;
      std::string_view rest = value;
      while (!rest.empty()) {
        auto semi = rest.find(';');
        std::string_view item = trim_blanks(rest.substr(0, semi));
        rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
        auto eq = item.find('=');
        if (eq == std::string_view::npos) continue;
        std::string_view k = trim_blanks(item.substr(0, eq)), v = trim_blanks(item.substr(eq + 1));
        // Takes off one surrounding pair of quotes. The size test keeps a lone quote from being
        // treated as both ends.
        if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
        if (!k.empty()) parsed_->cookies.emplace(std::string(k), std::string(v));  // first one wins
      }
    }
  }
  return parsed_->cookies;
}

const std::string* Request::cookie(std::string_view name) const {
  const auto& c = cookies();
  auto it = c.find(name);
  return it == c.end() ? nullptr : &it->second;
}

// An unknown name throws std::out_of_range rather than an HttpError: the name comes from the
// calling code, not from the client.
const std::string& Request::param(std::string_view name) const {
  auto it = view_args.find(name);
  if (it == view_args.end()) throw std::out_of_range("no path parameter " + std::string(name));
  return it->second;
}

std::int64_t Request::param_int(std::string_view name) const {
  auto v = text::parse_int64(param(name));
  // A value that is not an integer answers 404, as if the address did not exist.
  if (!v) throw HttpError(404);
  return *v;
}

// Gives the bare type in lower case for comparison: "Multipart/Form-Data; boundary=x" becomes
// "multipart/form-data". The cast matters because tolower is undefined for negative char values.
std::string Request::content_type() const {
  std::string ct = headers.get("Content-Type");
  if (auto semi = ct.find(';'); semi != std::string::npos) ct.resize(semi);
  std::string out(trim_blanks(ct));
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool Request::is_json() const { return declares_json(headers.get("Content-Type")); }

// Null means the request does not declare JSON or its text did not parse; json() turns both into a
// 400. The flag is set before the work, so the body is parsed at most once.
const nlohmann::json* Request::json_if_any() const {
  if (!parsed_->json_done) {
    parsed_->json_done = true;
    if (is_json()) {
      nlohmann::json v;
      const auto* disk = context.get<BodyOnDisk>();
      // The spooled body is read back whole, as the parser takes a single text.
      const std::string from_disk = disk && body.empty() ? read_whole(*disk->file) : std::string();
      const JsonText outcome = parse_json_text(from_disk.empty() ? std::string_view(body) : std::string_view(from_disk), v);
      refuse_unsafe_json(outcome);
      if (outcome == JsonText::ok) parsed_->json = std::make_unique<nlohmann::json>(std::move(v));
    }
  }
  return parsed_->json.get();
}

const nlohmann::json& Request::json() const {
  // Tested first, so that an oversized body is reported as 413 and not as invalid JSON.
  if (body_too_large) throw HttpError(413);
  const auto* v = json_if_any();
  if (!v) throw HttpError(400, "Données JSON invalides", "request body is not valid JSON");
  return *v;
}

// When Accept names both types, the one written first wins; quality weights are not read.
// "text/html, application/json" gives false and the reverse order gives true.
bool Request::wants_json() const {
  // Everything under /api/ is a JSON endpoint, whatever the caller's Accept header says.
  if (is_json() || path.starts_with("/api/")) return true;
  std::string accept = headers.get("Accept");
  auto j = accept.find("application/json");
  if (j == std::string::npos) return false;
  auto h = accept.find("text/html");
  return h == std::string::npos || j < h;
}

std::string Request::host() const { return headers.get("Host"); }

// Drops the port but keeps the brackets of an IPv6 address: "[::1]:8080" gives "[::1]" and
// "localhost:8080" gives "localhost". The bracket case comes first because the colons inside the
// address would mislead the search for the port.
std::string Request::host_name() const {
  std::string h = host();
  if (!h.empty() && h.front() == '[') {
    auto close = h.find(']');
    return close == std::string::npos ? h : h.substr(0, close + 1);
  }
  if (auto colon = h.rfind(':'); colon != std::string::npos) h.resize(colon);
  return h;
}

std::string Request::full_path() const { return query_string.empty() ? path : path + "?" + query_string; }
// The host keeps its port here, unlike in host_name().
std::string Request::url_root() const { return scheme + "://" + host() + "/"; }
std::string Request::url() const { return scheme + "://" + host() + full_path(); }

void Request::parse_body(std::size_t max_form_memory, std::size_t max_form_parts) const {
  if (parsed_->body_done) return;
  // Set before the work, so a refused body is not parsed again: the first call throws and later
  // ones return at once.
  parsed_->body_done = true;
  if (body_too_large) throw HttpError(413);
  const std::string ct = content_type();
  if (ct == "application/x-www-form-urlencoded") {
    const auto* disk = body.empty() ? context.get<BodyOnDisk>() : nullptr;
    // The size is checked before the file is read back, so a spooled form over the limit is never
    // loaded into memory. It is the encoded size, with names and separators included.
    if ((disk ? disk->file->size() : body.size()) > max_form_memory)
      throw HttpError(413, {}, "form fields over the memory limit");
    const std::string from_disk = disk ? read_whole(*disk->file) : std::string();
    const bool on_disk = disk != nullptr;
    parse_urlencoded(on_disk ? std::string_view(from_disk) : std::string_view(body), parsed_->form);
    if (parsed_->form.size() > max_form_parts) throw HttpError(413, {}, "too many form parts");
  } else if (ct == "multipart/form-data") {
    Poco::Net::HTTPRequest preq(Poco::Net::HTTPRequest::HTTP_POST, "/");
    // Poco needs the header as sent, because it carries the boundary that content_type() cuts off.
    preq.setContentType(headers.get("Content-Type"));
    Poco::Net::HTMLForm form;
    form.setFieldLimit(static_cast<int>(max_form_parts));
    // This bounds each value by itself; the sum over all fields is checked after loading.
    form.setValueLengthLimit(static_cast<int>(max_form_memory) + 1);
    MemoryPartHandler handler(parsed_->files, form, max_form_parts, context.get<PartsOnDisk>());
    // A spooled body is read from its file in pieces.
    std::optional<SpooledBodyBuf> spooled_buf;
    // Declared after the buffer it reads from, so it is destroyed before it. These objects live
    // outside the branches because the load below still reads through the pointer.
    std::optional<std::istream> spooled_in;
    std::optional<std::istringstream> held_in;
    std::istream* in = nullptr;
    if (const auto* disk = body.empty() ? context.get<BodyOnDisk>() : nullptr) {
      spooled_buf.emplace(*disk->file);
      in = &spooled_in.emplace(&*spooled_buf);
    } else {
      in = &held_in.emplace(body);
    }
    try {
      form.load(preq, *in, handler);
    } catch (const Poco::Net::HTMLFormException& e) {
      throw HttpError(413, {}, std::string("multipart form over a limit: ") + e.message());
    } catch (const Poco::Exception& e) {
      throw HttpError(400, {}, std::string("malformed multipart form: ") + e.displayText());
    }
    if (form.size() + parsed_->files.size() > max_form_parts) throw HttpError(413, {}, "too many form parts");
    // Adds up the values of the plain fields; names and file parts are left out. Under a limit of
    // 500, two values of 300 bytes each pass the limit on single values but are refused here at
    // 600.
    std::size_t memory = 0;
    for (const auto& [k, v] : form) {
      memory += v.size();
      parsed_->form.add(k, v);
    }
    if (memory > max_form_memory) throw HttpError(413, {}, "form fields over the memory limit");
  }
}

}  // namespace qn::http
