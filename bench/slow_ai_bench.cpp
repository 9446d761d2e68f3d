// Other pages while AI reports wait on a slow provider, in process (the application's own router and
// pool, no sockets): a practitioner asks for BENCH_AI_CALLS reports (8) at once from the fake provider
// started by slow_ai_bench.sh, which answers after its delay; once the provider holds every call, four
// other browsers load the dashboard BENCH_PAGES times (400) in all. The pool holds BENCH_POOL connections
// (4) and no overflow, so a report call that kept its connection for the provider's delay would leave
// the pages waiting for the pool (and answering 503 past its wait). Prints the pages' latency without and
// with the calls pending, and the calls' outcome.
//
//   slow_ai_bench DATABASE_URL AI_URL
#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "app/services/form_templates/bilan_template_service.hpp"
#include "app/factory.hpp"
#include "app/models/assessment_type.hpp"
#include "app/models/bilan.hpp"
#include "app/models/bilan_template.hpp"
#include "app/models/cabinet.hpp"
#include "app/models/parametres_ia.hpp"
#include "app/models/patient.hpp"
#include "framework/http/json_body.hpp"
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
using Json = nlohmann::json;

constexpr const char* kModel = "bench-slow";

std::size_t slow_ai_collect(char* data, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

std::string slow_ai_fetch(const std::string& url) {
  CURL* c = curl_easy_init();
  std::string answer;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, slow_ai_collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &answer);
  const CURLcode rc = curl_easy_perform(c);
  curl_easy_cleanup(c);
  if (rc != CURLE_OK) throw std::runtime_error("fake AI provider unreachable");
  return answer;
}

struct Seeded {
  std::vector<std::int64_t> bilans;  // one of each caller's own
};

Seeded seed(App& app, const std::string& ai_url, int readers, int callers) {
  auto s = app.db->session();
  models::Role::insert_roles(s);
  models::Permission::insert_permissions(s);
  const auto cabinet = models::Cabinet::create_default_cabinet(s).id;
  for (int i = 0; i < readers; ++i) bench::bench_user(s, cabinet, "lecteur" + std::to_string(i));
  // A sign-in closes the user's other sessions: one practitioner per pending call, each on an assessment
  // of a patient of theirs.
  std::vector<std::int64_t> authors;
  for (int i = 0; i < callers; ++i) authors.push_back(bench::bench_user(s, cabinet, "appel" + std::to_string(i)));
  s.commit();
  services::BilanTemplateService::get_or_create_default_template(s, authors.front(), cabinet, "orthoptique");
  const auto type = models::AssessmentType::get_by_technical_name(s, cabinet, "orthoptique").value().id;
  Seeded out;
  for (const auto author : authors) {
    models::Patient p;
    p.cabinet_id = cabinet;
    p.nom = "MARTIN";
    p.prenom = "Lucie";
    p.sexe = "F";
    p.created_by = author;
    models::Bilan b;
    b.cabinet_id = cabinet;
    b.patient_id = models::Patient::create(s, p).id;
    b.orthophoniste_id = author;
    b.assessment_type_id = type;
    b.conclusion_generale = "Convergence à surveiller.";
    out.bilans.push_back(models::Bilan::create(s, b).id);
  }
  s.commit();

  auto g = models::ParametresGlobauxIA::get_parametres(s);
  g.ia_globally_enabled = true;
  g.compatible_enabled = true;
  g.compatible_base_url = ai_url + "/v1/";
  g.compatible_model = kModel;
  g.set_api_key(*app.settings_cipher, "compatible", "cle-du-banc");
  g.save(s, *app.settings_cipher);
  auto practice = models::ParametresIA::get_parametres(s, cabinet).value();
  s.update("parametres_ia", practice.id, {{"usage_limit_per_month", sql::Value()}});
  s.commit();
  return out;
}

// Each browser from an address of its own, so the login page's limit per address is never reached.
std::unique_ptr<http::TestClient> signed_in(App& app, const std::string& login) {
  static int browsers = 0;
  auto client = std::make_unique<http::TestClient>(*app.web);
  client->remote_addr = "10.0.1." + std::to_string(++browsers);
  const auto res = client->post("/auth/login", {{"username", login}, {"password", "mot de passe du banc"}});
  if (res.status != 302) throw std::runtime_error("sign-in of " + login + " failed: " + std::to_string(res.status));
  return client;
}

struct Load {
  std::vector<double> ms;
  int failed = 0;
};

// `total` dashboard loads spread over the readers, each on its own thread.
Load load_pages(std::vector<std::unique_ptr<http::TestClient>>& readers, int total) {
  std::vector<Load> parts(readers.size());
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
  Load out;
  for (auto& p : parts) {
    out.ms.insert(out.ms.end(), p.ms.begin(), p.ms.end());
    out.failed += p.failed;
  }
  std::sort(out.ms.begin(), out.ms.end());
  return out;
}

double slow_ai_percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  return sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(p * static_cast<double>(sorted.size())))];
}

void print_load(const char* label, const Load& l) {
  std::printf("%-44s %5zu pages   p50 %8.2f ms   p95 %8.2f ms   max %8.2f ms   not 200: %d\n", label, l.ms.size(),
              slow_ai_percentile(l.ms, 0.50), slow_ai_percentile(l.ms, 0.95), l.ms.empty() ? 0.0 : l.ms.back(),
              l.failed);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s DATABASE_URL AI_URL\n", argv[0]);
    return 2;
  }
  const std::string ai_url = argv[2];
  const int pool = bench::env_int("BENCH_POOL", 4);
  const int calls = bench::env_int("BENCH_AI_CALLS", 8);
  const int pages = bench::env_int("BENCH_PAGES", 400);
  constexpr int kReaders = 4;
  try {
    log::init_console(false);
    config::Env env{{"DATABASE_URL", argv[1]},
                    {"SECRET_KEY", std::string(48, 'b')},
                    {"SESSION_TYPE", "memory"},
                    {"DB_POOL_SIZE", std::to_string(pool)},
                    {"DB_MAX_OVERFLOW", "0"},
                    {"DB_POOL_TIMEOUT", "10"},
                    {"AI_ALLOW_PRIVATE_HOSTS", "true"}};  // the fake provider listens on loopback
    auto app = create_app_from(config::mode_config("testing", env));
    prepare_database(*app);
    const auto seeded = seed(*app, ai_url, kReaders, calls);
    app->limiter->set_default_limits({http::per_minute(1'000'000'000), http::per_hour(1'000'000'000)});

    std::vector<std::unique_ptr<http::TestClient>> readers;
    for (int i = 0; i < kReaders; ++i) readers.push_back(signed_in(*app, "lecteur" + std::to_string(i)));
    std::vector<std::unique_ptr<http::TestClient>> callers;
    for (int i = 0; i < calls; ++i) callers.push_back(signed_in(*app, "appel" + std::to_string(i)));
    load_pages(readers, kReaders * 10);  // warm-up

    std::printf("pool: %d connections, no overflow; %d AI calls; %d dashboard loads on %d threads\n", pool, calls,
                pages, kReaders);
    print_load("dashboard, no AI call", load_pages(readers, pages));

    std::vector<int> statuses(static_cast<std::size_t>(calls), 0);
    std::vector<std::thread> pending;
    const auto calls_started = Clock::now();
    for (int i = 0; i < calls; ++i)
      pending.emplace_back([&, i] {
        const auto at = static_cast<std::size_t>(i);
        const std::string path = "/bilans/bilan/" + std::to_string(seeded.bilans[at]) + "/generer-ia-quill";
        statuses[at] = callers[at]->post_json(path, Json{{"ia_provider_choice", "compatible"}}).status;
      });
    // Every call is with the provider before the pages are loaded.
    const auto limit = Clock::now() + std::chrono::seconds(60);
    const auto received = [&] {
      Json seen;
      http::parse_json_text(slow_ai_fetch(ai_url + "/__requests?model=" + kModel), seen);
      return seen.is_array() ? seen.size() : 0;
    };
    while (received() < static_cast<std::size_t>(calls)) {
      if (Clock::now() > limit) throw std::runtime_error("the provider did not receive every call");
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const auto during = load_pages(readers, pages);
    const double pages_done_after = std::chrono::duration<double>(Clock::now() - calls_started).count();
    for (auto& t : pending) t.join();
    const double calls_took = std::chrono::duration<double>(Clock::now() - calls_started).count();
    print_load("dashboard, while the AI calls are pending", during);
    const int ok = static_cast<int>(std::count(statuses.begin(), statuses.end(), 200));
    std::printf("AI calls: %d of %d answered 200 after %.2f s; the pages were done %.2f s after the calls began\n", ok,
                calls, calls_took, pages_done_after);
    if (!during.failed && pages_done_after >= calls_took)
      std::printf("warning: the provider answered before the pages were done; raise its delay\n");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "slow_ai_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
