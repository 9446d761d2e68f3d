#include "framework/http/static_files.hpp"

#include <chrono>
#include <fstream>
#include <sstream>

#include "framework/log/logging.hpp"

namespace qn::http {

namespace {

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

}  // namespace

void StaticFiles::load(const std::filesystem::path& root) {
  std::error_code ec;
  if (!std::filesystem::is_directory(root, ec)) return;
  for (auto it = std::filesystem::recursive_directory_iterator(root, std::filesystem::directory_options::follow_directory_symlink, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    std::ifstream in(it->path(), std::ios::binary);
    if (!in) continue;
    std::ostringstream buf;
    buf << in.rdbuf();
    Entry e;
    e.data = std::make_shared<const std::string>(std::move(buf).str());
    auto rel = std::filesystem::relative(it->path(), root, ec).generic_string();
    e.content_type = guess_content_type(rel);
    e.etag = content_tag(*e.data);
    e.last_modified = http_date(it->last_write_time(ec));
    entries_.emplace("/static/" + rel, std::move(e));
  }
  QN_LOG_DEBUG("{} static files held in memory", entries_.size());
}

const StaticFiles::Entry* StaticFiles::find(std::string_view path) const {
  auto it = entries_.find(std::string(path));
  return it == entries_.end() ? nullptr : &it->second;
}

Response StaticFiles::respond(const Entry& e, std::string_view if_none_match, bool versioned) {
  Response r;
  r.headers.reserve(5);
  r.headers.add("Content-Type", e.content_type);
  r.headers.add("Cache-Control", versioned ? "public, max-age=31536000, immutable" : "public, max-age=3600");
  r.headers.add("ETag", e.etag);
  r.headers.add("Last-Modified", e.last_modified);
  if (!if_none_match.empty() && if_none_match.find(e.etag) != std::string_view::npos) {
    r.status = 304;
    r.headers.remove("Content-Type");
    return r;
  }
  r.shared_body = e.data;
  return r;
}

}  // namespace qn::http
