#include "app/services/ai/streaming.hpp"

#include <optional>

#include <nlohmann/json.hpp>

#include "app/services/ai/ai_http.hpp"
#include "app/services/ai/event_reader.hpp"
#include "app/services/ai/providers.hpp"
#include "config/config.hpp"
#include "framework/http/user_error.hpp"
#include "framework/log/logging.hpp"
#include "framework/text/utf8.hpp"

namespace qn::ai {

namespace {

using json = nlohmann::json;

constexpr const char* kTooLarge = "Flux du fournisseur trop volumineux.";
constexpr const char* kBroken = "Flux IA interrompu ou incompatible. Réessayez.";
constexpr const char* kCutShort = "Connexion interrompue avant la fin de la réponse.";

bool blank_line(std::string_view s) {
  for (unsigned char c : s)
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n' && c != '\f' && c != '\v') return false;
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------
// Line decoding

struct StreamEvents::State {
  ChunkSource source;
  bool ndjson = false;
  std::string chunk;       // bytes received, not yet cut into lines
  std::size_t at = 0;      // position in `chunk`
  std::string line;        // the start of a line cut by the end of a piece, waiting for its rest
  std::size_t total = 0;   // bytes of lines so far
  bool after_cr = false;   // the last terminator was CR: an LF right after it ends nothing more
  bool ended = false;
  std::string data;        // the "data:" lines of the pending server-sent event, joined by line feeds
  bool pending = false;

  // One complete line: an event when it closes one.
  bool take_line(std::string_view text, StreamEvent& event) {
    if (!text::is_utf8(text)) throw http::UserError(kBroken);
    if (ndjson) {
      if (blank_line(text)) return false;
      event.done = false;
      event.data.assign(text);
      return true;
    }
    if (text.empty()) return close_event(event);
    if (text.starts_with("data:")) {
      text.remove_prefix(5);
      while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
      if (pending) data.push_back('\n');
      data.append(text);
      pending = true;
    }
    return false;  // event names, identifiers, comments
  }

  bool close_event(StreamEvent& event) {
    if (!pending) return false;
    pending = false;
    if (data == "[DONE]") {
      event.done = true;
      event.data.clear();
    } else {
      event.done = false;
      event.data.swap(data);  // the event's old buffer is kept for the next one
    }
    data.clear();
    return true;
  }

  bool next(StreamEvent& event) {
    for (;;) {
      const char* const bytes = chunk.data();
      const std::size_t size = chunk.size();
      while (at < size) {
        if (after_cr) {  // the LF of a CRLF, perhaps cut between two pieces
          after_cr = false;
          if (bytes[at] == '\n') {
            ++at;
            continue;
          }
        }
        // The bytes up to the next terminator join the line, counted against the cap as they arrive.
        std::size_t stop = at;
        while (stop < size && bytes[stop] != '\n' && bytes[stop] != '\r') ++stop;
        total += stop - at;
        if (total > kMaxLineBytes) throw http::UserError(kTooLarge);
        if (stop == size) {
          line.append(bytes + at, stop - at);
          at = stop;
          break;
        }
        // A line within the piece is read where it stands; only one cut by a piece's end was copied.
        std::string_view whole(bytes + at, stop - at);
        if (!line.empty()) {
          line.append(whole);
          whole = line;
        }
        after_cr = bytes[stop] == '\r';
        at = stop + 1;
        const bool got = take_line(whole, event);
        line.clear();
        if (got) return true;
      }
      if (ended) return false;
      chunk.clear();
      at = 0;
      if (!source(chunk)) {
        ended = true;
        // The last line, without terminator, then the pending event.
        if (!line.empty()) {
          const bool got = take_line(line, event);
          line.clear();
          if (got) return true;
        }
        return !ndjson && close_event(event);
      }
    }
  }
};

StreamEvents::StreamEvents(ChunkSource source, bool ndjson) : state_(std::make_unique<State>()) {
  state_->source = std::move(source);
  state_->ndjson = ndjson;
}
StreamEvents::~StreamEvents() = default;
StreamEvents::StreamEvents(StreamEvents&&) noexcept = default;
StreamEvents& StreamEvents::operator=(StreamEvents&&) noexcept = default;

bool StreamEvents::next(StreamEvent& event) { return state_->next(event); }

// ---------------------------------------------------------------------------------------------------------
// Streamed text

struct TextStream::State {
  const config::Config* app = nullptr;
  std::string provider;
  std::string model, api_key, base_url;
  std::string prompt;
  StreamLimits limits;
  StreamFormat format = StreamFormat::chat_completions;
  std::unique_ptr<net::HttpStream> transfer;
  std::optional<StreamEvents> events;
  StreamEvent event;  // kept between calls, so that its buffer serves every event
  bool finished = false;

  void start() {
    const auto& hosts = app->ai_hosts;
    std::string url;
    json body = {{"model", model}, {"messages", json::array({{{"role", "user"}, {"content", prompt}}})}, {"stream", true}};
    HeaderList headers{{"Content-Type", "application/json"}};
    if (!api_key.empty()) headers.emplace_back("Authorization", "Bearer " + api_key);
    bool ndjson = false;
    if (provider == "ollama") {
      format = StreamFormat::ollama_generate;
      ndjson = true;
      url = normalize_base_url(base_url) + "/api/generate";
      body = {{"model", model}, {"prompt", prompt}, {"stream", true}, {"options", {{"num_predict", 8000}}}};
    } else if (provider == "ollama_cloud") {
      format = StreamFormat::ollama_chat;
      ndjson = true;
      url = hosts.ollama_cloud + "/api/chat";
      body["options"] = {{"num_predict", 8000}};
    } else if (provider == "compatible") {
      url = normalize_base_url(base_url) + "/chat/completions";
    } else if (provider == "anthropic") {
      format = StreamFormat::anthropic;
      url = hosts.anthropic + "/v1/messages";
      headers = {{"x-api-key", api_key}, {"anthropic-version", "2023-06-01"}, {"Content-Type", "application/json"}};
      body["max_tokens"] = 8000;
    } else if (provider == "google") {
      format = StreamFormat::google;
      url = hosts.google + "/v1beta/models/" + percent_encode_segment(model) + ":streamGenerateContent?alt=sse";
      headers = {{"x-goog-api-key", api_key}, {"Content-Type", "application/json"}};
      body = {{"contents", json::array({{{"parts", json::array({{{"text", prompt}}})}}})},
              {"generationConfig", {{"maxOutputTokens", 8000}}}};
    } else if (provider == "openai") {
      url = hosts.openai + "/v1/chat/completions";
    } else if (provider == "groq") {
      url = hosts.groq + "/openai/v1/chat/completions";
    } else if (provider == "openrouter") {
      url = hosts.openrouter + "/api/v1/chat/completions";
    } else if (provider == "cerebras") {
      url = hosts.cerebras + "/v1/chat/completions";
    } else if (provider == "mistral") {
      url = hosts.mistral + "/v1/chat/completions";
    } else {
      throw http::UserError("Fournisseur IA inconnu.");
    }
    net::HttpLimits l;
    l.connect_timeout = limits.connect;
    l.read_timeout = limits.read;
    l.total_timeout = limits.total;
    // Small pieces: a line is handed on as soon as it is complete.
    l.chunk_bytes = 16 * 1024;
    transfer = std::make_unique<net::HttpStream>(
        ai_http_call(*app, "POST", std::move(url), std::move(headers),
                     body.dump(-1, ' ', false, json::error_handler_t::replace), l));
    long status = 0;
    try {
      status = transfer->head().status;
    } catch (const net::HttpError& e) {
      if (e.kind == net::HttpFailure::address_refused) throw AddressRefused();
      throw;
    }
    if (status != 200) throw http::UserError("Flux IA indisponible (HTTP " + std::to_string(status) + ").");
    net::HttpStream* raw = transfer.get();
    events.emplace([raw](std::string& out) { return raw->next(out); }, ndjson);
  }

  bool next(std::string& piece) {
    if (!transfer) start();
    while (events->next(event)) {
      if (event.done) {
        if (format == StreamFormat::chat_completions) return false;
        continue;
      }
      // One scan of the event's text, as strict as the bounded JSON reader, without building a document.
      EventText read = read_stream_event(format, event.data);
      if (read.complete) {
        // This event's piece is the last: the next call ends the stream.
        done_after_piece = true;
        if (read.piece.empty()) return false;
        piece = std::move(read.piece);
        return true;
      }
      if (!read.piece.empty()) {
        piece = std::move(read.piece);
        return true;
      }
    }
    throw http::UserError(kCutShort);
  }

  bool done_after_piece = false;
};

TextStream::TextStream(const config::Config& app, std::string provider, const ProviderConfig& config,
                       std::string prompt, StreamLimits limits)
    : state_(std::make_unique<State>()) {
  auto& st = *state_;
  st.app = &app;
  st.provider = std::move(provider);
  st.model = config.model;
  st.api_key = config.api_key;
  st.base_url = config.base_url;
  st.prompt = std::move(prompt);
  st.limits = limits;
}
TextStream::~TextStream() { close(); }
TextStream::TextStream(TextStream&&) noexcept = default;
TextStream& TextStream::operator=(TextStream&&) noexcept = default;

void TextStream::close() {
  if (!state_) return;
  state_->finished = true;
  state_->events.reset();
  if (state_->transfer) state_->transfer->close();
}

bool TextStream::next(std::string& piece) {
  if (!state_ || state_->finished) return false;
  auto& st = *state_;
  if (st.done_after_piece) {
    close();
    return false;
  }
  try {
    if (st.next(piece)) return true;
    close();
    return false;
  } catch (const http::UserError&) {
    close();
    throw;
  } catch (const std::exception& e) {
    // The client's failures (connection, time-out, cap) and parsing errors: the general text; the log
    // keeps the client's own words, which hold neither the key nor the body.
    QN_LOG_WARNING("Flux IA {} interrompu : {}", st.provider, e.what());
    close();
    throw http::UserError(kBroken);
  }
}

TextStream stream_text(const config::Config& app, std::string provider, const ProviderConfig& config,
                       std::string prompt, StreamLimits limits) {
  return TextStream(app, std::move(provider), config, std::move(prompt), limits);
}

// ---------------------------------------------------------------------------------------------------------
// Partial answer

namespace {

bool json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// The opening of an answer object, read one character at a time:
//   white space, optionally ``` and "json" and white space, "{", white space, "\"answer\"", white space,
//   ":", white space, and the opening quote of the value.
// Then the value's characters are decoded as they come, up to its closing quote.
struct PartialAnswer::State {
  enum class Phase { lead, fence, fence_json, after_fence, brace, key, before_colon, before_quote, value, closed, failed };
  Phase phase = Phase::lead;
  int step = 0;             // characters matched within the current word (fence, "json", "\"answer\"")
  std::string escape;       // an escape not yet complete (from its backslash)
  std::optional<char16_t> high;  // a high surrogate waiting for its partner
  std::string decoded;
  std::size_t chars = 0;

  void fail() {
    phase = Phase::failed;
    decoded.clear();
  }

  void append(char32_t cp) {
    if (chars >= kMaxChars) return;
    text::append_code_point(decoded, cp);
    ++chars;
  }

  // A lone high surrogate followed by anything but its partner: it cannot be written in UTF-8.
  void flush_high() {
    if (high) append(0xFFFD);
    high.reset();
  }

  void unit(char16_t u) {
    if (u >= 0xD800 && u <= 0xDBFF) {
      flush_high();
      high = u;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      if (high) {
        append(0x10000 + ((static_cast<char32_t>(*high) - 0xD800) << 10) + (u - 0xDC00));
        high.reset();
      } else {
        append(0xFFFD);
      }
    } else {
      flush_high();
      append(u);
    }
  }

  void finish_escape() {
    const char e = escape[1];
    char32_t out = 0;
    switch (e) {
      case '"': out = '"'; break;
      case '\\': out = '\\'; break;
      case '/': out = '/'; break;
      case 'b': out = '\b'; break;
      case 'f': out = '\f'; break;
      case 'n': out = '\n'; break;
      case 'r': out = '\r'; break;
      case 't': out = '\t'; break;
      case 'u': {
        char16_t u = 0;
        for (int i = 2; i < 6; ++i) {
          const int d = hex_digit(escape[static_cast<std::size_t>(i)]);
          if (d < 0) return fail();
          u = static_cast<char16_t>(u * 16 + d);
        }
        escape.clear();
        return unit(u);
      }
      default:
        return fail();
    }
    escape.clear();
    flush_high();
    append(out);
  }

  // Advances over `word` one character at a time; true once all of it matched.
  bool word(char c, std::string_view w) {
    if (c != w[static_cast<std::size_t>(step)]) {
      fail();
      return false;
    }
    if (++step == static_cast<int>(w.size())) {
      step = 0;
      return true;
    }
    return false;
  }

  void feed(std::string_view piece) {
    std::size_t i = 0;
    while (i < piece.size()) {
      const char c = piece[i];
      switch (phase) {
        case Phase::closed:
        case Phase::failed:
          return;
        case Phase::lead:
          if (json_space(c)) break;
          if (c == '`') {
            phase = Phase::fence;
            step = 1;
          } else if (c == '{') {
            phase = Phase::brace;
          } else {
            fail();
          }
          break;
        case Phase::fence:
          if (word(c, "```")) phase = Phase::fence_json;
          break;
        case Phase::fence_json:
          // "json" is optional: a "j" commits to it, anything else is read as what follows the fence.
          if (step == 0 && c != 'j') {
            phase = Phase::after_fence;
            continue;
          }
          if (word(c, "json")) phase = Phase::after_fence;
          break;
        case Phase::after_fence:
          if (json_space(c)) break;
          if (c == '{') {
            phase = Phase::brace;
          } else {
            fail();
          }
          break;
        case Phase::brace:
          if (json_space(c)) break;
          phase = Phase::key;
          step = 0;
          continue;
        case Phase::key:
          if (word(c, "\"answer\"")) phase = Phase::before_colon;
          break;
        case Phase::before_colon:
          if (json_space(c)) break;
          if (c == ':') {
            phase = Phase::before_quote;
          } else {
            fail();
          }
          break;
        case Phase::before_quote:
          if (json_space(c)) break;
          if (c == '"') {
            phase = Phase::value;
          } else {
            fail();
          }
          break;
        case Phase::value: {
          if (!escape.empty()) {
            escape.push_back(c);
            if (escape.size() == 2 && c != 'u') {
              finish_escape();
            } else if (escape.size() == 6) {
              finish_escape();
            }
            break;
          }
          if (c == '\\') {
            escape.push_back(c);
            break;
          }
          if (c == '"') {
            phase = Phase::closed;
            flush_high();
            return;
          }
          if (static_cast<unsigned char>(c) < 0x20) return fail();  // not allowed raw in a JSON string
          // A whole UTF-8 character (a piece may end within one: its bytes wait for the rest).
          if (static_cast<unsigned char>(c) >= 0x80) {
            pending_utf8.push_back(c);
            const std::size_t need = text::utf8_char_length(pending_utf8, 0);
            if (need == 0) {
              if (pending_utf8.size() >= 4 || !could_continue()) return fail();
              break;
            }
            std::size_t at = 0;
            const auto cp = text::next_code_point(pending_utf8, at);
            pending_utf8.clear();
            if (!cp) return fail();
            flush_high();
            append(*cp);
            break;
          }
          flush_high();
          append(static_cast<unsigned char>(c));
          break;
        }
      }
      ++i;
    }
  }

  // The bytes waiting may still become a character once the rest arrives.
  bool could_continue() const {
    const auto lead = static_cast<unsigned char>(pending_utf8[0]);
    const std::size_t expected = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 0;
    if (expected == 0 || pending_utf8.size() >= expected) return false;
    for (std::size_t k = 1; k < pending_utf8.size(); ++k)
      if ((static_cast<unsigned char>(pending_utf8[k]) & 0xC0) != 0x80) return false;
    return true;
  }

  std::string pending_utf8;
};

PartialAnswer::PartialAnswer() : state_(std::make_unique<State>()) {}
PartialAnswer::~PartialAnswer() = default;

void PartialAnswer::feed(std::string_view piece) { state_->feed(piece); }

std::string_view PartialAnswer::text() const { return state_->decoded; }

std::string partial_answer(std::string_view reply) {
  PartialAnswer p;
  p.feed(reply);
  return std::string(p.text());
}

}  // namespace qn::ai
