/*
 * Writes a practice's mail settings and turns its mail log into the figures and lists shown on the
 * diagnostic and history pages. On the write side, save checks the templates, lays the connection
 * fields over the stored row through apply_connection, copies the rest, commits and audits. On the
 * read side, recent_stats, latest_failures and log_history take their SQL from one shared, lazily
 * built struct and pass log rows through email_log_entry, which adds labels, colour and French
 * date. Reads are bound to the practice id given by the caller.
 */
#include "app/main/email_settings_service.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/models/email.hpp"
#include "app/services/audit_service.hpp"
#include "app/services/data_sharing_service.hpp"
#include "app/utils/email_templates.hpp"
#include "app/utils/format.hpp"
#include "app/utils/pagination.hpp"
#include "framework/http/user_error.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/model.hpp"

namespace qn::main::email_settings {

namespace {

using models::EmailLog;
using Json = nlohmann::ordered_json;

// The diagnostic's counts are sums in one statement over a week of rows; the history reads the kept counts.
struct EmailPagesSql {
  // The column list comes from EmailLog::fields(), the same description that later reads the rows
  // back with from_row. It has to be declared before failures, whose initialiser uses it: members
  // are initialised in declaration order.
  const std::string select_log = "SELECT " + EmailLog::fields().select_list() + " FROM email_logs";
  // SUM over no rows gives NULL where count(*) gives 0, hence the COALESCE: a practice with no
  // mail in the period reads 0, 0, 0.
  const std::string recent =
      "SELECT count(*) AS total,"
      " COALESCE(SUM(CASE WHEN statut = 'envoye' THEN 1 ELSE 0 END), 0) AS envoyes,"
      " COALESCE(SUM(CASE WHEN statut = 'echec' THEN 1 ELSE 0 END), 0) AS echecs"
      " FROM email_logs WHERE cabinet_id = :cabinet_id AND created_at >= :depuis";
  // Counts rows of every status, pending ones included, from the cut-off on.
  const std::string week = "SELECT count(*) FROM email_logs WHERE cabinet_id = :cabinet_id AND created_at >= :depuis";
  // The id breaks ties between rows logged at the same instant, so the choice of the last five is
  // stable.
  const std::string failures =
      select_log + " WHERE cabinet_id = :cabinet_id AND statut = 'echec' ORDER BY created_at DESC, id DESC LIMIT 5";
};

// Built on the first call and kept for the life of the process, so the references handed out stay
// valid and the strings are joined once.
const EmailPagesSql& email_pages_sql() {
  static const EmailPagesSql q;
  return q;
}

// A sliding window of 7 times 24 hours in UTC, not calendar days: asked at 15:00, it starts at
// 15:00 seven days earlier.
sql::Timestamp seven_days_ago() { return sql::utc_now() - std::chrono::days(7); }

// The label of a code of a [[code, label], ...] list; an unknown code shows as it is.
std::string label_of(const Json& labels, const std::string& code) {
  // Each pair holds the code at 0 and the label at 1. A scan is enough for such short lists:
  // "bilan" stops at the first pair and gives "Envoi bilan".
  for (const auto& pair : labels)
    if (pair[0] == code) return pair[1].get<std::string>();
  // A kind logged without an entry in the list therefore still shows something on the page instead
  // of failing.
  return code;
}

// Starts from the model's own dictionary and adds display keys beside the raw ones, so pages keep
// both the code and its label. Shared by the failures list and the history, which keeps their rows
// alike.
Json email_log_entry(const EmailLog& e) {
  Json d = e.to_dict();
  d["statut_color"] = e.get_statut_color();
  // A row without a creation time gets an empty string; the optional is not dereferenced.
  d["created_at_fr"] = e.created_at ? utils::french_date_time(*e.created_at) : std::string();
  d["type_label"] = label_of(email_type_labels(), e.type_email);
  d["statut_label"] = label_of(email_status_labels(), e.statut);
  return d;
}

}  // namespace

// An array of pairs rather than an object, so the order written here is the order a page gets. A
// code absent from it is shown raw by label_of.
const Json& email_type_labels() {
  // The codes the mails are logged under, so that each filter finds its rows.
  static const Json labels = Json::array({Json::array({"bilan", "Envoi bilan"}),
                                          Json::array({"rappel_rdv", "Rappel RDV"}),
                                          Json::array({"confirmation_rdv", "Confirmation RDV"}),
                                          Json::array({"modification_rdv", "Modification RDV"}),
                                          Json::array({"annulation_rdv", "Annulation RDV"}),
                                          Json::array({"rappel_paiement", "Rappel paiement"}),
                                          Json::array({"formulaire_externe", "Formulaire patient"}),
                                          Json::array({"otp_verification", "Code de vérification"}),
                                          Json::array({"mssante", "MSSanté"}),
                                          Json::array({"autre", "Autre"})});
  return labels;
}

const Json& email_status_labels() {
  // The codes come from the model's constants, while the SQL at the top spells its statuses out as
  // literals: renaming a status means changing both.
  static const Json labels = Json::array({Json::array({models::email_status::kSent, "Envoyé"}),
                                          Json::array({models::email_status::kFailed, "Échec"}),
                                          Json::array({models::email_status::kPending, "En attente"})});
  return labels;
}

// Changes the row in memory and nothing else; the caller decides whether to save it. save uses it
// before copying the notification fields.
void apply_connection(models::ParametresEmail& row, const SettingsUpdate& update,
                      const crypto::SettingsCipher& cipher) {
  row.mail_server = update.mail_server;
  row.mail_port = update.mail_port;
  row.mail_username = update.mail_username;
  row.mail_use_tls = update.mail_use_tls;
  row.mail_use_ssl = update.mail_use_ssl;
  // The password is the one field not copied as it comes: it goes through the cipher, and a blank
  // one is skipped, so posting the form without retyping it loses nothing. It also means a blank
  // cannot erase a stored password.
  if (!update.mail_password.empty()) row.set_password(cipher, update.mail_password);
  // The fallback is resolved now and written into the row, so readers of the row find the user
  // name there as sender. It takes the user name of this update, not the one stored before.
  row.mail_default_sender = update.mail_default_sender.empty() ? update.mail_username : update.mail_default_sender;
}

models::ParametresEmail save(sql::Session& s, const crypto::SettingsCipher& cipher, const SettingsUpdate& update,
                             const services::Actor& actor) {
  // Pointers into the update, which outlives the call, so no text is copied. The order decides
  // which message is shown: if the second and fifth templates are both bad, the second one's is
  // reported.
  const std::array<const std::string*, 6> templates = {
      &update.template_rappel_rdv,       &update.template_rappel_paiement,  &update.template_envoi_bilan,
      &update.template_confirmation_rdv, &update.template_modification_rdv, &update.template_annulation_rdv};
  for (const auto* text : templates) {
    // Blank means the standard template, so there is nothing to check; the blank itself is stored
    // below.
    if (text->empty()) continue;
    try {
      utils::validate_email_template(*text);
    } catch (const utils::EmailTemplateError& e) {
      throw http::UserError(e.what(), 400);
    }
  }
  // Loaded after the checks, so a refused template leaves the row untouched even in memory. The
  // practice comes from the actor, not from the posted form.
  auto row = models::ParametresEmail::get_parametres(s, actor.cabinet_id);
  apply_connection(row, update, cipher);
  row.rappel_rdv_actif = update.rappel_rdv_actif;
  row.rappel_rdv_heures_avant = update.rappel_rdv_heures_avant;
  row.rappel_paiement_actif = update.rappel_paiement_actif;
  row.rappel_paiement_jours_retard = update.rappel_paiement_jours_retard;
  row.confirmation_rdv_actif = update.confirmation_rdv_actif;
  row.modification_rdv_actif = update.modification_rdv_actif;
  row.annulation_rdv_actif = update.annulation_rdv_actif;
  row.template_rappel_rdv = update.template_rappel_rdv;
  row.template_rappel_paiement = update.template_rappel_paiement;
  row.template_envoi_bilan = update.template_envoi_bilan;
  row.template_confirmation_rdv = update.template_confirmation_rdv;
  row.template_modification_rdv = update.template_modification_rdv;
  row.template_annulation_rdv = update.template_annulation_rdv;
  row.updated_by = actor.user_id;
  row.save(s);  // commits
  // Written after the commit, so a save that throws leaves no audit entry for a change that did
  // not happen.
  services::audit::log_action(s, actor.user_id, "update_parametres_email",
                    {.details = "Configuration email mise à jour - Serveur: " + row.mail_server}, actor.ctx);
  return row;
}

// Pending mails count in the total alone: with 10 rows, 7 sent and 2 failed, the answer is 10, 7
// and 2, and the two parts need not add up to the total.
Json recent_stats(sql::Session& s, std::int64_t cabinet_id) {
  const auto row = s.query_one(email_pages_sql().recent, {{"cabinet_id", cabinet_id}, {"depuis", seven_days_ago()}});
  // Reads a column by its SQL alias, which differs from the JSON key for sent mails (envoyes
  // against succes_7_jours). No row at all reads as 0.
  const auto count = [&](const char* c) { return row ? (*row)[c].as_int() : std::int64_t{0}; };
  return Json{{"total_7_jours", count("total")}, {"succes_7_jours", count("envoyes")},
              {"echecs_7_jours", count("echecs")}};
}

Json latest_failures(sql::Session& s, std::int64_t cabinet_id) {
  // An array from the start, so a practice without failures gets an empty list and not null.
  Json out = Json::array();
  for (const auto& r : s.query(email_pages_sql().failures, {{"cabinet_id", cabinet_id}}))
    out.push_back(email_log_entry(EmailLog::fields().from_row(r)));
  return out;
}

Json log_history(sql::Session& s, std::int64_t cabinet_id, int page, const std::string& type_email,
                 const std::string& statut, services::RedisService* cache, const services::data_sharing::Viewer* viewer) {
  // The kept counts per kind and status give the totals and the filtered count alike.
  std::int64_t total = 0, envoyes = 0, echecs = 0, matching = 0;
  // One pass feeds four sums. With counts of 40 sent bilan, 2 failed bilan and 10 sent rappel_rdv,
  // filtering on bilan gives total 52, envoyes 50, echecs 2 and matching 42. Only matching looks
  // at the filters.
  for (const auto& c : models::EmailLogCount::for_cabinet(s, cabinet_id)) {
    total += c.n;
    if (c.statut == models::email_status::kSent) envoyes += c.n;
    if (c.statut == models::email_status::kFailed) echecs += c.n;
    if ((type_email.empty() || c.type_email == type_email) && (statut.empty() || c.statut == statut)) matching += c.n;
  }
  // The week's figure is counted on the log by date; like the other stats it ignores both filters
  // and the viewer.
  const auto week = s.scalar(email_pages_sql().week, {{"cabinet_id", cabinet_id}, {"depuis", seven_days_ago()}});
  Json stats{{"total", total},
             {"envoyes", envoyes},
             {"echecs", echecs},
             {"cette_semaine", week ? week->as_int() : std::int64_t{0}}};

  // This condition grows together with params and serves both the recount and the page query, so
  // the count and the list describe the same rows. Filter values go in as bound parameters, and
  // the text gains nothing but their placeholders.
  std::string where = " WHERE cabinet_id = :cabinet_id";
  sql::Params params{{"cabinet_id", cabinet_id}};
  if (!type_email.empty()) {
    where += " AND type_email = :type_email";
    params.emplace_back("type_email", type_email);
  }
  if (!statut.empty()) {
    where += " AND statut = :statut";
    params.emplace_back("statut", statut);
  }
  // The patients the viewer may not open take their rows off the list and its count.
  auto visible = viewer ? services::data_sharing::owner_filter(s, cache, *viewer, "p.created_by", "patients", true, "log_owner")
                        : services::data_sharing::SharingFilter{"1 = 1", {}};
  // The text "1 = 1" stands for no restriction, in which case the kept counts remain right.
  // Otherwise they cannot tell one patient from another and the filtered rows must be counted
  // afresh. Rows tied to no patient stay listed.
  if (visible.condition != "1 = 1") {
    where += " AND (patient_id IS NULL OR patient_id IN (SELECT p.id FROM patients p WHERE p.cabinet_id = :cabinet_id"
             " AND " + visible.condition + "))";
    for (auto& param : visible.params) params.push_back(std::move(param));
    // Runs before limit and offset join the parameters, since this statement has no placeholders
    // for them.
    const auto counted = s.scalar("SELECT COUNT(*) FROM email_logs" + where, params);
    matching = counted ? counted->as_int() : 0;
  }
  // Page 0 or a negative page reads as the first.
  const int number = std::max(page, 1);
  // Widened before multiplying, so a huge page number cannot overflow an int. Page 3 gives (3 - 1)
  // * 50 = 100.
  const std::int64_t offset = static_cast<std::int64_t>(number - 1) * kLogPageSize;
  Json items = Json::array();
  // A page past the end costs no query: with 120 matching rows, page 3 (offset 100) is read and
  // page 4 (offset 150) stays empty.
  if (offset < matching) {
    params.emplace_back("limit", kLogPageSize);
    params.emplace_back("offset", offset);
    // The page's ids come from a covering index (the rows skipped before it are never read), then
    // only its fifty rows are.
    const std::string sql = email_pages_sql().select_log + " WHERE id IN (SELECT id FROM email_logs" + where +
                            " ORDER BY created_at DESC, id DESC LIMIT :limit OFFSET :offset)"
                            " ORDER BY created_at DESC, id DESC";
    // The outer ORDER BY puts the rows in page order; the one inside the subquery decides which
    // ids belong to the page, and IN keeps no order.
    for (const auto& r : s.query(sql, params)) items.push_back(email_log_entry(EmailLog::fields().from_row(r)));
  }
  return Json{{"emails", utils::Pagination(number, kLogPageSize, matching).to_json(std::move(items))},
              {"stats", std::move(stats)}};
}

}  // namespace qn::main::email_settings
