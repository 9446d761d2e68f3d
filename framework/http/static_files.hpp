// The static-file layer: every file under the static folder at start-up is read once into memory and
// served at /static/<relative path>, before any hook of the application runs.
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
  struct Entry {
    std::shared_ptr<const std::string> data;
    std::string content_type;
    std::string etag;
    std::string last_modified;
  };

  // Loads every regular file under `root` (nothing when the folder is missing).
  void load(const std::filesystem::path& root);
  const Entry* find(std::string_view path) const;  // path such as "/static/css/app.css"
  std::size_t size() const { return entries_.size(); }

  // The answer for a GET or HEAD of a held file: 200 with the body, or 304 when `if_none_match` is its tag.
  // `versioned`: the address carries a `v` value, so the file may be cached for a year.
  static Response respond(const Entry& e, std::string_view if_none_match, bool versioned);

 private:
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace qn::http
