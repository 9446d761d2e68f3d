#include "desktop/shell/shell.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <iostream>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include <QApplication>
#include <QByteArray>
#include <QFileInfo>
#include <QIcon>
#include <QLibraryInfo>
#include <QMainWindow>
#include <QMessageBox>
#include <QPixmap>
#include <QScreen>
#include <QTimer>
#include <QSplashScreen>
#include <QUrl>
#include <QVariant>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineUrlRequestInfo>
#include <QWebEngineUrlRequestInterceptor>
#include <QWebEngineView>

#include <nlohmann/json.hpp>

#include "desktop/workstation.hpp"
#include "framework/log/logging.hpp"

namespace qn::desktop {

namespace {

constexpr const char* kConfigDialogTitle = "Quillarion — configuration locale";
constexpr const char* kStartDialogTitle = "Quillarion — démarrage";

// Adds the run's token to the requests for the loopback server's origin (scheme, host and port), and to
// no other request: a page that links elsewhere never hands the token out.
class TokenInterceptor : public QWebEngineUrlRequestInterceptor {
 public:
  TokenInterceptor(unsigned short port, QByteArray token) : port_(port), token_(std::move(token)) {}

  void interceptRequest(QWebEngineUrlRequestInfo& info) override {
    const QUrl url = info.requestUrl();
    if (sends_token_to(url.scheme().toStdString(), url.host().toStdString(), url.port(), port_))
      info.setHttpHeader(kTokenHeader, token_);
  }

 private:
  unsigned short port_;
  QByteArray token_;
};

// Chromium refuses to start as root with its sandbox on, and a container often cannot give the
// sandbox its namespaces either; the sandbox is dropped only when running as root.
void allow_running_as_root() {
  if (::geteuid() != 0) return;
  std::string flags = std::getenv("QTWEBENGINE_CHROMIUM_FLAGS") ? std::getenv("QTWEBENGINE_CHROMIUM_FLAGS") : "";
  if (flags.find("--no-sandbox") == std::string::npos) {
    flags += flags.empty() ? "--no-sandbox" : " --no-sandbox";
    ::setenv("QTWEBENGINE_CHROMIUM_FLAGS", flags.c_str(), 1);
  }
}

long resident_kb(const std::string& pid = "self") {
  std::ifstream in("/proc/" + pid + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return 0;
}

// The resident memory of the web engine's helper processes (every descendant of this process).
long descendants_resident_kb() {
  std::map<long, std::vector<long>> children;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    std::getline(in, stat);
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    long ppid = 0;
    rest >> state >> ppid;
    children[ppid].push_back(std::stol(name));
  }
  long total = 0;
  std::vector<long> pending{static_cast<long>(::getpid())};
  while (!pending.empty()) {
    const long pid = pending.back();
    pending.pop_back();
    for (long child : children[pid]) {
      total += resident_kb(std::to_string(child));
      pending.push_back(child);
    }
  }
  return total;
}

// QUILLARION_WINDOW_REPORT names a file where the window writes, once its first page has loaded, what it
// shows (address, title, heading, form fields, a screenshot beside it), its resident memory and that of
// the web engine's helpers, and the time; then the program stops. Tests and benches use it in place of a
// person looking at the window.
class WindowReport {
 public:
  WindowReport() {
    if (const char* v = std::getenv("QUILLARION_WINDOW_REPORT"); v && *v) file_ = v;
  }
  bool enabled() const { return !file_.empty(); }

  void write(const nlohmann::json& j) const {
    std::ofstream out(file_, std::ios::trunc);
    out << j.dump() << "\n";
  }

  void watch(QWebEngineView& view, QApplication& app) {
    if (!enabled()) return;
    QObject::connect(view.page(), &QWebEnginePage::loadFinished, &view, [this, &view, &app](bool ok) {
      if (done_) return;
      done_ = true;
      const auto loaded = std::chrono::system_clock::now();
      const QString script = QStringLiteral(
          "JSON.stringify({title: document.title,"
          " heading: (document.querySelector('h1') || {textContent: ''}).textContent.trim(),"
          " fields: Array.from(document.querySelectorAll('form [name]')).map(e => e.name)})");
      view.page()->runJavaScript(script, [this, &view, &app, ok, loaded](const QVariant& result) {
        nlohmann::json j{{"loaded", ok},
                         {"url", view.url().toString().toStdString()},
                         {"loaded_at_ms", std::chrono::duration_cast<std::chrono::milliseconds>(loaded.time_since_epoch()).count()},
                         {"rss_kb", resident_kb()},
                         {"helpers_rss_kb", descendants_resident_kb()}};
        j["page"] = nlohmann::json::parse(result.toString().toStdString(), nullptr, false);
        // The page is drawn by the compositor a little after it loaded: the picture is taken from the
        // screen once the window has been painted.
        QTimer::singleShot(1000, &view, [this, &view, &app, j]() mutable {
          const QPixmap shot = view.screen()->grabWindow(view.window()->winId());
          j["screenshot"] = shot.save(QString::fromStdString(file_ + ".png")) ? file_ + ".png" : "";
          write(j);
          app.quit();
        });
      });
    });
  }

  void failure(const std::string& message) const {
    if (enabled()) write({{"loaded", false}, {"error", message}});
  }

 private:
  std::string file_;
  bool done_ = false;
};

void show_error(const WindowReport& report, const char* title, const std::string& message) {
  std::cerr << "quillarion-desktop: " << message << std::endl;
  QN_LOG_ERROR("{}", message);
  report.failure(message);
  if (!report.enabled()) QMessageBox::critical(nullptr, QString::fromUtf8(title), QString::fromStdString(message));
}

}  // namespace

std::optional<std::string> check_web_view() {
  QString process = qEnvironmentVariable("QTWEBENGINEPROCESS_PATH");
  if (process.isEmpty()) process = QLibraryInfo::path(QLibraryInfo::LibraryExecutablesPath) + "/QtWebEngineProcess";
  const QFileInfo helper(process);
  if (!helper.isFile() || !helper.isExecutable()) return "processus " + process.toStdString() + " introuvable";
  QString resources = qEnvironmentVariable("QTWEBENGINE_RESOURCES_PATH");
  if (resources.isEmpty()) resources = QLibraryInfo::path(QLibraryInfo::DataPath) + "/resources";
  if (!QFileInfo(resources + "/qtwebengine_resources.pak").isFile())
    return "ressources " + resources.toStdString() + " introuvables";
  return std::nullopt;
}

int run_shell(int argc, char** argv) {
  log::init_console(false);
  allow_running_as_root();
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  QApplication app(argc, argv);
  QApplication::setApplicationName("Quillarion");
  QApplication::setWindowIcon(QIcon(QString::fromStdString(app_icon().string())));
  WindowReport report;

  std::unique_ptr<Workstation> station;
  try {
    station = std::make_unique<Workstation>(data_directory());
  } catch (const std::exception& e) {
    show_error(report, kConfigDialogTitle, e.what());
    return 1;
  }

  QSplashScreen splash(QPixmap(QString::fromStdString(logo().string())));
  splash.show();
  QApplication::processEvents();
  std::string start_error;
  // An off-the-record profile: the pages' cache and cookies stay in memory.
  std::unique_ptr<QWebEngineProfile> profile;
  {
    // The environment is written before the back end's worker starts: our variables first, then the web
    // engine's own (its first profile sets some). A write while the other thread read the environment
    // crashed the window at start now and then.
    station->configure_environment();
    profile = std::make_unique<QWebEngineProfile>();
    // The back end is built on a worker so that the splash screen stays drawn meanwhile.
    bool finished = false;
    std::thread worker([&] {
      try {
        station->build_backend();
      } catch (const std::exception& e) {
        start_error = e.what();
      }
      QMetaObject::invokeMethod(&app, [&finished] { finished = true; }, Qt::QueuedConnection);
    });
    while (!finished) QApplication::processEvents(QEventLoop::WaitForMoreEvents);
    worker.join();
  }
  if (start_error.empty()) {
    try {
      station->serve();
    } catch (const std::exception& e) {
      start_error = e.what();
    }
  }
  if (!start_error.empty()) {
    splash.close();
    profile.reset();
    show_error(report, kStartDialogTitle, start_error);
    station->shutdown();
    return 1;
  }

  const QUrl origin(QString::fromStdString(station->url()));
  TokenInterceptor interceptor(station->port(), QByteArray::fromStdString(station->token()));
  profile->setUrlRequestInterceptor(&interceptor);
  {
    QMainWindow window;
    window.setWindowTitle("Quillarion");
    auto* view = new QWebEngineView(&window);
    view->setPage(new QWebEnginePage(profile.get(), view));
    window.setCentralWidget(view);
    if (auto geometry = load_window_geometry(station->directory()))
      window.restoreGeometry(QByteArray::fromStdString(*geometry));
    else
      window.resize(1280, 800);
    report.watch(*view, app);
    view->load(origin);
    window.show();
    splash.finish(&window);
    app.exec();
    try {
      save_window_geometry(station->directory(), window.saveGeometry().toStdString());
    } catch (const std::exception& e) {
      QN_LOG_WARNING("Géométrie de la fenêtre non enregistrée : {}", e.what());
    }
  }
  // The pages go before their profile, the profile before the server it talked to.
  profile.reset();
  station->shutdown();
  return 0;
}

}  // namespace qn::desktop
