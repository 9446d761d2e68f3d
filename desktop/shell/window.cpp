#include "desktop/shell/window.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string_view>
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
#include <QGuiApplication>
#include <QKeySequence>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QMouseEvent>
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
#include "framework/sql/database.hpp"
#include "launcher/memory_return.hpp"

namespace qn::desktop {

namespace {

long milliseconds_now() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A figure in kB of /proc/PID/status (VmRSS:) or of /proc/PID/smaps_rollup (Pss:); 0 when unreadable.
long memory_kb(const std::string& pid, const char* file, std::string_view field) {
  std::ifstream in("/proc/" + pid + "/" + file);
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::strtol(line.c_str() + field.size(), nullptr, 10);
  return 0;
}

long resident_kb(const std::string& pid = "self") { return memory_kb(pid, "status", "VmRSS:"); }

// The resident memory of this process and of each of the web engine's helper processes (every descendant
// of this process), with their proportional share (pages shared between processes divided among them).
nlohmann::json memory_snapshot() {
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
  long rss = 0, pss = 0;
  nlohmann::json helpers = nlohmann::json::array();
  std::vector<long> pending{static_cast<long>(::getpid())};
  while (!pending.empty()) {
    const long pid = pending.back();
    pending.pop_back();
    for (long child : children[pid]) {
      const std::string id = std::to_string(child);
      const long child_rss = resident_kb(id), child_pss = memory_kb(id, "smaps_rollup", "Pss:");
      helpers.push_back({{"pid", child}, {"parent", pid}, {"rss_kb", child_rss}, {"pss_kb", child_pss}});
      rss += child_rss;
      pss += child_pss;
      pending.push_back(child);
    }
  }
  return {{"at_ms", milliseconds_now()},         {"rss_kb", resident_kb()},
          {"pss_kb", memory_kb("self", "smaps_rollup", "Pss:")},
          {"helpers_rss_kb", rss},               {"helpers_pss_kb", pss},
          {"helpers", std::move(helpers)}};
}

// The bound of the profile's HTTP cache, kept in memory.
constexpr int kHttpCacheBytes = 8 * 1024 * 1024;

// With the report on: the next dialog is refused (its "Annuler"), once, as a step asked.
bool refuse_next_dialog = false;

// With the report on, one more thing the window did, under `key`: a list of entries, each `done` once
// its outcome is known (the report's steps wait on them).
nlohmann::json& report_event(const char* key, nlohmann::json entry) {
  auto& list = window_report().data()[key];
  if (!list.is_array()) list = nlohmann::json::array();
  if (!entry.contains("done")) entry["done"] = true;
  list.push_back(std::move(entry));
  return list.back();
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
    const bool handed = scheme == "http" || scheme == "https" || scheme == "mailto";
    if (handed) QDesktopServices::openUrl(url);
    if (window_report().enabled()) report_event("outside", {{"url", url.toString().toStdString()}, {"handed", handed}});
    return false;
  }

  // Only the main page opens windows; a pop-up's own requests for more are not served.
  QWebEnginePage* createWindow(WebWindowType) override {
    if (popups_) return popups_();
    if (window_report().enabled()) report_event("refused_windows", nlohmann::json::object());
    return nullptr;
  }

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

// The window kept inside the available area of its screen (the primary one when it lies on none), so that
// a screen smaller than the first size, or saved geometry from a larger or removed screen, leaves no part
// of the window, its menu or its page's corner out of reach.
void fit_window(QMainWindow& window) {
  const QRect at = window.geometry();
  QScreen* screen = QGuiApplication::screenAt(at.center());
  if (!screen) screen = QGuiApplication::primaryScreen();
  if (!screen) return;
  const QRect area = screen->availableGeometry();
  const ScreenRect fitted = fit_in_screen({at.x(), at.y(), at.width(), at.height()},
                                          {area.x(), area.y(), area.width(), area.height()});
  if (fitted == ScreenRect{at.x(), at.y(), at.width(), at.height()}) return;
  window.setGeometry(fitted.x, fitted.y, fitted.width, fitted.height);
}

// With the report on: where a pop-up went, its title and size, once its first page has loaded.
void record_popup(QWebEngineView* view, QWebEnginePage* page) {
  const std::size_t index = window_report().data()["popups"].is_array() ? window_report().data()["popups"].size() : 0;
  report_event("popups", {{"done", false}});
  auto loaded = std::make_shared<QMetaObject::Connection>();
  *loaded = QObject::connect(page, &QWebEnginePage::loadFinished, view, [view, page, index, loaded](bool ok) {
    if (page->url().isEmpty() || page->url().toString() == "about:blank") return;
    QObject::disconnect(*loaded);
    page->runJavaScript("document.title", [view, page, index, ok](const QVariant& title) {
      window_report().data()["popups"][index] = {{"done", true},
                                                 {"loaded", ok},
                                                 {"url", page->url().toString().toStdString()},
                                                 {"title", title.toString().toStdString()},
                                                 {"width", view->width()},
                                                 {"height", view->height()}};
    });
  });
}

// With the report on: the download's name, where it went, and how it ended.
void record_download(QWebEngineDownloadRequest* download) {
  const std::size_t index = window_report().data()["downloads"].is_array() ? window_report().data()["downloads"].size() : 0;
  report_event("downloads", {{"done", false},
                             {"path", QDir(download->downloadDirectory()).filePath(download->downloadFileName()).toStdString()}});
  QObject::connect(download, &QWebEngineDownloadRequest::isFinishedChanged, download, [download, index] {
    if (!download->isFinished()) return;
    auto& entry = window_report().data()["downloads"][index];
    entry["done"] = true;
    entry["completed"] = download->state() == QWebEngineDownloadRequest::DownloadCompleted;
    entry["bytes"] = download->receivedBytes();
  });
}

// The prints under way on the shared printer: the printer and the views stay until each has ended (the
// engine paints the pages on a thread of its own; freeing the printer under it crashed the program).
class PrintJobs {
 public:
  // One print at a time: the printer is a single device, painted by one painter.
  void print(QWebEngineView* view, QPrinter* printer) {
    if (running_ > 0) {
      QMessageBox box(QMessageBox::Information, "Quillarion", QString::fromUtf8("Une impression est déjà en cours."),
                      QMessageBox::Ok, view->window());
      answer(box);
      return;
    }
    ++running_;
    QObject::connect(view, &QWebEngineView::printFinished, view, [this](bool) { --running_; }, Qt::SingleShotConnection);
    view->print(printer);
  }

  void wait() {
    if (running_ == 0) return;
    QEventLoop loop;
    QTimer check;
    QObject::connect(&check, &QTimer::timeout, &loop, [&] {
      if (running_ == 0) loop.quit();
    });
    check.start(50);
    loop.exec();
  }

 private:
  int running_ = 0;
};

// The print dialog on the shared printer; on acceptance the view is printed to it.
void print_with_dialog(QWidget* parent, QWebEngineView* view, QPrinter* printer, PrintJobs& jobs) {
  QPrintDialog dialog(printer, parent);
  if (answer(dialog)) jobs.print(view, printer);
}

// The report's run once the first page has loaded: the page described, the probe fetched, the page
// printed, the screenshot taken; then the window closes.
class ReportRun {
 public:
  ReportRun(QMainWindow& window, QWebEngineView& view, QPrinter& printer)
      : window_(window), view_(view), printer_(printer) {}

  void start() {
    // A web process that ended under the page (a crash, a kill) is said, with its status.
    QObject::connect(view_.page(), &QWebEnginePage::renderProcessTerminated, &view_,
                     [](QWebEnginePage::RenderProcessTerminationStatus status, int code) {
                       report_event("render_process_ended", {{"status", static_cast<int>(status)}, {"code", code}});
                     });
    QObject::connect(view_.page(), &QWebEnginePage::loadStarted, &view_, [] {
      if (!window_report().data()["timeline"].contains("page_load_started")) window_report().mark("page_load_started");
    });
    QObject::connect(view_.page(), &QWebEnginePage::loadFinished, &view_, [this](bool ok) {
      if (started_) return;
      started_ = true;
      auto& data = window_report().data();
      data["loaded"] = ok;
      data["loaded_at_ms"] = milliseconds_now();
      window_report().mark("first_page_loaded");
      data["memory_at_first_page"] = memory_snapshot();
      window_report().write();  // read by benches while the window stays open
      data["url"] = view_.url().toString().toStdString();
      data["window"] = {{"title", window_.windowTitle().toStdString()},
                        {"width", window_.width()},
                        {"height", window_.height()},
                        {"x", window_.x()},
                        {"y", window_.y()},
                        {"available", available_area()},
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
  // The available area of the window's screen, as the window was fitted into it.
  nlohmann::json available_area() const {
    const QScreen* screen = window_.screen();
    if (!screen) return nullptr;
    const QRect area = screen->availableGeometry();
    return {{"x", area.x()}, {"y", area.y()}, {"width", area.width()}, {"height", area.height()}};
  }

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
    if (url.isEmpty()) return run_steps();
    view_.page()->runJavaScript(
        "window.__quillarionProbe = 'pending'; fetch(" + QString::fromStdString(nlohmann::json(url.toStdString()).dump()) +
        ", {mode: 'no-cors'}).then(() => window.__quillarionProbe = 'done', () => window.__quillarionProbe = 'failed');");
    poll_probe(300);
  }

  void poll_probe(int left) {
    view_.page()->runJavaScript("window.__quillarionProbe", [this, left](const QVariant& state) {
      if (state.toString() != "pending" || left == 0) {
        window_report().data()["probe"] = state.toString().toStdString();
        return run_steps();
      }
      QTimer::singleShot(100, &view_, [this, left] { poll_probe(left - 1); });
    });
  }

  // QUILLARION_WINDOW_STEPS: a JSON array of what a person would do next, in order: {"js": script} runs
  // the script in the main page (its value recorded under "steps"); {"until": expression} waits for the
  // expression to be true in the main page, through navigations (its last value recorded);
  // {"click": selector} clicks the element with the mouse; {"events": key, "count": n} waits for n entries of the report's list `key` ("outside", "popups",
  // "refused_windows", "downloads"), each done; {"refuse_next_dialog": true} answers the next dialog with its
  // cancel button. A wait that never ends stops the steps, reported.
  void run_steps() {
    const QString text = qEnvironmentVariable("QUILLARION_WINDOW_STEPS");
    if (text.isEmpty()) return print();
    auto& data = window_report().data();
    data["steps"] = nlohmann::json::array();
    if (http::parse_json_text(text.toStdString(), steps_) != http::JsonText::ok || !steps_.is_array()) {
      data["steps_error"] = "invalid steps";
      return print();
    }
    step(0);
  }

  void step(std::size_t i) {
    if (i >= steps_.size()) return print();
    const nlohmann::json& s = steps_[i];
    if (s.contains("js") && s["js"].is_string()) {
      view_.page()->runJavaScript(QString::fromStdString(s["js"].get<std::string>()), [this, i](const QVariant& value) {
        window_report().data()["steps"].push_back(value.toString().toStdString());
        step(i + 1);
      });
    } else if (s.contains("click") && s["click"].is_string()) {
      click(i, s["click"].get<std::string>());
    } else if (s.contains("until") && s["until"].is_string()) {
      wait_until(i, QString::fromStdString(s["until"].get<std::string>()), kMaxPolls);
    } else if (s.contains("refuse_next_dialog") && s["refuse_next_dialog"].is_boolean()) {
      refuse_next_dialog = s["refuse_next_dialog"].get<bool>();
      window_report().data()["steps"].push_back("next dialog refused");
      step(i + 1);
    } else if (s.contains("events") && s["events"].is_string() && s.contains("count") && s["count"].is_number_unsigned()) {
      wait_events(i, s["events"].get<std::string>(), s["count"].get<std::size_t>(), kMaxPolls);
    } else {
      window_report().data()["steps_error"] = "invalid step " + std::to_string(i);
      print();
    }
  }

  // A click of the mouse on the element `selector` names, as a person makes it (a user gesture to the
  // page, unlike a script's click).
  void click(std::size_t i, const std::string& selector) {
    const QString script = "(() => { const e = document.querySelector(" +
                           QString::fromStdString(nlohmann::json(selector).dump()) +
                           "); if (!e) return ''; const r = e.getBoundingClientRect();"
                           " return JSON.stringify([r.left + r.width / 2, r.top + r.height / 2]); })()";
    view_.page()->runJavaScript(script, [this, i, selector](const QVariant& value) {
      nlohmann::json at;
      QWidget* target = view_.focusProxy();
      if (!target || http::parse_json_text(value.toString().toStdString(), at) != http::JsonText::ok || !at.is_array() ||
          at.size() != 2 || !at[0].is_number() || !at[1].is_number()) {
        window_report().data()["steps_error"] = "nothing to click at " + selector;
        return finish();
      }
      const double zoom = view_.zoomFactor();
      const QPointF point(at[0].get<double>() * zoom, at[1].get<double>() * zoom);
      const QPointF global = target->mapToGlobal(point);
      QMouseEvent press(QEvent::MouseButtonPress, point, global, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
      QCoreApplication::sendEvent(target, &press);
      QMouseEvent release(QEvent::MouseButtonRelease, point, global, Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
      QCoreApplication::sendEvent(target, &release);
      window_report().data()["steps"].push_back("clicked " + selector);
      step(i + 1);
    });
  }

  void wait_until(std::size_t i, const QString& expression, int left) {
    view_.page()->runJavaScript(expression, [this, i, expression, left](const QVariant& value) {
      const bool ready = value.isValid() && !value.isNull() && value.toBool();
      if (ready) {
        window_report().data()["steps"].push_back(value.toString().toStdString());
        return step(i + 1);
      }
      if (left == 0) return stuck(i);
      QTimer::singleShot(100, &view_, [this, i, expression, left] { wait_until(i, expression, left - 1); });
    });
  }

  void wait_events(std::size_t i, const std::string& key, std::size_t count, int left) {
    const nlohmann::json& list = window_report().data()[key];
    std::size_t done = 0;
    if (list.is_array())
      for (const auto& entry : list)
        if (entry.value("done", false)) ++done;
    if (done >= count) {
      window_report().data()["steps"].push_back(key);
      return step(i + 1);
    }
    if (left == 0) return stuck(i);
    QTimer::singleShot(100, &view_, [this, i, key, count, left] { wait_events(i, key, count, left - 1); });
  }

  void stuck(std::size_t i) {
    window_report().data()["steps_error"] = "step " + std::to_string(i) + " never completed";
    finish();
  }

  static constexpr int kMaxPolls = 1200;  // 100 ms apart

  void print() {
    const QString file = qEnvironmentVariable("QUILLARION_WINDOW_PRINT");
    if (file.isEmpty()) return finish();
    printer_.setOutputFormat(QPrinter::PdfFormat);
    printer_.setOutputFileName(file);
    QObject::connect(&view_, &QWebEngineView::printFinished, &view_, [this](bool ok) {
      window_report().data()["printed"] = ok;
      finish();
    }, Qt::SingleShotConnection);
    // The menu's own action, as a user would choose it. The pages are painted at the printer's resolution,
    // which takes a while on a loaded machine: the wait is bounded like a step's, and a print that never
    // ends is reported as such (the tear-down still waits for it before freeing the printer).
    for (QAction* menu : window_.menuBar()->actions())
      if (menu->menu())
        for (QAction* a : menu->menu()->actions())
          if (a->text() == QString::fromUtf8("Imprimer…")) {
            a->trigger();
            QTimer::singleShot(kMaxPolls * 100, &view_, [this] {
              if (window_report().data().contains("printed")) return;
              window_report().data()["printed"] = false;
              window_report().data()["print_error"] = "the print never ended";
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
      nlohmann::json memory = memory_snapshot();
      data["rss_kb"] = memory["rss_kb"];
      data["helpers_rss_kb"] = memory["helpers_rss_kb"];
      data["memory_at_end"] = std::move(memory);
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
  nlohmann::json steps_;
  bool started_ = false;
  bool finished_ = false;
};

}  // namespace

WindowReport::WindowReport() {
  if (const char* v = std::getenv("QUILLARION_WINDOW_REPORT"); v && *v) file_ = v;
  data_["dialogs"] = nlohmann::json::array();
}

void WindowReport::mark(const std::string& step) {
  if (enabled()) data_["timeline"][step] = milliseconds_now();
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
  // QUILLARION_WINDOW_ANSWERS: button texts, one a line, taken in place of the default where a box has one.
  QAbstractButton* chosen = nullptr;
  const QStringList wanted = qEnvironmentVariable("QUILLARION_WINDOW_ANSWERS").split('\n', Qt::SkipEmptyParts);
  for (QAbstractButton* b : box.buttons())
    if (!chosen && wanted.contains(b->text())) chosen = b;
  if (!chosen) chosen = static_cast<QAbstractButton*>(box.defaultButton());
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
  const bool accepted = !refuse_next_dialog;
  refuse_next_dialog = false;
  window_report().data()["dialogs"].push_back(
      {{"title", dialog.windowTitle().toStdString()}, {"answer", accepted ? "accepted" : "rejected"}});
  return accepted;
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
  window.resize(kWindowWidth, kWindowHeight);
  if (auto geometry = load_window_geometry(options.directory)) window.restoreGeometry(QByteArray::fromStdString(*geometry));
  fit_window(window);

  auto* view = new QWebEngineView(&window);
  // Off the record (no storage name): cookies, cache and site data stay in memory and end with the run.
  auto* profile = new QWebEngineProfile(&window);
  profile->setUrlRequestInterceptor(new HeaderInterceptor(origin, header, profile));
  // That in-memory HTTP cache grows, left to the engine, up to 50 MB of this process: pages without
  // Cache-Control are stored too. The static files (about 0.5 MB) and a few pages fit in the bound, and a
  // miss costs a request to the loopback server.
  profile->setHttpCacheMaximumSize(kHttpCacheBytes);

  // One printer for the whole run, so that the print dialog's choices carry over.
  QPrinter printer(QPrinter::HighResolution);
  PrintJobs print_jobs;
  std::vector<std::pair<QWebEngineView*, QWebEnginePage*>> popups;

  std::function<QWebEnginePage*()> open_popup = [&]() -> QWebEnginePage* {
    auto* popup_view = new QWebEngineView(static_cast<QWidget*>(nullptr));
    popup_view->setParent(&window, Qt::Window);
    auto* popup_page = new Page(profile, origin, options.pinned, nullptr, nullptr);
    popup_view->setPage(popup_page);
    popup_view->resize(1100, 850);
    // A pop-up's print request prints at once on the shared printer.
    QObject::connect(popup_page, &QWebEnginePage::printRequested, popup_view, [target = popup_view, &printer, &print_jobs] { print_jobs.print(target, &printer); });
    popups.emplace_back(popup_view, popup_page);
    if (window_report().enabled()) record_popup(popup_view, popup_page);
    popup_view->show();
    return popup_page;
  };
  auto* page = new Page(profile, origin, options.pinned, open_popup, nullptr);
  view->setPage(page);
  window.setCentralWidget(view);

  // Loading a page, and each answer a page fetches for itself (the accounting table, the planning), leaves
  // freed memory in glibc's arenas (the network, the compositor and each of the back end's workers has
  // one), which glibc keeps: handed back whenever the program goes quiet after work, from the first page
  // on (the start's own moments of quiet, while the web process starts, are left alone).
  std::unique_ptr<launcher::QuietTrimmer> trimmer;
  QObject::connect(page, &QWebEnginePage::loadFinished, &window, [&trimmer] {
    if (!trimmer) trimmer = std::make_unique<launcher::QuietTrimmer>([] { return sql::release_idle_memory(); });
  });

  QObject::connect(page, &QWebEnginePage::printRequested, &window, [&] { print_with_dialog(&window, view, &printer, print_jobs); });
  QObject::connect(profile, &QWebEngineProfile::downloadRequested, &window, [&window](QWebEngineDownloadRequest* download) {
    const QString proposed = QDir(QDir::homePath()).filePath(download->downloadFileName());
    QFileDialog dialog(&window, QString::fromUtf8("Enregistrer le document"), proposed);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    QString chosen;
    // With the report on, the dialog is accepted as proposed, as a user pressing "Enregistrer" does.
    if (answer(dialog))
      chosen = window_report().enabled() ? proposed
               : dialog.selectedFiles().isEmpty() ? QString()
                                                  : dialog.selectedFiles().first();
    if (chosen.isEmpty()) {
      download->cancel();
      if (window_report().enabled()) report_event("downloads", {{"path", proposed.toStdString()}, {"cancelled", true}});
      return;
    }
    const QFileInfo target(chosen);
    download->setDownloadDirectory(target.absolutePath());
    download->setDownloadFileName(target.fileName());
    download->accept();
    if (window_report().enabled()) record_download(download);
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
  QObject::connect(print, &QAction::triggered, &window, [&] { print_with_dialog(&window, view, &printer, print_jobs); });
  QAction* quit = menu->addAction("Quitter");
  quit->setShortcut(QKeySequence::Quit);
  QObject::connect(quit, &QAction::triggered, &window, &QMainWindow::close);

  std::unique_ptr<ReportRun> report;
  window_report().mark("window_built");
  if (window_report().enabled()) {
    report = std::make_unique<ReportRun>(window, *view, printer);
    report->start();
  }
  view->load(origin);
  window.show();
  if (options.splash) options.splash->close();
  const int code = app.exec();
  print_jobs.wait();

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
