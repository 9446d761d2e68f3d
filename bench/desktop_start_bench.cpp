// The desktop edition's start without its window, as the shell runs it: lock, settings, back end, the
// recurring-expense worker, token and loopback server on the data folder given. Prints "URL TOKEN" once
// serving and stops on SIGINT or SIGTERM. bench/desktop_start_bench.sh times it from launch to the first
// page served.
//   desktop_start_bench DATA              the start
//   desktop_start_bench seed DATA N       a practice of N patients with a year of records in the folder
//   desktop_start_bench recurring DATA T  T monthly templates ten years behind, one worker pass timed
//   desktop_start_bench pairing DATA N    N pairings of a secondary with the listener on loopback, then N
//                                         probes; prints the median of each in milliseconds
//   desktop_start_bench listen DATA SEC   the practice of DATA shared on a loopback port, a secondary
//                                         paired with it whose pairing is kept in the folder SEC; prints
//                                         the port once serving and stops on SIGINT or SIGTERM
#include <csignal>
#include <algorithm>
#include <chrono>
#include <optional>
#include <vector>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "app/models/depense.hpp"
#include "app/utils/dates.hpp"
#include "bench/year_practice.hpp"
#include "desktop/client/client.hpp"
#include "desktop/network/listener.hpp"
#include "desktop/network/registry.hpp"
#include "desktop/recurring_expenses.hpp"
#include "desktop/workstation.hpp"
#include "framework/log/logging.hpp"

namespace {

int seed(const char* data, int patients) {
  qn::desktop::Workstation station(data);
  station.build_backend();
  qn::bench::seed_year_practice(*station.app(), patients);
  station.shutdown();
  return 0;
}

double median_ms(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

int pairing(const char* data, int rounds) {
  using namespace std::chrono;
  qn::desktop::Workstation station(data);
  station.build_backend();
  {
    auto s = station.app()->db->session();
    s.execute("INSERT INTO cabinets (nom) VALUES ('Cabinet')");
    s.commit();
  }
  qn::desktop::network::NetworkConfig config(data);
  qn::desktop::network::LanServer server(*station.app(), config, data, "127.0.0.1", 0);
  server.start();
  const std::string address = "127.0.0.1:" + std::to_string(server.port());
  std::vector<double> pairs, probes;
  std::optional<qn::desktop::client::ClientSettings> paired;
  for (int i = 0; i < rounds; ++i) {
    const std::string code = config.start_pairing().code;
    const auto t0 = steady_clock::now();
    paired = qn::desktop::client::pair_with_server(address, code, "Banc");
    pairs.push_back(duration<double, std::milli>(steady_clock::now() - t0).count());
  }
  for (int i = 0; i < rounds; ++i) {
    const auto t0 = steady_clock::now();
    qn::desktop::client::probe_server(*paired);
    probes.push_back(duration<double, std::milli>(steady_clock::now() - t0).count());
  }
  server.close();
  station.shutdown();
  std::printf("%.1f %.1f\n", median_ms(pairs), median_ms(probes));
  return 0;
}

sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return set;
}

int listen(const char* data, const char* secondary) {
  sigset_t set = stop_signals();
  qn::desktop::Workstation station(data);
  station.build_backend();
  qn::desktop::network::NetworkConfig config(data);
  qn::desktop::network::LanServer server(*station.app(), config, data, "127.0.0.1", 0);
  server.start();
  const auto paired =
      qn::desktop::client::pair_with_server("127.0.0.1:" + std::to_string(server.port()), config.start_pairing().code, "Banc");
  qn::desktop::client::save_client_settings(secondary, paired);
  std::cout << server.port() << std::endl;
  int sig = 0;
  sigwait(&set, &sig);
  server.close();
  station.shutdown();
  return 0;
}

int recurring(const char* data, int templates) {
  using namespace std::chrono;
  qn::desktop::Workstation station(data);
  station.build_backend();
  auto& app = *station.app();
  const auto today = qn::utils::local_today();
  {
    auto s = app.db->session();
    const auto cabinet = qn::models::Cabinet::create_default_cabinet(s).id;
    qn::models::User u;
    u.cabinet_id = cabinet;
    u.username = "praticien";
    u.email = "praticien@exemple.fr";
    u.role_id = qn::models::Role::find_by_name(s, "Praticien").value().id;
    u.password_hash = "x";
    const auto user = qn::models::User::create(s, u).id;
    qn::models::DepenseCategorie c;
    c.cabinet_id = cabinet;
    c.nom = "Loyer";
    const auto categorie = qn::models::DepenseCategorie::create(s, c).id;
    for (int i = 0; i < templates; ++i) {
      qn::models::DepenseRecurrente r;
      r.cabinet_id = cabinet;
      r.categorie_id = categorie;
      r.fournisseur = "Fournisseur " + std::to_string(i);
      r.montant_ht = 10000 + i;
      r.tva_taux = 2000;
      r.periodicite = "mensuelle";
      r.next_occurrence = today - days(3653) + days(i % 28);
      r.created_by = user;
      qn::models::DepenseRecurrente::create(s, r);
    }
    s.commit();
  }
  const auto start = steady_clock::now();
  const int made = qn::desktop::generate_recurring_expenses(app, today);
  const auto ms = duration_cast<milliseconds>(steady_clock::now() - start).count();
  std::printf("%d %lld\n", made, static_cast<long long>(ms));
  station.shutdown();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  qn::log::init_console(false);  // logs to standard error; standard output carries the answer
  try {
    if (argc == 4 && std::strcmp(argv[1], "seed") == 0) return seed(argv[2], std::atoi(argv[3]));
    if (argc == 4 && std::strcmp(argv[1], "recurring") == 0) return recurring(argv[2], std::atoi(argv[3]));
    if (argc == 4 && std::strcmp(argv[1], "pairing") == 0) return pairing(argv[2], std::atoi(argv[3]));
    if (argc == 4 && std::strcmp(argv[1], "listen") == 0) return listen(argv[2], argv[3]);
    if (argc != 2) {
      std::cerr << "usage: desktop_start_bench DATA | seed DATA PATIENTS | recurring DATA TEMPLATES | pairing DATA ROUNDS"
                   " | listen DATA SECONDARY\n";
      return 2;
    }
    sigset_t set = stop_signals();
    qn::desktop::Workstation station(argv[1]);
    station.build_backend();
    station.start_expenses();
    station.start_task_rules();
    station.start_email_reminders();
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
