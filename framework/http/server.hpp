// Minimal HTTP listener: static files under a root and 404 for everything else.
#pragma once

#include <filesystem>
#include <string>

namespace qn::http {

struct ServeOptions {
  std::string host = "127.0.0.1";
  unsigned short port = 8000;
  std::filesystem::path static_root;
  int threads = 16;
};

// Blocks until SIGINT or SIGTERM.
void serve_forever(const ServeOptions& opts);

}  // namespace qn::http
