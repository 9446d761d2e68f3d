#include "framework/http/server.hpp"

#include <fstream>
#include <sstream>

#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Util/ServerApplication.h>
#include <Poco/ThreadPool.h>
#include <csignal>

#include "framework/log/logging.hpp"

namespace qn::http {
namespace {

std::string content_type_for(const std::filesystem::path& p) {
  auto ext = p.extension().string();
  if (ext == ".css") return "text/css; charset=utf-8";
  if (ext == ".js") return "text/javascript; charset=utf-8";
  if (ext == ".html") return "text/html; charset=utf-8";
  if (ext == ".png") return "image/png";
  if (ext == ".svg") return "image/svg+xml";
  return "application/octet-stream";
}

class Handler final : public Poco::Net::HTTPRequestHandler {
 public:
  explicit Handler(std::filesystem::path root) : root_(std::move(root)) {}
  void handleRequest(Poco::Net::HTTPServerRequest& req, Poco::Net::HTTPServerResponse& res) override {
    std::string path = req.getURI();
    if (auto q = path.find('?'); q != std::string::npos) path.resize(q);
    if (path.rfind("/static/", 0) == 0 && path.find("..") == std::string::npos) {
      auto file = root_ / path.substr(8);
      std::ifstream in(file, std::ios::binary);
      if (in && std::filesystem::is_regular_file(file)) {
        std::ostringstream body;
        body << in.rdbuf();
        res.setContentType(content_type_for(file));
        res.sendBuffer(body.str().data(), body.str().size());
        return;
      }
    }
    static const std::string page = "<!doctype html><html lang=\"fr\"><title>Page introuvable</title><h1>Page introuvable</h1></html>";
    res.setStatus(Poco::Net::HTTPResponse::HTTP_NOT_FOUND);
    res.setContentType("text/html; charset=utf-8");
    res.sendBuffer(page.data(), page.size());
  }
 private:
  std::filesystem::path root_;
};

class Factory final : public Poco::Net::HTTPRequestHandlerFactory {
 public:
  explicit Factory(std::filesystem::path root) : root_(std::move(root)) {}
  Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override {
    return new Handler(root_);
  }
 private:
  std::filesystem::path root_;
};

}  // namespace

void serve_forever(const ServeOptions& opts) {
  Poco::Net::ServerSocket socket(Poco::Net::SocketAddress(opts.host, opts.port));
  auto* params = new Poco::Net::HTTPServerParams;
  params->setMaxThreads(opts.threads);
  params->setKeepAlive(true);
  Poco::ThreadPool pool(2, opts.threads);
  Poco::Net::HTTPServer server(new Factory(opts.static_root), pool, socket, params);
  server.start();
  QN_LOG_INFO("Listening on http://{}:{}", opts.host, socket.address().port());
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  int sig = 0;
  sigwait(&set, &sig);
  server.stopAll(true);
}

}  // namespace qn::http
