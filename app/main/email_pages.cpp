// The practice's e-mail pages of the `main` group: the SMTP and notification settings with the custom
// templates (and the signed-in practitioner's secure-messaging form), the test mail, the diagnostic and
// the history of sent mails. Administrators and practitioners only, each on their own practice.
#include <chrono>
#include <ctime>
#include <exception>
#include <string>

#include <nlohmann/json.hpp>

#include "app/auth_user.hpp"
#include "app/main/email_model_texts.hpp"
#include "app/main/group.hpp"
#include "app/models/email.hpp"
#include "app/models/mssante.hpp"
#include "app/models/roles.hpp"
#include "app/models/cabinet.hpp"
#include "app/models/user.hpp"
#include "app/services/audit_service.hpp"
#include "app/services/data_sharing_service.hpp"
#include "app/services/mail/email_service.hpp"
#include "app/main/email_settings_service.hpp"
#include "app/utils/access.hpp"
#include "app/utils/dates.hpp"
#include "app/utils/format.hpp"
#include "app/utils/superadmin_home.hpp"
#include "app/web/submit.hpp"
#include "framework/crypto/settings_cipher.hpp"
#include "framework/forms/binding.hpp"
#include "framework/forms/web.hpp"
#include "framework/http/request.hpp"
#include "framework/log/logging.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/errors.hpp"
#include "framework/sql/model.hpp"
#include "framework/sql/schema.hpp"
#include "framework/template/value.hpp"

namespace qn::main {

namespace {

using forms::FieldKind;
using http::Response;
using Json = nlohmann::ordered_json;
namespace email_settings = main::email_settings;

// Shared by the six template fields through the loop in parametres_email_json.
constexpr const char* kTemplatePlaceholder = "Laissez vide pour utiliser le template par défaut";
// These names must match the ones added in parametres_email_form. The loop over them indexes JSON
// with operator[], which creates a missing key, so a misspelt name would add a stray entry instead
// of failing.
constexpr const char* kTemplateFields[] = {"template_rappel_rdv",       "template_rappel_paiement",
                                           "template_envoi_bilan",      "template_confirmation_rdv",
                                           "template_modification_rdv", "template_annulation_rdv"};

// The form framework keeps values and errors; what the page draws (classes, placeholders, rows) is added
// to the field's JSON here.
struct FieldLook {
  // The field's key in the JSON that the form gives.
  const char* name;
  // Written on each listed field, so it has no default and must not be null.
  const char* css;
  // Null leaves the field's JSON without a "placeholder" set from here.
  const char* placeholder = nullptr;
  // Zero sets no "rows"; only text areas need it.
  int rows = 0;
};

// Works on a JSON copy of the form, so the form itself keeps just its values and errors and can be
// drawn again. Fields that are not listed keep their JSON as it came.
Json with_looks(const forms::Form& form, std::initializer_list<FieldLook> looks) {
  Json out = form.to_json();
  for (const auto& look : looks) {
    // A name unknown to the form would be created here as a new object holding only its look, so
    // each entry has to repeat a name given to add().
    auto& f = out[look.name];
    f["class"] = look.css;
    if (look.placeholder) f["placeholder"] = look.placeholder;
    if (look.rows) f["rows"] = look.rows;
  }
  return out;
}

// Builds the rule and its message from the same two bounds, so they cannot drift apart: between(1,
// 168) refuses with "La valeur doit être comprise entre 1 et 168."
forms::Rule between(int lo, int hi) {
  return forms::number_range(lo, hi, "La valeur doit être comprise entre " + std::to_string(lo) + " et " +
                                         std::to_string(hi) + ".");
}

// The settings' fields bound to what the save takes. The password is never shown: a new form and the
// stored row both show it empty.
const forms::Binding<email_settings::SettingsUpdate>& parametres_email_binding() {
  using U = email_settings::SettingsUpdate;
  // Built once, on the first call, and then shared read-only by all requests; the language makes
  // this first initialisation thread-safe.
  static const auto binding = [] {
    // One table serves both directions: fill() puts an update's members into the form and read()
    // takes them back. Each name has to be a field of parametres_email_form, and a new setting
    // needs an entry here as well as there.
    forms::Binding<U> b;
    b.text("mail_server", &U::mail_server)
        .number("mail_port", &U::mail_port)
        .text("mail_username", &U::mail_username)
        .text("mail_password", &U::mail_password)
        .flag("mail_use_tls", &U::mail_use_tls)
        .flag("mail_use_ssl", &U::mail_use_ssl)
        .text("mail_default_sender", &U::mail_default_sender)
        .flag("rappel_rdv_actif", &U::rappel_rdv_actif)
        .number("rappel_rdv_heures_avant", &U::rappel_rdv_heures_avant)
        .flag("rappel_paiement_actif", &U::rappel_paiement_actif)
        .number("rappel_paiement_jours_retard", &U::rappel_paiement_jours_retard)
        .flag("confirmation_rdv_actif", &U::confirmation_rdv_actif)
        .flag("modification_rdv_actif", &U::modification_rdv_actif)
        .flag("annulation_rdv_actif", &U::annulation_rdv_actif)
        .text("template_rappel_rdv", &U::template_rappel_rdv)
        .text("template_rappel_paiement", &U::template_rappel_paiement)
        .text("template_envoi_bilan", &U::template_envoi_bilan)
        .text("template_confirmation_rdv", &U::template_confirmation_rdv)
        .text("template_modification_rdv", &U::template_modification_rdv)
        .text("template_annulation_rdv", &U::template_annulation_rdv);
    return b;
  }();
  return binding;
}

// Builds a fresh form for each request. The steps at the end depend on their order: the password's
// length limit is cleared after bind() has tied the fields to the table's columns, and the
// defaults go in last, once the fields exist.
forms::Form parametres_email_form() {
  forms::Form f;
  // The password is optional because a blank one means keeping the current one, as its placeholder
  // tells the user. The reminder delays stay required even when their checkbox is off, so the save
  // gets a number in every case: 1 to 168 hours (one week) for appointments, 1 to 365 days for
  // payments.
  f.add("mail_server", "Serveur SMTP", FieldKind::text, {forms::required()})
      .add("mail_port", "Port SMTP", FieldKind::integer, {forms::required(), between(1, 65535)})
      .add("mail_username", "Nom d'utilisateur", FieldKind::text, {forms::required(), forms::email()})
      .add("mail_password", "Mot de passe", FieldKind::password, {forms::optional()})
      .add("mail_use_tls", "Utiliser TLS", FieldKind::checkbox)
      .add("mail_use_ssl", "Utiliser SSL", FieldKind::checkbox)
      .add("mail_default_sender", "Expéditeur par défaut", FieldKind::text, {forms::optional()})
      .add("rappel_rdv_actif", "Activer les rappels de RDV", FieldKind::checkbox)
      .add("rappel_rdv_heures_avant", "Heures avant RDV pour rappel", FieldKind::integer,
           {forms::required(), between(1, 168)})
      .add("rappel_paiement_actif", "Activer les rappels de paiement", FieldKind::checkbox)
      .add("rappel_paiement_jours_retard", "Jours de retard avant rappel", FieldKind::integer,
           {forms::required(), between(1, 365)})
      .add("confirmation_rdv_actif", "Activer la confirmation automatique de RDV", FieldKind::checkbox)
      .add("modification_rdv_actif", "Activer la notification de modification de RDV", FieldKind::checkbox)
      .add("annulation_rdv_actif", "Activer la notification d'annulation de RDV", FieldKind::checkbox)
      .add("template_rappel_rdv", "Template rappel RDV (HTML)", FieldKind::textarea, {forms::optional()})
      .add("template_rappel_paiement", "Template rappel paiement (HTML)", FieldKind::textarea, {forms::optional()})
      .add("template_envoi_bilan", "Template envoi bilan (HTML)", FieldKind::textarea, {forms::optional()})
      .add("template_confirmation_rdv", "Template confirmation RDV (HTML)", FieldKind::textarea, {forms::optional()})
      .add("template_modification_rdv", "Template modification RDV (HTML)", FieldKind::textarea,
           {forms::optional()})
      .add("template_annulation_rdv", "Template annulation RDV (HTML)", FieldKind::textarea, {forms::optional()})
      .add("test_config", "Tester la configuration", FieldKind::submit)
      .add("save_config", "Enregistrer la configuration", FieldKind::submit)
      .bind(models::ParametresEmail::fields().table());
  // Stored encrypted: the column's size bounds the cipher text, not what is typed.
  f.field("mail_password").max_length = 0;
  // A practice without settings yet sees the save's defaults (port 587, the reminders on).
  parametres_email_binding().fill(f, email_settings::SettingsUpdate{});
  return f;
}

// Turns the form into what the template draws: the looks of the ordinary fields first, then those
// of the six template fields, and last the blanking of the password, which has to follow to_json()
// because that may carry what was typed.
Json parametres_email_json(const forms::Form& form) {
  constexpr const char* kControl = "form-control";
  constexpr const char* kCheck = "form-check-input";
  // Entries with two values leave the placeholder null and the rows at zero, so these keys are not
  // set for them. The template fields are absent here because the loop below gives them all the
  // same look.
  Json out = with_looks(form, {{"mail_server", kControl, "smtp.exemple.fr"},
                               {"mail_port", kControl},
                               {"mail_username", kControl, "cabinet@exemple.fr"},
                               {"mail_password", kControl, "Laissez vide pour conserver le mot de passe actuel"},
                               {"mail_use_tls", kCheck},
                               {"mail_use_ssl", kCheck},
                               {"mail_default_sender", kControl, "Dr Marie Dupont <cabinet@exemple.fr>"},
                               {"rappel_rdv_actif", kCheck},
                               {"rappel_rdv_heures_avant", kControl},
                               {"rappel_paiement_actif", kCheck},
                               {"rappel_paiement_jours_retard", kControl},
                               {"confirmation_rdv_actif", kCheck},
                               {"modification_rdv_actif", kCheck},
                               {"annulation_rdv_actif", kCheck},
                               {"test_config", "btn btn-info me-2"},
                               {"save_config", "btn btn-primary"}});
  // Indexes the result directly instead of going through with_looks, since class, placeholder and
  // height are the same for all six.
  for (const char* name : kTemplateFields) {
    out[name]["class"] = kControl;
    out[name]["placeholder"] = kTemplatePlaceholder;
    out[name]["rows"] = 8;
  }
  out["mail_password"]["value"] = "";  // never sent back to the browser, not even as typed
  return out;
}

// The stored row as the form shows it (its password never).
void fill_parametres_email(forms::Form& form, const models::ParametresEmail& p) {
  // The initialisers name the members in their declaration order, as C++ requires, and
  // mail_password is left out so that it keeps its default. A row without a port shows 587. A
  // setting forgotten here would show its default instead of the stored value, and the next save
  // would post that default back.
  parametres_email_binding().fill(form, {.mail_server = p.mail_server,
                                         .mail_port = p.mail_port.value_or(587),
                                         .mail_username = p.mail_username,
                                         .mail_use_tls = p.mail_use_tls,
                                         .mail_use_ssl = p.mail_use_ssl,
                                         .mail_default_sender = p.mail_default_sender,
                                         .rappel_rdv_actif = p.rappel_rdv_actif,
                                         .rappel_rdv_heures_avant = p.rappel_rdv_heures_avant,
                                         .rappel_paiement_actif = p.rappel_paiement_actif,
                                         .rappel_paiement_jours_retard = p.rappel_paiement_jours_retard,
                                         .confirmation_rdv_actif = p.confirmation_rdv_actif,
                                         .modification_rdv_actif = p.modification_rdv_actif,
                                         .annulation_rdv_actif = p.annulation_rdv_actif,
                                         .template_rappel_rdv = p.template_rappel_rdv,
                                         .template_rappel_paiement = p.template_rappel_paiement,
                                         .template_envoi_bilan = p.template_envoi_bilan,
                                         .template_confirmation_rdv = p.template_confirmation_rdv,
                                         .template_modification_rdv = p.template_modification_rdv,
                                         .template_annulation_rdv = p.template_annulation_rdv});
}

// The database's own words stay in the log.
std::string email_error_text(const std::exception& e) {
  // The cast on a pointer gives null instead of throwing when the type differs, and it also
  // matches classes derived from DatabaseError. Any other exception is shown with its own text, so
  // what() of such errors can reach the page.
  if (dynamic_cast<const sql::DatabaseError*>(&e)) return "erreur de la base de données";
  return e.what();
}

// Used by the settings page's connection test and by the diagnostic, so that both reach the mail
// server under the same certificate and host rules from the application's dependencies.
models::MailTransport email_transport(const MainPage& page) {
  return {.extra_ca_file = page.deps.mail_extra_ca_file, .allow_private_hosts = page.deps.mail_allow_private_hosts};
}

// The posted values tried on the stored row in memory; nothing is written.
void try_connection(MainPage& page, const email_settings::SettingsUpdate& update) {
  // Takes the stored row as the base because the posted values cover only part of what the test
  // needs: a password left blank, for example, is not in the update.
  auto row = models::ParametresEmail::get_parametres(page.db(), page.cabinet_id());
  // Has to come before the log line and the test, which both read the row as changed by the posted
  // values.
  email_settings::apply_connection(row, update, *page.deps.settings_cipher);
  // Logs the effective port, because the row's own port may be unset, and leaves the password out.
  QN_LOG_INFO("Test SMTP demandé: serveur={} port={} utilisateur={} tls={} ssl={} expéditeur={}", row.mail_server,
              row.effective_port(), row.mail_username, row.mail_use_tls, row.mail_use_ssl, row.mail_default_sender);
  // No connection is held while the mail server answers (or lets the test wait for its time limit).
  page.connections().release();
  // Needs only the row in memory and the cipher, which is why the connections could be given back
  // beforehand. The outcome comes back as a flag and a message, and the flag picks the style of
  // the notice.
  const auto [ok, message] = row.test_smtp_connection(*page.deps.settings_cipher, email_transport(page));
  page.flash(" " + message, ok ? "success" : "error");
}

// The page as it stands: the stored settings, and the form filled from them on a GET or as posted.
Response show_parametres_email(MainPage& page, forms::Form& form) {
  // Reads the stored row again on every drawing. After a connection test the connections have been
  // released, so the session is asked of the page here and not carried over from before.
  const auto params = models::ParametresEmail::get_parametres(page.db(), page.cabinet_id());
  // Filling the form after a post would overwrite what the user typed. The "params" and
  // "smtp_complete" values still describe the stored row: testing a full configuration that was
  // not saved does not make smtp_complete true.
  if (!forms::is_submitted(page.req)) fill_parametres_email(form, params);
  // Looked up by user, whereas the mail settings above belong to the practice: two practitioners
  // of one practice see the same SMTP form but each their own messaging account.
  const auto account = models::MSSanteSettings::get_for_user(page.db(), page.user().id);
  Json mssante = account.to_dict(sql::utc_now());
  // An absent identifier is written as an explicit null, so the template finds the key in both
  // cases.
  mssante["psc_client_id"] = account.psc_client_id ? Json(*account.psc_client_id) : Json(nullptr);
  mssante["has_psc_credentials"] = account.has_psc_credentials();
  // The two model texts are offered beside the form and are not put into its fields, so saving
  // without copying them stores nothing of them.
  return page.render("main/parametres_email.html",
                     {{"title", "Configuration Email"},
                      {"form", parametres_email_json(form)},
                      {"params", params.to_dict()},
                      {"smtp_complete", params.has_smtp_config()},
                      {"mssante_settings", std::move(mssante)},
                      {"default_template_confirmation", model_template_confirmation()},
                      {"default_template_annulation", model_template_annulation()}});
}

// A failure is shown after "Erreur: " with what failed (never the database's own words); a refusal keeps
// its text.
std::string email_failure_text(const std::exception& e) {
  // An empty answer means that there is no wording to put in place of the exception's own. This
  // test has to come before the prefix is added, or a refusal would be announced as an error.
  if (dynamic_cast<const http::UserError*>(&e)) return {};
  return "Erreur: " + email_error_text(e);
}

// Saves the settings, or tries the posted connection without saving. A refusal goes back to the page with
// its text; a failure shows the form as typed.
Response parametres_email(MainPage& page) {
  // The form is local and the lambdas below hold it and the page by reference, so they may only be
  // called before this function returns.
  auto form = parametres_email_form();
  // Serves both as the page drawn by web::submit and as the answer after a connection test, where
  // it shows the same form object and so the values just tried.
  const auto show = [&] { return show_parametres_email(page, form); };
  return web::submit(
      page, form, show,
      [&] {
        // Both buttons work from this same update, so what is tested is what a save of the same
        // post would take.
        const auto update = parametres_email_binding().read(form);
        // A browser sends the name of the pressed button only, so its presence tells a test from a
        // save. A post that carries neither button's name is saved.
        if (page.req.form().find("test_config")) {
          try_connection(page, update);
          return show();
        }
        // Unlike the test, the save leaves through page.back: the values are stored by then, so
        // nothing typed would be lost by filling the page from the row again.
        email_settings::save(page.db(), *page.deps.settings_cipher, update, page.actor());
        return page.back("Configuration email sauvegardée avec succès.", "success", "main.parametres_email");
      },
      {.word = email_failure_text, .not_found_refused = true, .refused = [&] { return page.redirect("main.parametres_email"); }});
}

// All three inputs are required. Subject and message start with a text, so with the recipient
// filled in by test_email the form can be sent at once.
forms::Form test_email_form() {
  forms::Form f;
  f.add("destinataire", "Email de test", FieldKind::text, {forms::required(), forms::email()})
      .add("sujet", "Sujet", FieldKind::text, {forms::required()})
      .add("message", "Message", FieldKind::textarea, {forms::required()})
      .add("envoyer", "Envoyer l'email de test", FieldKind::submit);
  f.fill("sujet", "Test SMTP Quillarion");
  f.fill("message", "Ceci est un email de test pour vérifier la configuration SMTP.");
  return f;
}

// The practice's clock: the mail tells the reader when the practice sent it.
std::string test_email_sent_at() {
  // The clock is read once and both parts are formatted from that reading, so a mail sent around
  // midnight cannot pair one day's date with the other day's time.
  const auto local = utils::local_reading(std::chrono::system_clock::now());
  return utils::french_date(local) + " à " + utils::hour_minute(local);
}

// Subject, message and practice name are free text and are escaped before they enter the HTML: an
// ampersand or an angle bracket arrives as a character and not as markup. The date is composed by
// the program and goes in as it is.
std::string test_email_body(const std::string& sujet, const std::string& message, const std::string& cabinet) {
  return "<h2>" + tmpl::html_escape(sujet) + "</h2>\n<p>" + tmpl::html_escape(message) +
         "</p>\n<hr>\n<p><small>Email de test envoyé depuis Quillarion<br>\nCabinet: " + tmpl::html_escape(cabinet) +
         "<br>\nDate: " + test_email_sent_at() + "</small></p>\n";
}

// Goes through the e-mail service as any mail of the practice would, so the history and the diagnostic
// show the attempt.
void send_test_email(MainPage& page, const forms::Form& form) {
  // Kept in a variable because the same address goes into the mail, the notice and the audit
  // entry.
  const std::string to = form.value("destinataire");
  // The practice may not be found; its name is then left empty in the body and the mail is still
  // sent.
  const auto cabinet = models::Cabinet::find(page.db(), page.cabinet_id());
  services::OutgoingEmail mail;
  mail.destinataires = {to};
  // Set before the body, which is built from it. The subject itself stays plain text; only its
  // copy in the body is escaped.
  mail.sujet = form.value("sujet");
  mail.corps_html = test_email_body(mail.sujet, form.value("message"), cabinet ? cabinet->nom : "");
  // The practice, the kind and the author go with the mail to the service; the author is the
  // signed-in user, not the recipient.
  mail.cabinet_id = page.cabinet_id();
  mail.type_email = models::email_kind::kOther;
  mail.created_by = page.user().id;
  // Receives the page's connections and not an open session. A failed sending is reported in the
  // result, while an exception leaves this function and is worded by test_email.
  const auto result = page.deps.email->send_email(page.connections(), mail);
  // The service's message is optional, hence the empty fallback. Returning here keeps the audit
  // entry below for mails that were really sent.
  if (!result.success) {
    page.flash("Erreur lors de l'envoi: " + result.message.value_or(""), "error");
    return;
  }
  page.flash("Email de test envoyé avec succès à " + to, "success");
  const auto actor = page.actor();
  // Written only once the sending has succeeded, with the session asked for at that point, so none
  // is held by this function during the sending.
  services::audit::log_action(page.db(), actor.user_id, "test_email", {.details = "Email de test envoyé à " + to},
                              actor.ctx);
}

// Without complete SMTP settings the user is led to the settings page before any form is built, on
// a GET and on a post alike, so a direct post cannot get round the check.
Response test_email(MainPage& page) {
  const auto params = models::ParametresEmail::get_parametres(page.db(), page.cabinet_id());
  if (!params.has_smtp_config())
    return page.back("Configuration SMTP incomplète. Veuillez d'abord configurer vos paramètres email.", "error",
                     "main.parametres_email");
  auto form = test_email_form();
  // Suggests the user's own address on the first display only. On a post it must not stand in for
  // what was typed: a recipient that was cleared has to fail the required() rule and not turn into
  // the user's address.
  if (!forms::is_submitted(page.req) && !page.user().email.empty()) form.fill("destinataire", page.user().email);
  // Reuses the settings read at the top, so drawing the page after a sending needs no second read.
  // In the looks, the null placeholder of "message" is there only to reach the fourth member, its
  // 4 rows.
  const auto show = [&] {
    return page.render("main/test_email.html",
                       {{"title", "Test Email"},
                        {"form", with_looks(form, {{"destinataire", "form-control"},
                                                   {"sujet", "form-control"},
                                                   {"message", "form-control", nullptr, 4},
                                                   {"envoyer", "btn btn-success"}})},
                        {"params", params.to_dict()}});
  };
  // Whatever stops the sending is shown after "Erreur: ", with the form as typed.
  return web::submit(
      page, form, show,
      [&] {
        // Leaves a notice whether the mail went or not, and the page is then drawn with the same
        // values, so a failed test can be repeated without typing it again.
        send_test_email(page, form);
        return show();
      },
      {.word = [](const std::exception& e) { return "Erreur: " + email_error_text(e); }, .not_found_refused = true});
}

// Tests the stored settings, never posted ones, and shows the result beside the recent figures and
// failures. It sends no mail through the e-mail service.
Response email_diagnostic(MainPage& page) {
  const auto params = models::ParametresEmail::get_parametres(page.db(), page.cabinet_id());
  const bool complete = params.has_smtp_config();
  // The two test entries start as null and stay so when the settings are incomplete, which gives
  // the page three states: not tested, succeeded, failed. The port is the stored one, null when
  // unset, and not the effective port that the settings test logs.
  Json diagnostic{{"config_complete", complete},
                  {"server", params.mail_server},
                  {"port", params.mail_port ? Json(*params.mail_port) : Json(nullptr)},
                  {"username", params.mail_username},
                  {"use_tls", params.mail_use_tls},
                  {"use_ssl", params.mail_use_ssl},
                  {"default_sender", params.mail_default_sender},
                  {"test_result", nullptr},
                  {"test_message", nullptr}};
  // What the page shows from the database is read first: no connection is held while the mail server
  // answers (or lets the test wait for its time limit).
  Json stats = email_settings::recent_stats(page.db(), page.cabinet_id());
  // Both results are held as JSON values, so they remain usable after the release below.
  Json failures = email_settings::latest_failures(page.db(), page.cabinet_id());
  page.connections().release();
  if (complete) {
    // An exception must not cost the whole page: the figures and failures already read are still
    // shown. The log gets the details and the page a general sentence.
    try {
      // An ordinary failure comes back as false with its own message, which is shown as it is;
      // only an exception gets the fixed text below.
      const auto [ok, message] = params.test_smtp_connection(*page.deps.settings_cipher, email_transport(page));
      diagnostic["test_result"] = ok;
      diagnostic["test_message"] = message;
    } catch (const std::exception& e) {
      diagnostic["test_result"] = false;
      QN_LOG_ERROR("Diagnostic SMTP du cabinet {}: {}", page.cabinet_id(), e.what());
      diagnostic["test_message"] = "Erreur lors du test (détails dans le journal)";
    }
  }
  return page.render("main/email_diagnostic.html",
                     {{"title", "Diagnostic Email"},
                      {"diagnostic", std::move(diagnostic)},
                      {"recent_stats", std::move(stats)},
                      {"derniers_echecs", std::move(failures)},
                      {"params", params.to_dict()}});
}

// The two filters go both to the query and back to the template, so the page can show which choice
// is active. The page number falls back to 1 when the request gives none.
Response email_logs(MainPage& page) {
  const std::string type_email = page.req.args().get("type_email");
  const std::string statut = page.req.args().get("statut");
  // Kept in a local variable because log_history takes its address, which must stay valid during
  // that call.
  const auto viewer = page.viewer();
  auto history = email_settings::log_history(page.db(), page.cabinet_id(), page.int_arg("page", 1), type_email, statut,
                                             page.deps.redis.get(), &viewer);
  // The history is taken apart by moving its two parts out, so it must not be read after this
  // call.
  return page.render("main/email_logs.html", {{"title", "Historique des Emails"},
                                              {"emails", std::move(history["emails"])},
                                              {"stats", std::move(history["stats"])},
                                              {"type_email", type_email},
                                              {"statut", statut},
                                              {"types", email_settings::email_type_labels()},
                                              {"statuts", email_settings::email_status_labels()}});
}

}  // namespace

// Gives the four pages to the router, each with the same three admitted roles and its own refusal
// text.
MainRoutes email_routes(const web::Guard& guard) {
  using models::roles::kAdmin, models::roles::kOrthoptiste, models::roles::kPraticien;
  // The argument completes the sentence and has to bring its own full stop: "tester les emails."
  // gives "Accès refusé. Seuls les administrateurs et orthoptistes peuvent tester les emails." The
  // guard is held by reference, which is enough because the lambda is used only while the table is
  // built.
  const auto staff = [&guard](const char* what) {
    return guard.roles({kAdmin, kPraticien, kOrthoptiste},
                       std::string("Accès refusé. Seuls les administrateurs et orthoptistes peuvent ") + what,
                       "/dashboard");
  };
  // Only the settings and the test mail accept a post, and only they carry a log prefix for their
  // errors. The entries are positional, so the empty braces hold the place of options left at
  // their defaults. A new page has to name its guard and the superadmin_home rule itself, since
  // nothing here applies them to the whole table.
  return {
      {"/parametres/email", "parametres_email", http::GET | http::POST, parametres_email,
       staff("modifier les paramètres email."), {.log = "Erreur paramètres email: "}, {}, false,
       access::superadmin_home()},
      {"/parametres/email/test", "test_email", http::GET | http::POST, test_email, staff("tester les emails."),
       {.log = "Erreur email de test: "}, {}, false, access::superadmin_home()},
      {"/parametres/email/diagnostic", "email_diagnostic", http::GET, email_diagnostic,
       staff("accéder au diagnostic."), {}, {}, false, access::superadmin_home()},
      {"/parametres/email/logs", "email_logs", http::GET, email_logs, staff("consulter les logs d'emails."), {}, {},
       false, access::superadmin_home()},
  };
}

}  // namespace qn::main
