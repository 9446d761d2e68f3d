// libFuzzer target: feeds arbitrary bytes to the request parser, once whole and once cut into pieces chosen by
// the first input byte, as a connection would. Both runs must read the same requests (pipelined ones included)
// and stop at the same error; any crash, sanitizer report or difference is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "framework/http/http_parser.hpp"

namespace {

struct Outcome {
  std::vector<std::string> requests;  // method, target, headers and body of each complete request
  int error = 0;
  bool operator==(const Outcome&) const = default;
};

std::string describe(qn::http::RequestParser& p) {
  auto& h = p.head();
  std::string out = h.method + ' ' + h.target + ' ' + std::to_string(h.minor_version) + (h.keep_alive ? " k" : " c");
  for (const auto& [k, v] : h.headers) out += '\n' + k + ':' + v;
  out += "\n\n" + p.body();
  return out;
}

// Feeds `input` in pieces of the sizes `piece` gives, until the bytes run out or the parser fails.
template <class Piece>
Outcome run(std::string_view input, Piece&& piece) {
  qn::http::ParserLimits limits;
  limits.max_request_line = 256;
  limits.max_header_bytes = 512;
  limits.max_headers = 8;
  limits.max_body = 1024;
  qn::http::RequestParser parser(limits);
  Outcome outcome;
  std::size_t pos = 0;
  std::string_view pending;
  while (true) {
    if (pending.empty()) {
      if (pos == input.size()) break;
      std::size_t n = std::min(piece(), input.size() - pos);
      pending = input.substr(pos, n);
      pos += n;
    }
    std::size_t used = 0;
    auto r = parser.feed(pending, used);
    if (used > pending.size()) std::abort();
    pending.remove_prefix(used);
    using R = qn::http::RequestParser::Result;
    if (r == R::failed) {
      if (used != 0 && parser.error_status() == 0) std::abort();
      outcome.error = parser.error_status();
      break;
    }
    if (r == R::complete) {
      auto& h = parser.head();
      if (!h.chunked && parser.body().size() != h.content_length) std::abort();
      if (parser.body().size() > limits.max_body) std::abort();
      outcome.requests.push_back(describe(parser));
      parser.reset();
    } else if (r == R::need_more && !pending.empty()) {
      std::abort();  // need_more promises that everything given was consumed
    }
  }
  return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t seed = data[0];
  std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  Outcome whole = run(input, [] { return std::size_t(-1); });
  std::uint32_t state = seed * 2654435761u + 1;
  Outcome split = run(input, [&state] {
    state = state * 1103515245u + 12345u;
    return std::size_t(1 + (state >> 16) % 7);
  });
  if (!(whole == split)) std::abort();
  return 0;
}
