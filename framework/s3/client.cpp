/*
 * Sends signed S3 requests through libcurl. An operation fills a Request, perform() hands it to
 * attempt() and repeats transient failures after a random delay, and the operation then judges the
 * status. An attempt signs anew, shares a Transfer with curl's callbacks and turns curl failures
 * into typed errors, while HTTP errors come back as a Response with the service's code. Successful
 * downloads stream into a Sink; other answers are held in memory. The calls of one client share
 * one curl handle, so they must not run at the same time.
 */
#include "framework/s3/client.hpp"

#include <curl/curl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <random>
#include <thread>

#include <pugixml.hpp>

#include "framework/crypto/crypto.hpp"
#include "framework/s3/sigv4.hpp"

namespace qn::s3 {

namespace {

// Answers of listings stay well under this; error documents are a few hundred bytes.
constexpr std::size_t kMaxAnswerBytes = 16 * 1024 * 1024;
constexpr std::size_t kFileChunk = 64 * 1024;
constexpr auto kMaxBackoff = std::chrono::milliseconds(20'000);

// libcurl needs this before its first handle; call_once keeps clients built in several threads
// from running it twice.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string amz_date(std::chrono::system_clock::time_point now) {
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  // The format ends in a literal Z, so the time has to be broken down in UTC, not local time.
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

// Folds ASCII letters only, whatever the locale. Trailing CR and LF go too, because curl passes
// header lines with their line ending.
std::string lower_trimmed(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r' || v.back() == '\n')) v.remove_suffix(1);
  std::string out(v);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

struct FileCloser {
  void operator()(std::FILE* f) const {
    if (f) std::fclose(f);
  }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// What one attempt's callbacks share.
struct Transfer {
  // Stays 0 until a status line arrives, which lets attempt() tell a connection that timed out
  // from a stalled transfer.
  long status = 0;
  std::string etag;                    // of the final answer, quotes removed
  std::optional<std::uint64_t> length;  // its Content-Length
  std::string answer;  // the body of a non-2xx answer, or of a 2xx answer without sink
  Sink* sink = nullptr;
  // Bytes the sink has accepted; above 0, a retry needs the sink's restart.
  std::size_t delivered = 0;
  // A callback can only make curl stop, so this flag and the others like it carry the reason to
  // attempt().
  bool sink_refused = false;
  bool answer_too_long = false;
  // Upload source: bytes in memory or an open file.
  const std::vector<std::uint8_t>* bytes = nullptr;
  std::size_t offset = 0;
  std::FILE* file = nullptr;
  bool read_failed = false;
};

// Gets one header line per call, without a terminating zero. Returning anything but `n` would
// abort the transfer, so lines of no interest are passed over with `n` too.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  std::string_view line(data, n);
  // Every status line (an interim 100 one included) starts a new answer.
  if (line.starts_with("HTTP/")) {
    const auto sp = line.find(' ');
    // In "HTTP/1.1 200 OK" the space is at index 8 and the three characters after it give 200.
    if (sp != std::string_view::npos) t->status = std::strtol(std::string(line.substr(sp + 1, 3)).c_str(), nullptr, 10);
    t->answer.clear();
    t->etag.clear();
    t->length.reset();
    return n;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos || colon > 64) return n;
  const std::string name = lower_trimmed(line.substr(0, colon));
  if (name == "etag") {
    std::string value = lower_trimmed(line.substr(colon + 1));
    std::erase(value, '"');
    t->etag = value.substr(0, 200);
  } else if (name == "content-length") {
    const std::string value = lower_trimmed(line.substr(colon + 1));
    char* end = nullptr;
    const unsigned long long v = std::strtoull(value.c_str(), &end, 10);
    // The whole value must be a number: "12x" leaves the length unset.
    if (!value.empty() && end && *end == '\0') t->length = v;
  }
  return n;
}

std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  // Only a 2xx body reaches the sink, so an error document never ends up in the caller's data.
  if (t->sink && t->status >= 200 && t->status < 300) {
    if (!t->sink->write(data, n)) {
      t->sink_refused = true;
      // Fewer bytes than offered make curl abort the transfer.
      return 0;
    }
    t->delivered += n;
    return n;
  }
  // Checked before appending, so the answer held in memory never exceeds the limit.
  if (t->answer.size() + n > kMaxAnswerBytes) {
    t->answer_too_long = true;
    return 0;
  }
  t->answer.append(data, n);
  return n;
}

// Feeds the upload from memory if `bytes` is set, otherwise from the file. Returning 0 tells curl
// that the body has ended.
std::size_t on_read(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t room = size * count;
  if (t->bytes) {
    const std::size_t n = std::min(room, t->bytes->size() - t->offset);
    // An empty vector may have a null data(), which memcpy must not be given.
    if (n) std::memcpy(buffer, t->bytes->data() + t->offset, n);
    t->offset += n;
    return n;
  }
  if (t->file) {
    const std::size_t n = std::fread(buffer, 1, room, t->file);
    // A short read means the end of the file or an error, and only ferror tells them apart.
    // Aborting keeps a read error from passing as the end of the body.
    if (n < room && std::ferror(t->file)) {
      t->read_failed = true;
      return CURL_READFUNC_ABORT;
    }
    return n;
  }
  // No source at all, as for CreateBucket: the body is empty.
  return 0;
}

// `refused` separates an address the filter rejected from an ordinary connection failure, which
// would be retried.
struct SocketCheck {
  const ClientOptions* options = nullptr;
  bool refused = false;
};

// Every socket libcurl opens goes through here with the address it is about to connect to, so the check
// holds for the address actually used (a second answer of the name server cannot swap it).
curl_socket_t s3_open_socket(void* user, curlsocktype, struct curl_sockaddr* a) {
  auto* check = static_cast<SocketCheck*>(user);
  if (check->options->address_allowed) {
    net::IpAddress ip;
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
    // Once a filter is set, an address of a family other than IPv4 or IPv6 is refused without
    // asking it.
    if (!known || !check->options->address_allowed(ip)) {
      check->refused = true;
      return CURL_SOCKET_BAD;
    }
  }
  // SOCK_CLOEXEC keeps programs started by this process from inheriting the connection.
  return ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
}

// The code matters where the status alone does not show a passing failure, such as a 400 with
// RequestTimeout. HEAD answers carry no body, so there the status decides alone.
bool retryable_status(long status, const std::string& code) {
  if (status == 500 || status == 502 || status == 503 || status == 504 || status == 429) return true;
  static const char* const kTransientCodes[] = {"RequestTimeout",  "RequestTimeoutException", "PriorRequestNotComplete",
                                                "Throttling",      "ThrottlingException",     "ThrottledException",
                                                "RequestThrottled", "SlowDown",               "TooManyRequestsException"};
  for (const char* c : kTransientCodes)
    if (code == c) return true;
  return false;
}

// The service's <Code> and <Message> of an error document; empty when there is none (HEAD answers).
std::pair<std::string, std::string> error_fields(const std::string& body) {
  if (body.empty()) return {};
  pugi::xml_document doc;
  if (!doc.load_buffer(body.data(), body.size())) return {};
  const pugi::xml_node error = doc.child("Error");
  // pugixml gives an empty string for a missing node, so a document without these elements needs
  // no check of its own.
  return {error.child_value("Code"), error.child_value("Message")};
}

}  // namespace

// What one operation asks for. The pointers are borrowed and must stay valid until perform()
// returns, since a retry reads them again.
struct Client::Request {
  const char* method = "GET";
  const char* operation = "";
  std::string key;  // empty: the bucket itself
  Pairs query;
  const std::vector<std::uint8_t>* bytes = nullptr;
  const std::filesystem::path* file = nullptr;
  // Announced as the length of an upload, so it must equal the bytes that `bytes` or `file`
  // delivers.
  std::uint64_t size = 0;
  // Part of the signature; an operation that sends content must replace this default for the empty
  // body.
  std::string payload_hash = kEmptyPayloadHash;
  Sink* sink = nullptr;
  std::string content_md5;  // Base64, sent as Content-MD5 when set
};

struct Client::Response {
  long status = 0;
  // Stays empty after a successful download, whose bytes went to the sink.
  std::string body;
  std::string code;  // the error document's code, when there is one
  std::string etag;
  std::optional<std::uint64_t> length;
};

Client::Client(Config config, ClientOptions options) : config_(std::move(config)), options_(std::move(options)) {
  global_init();
  // At least one attempt is made, even when the options ask for 0 or fewer.
  if (options_.max_attempts < 1) options_.max_attempts = 1;
  if (!options_.sleep) options_.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  if (!options_.clock) options_.clock = [] { return std::chrono::system_clock::now(); };
  curl_ = curl_easy_init();
  if (!curl_) throw Error(ErrorKind::local, "initialisation de libcurl impossible");
}

Client::~Client() { curl_easy_cleanup(static_cast<CURL*>(curl_)); }

// Any complete HTTP answer is returned, error statuses included; an exchange that breaks off
// throws. `delivered` is updated before either happens, so perform() can rely on it in both cases.
Client::Response Client::attempt(const Request& req, std::size_t& delivered) {
  if (config_.access_key.empty() || config_.secret_key.empty())
    throw Error(ErrorKind::credentials, "identifiants S3 manquants");

  CURL* curl = static_cast<CURL*>(curl_);
  // Drops the previous attempt's method, callbacks and pointers to its locals, but keeps open
  // connections for reuse.
  curl_easy_reset(curl);

  // The bucket is part of the path: key "a/b" in bucket "docs" gives /docs/a/b.
  std::string path = "/" + config_.bucket;
  if (!req.key.empty()) path += "/" + req.key;
  std::string url = std::string(config_.use_ssl ? "https" : "http") + "://" + config_.endpoint + uri_encode(path, true);
  for (std::size_t i = 0; i < req.query.size(); ++i)
    url += (i == 0 ? "?" : "&") + uri_encode(req.query[i].first, false) + "=" + uri_encode(req.query[i].second, false);

  // Taken anew for each attempt, so a retry after a long delay is not signed with an old time.
  const std::string date = amz_date(options_.clock());
  // sign() gets the path and query unencoded while the URL carries them encoded; both must
  // describe the same request or the service computes another signature. The headers listed here
  // must be sent below with the same values.
  SigningRequest signing{req.method, path, req.query,
                         {{"host", config_.endpoint}, {"x-amz-content-sha256", req.payload_hash}, {"x-amz-date", date}},
                         req.payload_hash};
  const Signature sig = sign(signing, {config_.access_key, config_.secret_key, config_.region, "s3"}, date);

  // curl only borrows the list, so this object has to outlive curl_easy_perform. Its destructor
  // also frees the list when something below throws.
  struct HeaderList {
    curl_slist* list = nullptr;
    ~HeaderList() { curl_slist_free_all(list); }
    void add(const std::string& h) {
      curl_slist* next = curl_slist_append(list, h.c_str());
      if (!next) throw Error(ErrorKind::local, "en-têtes de requête impossibles à construire");
      // A failed append returns null and leaves the old list intact, so `list` is replaced only
      // after the check.
      list = next;
    }
  } headers;
  headers.add("Host: " + config_.endpoint);
  headers.add("x-amz-content-sha256: " + req.payload_hash);
  headers.add("x-amz-date: " + date);
  headers.add("Authorization: " + sig.authorization);
  headers.add("Expect:");  // no wait for an interim answer before sending a body
  if (!req.content_md5.empty()) headers.add("Content-MD5: " + req.content_md5);

  Transfer t;
  t.sink = req.sink;
  File file;
  if (req.file) {
    // Opened again for each attempt, so a retry sends the file from its first byte.
    file.reset(std::fopen(req.file->c_str(), "rb"));
    if (!file) throw Error(ErrorKind::local, "fichier illisible: " + req.file->filename().string());
    t.file = file.get();
  }
  t.bytes = req.bytes;

  char error_text[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // The signature covers this host and path, so a redirect is not followed and comes back as an
  // ordinary non-2xx answer.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps libcurl from using signals for its timeouts, which would disturb a program with several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  SocketCheck socket_check{&options_};
  curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, s3_open_socket);
  curl_easy_setopt(curl, CURLOPT_OPENSOCKETDATA, &socket_check);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, options_.connect_timeout_seconds);
  // There is no limit on the total time: a transfer ends only when it stays below 1 byte per
  // second for stall_seconds, so large objects may take as long as they need.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, options_.stall_seconds);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.list);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  const std::string method = req.method;
  if (method == "HEAD") {
    // Sends HEAD and keeps curl from waiting for the body that Content-Length announces.
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (method == "PUT") {
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, on_read);
    curl_easy_setopt(curl, CURLOPT_READDATA, &t);
    curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(req.size));
  } else if (method != "GET") {
    // Changes the method word only; a DELETE otherwise goes out like a GET, without a body.
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, req.method);
  }

  const CURLcode rc = curl_easy_perform(curl);
  delivered += t.delivered;
  if (rc == CURLE_OK) {
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    Response r{status, std::move(t.answer), {}, std::move(t.etag), t.length};
    // A 2xx answer is not parsed for an error code.
    if (status < 200 || status >= 300) r.code = error_fields(r.body).first;
    return r;
  }
  // The flags come before curl's own code, which would only speak of a failed connection or an
  // aborted callback. Of these four cases only the overlong answer has a kind that perform()
  // retries.
  if (socket_check.refused)
    throw Error(ErrorKind::address_refused, std::string(req.operation) + ": adresse du service refusée");
  if (t.sink_refused) throw Error(ErrorKind::local, std::string(req.operation) + ": écriture du fichier reçu impossible");
  if (t.read_failed) throw Error(ErrorKind::local, std::string(req.operation) + ": lecture du fichier à envoyer impossible");
  if (t.answer_too_long) throw Error(ErrorKind::transport, std::string(req.operation) + ": réponse trop longue");
  const std::string text = std::string(req.operation) + ": " + (error_text[0] ? error_text : curl_easy_strerror(rc));
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
      throw Error(ErrorKind::connection, text);
    case CURLE_OPERATION_TIMEDOUT:
      // No answer at all: the connection itself timed out.
      throw Error(t.status == 0 && t.delivered == 0 ? ErrorKind::connection : ErrorKind::transport, text);
    default:
      throw Error(ErrorKind::transport, text);
  }
}

// Leaves the loop only by returning an answer or throwing. Both retryable answers and transient
// errors pass through the same restart check and delay before the next attempt.
Client::Response Client::perform(const Request& req) {
  // One generator per thread, so clients in different threads need no lock.
  static thread_local std::mt19937 jitter{std::random_device{}()};
  for (int attempt = 1;; ++attempt) {
    std::size_t delivered = 0;
    try {
      Response r = this->attempt(req, delivered);
      // On the last attempt even a retryable answer is returned, and the operation turns it into a
      // service error.
      if (!retryable_status(r.status, r.code) || attempt >= options_.max_attempts) return r;
    } catch (const Error& e) {
      // Missing credentials, local failures and refused addresses are thrown on at once.
      const bool transient = e.kind == ErrorKind::connection || e.kind == ErrorKind::transport;
      if (!transient || attempt >= options_.max_attempts) throw;
    }
    if (delivered > 0) {
      // A download cut after its first bytes starts again only where the sink can drop them.
      if (!req.sink || !req.sink->restart)
        throw Error(ErrorKind::transport, std::string(req.operation) + ": transfert interrompu");
      req.sink->restart();
    }
    // Standard retry mode: a random delay up to 2^(attempt-1) seconds, at most 20 seconds.
    const double ceiling = std::min(std::pow(2.0, attempt - 1) * 1000.0, static_cast<double>(kMaxBackoff.count()));
    // The ceiling is 1000 ms after the first attempt, 2000 after the second and 16000 after the
    // fifth; the sixth would give 32000 and is cut to 20000. Drawing from 0 upwards spreads out
    // clients that failed together.
    std::uniform_real_distribution<double> d(0.0, ceiling);
    options_.sleep(std::chrono::milliseconds(static_cast<long long>(d(jitter))));
  }
}

// Always throws, which operations with a result rely on in their last line. Without an error
// document the status stands in for the code, as in "HeadBucket: HTTP 403 403".
void Client::throw_service_error(const Request& req, const Response& r) const {
  auto [code, message] = error_fields(r.body);
  if (code.empty()) code = std::to_string(r.status);
  std::string text = std::string(req.operation) + ": HTTP " + std::to_string(r.status) + " " + code;
  if (!message.empty()) text += ": " + message;
  throw Error(ErrorKind::service, text, r.status, code);
}

void Client::head_bucket() {
  Request req{.method = "HEAD", .operation = "HeadBucket"};
  const Response r = perform(req);
  if (r.status != 200) throw_service_error(req, r);
}

void Client::create_bucket() {
  Request req{.method = "PUT", .operation = "CreateBucket"};
  const Response r = perform(req);
  // A bucket the account already owns counts as created, so the call can be repeated.
  if (r.status == 200 || (r.status == 409 && r.code == "BucketAlreadyOwnedByYou")) return;
  throw_service_error(req, r);
}

void Client::put_object(const std::string& key, const std::vector<std::uint8_t>& bytes) {
  Request req{.method = "PUT", .operation = "PutObject", .key = key};
  req.bytes = &bytes;
  req.size = bytes.size();
  // The signature includes this hash, so the whole body must be hashed before the first byte is
  // sent.
  req.payload_hash = crypto::hex_lower(crypto::sha256(bytes));
  Md5 md5;
  md5.update(bytes.data(), bytes.size());
  req.content_md5 = crypto::base64_encode(md5.finish());
  const Response r = perform(req);
  if (r.status != 200) throw_service_error(req, r);
}

// Reads the file twice: here for its size and digests, then in attempt() to send it. It must not
// change in between, or the body no longer matches the signed hash. Answers the MD5 in hex.
std::string Client::put_object_file(const std::string& key, const std::filesystem::path& file) {
  Request req{.method = "PUT", .operation = "PutObject", .key = key};
  File f(std::fopen(file.c_str(), "rb"));
  if (!f) throw Error(ErrorKind::local, "PutObject: fichier illisible: " + file.filename().string());
  crypto::Sha256 digest;
  Md5 md5;
  std::vector<char> chunk(kFileChunk);
  std::uint64_t size = 0;
  for (;;) {
    const std::size_t n = std::fread(chunk.data(), 1, chunk.size(), f.get());
    digest.update(chunk.data(), n);
    md5.update(chunk.data(), n);
    size += n;
    // A short read ends the loop: 150000 bytes come as 65536, 65536 and 18928. A size that is an
    // exact multiple of the chunk takes one more read of 0 bytes.
    if (n < chunk.size()) break;
  }
  // A read error also ends the loop early, so it is ruled out before the digests are used.
  if (std::ferror(f.get())) throw Error(ErrorKind::local, "PutObject: lecture impossible: " + file.filename().string());
  f.reset();
  req.file = &file;
  req.size = size;
  req.payload_hash = crypto::hex_lower(digest.finish());
  // Kept as raw bytes because it is needed twice: in Base64 for the header and in hex for the
  // caller.
  const auto sum = md5.finish();
  req.content_md5 = crypto::base64_encode(sum);
  const Response r = perform(req);
  if (r.status != 200) throw_service_error(req, r);
  return crypto::hex_lower(sum);
}

Md5::Md5() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_) throw Error(ErrorKind::local, "MD5 indisponible");
  reset();
}

Md5::~Md5() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

// Starts a new digest in the same context, which is needed before using the object again after
// finish().
void Md5::reset() {
  if (EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_md5(), nullptr) != 1)
    throw Error(ErrorKind::local, "MD5 indisponible");
}

void Md5::update(const void* data, std::size_t n) {
  if (n && EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data, n) != 1) throw Error(ErrorKind::local, "MD5 impossible");
}

std::vector<std::uint8_t> Md5::finish() {
  // Sized for OpenSSL's largest digest and then cut to the length it reports, 16 bytes for MD5.
  std::vector<std::uint8_t> out(EVP_MAX_MD_SIZE);
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), out.data(), &len) != 1)
    throw Error(ErrorKind::local, "MD5 impossible");
  out.resize(len);
  return out;
}

std::string file_md5_hex(const std::filesystem::path& file) {
  File f(std::fopen(file.c_str(), "rb"));
  if (!f) throw Error(ErrorKind::local, "fichier illisible: " + file.filename().string());
  Md5 md5;
  std::vector<char> chunk(kFileChunk);
  for (;;) {
    const std::size_t n = std::fread(chunk.data(), 1, chunk.size(), f.get());
    md5.update(chunk.data(), n);
    if (n < chunk.size()) break;
  }
  if (std::ferror(f.get())) throw Error(ErrorKind::local, "lecture impossible: " + file.filename().string());
  return crypto::hex_lower(md5.finish());
}

// Tests the form only: 32 lower-case hex digits. The ETag of a multipart upload has a dash and a
// part count at its end and fails here. Capitals would fail too, but on_header has already lowered
// them.
bool etag_is_md5(const std::string& etag) {
  if (etag.size() != 32) return false;
  for (char c : etag)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

bool Client::get_object(const std::string& key, Sink& sink, ObjectInfo* info) {
  Request req{.method = "GET", .operation = "GetObject", .key = key};
  req.sink = &sink;
  const Response r = perform(req);
  if (r.status == 200) {
    // A missing Content-Length is reported as size 0. `info` is left untouched when the object
    // does not exist.
    if (info) *info = ObjectInfo{r.length.value_or(0), r.etag};
    return true;
  }
  // A missing key is an answer; a missing bucket is an error.
  if (r.status == 404 && (r.code == "NoSuchKey" || r.code.empty())) return false;
  // A 404 with another code, such as NoSuchBucket, ends here as well.
  throw_service_error(req, r);
}

// nullopt means that the key is missing; an empty object gives an empty vector.
std::optional<std::vector<std::uint8_t>> Client::get_object(const std::string& key) {
  std::vector<std::uint8_t> out;
  Sink sink{[&out](const char* data, std::size_t n) {
              out.insert(out.end(), data, data + n);
              return true;
            },
            [&out] { out.clear(); }};
  if (!get_object(key, sink)) return std::nullopt;
  return out;
}

bool Client::head_object(const std::string& key) {
  Request req{.method = "HEAD", .operation = "HeadObject", .key = key};
  const Response r = perform(req);
  if (r.status == 200) return true;
  // A HEAD answer has no error document, so unlike get_object this cannot tell a missing bucket
  // from a missing key; both give false.
  if (r.status == 404) return false;
  throw_service_error(req, r);
}

std::optional<ObjectInfo> Client::stat_object(const std::string& key) {
  Request req{.method = "HEAD", .operation = "HeadObject", .key = key};
  const Response r = perform(req);
  // Size and ETag come from the headers alone; as in get_object, a size of 0 can also mean that no
  // length was sent.
  if (r.status == 200) return ObjectInfo{r.length.value_or(0), r.etag};
  if (r.status == 404) return std::nullopt;
  throw_service_error(req, r);
}

void Client::delete_object(const std::string& key) {
  Request req{.method = "DELETE", .operation = "DeleteObject", .key = key};
  const Response r = perform(req);
  // A key that is already gone counts as deleted, so a retry after a lost answer still succeeds.
  if (r.status == 204 || r.status == 200 || (r.status == 404 && r.code == "NoSuchKey")) return;
  throw_service_error(req, r);
}

ListPage Client::list_objects_v2(const std::string& prefix, const std::optional<std::string>& continuation_token,
                                 int max_keys) {
  Request req{.method = "GET", .operation = "ListObjectsV2"};
  req.query.emplace_back("list-type", "2");
  // With 0 or less the service chooses the page size.
  if (max_keys > 0) req.query.emplace_back("max-keys", std::to_string(max_keys));
  if (!prefix.empty()) req.query.emplace_back("prefix", prefix);
  if (continuation_token) req.query.emplace_back("continuation-token", *continuation_token);
  const Response r = perform(req);
  if (r.status != 200) throw_service_error(req, r);
  pugi::xml_document doc;
  if (!doc.load_buffer(r.body.data(), r.body.size()))
    throw Error(ErrorKind::transport, "ListObjectsV2: réponse illisible");
  const pugi::xml_node result = doc.child("ListBucketResult");
  if (!result) throw Error(ErrorKind::transport, "ListObjectsV2: réponse inattendue");
  ListPage page;
  for (pugi::xml_node c : result.children("Contents")) page.keys.emplace_back(c.child_value("Key"));
  const std::string truncated = result.child_value("IsTruncated");
  const std::string next = result.child_value("NextContinuationToken");
  if (truncated == "true") {
    // Without this check a truncated listing would look complete to list_all_keys, which stops
    // when there is no token.
    if (next.empty()) throw Error(ErrorKind::transport, "ListObjectsV2: suite de la liste sans jeton");
    page.next_token = next;
  }
  return page;
}

// Asks for page after page, passing each token to the next call: 2500 keys in pages of 1000 take
// three requests. An error on a later page throws and discards the keys gathered so far.
std::vector<std::string> Client::list_all_keys(const std::string& prefix, int page_size) {
  std::vector<std::string> keys;
  std::optional<std::string> token;
  do {
    ListPage page = list_objects_v2(prefix, token, page_size);
    keys.insert(keys.end(), std::make_move_iterator(page.keys.begin()), std::make_move_iterator(page.keys.end()));
    token = std::move(page.next_token);
  } while (token);
  return keys;
}

}  // namespace qn::s3
