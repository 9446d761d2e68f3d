/*
 * Runs a workstation that uses another computer's Quillarion. run_client() obtains a pairing,
 * stored or typed in pair_station(), passes it to connect_client() until the main workstation
 * answers, then opens the window with the pairing's device header and pinned fingerprint. Network
 * calls go through run_in_background() and report trouble by throwing NetworkError, which the
 * dialogs turn into a message and another attempt. When the start-up report is on, a failure ends
 * the run instead, as nobody is there to answer.
 */
#include "desktop/shell/client_station.hpp"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHostInfo>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWebEngineLoadingInfo>
#include <QWebEnginePage>
#include <QWebEngineView>

#include "desktop/client/client.hpp"
#include "desktop/network/protocol.hpp"
#include "desktop/shell/splash.hpp"
#include "desktop/shell/window.hpp"
#include "framework/log/logging.hpp"

namespace qn::desktop {

namespace {

using client::ClientSettings;
using network::NetworkError;

constexpr const char* kMainTitle = "Quillarion — poste principal";
constexpr const char* kPairTitle = "Quillarion — appairer ce poste";
constexpr const char* kPairFailedTitle = "Quillarion — appairage impossible";

void warn(QWidget* parent, const char* title, const QString& text) {
  QMessageBox box(QMessageBox::Warning, QString::fromUtf8(title), text, QMessageBox::Ok, parent);
  answer(box);
}

// With the start-up report on, the pairing dialog's texts come from the environment, as a person would
// type them.
QString typed_for_report(const char* name) {
  // The variables are read only while the report is on; in ordinary use the fields start empty
  // even if they are set.
  return window_report().enabled() ? qEnvironmentVariable(name) : QString();
}

// Keeps the part before the first dot, at most 60 characters: "accueil.cabinet.local" gives
// "accueil". It is a suggestion the user can edit in the pairing dialog.
QString computer_name() {
  QString name = QHostInfo::localHostName();
  const int dot = name.indexOf('.');
  if (dot >= 0) name = name.left(dot);
  return name.left(60);
}

// "Poste principal…": what this computer is paired with, and forgetting it.
void show_main_station(const std::filesystem::path& directory, const ClientSettings& settings, QMainWindow& window) {
  QMessageBox info(QMessageBox::Information, QString::fromUtf8(kMainTitle),
                   QString::fromUtf8("Cet ordinateur (« %1 ») utilise le poste principal %2.")
                       .arg(QString::fromStdString(settings.name), QString::fromStdString(settings.url)),
                   QMessageBox::NoButton, &window);
  info.setInformativeText(QString::fromUtf8("Empreinte du certificat épinglé :\n") +
                          QString::fromStdString(network::display_fingerprint(settings.fingerprint)));
  QPushButton* forget = info.addButton(QString::fromUtf8("Oublier ce poste principal…"), QMessageBox::DestructiveRole);
  QPushButton* close = info.addButton(QMessageBox::Close);
  // Enter falls on Close, and the question that follows defaults to No, so forgetting the pairing
  // takes two deliberate choices.
  info.setDefaultButton(close);
  if (answer(info) != forget) return;
  QMessageBox question(
      QMessageBox::Question, QString::fromUtf8(kMainTitle),
      QString::fromUtf8("Cet ordinateur ne se connectera plus au poste principal. Aucune donnée du cabinet n’est "
                        "supprimée. Révoquez aussi ce poste dans Paramètres → Réseau local du poste principal.\n\n"
                        "Continuer ?"),
      QMessageBox::Yes | QMessageBox::No, &window);
  question.setDefaultButton(QMessageBox::No);
  if (answer(question) != question.button(QMessageBox::Yes)) return;
  try {
    client::forget_client_settings(directory);
  } catch (const std::exception& e) {
    warn(&window, "Quillarion", QString::fromUtf8("Suppression de l’appairage impossible : ") + QString::fromStdString(e.what()));
    // The window stays open here, since the pairing could not be removed.
    return;
  }
  QMessageBox done(QMessageBox::Information, "Quillarion",
                   QString::fromUtf8("Appairage supprimé. Au prochain démarrage, choisissez le rôle de cet ordinateur."),
                   QMessageBox::Ok, &window);
  answer(done);
  // Only the stored pairing is gone: the open window was started with the old device header, so it
  // is closed and the next start begins without a pairing.
  window.close();
}

// A load of the main view that failed for want of a connection (not an HTTP status) on the main
// workstation's origin: the help box, with Retry loading the home page.
void offer_offline_help(QWebEngineView& view, const QUrl& origin) {
  // The view is the connection's context object, so the handler is disconnected when the view is
  // destroyed and its captured reference does not outlive it. origin is copied because the handler
  // runs long after this function has returned.
  QObject::connect(view.page(), &QWebEnginePage::loadingChanged, &view, [&view, origin](const QWebEngineLoadingInfo& info) {
    if (info.status() != QWebEngineLoadingInfo::LoadFailedStatus) return;
    // An HTTP error status means the server did answer, so it is not a lost connection. Failures
    // on another origin say nothing about the main workstation.
    if (info.errorDomain() == QWebEngineLoadingInfo::HttpStatusCodeDomain || !same_origin(info.url(), origin)) return;
    QMessageBox box(QMessageBox::Warning, QString::fromUtf8("Quillarion — poste principal injoignable"),
                    QString::fromUtf8("Le poste principal ne répond pas. Vérifiez que Quillarion y est ouvert et que les "
                                      "deux ordinateurs sont sur le même réseau."),
                    QMessageBox::Retry | QMessageBox::Close, &view);
    box.setDefaultButton(QMessageBox::Close);
    // A retry that fails emits the signal again, so the box returns until a load succeeds or the
    // user closes it.
    if (answer(box) == box.button(QMessageBox::Retry)) view.load(origin);
  });
}

}  // namespace

// A current pairing fills in the address and the name, but not the code, which has to be entered
// for each new pairing.
std::optional<ClientSettings> pair_station(const std::filesystem::path& directory, QWidget* parent,
                                           const std::optional<ClientSettings>& current) {
  QDialog dialog(parent);
  dialog.setWindowTitle(QString::fromUtf8(kPairTitle));
  dialog.setMinimumWidth(520);
  // The layout belongs to the dialog, and widgets added to it become the dialog's children. They
  // are freed with it, so none of the objects created with new here is deleted by hand.
  auto* layout = new QVBoxLayout(&dialog);
  auto* intro = new QLabel(QString::fromUtf8(
      "Sur le poste principal, ouvrez Paramètres → Réseau local, activez le partage puis générez un code "
      "d’appairage. Saisissez ici l’adresse et le code affichés."));
  intro->setWordWrap(true);
  layout->addWidget(intro);
  auto* form = new QFormLayout;
  auto* address = new QLineEdit(current ? QString::fromStdString(current->url) : typed_for_report("QUILLARION_PAIR_ADDRESS"));
  address->setPlaceholderText("192.168.1.20:47821");
  auto* code = new QLineEdit(typed_for_report("QUILLARION_PAIR_CODE"));
  code->setPlaceholderText("ABCD-EFGH-JKMN-PQRS");
  QString typed_name = typed_for_report("QUILLARION_PAIR_NAME");
  // The order of preference is the current pairing's name, then the one supplied for the report,
  // then the computer's own name.
  auto* name = new QLineEdit(current ? QString::fromStdString(current->name)
                                     : typed_name.isEmpty() ? computer_name() : typed_name);
  form->addRow(QString::fromUtf8("Adresse du poste principal"), address);
  form->addRow(QString::fromUtf8("Code d’appairage"), code);
  form->addRow(QString::fromUtf8("Nom de cet ordinateur"), name);
  layout->addLayout(form);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
  QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
  QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
  layout->addWidget(buttons);

  // The same dialog serves every attempt, so after a failure the user corrects the text already
  // typed.
  for (;;) {
    if (!answer(dialog)) return std::nullopt;
    // Blocks edits and a second OK while the pairing is in progress. Both the success path and the
    // NetworkError path enable the dialog again.
    dialog.setEnabled(false);
    // Copied out of the widgets first, because the background task must not touch widgets, which
    // belong to the interface thread.
    const std::string a = address->text().toStdString(), c = code->text().toStdString(), n = name->text().toStdString();
    try {
      ClientSettings paired = run_in_background([a, c, n] { return client::pair_with_server(a, c, n); });
      // Saved only after the main workstation has accepted the pairing, so a refused code leaves
      // the stored settings as they were.
      client::save_client_settings(directory, paired);
      dialog.setEnabled(true);
      return paired;
    } catch (const NetworkError& e) {
      dialog.setEnabled(true);
      warn(&dialog, kPairFailedTitle, QString::fromStdString(e.what()));
      // With the report on nobody types again: the failure ends the run.
      if (window_report().enabled()) return std::nullopt;
    }
  }
}

// settings is a private copy that pairing again can replace, and the loop then probes whatever it
// holds. The caller must use the returned value, not the one it passed in.
std::optional<ClientSettings> connect_client(const std::filesystem::path& directory, ClientSettings settings,
                                             QWidget* parent) {
  for (;;) {
    try {
      // A normal return is the success signal; a failure arrives as NetworkError.
      run_in_background([settings] { client::probe_server(settings); });
      return settings;
    } catch (const NetworkError& e) {
      QMessageBox box(QMessageBox::Warning, QString::fromUtf8(kMainTitle), QString::fromStdString(e.what()),
                      QMessageBox::NoButton, parent);
      QPushButton* retry = box.addButton(QString::fromUtf8("Réessayer"), QMessageBox::AcceptRole);
      QPushButton* change = box.addButton(QString::fromUtf8("Modifier l’adresse…"), QMessageBox::ActionRole);
      QPushButton* again = box.addButton(QString::fromUtf8("Appairer à nouveau…"), QMessageBox::ActionRole);
      QPushButton* quit = box.addButton(QString::fromUtf8("Quitter"), QMessageBox::RejectRole);
      box.setDefaultButton(retry);
      // Escape, or closing the box, counts as Quit and leads to the empty answer at the end of the
      // chain.
      box.setEscapeButton(quit);
      QAbstractButton* chosen = answer(box);
      // With the report on nobody answers: the failure ends the run rather than retrying for ever.
      if (window_report().enabled()) return std::nullopt;
      if (chosen == change) {
        QInputDialog input(parent);
        input.setWindowTitle(QString::fromUtf8(kMainTitle));
        input.setLabelText(QString::fromUtf8("Nouvelle adresse du poste principal :"));
        input.setTextValue(QString::fromStdString(settings.url));
        // Cancelling the address goes back to the top of the loop, which probes the unchanged
        // settings again.
        if (!answer(input)) continue;
        try {
          // The new address is kept apart in moved and saved only after it has answered. If it
          // fails, the warning is shown and the next round probes the previous address.
          const ClientSettings moved = settings.with_url(input.textValue().toStdString());
          run_in_background([moved] { client::probe_server(moved); });
          client::save_client_settings(directory, moved);
          return moved;
        } catch (const NetworkError& e2) {
          warn(parent, kMainTitle, QString::fromStdString(e2.what()));
        }
      } else if (chosen == again) {
        // A cancelled pairing leaves settings alone. A completed one is already saved by
        // pair_station(), and is still probed before being returned.
        if (auto paired = pair_station(directory, parent, settings)) settings = *paired;
      } else if (chosen != retry) {
        return std::nullopt;
      }
    }
  }
}

int run_client(QApplication& app, const std::filesystem::path& directory, const std::optional<ClientSettings>& stored) {
  StartupSplash splash(QString::fromUtf8("Connexion au poste principal…"));
  splash.show();
  // The application's event loop is not running yet, so pending events are handled here to let the
  // splash appear before the network work.
  QApplication::processEvents();

  std::optional<ClientSettings> settings = stored;
  if (!settings) {
    settings = pair_station(directory, &splash, std::nullopt);
    if (!settings) {
      splash.close();
      // Giving up is a choice of the user, not an error, hence exit code 0 here and after
      // connect_client().
      return 0;
    }
  }
  settings = connect_client(directory, *settings, &splash);
  if (!settings) {
    splash.close();
    return 0;
  }
  splash.set_message(QString::fromUtf8("Ouverture de l’interface…"));

  const ClientSettings chosen = *settings;
  const QUrl origin(QString::fromStdString(chosen.url));
  WindowOptions options;
  options.directory = directory;
  // The splash is a local lent by pointer; it stays valid because run_window() is called from this
  // same function.
  options.splash = &splash;
  options.title = QString::fromUtf8("Quillarion — poste secondaire (%1)").arg(QString::fromStdString(chosen.name));
  options.pinned = chosen.fingerprint;
  // Captures copies, so the menu keeps working on its own values. The reference to window inside
  // the nested handler is tied to that window's lifetime by the connection's context object.
  options.configure_menu = [directory, chosen, origin](QMainWindow& window, QWebEngineView& view, QMenu& menu) {
    QAction* main_station = menu.addAction(QString::fromUtf8("Poste principal…"));
    QObject::connect(main_station, &QAction::triggered, &window,
                     [directory, chosen, &window] { show_main_station(directory, chosen, window); });
    offer_offline_help(view, origin);
  };
  return run_window(app, origin, {network::DEVICE_HEADER, QByteArray::fromStdString(chosen.header())}, std::move(options));
}

}  // namespace qn::desktop
