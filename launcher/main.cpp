// The packaged program: serves the application and runs the administrative commands.
#include <chrono>
#include <csignal>
#include <filesystem>
#include <iostream>
#include <memory>
#include <thread>

#include <CLI/CLI.hpp>

#include "app/app.hpp"
#include "app/factory.hpp"
#include "config/config.hpp"
#include "framework/http/server.hpp"
#include "framework/http/web_app.hpp"
#include "framework/log/logging.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/pool_errors.hpp"
#include "launcher/memory_return.hpp"
#include "app/module.hpp"

// jemalloc's settings, read when it starts (linked in by CMake; an ordinary symbol under glibc): a thread
// returns freed pages to the system within five seconds unused, even while the server is idle, so that the
// memory a large answer took comes back. Under load the pages of one answer serve the next ones: at one
// second they went back between two answers and each answer faulted its pages in again. MALLOC_CONF in the
// environment still overrides them.
extern "C" {
extern const char* malloc_conf;
const char* malloc_conf = "background_thread:true,dirty_decay_ms:5000,muzzy_decay_ms:0";
}

namespace {

// Serves until SIGINT or SIGTERM (blocked in every thread by main).
void serve_until_stopped(qn::App& app, const qn::http::ServeOptions& opts) {
  qn::http::Server server(*app.web, opts);
  server.start();
  qn::launcher::return_freed_pages();  // what the start freed (the schema's checks, the modules' set-up)
  qn::launcher::QuietTrimmer trimmer([] { return qn::sql::release_idle_memory(); });
  // The pool's connections, opened side by side while the server already answers: the first burst of
  // requests finds them open rather than each opening its own under the load.
  std::thread opener([db = app.db] {
    if (db) qn::sql::open_ahead(*db, db->options().size);
  });
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  int sig = 0;
  sigwait(&set, &sig);
  QN_LOG_INFO("Stopping the server");
  opener.join();
}

}  // namespace

int main(int argc, char** argv) {
  // Block the stop signals in every thread; the serving thread waits for them.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  CLI::App cli{"Quillarion"};
  cli.require_subcommand(0, 1);
  std::optional<std::string> mode;
  cli.add_option("--config", mode, "Configuration mode (development, production, default, testing)");
  std::optional<std::string> data_dir;
  cli.add_option("--data-dir", data_dir,
                 "Folder of this installation's files: uploads/ and exports/ in it, and logs/, as the working folder");

  auto* serve = cli.add_subcommand("serve", "Start the HTTP server");
  qn::http::ServeOptions opts;
  serve->add_option("--host", opts.host, "Listening address");
  serve->add_option("--port", opts.port, "Listening port (0 picks a free one)");
  serve->add_option("--threads", opts.threads, "Worker threads");

  // The modules' administrative commands.
  struct Parsed {
    CLI::App* sub;
    const qn::Command* command;
    std::vector<std::pair<std::string, CLI::Option*>> flags;
    std::vector<std::pair<std::string, std::shared_ptr<std::string>>> values;
  };
  std::vector<Parsed> commands;
  for (const auto& m : qn::all_modules())
    for (const auto& c : m.commands) {
      Parsed p{cli.add_subcommand(c.name, c.description), &c, {}};
      if (c.raw_args) {
        p.sub->prefix_command();
        p.sub->set_help_flag();
      }
      for (const auto& f : c.flags) {
        if (!f.takes_value) {
          p.flags.emplace_back(f.name, p.sub->add_flag(f.name, f.help));
          continue;
        }
        auto value = std::make_shared<std::string>();
        p.flags.emplace_back(f.name, p.sub->add_option(f.name, *value, f.help));
        p.values.emplace_back(f.name, std::move(value));
      }
      commands.push_back(std::move(p));
    }

  CLI11_PARSE(cli, argc, argv);

  try {
    qn::log::init_console(false);
    const auto& env = qn::config::process_env();  // captured once, before .env is read
    (void)env;
    qn::config::load_dotenv_default();
    std::shared_ptr<qn::App> app;
    if (data_dir) {
      // Without it the files go beside the program (share/quillarion), which one build shares between
      // every installation it serves.
      namespace fs = std::filesystem;
      const fs::path dir = fs::absolute(*data_dir);
      fs::create_directories(dir);
      qn::config::Config c = qn::config::config_table().get(qn::config::choose_mode(mode));
      c.upload_folder = dir / "uploads";
      c.export_folder = dir / "exports";
      fs::current_path(dir);
      app = qn::create_app_from(std::move(c));
    } else {
      app = qn::create_app(mode);
    }
    for (const auto& p : commands) {
      if (!p.sub->parsed()) continue;
      qn::CommandArgs args;
      for (const auto& [name, option] : p.flags)
        if (option->count() > 0) args.flags.insert(name);
      for (const auto& [name, value] : p.values)
        if (args.flags.contains(name)) args.values[name] = *value;
      if (p.command->raw_args) args.rest = p.sub->remaining();
      return p.command->run(*app, args);
    }
    if (cli.get_subcommands().empty() || serve->parsed()) {
      qn::prepare_database(*app);
      serve_until_stopped(*app, opts);
    }
  } catch (const std::exception& e) {
    QN_LOG_ERROR("{}", e.what());
    std::cerr << "quillarion: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
