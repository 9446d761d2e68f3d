// The request as the pipeline, the hooks and the routes see it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "framework/http/headers.hpp"

namespace qn::http {

class WebApp;

struct UploadedFile {
  std::string field;         // form field name
  std::string filename;      // as sent by the browser (untrusted)
  std::string content_type;
  std::string data;
};

// Per-request storage for the other layers (session, current user, CSRF state...).
// Typed slots hold one value per C++ type; named values are free-form.
class RequestContext {
 public:
  template <class T>
  T* get() const {
    auto it = typed_.find(std::type_index(typeid(T)));
    return it == typed_.end() ? nullptr : static_cast<T*>(it->second.get());
  }
  template <class T, class... Args>
  T& emplace(Args&&... args) {
    auto p = std::make_shared<T>(std::forward<Args>(args)...);
    T& ref = *p;
    typed_[std::type_index(typeid(T))] = std::move(p);
    return ref;
  }
  template <class T>
  T& get_or_emplace() {
    if (auto* p = get<T>()) return *p;
    return emplace<T>();
  }
  template <class T>
  void erase() { typed_.erase(std::type_index(typeid(T))); }

  // Named text values ("g" of other frameworks), for simple flags shared between hooks.
  std::map<std::string, std::string, std::less<>> values;

 private:
  std::unordered_map<std::type_index, std::shared_ptr<void>> typed_;
};

// Timing kept for request profiling; the statement observer adds to it on the request's thread.
struct RequestTiming {
  bool started = false;
  double start_ms = 0;
  int statement_count = 0;
  double statement_ms = 0;
  double slow_statement_threshold_ms = 200;
};

class Request {
 public:
  Request();
  ~Request();
  Request(Request&&) noexcept;
  Request& operator=(Request&&) noexcept;

  // Filled by the server adapter or the test client.
  std::string method = "GET";  // upper case
  std::string path = "/";      // percent-decoded, without the query
  std::string query_string;    // raw, without '?'
  Headers headers;
  std::string body;
  std::string scheme = "http";   // "https" over TLS or behind the proxy's https (proxy-header fix)
  std::string remote_addr;       // peer address of the connection
  bool body_too_large = false;   // the adapter stopped reading at the body limit

  // Filled by the pipeline.
  WebApp* app = nullptr;
  std::string endpoint;                    // "group.function", empty when no route matched
  std::map<std::string, std::string, std::less<>> view_args;  // path parameters, as text
  RequestTiming timing;
  RequestContext context;

  const std::string* header(std::string_view name) const { return headers.find(name); }
  std::string header_or(std::string_view name, std::string_view fallback = {}) const { return headers.get(name, fallback); }

  const MultiDict& args() const;                 // query-string values
  const MultiDict& form() const;                 // urlencoded or multipart fields (files excluded)
  const std::vector<UploadedFile>& files() const;
  const UploadedFile* file(std::string_view field) const;
  const std::map<std::string, std::string, std::less<>>& cookies() const;
  const std::string* cookie(std::string_view name) const;

  // Path parameters: text, or the integer of an `<int:...>` segment.
  const std::string& param(std::string_view name) const;
  std::int64_t param_int(std::string_view name) const;

  std::string content_type() const;  // media type only, lower case ("application/json")
  bool is_json() const;
  // The JSON body; HttpError 400 when the body is not JSON or malformed.
  const nlohmann::json& json() const;
  // The JSON body, or null when absent or malformed. A body that is not UTF-8 or nests deeper than
  // kMaxJsonDepth is no mere malformed one: HttpError 400 with its French text (json_body.hpp).
  const nlohmann::json* json_if_any() const;
  // Whether a failure should be answered as JSON (an /api/ address, a JSON body, or Accept preferring JSON).
  bool wants_json() const;

  bool is_secure() const { return scheme == "https"; }
  std::string host() const;       // Host header with its port
  std::string host_name() const;  // Host header without the port
  std::string full_path() const;  // path + '?' + query (query part only when not empty)
  std::string url_root() const;   // scheme://host/
  std::string url() const;        // scheme://host + full path

  // Parses the form body within the limits: HttpError 413 beyond them, 400 when malformed.
  // Called by the pipeline before the hooks; does nothing the second time.
  void parse_body(std::size_t max_form_memory, std::size_t max_form_parts) const;

 private:
  void ensure_body_parsed() const;
  struct Parsed;
  std::unique_ptr<Parsed> parsed_;
};

// The request served on this thread, or null outside a request.
Request* current_request();

// Sets the current request for the scope (the pipeline and tests use it).
class CurrentRequestScope {
 public:
  explicit CurrentRequestScope(Request* r);
  ~CurrentRequestScope();
  CurrentRequestScope(const CurrentRequestScope&) = delete;
  CurrentRequestScope& operator=(const CurrentRequestScope&) = delete;
 private:
  Request* previous_;
};

}  // namespace qn::http
