// Times the storage migration from the local folder to an S3 stand-in and back, with files of 40 KB to
// 5 MB: files and MB per second each way, the latency of the status read a polling page makes while the
// copy runs (p50/p99, every 20 ms), and the peak resident memory the copy added over the idle process
// (files are streamed, never held whole). Then the users-online read with 500 active sessions (p50/p99
// of 200 reads).
//
//   storage_migration_bench DATABASE_URL WORK_FOLDER S3_ENDPOINT [FILES] [TOTAL_MB]
//
// Defaults: 5,000 files, 2,048 MB in all.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/models/cabinet.hpp"
#include "app/models/parametres_globaux.hpp"
#include "app/models/user.hpp"
#include "app/module.hpp"
#include "app/services/storage/storage_service.hpp"
#include "app/services/user_session_service.hpp"
#include "framework/crypto/settings_cipher.hpp"
#include "framework/s3/client.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/schema.hpp"

#include <spdlog/spdlog.h>

namespace {

using Clock = std::chrono::steady_clock;

long status_kb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
  return 0;
}

// Resets the high-water mark of the resident set to the current size (Linux 4.0+).
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

struct Run {
  double seconds = 0;
  long peak_added_kb = 0;
  std::vector<double> status_ms;
  std::string message;
};

Run migrate(qn::services::StorageService& storage, const std::string& target,
            const std::optional<qn::models::S3Config>& config) {
  Run run;
  std::atomic<bool> done{false};
  std::thread poller([&] {
    while (!done) {
      const auto t = Clock::now();
      (void)storage.migration_view();
      run.status_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  reset_peak();
  const long idle = status_kb("VmRSS:");
  const auto t = Clock::now();
  if (!storage.reset_migration_status()) run.message = "migration déjà en cours";
  const auto [ok, message] = storage.migrate_files(target, config);
  run.seconds = std::chrono::duration<double>(Clock::now() - t).count();
  run.peak_added_kb = status_kb("VmHWM:") - idle;
  done = true;
  poller.join();
  run.message = (ok ? "" : "ÉCHEC: ") + message.substr(0, 200);
  return run;
}

void report(const char* direction, const Run& r, long files, double mb) {
  std::printf("%-14s %6ld files %8.1f MB in %7.1f s: %7.1f files/s %7.1f MB/s; status read p50 %.2f ms p99 %.2f ms "
              "(%zu reads); peak RSS added %ld KB  [%s]\n",
              direction, files, mb, r.seconds, static_cast<double>(files) / r.seconds, mb / r.seconds,
              percentile(r.status_ms, 0.5), percentile(r.status_ms, 0.99), r.status_ms.size(), r.peak_added_kb,
              r.message.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s DATABASE_URL WORK_FOLDER S3_ENDPOINT [FILES] [TOTAL_MB]\n", argv[0]);
    return 2;
  }
  const long files = argc > 4 ? std::atol(argv[4]) : 5000;
  const long total_mb = argc > 5 ? std::atol(argv[5]) : 2048;
  const std::filesystem::path work = argv[2];
  spdlog::set_level(spdlog::level::warn);  // one line a file copied would drown the figures
  qn::register_module_tables();
  auto db = qn::sql::Database::open(argv[1]);
  {
    auto s = db->session();
    qn::sql::sync_schema(s);
    s.commit();
  }
  const auto uploads = work / "uploads";
  std::filesystem::create_directories(uploads);
  const auto cipher = std::make_shared<qn::crypto::SettingsCipher>(std::string(40, 'k'));
  qn::services::StorageService storage(db, cipher, {.upload_folder = uploads, .guard_endpoints = true,
                                                    .loopback_endpoint = argv[3]});

  // Sizes from 40 KB to 5 MB, scaled so that they add up to the total.
  std::mt19937 rng(42);
  std::uniform_real_distribution<double> d(0.0, 1.0);
  std::vector<double> raw(static_cast<std::size_t>(files));
  double sum = 0;
  for (auto& r : raw) sum += (r = d(rng) * d(rng));  // many small files, a few large ones
  const double budget = static_cast<double>(total_mb) * 1024 * 1024 - static_cast<double>(files) * 40 * 1024;
  std::vector<char> chunk(1 << 20);
  for (auto& c : chunk) c = static_cast<char>(rng());
  double written_mb = 0;
  for (long i = 0; i < files; ++i) {
    const auto size = std::min<std::size_t>(5u << 20, 40 * 1024 + static_cast<std::size_t>(raw[static_cast<std::size_t>(i)] / sum * budget));
    const auto path = uploads / std::to_string(1 + i % 20) / "cabinet" / ("f" + std::to_string(i) + ".bin");
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    for (std::size_t left = size; left > 0;) {
      const std::size_t n = std::min(left, chunk.size());
      chunk[0] = static_cast<char>(i);  // no two files alike
      out.write(chunk.data(), static_cast<std::streamsize>(n));
      left -= n;
    }
    written_mb += static_cast<double>(size) / (1024.0 * 1024.0);
  }

  qn::models::S3Config s3;
  s3.endpoint = argv[3];
  s3.bucket = "qn-bench-" + std::to_string(::getpid());
  s3.access_key = "S3RVER";
  s3.secret_key = "S3RVER";
  s3.use_ssl = false;
  s3.path_prefix = "quillarion";
  qn::s3::Client(qn::s3::Config{s3.endpoint, s3.bucket, s3.access_key, s3.secret_key, "us-east-1", false}).create_bucket();
  {
    auto s = db->session();
    auto row = qn::models::ParametresGlobauxStockage::get_parametres(s);
    row.storage_type = "local";
    row.s3_endpoint = s3.endpoint;
    row.s3_bucket = s3.bucket;
    row.s3_access_key = s3.access_key;
    row.set_s3_secret_key(*cipher, s3.secret_key);
    row.s3_use_ssl = false;
    row.s3_path_prefix = s3.path_prefix;
    row.save(s, *cipher);
  }

  std::printf("%ld files, %.1f MB, process resident %ld KB when idle\n", files, written_mb, status_kb("VmRSS:"));
  report("disk -> S3", migrate(storage, "s3", s3), files, written_mb);
  std::filesystem::remove_all(uploads);
  std::filesystem::create_directories(uploads);
  report("S3 -> disk", migrate(storage, "local", std::nullopt), files, written_mb);

  // Users online: 500 active sessions with their users and practices.
  auto sessions = std::make_shared<qn::services::UserSessionService>(db, qn::services::UserSessionSettings{}, nullptr);
  {
    auto s = db->session();
    qn::models::Role::insert_roles(s);
    qn::models::Cabinet c;
    c.nom = "Cabinet banc sessions " + std::to_string(::getpid());
    c = qn::models::Cabinet::create(s, c);
    const auto role = qn::models::Role::find_by_name(s, "Praticien").value().id;
    for (int i = 0; i < 500; ++i) {
      qn::models::User u;
      u.cabinet_id = c.id;
      u.username = "banc_" + std::to_string(::getpid()) + "_" + std::to_string(i);
      u.email = u.username + "@exemple.fr";
      u.first_name = "Prénom";
      u.last_name = "Nom";
      u.role_id = role;
      u.password_hash = "x";
      const auto user = qn::models::User::create(s, u);
      s.commit();
      sessions->create_session(user, "10.0.0.1", "banc");
    }
  }
  std::vector<double> online_ms;
  std::size_t listed = 0;
  for (int i = 0; i < 200; ++i) {
    const auto t = Clock::now();
    const auto views = sessions->get_active_sessions(std::nullopt, 500);
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& v : views) list.push_back(sessions->to_dict(v));
    const std::string body = list.dump();
    online_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
    listed = views.size();
  }
  std::printf("users online   %zu sessions: read and written as JSON p50 %.2f ms p99 %.2f ms (200 reads)\n", listed,
              percentile(online_ms, 0.5), percentile(online_ms, 0.99));
  return 0;
}
