// The `public_booking` page group: the public booking site of a practice, open to anonymous visitors and
// exempt from CSRF tokens (the desktop edition answers 404 to all of it). The identity endpoints here let a
// known patient prove, by a code mailed to his record's address, that he may book as himself.
#include <charconv>
#include <chrono>

#include <nlohmann/json.hpp>

#include "app/models/cabinet.hpp"
#include "app/models/portail_patient.hpp"
#include "app/module.hpp"
#include "app/public_booking/booking_service.hpp"
#include "app/services/mail/email_service.hpp"
#include "app/utils/client_ip.hpp"
#include "app/web/page.hpp"
#include "config/config.hpp"
#include "framework/http/json_body.hpp"
#include "framework/http/rate_limit.hpp"
#include "framework/http/request.hpp"
#include "framework/http/response.hpp"
#include "framework/session/session.hpp"
#include "framework/session/web.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/schema.hpp"
#include "framework/text/ascii.hpp"

namespace qn::public_booking {

namespace {

using http::Response;
using Json = nlohmann::json;

struct Deps {
  std::shared_ptr<services::EmailService> mail;
  std::string secret_key;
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
  const std::string agent = page.req.header_or("User-Agent").substr(0, 500);
  const auto sent = generate_and_send_otp(page.db(), *page.deps.mail, cabinet_id, *patient_id,
                                          access::get_client_ip(page.req), agent, utc_now());
  if (sent.too_many) throw http::HttpError(429, "Trop de codes demandés pour ce patient");
  return Response::json(nlohmann::ordered_json{{"success", sent.success}, {"message", sent.message}});
}

// verify-otp: {valid, message} and, once the code is right, the booking grant.
Response api_verify_otp(BookingPage& page) {
  const Json body = body_of(page);
  const std::int64_t cabinet_id = practice_of(page);
  const std::string given = text_member(body, "patient_id"), code = text_member(body, "code");
  if (given.empty() || code.empty()) throw http::UserError("Données incomplètes", 400);
  const auto patient_id = integer_of(given);
  OtpChecked checked;
  if (patient_id) {
    checked = verify_patient_otp(page.db(), page.deps.secret_key, cabinet_id, *patient_id, code, utc_now());
  } else {
    checked.message = "Aucun code n'a été envoyé ou le code a expiré. Veuillez en demander un nouveau.";
  }
  nlohmann::ordered_json out{{"valid", checked.valid}, {"message", checked.message}};
  if (checked.booking_token) out["booking_token"] = *checked.booking_token;
  return Response::json(out);
}

// Limits of a route in place of the defaults, counted per client address.
http::RouteOptions limited(std::int64_t per_minute, std::int64_t per_hour) {
  http::RouteOptions options = access::csrf_exempt(access::public_route());
  options.limits = http::RouteLimits{.limits = {http::per_minute(per_minute), http::per_hour(per_hour)}};
  return options;
}

}  // namespace

http::PageGroup make_group(std::shared_ptr<sql::Database> db, std::shared_ptr<const tmpl::Environment> pages,
                           const config::Config& config, std::shared_ptr<services::EmailService> mail) {
  web::Group<Deps> group("public_booking", std::move(db), std::move(pages),
                         Deps{std::move(mail), config.secret_key.value_or("")}, web::Policy::json());
  const web::Texts texts{.failure = "Une erreur est survenue. Veuillez réessayer."};
  group.routes({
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
