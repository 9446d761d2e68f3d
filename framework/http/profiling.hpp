// Request profiling (timer, statement counts, slow-request and slow-statement logs), the cache headers
// and the security headers: the application's own after-request hooks.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace qn::metrics {
class CounterSink;
}

namespace qn::http {

class WebApp;
class Request;
class Response;

struct ProfilingOptions {
  int slow_request_threshold_ms = 400;
  int slow_query_threshold_ms = 200;
  std::function<double()> clock_ms;  // monotonic milliseconds; the steady clock when empty
  // Where `slow_requests` is counted: the application's own sink (the Redis service in the server
  // edition); the process-wide one when empty.
  std::shared_ptr<metrics::CounterSink> counters;
};

// Installs the request timer (before), the nosniff, cache-header and slow-request hook (after), and the
// process-wide SQL statement observer. A second call on the same application does nothing.
void register_request_profiling(WebApp& app, ProfilingOptions options = {});

// Adds X-Content-Type-Options, Referrer-Policy, Content-Security-Policy and, over HTTPS,
// Strict-Transport-Security, each only when the response lacks it.
void install_security_headers(WebApp& app);

// The cache headers of an application response, from the request path and the content type.
void apply_cache_headers(const Request& req, Response& res);

// A statement as the slow-statement log shows it: white space collapsed, trimmed, at most 500 characters.
std::string shorten_statement(std::string_view sql);

}  // namespace qn::http
