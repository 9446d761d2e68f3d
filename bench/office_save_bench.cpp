// Save callbacks of the office editor end to end, in the process: the guard (capability and callback
// token), the bounded fetch of a 2 MiB DOCX from the document server stand-in, the ZIP directory check and
// the storage write, with 16 callbacks at once. Prints the latency (median, p99) and the resident memory.
// Usage: office_save_bench DATA_FOLDER DOCSERVER_URL SECRET [CALLBACKS_PER_THREAD=40] [THREADS=16], the
// database at BENCH_DATABASE_URL (SQLite in DATA_FOLDER without it); office_save_bench.sh starts the
// stand-in and PostgreSQL.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "app/factory.hpp"
#include "app/models/cabinet.hpp"
#include "app/models/document.hpp"
#include "app/models/parametres_globaux.hpp"
#include "app/models/patient.hpp"
#include "app/models/user.hpp"
#include "app/documents/document_docx_service.hpp"
#include "app/services/office/editor_service.hpp"
#include "app/services/office/office_download.hpp"
#include "app/services/office/office_security.hpp"
#include "config/config.hpp"
#include "framework/crypto/jwt.hpp"
#include "framework/crypto/settings_cipher.hpp"
#include "framework/http/test_client.hpp"
#include "framework/log/logging.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/model.hpp"

namespace {

using namespace qn;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::ordered_json;

// kB of a /proc/self/status line ("VmRSS", "VmHWM").
long status_kb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::char_traits<char>::length(field) + 1);
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s DATA_FOLDER DOCSERVER_URL SECRET [CALLBACKS_PER_THREAD] [THREADS]\n", argv[0]);
    return 2;
  }
  const std::string folder = argv[1], docserver = argv[2], secret = argv[3];
  const int per_thread = argc > 4 ? std::atoi(argv[4]) : 40;
  const int threads = argc > 5 ? std::atoi(argv[5]) : 16;
  log::init_console(false);
  // BENCH_DATABASE_URL: the server edition's PostgreSQL (office_save_bench.sh starts one); else SQLite.
  const char* database = std::getenv("BENCH_DATABASE_URL");
  const std::string url = database && *database ? database : "sqlite:///" + folder + "/office_bench.sqlite3";
  // BENCH_UPLOAD_FOLDER: where the saved files go (a tmpfs shows the cost of the disk's syncs apart).
  const char* upload_env = std::getenv("BENCH_UPLOAD_FOLDER");
  const std::string uploads = upload_env && *upload_env ? upload_env : folder + "/uploads";
  auto cfg = config::mode_config("testing", {{"DATABASE_URL", url},
                                             {"SECRET_KEY", std::string(48, 'b')},
                                             {"SESSION_TYPE", "memory"},
                                             {"UPLOAD_FOLDER", uploads}});
  auto app = create_app_from(cfg);
  prepare_database(*app);

  std::vector<std::int64_t> documents;
  std::int64_t cabinet = 0;
  {
    auto s = app->db->session();
    models::Role::insert_roles(s);
    models::Permission::insert_permissions(s);
    cabinet = models::Cabinet::create_default_cabinet(s).id;
    models::User u;
    u.cabinet_id = cabinet;
    u.username = "bench";
    u.email = "bench@exemple.fr";
    u.first_name = "Léa";
    u.last_name = "Banc";
    u.role_id = models::Role::find_by_name(s, "Praticien").value().id;
    u.set_password("mot de passe du banc");
    const auto user = models::User::create(s, u).id;
    models::Patient p;
    p.cabinet_id = cabinet;
    p.nom = "MARTIN";
    p.prenom = "Paul";
    p.sexe = "M";
    p.created_by = user;
    const auto patient = models::Patient::create(s, p);
    // One document per thread, so that concurrent saves do not write the same file.
    for (int t = 0; t < threads; ++t) {
      models::Document d;
      d.cabinet_id = cabinet;
      d.patient_id = patient.id;
      d.created_by_id = user;
      d.type_document = models::kAttestation;
      d.contenu = "Certifié.";
      documents.push_back(models::Document::create(s, d).id);
    }
    // Storage reads its settings through a session of its own: SQLite's write lock must be free.
    s.commit();
    for (const auto id : documents) {
      auto d = models::Document::find(s, id).value();
      d.docx_path = app->document_docx->store_document_docx(d, &patient, nullptr).value();
      s.update("documents", d.id, models::Document::fields().update_params(d));
      s.commit();
    }
    auto settings = models::ParametresGlobauxEditeur::get_parametres(s);
    settings.editor_type = "onlyoffice";
    settings.onlyoffice_url = docserver;
    settings.set_jwt_secret(*app->settings_cipher, secret);
    settings.save(s, *app->settings_cipher);
    s.commit();
  }

  const std::string file = docserver + "/files/edited.docx?pad=" + std::to_string(2 * 1024 * 1024);
  const long rss_before = status_kb("VmRSS");
  std::vector<std::vector<double>> latencies(threads);
  std::vector<int> failures(threads, 0);
  const auto run = [&](int t, int count) {
    http::TestClient client(*app->web);
    // One address per worker, as distinct document servers' connections would be: the per-address request
    // limit is not what is measured here.
    client.remote_addr = "10.0.0." + std::to_string(1 + t);
    for (int i = 0; i < count; ++i) {
      std::string key;
      {
        auto s = app->db->session();
        key = services::editor::document_key(models::Document::find(s, documents[t]).value());
      }
      const std::string cap =
          app->office->sign_capability({"document", documents[t], cabinet, key, "callback"});
      const Json data{{"key", key}, {"status", 2}, {"url", file}};
      const auto started = Clock::now();
      const auto res = client.post_json(
          "/documents/" + std::to_string(documents[t]) + "/onlyoffice/callback?capability=" + cap,
          nlohmann::json::parse(data.dump()),
          {{"Authorization", "Bearer " + crypto::jwt::sign_hs256(Json{{"payload", data}}, secret)}});
      latencies[t].push_back(std::chrono::duration<double, std::milli>(Clock::now() - started).count());
      if (res.status != 200 || res.body != R"({"error":0})") ++failures[t];
    }
  };
  run(0, 2);  // warm up: connections, first reads of the settings
  latencies[0].clear();
  failures[0] = 0;

  const auto start = Clock::now();
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) pool.emplace_back(run, t, per_thread);
  for (auto& th : pool) th.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();

  // The same fetches without the application around them: the guard, the database and the storage
  // write are the difference.
  std::vector<std::vector<double>> fetches(threads);
  {
    auto s = app->db->session();
    const auto settings = models::ParametresGlobauxEditeur::get_parametres(s);
    std::vector<std::thread> fetchers;
    for (int t = 0; t < threads; ++t)
      fetchers.emplace_back([&, t] {
        for (int i = 0; i < per_thread; ++i) {
          const auto started = Clock::now();
          const auto bytes = services::office::download_document(settings, file);
          fetches[t].push_back(std::chrono::duration<double, std::milli>(Clock::now() - started).count());
        }
      });
    for (auto& th : fetchers) th.join();
  }
  std::vector<double> fetched;
  for (const auto& f : fetches) fetched.insert(fetched.end(), f.begin(), f.end());
  std::sort(fetched.begin(), fetched.end());

  std::vector<double> all;
  int failed = 0;
  for (int t = 0; t < threads; ++t) {
    all.insert(all.end(), latencies[t].begin(), latencies[t].end());
    failed += failures[t];
  }
  std::sort(all.begin(), all.end());
  const auto at = [&](double q) { return all[std::min(all.size() - 1, static_cast<std::size_t>(q * all.size()))]; };
  std::printf("%d threads x %d save callbacks of a %d KiB DOCX in %.1f s (%.0f a second), %d failed\n", threads,
              per_thread, 2 * 1024, elapsed, all.size() / elapsed, failed);
  std::printf("latency: median %.1f ms, p99 %.1f ms, max %.1f ms\n", at(0.5), at(0.99), all.back());
  const auto fetched_at = [&](double q) {
    return fetched[std::min(fetched.size() - 1, static_cast<std::size_t>(q * fetched.size()))];
  };
  std::printf("fetch and ZIP check alone: median %.1f ms, p99 %.1f ms\n", fetched_at(0.5), fetched_at(0.99));
  std::printf("resident memory: %ld kB before, %ld kB after, peak %ld kB (growth %ld kB; cap per download %d kB)\n",
              rss_before, status_kb("VmRSS"), status_kb("VmHWM"), status_kb("VmHWM") - rss_before, 16 * 1024);
  return failed == 0 ? 0 : 1;
}
