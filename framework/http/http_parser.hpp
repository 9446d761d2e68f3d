// Incremental HTTP/1.1 request parser with strict message framing (RFC 9112). Standard library only, so that
// it can be fuzzed on its own; the connection layer feeds it whatever bytes the socket gave, in any split.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qn::http {

// Bodies and file parts over this size are kept in a temporary file rather than in memory.
inline constexpr std::size_t kDefaultSpoolThreshold = 1 << 20;
// The size of the pieces a spooled body is written and read in.
inline constexpr std::size_t kSpoolPiece = 64 * 1024;

// A request body (or one file part of it) kept in a private temporary file without a name (mode 0600), read
// back in pieces. The file goes with the object (at the end of the request, on an error, or when the client
// goes away) and with the process, however it ends: no name is ever left in the folder.
class SpooledBody {
 public:
  // A new empty file in `dir` (the system's temporary folder when empty); nothing when it cannot be made.
  static std::unique_ptr<SpooledBody> create(const std::string& dir = {});
  ~SpooledBody();
  SpooledBody(const SpooledBody&) = delete;
  SpooledBody& operator=(const SpooledBody&) = delete;

  // Appends at the end; false when the disk refused the bytes.
  bool append(std::string_view data);
  // Up to `n` bytes from `offset` into `out`: how many were read, 0 at the end or on a failure.
  std::size_t read_at(std::uint64_t offset, char* out, std::size_t n) const;
  std::uint64_t size() const { return size_; }
  // A path that opens the file while this object lives (/proc/self/fd/N).
  const std::string& path() const { return path_; }
  // The whole content into `out`; false when it could not be read back.
  bool read_all(std::string& out) const;

 private:
  SpooledBody(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::string path_;
  std::uint64_t size_ = 0;
};

// In the request's context (Request::context): the body the server kept in a SpooledBody, `Request::body`
// then empty. The pipeline reads it back into `body` unless the route keeps large bodies on disk.
struct BodyOnDisk {
  std::shared_ptr<SpooledBody> file;
};
// In the request's context of a route that keeps large bodies on disk: the large file parts of a multipart
// body, at the index of their part in `Request::files()` (null for a part kept in memory, whose `data` holds it).
struct PartsOnDisk {
  std::vector<std::shared_ptr<SpooledBody>> files;
};

// Endpoints ("group.function") that read their large bodies and file parts from disk in pieces: registered
// by their page group when it is built; every other route finds them in memory as usual.
void keep_large_bodies_on_disk(std::string endpoint);
bool keeps_large_bodies_on_disk(std::string_view endpoint);

struct ParserLimits {
  std::size_t max_request_line = 8192;    // 414 beyond
  std::size_t max_header_bytes = 32768;   // the header section (and the trailer section); 431 beyond
  std::size_t max_headers = 100;          // 431 beyond
  std::size_t max_body = 16'777'216;      // 413 beyond (WebAppOptions::max_content_length)
  std::size_t spool_threshold = 0;        // a longer body goes to a SpooledBody as it arrives; 0: kept in memory
  std::string spool_dir;                  // where (the system's temporary folder when empty)
};

struct RequestHead;
// The body limit of one request once its head is read (a route's own, lower than `max_body`); 0: `max_body`.
using BodyLimitOf = std::function<std::size_t(const RequestHead&)>;

struct RequestHead {
  std::string method;
  std::string target;        // origin-form ("/path?query"), or "*"
  int minor_version = 1;     // HTTP/1.0 or HTTP/1.1
  std::vector<std::pair<std::string, std::string>> headers;  // in order, values without surrounding blanks
  bool keep_alive = true;
  bool expect_continue = false;  // HTTP/1.1 "Expect: 100-continue" with a body to come
  bool chunked = false;
  std::uint64_t content_length = 0;  // when not chunked
};

class RequestParser {
 public:
  enum class Result {
    need_more,      // every byte given was consumed; the message goes on
    head_complete,  // the head is read and a body follows: the caller may answer 100 Continue, then feed again
    complete,       // the whole message is read; the bytes after `consumed` belong to the next request
    failed,         // error_status() says how to answer; the connection is closed after it
  };

  explicit RequestParser(ParserLimits limits = {}, BodyLimitOf body_limit_of = {});

  // Consumes a prefix of `data` (its length goes to `consumed`) and says how far the message got.
  Result feed(std::string_view data, std::size_t& consumed);

  // 400, 413, 414, 431, 501 or 505 after `failed`. With 413 the head is complete and valid.
  int error_status() const { return error_status_; }
  // What was wrong, for the debug log.
  const char* error_reason() const { return error_reason_; }

  RequestHead& head() { return head_; }
  // The body held in memory: the whole of it, or empty once it went to a file (`take_spooled`).
  std::string& body() { return body_; }
  // The body's file after `complete` when the body passed the spool threshold, else null.
  std::unique_ptr<SpooledBody> take_spooled() { return std::move(spool_); }
  // Whether a byte of a request (past the empty lines allowed between requests) has arrived.
  bool started() const { return state_ != State::request_line || !line_.empty(); }
  bool head_done() const { return state_ > State::header_lines; }

  // Ready for the next request on the same connection.
  void reset();

 private:
  enum class State { request_line, header_lines, body_length, chunk_size, chunk_data, chunk_crlf, trailers, done, failed };

  Result fail(int status, const char* reason);
  // Takes one CRLF-terminated line; false when `data` ends first (the part is kept in line_).
  bool take_line(std::string_view data, std::size_t& pos, std::string_view& line, std::size_t limit, int over_status,
                 const char* over_reason, Result& failure);
  Result on_request_line(std::string_view line);
  Result on_header_line(std::string_view line);
  Result finish_head();
  Result on_chunk_size(std::string_view line);
  Result on_trailer_line(std::string_view line);
  // Moves the body read so far to the file once it passes the threshold (`all`: whatever is left, at the end).
  bool spill(bool all);

  ParserLimits limits_;
  BodyLimitOf body_limit_of_;
  std::size_t body_max_ = 0;         // of the current message, set once its head is read
  State state_ = State::request_line;
  RequestHead head_;
  std::string body_;
  std::unique_ptr<SpooledBody> spool_;
  std::uint64_t body_size_ = 0;      // of the current body, in memory and spooled
  std::string line_;                 // a line split across feeds
  std::size_t header_bytes_ = 0;     // of the header (or trailer) section so far
  std::size_t empty_lines_ = 0;      // skipped before the request line
  std::uint64_t remaining_ = 0;      // of the Content-Length body or of the current chunk
  std::size_t crlf_seen_ = 0;        // after a chunk's data
  std::string authority_;            // of an absolute-form target, which takes the place of Host
  bool absolute_form_ = false;
  int error_status_ = 0;
  const char* error_reason_ = "";
};

}  // namespace qn::http
