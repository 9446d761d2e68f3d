// The desktop program's entry point: the application, the data folder, the single-instance lock, the
// computer's role (asked at the first start), then the main or the secondary workstation.
#include "desktop/shell/shell.hpp"

#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <memory>
#include <string_view>

#include <QAbstractButton>
#include <QApplication>
#include <QFileInfo>
#include <QIcon>
#include <QLibraryInfo>
#include <QMessageBox>
#include <QPushButton>

#include "desktop/client/client.hpp"
#include "desktop/migrations.hpp"
#include "desktop/runtime.hpp"
#include "desktop/shell/client_station.hpp"
#include "desktop/shell/main_station.hpp"
#include "desktop/shell/window.hpp"
#include "desktop/workstation.hpp"
#include "framework/log/logging.hpp"

namespace qn::desktop {

namespace {

constexpr const char* kSettingsTitle = "Quillarion — configuration locale";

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

// The window draws in software: Qt Quick's software renderer, no OpenGL context, and Chromium without its
// GPU service. Pages of forms, tables and charts need no GPU, and the GL path loaded the OpenGL driver into
// this process (with a software driver, llvmpipe and LLVM: about 115 MB more resident memory, 302 against
// 188 MB after the first page under a virtual display). QT_QUICK_BACKEND set to another value beforehand
// (for instance "rhi") keeps the GPU path.
void draw_in_software() {
  if (!std::getenv("QT_QUICK_BACKEND")) ::setenv("QT_QUICK_BACKEND", "software", 1);
  if (std::string_view(std::getenv("QT_QUICK_BACKEND")) != "software") return;
  ::setenv("QT_XCB_GL_INTEGRATION", "none", 0);
  std::string flags = std::getenv("QTWEBENGINE_CHROMIUM_FLAGS") ? std::getenv("QTWEBENGINE_CHROMIUM_FLAGS") : "";
  if (flags.find("--disable-gpu") == std::string::npos) {
    flags += flags.empty() ? "--disable-gpu" : " --disable-gpu";
    ::setenv("QTWEBENGINE_CHROMIUM_FLAGS", flags.c_str(), 1);
  }
}

void box(QMessageBox::Icon icon, const char* title, const std::string& text) {
  if (icon == QMessageBox::Critical) std::cerr << "quillarion-desktop: " << text << std::endl;
  QMessageBox b(icon, QString::fromUtf8(title), QString::fromStdString(text), QMessageBox::Ok);
  answer(b);
}

enum class StationRole { main, client, quit };

StationRole ask_station_role() {
  QMessageBox b(QMessageBox::Question, QString::fromUtf8("Quillarion — premier démarrage"),
                QString::fromUtf8("Comment cet ordinateur sera-t-il utilisé ?"));
  b.setInformativeText(QString::fromUtf8(
      "Poste principal : les données du cabinet sont enregistrées sur cet ordinateur. C’est aussi le choix d’un "
      "cabinet équipé d’un seul poste.\n\nPoste secondaire : cet ordinateur utilise Quillarion depuis le poste "
      "principal du cabinet, sur le réseau local. Aucune donnée du cabinet n’y est enregistrée."));
  QPushButton* main_station = b.addButton(QString::fromUtf8("Poste principal"), QMessageBox::AcceptRole);
  QPushButton* client = b.addButton(QString::fromUtf8("Poste secondaire…"), QMessageBox::ActionRole);
  QPushButton* quit = b.addButton(QString::fromUtf8("Quitter"), QMessageBox::RejectRole);
  b.setDefaultButton(main_station);
  b.setEscapeButton(quit);
  QAbstractButton* chosen = answer(b);
  if (chosen == main_station) return StationRole::main;
  if (chosen == client) return StationRole::client;
  return StationRole::quit;
}

// The secondary workstation: its stored pairing read first (a file that is not a pairing stops the start
// with its message, and is left for the user to remove), or the pairing dialog on the first start.
int start_client(QApplication& app, const std::filesystem::path& directory, bool paired) {
  std::optional<client::ClientSettings> settings;
  if (paired) {
    try {
      settings = client::load_client_settings(directory);
    } catch (const std::exception& e) {
      box(QMessageBox::Critical, kSettingsTitle, e.what());
      return 1;
    }
  }
  return run_client(app, directory, settings);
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
  draw_in_software();
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  QApplication app(argc, argv);
  QApplication::setApplicationName("Quillarion Prototype");
  QApplication::setWindowIcon(QIcon(QString::fromStdString(app_icon().string())));

  const std::filesystem::path directory = data_directory();
  try {
    create_data_directory(directory);
  } catch (const std::exception& e) {
    box(QMessageBox::Critical, kSettingsTitle, e.what());
    return 1;
  }

  std::unique_ptr<DatabaseLock> lock;
  try {
    lock = take_instance_lock(directory);
  } catch (const DesktopError& e) {
    box(QMessageBox::Information, "Quillarion", e.what());
    return 0;
  } catch (const std::exception& e) {
    box(QMessageBox::Critical, kSettingsTitle, e.what());
    return 1;
  }

  std::error_code ec;
  const bool paired = std::filesystem::exists(directory / kClientFile, ec);
  if (!paired && is_first_start(directory)) {
    switch (ask_station_role()) {
      case StationRole::quit:
        return 0;
      case StationRole::client:
        return start_client(app, directory, false);
      case StationRole::main:
        break;
    }
  }
  // The lock is released when `lock` goes, after either run.
  return paired ? start_client(app, directory, true) : run_main(app, directory);
}

}  // namespace qn::desktop
