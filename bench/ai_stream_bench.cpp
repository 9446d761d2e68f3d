// Streamed AI answers: the time a piece takes from the stand-in's flush to the consumer, for BENCH_EVENTS
// (5000) server-sent events (chat completions) and as many newline-delimited JSON events (Ollama) over
// loopback; the decoding of 2 MB of events in memory; and the visible answer of a 60,000-character reply fed
// one character at a time. The stand-in (tests/fakes/ai-provider.mjs, started by ai_stream_bench.sh) stamps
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

void behave(const std::string& url, const std::string& model, int events) {
  net::HttpCall call;
  call.request.method = "POST";
  call.request.url = url + "/__behaviour";
  call.request.headers = {{"Content-Type", "application/json"}};
  call.request.body = nlohmann::json{{"model", model}, {"bench_events", events}}.dump();
  net::perform(call);
}

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

void report_latencies(const char* what, std::vector<long long>& lat, double total_ms) {
  std::sort(lat.begin(), lat.end());
  const auto at = [&](double q) { return lat.empty() ? 0LL : lat[std::min(lat.size() - 1, static_cast<std::size_t>(q * lat.size()))]; };
  std::printf("%-28s %5zu pieces in %7.1f ms; flush to piece: p50 %5lld µs, p99 %5lld µs, max %6lld µs\n", what,
              lat.size(), total_ms, at(0.5), at(0.99), lat.empty() ? 0LL : lat.back());
}

void streamed(const config::Config& app, const std::string& url, const char* provider, int events) {
  const std::string model = std::string("bench-") + provider;
  behave(url, model, events);
  ai::ProviderConfig cfg;
  cfg.model = model;
  cfg.base_url = url + (std::string(provider) == "compatible" ? "/v1" : "");
  auto stream = ai::stream_text(app, provider, cfg, "bench");
  std::vector<long long> lat;
  lat.reserve(static_cast<std::size_t>(events));
  std::string piece;
  const auto started = Clock::now();
  while (stream.next(piece)) {
    const long long now = wall_micros();
    lat.push_back(now - std::atoll(piece.c_str()));
  }
  report_latencies(std::string(provider == std::string("ollama") ? "NDJSON (ollama)" : "SSE (chat completions)").c_str(),
                   lat, ms_since(started));
}

void decoding() {
  // 2 MB of chat-completion events, handed over in 16 KB pieces.
  std::string body;
  int n = 0;
  while (body.size() < 1'990'000) {
    body += "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"morceau de réponse " + std::to_string(n++) +
            "\"},\"finish_reason\":null}]}\n\n";
  }
  body += "data: [DONE]\n\n";
  std::vector<std::string> pieces;
  for (std::size_t i = 0; i < body.size(); i += 16 * 1024) pieces.push_back(body.substr(i, 16 * 1024));
  // The line decoder alone (lines cut, UTF-8 checked, server-sent events joined), then with each event's
  // JSON read as the streamed chat reads it.
  {
    std::size_t at = 0;
    const auto started = Clock::now();
    ai::StreamEvents events([&](std::string& out) {
      if (at >= pieces.size()) return false;
      out = pieces[at++];
      return true;
    }, false);
    ai::StreamEvent e;
    std::size_t count = 0;
    while (events.next(e) && !e.done) ++count;
    std::printf("%-28s %zu events, %.2f MB in %.1f ms\n", "line decoder alone", count, body.size() / 1e6,
                ms_since(started));
  }
  std::size_t at = 0;
  const auto started = Clock::now();
  ai::StreamEvents events([&](std::string& out) {
    if (at >= pieces.size()) return false;
    out = pieces[at++];
    return true;
  }, false);
  ai::StreamEvent e;
  std::size_t count = 0, text_bytes = 0;
  while (events.next(e)) {
    if (e.done) break;
    nlohmann::json j;
    if (http::parse_json_text(e.data, j) != http::JsonText::ok) std::abort();
    text_bytes += j["choices"][0]["delta"]["content"].get_ref<const std::string&>().size();
    ++count;
  }
  std::printf("%-28s %zu events, %.2f MB (%zu bytes of text) in %.1f ms\n", "decoding with JSON", count,
              body.size() / 1e6, text_bytes, ms_since(started));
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
    streamed(app, url, "compatible", events);
    streamed(app, url, "ollama", events);
    decoding();
    partial();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "échec : %s\n", e.what());
    return 1;
  }
  return 0;
}
