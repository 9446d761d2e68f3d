// The `public_booking` page group: the public booking site of a practice, open to anonymous visitors and
// exempt from CSRF tokens (the desktop edition answers 404 to all of it). The booking page and the
// confirmation are pages; the rest answers JSON with {"error": text} refusals. The identity endpoints here
// let a known patient prove, by a code mailed to his record's address, that he may book as himself.
#include <charconv>
#include <chrono>

#include <nlohmann/json.hpp>

#include "app/models/appointment_roles.hpp"
#include "app/models/cabinet.hpp"
#include "app/models/parametres_orthoptiste.hpp"
#include "app/models/patient.hpp"
#include "app/models/planning.hpp"
#include "app/models/portail_patient.hpp"
#include "app/models/user.hpp"
#include "app/module.hpp"
#include "app/public_booking/booking_service.hpp"
#include "app/public_booking/booking_transaction.hpp"
#include "app/services/mail/email_service.hpp"
#include "app/services/mail/rdv_ics.hpp"
#include "app/services/cached_reads.hpp"
#include "app/services/redis_service.hpp"
#include "app/utils/access.hpp"
#include "app/utils/client_ip.hpp"
#include "app/utils/dates.hpp"
#include "app/utils/format.hpp"
#include "app/utils/rate_limiter.hpp"
#include "app/web/page.hpp"
#include "config/config.hpp"
#include "framework/http/json_body.hpp"
#include "framework/http/rate_limit.hpp"
#include "framework/http/request.hpp"
#include "framework/http/response.hpp"
#include "framework/http/user_error.hpp"
#include "framework/session/session.hpp"
#include "framework/session/web.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/schema.hpp"
#include "framework/text/ascii.hpp"
#include "framework/text/utf8.hpp"

namespace qn::public_booking {

namespace {

using http::Response;
using Json = nlohmann::json;

struct Deps {
  std::shared_ptr<services::EmailService> mail;
  std::string secret_key;
  std::shared_ptr<const BookingTransaction> booking;
  std::shared_ptr<services::RedisService> redis;  // the planning's kept reads of the start times
};
using BookingPage = web::Page<Deps>;

// The browser session's record of the patient that the identification matched, which alone may be sent
// a code: any other identifier is answered as an unknown patient, so that nobody can probe identifiers.
constexpr const char* kIdentifiedKey = "public_booking_identified";
constexpr std::int64_t kIdentifiedSeconds = 600;
constexpr const char* kUnknownPatient = "Patient non trouvé.";

sql::Timestamp utc_now() { return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()); }

// The posted JSON object; anything else is refused with "Données manquantes".
Json body_of(BookingPage& page) {
  Json body;
  const auto why = http::parse_json_text(page.req.body, body);
  http::refuse_unsafe_json(why);
  if (why != http::JsonText::ok || !body.is_object()) throw http::UserError("Données manquantes", 400);
  return body;
}

// A member as text, trimmed; empty when missing or not a text (a number is written out).
std::string text_member(const Json& body, const char* name) {
  const auto it = body.find(name);
  if (it == body.end()) return {};
  if (it->is_string()) return text::strip_blanks(it->get_ref<const std::string&>());
  if (it->is_number_integer()) return std::to_string(it->get<std::int64_t>());
  return {};
}

std::optional<std::int64_t> integer_of(std::string_view text) {
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// The practice of the address, which must exist and be active.
std::int64_t practice_of(BookingPage& page) {
  const auto it = page.req.view_args.find("cabinet_id");
  const auto id = it == page.req.view_args.end() ? std::nullopt : integer_of(it->second);
  if (!id) throw http::UserError("Cabinet non trouvé", 404);
  const auto cabinet = models::Cabinet::find(page.db(), *id);
  if (!cabinet || !cabinet->is_active) throw http::UserError("Cabinet non trouvé", 404);
  return *id;
}

// identify-patient: the identification's answer as it is, remembered for this browser when it matched.
Response api_identify_patient(BookingPage& page) {
  const Json body = body_of(page);
  const std::int64_t cabinet_id = practice_of(page);
  const auto match = find_existing_patient(page.db(), cabinet_id, text_member(body, "nom"), text_member(body, "prenom"),
                                           text_member(body, "telephone"));
  if (match.found) {
    session::session(page.req).set(
        kIdentifiedKey,
        Json{{"cabinet_id", cabinet_id}, {"patient_id", *match.patient_id}, {"at", utc_now().time_since_epoch().count()}});
  }
  return Response::json(to_json(match));
}

// Whether this browser identified that patient of that practice in the last ten minutes.
bool identified_here(BookingPage& page, std::int64_t cabinet_id, std::int64_t patient_id) {
  const Json* seen = session::session(page.req).find(kIdentifiedKey);
  if (!seen || !seen->is_object()) return false;
  const auto member = [&](const char* name) -> std::optional<std::int64_t> {
    const auto it = seen->find(name);
    if (it == seen->end() || !it->is_number_integer()) return std::nullopt;
    return it->get<std::int64_t>();
  };
  const auto c = member("cabinet_id"), p = member("patient_id"), at = member("at");
  if (!c || !p || !at || *c != cabinet_id || *p != patient_id) return false;
  const std::int64_t now = utc_now().time_since_epoch().count();
  return *at <= now && now - *at <= kIdentifiedSeconds;
}

// send-otp: {success, message}; beyond the patient's codes of the hour, the rate limiter's 429.
Response api_send_otp(BookingPage& page) {
  const Json body = body_of(page);
  const std::int64_t cabinet_id = practice_of(page);
  const std::string given = text_member(body, "patient_id");
  if (given.empty()) throw http::UserError("ID patient manquant", 400);
  const auto patient_id = integer_of(given);
  if (!patient_id || !identified_here(page, cabinet_id, *patient_id))
    return Response::json(nlohmann::ordered_json{{"success", false}, {"message", kUnknownPatient}});
  const auto sent = generate_and_send_otp(page.connections(), *page.deps.mail, cabinet_id, *patient_id,
                                          access::get_client_ip(page.req), page.req.header_or("User-Agent"), utc_now());
  if (sent.too_many) throw http::HttpError(429, "Trop de codes demandés pour ce patient");
  return Response::json(nlohmann::ordered_json{{"success", sent.success}, {"message", sent.message}});
}

// verify-otp: {valid, message} and, once the code is right, the booking grant; a patient this browser did
// not identify is answered as one without a code.
Response api_verify_otp(BookingPage& page) {
  const Json body = body_of(page);
  const std::int64_t cabinet_id = practice_of(page);
  const std::string given = text_member(body, "patient_id"), code = text_member(body, "code");
  if (given.empty() || code.empty()) throw http::UserError("Données incomplètes", 400);
  const auto patient_id = integer_of(given);
  OtpChecked checked;
  // Only the browser that identified the patient may try his code: any other would use up his tries and
  // learn that he is booking.
  if (patient_id && identified_here(page, cabinet_id, *patient_id)) {
    checked = verify_patient_otp(page.db(), page.deps.secret_key, cabinet_id, *patient_id, code, utc_now());
  } else {
    checked.message = "Aucun code n'a été envoyé ou le code a expiré. Veuillez en demander un nouveau.";
  }
  nlohmann::ordered_json out{{"valid", checked.valid}, {"message", checked.message}};
  if (checked.booking_token) out["booking_token"] = *checked.booking_token;
  return Response::json(out);
}

using OJson = nlohmann::ordered_json;

constexpr const char* kNoPractice = "Cabinet non trouvé";
constexpr const char* kMissingParams = "Paramètres manquants";

// The practice of the path when it exists and is active.
std::optional<models::Cabinet> open_practice(BookingPage& page) {
  const auto id = integer_of(page.req.param("cabinet_id"));
  if (!id) return std::nullopt;
  auto cabinet = models::Cabinet::find(page.db(), *id);
  if (!cabinet || !cabinet->is_active) return std::nullopt;
  return cabinet;
}

// The id of the path's practice when it exists and is active (kept with the planning's reads), else 404.
std::int64_t require_open_practice(BookingPage& page) {
  const auto id = integer_of(page.req.param("cabinet_id"));
  if (!id || !practice_open(page.db(), page.deps.redis.get(), *id)) throw http::NotFound(kNoPractice);
  return *id;
}

models::Cabinet require_practice(BookingPage& page) {
  auto cabinet = open_practice(page);
  if (!cabinet) throw http::NotFound(kNoPractice);
  return *cabinet;
}

// A whole number of the query string, or nothing.
std::optional<std::int64_t> query_id(const BookingPage& page, std::string_view name) {
  const std::string* v = page.req.args().find(name);
  if (!v || v->empty() || v->size() > 18) return std::nullopt;
  std::int64_t n = 0;
  for (char c : *v) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}

// The posted JSON object; "Données manquantes" when there is none (or an empty one).
OJson posted_object(const BookingPage& page) {
  OJson body;
  const auto why = http::parse_json_text(page.req.body, body);
  http::refuse_unsafe_json(why);
  if (why != http::JsonText::ok || !body.is_object() || body.empty()) throw http::UserError("Données manquantes", 400);
  return body;
}

BookingClock clock_now() {
  return {utils::local_reading(std::chrono::system_clock::now()), sql::utc_now()};
}

OJson practitioners_json(const std::vector<Practitioner>& list) {
  OJson out = OJson::array();
  for (const auto& p : list) out.push_back(to_json(p));
  return out;
}

OJson practice_json(const models::Cabinet& c) {
  return {{"id", c.id}, {"nom", c.nom}, {"adresse", c.adresse ? OJson(*c.adresse) : OJson(nullptr)},
          {"code_postal", c.code_postal ? OJson(*c.code_postal) : OJson(nullptr)},
          {"ville", c.ville ? OJson(*c.ville) : OJson(nullptr)},
          {"telephone", c.telephone ? OJson(*c.telephone) : OJson(nullptr)}};
}

Response booking_page(BookingPage& page) {
  auto cabinet = open_practice(page);
  if (!cabinet) throw http::HttpError(404);
  const auto practitioners = get_available_practitioners(page.db(), cabinet->id);
  if (practitioners.empty())
    return page.render("public_booking/no_booking.html",
                       {{"cabinet", practice_json(*cabinet)},
                        {"message", "Aucun praticien n'a activé la prise de rendez-vous en ligne pour le moment."}});
  return page.render("public_booking/booking.html",
                     {{"cabinet", practice_json(*cabinet)}, {"practitioners", practitioners_json(practitioners)}});
}

Response api_get_practitioners(BookingPage& page) {
  const auto cabinet = require_practice(page);
  return Response::json(OJson{{"practitioners", practitioners_json(get_available_practitioners(page.db(), cabinet.id))}});
}

Response api_get_prestations(BookingPage& page) {
  const auto cabinet = require_practice(page);
  const auto practitioner_id = integer_of(page.req.param("practitioner_id"));
  const auto user = practitioner_id ? models::User::find(page.db(), *practitioner_id) : std::nullopt;
  if (!user || user->cabinet_id != cabinet.id || !user->is_active || !user->rdv_en_ligne_enabled ||
      !models::roles::holds_appointments(user->role_name))
    throw http::NotFound("Praticien non disponible");
  OJson list = OJson::array();
  for (const auto& p : get_prestations_for_practitioner(page.db(), cabinet.id, user->id)) list.push_back(p.to_dict());
  return Response::json(OJson{{"prestations", list}});
}

Response api_get_available_dates(BookingPage& page) {
  const auto practitioner_id = query_id(page, "practitioner_id");
  const auto prestation_id = query_id(page, "prestation_id");
  if (!practitioner_id || !prestation_id) throw http::UserError(kMissingParams, 400);
  const auto cabinet_id = require_open_practice(page);
  const auto now = clock_now().local_now;
  const std::string start = page.req.args().get("start_date", utils::iso_date(utils::day_of(now)));
  OJson dates = OJson::array();
  for (const auto& d :
       get_available_dates(page.db(), page.deps.redis.get(), cabinet_id, *practitioner_id, *prestation_id, start, now))
    dates.push_back(to_json(d));
  return Response::json(OJson{{"dates", dates}});
}

Response api_get_slots(BookingPage& page) {
  const auto practitioner_id = query_id(page, "practitioner_id");
  const auto prestation_id = query_id(page, "prestation_id");
  const std::string* date = page.req.args().find("date");
  if (!practitioner_id || !prestation_id || !date || date->empty()) throw http::UserError(kMissingParams, 400);
  const auto cabinet_id = require_open_practice(page);
  OJson slots = OJson::array();
  for (const auto& s : get_available_slots(page.db(), page.deps.redis.get(), cabinet_id, *practitioner_id,
                                           *prestation_id, *date, clock_now().local_now))
    slots.push_back(to_json(s));
  // The text as received, but valid UTF-8: a query may carry any byte.
  return Response::json(OJson{{"slots", slots}, {"date", text::utf8_replacing(*date)}});
}

std::string trimmed_member(const OJson& body, const char* key) {
  const auto it = body.find(key);
  if (it == body.end() || !it->is_string()) return {};
  std::string_view v = it->get_ref<const std::string&>();
  const auto blank = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!v.empty() && blank(v.front())) v.remove_prefix(1);
  while (!v.empty() && blank(v.back())) v.remove_suffix(1);
  return std::string(v);
}

Response api_check_patient(BookingPage& page) {
  const OJson body = posted_object(page);
  const auto cabinet = require_practice(page);
  const auto found =
      check_patient_exists(page.db(), cabinet.id, trimmed_member(body, "telephone"), trimmed_member(body, "email"));
  return Response::json(to_json(found));
}

BookingRequest booking_request(BookingPage& page) {
  BookingRequest in;
  in.body = posted_object(page);
  in.cabinet_id = require_practice(page).id;
  in.client = access::request_context(page.req);
  // The booking record keeps up to 500 characters of the agent (the audit row its first 255).
  if (const std::string* agent = page.req.header("User-Agent")) in.client.user_agent = text::utf8_replacing(*agent);
  return in;
}

Response api_book_existing_patient(BookingPage& page) {
  const auto in = booking_request(page);
  return Response::json(page.deps.booking->book_existing_patient(page.connections(), in, clock_now()).to_json());
}

Response api_book_appointment(BookingPage& page) {
  const auto in = booking_request(page);
  return Response::json(page.deps.booking->book_newcomer(page.connections(), in, clock_now()).to_json());
}

// The booking of the confirmation token in the path, with what the page and the download name of it.
struct ConfirmedBooking {
  models::PublicBookingRequest booking;
  std::optional<models::Cabinet> cabinet;
  std::optional<models::User> practitioner;
  std::optional<models::Prestation> prestation;
};

ConfirmedBooking confirmed_booking(BookingPage& page) {
  auto& s = page.db();
  auto booking = models::PublicBookingRequest::find_by_token(s, page.req.param("token"));
  if (!booking) throw http::HttpError(404);
  ConfirmedBooking out{*booking, models::Cabinet::find(s, booking->cabinet_id),
                       models::User::find(s, booking->practitioner_id),
                       models::Prestation::find(s, booking->prestation_id)};
  return out;
}

// The address the patient goes to, as the confirmation mail gives it: the practitioner settings' address,
// else the practice's own unless it is still the placeholder of a new installation.
std::optional<std::string> visit_address(sql::Session& s, const std::optional<models::Cabinet>& cabinet) {
  const auto blank = [](const std::string& t) { return t.find_first_not_of(" \t\r\n") == std::string::npos; };
  if (!cabinet) return std::nullopt;
  if (const auto params = models::ParametresOrthoptiste::find(s, cabinet->id); params && params->adresse && !blank(*params->adresse))
    return *params->adresse;
  const std::string street = cabinet->adresse.value_or("");
  if (blank(street) || street == "À définir") return std::nullopt;
  std::string town = cabinet->code_postal.value_or("");
  if (cabinet->ville && !blank(*cabinet->ville)) town += (town.empty() ? "" : " ") + *cabinet->ville;
  return blank(town) ? street : street + ", " + town;
}

Response confirmation_page(BookingPage& page) {
  const auto c = confirmed_booking(page);
  const std::optional<std::string> practitioner_name =
      c.practitioner ? std::optional(c.practitioner->get_full_name()) : std::nullopt;
  const std::optional<std::string> prestation_nom = c.prestation ? std::optional(c.prestation->nom) : std::nullopt;
  OJson booking = c.booking.to_dict({practitioner_name, prestation_nom});
  booking["date_text"] = utils::french_date(c.booking.date_debut);
  booking["time_text"] = utils::hour_minute(c.booking.date_debut);
  booking["end_time_text"] = utils::hour_minute(c.booking.date_fin);
  booking["confirmation_token"] = page.req.param("token");
  // The names as the practice's record keeps them, not as they were typed in the form.
  if (c.booking.patient_id)
    if (const auto patient = models::Patient::find_in_cabinet(page.db(), *c.booking.patient_id, c.booking.cabinet_id))
      booking["patient_name"] = patient->get_full_name();
  OJson context{{"booking", booking}};
  if (c.cabinet) context["cabinet"] = practice_json(*c.cabinet);
  if (c.practitioner) context["practitioner"] = {{"id", c.practitioner->id}, {"name", c.practitioner->get_full_name()}};
  if (c.prestation) context["prestation"] = c.prestation->to_dict();
  if (const auto address = visit_address(page.db(), c.cabinet)) context["adresse"] = *address;
  // The appointment's own state: pending until the practice confirms it.
  std::string statut = models::kStatutEnAttente;
  if (c.booking.rdv_id)
    if (const auto rdv = models::RendezVous::find(page.db(), *c.booking.rdv_id)) statut = rdv->statut;
  context["statut"] = statut;
  return page.render("public_booking/confirmation.html", context);
}

Response download_ics(BookingPage& page) {
  const auto c = confirmed_booking(page);
  services::ics::BookingIcs ics;
  ics.booking_id = c.booking.id;
  ics.date_debut = c.booking.date_debut;
  ics.date_fin = c.booking.date_fin;
  if (c.practitioner) ics.practitioner_name = c.practitioner->get_full_name();
  if (c.prestation) ics.prestation_nom = c.prestation->nom;
  if (const auto address = visit_address(page.db(), c.cabinet)) ics.adresse = *address;
  // Tentative until the practice confirms the appointment, as on the confirmation page.
  ics.pending = true;
  if (c.booking.rdv_id)
    if (const auto rdv = models::RendezVous::find(page.db(), *c.booking.rdv_id))
      ics.pending = rdv->statut == models::kStatutEnAttente;
  std::string day = utils::iso_date(utils::day_of(c.booking.date_debut));
  std::erase(day, '-');
  Response r(200, services::ics::generate_ics(ics), "text/calendar; charset=utf-8");
  r.set_header("Content-Disposition", "attachment; filename=rdv_" + day + ".ics");
  return r;
}

// The largest bodies the booking site posts, answered 413 beyond before they are read: a newcomer's booking
// carries his form, whose texts are bounded (three medical texts of 5000 characters and some 2000 others,
// at most 4 bytes each in JSON, plus the keys and identifiers); every other request a few identifiers.
constexpr std::size_t kNewcomerBodyBytes = 96 * 1024;
constexpr std::size_t kSmallBodyBytes = 8 * 1024;

http::RouteOptions open_route() {
  http::RouteOptions options = access::public_route();
  options.max_body = kSmallBodyBytes;
  return options;
}

// Limits of a route in place of the defaults, counted per client address.
http::RouteOptions limited(std::int64_t per_minute, std::int64_t per_hour, std::size_t max_body = kSmallBodyBytes) {
  http::RouteOptions options = access::csrf_exempt(access::public_route());
  options.limits = http::RouteLimits{.limits = {http::per_minute(per_minute), http::per_hour(per_hour)}};
  options.max_body = max_body;
  return options;
}

}  // namespace

http::PageGroup make_group(std::shared_ptr<sql::Database> db, std::shared_ptr<const tmpl::Environment> pages,
                           const config::Config& config, std::shared_ptr<services::EmailService> mail,
                           std::shared_ptr<services::RedisService> redis) {
  // Writes of the planning's tables from anywhere in the process move the kept start times' version.
  services::planning_reads::watch(redis);
  auto booking = std::make_shared<const BookingTransaction>(mail, config.secret_key.value_or(""), redis);
  web::Group<Deps> group("public_booking", std::move(db), std::move(pages),
                         Deps{std::move(mail), config.secret_key.value_or(""), std::move(booking), std::move(redis)},
                         web::Policy::json());
  const web::Texts texts{.failure = "Une erreur est survenue. Veuillez réessayer."};
  const auto open = open_route();
  const web::Texts book_texts{.failure = "Une erreur est survenue lors de la réservation.",
                              .log = "Erreur création booking: "};
  const web::Texts book_existing_texts{.failure = "Une erreur est survenue lors de la réservation.",
                                       .log = "Erreur création booking existant: "};
  group.routes({
      {"/<int:cabinet_id>", "booking_page", http::GET, booking_page, {}, {}, web::Policy::page(), true, open},
      {"/api/<int:cabinet_id>/practitioners", "api_get_practitioners", http::GET, api_get_practitioners, {}, {}, {},
       true, open},
      {"/api/<int:cabinet_id>/prestations/<int:practitioner_id>", "api_get_prestations", http::GET,
       api_get_prestations, {}, {}, {}, true, open},
      {"/api/<int:cabinet_id>/available-dates", "api_get_available_dates", http::GET, api_get_available_dates, {}, {},
       {}, true, open},
      {"/api/<int:cabinet_id>/slots", "api_get_slots", http::GET, api_get_slots, {}, {}, {}, true, open},
      // Whether a telephone or an address belongs to the practice is worth as much as an identification.
      {"/api/<int:cabinet_id>/check-patient", "api_check_patient", http::POST, api_check_patient, {}, {}, {}, true,
       limited(10, 30)},
      {"/api/<int:cabinet_id>/book-existing", "api_book_existing_patient", http::POST, api_book_existing_patient, {},
       book_existing_texts, {}, true, limited(5, 20)},
      {"/api/<int:cabinet_id>/book", "api_book_appointment", http::POST, api_book_appointment, {}, book_texts, {},
       true, limited(5, 20, kNewcomerBodyBytes)},
      {"/confirmation/<token>", "confirmation_page", http::GET, confirmation_page, {}, {}, web::Policy::page(), true,
       open},
      {"/ics/<token>", "download_ics", http::GET, download_ics, {}, {}, web::Policy::page(), true, open},
      {"/api/<int:cabinet_id>/identify-patient", "api_identify_patient", http::POST, api_identify_patient, {}, texts, {},
       /*open=*/true, limited(10, 30)},
      {"/api/<int:cabinet_id>/send-otp", "api_send_otp", http::POST, api_send_otp, {}, texts, {}, /*open=*/true,
       limited(3, 10)},
      {"/api/<int:cabinet_id>/verify-otp", "api_verify_otp", http::POST, api_verify_otp, {}, texts, {}, /*open=*/true,
       limited(10, 30)},
  });
  return group.build();
}

}  // namespace qn::public_booking

namespace qn::modules {

Module public_booking() {
  return {.name = "public_booking", .group = page_group<&public_booking::make_group>(), .prefix = "/public/rdv",
          .tables = models::public_booking_tables, .csrf_exempt = {"*"}};
}

}  // namespace qn::modules
