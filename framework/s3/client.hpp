// A small client of S3-compatible object storage over libcurl: path-style addresses
// (scheme://endpoint/bucket/key), requests signed with version 4, bodies streamed both ways, and the
// standard retry rule (at most `max_attempts` tries of a request that failed in transit, was throttled
// or met a server error, with jittered exponential back-off). Not thread-safe: one client per operation.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "framework/net/ip_network.hpp"

namespace qn::s3 {

struct Config {
  std::string endpoint;  // host and optional port, without scheme
  std::string bucket;
  std::string access_key;
  std::string secret_key;
  std::string region = "us-east-1";
  bool use_ssl = true;
};

struct ClientOptions {
  int max_attempts = 3;
  long connect_timeout_seconds = 10;
  // A transfer that moves less than one byte a second for this long is abandoned (and retried);
  // there is no limit on the length of a transfer that moves.
  long stall_seconds = 60;
  // Back-off between attempts; tests pass one that does not wait.
  std::function<void(std::chrono::milliseconds)> sleep;
  // The signing time; the system clock when empty.
  std::function<std::chrono::system_clock::time_point()> clock;
  // Checked on every address a connection is about to be opened to (after name resolution); a refused
  // one fails the request as ErrorKind::address_refused before any byte is sent. Empty: any address.
  std::function<bool(const net::IpAddress&)> address_allowed;
};

enum class ErrorKind {
  connection,   // the endpoint could not be reached (name, refused, connect time-out)
  transport,    // the exchange broke or was refused below HTTP (TLS, cut transfer)
  credentials,  // no access key or secret key to sign with
  service,      // the service answered an error status
  local,        // our own side: a file that could not be read, a sink that refused the bytes
  address_refused,  // the endpoint resolved to an address ClientOptions::address_allowed refuses
};

// Carries the HTTP status and the service's error code; its text never holds a key or a body.
class Error : public std::runtime_error {
 public:
  Error(ErrorKind kind, std::string text, long status = 0, std::string code = {})
      : std::runtime_error(std::move(text)), kind(kind), status(status), code(std::move(code)) {}
  ErrorKind kind;
  long status;
  std::string code;
};

// Where a downloaded object goes. `write` answers false to stop the transfer; `restart` is called
// before a retry that sends the object again from its start (discard what was written).
struct Sink {
  std::function<bool(const char* data, std::size_t size)> write;
  std::function<void()> restart;
};

// What the service says of a stored object: its length and its ETag (quotes removed, lower case; for an
// object stored in one piece, the hexadecimal MD5 of its bytes).
struct ObjectInfo {
  std::uint64_t size = 0;
  std::string etag;
};

// MD5 over data given in pieces: the digest an object's ETag is compared with.
class Md5 {
 public:
  Md5();
  ~Md5();
  Md5(const Md5&) = delete;
  Md5& operator=(const Md5&) = delete;
  void update(const void* data, std::size_t size);
  void reset();
  std::vector<std::uint8_t> finish();  // the object is spent afterwards (reset() makes it new)

 private:
  void* ctx_;  // EVP_MD_CTX
};
// The hexadecimal MD5 of a file, read in chunks; Error(local) when it cannot be read.
std::string file_md5_hex(const std::filesystem::path& file);

// True when the ETag is the MD5 of the bytes (one piece: 32 hexadecimal digits, no "-parts" suffix).
bool etag_is_md5(const std::string& etag);

struct ListPage {
  std::vector<std::string> keys;
  std::optional<std::string> next_token;  // present while the listing goes on
};

class Client {
 public:
  explicit Client(Config config, ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const Config& config() const { return config_; }

  // Each operation throws Error unless it says otherwise.
  void head_bucket();
  void create_bucket();
  // Uploads carry Content-MD5, so that the service refuses a body damaged on the way.
  void put_object(const std::string& key, const std::vector<std::uint8_t>& bytes);
  // Streams the file (read once for its digests, then once per attempt to send it); answers the hexadecimal
  // MD5 of the bytes sent.
  std::string put_object_file(const std::string& key, const std::filesystem::path& file);
  // False when the object does not exist (nothing written to the sink). `info`, when given, receives the
  // answer's length and ETag.
  bool get_object(const std::string& key, Sink& sink, ObjectInfo* info = nullptr);
  std::optional<std::vector<std::uint8_t>> get_object(const std::string& key);
  // False when the object does not exist.
  bool head_object(const std::string& key);
  // The object's length and ETag; nothing when it does not exist.
  std::optional<ObjectInfo> stat_object(const std::string& key);
  void delete_object(const std::string& key);
  // One page of at most `max_keys` keys (0: the service's page size, 1000 on S3).
  ListPage list_objects_v2(const std::string& prefix, const std::optional<std::string>& continuation_token = {},
                           int max_keys = 0);
  // Every key under the prefix, page after page.
  std::vector<std::string> list_all_keys(const std::string& prefix, int page_size = 0);

 private:
  struct Request;
  struct Response;
  Response perform(const Request& request);
  Response attempt(const Request& request, std::size_t& delivered);
  [[noreturn]] void throw_service_error(const Request& request, const Response& response) const;

  Config config_;
  ClientOptions options_;
  void* curl_;  // CURL*, reused between requests so that connections are kept
};

}  // namespace qn::s3
