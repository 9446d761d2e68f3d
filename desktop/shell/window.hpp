// The web-view window both workstation roles use, and what the shell shares around it: the background
// call that keeps the interface live, the message boxes (answered by the start-up report when one is asked
// for), and that report.
#pragma once

#include <exception>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>

#include <QByteArray>
#include <QEventLoop>
#include <QString>
#include <QMetaObject>
#include <QTimer>
#include <QUrl>

#include <nlohmann/json.hpp>

class QAbstractButton;
class QApplication;
class QDialog;
class QMainWindow;
class QMenu;
class QMessageBox;
class QWebEngineView;

namespace qn::desktop {

class StartupSplash;

// The header every request to the origin carries, and no other request.
struct HeaderPair {
  QByteArray name;
  QByteArray value;
};

struct WindowOptions {
  std::filesystem::path directory;
  StartupSplash* splash = nullptr;  // closed once the window shows
  QString title = QString::fromUtf8("Quillarion — Prototype local");
  std::optional<std::string> pinned;  // the certificate fingerprint a secondary workstation trusts
  // The role's own entries, at the top of the menu.
  std::function<void(QMainWindow&, QWebEngineView&, QMenu&)> configure_menu;
  // Asked before the window closes; false keeps it open.
  std::function<bool(QMainWindow&)> confirm_close;
};

// Scheme, host and port (the scheme's own port when none is written) all equal.
bool same_origin(const QUrl& url, const QUrl& origin);

// Shows the window on the origin and runs the event loop until the window has closed; answers the loop's
// exit code.
int run_window(QApplication& app, const QUrl& origin, const HeaderPair& header, WindowOptions options);

// QUILLARION_WINDOW_REPORT names a file where the program writes, in place of a person looking at it,
// what it showed: each message box (answered with its default button, or the button QUILLARION_WINDOW_ANSWERS
// names), the print dialog accepted, a
// download saved under the proposed name), when the splash was first painted, the first page (address,
// title, heading, form fields, screenshots), the addresses handed to the system, the pop-ups and the
// downloads, the resident memory of the program and of the web engine's helpers; then the window closes
// itself. QUILLARION_WINDOW_PROBE: an address the page fetches before the report; QUILLARION_WINDOW_STEPS:
// what to do in the page next (see window.cpp); QUILLARION_WINDOW_PRINT: a PDF file the page is printed to
// through the menu's print action. Tests and benches use it.
class WindowReport {
 public:
  WindowReport();
  bool enabled() const { return !file_.empty(); }
  nlohmann::json& data() { return data_; }
  const std::string& file() const { return file_; }
  void write() const;
  void failure(const std::string& message);
  // With the report on, the time (milliseconds since the epoch) the start reached `step`, under "timeline".
  void mark(const std::string& step);

 private:
  std::string file_;
  nlohmann::json data_ = nlohmann::json::object();
};
WindowReport& window_report();

// The message box's answer: the button clicked, or with the report on, its default button (recorded).
QAbstractButton* answer(QMessageBox& box);
// A dialog run to its end (accepted: true); with the report on, accepted at once.
bool answer(QDialog& dialog);

// Runs `call` on a worker thread of its own while this (GUI) thread turns a nested event loop, which the
// worker ends as soon as the call is done; answers the call's result or throws its error here.
template <class F>
std::invoke_result_t<F> run_in_background(F&& call) {
  using Result = std::invoke_result_t<F>;
  std::packaged_task<Result()> task(std::forward<F>(call));
  std::future<Result> result = task.get_future();
  QEventLoop loop;
  // The quit is queued to this thread: posted before the loop turns, it ends the loop at its first turn.
  std::thread worker([&task, &loop] {
    task();
    QMetaObject::invokeMethod(&loop, [&loop] { loop.quit(); }, Qt::QueuedConnection);
  });
  loop.exec();
  worker.join();
  return result.get();
}

}  // namespace qn::desktop
