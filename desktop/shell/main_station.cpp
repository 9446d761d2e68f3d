/*
 * Runs the workstation that holds the practice's data, from reading its settings to its shutdown.
 * run_main builds the Workstation, shows a splash while the back end, workers, server and network
 * start in that order, then hands run_window the station's address, its token and two callbacks.
 * Those callbacks lead back here: choose_editor from a menu entry, confirm_close when the window
 * is asked to close. Messages go through answer(), so with the window report on they are recorded
 * and answered without waiting for a person.
 */
#include "desktop/shell/main_station.hpp"

#include <iostream>
#include <memory>

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QFileDialog>
#include <QMainWindow>
#include <QMenu>
#include <QMessageBox>
#include <QWebEngineView>

#include "app/app.hpp"
#include "desktop/network/controller.hpp"
#include "desktop/network/registry.hpp"
#include "desktop/office/launcher.hpp"
#include "desktop/runtime.hpp"
#include "desktop/shell/splash.hpp"
#include "desktop/shell/window.hpp"
#include "desktop/workstation.hpp"
#include "framework/log/logging.hpp"

namespace qn::desktop {

namespace {

constexpr const char* kSettingsTitle = "Quillarion — configuration locale";
constexpr const char* kStartFailedTitle = "Quillarion — démarrage impossible";

void message_box(QMessageBox::Icon icon, const char* title, const QString& text, QWidget* parent = nullptr) {
  QMessageBox box(icon, QString::fromUtf8(title), text, QMessageBox::Ok, parent);
  answer(box);
}

// "Choisir ONLYOFFICE…": the chosen program checked as the office routes would find it, kept in
// settings.json and used by the routes from the next request.
void choose_editor(Workstation& station, QMainWindow& window) {
#if defined(__APPLE__)
  const QString chosen = QFileDialog::getExistingDirectory(&window, "Choisir ONLYOFFICE.app", "/Applications");
#else
  QFileDialog dialog(&window, QString::fromUtf8("Choisir l’exécutable ONLYOFFICE Desktop Editors"));
  dialog.setFileMode(QFileDialog::ExistingFile);
  // An accepted dialog can still hold no selection, for instance when answer() accepts it without
  // running it. The result is then an empty string, which ends the method like a cancel.
  const QString chosen = answer(dialog) && !dialog.selectedFiles().isEmpty() ? dialog.selectedFiles().first() : QString();
#endif
  if (chosen.isEmpty()) return;
  try {
    // The choice is checked, then saved, then given to the running app. If find_editor throws, the
    // saved path and the one in use both stay as they were, and the user sees the reason.
    const std::string editor = office::find_editor(chosen.toStdString()).string();
    save_onlyoffice_path(station.directory(), editor);
    office::set_editor_path(*station.app(), editor);
  } catch (const std::exception& e) {
    message_box(QMessageBox::Warning, "ONLYOFFICE", QString::fromStdString(e.what()), &window);
    return;
  }
  message_box(QMessageBox::Information, "ONLYOFFICE", QString::fromUtf8("ONLYOFFICE est configuré pour cet ordinateur."),
              &window);
}

// True lets the window close. Without a network controller, close_confirmation gets a null config
// and false; when it has no question to ask, the window closes at once.
bool confirm_close(Workstation& station, QMainWindow& window) {
  network::NetworkController* controller = station.network();
  const auto question =
      close_confirmation(controller ? &controller->config() : nullptr, controller && controller->running());
  if (!question) return true;
  QMessageBox box(QMessageBox::Question, QString::fromUtf8("Quillarion — postes secondaires"),
                  QString::fromStdString(*question), QMessageBox::Yes | QMessageBox::No, &window);
  // Pressing Enter therefore keeps the window open. With the report on, answer() also takes this
  // default unless QUILLARION_WINDOW_ANSWERS lists the text of the Yes button.
  box.setDefaultButton(QMessageBox::No);
  return answer(box) == box.button(QMessageBox::Yes);
}

}  // namespace

int run_main(QApplication& app, const std::filesystem::path& directory) {
  std::unique_ptr<Workstation> station;
  try {
    // In a try of its own: when the constructor throws there is no station to shut down, so the
    // run ends with 1 before the splash exists. The lock is the one run_shell took and keeps until
    // this run returns.
    station = std::make_unique<Workstation>(directory, Workstation::LockHeld{});
  } catch (const std::exception& e) {
    QN_LOG_ERROR("{}", e.what());
    message_box(QMessageBox::Critical, kSettingsTitle, QString::fromStdString(e.what()));
    return 1;
  }

  window_report().mark("settings_read");
  StartupSplash splash(QString::fromUtf8("Préparation de la base du cabinet…"));
  splash.on_first_paint([&splash] {
    auto& report = window_report();
    if (!report.enabled()) return;
    report.data()["splash_painted_at_ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(
                                                std::chrono::system_clock::now().time_since_epoch())
                                                .count();
    // For a report file r.json the picture goes to r.json.splash.png; an empty string in the
    // report means that saving it failed.
    const std::string png = report.file() + ".splash.png";
    report.data()["splash_screenshot"] = splash.grab().save(QString::fromStdString(png)) ? png : "";
    report.data()["splash_logo"] = splash.logo()->pixmap().isNull() ? "text" : "image";
  });
  splash.show();
  QApplication::processEvents();

  int code = 1;
  try {
    // The environment is written here, before any other thread runs: the web engine reads it on threads
    // of its own, and a write under a reader crashed the window at start now and then.
    station->configure_environment();
    run_in_background([&station] { station->build_backend(); });
    window_report().mark("backend_built");
    station->start_expenses();
    station->start_task_rules();
    station->start_email_reminders();
    station->serve();
    window_report().mark("server_started");
    if (const auto warning = station->start_network()) {
      QMessageBox box(QMessageBox::Warning, QString::fromUtf8("Quillarion — réseau local"),
                      QString::fromStdString(*warning + "\n\n" + kNetworkNoSharing), QMessageBox::Ok, &splash);
      answer(box);
    }
    window_report().mark("network_started");
    splash.set_message(QString::fromUtf8("Ouverture de l’interface…"));

    WindowOptions options;
    options.directory = directory;
    options.splash = &splash;
    options.configure_menu = [&station](QMainWindow& window, QWebEngineView& view, QMenu& menu) {
      QAction* editor = menu.addAction(QString::fromUtf8("Choisir ONLYOFFICE…"));
      QObject::connect(editor, &QAction::triggered, &window, [&station, &window] { choose_editor(*station, window); });
      if (station->network()) {
        QAction* lan = menu.addAction(QString::fromUtf8("Réseau local…"));
        // Same origin as the window's own address, so the page stays in the view and its requests
        // carry the token header.
        const QUrl page(QString::fromStdString(station->url() + "/desktop/reseau/"));
        QObject::connect(lan, &QAction::triggered, &view, [&view, page] { view.load(page); });
      }
    };
    options.confirm_close = [&station](QMainWindow& window) { return confirm_close(*station, window); };
    code = run_window(app, QUrl(QString::fromStdString(station->url())),
                      {kTokenHeader, QByteArray::fromStdString(station->token())}, std::move(options));
  } catch (const std::exception& e) {
    splash.close();
    std::cerr << "quillarion-desktop: " << e.what() << std::endl;
    QN_LOG_ERROR("{}", e.what());
    window_report().failure(e.what());
    message_box(QMessageBox::Critical, kStartFailedTitle, QString::fromStdString(e.what()));
    code = 1;
  }
  // Reached after a normal close and after a caught failure alike. On a normal close run_window
  // has already deleted its views and profile, so no page is still using the server.
  station->shutdown();
  return code;
}

}  // namespace qn::desktop
