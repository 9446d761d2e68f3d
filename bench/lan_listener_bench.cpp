// The main workstation as the shell runs it, without its window, with a practice and local-network sharing
// on: the loopback server and the HTTPS listener serve the same application. A paired device is made here.
// Usage: lan_listener_bench DATA_FOLDER LAN_PORT. Prints, once serving:
//   LOOPBACK http://127.0.0.1:PORT TOKEN
//   LAN https://127.0.0.1:LAN_PORT CREDENTIAL
// then serves until SIGINT or SIGTERM. The administrator signs in as "admin@banc.test" / "mot de passe du banc".
#include <csignal>
#include <iostream>

#include "app/app.hpp"
#include "desktop/backend.hpp"
#include "desktop/network/controller.hpp"
#include "desktop/network/protocol.hpp"
#include "desktop/workstation.hpp"
#include "framework/log/logging.hpp"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: lan_listener_bench DATA_FOLDER LAN_PORT\n";
    return 2;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  qn::log::init_console(false);
  namespace net = qn::desktop::network;
  try {
    qn::desktop::Workstation station(argv[1]);
    station.build_backend();
    qn::desktop::create_local_practice(*station.app()->db, {"Cabinet du banc", "orthoptiste", "Alice", "Banc",
                                                            "admin@banc.test", "mot de passe du banc"});
    station.serve();
    net::NetworkController controller(*station.app(), station.directory(), "127.0.0.1");
    controller.config().configure(true, std::stoi(argv[2]));
    controller.apply();
    if (!controller.running()) throw std::runtime_error(controller.error().value_or("listener not started"));
    const auto identity = net::server_identity(station.directory(), false);
    const std::string code = net::normalize_code(controller.config().start_pairing().code);
    const std::string nonce = net::draw_nonce();
    const auto device = controller.config().pair(
        {net::pairing_proof(code, net::ProofSide::client, identity->fingerprint, nonce), nonce, "Banc",
         identity->fingerprint, "127.0.0.1"});
    std::cout << "LOOPBACK " << station.url() << " " << station.token() << "\n"
              << "LAN https://127.0.0.1:" << controller.port() << " " << device.device_id << "." << device.token
              << std::endl;
    int sig = 0;
    sigwait(&set, &sig);
    controller.close();
    station.shutdown();
  } catch (const std::exception& e) {
    std::cerr << "lan_listener_bench: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
