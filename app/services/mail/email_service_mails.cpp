// The mails that other parts of the application send through the e-mail service: their subjects, switches,
// template contexts and attachments, and the two reminder batches offered to a scheduler.
#include <filesystem>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "app/models/bilan.hpp"
#include "app/models/cabinet.hpp"
#include "app/models/comptabilite.hpp"
#include "app/models/email.hpp"
#include "app/base/connections.hpp"
#include "app/services/mail/held_session.hpp"
#include "app/models/parametres_orthoptiste.hpp"
#include "app/models/patient.hpp"
#include "app/models/planning.hpp"
#include "app/models/portail_patient.hpp"
#include "app/models/user.hpp"
#include "app/services/mail/email_service.hpp"
#include "app/services/mail/rdv_ics.hpp"
#include "app/utils/dates.hpp"
#include "app/utils/email_templates.hpp"
#include "app/utils/format.hpp"
#include "framework/log/logging.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/model.hpp"
#include "framework/template/environment.hpp"

namespace qn::services {

namespace {

using namespace std::chrono;
using utils::MailContext;
using utils::MailObject;
using utils::MailValue;

// The reminder batches compare a failed result's message with this exact text to count patients
// without an address apart from real failures. A function here that refuses for that reason must
// return this constant, not a reworded text.
constexpr const char* kMailNoPatientAddress = "Le patient n'a pas d'adresse email";
// The confirmation mail's subject while the appointment awaits the practice's confirmation.
constexpr const char* kPendingSubject = "Demande de RDV ";

// Passed as a plain int to send_appointment_mail, which picks switch, subject, template and
// calendar method from it. A value its switch does not list is handled there as a reminder.
enum AppointmentMailKind { kRdvRappel = 0, kRdvConfirmation, kRdvModification, kRdvAnnulation };

// Treats an empty string like an absent value. The calendar options use it so that a blank address
// or e-mail in the settings leaves the field unset instead of present but empty.
std::optional<std::string> mail_filled_text(const std::optional<std::string>& v) {
  if (v && !v->empty()) return v;
  return std::nullopt;
}

// Only an absent value becomes the empty MailValue; a stored empty string stays a string. Compare
// mail_filled_text, which merges the two cases.
MailValue mail_text(const std::optional<std::string>& v) { return v ? MailValue(*v) : MailValue(); }

// The timestamp is already a wall-clock reading, so its count is relabelled as local time without
// a zone conversion. Converting here would shift the hour printed in the mail.
MailValue mail_moment(sql::Timestamp naive_local) {
  return utils::MailDateTime{local_time<microseconds>{duration_cast<microseconds>(naive_local.time_since_epoch())}};
}

// floor drops the time of day and rounds towards the past, so a moment before 1970 also lands on
// its own day: 31/12/1969 18:00 gives 31/12/1969, where truncation would give 01/01/1970.
MailValue mail_day(sql::Timestamp day) { return utils::MailDate{year_month_day{floor<days>(day)}}; }

// "15/12/2025 à 09:30".
std::string mail_start_text(sql::Timestamp naive_local) {
  return utils::french_date(naive_local) + " à " + utils::hour_minute(naive_local);
}

MailValue mail_patient_object(const models::Patient& p) {
  return MailObject{{"email", mail_text(p.email)},
                    {"nom", p.nom},
                    {"prenom", p.prenom},
                    {"telephone", mail_text(p.telephone)},
                    {"nom_complet", p.get_full_name()}};
}

// An absent practice yields an empty value, not an object of blanks, so a template can test the
// whole object at once. The practitioner and settings builders below do the same.
MailValue mail_cabinet_object(const std::optional<models::Cabinet>& c) {
  if (!c) return MailValue();
  return MailObject{{"adresse", mail_text(c->adresse)}, {"code_postal", mail_text(c->code_postal)},
                    {"email", mail_text(c->email)},     {"nom", c->nom},
                    {"telephone", mail_text(c->telephone)}, {"ville", mail_text(c->ville)}};
}

MailValue mail_practitioner_object(const std::optional<models::User>& u) {
  if (!u) return MailValue();
  return MailObject{{"email", u->email},
                    {"first_name", u->first_name},
                    {"full_name", u->get_full_name()},
                    {"last_name", u->last_name},
                    {"phone", mail_text(u->phone)}};
}

MailValue mail_practice_settings_object(const std::optional<models::ParametresOrthoptiste>& p) {
  if (!p) return MailValue();
  return MailObject{{"adresse", mail_text(p->adresse)},
                    {"email", mail_text(p->email)},
                    {"nom", mail_text(p->nom)},
                    {"prenom", mail_text(p->prenom)},
                    {"telephone", mail_text(p->telephone)},
                    {"nom_complet", p->get_full_name()}};
}

// The appointment as the slots read it (start, end, length in minutes, reason), with the day and hour
// written out for the standard templates.
MailValue mail_rdv_object(const models::RendezVous& r, const std::string& motif) {
  // The length is the difference of the two stored ends cut to whole minutes: 09:30 to 10:15 gives
  // 45. The reason comes in as a parameter because the caller resolves it with mail_motif, which
  // needs the database.
  return MailObject{{"date_debut", mail_moment(r.date_debut)},
                    {"date_fin", mail_moment(r.date_fin)},
                    {"duree", duration_cast<minutes>(r.date_fin - r.date_debut).count()},
                    {"motif", motif},
                    {"statut", r.statut},
                    {"jour", utils::long_french_date(year_month_day{floor<days>(r.date_debut)})},
                    {"heure", utils::hour_minute(r.date_debut)}};
}

// The reason a mail gives: an appointment booked online keeps the fixed reason of bookings, so its
// mails name the service the patient booked instead.
std::string mail_motif(sql::Session& s, const models::RendezVous& r) {
  // The lookup runs only for an appointment that carries a service. The booking must match both
  // the appointment and its practice; no row, a null name or an empty name falls through to the
  // appointment's own reason.
  if (r.prestation_id) {
    const auto booked = s.scalar(
        "SELECT pr.nom FROM public_booking_requests b JOIN prestations pr ON pr.id = b.prestation_id "
        "WHERE b.rdv_id = :id AND b.cabinet_id = :c",
        {{"id", r.id}, {"c", r.cabinet_id}});
    if (booked && !booked->is_null() && !booked->as_string().empty()) return booked->as_string();
  }
  return r.motif;
}

// The settings as the practitioner the mail is sent for signs them (his own identity when his record
// holds it).
std::optional<models::ParametresOrthoptiste> mail_practice_settings_of(sql::Session& s, std::int64_t cabinet_id,
                                                                     std::optional<std::int64_t> practitioner_id) {
  // These settings only enrich the mail, so a failure to read them is logged and answered like
  // missing settings, and the mail still goes out without them.
  try {
    auto row = models::ParametresOrthoptiste::get_parametres(s, cabinet_id);
    // The row is replaced by the reading for this practitioner. Without a practitioner id, as for
    // a form mail with no appointment, the call still runs with an empty id.
    if (row) row = row->printed_for(s, practitioner_id);
    return row;
  } catch (const std::exception& e) {
    QN_LOG_WARNING("Paramètres du cabinet {} illisibles pour l'email: {}", cabinet_id, e.what());
    // A failed statement can leave the transaction unusable, and the callers go on querying this
    // same session. The rollback also drops whatever was still uncommitted on it, so pending
    // writes should be committed before a mail is sent.
    s.rollback();
    return std::nullopt;
  }
}

// "Orthoptiste - ": the professional title of the practice's specialty, else its name; nothing without one.
std::string mail_specialty_prefix(const std::optional<models::Cabinet>& cabinet) {
  if (!cabinet || !cabinet->specialty) return {};
  const auto& sp = *cabinet->specialty;
  // Both branches name strings inside the practice's record, so the reference copies nothing and
  // stays valid while the parameter lives. With title "Orthoptiste" the result is "Orthoptiste -
  // "; with both strings empty it is an empty prefix, without a stray dash.
  const std::string& title = sp.professional_title.empty() ? sp.name : sp.professional_title;
  return title.empty() ? std::string() : title + " - ";
}

// The custom template when the practice wrote one, else the standard page template.
std::string mail_body(const std::string& custom, const std::string& standard, const MailContext& context,
                      const tmpl::Environment& pages) {
  // An empty custom text means the practice wrote none. send_bilan_email relies on this: it passes
  // an empty string to force the standard page.
  if (!custom.empty()) return utils::render_custom_email(custom, standard, context, pages);
  return pages.render(standard, utils::mail_context_json(context));
}

// A missing patient row is a broken reference and throws, unlike a patient without an address,
// which is an ordinary failed result. In the batches the exception is caught for each item and
// counted as a failure.
models::Patient mailed_patient_record(sql::Session& s, std::int64_t patient_id) {
  auto p = models::Patient::find(s, patient_id);
  if (!p) throw std::runtime_error("Patient introuvable: " + std::to_string(patient_id));
  return *p;
}

// Covers both an absent and an empty address and checks nothing about its form. The senders must
// call it before they dereference patient.email to fill the recipients.
bool patient_has_mail_address(const models::Patient& p) { return p.email && !p.email->empty(); }

// Whether a mail text speaks of an attached file ("ci-joint", "pièce jointe", "joint à ce message"...).
bool mentions_attachment(std::string_view text) {
  // Only ASCII letters are lowered; the bytes of accented UTF-8 letters pass unchanged, which is
  // enough because the word searched is plain ASCII. "Pièce Jointe" becomes "pièce jointe" and
  // matches. The test is broad on purpose of length: any word containing "joint" counts, and the
  // cost of a match is only the standard text.
  std::string lower(text);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lower.find("joint") != std::string::npos;
}

// The author of the batches' mails: the practice's first active administrator or practitioner.
std::optional<std::int64_t> reminder_author(sql::Session& s, std::int64_t cabinet_id) {
  // Ordering by id makes the choice stable: as long as the same accounts stay active, successive
  // runs sign with the same author. No match gives an empty result, and the batches then skip the
  // practice.
  const auto users = models::User::query(
      s, "u.cabinet_id = :cabinet_id AND u.is_active = :active AND r.name IN (:admin, :praticien, :orthoptiste)"
         " ORDER BY u.id",
      {{"cabinet_id", cabinet_id},
       {"active", true},
       {"admin", models::roles::kAdmin},
       {"praticien", models::roles::kPraticien},
       {"orthoptiste", models::roles::kOrthoptiste}});
  if (users.empty()) return std::nullopt;
  return users.front().id;
}

// An explicit practice is returned as is, without looking at its switch, which is why both batches
// test the switch again after loading the settings. Without one, the practices with the switch on
// are listed in id order.
std::vector<std::int64_t> reminder_practices(sql::Session& s, std::optional<std::int64_t> cabinet_id,
                                          const char* switch_column) {
  if (cabinet_id) return {*cabinet_id};
  std::vector<std::int64_t> out;
  // A column name cannot be a bound parameter, so it is joined into the SQL text. switch_column
  // must therefore stay a literal written in the code, never a value from outside.
  for (const auto& r : s.query(std::string("SELECT cabinet_id FROM parametres_email WHERE ") + switch_column +
                                   " = :on ORDER BY cabinet_id",
                               {{"on", true}}))
    out.push_back(r.get<std::int64_t>("cabinet_id"));
  return out;
}

// Every counter starts at zero so the result has the same keys even when no practice is processed.
// The ordered JSON type keeps them in this order, and total_name lets each batch name its own
// total.
nlohmann::ordered_json reminder_counts(const char* total_name) {
  nlohmann::ordered_json c;
  c[total_name] = 0;
  c["emails_envoyes"] = 0;
  c["emails_echecs"] = 0;
  c["patients_sans_email"] = 0;
  return c;
}

// The name must be one that reminder_counts created: reading an unknown key adds a null, and
// get<int> on a null throws.
void count_mail_up(nlohmann::ordered_json& counts, const char* name, int by = 1) {
  counts[name] = counts[name].get<int>() + by;
}

}  // namespace

// Must run before any mail is sent: the senders throw a logic_error when the page templates are
// missing, and the form mail also needs the form address.
void EmailService::bind(Binding binding) { binding_ = std::move(binding); }

system_clock::time_point EmailService::now() const {
  // The clock in the options, when set, replaces the system clock, which lets the due windows, the
  // sending times and the calendar stamps be driven by a chosen time.
  return options_.clock ? options_.clock() : system_clock::now();
}

namespace {

// The sending time as the templates read it: the server's local wall clock, to the microsecond.
MailValue mail_sending_time(system_clock::time_point at) {
  // The fraction cut off here is added back to the local reading below. For 12:00:00.250, whole is
  // 12:00:00 and 250000 microseconds are added. The sum relies on local_reading giving whole
  // seconds; a reading that kept its fraction would count it twice.
  const auto whole = floor<seconds>(at);
  const auto local = utils::local_reading(at);
  return utils::MailDateTime{local_time<microseconds>{local.time_since_epoch() + floor<microseconds>(at - whole)}};
}

// Turns a forgotten bind into a clear exception instead of a null dereference. The senders call it
// near their start, before they read settings or build a context.
const tmpl::Environment& mail_pages(const std::shared_ptr<const tmpl::Environment>& pages) {
  if (!pages) throw std::logic_error("EmailService: page templates not bound");
  return *pages;
}

}  // namespace

// The recipients are used exactly as the caller gives them; the patient's own address is not
// consulted, so a report can go to other people than the patient.
EmailResult EmailService::send_bilan_email(Connections& db, const models::Patient& patient, const models::Bilan& bilan,
                                           const std::vector<std::string>& destinataires,
                                           const BilanAttachment& fichier, const MailCall& call) const {
  sql::Session& s = db.session();
  const auto& pages = mail_pages(binding_.pages);
  // The caller's practice, when given, chooses the mail settings and the practice the mail is
  // filed under. The identity printed in the text still comes from the patient's practice, read
  // just below.
  const auto cabinet_id = call.cabinet_id.value_or(bilan.cabinet_id);
  const auto settings = models::ParametresEmail::get_parametres(s, cabinet_id);
  const auto cabinet = models::Cabinet::find(s, patient.cabinet_id);
  const auto practice = mail_practice_settings_of(s, patient.cabinet_id, bilan.orthophoniste_id);
  const std::string type_bilan = bilan.type_bilan(s);
  // What the mail carries decides what its text says: it never announces a file it does not hold.
  std::optional<std::string> attached_path;
  if (const auto* path = std::get_if<std::string>(&fichier)) {
    std::error_code ec;
    // The error-code form does not throw: a path that is missing, unreadable or a directory just
    // leaves attached_path empty. The mail is then sent without a file, and its text is chosen to
    // match.
    if (std::filesystem::is_regular_file(*path, ec)) attached_path = *path;
  }
  const auto* attached_bytes = std::get_if<InlineAttachment>(&fichier);
  // True for a usable path or for bytes held in memory. It goes to the template and also decides
  // whether the practice's own text may be used, so both follow what is really attached.
  const bool piece_jointe = attached_path || attached_bytes;
  const MailContext context{
      {"patient", mail_patient_object(patient)},
      {"bilan", MailObject{{"date_bilan", mail_day(bilan.date_bilan)},
                           {"type_bilan", type_bilan},
                           {"type_label", bilan.type_label(s)},
                           {"date_texte", utils::french_date(bilan.date_bilan)}}},
      {"message_personnalise", call.message_personnalise},
      {"cabinet", mail_cabinet_object(cabinet)},
      {"date_envoi", mail_sending_time(now())},
      {"orthoptiste_name", practice ? MailValue(practice->get_full_name()) : MailValue()},
      {"piece_jointe", piece_jointe},
  };
  OutgoingEmail mail;
  mail.destinataires = destinataires;
  mail.sujet = "Bilan orthoptique - " + patient.get_full_name();
  // A practice's own text that speaks of an attachment gives way to the standard one when there is none.
  const bool custom_claims_file = !piece_jointe && mentions_attachment(settings.template_envoi_bilan);
  if (custom_claims_file)
    QN_LOG_INFO("Bilan {}: modèle du cabinet remplacé par le modèle standard (aucune pièce jointe)", bilan.id);
  mail.corps_html = mail_body(custom_claims_file ? std::string() : settings.template_envoi_bilan,
                              "emails/bilan_email.html", context, pages);
  if (attached_path) mail.pieces_jointes.push_back(*attached_path);
  if (attached_bytes) mail.pieces_jointes_inline.push_back(*attached_bytes);
  mail.cabinet_id = cabinet_id;
  mail.type_email = models::email_kind::kAssessment;
  mail.patient_id = patient.id;
  mail.bilan_id = bilan.id;
  mail.created_by = call.created_by;
  const auto practitioner = models::User::find(s, bilan.orthophoniste_id);
  // The mail holds a bare pointer into the local optional, so practitioner must outlive the
  // send_email call. The same holds in send_appointment_mail.
  mail.orthoptiste = practitioner ? &*practitioner : nullptr;
  return send_email(db, mail);
}

// A caller that keeps its own session: the same contract, the connection held during the call.
EmailResult EmailService::send_bilan_email(sql::Session& s, const models::Patient& patient, const models::Bilan& bilan,
                                           const std::vector<std::string>& destinataires,
                                           const BilanAttachment& fichier, const MailCall& call) const {
  // The wrapper is passed where a Connections is expected, so the call resolves to the other
  // overload and not to this one again. The forwarding functions below work in the same way.
  HeldSession held(s);
  return send_bilan_email(held, patient, bilan, destinataires, fichier, call);
}
EmailResult EmailService::send_rappel_rdv(sql::Session& s, const models::RendezVous& rdv, const MailCall& call) const {
  HeldSession held(s);
  return send_rappel_rdv(held, rdv, call);
}
EmailResult EmailService::send_confirmation_rdv(sql::Session& s, const models::RendezVous& rdv,
                                                const MailCall& call) const {
  HeldSession held(s);
  return send_confirmation_rdv(held, rdv, call);
}
EmailResult EmailService::send_modification_rdv(sql::Session& s, const models::RendezVous& rdv,
                                                const MailCall& call) const {
  HeldSession held(s);
  return send_modification_rdv(held, rdv, call);
}
EmailResult EmailService::send_annulation_rdv(sql::Session& s, const models::RendezVous& rdv,
                                              const MailCall& call) const {
  HeldSession held(s);
  return send_annulation_rdv(held, rdv, call);
}
EmailResult EmailService::send_rappel_paiement(sql::Session& s, const models::Seance& seance,
                                               const MailCall& call) const {
  HeldSession held(s);
  return send_rappel_paiement(held, seance, call);
}
EmailResult EmailService::send_patient_external_form_email(sql::Session& s, const models::Patient& patient,
                                                           const models::PatientExternalToken& token,
                                                           const models::RendezVous* rdv, const MailCall& call) const {
  HeldSession held(s);
  return send_patient_external_form_email(held, patient, token, rdv, call);
}

EmailResult EmailService::send_rappel_rdv(Connections& db, const models::RendezVous& rdv, const MailCall& call) const {
  return send_appointment_mail(db, rdv, call, kRdvRappel);
}
EmailResult EmailService::send_confirmation_rdv(Connections& db, const models::RendezVous& rdv,
                                                const MailCall& call) const {
  return send_appointment_mail(db, rdv, call, kRdvConfirmation);
}
EmailResult EmailService::send_modification_rdv(Connections& db, const models::RendezVous& rdv,
                                                const MailCall& call) const {
  return send_appointment_mail(db, rdv, call, kRdvModification);
}
EmailResult EmailService::send_annulation_rdv(Connections& db, const models::RendezVous& rdv,
                                              const MailCall& call) const {
  return send_appointment_mail(db, rdv, call, kRdvAnnulation);
}

// Checks run from cheapest to latest needed: switch, patient, address, then the practice data. A
// switched-off mail thus reports its switch even when the patient has no address.
EmailResult EmailService::send_appointment_mail(Connections& db, const models::RendezVous& rdv, const MailCall& call,
                                                int kind) const {
  sql::Session& s = db.session();
  struct Kind {
    const char* type_email;
    bool enabled;
    const char* off_message;
    const char* standard;
    const char* subject;  // before the prefix and the start
    const char* method;   // calendar method; none for the reminder
  };
  const auto& pages = mail_pages(binding_.pages);
  const auto cabinet_id = call.cabinet_id.value_or(rdv.cabinet_id);
  const auto settings = models::ParametresEmail::get_parametres(s, cabinet_id);
  // The lambda is called on the spot so that k can be const and each kind sets all six fields
  // together. The reminder is marked enabled here because its switch is tested by the batch, so a
  // reminder sent directly is not held back by it.
  const Kind k = [&]() -> Kind {
    switch (kind) {
      case kRdvConfirmation:
        return {"confirmation_rdv", settings.confirmation_rdv_actif, "Confirmation de RDV désactivée",
                "emails/confirmation_rdv.html", "Confirmation RDV ", "REQUEST"};
      case kRdvModification:
        return {"modification_rdv", settings.modification_rdv_actif,
                "Notification de modification de RDV désactivée", "emails/modification_rdv.html",
                "Modification RDV ", "REQUEST"};
      case kRdvAnnulation:
        return {"annulation_rdv", settings.annulation_rdv_actif, "Notification d'annulation de RDV désactivée",
                "emails/annulation_rdv.html", "Annulation RDV ", "CANCEL"};
      default:
        return {"rappel_rdv", true, "", "emails/rappel_rdv.html", "Rappel RDV - ", nullptr};
    }
  }();
  // A mail the practice switched off is answered as a success with an explanatory message, so the
  // caller's own operation does not look failed. A caller that needs to know whether a mail left
  // cannot rely on success alone.
  if (!k.enabled) return {true, std::nullopt, std::string(k.off_message)};

  const auto patient = mailed_patient_record(s, rdv.patient_id);
  if (!patient_has_mail_address(patient)) return {false, std::nullopt, std::string(kMailNoPatientAddress)};
  const auto practitioner = models::User::find(s, rdv.orthoptiste_id);
  const auto cabinet = models::Cabinet::find(s, rdv.cabinet_id);
  // The reminder has neither a calendar file nor the practice settings in its context, so the read
  // is skipped. Its template must not count on params_orthoptiste.
  const std::optional<models::ParametresOrthoptiste> practice =
      kind == kRdvRappel ? std::nullopt : mail_practice_settings_of(s, rdv.cabinet_id, rdv.orthoptiste_id);

  const std::string motif = mail_motif(s, rdv);
  MailContext context{{"rdv", mail_rdv_object(rdv, motif)},
                      {"patient", mail_patient_object(patient)},
                      {"orthoptiste", mail_practitioner_object(practitioner)},
                      {"message_personnalise", call.message_personnalise},
                      {"cabinet", mail_cabinet_object(cabinet)},
                      {"date_envoi", mail_sending_time(now())}};
  if (kind != kRdvRappel) context.emplace_back("params_orthoptiste", mail_practice_settings_object(practice));

  // Points into settings, which stays alive until the body is rendered. The reminder's text is the
  // starting value and the three tests replace it for the other kinds.
  const std::string* custom = &settings.template_rappel_rdv;
  if (kind == kRdvConfirmation) custom = &settings.template_confirmation_rdv;
  if (kind == kRdvModification) custom = &settings.template_modification_rdv;
  if (kind == kRdvAnnulation) custom = &settings.template_annulation_rdv;

  // A booking still awaiting the practice is a request: its mail and calendar text do not say confirmed.
  const bool pending = kind == kRdvConfirmation && rdv.statut == models::kStatutEnAttente;
  OutgoingEmail mail;
  mail.destinataires = {*patient.email};
  // Worked examples for a practice titled "Orthoptiste": "Confirmation RDV Orthoptiste -
  // 15/12/2025 à 09:30", or "Demande de RDV Orthoptiste - 15/12/2025 à 09:30" while pending. The
  // reminder takes no prefix: "Rappel RDV - 15/12/2025 à 09:30".
  mail.sujet = std::string(pending ? kPendingSubject : k.subject) +
               (kind == kRdvRappel ? "" : mail_specialty_prefix(cabinet)) + mail_start_text(rdv.date_debut);
  mail.corps_html = mail_body(*custom, k.standard, context, pages);
  // Only kinds with a calendar method get an event file, which leaves the reminder without one.
  if (k.method) {
    ics::RdvIcs event;
    event.rdv_id = rdv.id;
    event.date_debut = rdv.date_debut;
    event.date_fin = rdv.date_fin;
    event.motif = motif;
    event.notes = rdv.notes;
    if (practitioner) event.practitioner_name = practitioner->get_full_name();
    if (cabinet && cabinet->specialty)
      event.specialty_name = cabinet->specialty->professional_title.empty() ? cabinet->specialty->name
                                                                            : cabinet->specialty->professional_title;
    event.patient_name = patient.get_full_name();
    event.patient_email = patient.email;
    // Calendar programs use the sequence number to tell a newer version of an event from an older
    // one. It is taken from the appointment as passed in, so the caller must have raised it before
    // asking for a change or cancellation mail.
    event.sequence = rdv.ics_sequence;
    event.pending = pending;
    ics::IcsOptions options;
    options.method = k.method;
    const bool cancel = kind == kRdvAnnulation;
    // An unset value and zero both mean the default of 1440 minutes, one day ahead; a setting of
    // 30 stays 30. A cancellation passes 0 whatever the setting, as there is nothing left to be
    // reminded of.
    const int alarm = settings.ics_rappel_minutes.value_or(0);
    options.rappel_minutes = cancel ? 0 : (alarm == 0 ? 1440 : alarm);
    if (practice) {
      options.organizer_email = mail_filled_text(practice->email);
      options.organizer_name = practice->get_full_name();
      options.location = mail_filled_text(practice->adresse);
    }
    // iCalendar times have no fraction of a second, so the stamp is cut to whole seconds.
    const auto stamp = floor<seconds>(now());
    // The method in the content type must equal the one written in the calendar text, or mail
    // programs may not treat the file as an invitation or a cancellation. Both come from k.method
    // for that reason.
    mail.ics_attachment = IcsAttachment{
        cancel ? ics::generate_cancel_ics(event, options, stamp) : ics::generate_rdv_ics(event, options, stamp),
        std::string("text/calendar; charset=utf-8; method=") + k.method};
  }
  mail.cabinet_id = cabinet_id;
  mail.type_email = k.type_email;
  mail.patient_id = patient.id;
  // With sans_lien_rdv the mail is not tied to the appointment's row, while the calendar event
  // built above still carries its id.
  if (!call.sans_lien_rdv) mail.rdv_id = rdv.id;
  mail.created_by = call.created_by;
  mail.orthoptiste = practitioner ? &*practitioner : nullptr;
  return send_email(db, mail);
}

EmailResult EmailService::send_rappel_paiement(Connections& db, const models::Seance& seance,
                                               const MailCall& call) const {
  sql::Session& s = db.session();
  const auto& pages = mail_pages(binding_.pages);
  const auto patient = mailed_patient_record(s, seance.patient_id);
  if (!patient_has_mail_address(patient)) return {false, std::nullopt, std::string(kMailNoPatientAddress)};
  const auto cabinet_id = call.cabinet_id.value_or(seance.cabinet_id);
  const auto settings = models::ParametresEmail::get_parametres(s, cabinet_id);
  const auto practitioner = models::User::find(s, seance.orthoptiste_id);
  const auto cabinet = models::Cabinet::find(s, seance.cabinet_id);
  // Lateness is counted between local calendar days, not in blocks of 24 hours. A session on 1
  // March at 18:00 is 10 days late from midnight on 11 March; a session still to come gives a
  // negative number.
  const auto today = floor<days>(utils::local_reading(now()));
  const auto late = (today - floor<days>(seance.date_seance)).count();
  const MailContext context{
      {"seance", MailObject{{"date_seance", mail_day(seance.date_seance)},
                            {"montant_total", utils::MailFixed{seance.montant_total, 2}},
                            {"statut", seance.statut},
                            {"date_texte", utils::french_date(seance.date_seance)},
                            {"montant_texte", utils::euros(seance.montant_total)}}},
      {"patient", mail_patient_object(patient)},
      {"orthoptiste", mail_practitioner_object(practitioner)},
      {"message_personnalise", call.message_personnalise},
      {"cabinet", mail_cabinet_object(cabinet)},
      {"date_envoi", mail_sending_time(now())},
      {"jours_retard", static_cast<std::int64_t>(late)}};
  OutgoingEmail mail;
  // The dereference is covered by the address check at the top of the function.
  mail.destinataires = {*patient.email};
  mail.sujet = "Rappel de paiement - Séance du " + utils::french_date(seance.date_seance);
  mail.corps_html = mail_body(settings.template_rappel_paiement, "emails/rappel_paiement.html", context, pages);
  mail.cabinet_id = cabinet_id;
  mail.type_email = models::email_kind::kPaymentReminder;
  mail.patient_id = patient.id;
  mail.seance_id = seance.id;
  mail.created_by = call.created_by;
  return send_email(db, mail);
}

EmailResult EmailService::send_patient_external_form_email(Connections& db, const models::Patient& patient,
                                                           const models::PatientExternalToken& token,
                                                           const models::RendezVous* rdv,
                                                           const MailCall& call) const {
  sql::Session& s = db.session();
  const auto& pages = mail_pages(binding_.pages);
  if (!patient_has_mail_address(patient)) return {false, std::nullopt, std::string(kMailNoPatientAddress)};
  // The mail is pointless without its form link, so an unbound address throws. The account link is
  // optional and becomes an empty value in the context when it is not bound.
  if (!binding_.formulaire_url) throw std::logic_error("EmailService: self-completion address not bound");
  const auto cabinet_id = call.cabinet_id.value_or(patient.cabinet_id);
  const auto cabinet = models::Cabinet::find(s, patient.cabinet_id);
  // With an appointment the settings are read for its practitioner. Without one there is no
  // practitioner to sign, and an empty id is passed.
  const auto practice = mail_practice_settings_of(
      s, patient.cabinet_id, rdv ? std::optional<std::int64_t>(rdv->orthoptiste_id) : std::nullopt);
  // Whole days only, the rest being cut: a token lasting 7 days and 5 hours reads as 7, one
  // lasting 6 days and 23 hours as 6.
  const auto validity = duration_cast<days>(token.date_expiration - token.date_creation).count();
  const MailContext context{
      {"patient", mail_patient_object(patient)},
      {"external_token", MailObject{{"token", token.token},
                                    {"date_expiration", mail_moment(token.date_expiration)},
                                    {"date_expiration_texte", utils::french_date(token.date_expiration)}}},
      {"rdv", rdv ? mail_rdv_object(*rdv, mail_motif(s, *rdv)) : MailValue()},
      {"formulaire_url", binding_.formulaire_url(token.token)},
      {"compte_url", binding_.compte_url ? MailValue(binding_.compte_url(token.token)) : MailValue()},
      {"cabinet", mail_cabinet_object(cabinet)},
      {"params_orthoptiste", mail_practice_settings_object(practice)},
      {"date_envoi", mail_sending_time(now())},
      {"validite_jours", static_cast<std::int64_t>(validity)}};
  OutgoingEmail mail;
  mail.destinataires = {*patient.email};
  // Gives "Compléter vos informations - RDV du 15/12/2025 à 09:30" with an appointment, and
  // otherwise ends with the practice's name, or with nothing after the dash if the practice was
  // not found.
  mail.sujet = rdv ? "Compléter vos informations - RDV du " + mail_start_text(rdv->date_debut)
                   : "Compléter vos informations - " + (cabinet ? cabinet->nom : std::string());
  // This mail has no text written by the practice, so the standard page is rendered directly and
  // the mail settings are not read.
  mail.corps_html = pages.render("emails/patient_external_form.html", utils::mail_context_json(context));
  mail.cabinet_id = cabinet_id;
  mail.type_email = models::email_kind::kExternalForm;
  mail.patient_id = patient.id;
  if (rdv) mail.rdv_id = rdv->id;
  mail.created_by = call.created_by;
  return send_email(db, mail);
}

nlohmann::ordered_json EmailService::send_rappels_rdv_automatiques(sql::Session& s,
                                                                   std::optional<std::int64_t> cabinet_id) const {
  // Takes confirmed appointments that start after now and no later than the limit, and that were
  // not reminded yet; a null mark counts as not reminded. The text is built once, on the first
  // call, and the values are bound for each practice.
  static const std::string kDue =
      "SELECT " + models::RendezVous::fields().select_list() +
      " FROM rendezvous WHERE cabinet_id = :cabinet_id AND statut = :statut AND date_debut > :now"
      " AND date_debut <= :until AND (rappel_envoye IS NULL OR rappel_envoye = :no) ORDER BY date_debut, id";
  static const std::string kReminded =
      "UPDATE rendezvous SET rappel_envoye = :yes, rappel_date = :now WHERE id = :id";
  auto counts = reminder_counts("total_rdv");
  for (const auto practice : reminder_practices(s, cabinet_id, "rappel_rdv_actif")) {
    const auto settings = models::ParametresEmail::get_parametres(s, practice);
    // Needed when the caller names a practice, since reminder_practices then returns it without
    // testing the switch.
    if (!settings.rappel_rdv_actif) continue;
    const auto author = reminder_author(s, practice);
    // A practice without an author is skipped before its appointments are read, so they do not
    // show up in the total either.
    if (!author) {
      QN_LOG_WARNING("Rappels RDV du cabinet {} non envoyés: aucun administrateur ni praticien actif", practice);
      continue;
    }
    // Appointment times are stored as local wall-clock readings, so the window is built from a
    // local reading too. With 24 hours of notice at 10:00 on Monday, it runs from just after 10:00
    // that day to 10:00 on Tuesday included.
    const auto local_now = utils::local_reading(now());
    // The due rows are copied out before the first mail, so the updates, commits and rollbacks
    // below do not happen while the query's rows are being walked.
    std::vector<models::RendezVous> due;
    for (const auto& r : s.query(kDue, {{"cabinet_id", practice},
                                        {"statut", "confirmé"},
                                        {"now", local_now},
                                        {"until", local_now + hours{settings.rappel_rdv_heures_avant}},
                                        {"no", false}}))
      due.push_back(models::RendezVous::fields().from_row(r));
    count_mail_up(counts, "total_rdv", static_cast<int>(due.size()));
    for (const auto& rdv : due) {
      try {
        const auto result = send_rappel_rdv(s, rdv, MailCall{{}, practice, *author});
        if (result.success) {
          // The mark is set only after a successful send. A failed or address-less appointment
          // stays unmarked and is picked up again by later runs until its start has passed.
          // Counting after the update keeps each appointment in a single counter.
          s.execute(kReminded, {{"yes", true}, {"now", utils::local_reading(now())}, {"id", rdv.id}});
          count_mail_up(counts, "emails_envoyes");
        } else if (result.message == kMailNoPatientAddress) {
          count_mail_up(counts, "patients_sans_email");
        } else {
          count_mail_up(counts, "emails_echecs");
        }
      } catch (const std::exception& e) {
        QN_LOG_ERROR("Rappel du RDV {} en échec: {}", rdv.id, e.what());
        // Clears the failed transaction so that the next appointment starts on a usable session.
        // One bad record costs one failure and not the rest of the batch.
        s.rollback();
        count_mail_up(counts, "emails_echecs");
      }
      // Committing after each appointment keeps its mark even if a later one is rolled back; a
      // single commit at the end would lose the earlier marks and send those reminders twice.
      s.commit();
    }
  }
  return counts;
}

nlohmann::ordered_json EmailService::send_rappels_paiement_automatiques(
    sql::Session& s, std::optional<std::int64_t> cabinet_id) const {
  // The session row has no reminded mark. Repeats are held back by looking in email_logs for a
  // payment reminder with the sent status inside the last seven days, so a failed attempt does not
  // delay the next one.
  static const std::string kDue =
      "SELECT " + models::Seance::fields().select_list("se") +
      " FROM seances se WHERE se.cabinet_id = :cabinet_id AND se.statut IN (:attente, :teletransmis)"
      " AND se.date_seance <= :limit AND NOT EXISTS (SELECT 1 FROM email_logs l WHERE l.seance_id = se.id"
      " AND l.type_email = :type_email AND l.statut = :envoye AND l.date_envoi >= :since)"
      " ORDER BY se.date_seance, se.id";
  auto counts = reminder_counts("total_seances");
  for (const auto practice : reminder_practices(s, cabinet_id, "rappel_paiement_actif")) {
    const auto settings = models::ParametresEmail::get_parametres(s, practice);
    // Same second test as in the appointment batch, for a practice named by the caller.
    if (!settings.rappel_paiement_actif) continue;
    const auto author = reminder_author(s, practice);
    if (!author) {
      QN_LOG_WARNING("Rappels de paiement du cabinet {} non envoyés: aucun administrateur ni praticien actif",
                     practice);
      continue;
    }
    const auto at = now();
    // Midnight of the local day. With 30 days of delay on 31 March the limit is 1 March at 00:00,
    // and a session dated exactly then is included.
    const sql::Timestamp today = floor<days>(utils::local_reading(at));
    std::vector<models::Seance> due;
    // The limit follows the local day, while the start of the seven days comes from the clock
    // without local conversion. A reminder logged at 08:00:10 still blocks a run at 08:00:00 a
    // week later, since its time is not before the bound.
    for (const auto& r : s.query(kDue, {{"cabinet_id", practice},
                                        {"attente", "En attente"},
                                        {"teletransmis", "Télétransmis"},
                                        {"limit", today - days{settings.rappel_paiement_jours_retard}},
                                        {"type_email", models::email_kind::kPaymentReminder},
                                        {"envoye", models::email_status::kSent},
                                        {"since", floor<seconds>(at) - days{7}}}))
      due.push_back(models::Seance::fields().from_row(r));
    count_mail_up(counts, "total_seances", static_cast<int>(due.size()));
    for (const auto& seance : due) {
      try {
        const auto result = send_rappel_paiement(s, seance, MailCall{{}, practice, *author});
        // Nothing is written on the session here, as the query relies on the mail log instead. An
        // address-less patient is recognised by the exact message, so that test must come before
        // the general failure count.
        if (result.success) count_mail_up(counts, "emails_envoyes");
        else if (result.message == kMailNoPatientAddress) count_mail_up(counts, "patients_sans_email");
        else count_mail_up(counts, "emails_echecs");
      } catch (const std::exception& e) {
        QN_LOG_ERROR("Rappel de paiement de la séance {} en échec: {}", seance.id, e.what());
        // As in the appointment batch, an exception such as a missing patient is confined to this
        // session, and the commit that follows then closes an empty transaction.
        s.rollback();
        count_mail_up(counts, "emails_echecs");
      }
      s.commit();
    }
  }
  return counts;
}

}  // namespace qn::services
