#include "desktop/shell/window.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <vector>

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QDialog>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QKeySequence>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPixmap>
#include <QPrintDialog>
#include <QPrinter>
#include <QPushButton>
#include <QScreen>
#include <QSslCertificate>
#include <QWebEngineCertificateError>
#include <QWebEngineDownloadRequest>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineUrlRequestInfo>
#include <QWebEngineUrlRequestInterceptor>
#include <QWebEngineView>

#include "desktop/runtime.hpp"
#include "desktop/shell/splash.hpp"
#include "desktop/workstation.hpp"
#include "framework/http/json_body.hpp"
#include "framework/log/logging.hpp"

namespace qn::desktop {

namespace {

long milliseconds_now() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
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
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    std::getline(in, stat);
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 > stat.size()) continue;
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

int effective_port(const QUrl& url) {
  const QString scheme = url.scheme().toLower();
  return url.port(scheme == "https" ? 443 : scheme == "http" ? 80 : -1);
}

// Sets the header pair on the requests for the origin, and on no other: a page that links or loads
// elsewhere never hands the credential out.
class HeaderInterceptor : public QWebEngineUrlRequestInterceptor {
 public:
  HeaderInterceptor(QUrl origin, HeaderPair header, QObject* parent)
      : QWebEngineUrlRequestInterceptor(parent), origin_(std::move(origin)), header_(std::move(header)) {}

  void interceptRequest(QWebEngineUrlRequestInfo& info) override {
    if (same_origin(info.requestUrl(), origin_)) info.setHttpHeader(header_.name, header_.value);
  }

 private:
  QUrl origin_;
  HeaderPair header_;
};

class Page : public QWebEnginePage {
 public:
  Page(QWebEngineProfile* profile, QUrl origin, std::optional<std::string> pinned,
       std::function<QWebEnginePage*()> popups, QObject* parent)
      : QWebEnginePage(profile, parent), origin_(std::move(origin)), pinned_(std::move(pinned)), popups_(std::move(popups)) {
    QObject::connect(this, &QWebEnginePage::certificateError, this,
                     [this](const QWebEngineCertificateError& e) { check_certificate(e); });
  }

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType, bool is_main_frame) override {
    if (!is_main_frame || same_origin(url, origin_) || url.toString() == "about:blank") return true;
    const QString scheme = url.scheme().toLower();
    if (scheme == "http" || scheme == "https" || scheme == "mailto") QDesktopServices::openUrl(url);
    return false;
  }

  // Only the main page opens windows; a pop-up's own requests for more are not served.
  QWebEnginePage* createWindow(WebWindowType) override { return popups_ ? popups_() : nullptr; }

 private:
  void check_certificate(QWebEngineCertificateError error) {
    CertificateError seen;
    seen.pinned = pinned_;
    seen.overridable = error.isOverridable();
    seen.same_origin = same_origin(error.url(), origin_);
    const auto chain = error.certificateChain();
    if (!chain.isEmpty()) seen.leaf_der = chain.first().toDer().toStdString();
    if (certificate_accepted(seen))
      error.acceptCertificate();
    else
      error.rejectCertificate();
  }

  QUrl origin_;
  std::optional<std::string> pinned_;
  std::function<QWebEnginePage*()> popups_;
};

class Window : public QMainWindow {
 public:
  Window(std::filesystem::path directory, std::function<bool(QMainWindow&)> confirm)
      : directory_(std::move(directory)), confirm_(std::move(confirm)) {}

 protected:
  void closeEvent(QCloseEvent* event) override {
    if (confirm_ && !confirm_(*this)) {
      event->ignore();
      return;
    }
    try {
      save_window_geometry(directory_, saveGeometry().toStdString());
    } catch (const std::exception& e) {
      QN_LOG_WARNING("Taille et position de la fenêtre non enregistrées : {}", e.what());
    }
    event->accept();
    QCoreApplication::quit();
  }

 private:
  std::filesystem::path directory_;
  std::function<bool(QMainWindow&)> confirm_;
};

// The print dialog on the shared printer; on acceptance the view is printed to it.
void print_with_dialog(QWidget* parent, QWebEngineView* view, QPrinter* printer) {
  QPrintDialog dialog(printer, parent);
  if (answer(dialog)) view->print(printer);
}

// The report's run once the first page has loaded: the page described, the probe fetched, the page
// printed, the screenshot taken; then the window closes.
class ReportRun {
 public:
  ReportRun(QMainWindow& window, QWebEngineView& view, QPrinter& printer)
      : window_(window), view_(view), printer_(printer) {}

  void start() {
    QObject::connect(view_.page(), &QWebEnginePage::loadFinished, &view_, [this](bool ok) {
      if (started_) return;
      started_ = true;
      auto& data = window_report().data();
      data["loaded"] = ok;
      data["loaded_at_ms"] = milliseconds_now();
      data["url"] = view_.url().toString().toStdString();
      data["window"] = {{"title", window_.windowTitle().toStdString()},
                        {"width", window_.width()},
                        {"height", window_.height()},
                        {"menu", menu_texts()}};
      const QString script = QStringLiteral(
          "JSON.stringify({title: document.title,"
          " heading: (document.querySelector('h1') || {textContent: ''}).textContent.trim(),"
          " fields: Array.from(document.querySelectorAll('form [name]')).map(e => e.name)})");
      view_.page()->runJavaScript(script, [this](const QVariant& result) {
        nlohmann::json page;
        if (http::parse_json_text(result.toString().toStdString(), page) != http::JsonText::ok) page = nullptr;
        window_report().data()["page"] = std::move(page);
        probe();
      });
    });
  }

 private:
  nlohmann::json menu_texts() const {
    nlohmann::json out = nlohmann::json::array();
    for (QAction* menu : window_.menuBar()->actions()) {
      nlohmann::json entries = nlohmann::json::array();
      if (menu->menu())
        for (QAction* a : menu->menu()->actions()) entries.push_back(a->text().toStdString());
      out.push_back({{"title", menu->text().toStdString()}, {"entries", entries}});
    }
    return out;
  }

  void probe() {
    const QString url = qEnvironmentVariable("QUILLARION_WINDOW_PROBE");
    if (url.isEmpty()) return print();
    view_.page()->runJavaScript(
        "window.__quillarionProbe = 'pending'; fetch(" + QString::fromStdString(nlohmann::json(url.toStdString()).dump()) +
        ", {mode: 'no-cors'}).then(() => window.__quillarionProbe = 'done', () => window.__quillarionProbe = 'failed');");
    poll_probe(300);
  }

  void poll_probe(int left) {
    view_.page()->runJavaScript("window.__quillarionProbe", [this, left](const QVariant& state) {
      if (state.toString() != "pending" || left == 0) {
        window_report().data()["probe"] = state.toString().toStdString();
        return print();
      }
      QTimer::singleShot(100, &view_, [this, left] { poll_probe(left - 1); });
    });
  }

  void print() {
    const QString file = qEnvironmentVariable("QUILLARION_WINDOW_PRINT");
    if (file.isEmpty()) return finish();
    printer_.setOutputFormat(QPrinter::PdfFormat);
    printer_.setOutputFileName(file);
    QObject::connect(&view_, &QWebEngineView::printFinished, &view_, [this](bool ok) {
      window_report().data()["printed"] = ok;
      finish();
    }, Qt::SingleShotConnection);
    // The menu's own action, as a user would choose it; a print that never ends is reported as failed.
    for (QAction* menu : window_.menuBar()->actions())
      if (menu->menu())
        for (QAction* a : menu->menu()->actions())
          if (a->text() == QString::fromUtf8("Imprimer…")) {
            a->trigger();
            QTimer::singleShot(20000, &view_, [this] {
              if (window_report().data().contains("printed")) return;
              window_report().data()["printed"] = false;
              finish();
            });
            return;
          }
    window_report().data()["printed"] = false;
    finish();
  }

  void finish() {
    if (finished_) return;
    finished_ = true;
    // The compositor draws the page a little after it loaded: the picture is taken once it has painted.
    QTimer::singleShot(1000, &view_, [this] {
      auto& data = window_report().data();
      data["rss_kb"] = resident_kb();
      data["helpers_rss_kb"] = descendants_resident_kb();
      const QPixmap shot = view_.screen()->grabWindow(window_.winId());
      const std::string png = window_report().file() + ".png";
      data["screenshot"] = shot.save(QString::fromStdString(png)) ? png : "";
      window_report().write();
      window_.close();
    });
  }

  QMainWindow& window_;
  QWebEngineView& view_;
  QPrinter& printer_;
  bool started_ = false;
  bool finished_ = false;
};

}  // namespace

WindowReport::WindowReport() {
  if (const char* v = std::getenv("QUILLARION_WINDOW_REPORT"); v && *v) file_ = v;
  data_["dialogs"] = nlohmann::json::array();
}

void WindowReport::write() const {
  if (!enabled()) return;
  std::ofstream out(file_, std::ios::trunc);
  out << data_.dump() << "\n";
}

void WindowReport::failure(const std::string& message) {
  data_["loaded"] = false;
  data_["error"] = message;
  write();
}

WindowReport& window_report() {
  static WindowReport report;
  return report;
}

QAbstractButton* answer(QMessageBox& box) {
  if (!window_report().enabled()) {
    box.exec();
    return box.clickedButton();
  }
  nlohmann::json buttons = nlohmann::json::array();
  for (QAbstractButton* b : box.buttons()) buttons.push_back(b->text().toStdString());
  QAbstractButton* chosen = static_cast<QAbstractButton*>(box.defaultButton());
  if (!chosen && !box.buttons().isEmpty()) chosen = box.buttons().first();
  window_report().data()["dialogs"].push_back({{"title", box.windowTitle().toStdString()},
                                               {"text", box.text().toStdString()},
                                               {"informative", box.informativeText().toStdString()},
                                               {"buttons", buttons},
                                               {"answer", chosen ? chosen->text().toStdString() : ""}});
  window_report().write();
  return chosen;
}

bool answer(QDialog& dialog) {
  if (!window_report().enabled()) return dialog.exec() == QDialog::Accepted;
  window_report().data()["dialogs"].push_back({{"title", dialog.windowTitle().toStdString()}, {"answer", "accepted"}});
  return true;
}

bool same_origin(const QUrl& url, const QUrl& origin) {
  if (!url.isValid() || !origin.isValid()) return false;
  return desktop::same_origin(url.scheme().toStdString(), url.host().toStdString(), effective_port(url),
                              origin.scheme().toStdString(), origin.host().toStdString(), effective_port(origin));
}

int run_window(QApplication& app, const QUrl& origin, const HeaderPair& header, WindowOptions options) {
  app.setQuitOnLastWindowClosed(false);
  Window window(options.directory, options.confirm_close);
  window.setWindowTitle(options.title);
  window.resize(1440, 960);
  if (auto geometry = load_window_geometry(options.directory)) window.restoreGeometry(QByteArray::fromStdString(*geometry));

  auto* view = new QWebEngineView(&window);
  // Off the record (no storage name): cookies, cache and site data stay in memory and end with the run.
  auto* profile = new QWebEngineProfile(&window);
  profile->setUrlRequestInterceptor(new HeaderInterceptor(origin, header, profile));

  // One printer for the whole run, so that the print dialog's choices carry over.
  QPrinter printer(QPrinter::HighResolution);
  std::vector<std::pair<QWebEngineView*, QWebEnginePage*>> popups;

  std::function<QWebEnginePage*()> open_popup = [&]() -> QWebEnginePage* {
    auto* popup_view = new QWebEngineView(static_cast<QWidget*>(nullptr));
    popup_view->setParent(&window, Qt::Window);
    auto* popup_page = new Page(profile, origin, options.pinned, nullptr, nullptr);
    popup_view->setPage(popup_page);
    popup_view->resize(1100, 850);
    // A pop-up's print request prints at once on the shared printer.
    QObject::connect(popup_page, &QWebEnginePage::printRequested, popup_view, [target = popup_view, &printer] { target->print(&printer); });
    popups.emplace_back(popup_view, popup_page);
    popup_view->show();
    return popup_page;
  };
  auto* page = new Page(profile, origin, options.pinned, open_popup, nullptr);
  view->setPage(page);
  window.setCentralWidget(view);

  QObject::connect(page, &QWebEnginePage::printRequested, &window, [&] { print_with_dialog(&window, view, &printer); });
  QObject::connect(profile, &QWebEngineProfile::downloadRequested, &window, [&window](QWebEngineDownloadRequest* download) {
    QFileDialog dialog(&window, QString::fromUtf8("Enregistrer le document"),
                       QDir(QDir::homePath()).filePath(download->downloadFileName()));
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    const QString chosen =
        answer(dialog) && !dialog.selectedFiles().isEmpty() ? dialog.selectedFiles().first() : QString();
    if (chosen.isEmpty() || window_report().enabled()) {
      // The report never writes a download: only a path a user chose does.
      download->cancel();
      return;
    }
    const QFileInfo target(chosen);
    download->setDownloadDirectory(target.absolutePath());
    download->setDownloadFileName(target.fileName());
    download->accept();
  });

  QMenu* menu = window.menuBar()->addMenu("Quillarion");
  if (options.configure_menu) options.configure_menu(window, *view, *menu);
  QAction* home = menu->addAction("Accueil");
  QObject::connect(home, &QAction::triggered, view, [view, origin] { view->load(origin); });
  QAction* reload = menu->addAction("Recharger");
  reload->setShortcut(QKeySequence::Refresh);
  QObject::connect(reload, &QAction::triggered, view, &QWebEngineView::reload);
  QAction* print = menu->addAction(QString::fromUtf8("Imprimer…"));
  print->setShortcut(QKeySequence::Print);
  QObject::connect(print, &QAction::triggered, &window, [&] { print_with_dialog(&window, view, &printer); });
  QAction* quit = menu->addAction("Quitter");
  quit->setShortcut(QKeySequence::Quit);
  QObject::connect(quit, &QAction::triggered, &window, &QMainWindow::close);

  std::unique_ptr<ReportRun> report;
  if (window_report().enabled()) {
    report = std::make_unique<ReportRun>(window, *view, printer);
    report->start();
  }
  view->load(origin);
  window.show();
  if (options.splash) options.splash->close();
  const int code = app.exec();

  // Pages go before their profile (each view first, so that none is left showing a deleted page).
  for (auto& [popup_view, popup_page] : popups) {
    popup_view->close();
    delete popup_view;
    delete popup_page;
  }
  delete view;
  delete page;
  delete profile;
  return code;
}

}  // namespace qn::desktop
