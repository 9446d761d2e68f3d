// The static-file layer: every file under the static folder at start-up is read once and served at
// /static/<relative path>, before any hook of the application runs. Held in memory, text assets also get
// a gzip and a brotli copy, made once at load, for the clients that accept them; not held, each answer
// reads the file again (same tag, type and headers).
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "framework/http/response.hpp"

namespace qn::http {

class StaticFiles {
 public:
  // A compressed copy, kept only when it is smaller than the file; its tag differs from the file's.
  struct Encoded {
    std::shared_ptr<const std::string> data;  // null: no copy in this coding
    std::string etag;
  };
  struct Entry {
    std::shared_ptr<const std::string> data;  // null: not held, read from `file` at each answer
    std::filesystem::path file;
    std::string content_type;
    std::string etag;
    std::string last_modified;
    bool compressible = false;  // a text type: its answers vary with Accept-Encoding
    Encoded gzip;
    Encoded br;
  };

  // Loads every regular file under `root` (nothing when the folder is missing) and, with `compress`,
  // makes the gzip and brotli copies of the text ones. Without `hold`, only each file's tag and type are
  // kept (no copies are made either).
  void load(const std::filesystem::path& root, bool compress = true, bool hold = true);
  const Entry* find(std::string_view path) const;  // path such as "/static/css/app.css"
  std::size_t size() const { return entries_.size(); }
  const std::unordered_map<std::string, Entry>& entries() const { return entries_; }

  // The answer for a GET or HEAD of a held file: 200 with the body in the coding `accept_encoding` prefers,
  // or 304 when `if_none_match` names that coding's tag. `versioned`: the address carries a `v` value, so
  // the file may be cached for a year.
  static Response respond(const Entry& e, std::string_view if_none_match, bool versioned,
                          std::string_view accept_encoding = {});

 private:
  std::unordered_map<std::string, Entry> entries_;
};

// Whether a media type is text worth compressing (CSS, JavaScript, SVG, JSON, HTML, plain text, XML).
bool is_compressible_type(std::string_view content_type);
// Whether an If-None-Match value ("*" or a list of tags, weak or strong) names `etag`.
bool etag_matches(std::string_view if_none_match, std::string_view etag);

}  // namespace qn::http
