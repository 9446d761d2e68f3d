// Responses: pages, JSON, redirects, files and streamed (chunked) bodies.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "framework/http/headers.hpp"

namespace qn::http {

struct Cookie {
  std::string name;
  std::string value;
  std::string path = "/";
  std::string domain;
  std::optional<long> max_age;        // seconds; none: a browser-session cookie
  std::optional<long long> expires;   // Unix time
  bool secure = false;
  bool http_only = true;
  std::string same_site = "Lax";      // "Lax", "Strict", "None" or empty
  // The Set-Cookie header value.
  std::string to_header() const;
};

// Destination of a streamed body. `write` answers false once the client has gone.
class ChunkSink {
 public:
  virtual ~ChunkSink() = default;
  virtual bool write(std::string_view data) = 0;
  virtual bool flush() = 0;
};

using StreamBody = std::function<void(ChunkSink&)>;

class Response {
 public:
  int status = 200;
  Headers headers;
  std::string body;
  // Shared immutable body (static files), used instead of `body` when set.
  std::shared_ptr<const std::string> shared_body;
  // A file sent from disk by the adapter instead of the body.
  std::filesystem::path file_path;
  // A chunked body produced by the callback on the request's thread.
  StreamBody stream;

  Response() = default;
  Response(int status_code, std::string body_text, std::string content_type);

  static Response html(std::string body, int status = 200);
  static Response text(std::string body, int status = 200);
  static Response json(const nlohmann::json& value, int status = 200);
  static Response json(const nlohmann::ordered_json& value, int status = 200);
  // The JSON failure shape: {"error": "<French text>"}.
  static Response json_error(std::string_view message, int status);
  static Response redirect(std::string location, int status = 302);
  // Serves a file from disk; HttpError 404 when it is not a regular file. With `as_attachment`
  // (or a download name) the browser saves it under `download_name` (the file's own name by default).
  static Response send_file(const std::filesystem::path& path, std::string content_type = {},
                            bool as_attachment = false, std::string download_name = {});
  // A body held in memory, sent as a download.
  static Response download(std::string data, std::string content_type, std::string download_name,
                           bool as_attachment = true);
  static Response streamed(StreamBody producer, std::string content_type = "text/event-stream");

  const std::string& body_text() const { return shared_body ? *shared_body : body; }
  std::string content_type() const { return headers.get("Content-Type"); }
  std::string location() const { return headers.get("Location"); }

  void set_header(std::string_view name, std::string value) { headers.set(name, std::move(value)); }
  // Sets the header unless the response already carries one.
  void set_default_header(std::string_view name, std::string value) {
    if (!headers.contains(name)) headers.add(std::string(name), std::move(value));
  }
  void set_cookie(const Cookie& cookie) { headers.add("Set-Cookie", cookie.to_header()); }
  void delete_cookie(std::string_view name, std::string path = "/", std::string domain = {});
};

// The Content-Disposition value for a download name, with the RFC 5987 form for non-ASCII names.
std::string content_disposition(std::string_view disposition, std::string_view filename);
// The media type of a file name from its extension (compared without case), "application/octet-stream" otherwise.
std::string guess_content_type(std::string_view filename);

}  // namespace qn::http
