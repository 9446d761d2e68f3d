/*
 * Serves the patient portal: it signs a patient in by token or by password, creates the password
 * account, lists the patient's assessments and sessions and produces the attestation PDF. Both
 * sign-ins end in active_patient, so an archived patient is refused either way. Successful
 * sign-ins, account creations and downloads go through audit, whose writer commits, so a change
 * made just before it is saved along with the audit row.
 */
#include "app/portail_patient/portal_service.hpp"

#include <nlohmann/json.hpp>

#include "app/base/connections.hpp"
#include "app/models/bilan.hpp"
#include "app/models/patient.hpp"
#include "app/models/portail_patient.hpp"
#include "app/services/audit_service.hpp"
#include "app/services/billing/attestation_service.hpp"
#include "app/utils/dates.hpp"
#include "app/utils/passwords.hpp"
#include "framework/http/errors.hpp"
#include "framework/http/user_error.hpp"
#include "framework/sql/database.hpp"

namespace qn::portail_patient {

namespace {

using Json = nlohmann::ordered_json;
using models::Patient;
using models::PatientAccount;

// No limit gives no clause, and a negative one is raised to zero: -3 gives " LIMIT 0", which
// returns no rows. The number is an int, so it can be joined to the statement as text while the
// other values are bound.
std::string limit_clause(std::optional<int> limit) {
  return limit ? " LIMIT " + std::to_string(std::max(*limit, 0)) : std::string();
}

Json portal_text_or_null(const sql::Row& r, const char* column) {
  return r.is_null(column) ? Json(nullptr) : Json(r[column].as_string());
}

// Both names are null when the LEFT JOIN found no user; the caller then sends a JSON null for the
// practitioner.
std::optional<std::string> portal_practitioner(const sql::Row& r) {
  if (r.is_null("u_first") && r.is_null("u_last")) return std::nullopt;
  return r.opt<std::string>("u_first").value_or("") + " " + r.opt<std::string>("u_last").value_or("");
}

constexpr const char* kAlreadyHasAccount =
    "Vous avez déjà un compte. Utilisez votre email et mot de passe pour vous connecter.";

// Amounts stay whole cents up to this point: 2550 becomes 25.5 for the JSON.
double portal_euros(std::int64_t cents) { return static_cast<double>(cents) / 100.0; }

}  // namespace

PortalService::PortalService(std::shared_ptr<services::StorageService> storage, Clock clock)
    : attestations_(std::make_unique<services::AttestationService>(std::move(storage))), clock_(std::move(clock)) {}

// Defaulted here, where AttestationService is a complete type, so that the member holding it can
// be destroyed.
PortalService::~PortalService() = default;

// An empty clock means the current UTC time, so passing an empty one to set_clock brings the real
// time back.
sql::Timestamp PortalService::now() const { return clock_ ? clock_() : sql::utc_now(); }

void PortalService::set_clock(Clock clock) { clock_ = std::move(clock); }

// A patient who is missing, belongs to another practice or is archived gives the same empty
// answer.
std::optional<Patient> PortalService::active_patient(sql::Session& s, std::int64_t patient_id,
                                                     std::int64_t cabinet_id) const {
  auto patient = Patient::find_in_cabinet(s, patient_id, cabinet_id);
  if (!patient || !patient->is_active) return std::nullopt;
  return patient;
}

std::optional<Patient> PortalService::token_sign_in(sql::Session& s, std::int64_t cabinet_id, std::string_view token,
                                                    const RequestContext& ctx) const {
  const auto found = models::PatientExternalToken::get_valid_token(s, token, now());
  // A valid token of another practice is answered like an unknown one, so it opens nothing outside
  // the practice that issued it.
  if (!found || found->cabinet_id != cabinet_id) return std::nullopt;
  auto patient = active_patient(s, found->patient_id, cabinet_id);
  if (!patient) return std::nullopt;
  audit(s, "patient_token_login", "patient", patient->id, "Connexion patient " + patient->get_full_name() + " via token",
        ctx);
  return patient;
}

// Looks up the account, checks the password, then records the outcome: a wrong password raises the
// failure count, a right one sets the last sign-in and writes the audit row. An unknown address, a
// wrong password and an archived patient all give the default result.
PortalService::PasswordSignIn PortalService::password_sign_in(services::Connections& connections,
                                                              std::int64_t cabinet_id, std::string_view email,
                                                              std::string_view password,
                                                              const RequestContext& ctx) const {
  // One instant serves the lock test, the failure count and the last sign-in, so they cannot
  // disagree at the edge of a lock.
  const sql::Timestamp at = now();
  std::optional<PatientAccount> account;
  {
    // The session is used only inside this block and released before the password check, so that
    // the check need not hold it. It is asked for again afterwards; the reference from here must
    // not be reused.
    sql::Session& s = connections.session();
    account = PatientAccount::get_by_email(s, email, cabinet_id);
    services::release_unless_pending(connections, s);
  }
  if (!account) {
    // Spends the time of a password check although there is no account, so the delay does not tell
    // an unknown address from a wrong password.
    utils::verify_decoy_password(password);
    return {};
  }
  // Tested before the password: while the lock lasts, even the right password does not sign in,
  // and further attempts do not add to the failure count.
  if (account->is_locked(at)) {
    // Answered as an unknown address, in the same time: the lock would tell which addresses have an account.
    utils::verify_decoy_password(password);
    return {PasswordResult::locked, std::nullopt};
  }
  const bool right = account->check_password(password);
  sql::Session& s = connections.session();
  if (!right) {
    account->increment_failed_attempts(s, at);
    // No audit row follows on this path to commit the count, so it is committed here; otherwise
    // the failures might not add up to a lock.
    s.commit();
    return {};
  }
  // An archived patient's account signs nobody in, and counts no failure: the password was right.
  auto patient = active_patient(s, account->patient_id, cabinet_id);
  if (!patient) return {};
  // Left uncommitted on purpose: the audit call below commits it together with its own row.
  account->update_last_login(s, at);
  audit(s, "patient_password_login", "patient", patient->id,
        "Connexion patient " + patient->get_full_name() + " via email/mot de passe", ctx);
  return {PasswordResult::signed_in, std::move(patient)};
}

bool PortalService::has_account(sql::Session& s, std::int64_t patient_id) {
  // Selects a constant, so a value comes back only when a row exists.
  return s.scalar("SELECT 1 FROM patient_accounts WHERE patient_id = :p", {{"p", patient_id}}).has_value();
}

// Does not look for an existing account first but relies on the unique constraints, so two
// creations at the same moment cannot both succeed. The two expected violations become a 409 with
// a text for the patient.
void PortalService::create_account(sql::Session& s, const Patient& patient, std::string_view password,
                                   const RequestContext& ctx) const {
  const sql::Timestamp at = now();
  try {
    PatientAccount::create_account(s, patient.id, patient.cabinet_id, patient.email.value_or(""), password, at);
    // The link is not used up: it still opens the self-completion form it was mailed for, and a second
    // creation is refused because the patient has an account. The audit writer commits both.
    audit(s, "patient_account_created", "patient", patient.id, "Création compte patient " + patient.get_full_name(),
          ctx);
  } catch (const sql::DatabaseError& e) {
    // The two cases need different texts: the address may belong to another account, or this
    // patient may already have one.
    const bool taken_address = PatientAccount::is_duplicate_address_error(e);
    // Another creation from the same link, a moment earlier, already made the patient's account.
    const bool patient_has_one =
        !taken_address && e.kind == sql::ErrorKind::unique_violation && e.mentions("patient_id");
    // Any other database error goes on unchanged to the caller.
    if (!taken_address && !patient_has_one) throw;
    // Clears the failed transaction before the refusal is thrown, so the session can still be
    // used.
    s.rollback();
    throw http::UserError(taken_address ? PatientAccount::kDuplicateAddress : kAlreadyHasAccount, 409, e.what());
  }
}

Json PortalService::bilans(sql::Session& s, const Patient& patient, std::optional<int> limit) const {
  const std::string sql =
      "SELECT b.id, b.date_bilan, b.statut, b.type_bilan_legacy, t.name AS type_name, u.first_name AS u_first, "
      "u.last_name AS u_last FROM bilans b "
      "LEFT JOIN assessment_types t ON t.id = b.assessment_type_id AND t.cabinet_id = b.cabinet_id "
      "LEFT JOIN users u ON u.id = b.orthophoniste_id "
      "WHERE b.cabinet_id = :c AND b.patient_id = :p ORDER BY b.date_bilan DESC, b.id DESC" +
      limit_clause(limit);
  Json out = Json::array();
  for (const auto& r : s.query(sql, {{"c", patient.cabinet_id}, {"p", patient.id}})) {
    std::string type;
    // The name from the practice's catalogue wins. The join also requires the same practice, so an
    // assessment without a matching type falls back to the label of its legacy code.
    if (!r.is_null("type_name")) type = r["type_name"].as_string();
    else type = models::Bilan::get_type_label(r.opt<std::string>("type_bilan_legacy"));
    const auto practitioner = portal_practitioner(r);
    out.push_back(Json{{"id", r["id"].as_int()},
                       {"date_bilan", utils::iso_date(r["date_bilan"].as_timestamp())},
                       {"type", type},
                       {"statut", r.opt<std::string>("statut").value_or("brouillon")},
                       {"praticien", practitioner ? Json(*practitioner) : Json(nullptr)}});
  }
  return out;
}

Json PortalService::seances(sql::Session& s, const Patient& patient, std::optional<int> limit) const {
  const std::string sql =
      "SELECT se.id, se.date_seance, se.acte_categorie, se.montant_total, se.part_ameli, se.part_mutuelle, se.statut, "
      "se.date_envoi_fse, se.date_paiement, se.type_reglement, se.ordonnance, se.commentaire_seance, se.created_at, "
      "a.nom AS acte_nom, a.categorie AS acte_cat, u.first_name AS u_first, u.last_name AS u_last "
      "FROM seances se LEFT JOIN acte_types a ON a.id = se.acte_type_id "
      "LEFT JOIN users u ON u.id = se.orthoptiste_id "
      "WHERE se.cabinet_id = :c AND se.patient_id = :p ORDER BY se.date_seance DESC, se.id DESC" +
      limit_clause(limit);
  // The same for each row, so they are made once before the loop and copied into each session.
  const Json nom = patient.nom, prenom = patient.prenom, full_name = patient.get_full_name();
  Json out = Json::array();
  for (const auto& r : s.query(sql, {{"c", patient.cabinet_id}, {"p", patient.id}})) {
    const auto practitioner = portal_practitioner(r);
    const auto categorie = r.opt<std::string>("acte_categorie");
    // Holds the current row by reference, so it is valid only within this turn of the loop.
    const auto day = [&r](const char* column) {
      return r.is_null(column) ? Json(nullptr) : Json(utils::iso_date(r[column].as_timestamp()));
    };
    // The keys and forms of the billing session's dictionary, read in one statement for the whole list.
    Json row = Json::object();
    row["id"] = r["id"].as_int();
    row["date_seance"] = utils::iso_date(r["date_seance"].as_timestamp());
    row["acte"] = portal_text_or_null(r, "acte_nom");
    // The category recorded on the session wins; when it is null or empty, the act type's category
    // is used, and null when that is missing too.
    row["acte_categorie"] = categorie && !categorie->empty() ? Json(*categorie) : portal_text_or_null(r, "acte_cat");
    row["montant_total"] = portal_euros(r["montant_total"].as_cents());
    row["part_ameli"] = portal_euros(r["part_ameli"].as_cents());
    row["part_mutuelle"] = portal_euros(r["part_mutuelle"].as_cents());
    row["statut"] = r.opt<std::string>("statut").value_or("En attente");
    row["date_envoi_fse"] = day("date_envoi_fse");
    row["date_paiement"] = day("date_paiement");
    row["type_reglement"] = portal_text_or_null(r, "type_reglement");
    // Null is kept apart from false: not recorded is not the same as no prescription.
    row["ordonnance"] = r.is_null("ordonnance") ? Json(nullptr) : Json(r["ordonnance"].as_bool());
    row["commentaire_seance"] = portal_text_or_null(r, "commentaire_seance");
    row["orthoptiste"] = practitioner ? Json(*practitioner) : Json(nullptr);
    row["created_at"] = r.is_null("created_at") ? Json(nullptr) : Json(sql::format_iso(r["created_at"].as_timestamp()));
    row["patient_nom"] = nom;
    row["patient_prenom"] = prenom;
    row["patient_full_name"] = full_name;
    out.push_back(std::move(row));
  }
  return out;
}

// The id must match the patient and the practice together; another patient's assessment and an id
// that does not exist both answer false.
bool PortalService::owns_bilan(sql::Session& s, const Patient& patient, std::int64_t bilan_id) {
  return s.scalar("SELECT 1 FROM bilans WHERE id = :id AND patient_id = :p AND cabinet_id = :c",
                  {{"id", bilan_id}, {"p", patient.id}, {"c", patient.cabinet_id}})
      .has_value();
}

// To be asked before certificate, which passes on only the session's id and the practice and does
// not compare the patient itself.
bool PortalService::owns_seance(sql::Session& s, const Patient& patient, std::int64_t seance_id) {
  return s.scalar("SELECT 1 FROM seances WHERE id = :id AND patient_id = :p AND cabinet_id = :c",
                  {{"id", seance_id}, {"p", patient.id}, {"c", patient.cabinet_id}})
      .has_value();
}

PortalService::Certificate PortalService::certificate(sql::Session& s, const Patient& patient, std::int64_t seance_id,
                                                      const RequestContext& ctx) const {
  // Written before the PDF is made, so the request stays on record even if the generation then
  // throws.
  audit(s, "patient_download_attestation", "seance", seance_id,
        "Téléchargement attestation PDF par patient " + patient.get_full_name(), ctx);
  Certificate out;
  out.pdf = attestations_->generate_attestation_pdf(s, seance_id, patient.cabinet_id, utils::local_today());
  out.filename = services::AttestationService::get_attestation_filename(s, seance_id, patient.cabinet_id);
  return out;
}

void PortalService::audit(sql::Session& s, const std::string& action, const std::string& resource, std::int64_t id,
                          const std::string& details, const RequestContext& ctx) {
  // No user id is given, because the one acting is a patient and not a user of the practice; the
  // details text names the patient instead.
  services::audit::log_action(s, std::nullopt, action,
                              {.resource_type = resource, .resource_id = id, .details = details}, ctx);
}

}  // namespace qn::portail_patient
