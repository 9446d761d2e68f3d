/*
 * Stores the log of e-mails sent by each practice and its mail settings, and tests those settings
 * against the SMTP server. Each log row is also counted in email_log_counts by practice, kind and
 * status, so creating, deleting or changing the status of a row has to move the matching count in
 * the same transaction. Status changes go through change_statut, which works from the row as
 * stored and not from the object in memory. The marquer_ methods commit by themselves, while
 * creation, deletion and detaching leave the commit to the caller. Settings are created with
 * defaults on first read, and the password is kept enciphered until a connection needs it.
 */
#include "app/models/email.hpp"

#include <stdexcept>

#include <nlohmann/json.hpp>

#include "framework/crypto/crypto.hpp"
#include "framework/crypto/settings_cipher.hpp"
#include "framework/http/json_body.hpp"
#include "framework/log/logging.hpp"
#include "framework/mail/mime.hpp"
#include "framework/mail/smtp.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/model.hpp"
#include "framework/text/utf8.hpp"

namespace qn::models {

using namespace qn::sql;

namespace {

// The statements, assembled once and then reused. Members are initialised in the order they are
// declared, so select_log must stay above retry, and stats_head above the two statements built
// from it.
struct EmailSql {
  const std::string select_log = "SELECT " + EmailLog::fields().select_list() + " FROM email_logs";
  const std::string retry = select_log + " WHERE statut = 'echec' AND nb_tentatives < :max ORDER BY id";
  // SUM over no rows gives NULL, hence the COALESCE to 0. Both ends of the period are included.
  const std::string stats_head =
      "SELECT count(*) AS total,"
      " COALESCE(SUM(CASE WHEN statut = 'envoye' THEN 1 ELSE 0 END), 0) AS envoyes,"
      " COALESCE(SUM(CASE WHEN statut = 'echec' THEN 1 ELSE 0 END), 0) AS echecs,"
      " COALESCE(SUM(CASE WHEN statut = 'en_attente' THEN 1 ELSE 0 END), 0) AS en_attente,"
      " COALESCE(SUM(CASE WHEN date_ouverture IS NOT NULL THEN 1 ELSE 0 END), 0) AS ouverts"
      " FROM email_logs WHERE cabinet_id = :cabinet_id AND created_at >= :debut AND created_at <= :fin";
  const std::string stats = stats_head;
  const std::string stats_of_type = stats_head + " AND type_email = :type_email";
  // One statement for both databases: a practice's first row of a kind and status adds the count.
  const std::string bump =
      "INSERT INTO email_log_counts (cabinet_id, type_email, statut, n) VALUES (:cabinet_id, :type_email, :statut, :n)"
      " ON CONFLICT (cabinet_id, type_email, statut) DO UPDATE SET n = email_log_counts.n + excluded.n";
  const std::string counts = "SELECT type_email, statut, n FROM email_log_counts WHERE cabinet_id = :cabinet_id";
  const std::string recount =
      "INSERT INTO email_log_counts (cabinet_id, type_email, statut, n)"
      " SELECT cabinet_id, type_email, statut, count(*) FROM email_logs GROUP BY cabinet_id, type_email, statut";
  const std::string select_parametres =
      "SELECT " + ParametresEmail::fields().select_list() + " FROM parametres_email WHERE cabinet_id = :cabinet_id";
};

// Built on first use and not as a global, because the statements need EmailLog::fields() and
// ParametresEmail::fields(), which are themselves built on demand.
const EmailSql& email_sql() {
  static const EmailSql q;
  return q;
}

// Adds delta to one count, and a negative delta subtracts through the same statement: a stored 5
// with delta -1 becomes 4. It does not commit, so the count stands or falls with the log change
// made beside it.
void bump_count(Session& s, std::int64_t cabinet_id, const std::string& type_email, const std::string& statut,
                std::int64_t delta) {
  s.execute(email_sql().bump, {{"cabinet_id", cabinet_id}, {"type_email", type_email}, {"statut", statut}, {"n", delta}});
}

// Writes a new status over the row as stored (locked first, so a concurrent change cannot slip between
// the read and the counts) and moves its count; `fields` are the columns written besides the status.
void change_statut(Session& s, std::int64_t id, const std::string& statut, Params fields) {
  s.begin(TxMode::immediate);
  std::string sql = "SELECT cabinet_id, type_email, statut FROM email_logs WHERE id = :id";
  // The row lock is asked for on PostgreSQL only; with the other database, the immediate
  // transaction opened above keeps other writers out between the read and the update.
  if (s.is_postgresql()) sql += " FOR UPDATE";
  const auto stored = s.query_one(sql, {{"id", id}});
  fields.emplace_back("statut", statut);
  s.update("email_logs", id, fields);
  // Nothing moves when the row is gone or already has this status, so marking a failed e-mail as
  // failed again updates its columns and leaves the counts alone.
  if (stored && stored->at(2).as_string() != statut) {
    const auto cabinet_id = stored->at(0).as_int();
    const auto type_email = stored->at(1).as_string();
    const auto before = stored->at(2).as_string();
    // Always in the same order, so two changes of the same practice's counts cannot wait on each other.
    const bool down_first = before < statut;
    // Going from 'echec' to 'envoye' lowers echec, then raises envoye; going back raises echec,
    // then lowers envoye. In both directions the echec row is touched first.
    bump_count(s, cabinet_id, type_email, down_first ? before : statut, down_first ? -1 : 1);
    bump_count(s, cabinet_id, type_email, down_first ? statut : before, down_first ? 1 : -1);
  }
}

// Gives an explicit JSON null for a missing date, so the key is still present in the output.
nlohmann::ordered_json email_iso_or_null(const std::optional<Timestamp>& t) {
  return t ? nlohmann::ordered_json(format_iso(*t)) : nlohmann::ordered_json(nullptr);
}

}  // namespace

// Maps the members to the columns of email_logs; select_list(), insert_params() and from_row() all
// work from this one description, so a new column is added here. Deleting a patient keeps the log
// row and only empties its patient_id.
const Model<EmailLog>& EmailLog::fields() {
  static const Model<EmailLog> m{
      "email_logs",
      {{&EmailLog::id, col::id()},
       {&EmailLog::cabinet_id, col::integer("cabinet_id").not_null().refs("cabinets")},
       {&EmailLog::destinataire_email, col::string("destinataire_email", 200).not_null()},
       {&EmailLog::destinataire_nom, col::string("destinataire_nom", 200)},
       {&EmailLog::sujet, col::string("sujet", 500).not_null()},
       {&EmailLog::corps_message, col::text("corps_message").not_null()},
       {&EmailLog::type_email, col::string("type_email", 50).not_null()},
       {&EmailLog::patient_id, col::integer("patient_id").refs("patients", OnDelete::set_null)},
       {&EmailLog::bilan_id, col::integer("bilan_id").indexed().refs("bilans")},
       {&EmailLog::rdv_id, col::integer("rdv_id").refs("rendezvous")},
       {&EmailLog::seance_id, col::integer("seance_id").indexed().refs("seances")},
       {&EmailLog::statut, col::string("statut", 20).not_null().default_to(email_status::kPending)},
       {&EmailLog::date_envoi, col::date_time("date_envoi")},
       {&EmailLog::date_ouverture, col::date_time("date_ouverture")},
       {&EmailLog::nb_tentatives, col::integer("nb_tentatives").not_null().default_to(0)},
       {&EmailLog::derniere_erreur, col::text("derniere_erreur")},
       {&EmailLog::pieces_jointes, col::text("pieces_jointes")},
       {&EmailLog::created_by, col::integer("created_by").indexed().not_null().refs("users")},
       {&EmailLog::created_at, col::date_time("created_at")},
       {&EmailLog::updated_at, col::date_time("updated_at")}},
      {},
      // The history finds a page's ids in these alone, in its order (date, then id) for each filter,
      // however deep the page; the status of the last one is checked in the index too.
      {{"idx_email_cabinet_date_id", {"cabinet_id", "created_at", "id"}},
       {"idx_email_cabinet_type_date_id", {"cabinet_id", "type_email", "created_at", "id", "statut"}},
       {"idx_email_cabinet_statut_date_id", {"cabinet_id", "statut", "created_at", "id"}},
       {"idx_email_patient_type", {"patient_id", "type_email"}},
       {"idx_email_destinataire", {"destinataire_email"}},
       {"idx_email_rdv", {"rdv_id"}}}};
  return m;
}

// The unique constraint on cabinet_id allows one settings row per practice, and get_parametres
// relies on it when two requests create the row at once. mail_port has a default but may be null,
// in which case effective_port() chooses.
const Model<ParametresEmail>& ParametresEmail::fields() {
  using P = ParametresEmail;
  static const Model<P> m{
      P::kTable,
      {{&P::id, col::id()},
       {&P::cabinet_id, col::integer("cabinet_id").not_null().refs("cabinets")},
       {&P::mail_server, col::string("mail_server", 200).default_to("")},
       {&P::mail_port, col::integer("mail_port").default_to(587)},
       {&P::mail_username, col::string("mail_username", 200).default_to("")},
       field(&P::mail_password, col::string("mail_password", 500).default_to("")).not_in_dict(),
       {&P::mail_use_tls, col::boolean("mail_use_tls").default_to(true)},
       {&P::mail_use_ssl, col::boolean("mail_use_ssl").default_to(false)},
       {&P::mail_default_sender, col::string("mail_default_sender", 200).default_to("")},
       {&P::rappel_rdv_actif, col::boolean("rappel_rdv_actif").default_to(true)},
       {&P::rappel_rdv_heures_avant, col::integer("rappel_rdv_heures_avant").default_to(24)},
       {&P::rappel_paiement_actif, col::boolean("rappel_paiement_actif").default_to(true)},
       {&P::rappel_paiement_jours_retard, col::integer("rappel_paiement_jours_retard").default_to(30)},
       {&P::template_rappel_rdv, col::text("template_rappel_rdv").default_to("")},
       {&P::template_rappel_paiement, col::text("template_rappel_paiement").default_to("")},
       {&P::template_envoi_bilan, col::text("template_envoi_bilan").default_to("")},
       {&P::template_confirmation_rdv, col::text("template_confirmation_rdv").default_to("")},
       {&P::confirmation_rdv_actif, col::boolean("confirmation_rdv_actif").default_to(true)},
       {&P::modification_rdv_actif, col::boolean("modification_rdv_actif").default_to(true)},
       {&P::annulation_rdv_actif, col::boolean("annulation_rdv_actif").default_to(true)},
       {&P::template_modification_rdv, col::text("template_modification_rdv").default_to("")},
       {&P::template_annulation_rdv, col::text("template_annulation_rdv").default_to("")},
       {&P::ics_rappel_minutes, col::integer("ics_rappel_minutes").default_to(1440)},
       field(&P::created_at, col::date_time("created_at")).insert_only(),
       {&P::updated_at, col::date_time("updated_at")},
       {&P::updated_by, col::integer("updated_by").indexed().refs("users")}},
      {{"uq_parametres_email_cabinet", {"cabinet_id"}}}};
  return m;
}

// The unique constraint covers exactly the three columns named in the ON CONFLICT of the bump
// statement, which cannot run without it.
Table EmailLogCount::table() {
  return Table(kTable,
               // A practice that has no log rows left can go: its counts, all zero, go with it.
               {col::id(), col::integer("cabinet_id").not_null().refs("cabinets", OnDelete::cascade),
                col::string("type_email", 50).not_null(), col::string("statut", 20).not_null(),
                col::big_integer("n").not_null().default_to(0)},
               {{"uq_email_log_counts", {"cabinet_id", "type_email", "statut"}}});
}

// A count that falls to zero keeps its row, so the result may hold entries with n = 0. A kind and
// status that never occurred has no entry, and the order of the rows is not fixed.
std::vector<EmailLogCount> EmailLogCount::for_cabinet(Session& s, std::int64_t cabinet_id) {
  std::vector<EmailLogCount> out;
  for (const auto& r : s.query(email_sql().counts, {{"cabinet_id", cabinet_id}}))
    out.push_back({r.at(0).as_string(), r.at(1).as_string(), r.at(2).as_int()});
  return out;
}

// Recounts the whole log for all practices. The deletion and the new counts are committed
// together, so other sessions see either the old counts or the full new ones, never an empty
// table.
void EmailLogCount::rebuild(Session& s) {
  s.begin(TxMode::immediate);
  // Writers of the log, and a second rebuild, wait until the counts are whole; readers go on.
  if (s.is_postgresql()) s.execute("LOCK TABLE email_logs IN SHARE ROW EXCLUSIVE MODE");
  s.execute("DELETE FROM email_log_counts");
  s.execute(email_sql().recount);
  s.commit();
}

// Removes three indexes whose names differ from those declared in EmailLog::fields(), so the
// current ones are untouched. IF EXISTS makes it harmless to run again.
void drop_superseded_email_indexes(Session& s) {
  for (const char* name : {"idx_email_cabinet_date", "idx_email_cabinet_type_date", "idx_email_cabinet_statut_date"})
    s.execute(std::string("DROP INDEX IF EXISTS ") + quote_identifier(name));
  s.commit();
}

// Rebuilds only when there are log rows but not a single count, and returns true only in that
// case. Both tests stop at the first row, so the call is cheap on a large log. Counts that exist
// but are incomplete are not detected.
bool EmailLogCount::fill_if_missing(Session& s) {
  if (s.query_one("SELECT 1 FROM email_log_counts LIMIT 1") || !s.query_one("SELECT 1 FROM email_logs LIMIT 1"))
    return false;
  // Two processes may both get here; the second waits, then deletes and recounts, which ends in
  // the same figures and not in doubled ones.
  rebuild(s);
  return true;
}

std::vector<Table> email_tables() {
  return {EmailLog::fields().table(), EmailLogCount::table(), ParametresEmail::fields().table()};
}

// Inserts the row and counts it under its initial status. Dates already set by the caller are
// kept, and a missing updated_at takes the value of created_at. The returned copy carries the new
// id, and the caller must use that copy for later updates.
EmailLog EmailLog::create(Session& s, EmailLog e) {
  if (!e.created_at) e.created_at = utc_now();
  if (!e.updated_at) e.updated_at = e.created_at;
  e.id = s.insert("email_logs", fields().insert_params(e));
  bump_count(s, e.cabinet_id, e.type_email, e.statut, 1);
  return e;
}

// The attempt counter is left as it is: only failures raise it. The object is changed before the
// database, so after an exception it no longer matches the stored row.
void EmailLog::marquer_envoye(Session& s) {
  statut = email_status::kSent;
  date_envoi = updated_at = utc_now();
  change_statut(s, id, statut, {{"date_envoi", date_envoi}, {"updated_at", updated_at}});
  s.commit();
}

// Records one more failed attempt, and get_emails_echec_retry uses that number to decide when to
// give up. The value written is this object's own plus one, so the object should have been read
// recently.
void EmailLog::marquer_echec(Session& s, const std::string& erreur_msg) {
  statut = email_status::kFailed;
  nb_tentatives += 1;
  derniere_erreur = erreur_msg;
  updated_at = utc_now();
  change_statut(s, id, statut,
                {{"nb_tentatives", nb_tentatives}, {"derniere_erreur", derniere_erreur}, {"updated_at", updated_at}});
  s.commit();
}

// Takes the practice, kind and status from the stored row, because this object may hold an older
// status and the wrong count would be lowered.
void EmailLog::supprimer(Session& s) const {
  s.begin(TxMode::immediate);
  std::string sql = "SELECT cabinet_id, type_email, statut FROM email_logs WHERE id = :id";
  if (s.is_postgresql()) sql += " FOR UPDATE";
  const auto stored = s.query_one(sql, {{"id", id}});
  // A row already deleted has already been taken off the counts, so a second call must not
  // subtract again.
  if (!stored) return;
  s.execute("DELETE FROM email_logs WHERE id = :id", {{"id", id}});
  bump_count(s, stored->at(0).as_int(), stored->at(1).as_string(), stored->at(2).as_string(), -1);
}

// Deletes every log row of an appointment and takes them off the counts by group: three rows of
// one practice and kind with the same status give a single change of -3. The counting has to come
// before the deletion, which leaves nothing to group.
std::int64_t EmailLog::supprimer_pour_rdv(Session& s, std::int64_t rdv_id) {
  s.begin(TxMode::immediate);
  // The rows are held first, so that none changes status between the counting and the deletion.
  if (s.is_postgresql()) s.query("SELECT id FROM email_logs WHERE rdv_id = :rdv_id FOR UPDATE", {{"rdv_id", rdv_id}});
  // This is a separate query from the locking one because PostgreSQL refuses FOR UPDATE together
  // with GROUP BY. The ORDER BY makes two such deletions update shared counts in the same order,
  // so they do not block each other.
  for (const auto& r : s.query("SELECT cabinet_id, type_email, statut, count(*) FROM email_logs WHERE rdv_id = :rdv_id"
                               " GROUP BY cabinet_id, type_email, statut ORDER BY cabinet_id, type_email, statut",
                               {{"rdv_id", rdv_id}}))
    bump_count(s, r.at(0).as_int(), r.at(1).as_string(), r.at(2).as_string(), -r.at(3).as_int());
  return s.execute("DELETE FROM email_logs WHERE rdv_id = :rdv_id", {{"rdv_id", rdv_id}});
}

// Keeps the e-mails in the history but cuts their link to the appointment. The counts do not
// depend on rdv_id, so they need no change.
std::int64_t EmailLog::detacher_du_rdv(Session& s, std::int64_t rdv_id) {
  return s.execute("UPDATE email_logs SET rdv_id = NULL WHERE rdv_id = :rdv_id", {{"rdv_id", rdv_id}});
}

// Only the first opening is recorded; later calls return without writing. Opening is not a status,
// so this bypasses change_statut and leaves the counts alone.
void EmailLog::marquer_ouvert(Session& s) {
  if (date_ouverture) return;
  date_ouverture = utc_now();
  s.update("email_logs", id, {{"date_ouverture", date_ouverture}});
  s.commit();
}

// Gives the CSS classes of the status badge; a status not listed here falls back to grey.
const char* EmailLog::get_statut_color() const {
  if (statut == email_status::kPending) return "text-yellow-600 bg-yellow-100";
  if (statut == email_status::kSent) return "text-green-600 bg-green-100";
  if (statut == email_status::kFailed || statut == email_status::kRejected) return "text-red-600 bg-red-100";
  return "text-gray-600 bg-gray-100";
}

// Tolerates whatever the column holds: null, empty, unreadable JSON or JSON that is not an array
// all give an empty list. Items that are not strings are skipped, so ["a.pdf", 3] gives only
// a.pdf.
std::vector<std::string> EmailLog::get_pieces_jointes_list() const {
  std::vector<std::string> out;
  if (!pieces_jointes || pieces_jointes->empty()) return out;
  nlohmann::json list;
  if (http::parse_json_text(*pieces_jointes, list) != http::JsonText::ok || !list.is_array()) return out;
  for (const auto& item : list)
    if (item.is_string()) out.push_back(item.get<std::string>());
  return out;
}

// An empty list is stored as null and not as "[]". Only the object changes here, the caller has to
// write it. dump() throws if a file name is not valid UTF-8.
void EmailLog::set_pieces_jointes(const std::vector<std::string>& fichiers) {
  if (fichiers.empty()) {
    pieces_jointes.reset();
    return;
  }
  pieces_jointes = nlohmann::json(fichiers).dump();
}

// Computes the figures from the log itself and not from email_log_counts, which has no dates and
// cannot answer for a period.
nlohmann::ordered_json EmailLog::get_stats_periode(Session& s, std::int64_t cabinet_id, Timestamp debut, Timestamp fin,
                                                   const std::optional<std::string>& type_email) {
  Params params{{"cabinet_id", cabinet_id}, {"debut", debut}, {"fin", fin}};
  // The parameter is added only when the statement chosen below contains :type_email.
  if (type_email) params.emplace_back("type_email", *type_email);
  const auto row = s.query_one(type_email ? email_sql().stats_of_type : email_sql().stats, params);
  const auto count = [&](const char* c) { return row ? (*row)[c].as_int() : std::int64_t{0}; };
  const std::int64_t total = count("total"), envoyes = count("envoyes"), ouverts = count("ouverts");
  nlohmann::ordered_json out;
  out["total"] = total;
  out["envoyes"] = envoyes;
  out["echecs"] = count("echecs");
  out["en_attente"] = count("en_attente");
  out["ouverts"] = ouverts;
  // Success is measured against all e-mails, opening against those sent only. With 10 in total, 8
  // sent and 2 opened, the rates are 80 and 25. The tests on zero avoid a division by zero in an
  // empty period.
  out["taux_reussite"] = total > 0 ? static_cast<double>(envoyes) / static_cast<double>(total) * 100.0 : 0.0;
  out["taux_ouverture"] = envoyes > 0 ? static_cast<double>(ouverts) / static_cast<double>(envoyes) * 100.0 : 0.0;
  return out;
}

// Covers all practices, oldest id first. The limit is exclusive: with max_tentatives = 3, a row
// with 2 failures is returned and one with 3 is not.
std::vector<EmailLog> EmailLog::get_emails_echec_retry(Session& s, int max_tentatives) {
  std::vector<EmailLog> out;
  for (const auto& r : s.query(email_sql().retry, {{"max", max_tentatives}})) out.push_back(fields().from_row(r));
  return out;
}

// The body and the attachments are left out. The row knows only the patient's id, so the caller
// supplies the name, or gets null in its place.
nlohmann::ordered_json EmailLog::to_dict(const std::optional<std::string>& patient_nom) const {
  nlohmann::ordered_json d;
  d["id"] = id;
  d["destinataire_email"] = destinataire_email;
  d["destinataire_nom"] = destinataire_nom ? nlohmann::ordered_json(*destinataire_nom) : nullptr;
  d["sujet"] = sujet;
  d["type_email"] = type_email;
  d["statut"] = statut;
  d["date_envoi"] = email_iso_or_null(date_envoi);
  d["date_ouverture"] = email_iso_or_null(date_ouverture);
  d["nb_tentatives"] = nb_tentatives;
  d["derniere_erreur"] = derniere_erreur ? nlohmann::ordered_json(*derniere_erreur) : nullptr;
  d["created_at"] = email_iso_or_null(created_at);
  d["patient_nom"] = patient_nom ? nlohmann::ordered_json(*patient_nom) : nullptr;
  return d;
}

// Returns the practice's settings, creating them with the defaults on the first request. In that
// case it also commits, so the caller should not have unfinished work in the same session.
ParametresEmail ParametresEmail::get_parametres(Session& s, std::int64_t cabinet_id) {
  if (auto row = s.query_one(email_sql().select_parametres, {{"cabinet_id", cabinet_id}})) return fields().from_row(*row);
  ParametresEmail fresh;
  fresh.cabinet_id = cabinet_id;
  fresh.created_at = fresh.updated_at = utc_now();
  // If another request inserted the row in the meantime, this insert is ignored. The row is then
  // read again, so both callers get the stored one with its real id.
  s.insert_or_ignore(kTable, fields().insert_params(fresh), {"cabinet_id"});
  s.commit();
  return fields().from_row(*s.query_one(email_sql().select_parametres, {{"cabinet_id", cabinet_id}}));
}

// Updates the row by id, so the object must come from get_parametres; one built by hand has no
// stored row to update.
void ParametresEmail::save(Session& s) {
  updated_at = utc_now();
  s.update(kTable, id, fields().update_params(*this));
  s.commit();
}

// Tests sender() and not mail_default_sender, because sender() is the address actually given to
// the server. It checks presence only, not whether the values work.
bool ParametresEmail::has_smtp_config() const {
  return !mail_server.empty() && !mail_username.empty() && !mail_password.empty() && !sender().empty();
}

// Collects all the problems instead of stopping at the first; an empty list means none was found.
// A null port is accepted because a default replaces it, whereas 0 and 65536 are refused.
std::vector<std::string> ParametresEmail::validate_smtp_config() const {
  std::vector<std::string> out;
  if (mail_server.empty()) out.emplace_back("Serveur SMTP requis");
  if (mail_username.empty()) out.emplace_back("Nom d'utilisateur SMTP requis");
  if (mail_password.empty()) out.emplace_back("Mot de passe SMTP requis");
  if (mail_port && (*mail_port < 1 || *mail_port > 65535)) out.emplace_back("Port SMTP invalide (1-65535)");
  return out;
}

// Throws std::invalid_argument when the settings are incomplete, so callers should check
// has_smtp_config() first. MAIL_PASSWORD is the value as stored; decrypt_password gives the usable
// one.
nlohmann::ordered_json ParametresEmail::get_smtp_config() const {
  if (!has_smtp_config())
    throw std::invalid_argument("Configuration SMTP incomplète pour le cabinet " + std::to_string(cabinet_id));
  nlohmann::ordered_json c;
  c["MAIL_SERVER"] = mail_server;
  c["MAIL_PORT"] = mail_port.value_or(587);
  c["MAIL_USERNAME"] = mail_username;
  c["MAIL_PASSWORD"] = mail_password;
  c["MAIL_USE_TLS"] = mail_use_tls;
  c["MAIL_USE_SSL"] = mail_use_ssl;
  c["MAIL_DEFAULT_SENDER"] = sender();
  return c;
}

// An empty password is stored as empty and not enciphered, since has_smtp_config and
// decrypt_password recognise a missing password by the empty string. The change reaches the
// database only with save().
void ParametresEmail::set_password(const crypto::SettingsCipher& cipher, const std::string& plain) {
  mail_password = plain.empty() ? std::string() : cipher.encipher(plain);
}

// Tries the storage forms from the most recent to the oldest, and the order matters: the
// enciphered form is recognised for certain, while the older ones are told apart by trial. Returns
// nullopt when no password is stored.
std::optional<std::string> ParametresEmail::decrypt_password(const crypto::SettingsCipher& cipher) const {
  if (mail_password.empty()) return std::nullopt;
  if (crypto::SettingsCipher::is_enciphered(mail_password)) return cipher.decipher(mail_password);
  // Earlier versions stored the base64 of the UTF-8 password, and before that the password itself.
  if (auto bytes = crypto::base64_decode(mail_password)) {
    std::string decoded = crypto::to_string(*bytes);
    // Plain text can look like base64, so the decoded bytes must also be UTF-8. A password stored
    // as abcd decodes to the bytes 69 B7 1D, which are not UTF-8, so it is returned as it stands.
    if (!decoded.empty() && text::is_utf8(decoded)) return decoded;
  }
  return mail_password;
}

// A stored port wins whatever the TLS settings. Without one, implicit TLS uses 465 and the rest
// 587.
int ParametresEmail::effective_port() const { return mail_port.value_or(mail_use_ssl ? 465 : 587); }

// If both flags are set, SSL wins and the session is encrypted from the first byte; with neither,
// it stays in clear. The timeout, the extra CA file and the rule on private hosts come from the
// transport, not from the practice's settings.
mail::SmtpOptions ParametresEmail::smtp_options(const MailTransport& transport) const {
  mail::SmtpOptions o;
  o.host = mail_server;
  o.port = effective_port();
  o.security = mail_use_ssl ? mail::Security::implicit_tls
                            : (mail_use_tls ? mail::Security::starttls : mail::Security::plain);
  o.timeout = transport.timeout;
  o.extra_ca_file = transport.extra_ca_file;
  o.allow_private_hosts = transport.allow_private_hosts;
  return o;
}

// Goes as far as announcing the sender and then quits, so the login is tried for real but no
// message is sent. SMTP failures are returned as false with a French text for the user, and the
// technical detail is logged.
std::pair<bool, std::string> ParametresEmail::test_smtp_connection(const crypto::SettingsCipher& cipher,
                                                                   const MailTransport& transport) const {
  if (!has_smtp_config()) return {false, "Configuration SMTP incomplète"};
  const auto password = decrypt_password(cipher);
  if (!password || password->empty()) return {false, "Mot de passe SMTP manquant ou invalide"};
  const std::string address = mail_server + ":" + std::to_string(effective_port());
  std::string message;
  bool opened = false;
  try {
    mail::SmtpSession session(smtp_options(transport));
    session.open();
    // Set only once open() has returned, so the handler can tell a server that was never reached
    // from one that failed later.
    opened = true;
    session.login(mail::Credentials::password(mail_username, *password));
    session.mail_from(mail::parse_mailbox(sender()).address);  // its reply is not examined
    session.quit();
    return {true, "Connexion SMTP réussie sur " + address};
  } catch (const mail::SmtpError& e) {
    using K = mail::FailureKind;
    // Comes before the switch so that, while connecting, the kinds meaning that no server answers
    // share one message. The same kinds after a successful opening get their own text below.
    if (!opened && mail::no_server_there(e.kind)) {
      message = mail::no_server_message(mail_server, effective_port());
      QN_LOG_WARNING("Test SMTP du cabinet {} en échec: {} ({})", cabinet_id, message, e.what());
      return {false, message};
    }
    // The texts of the TLS layer and of the resolver are the libraries' own (English, technical): they go
    // to the log only. The others are this program's French descriptions with the server's reply.
    switch (e.kind) {
      case K::auth_refused: message = std::string("Erreur d'authentification SMTP: ") + e.what(); break;
      case K::greeting_refused: message = std::string("Impossible de se connecter au serveur SMTP: ") + e.what(); break;
      case K::server_closed: message = std::string("Connexion fermée par le serveur SMTP: ") + e.what(); break;
      case K::recipient_refused: message = std::string("Destinataire refusé par le serveur SMTP: ") + e.what(); break;
      case K::connect_timeout:
      case K::reply_timeout: message = "Timeout de connexion au serveur SMTP " + address; break;
      case K::dns: message = "Erreur de résolution DNS pour " + mail_server; break;
      case K::tcp_refused: message = "Connexion refusée par " + address; break;
      case K::tls:
        message = "Connexion sécurisée (TLS) refusée avec " + address + " : certificat ou réglage TLS/SSL à vérifier";
        break;
      // The exception's text is kept for the log here, unlike in the default case, which shows it
      // to the user.
      case K::other: message = "Erreur inattendue lors du test SMTP"; break;
      default: message = std::string("Erreur inattendue lors du test SMTP: ") + e.what(); break;
    }
    QN_LOG_WARNING("Test SMTP du cabinet {} en échec: {} ({})", cabinet_id, message, e.what());
    return {false, message};
  } catch (const std::exception& e) {
    // Reached by errors that are not SMTP failures; their text may come from any library, so the
    // user gets only the general sentence.
    message = "Erreur inattendue lors du test SMTP";
    QN_LOG_WARNING("Test SMTP du cabinet {} en échec: {}", cabinet_id, e.what());
    return {false, message};
  }
}

// The password is not among the keys; has_smtp_config only tells whether the settings are
// complete. A null port stays null here, so the page can tell an unset port from a chosen one.
nlohmann::ordered_json ParametresEmail::to_dict() const {
  nlohmann::ordered_json d;
  d["rappel_rdv_actif"] = rappel_rdv_actif;
  d["rappel_rdv_heures_avant"] = rappel_rdv_heures_avant;
  d["rappel_paiement_actif"] = rappel_paiement_actif;
  d["rappel_paiement_jours_retard"] = rappel_paiement_jours_retard;
  d["has_smtp_config"] = has_smtp_config();
  d["mail_server"] = mail_server;
  d["mail_port"] = mail_port ? nlohmann::ordered_json(*mail_port) : nullptr;
  d["mail_username"] = mail_username;
  d["mail_default_sender"] = mail_default_sender;
  return d;
}

}  // namespace qn::models
