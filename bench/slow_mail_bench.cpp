// Other pages while mails wait on a slow relay, in process (the application's own router and pool, no
// sockets but the relay's): BENCH_MAILS practitioners (8) send the practice's test mail at once to a relay
// that accepts each connection and holds it BENCH_RELAY_DELAY_MS (10,000 ms) before hanging up; once the
// relay holds every connection, four other browsers load the dashboard BENCH_PAGES times (400) in all. The
// pool holds BENCH_POOL connections (4) and no overflow, so a mail that kept its connection while the relay
// talks would leave the pages waiting for the pool (and answering 503 past its wait). Prints the pages'
// latency without and with the mails pending, and the mails' outcome.
//
//   slow_mail_bench DATABASE_URL
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/app.hpp"
#include "app/factory.hpp"
#include "app/models/cabinet.hpp"
#include "app/models/email.hpp"
#include "app/models/user.hpp"
#include "bench/bench_server.hpp"
#include "config/config.hpp"
#include "framework/crypto/settings_cipher.hpp"
#include "framework/http/rate_limiter.hpp"
#include "framework/http/test_client.hpp"
#include "framework/log/logging.hpp"
#include "framework/sql/database.hpp"

namespace {

using namespace qn;
using Clock = std::chrono::steady_clock;

// Accepts every connection and keeps it silent for `delay`, then closes it: the SMTP client waits for a
// greeting that never comes, as with a relay that is overloaded.
class SlowMailRelay {
 public:
  explicit SlowMailRelay(std::chrono::milliseconds delay) : delay_(delay) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 64) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("slow relay: no socket");
    port = ntohs(a.sin_port);
    acceptor_ = std::thread([this] {
      for (;;) {
        const int client = ::accept(fd_, nullptr, nullptr);
        if (client < 0) return;
        ++accepted;
        std::lock_guard lock(mutex_);
        held_.emplace_back([client, d = delay_] {
          std::this_thread::sleep_for(d);
          ::close(client);
        });
      }
    });
  }
  ~SlowMailRelay() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    acceptor_.join();
    for (auto& t : held_) t.join();
  }
  int port = 0;
  std::atomic<int> accepted{0};

 private:
  std::chrono::milliseconds delay_;
  int fd_ = -1;
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<std::thread> held_;
};

std::unique_ptr<http::TestClient> slow_mail_browser(App& app, const std::string& login) {
  static int browsers = 0;
  auto client = std::make_unique<http::TestClient>(*app.web);
  client->remote_addr = "10.0.2." + std::to_string(++browsers);
  const auto res = client->post("/auth/login", {{"username", login}, {"password", "mot de passe du banc"}});
  if (res.status != 302) throw std::runtime_error("sign-in of " + login + " failed: " + std::to_string(res.status));
  return client;
}

struct PageLoad {
  std::vector<double> ms;
  int failed = 0;
};

PageLoad slow_mail_pages(std::vector<std::unique_ptr<http::TestClient>>& readers, int total) {
  std::vector<PageLoad> parts(readers.size());
  std::vector<std::thread> threads;
  const int each = total / static_cast<int>(readers.size());
  for (std::size_t r = 0; r < readers.size(); ++r)
    threads.emplace_back([&, r] {
      for (int i = 0; i < each; ++i) {
        const auto started = Clock::now();
        const auto res = readers[r]->get("/dashboard");
        parts[r].ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - started).count());
        if (res.status != 200) ++parts[r].failed;
      }
    });
  for (auto& t : threads) t.join();
  PageLoad out;
  for (auto& p : parts) {
    out.ms.insert(out.ms.end(), p.ms.begin(), p.ms.end());
    out.failed += p.failed;
  }
  std::sort(out.ms.begin(), out.ms.end());
  return out;
}

double slow_mail_percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  return sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(p * static_cast<double>(sorted.size())))];
}

void slow_mail_print(const char* label, const PageLoad& l) {
  std::printf("%-44s %5zu pages   p50 %8.2f ms   p95 %8.2f ms   max %8.2f ms   not 200: %d\n", label, l.ms.size(),
              slow_mail_percentile(l.ms, 0.50), slow_mail_percentile(l.ms, 0.95), l.ms.empty() ? 0.0 : l.ms.back(),
              l.failed);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s DATABASE_URL\n", argv[0]);
    return 2;
  }
  const int pool = bench::env_int("BENCH_POOL", 4);
  const int mails = bench::env_int("BENCH_MAILS", 8);
  const int pages = bench::env_int("BENCH_PAGES", 400);
  const auto delay = std::chrono::milliseconds(bench::env_int("BENCH_RELAY_DELAY_MS", 10000));
  constexpr int kReaders = 4;
  try {
    log::init_console(false);
    SlowMailRelay relay(delay);
    config::Env env{{"DATABASE_URL", argv[1]},
                    {"SECRET_KEY", std::string(48, 'b')},
                    {"SESSION_TYPE", "memory"},
                    {"MAIL_ALLOW_PRIVATE_HOSTS", "true"},
                    {"DB_POOL_SIZE", std::to_string(pool)},
                    {"DB_MAX_OVERFLOW", "0"},
                    {"DB_POOL_TIMEOUT", "10"}};
    auto app = create_app_from(config::mode_config("testing", env));
    prepare_database(*app);
    {
      auto s = app->db->session();
      models::Role::insert_roles(s);
      models::Permission::insert_permissions(s);
      const auto cabinet = models::Cabinet::create_default_cabinet(s).id;
      for (int i = 0; i < kReaders; ++i) bench::bench_user(s, cabinet, "lecteur" + std::to_string(i));
      for (int i = 0; i < mails; ++i) bench::bench_user(s, cabinet, "envoi" + std::to_string(i));
      s.commit();
      auto p = models::ParametresEmail::get_parametres(s, cabinet);
      p.mail_server = "127.0.0.1";
      p.mail_port = relay.port;
      p.mail_use_tls = false;
      p.mail_use_ssl = false;
      p.mail_username = "banc@exemple.fr";
      p.set_password(*app->settings_cipher, "mot de passe du relais");
      p.mail_default_sender = "Cabinet <banc@exemple.fr>";
      p.save(s);
      s.commit();
    }
    app->limiter->set_default_limits({http::per_minute(1'000'000'000), http::per_hour(1'000'000'000)});

    std::vector<std::unique_ptr<http::TestClient>> readers, senders;
    for (int i = 0; i < kReaders; ++i) readers.push_back(slow_mail_browser(*app, "lecteur" + std::to_string(i)));
    for (int i = 0; i < mails; ++i) senders.push_back(slow_mail_browser(*app, "envoi" + std::to_string(i)));
    slow_mail_pages(readers, kReaders * 10);  // warm-up

    std::printf("pool: %d connections, no overflow; %d mails to a relay silent for %lld ms; %d dashboard loads on %d threads\n",
                pool, mails, static_cast<long long>(delay.count()), pages, kReaders);
    slow_mail_print("dashboard, no mail pending", slow_mail_pages(readers, pages));

    std::vector<int> statuses(static_cast<std::size_t>(mails), 0);
    std::vector<std::thread> pending;
    const auto started = Clock::now();
    for (int i = 0; i < mails; ++i)
      pending.emplace_back([&, i] {
        statuses[static_cast<std::size_t>(i)] =
            senders[static_cast<std::size_t>(i)]
                ->post("/parametres/email/test", {{"destinataire", "patient" + std::to_string(i) + "@exemple.fr"},
                                                  {"sujet", "Essai"},
                                                  {"message", "Message du banc"}})
                .status;
      });
    const auto limit = Clock::now() + std::chrono::seconds(60);
    while (relay.accepted.load() < mails) {
      if (Clock::now() > limit) throw std::runtime_error("the relay did not receive every mail");
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const auto during = slow_mail_pages(readers, pages);
    const double pages_done_after = std::chrono::duration<double>(Clock::now() - started).count();
    for (auto& t : pending) t.join();
    const double mails_took = std::chrono::duration<double>(Clock::now() - started).count();
    slow_mail_print("dashboard, while the mails are pending", during);
    std::printf("mails: %d pages answered (the relay failed them) after %.2f s; the pages were done %.2f s after the "
                "mails began\n",
                static_cast<int>(std::count_if(statuses.begin(), statuses.end(), [](int st) { return st > 0; })),
                mails_took, pages_done_after);
    if (!during.failed && pages_done_after >= mails_took)
      std::printf("warning: the relay hung up before the pages were done; raise BENCH_RELAY_DELAY_MS\n");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "slow_mail_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
