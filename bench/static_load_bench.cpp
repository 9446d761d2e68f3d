// Loads the static folder (app/static, or the folder given) as the server does at start-up, with its
// gzip and brotli copies; prints the time per load and the bytes held.
#include <chrono>
#include <cstdio>
#include <filesystem>

#include "config/config.hpp"
#include "framework/http/static_files.hpp"

int main(int argc, char** argv) {
  const std::filesystem::path root = argc > 1 ? std::filesystem::path(argv[1]) : qn::config::program_root() / "app" / "static";
  constexpr int kRuns = 5;
  double best = 1e18, total = 0;
  std::size_t files = 0, text = 0, gz = 0, br = 0;
  for (int i = 0; i < kRuns; ++i) {
    qn::http::StaticFiles sf;
    const auto start = std::chrono::steady_clock::now();
    sf.load(root);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    best = std::min(best, ms);
    total += ms;
    files = sf.size();
    text = gz = br = 0;
    for (const auto& [path, e] : sf.entries()) {
      if (!e.compressible) continue;
      text += e.data->size();
      gz += e.gzip.data ? e.gzip.data->size() : e.data->size();
      br += e.br.data ? e.br.data->size() : e.data->size();
    }
  }
  std::printf("%s: %zu files, text %zu bytes -> gzip %zu, br %zu; load %.1f ms best, %.1f ms mean (%d runs)\n",
              root.c_str(), files, text, gz, br, best, total / kRuns, kRuns);
  return 0;
}
