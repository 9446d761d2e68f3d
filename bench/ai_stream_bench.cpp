// Streamed AI answers: the time a piece takes from the stand-in's flush to the consumer, for BENCH_EVENTS
// (5000) server-sent events (chat completions) and as many newline-delimited JSON events (Ollama) over
// loopback written as fast as the stand-in can, then BENCH_PACED_EVENTS (1000) of each written 1 ms apart;
// the decoding of 2 MB of events in memory (line decoder alone, with the whole-document JSON reader, with
// the event reader the streams use); and the visible answer of a 60,000-character reply fed one character
// at a time. The stand-in (tests/fakes/ai-provider.mjs, started by ai_stream_bench.sh) stamps
// each event with the wall-clock time of its flush, in microseconds.
//
//   ai_stream_bench AI_URL
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/services/ai/ai_http.hpp"
#include "app/services/ai/event_reader.hpp"
#include "app/services/ai/providers.hpp"
#include "app/services/ai/streaming.hpp"
#include "config/config.hpp"
#include "framework/http/json_body.hpp"
#include "framework/net/http_client.hpp"

namespace {

using namespace qn;
using Clock = std::chrono::steady_clock;

long long wall_micros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void behave(const std::string& url, const std::string& model, int events, int gap_ms) {
  net::HttpCall call;
  call.request.method = "POST";
  call.request.url = url + "/__behaviour";
  call.request.headers = {{"Content-Type", "application/json"}};
  call.request.body = nlohmann::json{{"model", model}, {"bench_events", events}, {"gap_ms", gap_ms}}.dump();
  net::perform(call);
}

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

void report_latencies(const std::string& what, std::vector<long long>& lat, double total_ms) {
  std::sort(lat.begin(), lat.end());
  const auto at = [&](double q) { return lat.empty() ? 0LL : lat[std::min(lat.size() - 1, static_cast<std::size_t>(q * lat.size()))]; };
  std::printf("%-34s %5zu pieces in %7.1f ms; flush to piece: p50 %5lld µs, p99 %5lld µs, max %6lld µs\n", what.c_str(),
              lat.size(), total_ms, at(0.5), at(0.99), lat.empty() ? 0LL : lat.back());
}

// One stream through the shipped path (stream_text: the guarded client, the line decoder, the event
// reader). Without a gap the stand-in writes as fast as it can, so the figures include the time an event
// waits behind the earlier ones; with one, each event is relayed alone: the latency the path adds.
void streamed(const config::Config& app, const std::string& url, const std::string& provider, int events, int gap_ms) {
  const std::string model = "bench-" + provider + "-" + std::to_string(gap_ms);
  behave(url, model, events, gap_ms);
  ai::ProviderConfig cfg;
  cfg.model = model;
  cfg.base_url = url + (provider == "compatible" ? "/v1" : "");
  auto stream = ai::stream_text(app, provider, cfg, "bench");
  std::vector<long long> lat;
  lat.reserve(static_cast<std::size_t>(events));
  std::string piece;
  const auto started = Clock::now();
  while (stream.next(piece)) {
    const long long now = wall_micros();
    lat.push_back(now - std::atoll(piece.c_str()));
  }
  const std::string format = provider == "ollama" ? "NDJSON (ollama)" : "SSE (chat completions)";
  report_latencies(format + (gap_ms ? ", " + std::to_string(gap_ms) + " ms apart" : ", flood"), lat, ms_since(started));
}

// What the decoding adds on the shipped path: the same stream read through the guarded client, the line
// decoder and the event reader, each piece timed from the arrival of the bytes that completed its event
// (a piece of a read that brought many events waits for the ones before it). The transport's own time,
// which the flush-to-piece figures above include, is left out.
void added_by_decoding(const config::Config& app, const std::string& url, int events) {
  const std::string model = "bench-added";
  behave(url, model, events, 0);
  net::HttpLimits limits;
  limits.chunk_bytes = 16 * 1024;
  const nlohmann::json body = {{"model", model},
                               {"messages", nlohmann::json::array({{{"role", "user"}, {"content", "bench"}}})},
                               {"stream", true}};
  net::HttpStream transfer(ai::ai_http_call(app, "POST", url + "/v1/chat/completions",
                                            {{"Content-Type", "application/json"}}, body.dump(), limits));
  if (transfer.head().status != 200) std::abort();
  Clock::time_point arrived;
  ai::StreamEvents decoder([&](std::string& out) {
    const bool more = transfer.next(out);
    arrived = Clock::now();
    return more;
  }, false);
  std::vector<long long> added;
  added.reserve(static_cast<std::size_t>(events));
  ai::StreamEvent e;
  const auto started = Clock::now();
  while (decoder.next(e) && !e.done) {
    const auto read = ai::read_stream_event(ai::StreamFormat::chat_completions, e.data);
    if (!read.piece.empty())
      added.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - arrived).count());
  }
  const double total = ms_since(started);
  std::sort(added.begin(), added.end());
  const auto at = [&](double q) {
    return added.empty() ? 0.0 : added[std::min(added.size() - 1, static_cast<std::size_t>(q * added.size()))] / 1000.0;
  };
  std::printf("%-34s %5zu pieces in %7.1f ms; arrival to piece: p50 %6.2f µs, p99 %6.2f µs, max %8.2f µs\n",
              "SSE, added by the decoding", added.size(), total, at(0.5), at(0.99), added.empty() ? 0.0 : added.back() / 1000.0);
}

// 2 MB of events of one format, handed over in 16 KB pieces, cut into events by the line decoder and read
// by `read` (nothing, the whole-document reader, or the event reader); the best of five runs.
template <class Read>
void decoding(const char* what, const std::string& body, bool ndjson, Read read) {
  std::vector<std::string> pieces;
  for (std::size_t i = 0; i < body.size(); i += 16 * 1024) pieces.push_back(body.substr(i, 16 * 1024));
  double best = 1e9;
  std::size_t count = 0, text_bytes = 0;
  for (int run = 0; run < 5; ++run) {
    std::size_t at = 0;
    count = text_bytes = 0;
    const auto started = Clock::now();
    ai::StreamEvents events([&](std::string& out) {
      if (at >= pieces.size()) return false;
      out = pieces[at++];
      return true;
    }, ndjson);
    ai::StreamEvent e;
    while (events.next(e) && !e.done) {
      text_bytes += read(e.data);
      ++count;
    }
    best = std::min(best, ms_since(started));
  }
  std::printf("%-34s %zu events, %.2f MB (%zu bytes of text) in %.1f ms\n", what, count, body.size() / 1e6, text_bytes,
              best);
}

void decodings() {
  std::string sse, ndjson;
  for (int n = 0; sse.size() < 1'990'000; ++n)
    sse += "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"morceau de réponse " + std::to_string(n) +
           "\"},\"finish_reason\":null}]}\n\n";
  sse += "data: [DONE]\n\n";
  for (int n = 0; ndjson.size() < 1'990'000; ++n)
    ndjson += "{\"model\":\"llama3.2\",\"created_at\":\"2024-11-05T10:12:01.123Z\",\"response\":\"morceau " +
              std::to_string(n) + "\",\"done\":false}\n";
  const auto nothing = [](const std::string&) -> std::size_t { return 0; };
  const auto whole_document = [](const std::string& data) -> std::size_t {
    nlohmann::json j;
    if (http::parse_json_text(data, j) != http::JsonText::ok) std::abort();
    return j["choices"][0]["delta"]["content"].get_ref<const std::string&>().size();
  };
  const auto chat_reader = [](const std::string& data) {
    return ai::read_stream_event(ai::StreamFormat::chat_completions, data).piece.size();
  };
  const auto ollama_reader = [](const std::string& data) {
    return ai::read_stream_event(ai::StreamFormat::ollama_generate, data).piece.size();
  };
  decoding("SSE, line decoder alone", sse, false, nothing);
  decoding("SSE, with the whole-document reader", sse, false, whole_document);
  decoding("SSE, with the event reader", sse, false, chat_reader);
  decoding("NDJSON, line decoder alone", ndjson, true, nothing);
  decoding("NDJSON, with the event reader", ndjson, true, ollama_reader);
}

void partial() {
  std::string reply = "{\"answer\": \"";
  while (reply.size() < 60'000) reply += "Le bilan montre une bonne vision binoculaire.\\n";
  reply += "\"}";
  const auto started = Clock::now();
  ai::PartialAnswer p;
  std::size_t shown = 0;
  for (char c : reply) {
    p.feed(std::string_view(&c, 1));
    shown = p.text().size();  // what a consumer would look at after each piece
  }
  std::printf("%-28s %zu characters fed one by one in %.2f ms (%zu bytes shown)\n", "partial answer", reply.size(),
              ms_since(started), shown);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: ai_stream_bench AI_URL\n");
    return 2;
  }
  const std::string url = argv[1];
  const int events = std::getenv("BENCH_EVENTS") ? std::atoi(std::getenv("BENCH_EVENTS")) : 5000;
  config::Config app;
  app.ai_allow_private_hosts = true;  // the stand-in listens on loopback
  try {
    const int paced = std::getenv("BENCH_PACED_EVENTS") ? std::atoi(std::getenv("BENCH_PACED_EVENTS")) : 1000;
    streamed(app, url, "compatible", events, 0);
    streamed(app, url, "ollama", events, 0);
    streamed(app, url, "compatible", paced, 1);
    streamed(app, url, "ollama", paced, 1);
    added_by_decoding(app, url, events);
    decodings();
    partial();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "échec : %s\n", e.what());
    return 1;
  }
  return 0;
}
