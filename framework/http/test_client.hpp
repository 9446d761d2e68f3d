// In-process client: sends requests through WebApp::handle without a socket, with a cookie jar.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "framework/http/request.hpp"
#include "framework/http/response.hpp"

namespace qn::http {

class WebApp;

struct TestFile {
  std::string field;
  std::string filename;
  std::string data;
  std::string content_type = "application/octet-stream";
};

struct TestRequest {
  std::string method = "GET";
  std::string url = "/";          // path with optional query string
  Headers headers;
  std::string body;
  std::string content_type;
  std::string remote_addr;  // empty: the client's
  std::string scheme;       // empty: the client's
};

// The response with its body materialised (files read, streams run to their end).
struct TestResponse {
  int status = 0;
  Headers headers;
  std::string body;
  std::string header(std::string_view name) const { return headers.get(name); }
  bool has_header(std::string_view name) const { return headers.contains(name); }
  std::string location() const { return headers.get("Location"); }
  nlohmann::json json() const;  // the body parsed
};

class TestClient {
 public:
  explicit TestClient(WebApp& app) : app_(app) {}

  TestResponse request(TestRequest req);
  TestResponse get(std::string url, Headers headers = {});
  TestResponse post(std::string url, const MultiDict& fields, Headers headers = {});
  TestResponse post_multipart(std::string url, const MultiDict& fields, const std::vector<TestFile>& files,
                              Headers headers = {});
  TestResponse post_json(std::string url, const nlohmann::json& body, Headers headers = {});
  TestResponse send_json(std::string method, std::string url, const nlohmann::json& body, Headers headers = {});
  // Follows redirects (GET) up to ten times from the response.
  TestResponse follow(TestResponse res);

  // Cookie jar: name -> value, host and path ignored (one site under test).
  std::map<std::string, std::string>& cookies() { return cookies_; }
  void set_cookie(std::string name, std::string value) { cookies_[std::move(name)] = std::move(value); }
  void clear_cookies() { cookies_.clear(); }

  // The server side of the last request (endpoint, context...), kept until the next one.
  const Request& last_request() const { return last_; }

  // Default scheme and peer for the requests that do not set them.
  std::string scheme = "http";
  std::string remote_addr = "127.0.0.1";
  std::string host = "localhost";

 private:
  void store_cookies(const Headers& headers);
  WebApp& app_;
  std::map<std::string, std::string> cookies_;
  Request last_;
};

// Multipart body for a form with files; answers the body and sets `content_type` with its boundary.
std::string encode_multipart(const MultiDict& fields, const std::vector<TestFile>& files, std::string& content_type);
std::string encode_urlencoded(const MultiDict& fields);

}  // namespace qn::http
