// Streamed chat: one prompt sent to one of the ten AI services with streaming on, the answer handed back
// piece by piece as each line of the service's stream completes (the desktop assistant shows it while it
// is written). `stream_text` makes the request and reads the service's own events, `StreamEvents` cuts a
// body into server-sent events or newline-delimited JSON, and `PartialAnswer` pulls the visible answer out
// of a JSON reply that is still arriving. Only the public text is passed on, never a reasoning part; no
// error text holds the service's body, the prompt or a key.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace qn::config {
struct Config;
}

namespace qn::ai {

struct ProviderConfig;

// One event of a stream: the JSON text of an object (not yet parsed), or the end marker ("[DONE]").
struct StreamEvent {
  bool done = false;
  std::string data;
};

// Gives the next bytes of a body (at least one) and true, or false at its end. Raises on a failure.
using ChunkSource = std::function<bool(std::string&)>;

// The line decoder: splits the body into lines (LF, CR or CRLF), counts their bytes as they arrive (a line
// that never ends included) against 2,000,000, checks each line is UTF-8, then reads newline-delimited
// JSON (one event per non-blank line) or server-sent events ("data:" lines joined by a line feed, closed by
// an empty line or the end of the body). Raises http::UserError "Flux du fournisseur trop volumineux." past
// the cap and "Flux IA interrompu ou incompatible. Réessayez." for a line that is not UTF-8.
class StreamEvents {
 public:
  StreamEvents(ChunkSource source, bool ndjson);
  ~StreamEvents();
  StreamEvents(StreamEvents&&) noexcept;
  StreamEvents& operator=(StreamEvents&&) noexcept;

  // The next event; false once the body has ended and every pending event was given.
  bool next(StreamEvent& event);

  static constexpr std::size_t kMaxLineBytes = 2'000'000;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

struct StreamLimits {
  std::chrono::milliseconds connect{10'000};
  // The longest silence between two reads.
  std::chrono::milliseconds read{180'000};
  // The whole stream, so that a trickle cannot hold a thread for ever.
  std::chrono::milliseconds total{600'000};
};

// The answer of one streamed call. Nothing is sent before the first `next`; `close` (also run on
// destruction) ends the HTTP exchange at any point. Failures are http::UserError with the French texts of
// the streamed chat (an invalid base URL: those of normalize_base_url; a refused address:
// "Adresse du fournisseur IA non autorisée.").
class TextStream {
 public:
  TextStream(const config::Config& app, std::string provider, const ProviderConfig& config, std::string prompt,
             StreamLimits limits);
  ~TextStream();
  TextStream(TextStream&&) noexcept;
  TextStream& operator=(TextStream&&) noexcept;

  // The next non-empty piece of text; false once the answer is complete.
  bool next(std::string& piece);
  void close();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// One of the ten provider keys, its configuration (`model` required, `base_url` for ollama and compatible)
// and the prompt. An unknown key is refused at the first `next`.
TextStream stream_text(const config::Config& app, std::string provider, const ProviderConfig& config,
                       std::string prompt, StreamLimits limits = {});

// The visible answer of a reply that asks to be one JSON object {"answer": "..."} (perhaps fenced as
// ```json), fed as it arrives: empty for a tool call or anything else, the decoded text of `answer` so far
// otherwise (an escape not yet complete left out, a trailing half of a surrogate pair dropped), at most
// 20,000 characters. Its scan state is kept between pieces, so feeding a reply piece by piece costs its
// length once.
class PartialAnswer {
 public:
  PartialAnswer();
  ~PartialAnswer();
  void feed(std::string_view piece);
  std::string_view text() const;
  static constexpr std::size_t kMaxChars = 20'000;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// PartialAnswer of a whole reply so far.
std::string partial_answer(std::string_view reply);

}  // namespace qn::ai
