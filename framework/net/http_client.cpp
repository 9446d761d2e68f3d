#include "framework/net/http_client.hpp"

#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cctype>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>

#include "framework/net/ip_network.hpp"

namespace qn::net {

// Named, not anonymous: HttpStream's state holds one.
namespace http_client_detail {

// What the callbacks of one exchange share. libcurl is C: nothing may be thrown through it, so a failure
// is noted here and the transfer aborted.
struct Exchange {
  const HttpCall* call = nullptr;
  std::chrono::steady_clock::time_point started;
  HttpResponse response;
  std::size_t received = 0;  // body bytes so far (the body itself may have been handed on)
  bool head_done = false;
  bool address_refused = false;
  std::optional<HttpFailure> failure;
  std::string failure_text;
  std::exception_ptr raised;

  std::chrono::steady_clock::time_point now() const {
    return call->clock ? call->clock() : std::chrono::steady_clock::now();
  }
  bool out_of_time() {
    if (now() - started <= call->limits.total_timeout) return false;
    failure = HttpFailure::total_timeout;
    failure_text = "durée totale dépassée";
    return true;
  }
  bool finish_head() {
    head_done = true;
    const auto& head = response.head;
    if (head.content_length && *head.content_length > call->limits.max_body_bytes) {
      failure = HttpFailure::declared_too_large;
      failure_text = "taille annoncée au-delà de la limite";
      return false;
    }
    // The body is read once into one buffer of the announced size, not grown by doubling.
    if (head.content_length) response.body.reserve(static_cast<std::size_t>(*head.content_length));
    if (call->on_head) {
      try {
        if (!call->on_head(head)) {
          failure = HttpFailure::refused;
          failure_text = "réponse refusée (HTTP " + std::to_string(head.status) + ")";
          return false;
        }
      } catch (...) {
        raised = std::current_exception();
        return false;
      }
    }
    return true;
  }
};

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace http_client_detail

using http_client_detail::CurlDeleter;
using http_client_detail::Exchange;
using http_client_detail::SlistDeleter;

namespace {

void http_client_global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string lower_ascii(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string trimmed(std::string_view text) {
  std::size_t b = 0, e = text.size();
  while (b < e && (text[b] == ' ' || text[b] == '\t')) ++b;
  while (e > b && (text[e - 1] == ' ' || text[e - 1] == '\t' || text[e - 1] == '\r' || text[e - 1] == '\n')) --e;
  return std::string(text.substr(b, e - b));
}

// Digits only, no sign, no overflow: anything else reads as no length.
std::optional<std::uint64_t> content_length_of(std::string_view value) {
  if (value.empty() || value.size() > 19) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& x = *static_cast<Exchange*>(user);
  const std::size_t n = size * count;
  const std::string_view line(data, n);
  auto& head = x.response.head;
  if (line.starts_with("HTTP/")) {
    // A new status line: an interim answer's headers are dropped.
    head = HttpHead{};
    const auto space = line.find(' ');
    if (space != std::string_view::npos && line.size() >= space + 4) {
      long status = 0;
      for (std::size_t i = space + 1; i < space + 4; ++i) {
        const char c = line[i];
        if (c < '0' || c > '9') return 0;
        status = status * 10 + (c - '0');
      }
      head.status = status;
    }
    return n;
  }
  if (line == "\r\n" || line == "\n") {
    if (head.status >= 100 && head.status < 200) return n;
    return x.finish_head() ? n : 0;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  std::string name = lower_ascii(std::string(line.substr(0, colon)));
  std::string value = trimmed(line.substr(colon + 1));
  if (name == "content-length") head.content_length = content_length_of(value);
  head.headers.emplace_back(std::move(name), std::move(value));
  return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& x = *static_cast<Exchange*>(user);
  const std::size_t n = size * count;
  if (!x.head_done && !x.finish_head()) return 0;
  if (x.received + n > x.call->limits.max_body_bytes) {
    x.failure = HttpFailure::body_too_large;
    x.failure_text = "corps de réponse au-delà de la limite";
    return 0;
  }
  x.received += n;
  x.response.body.append(data, n);
  if (x.out_of_time()) return 0;
  return n;
}

// Called about once a second while nothing arrives: the total time also binds a stalled answer.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& x = *static_cast<Exchange*>(user);
  return x.out_of_time() ? 1 : 0;
}

// Every socket libcurl opens goes through here, with the address it is about to connect to: the check runs
// after name resolution, on the very address used.
curl_socket_t on_open_socket(void* user, curlsocktype, struct curl_sockaddr* a) {
  auto& x = *static_cast<Exchange*>(user);
  if (x.call->public_only) {
    IpAddress ip;
    bool known = false;
    if (a->family == AF_INET && a->addrlen >= sizeof(sockaddr_in)) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(&a->addr);
      std::memcpy(ip.bytes.data(), &in->sin_addr, 4);
      known = true;
    } else if (a->family == AF_INET6 && a->addrlen >= sizeof(sockaddr_in6)) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&a->addr);
      ip.v6 = true;
      std::memcpy(ip.bytes.data(), &in6->sin6_addr, 16);
      known = true;
    }
    if (!known || !is_public_address(ip)) {
      x.address_refused = true;
      return CURL_SOCKET_BAD;
    }
  }
  return ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
}


long whole_ms(std::chrono::milliseconds d) { return static_cast<long>(d.count() > 0 ? d.count() : 1); }

// One easy handle set up for `call`, its callbacks reporting into `x`.
std::unique_ptr<CURL, CurlDeleter> prepare_easy_handle(const HttpCall& call, Exchange& x,
                                           std::unique_ptr<curl_slist, SlistDeleter>& headers, char* error_text) {
  http_client_global_init();
  std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
  if (!handle) throw HttpError(HttpFailure::transport, "initialisation de libcurl impossible");
  CURL* curl = handle.get();

  const auto add_header = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (!next) throw HttpError(HttpFailure::transport, "en-têtes de requête impossibles à construire");
    (void)headers.release();
    headers.reset(next);
  };
  for (const auto& [name, value] : call.request.headers) add_header(name + ": " + value);
  add_header("Expect:");  // no wait for an interim answer before sending a body

  x.call = &call;
  const auto& limits = call.limits;
  curl_easy_setopt(curl, CURLOPT_URL, call.request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // An empty proxy overrides http_proxy and the like from the environment.
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (call.ca_file) curl_easy_setopt(curl, CURLOPT_CAINFO, call.ca_file->c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, whole_ms(limits.connect_timeout));
  // Below one byte a second for the read time (whole seconds: libcurl's granularity).
  const auto read_seconds = std::chrono::ceil<std::chrono::seconds>(limits.read_timeout).count();
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(read_seconds > 0 ? read_seconds : 1));
  // A backstop: the total time is checked by the callbacks, with its own failure.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, whole_ms(limits.total_timeout + std::chrono::seconds(2)));
  curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, static_cast<long>(limits.chunk_bytes));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &x);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &x);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &x);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, on_open_socket);
  curl_easy_setopt(curl, CURLOPT_OPENSOCKETDATA, &x);
  const std::string& method = call.request.method;
  if (method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (method != "GET" || !call.request.body.empty()) {
    if (method != "POST") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, call.request.body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(call.request.body.size()));
  }
  x.started = x.now();
  return handle;
}

// After the transfer ended: a failure noted by a callback, or libcurl's own, as HttpError.
void raise_exchange_failure(CURL* curl, CURLcode rc, Exchange& x, const char* error_text) {
  if (x.raised) std::rethrow_exception(x.raised);
  if (x.failure) throw HttpError(*x.failure, x.failure_text);
  if (rc == CURLE_OK) {
    if (!x.head_done) {
      // An answer without body: its head was complete when the transfer ended.
      long status = 0;
      curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
      x.response.head.status = status;
      if (!x.finish_head()) {
        if (x.raised) std::rethrow_exception(x.raised);
        throw HttpError(*x.failure, x.failure_text);
      }
    }
    return;
  }
  // Every address of the host was refused (one refused address among public ones just was not used).
  if (x.address_refused && (rc == CURLE_COULDNT_CONNECT || rc == CURLE_COULDNT_RESOLVE_HOST))
    throw HttpError(HttpFailure::address_refused, "adresse non autorisée");
  const std::string text = error_text[0] ? error_text : curl_easy_strerror(rc);
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      throw HttpError(HttpFailure::connect, text);
    case CURLE_OPERATION_TIMEDOUT: {
      curl_off_t connected = 0;
      curl_easy_getinfo(curl, CURLINFO_CONNECT_TIME_T, &connected);
      if (connected == 0) throw HttpError(HttpFailure::connect, text);
      if (x.out_of_time()) throw HttpError(HttpFailure::total_timeout, x.failure_text);
      throw HttpError(HttpFailure::read_timeout, text);
    }
    default:
      throw HttpError(HttpFailure::transport, text);
  }
}

}  // namespace

std::string HttpHead::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (n == name) return v;
  return {};
}

HttpResponse perform(const HttpCall& call) {
  Exchange x;
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  char error_text[CURL_ERROR_SIZE] = {0};
  auto handle = prepare_easy_handle(call, x, headers, error_text);
  const CURLcode rc = curl_easy_perform(handle.get());
  raise_exchange_failure(handle.get(), rc, x, error_text);
  return std::move(x.response);
}

struct HttpStream::State {
  HttpCall call;
  Exchange x;
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  std::unique_ptr<CURL, CurlDeleter> handle;
  CURLM* multi = nullptr;
  char error_text[CURL_ERROR_SIZE] = {0};
  bool finished = false;
  CURLcode result = CURLE_OK;

  void start() {
    if (handle) return;
    handle = prepare_easy_handle(call, x, headers, error_text);
    multi = curl_multi_init();
    if (!multi || curl_multi_add_handle(multi, handle.get()) != CURLM_OK) {
      finished = true;
      result = CURLE_FAILED_INIT;
    }
  }

  // Lets libcurl move the transfer on; when what the caller waits for (the head, or body bytes) has not
  // come, waits for the socket (at most a second, then libcurl's own time limits are looked at again).
  void pump(bool want_head) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK) {
      finished = true;
      result = CURLE_RECV_ERROR;
      return;
    }
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg == CURLMSG_DONE) {
        finished = true;
        result = msg->data.result;
      }
    }
    if (finished || (want_head ? x.head_done : !x.response.body.empty())) return;
    curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }

  void end() {
    if (multi) {
      if (handle) curl_multi_remove_handle(multi, handle.get());
      curl_multi_cleanup(multi);
      multi = nullptr;
    }
    handle.reset();
    headers.reset();
    finished = true;
  }
};

HttpStream::HttpStream(HttpCall call) : state_(std::make_unique<State>()) { state_->call = std::move(call); }

HttpStream::~HttpStream() { close(); }

void HttpStream::close() {
  if (state_) state_->end();
}

const HttpHead& HttpStream::head() {
  auto& st = *state_;
  if (!st.handle && st.finished) throw HttpError(HttpFailure::transport, "flux fermé");
  st.start();
  while (!st.x.head_done && !st.finished) st.pump(true);
  if (!st.x.head_done) {
    // Ended (or failed) before a head was read through the callbacks.
    raise_exchange_failure(st.handle.get(), st.result, st.x, st.error_text);
  }
  if (st.x.raised) std::rethrow_exception(st.x.raised);
  if (st.x.failure) throw HttpError(*st.x.failure, st.x.failure_text);
  return st.x.response.head;
}

bool HttpStream::next(std::string& piece) {
  auto& st = *state_;
  if (!st.handle && st.finished) return false;  // closed
  head();
  for (;;) {
    if (!st.x.response.body.empty()) {
      piece.clear();
      piece.swap(st.x.response.body);
      return true;
    }
    if (st.finished) {
      raise_exchange_failure(st.handle.get(), st.result, st.x, st.error_text);
      return false;
    }
    st.pump(false);
  }
}

}  // namespace qn::net
