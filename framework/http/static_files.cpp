#include "framework/http/static_files.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "framework/http/content_coding.hpp"
#include "framework/log/logging.hpp"

namespace qn::http {

namespace {

// Compression levels for the copies made at start-up. On the vendor assets (about 1 MB of text) brotli 5 is
// within 2 % of brotli 9's size at a tenth of its time or less, and gzip 9 gains nothing over 6.
constexpr int kGzipLevel = 6;
constexpr int kBrotliQuality = 5;

std::string http_date(std::filesystem::file_time_type t) {
  auto sys = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::file_clock::to_sys(t));
  return http::http_date(static_cast<long long>(std::chrono::system_clock::to_time_t(sys)));
}

// FNV-1a over the content: a cheap strong-enough tag for an unchanged file.
std::string content_tag(const std::string& data) {
  std::uint64_t h = 1469598103934665603ull;
  for (unsigned char c : data) {
    h ^= c;
    h *= 1099511628211ull;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "\"%016llx-%zx\"", static_cast<unsigned long long>(h), data.size());
  return buf;
}

// The tag of a compressed copy: the file's tag with the coding inside the quotes, so that a cache never
// takes one coding's body for another's.
std::string coded_tag(const std::string& etag, std::string_view coding) {
  std::string t = etag.substr(0, etag.size() - 1);
  t += '-';
  t += coding;
  t += '"';
  return t;
}

StaticFiles::Encoded smaller_copy(const StaticFiles::Entry& e, std::string compressed, std::string_view coding) {
  if (compressed.size() >= e.data->size()) return {};
  return {std::make_shared<const std::string>(std::move(compressed)), coded_tag(e.etag, coding)};
}

// A file that fails to compress is still served, whole.
void compress(StaticFiles::Entry& e) {
  try {
    e.gzip = smaller_copy(e, gzip_compress(*e.data, kGzipLevel), "gz");
    e.br = smaller_copy(e, brotli_compress(*e.data, kBrotliQuality), "br");
  } catch (const std::exception& ex) {
    QN_LOG_WARNING("static file of {} bytes not compressed: {}", e.data->size(), ex.what());
  }
}

// Compresses the text entries over a few threads, largest first so that no thread is left with
// the one big bundle at the end.
void compress_all(std::vector<StaticFiles::Entry*>& todo) {
  std::sort(todo.begin(), todo.end(), [](const auto* a, const auto* b) { return a->data->size() > b->data->size(); });
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < todo.size();) compress(*todo[i]);
  };
  const std::size_t threads = std::min<std::size_t>({std::max(1u, std::thread::hardware_concurrency()), 4, todo.size()});
  std::vector<std::jthread> pool;
  for (std::size_t t = 1; t < threads; ++t) pool.emplace_back(work);
  work();
}

}  // namespace

bool is_compressible_type(std::string_view content_type) {
  std::string_view type = content_type.substr(0, content_type.find(';'));
  if (type.starts_with("text/")) return true;
  return type == "application/json" || type == "application/javascript" || type == "application/xml" ||
         type == "image/svg+xml" || type == "application/manifest+json";
}

bool etag_matches(std::string_view if_none_match, std::string_view etag) {
  while (!if_none_match.empty()) {
    auto comma = if_none_match.find(',');
    std::string_view tag = trim_blanks(if_none_match.substr(0, comma));
    if_none_match = comma == std::string_view::npos ? std::string_view{} : if_none_match.substr(comma + 1);
    // If-None-Match compares weakly: W/"x" names the same file as "x".
    if (tag.starts_with("W/")) tag.remove_prefix(2);
    if (tag == "*" || tag == etag) return true;
  }
  return false;
}

void StaticFiles::load(const std::filesystem::path& root, bool compress, bool hold) {
  std::error_code ec;
  if (!std::filesystem::is_directory(root, ec)) return;
  const auto start = std::chrono::steady_clock::now();
  std::vector<Entry*> to_compress;
  for (auto it = std::filesystem::recursive_directory_iterator(root, std::filesystem::directory_options::follow_directory_symlink, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    std::ifstream in(it->path(), std::ios::binary);
    if (!in) continue;
    std::ostringstream buf;
    buf << in.rdbuf();
    Entry e;
    e.data = std::make_shared<const std::string>(std::move(buf).str());
    // Lexical: the iterator names every file under `root`; resolving each path through its links would
    // cost a system call per folder of every file.
    auto rel = it->path().lexically_relative(root).generic_string();
    e.content_type = guess_content_type(rel);
    e.etag = content_tag(*e.data);
    e.last_modified = http_date(it->last_write_time(ec));
    e.compressible = is_compressible_type(e.content_type);
    if (!hold) {
      e.data.reset();
      e.file = it->path();
    }
    auto [pos, added] = entries_.emplace("/static/" + rel, std::move(e));
    if (added && pos->second.compressible) to_compress.push_back(&pos->second);
  }
  // Pointers into an unordered_map stay valid across its rehashing.
  if (!compress || !hold) to_compress.clear();
  compress_all(to_compress);
  QN_LOG_DEBUG("{} static files held in memory, {} compressed, in {} ms", entries_.size(), to_compress.size(),
               std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

const StaticFiles::Entry* StaticFiles::find(std::string_view path) const {
  auto it = entries_.find(std::string(path));
  return it == entries_.end() ? nullptr : &it->second;
}

Response StaticFiles::respond(const Entry& e, std::string_view if_none_match, bool versioned,
                              std::string_view accept_encoding) {
  const ContentCoding coding = e.compressible ? negotiate_coding(accept_encoding, e.br.data != nullptr, e.gzip.data != nullptr)
                                             : ContentCoding::identity;
  const Encoded* copy = coding == ContentCoding::br ? &e.br : coding == ContentCoding::gzip ? &e.gzip : nullptr;
  const std::string& etag = copy ? copy->etag : e.etag;
  Response r;
  r.headers.reserve(8);
  r.headers.add("Cache-Control", versioned ? "public, max-age=31536000, immutable" : "public, max-age=3600");
  r.headers.add("ETag", etag);
  r.headers.add("Last-Modified", e.last_modified);
  r.headers.add("X-Content-Type-Options", "nosniff");
  if (e.compressible) r.headers.add("Vary", "Accept-Encoding");
  if (!if_none_match.empty() && etag_matches(if_none_match, etag)) {
    r.status = 304;
    return r;
  }
  std::shared_ptr<const std::string> body = copy ? copy->data : e.data;
  if (!body) {
    // A file removed or unreadable since the start is not found, never an empty success.
    std::ifstream in(e.file, std::ios::binary);
    if (!in.is_open()) return Response::text("Not Found", 404);
    std::ostringstream buf;
    buf << in.rdbuf();
    if (in.bad()) return Response::text("Not Found", 404);
    body = std::make_shared<const std::string>(std::move(buf).str());
  }
  r.headers.add("Content-Type", e.content_type);
  if (copy) r.headers.add("Content-Encoding", std::string(coding_token(coding)));
  r.shared_body = std::move(body);
  return r;
}

}  // namespace qn::http
