// The desktop assistant's turn over the real server against the AI stand-in with no delay (started by
// assistant_turn_bench.sh):
//   1. the relay's added latency per delta: the stand-in stamps each piece of the answer with the wall-clock
//      time of its flush (µs); the client reads the NDJSON line off the socket and takes the difference
//      (BENCH_GAP_MS paces the pieces that many milliseconds apart);
//   2. the server time of a plain turn of three tool calls (two reads of patients, the accounting summary)
//      and the answer, i.e. four model calls, timed around the request;
//   3. a signed-in page (the dashboard) of another user, alone and while BENCH_STREAMS (20) sessions stream
//      at once.
// The server runs as the desktop edition's loopback server does: BENCH_WORKERS (6) workers and
// BENCH_SPARES (6) spare threads; SQLite in a temporary folder.
//
//   assistant_turn_bench AI_URL DATA_FOLDER
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "app/factory.hpp"
#include "app/models/cabinet.hpp"
#include "app/models/patient.hpp"
#include "app/models/user.hpp"
#include "config/config.hpp"
#include "framework/http/rate_limiter.hpp"
#include "framework/http/server.hpp"
#include "framework/http/test_client.hpp"
#include "framework/http/web_app.hpp"
#include "framework/log/logging.hpp"
#include "framework/net/http_client.hpp"
#include "framework/sql/database.hpp"

namespace {

using namespace qn;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr const char* kModel = "bench-binome";
constexpr const char* kPassword = "mot de passe du banc";

int env_int(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : fallback;
}

long long wall_micros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void behave(const std::string& url, json behaviour) {
  behaviour["model"] = kModel;
  net::HttpCall call;
  call.request.method = "POST";
  call.request.url = url + "/__behaviour";
  call.request.headers = {{"Content-Type", "application/json"}};
  call.request.body = behaviour.dump();
  if (net::perform(call).head.status != 200) throw std::runtime_error("stand-in refused the script");
}

void report(const char* what, std::vector<double> v, const char* unit) {
  std::sort(v.begin(), v.end());
  const auto at = [&](double q) { return v.empty() ? 0.0 : v[std::min(v.size() - 1, static_cast<std::size_t>(q * v.size()))]; };
  std::printf("%-46s n=%5zu  p50 %8.2f %s  p99 %8.2f %s  max %8.2f %s\n", what, v.size(), at(0.5), unit, at(0.99), unit,
              v.empty() ? 0.0 : v.back(), unit);
  std::fflush(stdout);
}

// A keep-alive connection to the server with a browser's cookies.
class Wire {
 public:
  Wire(unsigned short port, const std::map<std::string, std::string>& cookies) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("connect");
    for (const auto& [k, v] : cookies) cookie_ += (cookie_.empty() ? "" : "; ") + k + "=" + v;
  }
  ~Wire() { ::close(fd_); }
  void send(const std::string& method, const std::string& path, const std::string& body = {}) {
    std::string r = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " + cookie_ + "\r\n";
    if (!body.empty()) r += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    r += "\r\n" + body;
    if (::send(fd_, r.data(), r.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(r.size())) throw std::runtime_error("send");
  }
  // Appends what arrives; false at the end of the connection.
  bool read_some(std::string& into) {
    char buf[16384];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    into.append(buf, static_cast<std::size_t>(n));
    return true;
  }
  // One answer with a Content-Length body; its status.
  int get(const std::string& path) {
    send("GET", path);
    std::string in;
    std::size_t head_end;
    while ((head_end = in.find("\r\n\r\n")) == std::string::npos)
      if (!read_some(in)) throw std::runtime_error("closed");
    const auto cl = in.find("Content-Length: ");
    const std::size_t length = cl == std::string::npos ? 0 : std::stoul(in.substr(cl + 16));
    while (in.size() < head_end + 4 + length)
      if (!read_some(in)) throw std::runtime_error("closed");
    return std::atoi(in.c_str() + 9);
  }

 private:
  int fd_ = -1;
  std::string cookie_;
};

// A streamed turn read to its end: the latency of every stamped delta, and whether it ended with done.
bool stream_turn(unsigned short port, const std::map<std::string, std::string>& cookies, std::vector<double>* latencies) {
  Wire w(port, cookies);
  w.send("POST", "/ai/binome/message", R"({"message":"Parle","stream":true})");
  std::string in;
  std::size_t scanned = 0;
  const std::string marker = R"("type":"delta","text":")";
  while (in.find("\"type\":\"done\"") == std::string::npos && in.find("\"type\":\"error\"") == std::string::npos) {
    if (!w.read_some(in)) return false;
    const long long now = wall_micros();
    std::size_t at;
    while ((at = in.find(marker, scanned)) != std::string::npos) {
      std::size_t p = at + marker.size();
      const std::size_t end = in.find('"', p);
      if (end == std::string::npos) break;  // the rest of the line has not arrived
      while (p < end) {
        const long long t = std::atoll(in.c_str() + p);
        if (t > 0 && latencies) latencies->push_back((now - t) / 1000.0);
        const std::size_t space = in.find(' ', p);
        if (space == std::string::npos || space >= end) break;
        p = space + 1;
      }
      scanned = end;
    }
  }
  return in.find("\"type\":\"done\"") != std::string::npos;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: assistant_turn_bench AI_URL DATA_FOLDER\n");
    return 2;
  }
  const std::string ai_url = argv[1];
  const int streams = env_int("BENCH_STREAMS", 20);
  try {
    log::init_console(false);
    config::Env env{{"DATABASE_URL", std::string("sqlite:///") + argv[2] + "/bench.sqlite3"},
                    {"SECRET_KEY", std::string(48, 'b')},
                    {"SESSION_TYPE", "memory"},
                    {"DB_POOL_SIZE", std::to_string(streams + 40)}};
    config::Config cfg = config::mode_config("testing", env);
    cfg.local_runtime = true;
    cfg.ai_allow_private_hosts = true;  // the stand-in listens on loopback
    auto app = create_app_from(cfg);
    prepare_database(*app);
    app->limiter->set_default_limits({http::per_minute(1'000'000'000), http::per_hour(1'000'000'000)});

    // A practice, its practitioners (one per streaming session, one more for the pages) and 60 patients.
    std::vector<std::string> logins;
    {
      auto s = app->db->session();
      models::Role::insert_roles(s);
      models::Permission::insert_permissions(s);
      models::Cabinet c;
      c.nom = "Cabinet du banc";
      const auto cabinet = models::Cabinet::create(s, c).id;
      const auto role = models::Role::find_by_name(s, "Praticien").value().id;
      for (int i = 0; i <= streams; ++i) {
        models::User u;
        u.cabinet_id = cabinet;
        u.username = "binome" + std::to_string(i);
        u.email = u.username + "@exemple.fr";
        u.first_name = "Léa";
        u.last_name = "Banc";
        u.role_id = role;
        u.set_password(kPassword);
        models::User::create(s, u);
        logins.push_back(u.username);
      }
      const auto owner = s.scalar("SELECT min(id) FROM users WHERE cabinet_id = :c", {{"c", cabinet}})->as_int();
      for (int i = 0; i < 60; ++i) {
        models::Patient p;
        p.cabinet_id = cabinet;
        p.created_by = owner;
        p.nom = "Patient" + std::to_string(i);
        p.prenom = "Paul";
        p.sexe = "F";
        p.date_naissance = sql::Timestamp(std::chrono::sys_days(std::chrono::year(1980) / 1 / 1));
        models::Patient::create(s, p);
      }
      s.commit();
    }
    std::vector<std::unique_ptr<http::TestClient>> browsers;
    for (const auto& login : logins) {
      auto c = std::make_unique<http::TestClient>(*app->web);
      c->remote_addr = "10.0.0." + std::to_string(browsers.size() + 1);  // each sign-in from its own address
      if (c->post("/auth/login", {{"username", login}, {"password", kPassword}}).status != 302)
        throw std::runtime_error("sign-in refused: " + login);
      browsers.push_back(std::move(c));
    }
    const auto saved = browsers[0]->post("/parametres/ia", {{"ia_enabled", "on"},
                                                            {"default_provider", "compatible"},
                                                            {"compatible_enabled", "on"},
                                                            {"compatible_model", kModel},
                                                            {"compatible_base_url", ai_url + "/v1"}});
    if (saved.status != 302) throw std::runtime_error("AI settings refused");
    for (auto& c : browsers) {
      const json conf = c->get("/ai/binome/configuration").json();
      const auto on = c->post_json("/ai/binome/activation",
                                   {{"enabled", true}, {"consent", true}, {"configuration_id", conf["configuration_id"]}});
      if (on.status != 200) throw std::runtime_error("activation refused: " + on.body);
    }

    http::ServeOptions opts;
    opts.host = "127.0.0.1";
    opts.port = 0;
    opts.threads = env_int("BENCH_WORKERS", 6);
    opts.spare_threads = env_int("BENCH_SPARES", 6);
    http::Server server(*app->web, opts);
    server.start();
    const unsigned short port = server.port();
    std::printf("server: %d workers, %d spare threads; SQLite\n", opts.threads, opts.spare_threads);

    // 1. The relay's added latency per delta.
    const int events = env_int("BENCH_EVENTS", 1000);
    std::vector<double> relay;
    for (int round = 0; round < 5; ++round) {
      json relay_behaviour{{"bench_events", events}, {"bench_prefix", R"({"answer":")"}, {"bench_suffix", "\"}"}};
      // BENCH_GAP_MS paces the pieces, as a service writing as it generates: without it the pieces come as
      // fast as the stand-in writes them and the figure includes each one's wait behind those before it.
      if (const int gap = env_int("BENCH_GAP_MS", 0); gap > 0) relay_behaviour["gap_ms"] = gap;
      behave(ai_url, relay_behaviour);
      if (!stream_turn(port, browsers[0]->cookies(), &relay)) throw std::runtime_error("streamed turn failed");
    }
    report("relay: stand-in flush -> NDJSON line read", relay, "ms");

    // 2. A plain turn of three tool calls and the answer.
    const json replies = json::array({R"({"tool":"read","args":{"resource":"patients"}})",
                                      R"({"tool":"read","args":{"resource":"patients","search":"Patient1","offset":0}})",
                                      R"({"tool":"accounting","args":{}})", R"({"answer":"Synthèse faite."})"});
    std::vector<double> turns;
    for (int i = 0; i < 60; ++i) {
      behave(ai_url, {{"replies", replies}});
      const auto started = Clock::now();
      const auto res = browsers[1]->post_json("/ai/binome/message", {{"message", "Résume"}});
      turns.push_back(std::chrono::duration<double, std::milli>(Clock::now() - started).count());
      if (res.status != 200) throw std::runtime_error("turn refused: " + res.body);
      if (i == 0) browsers[1]->post_json("/ai/binome/reset", json::object());
    }
    report("plain turn: 3 tools + answer (4 model calls)", turns, "ms");

    // 3. Another user's page, alone and while the sessions stream.
    const auto page_round = [&](const char* what, int n) {
      Wire w(port, browsers[0]->cookies());
      std::vector<double> lat;
      for (int i = 0; i < n; ++i) {
        const auto started = Clock::now();
        if (w.get("/dashboard") != 200) throw std::runtime_error("dashboard refused");
        lat.push_back(std::chrono::duration<double, std::milli>(Clock::now() - started).count());
      }
      report(what, lat, "ms");
    };
    page_round("dashboard alone", 200);
    behave(ai_url, {{"bench_events", events * 2}, {"bench_prefix", R"({"answer":")"}, {"bench_suffix", "\"}"}});
    std::atomic<int> done{0}, ok{0};
    std::vector<std::thread> streaming;
    for (int i = 1; i <= streams; ++i)
      streaming.emplace_back([&, i] {
        try {
          if (stream_turn(port, browsers[i]->cookies(), nullptr)) ++ok;
        } catch (const std::exception&) {
        }
        ++done;
      });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the streams under way
    page_round(("dashboard while " + std::to_string(streams) + " sessions stream").c_str(), 200);
    const bool overlapped = done.load() < streams;
    for (auto& t : streaming) t.join();
    std::printf("streams completed: %d of %d (still streaming during the page round: %s)\n", ok.load(), streams,
                overlapped ? "yes" : "no");
    server.stop();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "assistant_turn_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
