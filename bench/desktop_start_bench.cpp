// The desktop edition's start without its window, as the shell runs it: lock, settings, back end,
// token and loopback server on the data folder given. Prints "URL TOKEN" once serving and stops on
// SIGINT or SIGTERM. bench/desktop_start_bench.sh times it from launch to the first page served.
#include <csignal>
#include <iostream>

#include "desktop/workstation.hpp"
#include "framework/log/logging.hpp"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: desktop_start_bench DATA_FOLDER\n";
    return 2;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  qn::log::init_console(false);  // logs to standard error; standard output carries the address
  try {
    qn::desktop::Workstation station(argv[1]);
    station.build_backend();
    station.serve();
    std::cout << station.url() << " " << station.token() << std::endl;
    int sig = 0;
    sigwait(&set, &sig);
    station.shutdown();
  } catch (const std::exception& e) {
    std::cerr << "desktop_start_bench: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
