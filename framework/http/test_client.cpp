/*
 * Drives a WebApp in process, without a socket. The get, post and JSON helpers fill a TestRequest
 * and pass it to request(), which builds a Request, calls WebApp::handle directly and gathers the
 * answer's body into one string. Cookies set by an answer are kept in the client and sent with
 * later requests, so a sequence of calls on one client behaves like one browser session, and
 * follow() relies on this when it walks through redirects.
 */
#include "framework/http/test_client.hpp"

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "framework/http/web_app.hpp"

namespace qn::http {

// Throws nlohmann's parse error when the body is not valid JSON, an empty body included.
nlohmann::json TestResponse::json() const { return nlohmann::json::parse(body); }

namespace {

// Collects a streamed answer in a string the caller owns, which must outlive the sink. Both calls
// report success every time, so a stream never sees a failed write here.
class StringSink final : public ChunkSink {
 public:
  explicit StringSink(std::string& out) : out_(out) {}
  bool write(std::string_view data) override {
    out_.append(data);
    return true;
  }
  bool flush() override { return true; }

 private:
  std::string& out_;
};

}  // namespace

std::string encode_urlencoded(const MultiDict& fields) {
  std::string out;
  for (const auto& [k, v] : fields) {
    if (!out.empty()) out.push_back('&');
    out += url_encode(k) + "=" + url_encode(v);
  }
  return out;
}

// The boundary is fixed, so equal input gives equal bytes. It is also returned inside
// `content_type`, because the header has to name the same boundary as the body.
std::string encode_multipart(const MultiDict& fields, const std::vector<TestFile>& files, std::string& content_type) {
  const std::string boundary = "----qn-test-boundary-7d93a1c4e5";
  std::string out;
  for (const auto& [k, v] : fields)
    out += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + k + "\"\r\n\r\n" + v + "\r\n";
  for (const auto& f : files)
    out += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + f.field + "\"; filename=\"" + f.filename +
           "\"\r\nContent-Type: " + f.content_type + "\r\n\r\n" + f.data + "\r\n";
  out += "--" + boundary + "--\r\n";
  content_type = "multipart/form-data; boundary=" + boundary;
  return out;
}

TestResponse TestClient::request(TestRequest tr) {
  Request req;
  req.method = tr.method;
  std::string_view url = tr.url;
  if (auto q = url.find('?'); q != std::string_view::npos) {
    req.query_string = std::string(url.substr(q + 1));
    url = url.substr(0, q);
  }
  // Decoded only after the query is split off, so an encoded question mark (%3F) in the path does
  // not start a query. `url` itself stays encoded and is what body_limit receives below.
  req.path = url_decode(url, false);
  req.headers = std::move(tr.headers);
  if (!req.headers.contains("Host")) req.headers.add("Host", host);
  if (!tr.content_type.empty()) req.headers.set("Content-Type", tr.content_type);
  // A Cookie header given by the caller takes the place of the stored cookies for this request.
  // Otherwise they are joined as "a=1; b=2".
  if (!cookies_.empty() && !req.headers.contains("Cookie")) {
    std::string c;
    for (const auto& [k, v] : cookies_) c += (c.empty() ? "" : "; ") + k + "=" + v;
    req.headers.add("Cookie", c);
  }
  // Set before the body is moved away, and also for a body over the limit, so the application
  // still sees the announced length.
  if (!tr.body.empty()) req.headers.set("Content-Length", std::to_string(tr.body.size()));
  // The same rule as the server adapter: a body over the limit is not read.
  if (tr.body.size() > app_.body_limit(req.method, url, req.headers.get("Content-Type"))) req.body_too_large = true;
  else req.body = std::move(tr.body);
  req.scheme = tr.scheme.empty() ? scheme : tr.scheme;
  req.remote_addr = tr.remote_addr.empty() ? remote_addr : tr.remote_addr;

  Response res = app_.handle(req);
  TestResponse out;
  out.status = res.status;
  out.headers = res.headers;
  // An answer carries its body as a file, a stream or text, tried in that order. A file that
  // cannot be opened gives an empty body here, with the status unchanged.
  if (!res.file_path.empty()) {
    std::ifstream in(res.file_path, std::ios::binary);
    std::ostringstream buf;
    buf << in.rdbuf();
    out.body = std::move(buf).str();
  } else if (res.stream) {
    StringSink sink(out.body);
    res.stream(sink);
  } else {
    out.body = res.body_text();
  }
  // Cleared only at the end, so a stream has still run for a HEAD request; status and headers stay
  // as answered.
  if (req.method == "HEAD") out.body.clear();
  store_cookies(out.headers);
  // Moved last because the HEAD check above still reads the request.
  last_ = std::move(req);
  return out;
}

// Cookies are stored by name alone: path, domain and other attributes are ignored, so a later
// cookie of the same name replaces the earlier one whatever its path.
void TestClient::store_cookies(const Headers& headers) {
  for (const auto& [name, value] : headers) {
    if (!iequals(name, "Set-Cookie")) continue;
    std::string_view rest = value;
    auto semi = rest.find(';');
    std::string_view pair = trim_blanks(rest.substr(0, semi));
    auto eq = pair.find('=');
    if (eq == std::string_view::npos) continue;
    std::string k(trim_blanks(pair.substr(0, eq))), v(trim_blanks(pair.substr(eq + 1)));
    bool expired = false;
    // For "sid=x; Path=/; Max-Age=0" the loop sees "Path=/" and then "Max-Age=0", and the second
    // marks the cookie expired. It ends after the attribute that no semicolon follows.
    while (semi != std::string_view::npos) {
      rest = rest.substr(semi + 1);
      semi = rest.find(';');
      std::string_view attr = trim_blanks(rest.substr(0, semi));
      if (attr.size() >= 8 && iequals(attr.substr(0, 8), "Max-Age=")) expired = std::atol(std::string(attr.substr(8)).c_str()) <= 0;
      // Among Expires dates, only one containing "1970", the usual way to delete a cookie, counts
      // as expired.
      if (attr.size() >= 8 && iequals(attr.substr(0, 8), "Expires=") && attr.find("1970") != std::string_view::npos) expired = true;
    }
    if (expired) cookies_.erase(k);
    else cookies_[k] = v;
  }
}

TestResponse TestClient::get(std::string url, Headers headers) {
  TestRequest r;
  r.url = std::move(url);
  r.headers = std::move(headers);
  return request(std::move(r));
}

TestResponse TestClient::post(std::string url, const MultiDict& fields, Headers headers) {
  TestRequest r;
  r.method = "POST";
  r.url = std::move(url);
  r.headers = std::move(headers);
  r.body = encode_urlencoded(fields);
  r.content_type = "application/x-www-form-urlencoded";
  return request(std::move(r));
}

TestResponse TestClient::post_multipart(std::string url, const MultiDict& fields, const std::vector<TestFile>& files,
                                        Headers headers) {
  TestRequest r;
  r.method = "POST";
  r.url = std::move(url);
  r.headers = std::move(headers);
  // Also fills r.content_type, through the reference parameter, with the boundary used in the
  // body.
  r.body = encode_multipart(fields, files, r.content_type);
  return request(std::move(r));
}

TestResponse TestClient::post_json(std::string url, const nlohmann::json& body, Headers headers) {
  return send_json("POST", std::move(url), body, std::move(headers));
}

TestResponse TestClient::send_json(std::string method, std::string url, const nlohmann::json& body, Headers headers) {
  TestRequest r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.headers = std::move(headers);
  r.body = body.dump();
  r.content_type = "application/json";
  return request(std::move(r));
}

// Follows at most ten redirects; after that the last redirect itself is returned. Each hop goes
// through get() without the first request's headers, but with the cookies stored so far.
TestResponse TestClient::follow(TestResponse res) {
  for (int i = 0; i < 10 && res.status >= 300 && res.status < 400 && res.has_header("Location"); ++i) {
    std::string loc = res.location();
    // Absolute addresses on the site under test become paths.
    if (auto p = loc.find("://"); p != std::string::npos) {
      auto slash = loc.find('/', p + 3);
      loc = slash == std::string::npos ? "/" : loc.substr(slash);
    }
    res = get(loc);
  }
  return res;
}

}  // namespace qn::http
