/*
 * Builds and runs the HTTP calls to AI services, and turns outside text into something fit to show
 * or to put in a URL. ai_http_call fills a net::HttpCall, which ai_perform then runs; the other
 * functions work on text alone and share no state.
 */
#include "app/services/ai/ai_http.hpp"

#include "config/config.hpp"
#include "framework/http/user_error.hpp"
#include "framework/text/utf8.hpp"

namespace qn::ai {

net::HttpCall ai_http_call(const config::Config& app, std::string method, std::string url, HeaderList headers,
                           std::string body, net::HttpLimits limits) {
  net::HttpCall call;
  call.request.method = std::move(method);
  call.request.url = std::move(url);
  call.request.headers = std::move(headers);
  call.request.body = std::move(body);
  call.limits = limits;
  call.public_only = !app.ai_allow_private_hosts;
  return call;
}

net::HttpResponse ai_perform(const net::HttpCall& call) {
  try {
    return net::perform(call);
  } catch (const net::HttpError& e) {
    // Only this failure kind is translated; the bare rethrow keeps the original exception, so its
    // kind can still be read.
    if (e.kind == net::HttpFailure::address_refused) throw AddressRefused();
    throw;
  }
}

// The limit counts code points, not bytes, so the cut never splits a character; an ill-formed
// sequence counts as one.
std::string cleaned_body(std::string_view body, std::size_t max_chars) {
  std::string out;
  std::size_t i = 0, chars = 0;
  while (i < body.size() && chars < max_chars) {
    const auto cp = text::next_code_point(body, i);
    ++chars;
    if (!cp) {
      text::append_code_point(out, 0xFFFD);
    } else if (*cp < 0x20 || *cp == 0x7f || (*cp >= 0x80 && *cp < 0xa0)) {
      // Newlines and tabs fall in these ranges too, so the result stays on one line.
      out.push_back(' ');
    } else {
      text::append_code_point(out, *cp);
    }
  }
  return out;
}

std::string percent_encode_segment(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
        c == '-' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      // High half first: a slash, byte 0x2F, becomes %2F.
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

std::size_t char_count(std::string_view text) { return text::utf8_length(text); }

}  // namespace qn::ai
