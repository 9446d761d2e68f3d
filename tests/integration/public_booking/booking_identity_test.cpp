// The booking site's identity check through its endpoints, with the code read from the test mail relay's
// copy: identification, sending (bound to the browser that identified, limited per address and per
// patient, nothing stored when the relay refuses), checking (digits only, attempts counted, a newer code
// replacing the older), and the booking grant (single use, also under two concurrent consumptions;
// refused when old, or for another patient or practice).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/base/connections.hpp"
#include "app/app.hpp"
#include "app/models/patient.hpp"
#include "app/models/portail_patient.hpp"
#include "app/public_booking/booking_service.hpp"
#include "config/config.hpp"
#include "framework/http/rate_limiter.hpp"
#include "framework/http/test_client.hpp"
#include "framework/sql/database.hpp"
#include "tests/support/app_fixture.hpp"
#include "tests/support/mail_relay.hpp"

namespace qn {
namespace {

using test::MailRelay;
using Json = nlohmann::json;
using sql::Timestamp;

Timestamp identity_now() { return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()); }

class BookingIdentity : public test::AppTest {
 protected:
  void SetUp() override {
    auto found = MailRelay::from_env();
    if (!found) GTEST_SKIP() << "test mail relay not started (run through scripts/test)";
    relay = *found;
    start({.configure = [ca = relay.ca_file](config::Config& c) { c.mail_extra_ca_file = ca; }});
    // The limits count in fixed windows: the clock stands still, so no case straddles two minutes.
    app->limiter->set_clock([] { return std::int64_t{10 * 3600}; });
    auto s = app->db->session();
    relay.serve_practice(s, *app->settings_cipher, principal.id);
    s.commit();
    address = MailRelay::unique_address();
    patient = patient_with(address, "06 12 34 56 78");
  }

  std::int64_t patient_with(const std::string& email, const std::string& telephone) {
    auto s = app->db->session();
    models::Patient p;
    p.cabinet_id = principal.id;
    p.nom = "DURAND";
    p.prenom = "Chloé";
    p.date_naissance = Timestamp{std::chrono::sys_days{std::chrono::year{1980} / 1 / 1}};
    p.sexe = "F";
    p.telephone = telephone;
    p.email = email;
    p.created_by = principal.praticien;
    const auto id = models::Patient::create(s, p).id;
    s.commit();
    return id;
  }

  std::unique_ptr<http::TestClient> browser(const std::string& ip) {
    auto b = visitor();
    b->remote_addr = ip;
    return b;
  }
  std::string url(const std::string& what, std::int64_t cabinet = 0) {
    return "/public/rdv/api/" + std::to_string(cabinet ? cabinet : principal.id) + "/" + what;
  }
  http::TestResponse identify(http::TestClient& b, const std::string& telephone = "06.12.34.56.78") {
    return b.post_json(url("identify-patient"), {{"nom", "durand "}, {"prenom", "chloé"}, {"telephone", telephone}});
  }
  http::TestResponse send(http::TestClient& b, std::int64_t id) {
    return b.post_json(url("send-otp"), {{"patient_id", id}});
  }
  http::TestResponse verify(http::TestClient& b, std::int64_t id, const std::string& code) {
    return b.post_json(url("verify-otp"), {{"patient_id", std::to_string(id)}, {"code", code}});
  }
  // The code in the last mail the relay kept for the address.
  std::string mailed_code(const std::string& to) {
    const auto got = relay.received(to);
    if (got.is_null()) return {};
    const std::string html = got.value("html", std::string());
    const std::string marker = "color: #1F2937;\">";
    const auto at = html.find(marker);
    return at == std::string::npos ? std::string() : html.substr(at + marker.size(), 6);
  }
  std::int64_t codes(std::int64_t id) { return count("patient_otp_verifications", "patient_id = :p", {{"p", id}}); }

  std::string secret() const { return app->config->secret_key.value_or(""); }

  MailRelay relay;
  std::string address;
  std::int64_t patient = 0;
};

TEST_F(BookingIdentity, CodeSentCheckedAndGranted) {
  auto b = browser("203.0.113.7");
  const auto found = identify(*b).json();
  EXPECT_EQ(found["found"], true);
  EXPECT_EQ(found["patient_id"], patient);
  EXPECT_TRUE(found["message"].get<std::string>().starts_with("Patient trouvé. Un code de vérification va être envoyé à "))
      << found.dump();

  // An agent with a byte that is no UTF-8 is kept, cleaned, to its first 500 characters.
  const auto sent = b->post_json(url("send-otp"), {{"patient_id", patient}}, {{"User-Agent", "\xff" + std::string(700, 'a')}});
  ASSERT_EQ(sent.status, 200) << sent.body;
  EXPECT_EQ(sent.json(), (Json{{"success", true}, {"message", "Un code de vérification a été envoyé à votre adresse email."}}));
  {
    auto s = app->db->session();
    EXPECT_EQ(s.scalar("SELECT user_agent FROM patient_otp_verifications WHERE patient_id = :p", {{"p", patient}})->as_string(),
              "\xef\xbf\xbd" + std::string(499, 'a'));
  }
  const auto mail = relay.received(address);
  ASSERT_FALSE(mail.is_null());
  EXPECT_EQ(mail["subject"], "[Cabinet Principal] Votre code de vérification");
  const std::string code = mailed_code(address);
  ASSERT_EQ(code.size(), 6u);
  // The mail's log row keeps no body, so the code is nowhere but in the mailbox.
  EXPECT_EQ(count("email_logs", "type_email = 'otp_verification' AND corps_message LIKE :c", {{"c", "%" + code + "%"}}), 0);

  const std::string wrong = code == "000000" ? "111111" : "000000";
  struct Step {
    std::string typed;
    bool valid;
    std::string message;
  };
  const Step steps[] = {
      {"12345", false, "Veuillez saisir un code à 6 chiffres."},  // not counted
      {"abc", false, "Veuillez saisir un code à 6 chiffres."},
      {wrong, false, "Code incorrect. 2 tentative(s) restante(s)."},
      {code.substr(0, 3) + " " + code.substr(3), true, "Identité vérifiée avec succès."},
  };
  std::string grant;
  for (const auto& step : steps) {
    const auto r = verify(*b, patient, step.typed);
    ASSERT_EQ(r.status, 200) << r.body;
    const auto j = r.json();
    EXPECT_EQ(j["valid"], step.valid) << step.typed;
    EXPECT_EQ(j["message"], step.message) << step.typed;
    if (step.valid) grant = j.value("booking_token", "");
  }
  ASSERT_FALSE(grant.empty());
  EXPECT_EQ(count("patient_otp_verifications", "patient_id = :p AND attempts = 2 AND verified_at IS NOT NULL",
                  {{"p", patient}}),
            1);
  // Once used, the code is gone for the check.
  EXPECT_EQ(verify(*b, patient, code).json()["message"],
            "Aucun code n'a été envoyé ou le code a expiré. Veuillez en demander un nouveau.");

  auto s = app->db->session();
  EXPECT_TRUE(public_booking::consume_booking_grant(s, secret(), grant, principal.id, patient, identity_now()));
  s.commit();
  EXPECT_FALSE(public_booking::consume_booking_grant(s, secret(), grant, principal.id, patient, identity_now()));
}

TEST_F(BookingIdentity, ANewerCodeReplacesTheOlder) {
  auto b = browser("203.0.113.8");
  identify(*b);
  ASSERT_EQ(send(*b, patient).json()["success"], true);
  const std::string older = mailed_code(address);
  ASSERT_EQ(send(*b, patient).json()["success"], true);
  const std::string newer = mailed_code(address);
  ASSERT_EQ(newer.size(), 6u);
  if (older == newer) GTEST_SKIP() << "the two draws gave the same code";
  EXPECT_EQ(verify(*b, patient, older).json()["message"], "Code incorrect. 2 tentative(s) restante(s).");
  EXPECT_EQ(verify(*b, patient, newer).json()["valid"], true);
}

// The code goes through the practice's SMTP account even when its author has a secure-messaging account
// (a road that would fail here and leave a failed row before the SMTP one).
TEST_F(BookingIdentity, CodeMailTakesThePracticeSmtpAccount) {
  {
    auto s = app->db->session();
    for (const auto& r : s.query("SELECT id FROM users WHERE cabinet_id = :c", {{"c", principal.id}}))
      s.execute("INSERT INTO mssante_settings (user_id, smtp_host, smtp_port, smtp_user, smtp_password, auth_mode, "
                "use_ssl, use_starttls, is_active) VALUES (:u, '127.0.0.1', 9, :login, 'secret', 'password', :no, "
                ":no, :yes)",
                {{"u", r.get<std::int64_t>("id")},
                 {"login", "praticien" + std::to_string(r.get<std::int64_t>("id")) + "@mssante.fr"},
                 {"no", false},
                 {"yes", true}});
    s.commit();
  }
  auto b = browser("203.0.113.17");
  identify(*b);
  ASSERT_EQ(send(*b, patient).json()["success"], true);
  EXPECT_EQ(count("email_logs", "patient_id = :p", {{"p", patient}}), 1);
  EXPECT_EQ(count("email_logs", "patient_id = :p AND statut = 'envoye'", {{"p", patient}}), 1);
  EXPECT_EQ(mailed_code(address).size(), 6u);
}

// Only the patient this browser identified may be sent a code; anything else looks like an unknown patient.
TEST_F(BookingIdentity, SendingNeedsThisBrowsersIdentification) {
  const auto other = patient_with(MailRelay::unique_address(), "07 00 00 00 00");
  const Json unknown{{"success", false}, {"message", "Patient non trouvé."}};
  auto stranger = browser("203.0.113.9");
  EXPECT_EQ(send(*stranger, patient).json(), unknown);
  auto b = browser("203.0.113.10");
  identify(*b);
  EXPECT_EQ(send(*b, other).json(), unknown);
  EXPECT_EQ(send(*b, 999999).json(), unknown);
  EXPECT_EQ(b->post_json(url("send-otp"), {{"patient_id", "abc"}}).json(), unknown);
  // The identification of one practice opens nothing at another (a browser of its own: three requests a
  // minute is the address's budget).
  auto c = browser("203.0.113.16");
  identify(*c);
  EXPECT_EQ(c->post_json(url("send-otp", voisin.id), {{"patient_id", patient}}).json(), unknown);
  EXPECT_EQ(codes(patient), 0);
  EXPECT_EQ(codes(other), 0);
  EXPECT_TRUE(relay.received(address).is_null());
}

// A code is checked only for the browser that identified its patient: another browser neither uses up
// its tries nor learns that the patient is booking.
TEST_F(BookingIdentity, CheckingNeedsThisBrowsersIdentification) {
  auto b = browser("203.0.113.17");
  identify(*b);
  ASSERT_EQ(send(*b, patient).json()["success"], true);
  const std::string code = mailed_code(address);
  ASSERT_EQ(code.size(), 6u);
  const Json no_code{{"valid", false},
                     {"message", "Aucun code n'a été envoyé ou le code a expiré. Veuillez en demander un nouveau."}};
  auto stranger = browser("203.0.113.18");
  for (const std::string& typed : {std::string("000000"), std::string("111111"), std::string("222222"), code})
    EXPECT_EQ(verify(*stranger, patient, typed).json(), no_code) << typed;
  auto elsewhere = browser("203.0.113.19");
  identify(*elsewhere);
  EXPECT_EQ(elsewhere->post_json(url("verify-otp", voisin.id), {{"patient_id", patient}, {"code", code}}).json(), no_code);
  EXPECT_EQ(count("patient_otp_verifications", "patient_id = :p AND attempts = 0", {{"p", patient}}), 1);
  EXPECT_EQ(verify(*b, patient, code).json()["valid"], true);
}

TEST_F(BookingIdentity, CodeRequestsAreLimited) {
  auto b = browser("203.0.113.11");
  identify(*b);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(send(*b, patient).status, 200) << i;
  const auto fourth = send(*b, patient);
  EXPECT_EQ(fourth.status, 429);
  EXPECT_EQ(fourth.json()["error"], "Trop de requêtes");
  EXPECT_EQ(codes(patient), 3);

  // From other addresses, the patient still gets at most five codes an hour.
  auto c = browser("203.0.113.12");
  identify(*c);
  for (int i = 0; i < 2; ++i) ASSERT_EQ(send(*c, patient).json()["success"], true) << i;
  auto d = browser("203.0.113.13");
  identify(*d);
  const auto sixth = send(*d, patient);
  EXPECT_EQ(sixth.status, 429);
  EXPECT_EQ(sixth.json()["error"], "Trop de requêtes");
  EXPECT_EQ(sixth.json()["message"], "Vous avez dépassé la limite de requêtes. Veuillez patienter.");
  EXPECT_EQ(codes(patient), 5);
}

// Many addresses asking for one patient's code at the same moment: each request counts the codes of the
// others, also those still being mailed, so the patient's mailbox still gets five codes in the hour.
TEST_F(BookingIdentity, SimultaneousCodeRequestsKeepTheHourLimit) {
  constexpr int kRequests = 8;
  std::atomic<int> ready{0};
  std::vector<public_booking::OtpSent> answers(kRequests);
  std::vector<std::thread> requests;
  for (int i = 0; i < kRequests; ++i) {
    requests.emplace_back([&, i] {
      services::PooledConnections db(*app->db);
      ++ready;
      while (ready.load() < kRequests) std::this_thread::yield();
      answers[static_cast<std::size_t>(i)] = public_booking::generate_and_send_otp(
          db, *app->email, principal.id, patient, "203.0.113." + std::to_string(40 + i), "", identity_now());
    });
  }
  for (auto& t : requests) t.join();
  const auto sent = std::count_if(answers.begin(), answers.end(), [](const auto& a) { return a.success; });
  const auto refused = std::count_if(answers.begin(), answers.end(), [](const auto& a) { return a.too_many; });
  EXPECT_EQ(sent, public_booking::kMaxCodesPerHour);
  EXPECT_EQ(refused, kRequests - public_booking::kMaxCodesPerHour);
  EXPECT_EQ(codes(patient), public_booking::kMaxCodesPerHour);
  EXPECT_EQ(count("patient_otp_verifications", "patient_id = :p AND is_used = :no", {{"p", patient}, {"no", false}}), 1)
      << "only the last code mailed stays open";
  std::ifstream mails(relay.received_dir + "/" + address + ".jsonl");
  std::string line;
  int mailed = 0;
  while (std::getline(mails, line))
    if (!line.empty()) ++mailed;
  EXPECT_EQ(mailed, public_booking::kMaxCodesPerHour);
}

// A mail the relay refuses stores no code and voids none: the code sent earlier still opens the booking.
TEST_F(BookingIdentity, RefusedMailKeepsTheOlderCode) {
  const auto refused = patient_with(MailRelay::unique_address("refuse"), "07 11 22 33 44");
  {
    auto s = app->db->session();
    models::PatientOTPVerification::create_for_patient(s, principal.id, refused, "ancienne@exemple.fr", "", "",
                                                       identity_now(), std::string("424242"));
    s.commit();
  }
  auto b = browser("203.0.113.14");
  ASSERT_EQ(identify(*b, "0711223344").json()["found"], true);
  EXPECT_EQ(send(*b, refused).json(),
            (Json{{"success", false}, {"message", "Impossible d'envoyer le code. Veuillez réessayer."}}));
  EXPECT_EQ(codes(refused), 1);
  EXPECT_EQ(verify(*b, refused, "424242").json()["valid"], true);
}

TEST_F(BookingIdentity, MalformedRequests) {
  auto b = browser("203.0.113.15");
  http::TestRequest not_json;
  not_json.method = "POST";
  not_json.url = url("identify-patient");
  not_json.body = "nom=durand";
  not_json.content_type = "application/x-www-form-urlencoded";
  struct Case {
    http::TestResponse response;
    int status;
    const char* error;
  };
  const Case cases[] = {
      {b->request(not_json), 400, "Données manquantes"},
      {b->post_json(url("send-otp"), Json::array()), 400, "Données manquantes"},
      {b->post_json(url("send-otp"), Json::object()), 400, "ID patient manquant"},
      {b->post_json(url("send-otp"), {{"patient_id", ""}}), 400, "ID patient manquant"},
      {b->post_json(url("verify-otp"), {{"patient_id", patient}, {"code", "  "}}), 400, "Données incomplètes"},
      {b->post_json(url("verify-otp"), {{"code", "123456"}}), 400, "Données incomplètes"},
      {b->post_json(url("identify-patient", 999999), {{"nom", "x"}}), 404, "Cabinet non trouvé"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.response.status, c.status) << c.response.body;
    EXPECT_EQ(c.response.json().value("error", ""), c.error) << c.response.body;
  }
  // A refusal of the identification is an answer, not an error.
  const auto missing = b->post_json(url("identify-patient"), {{"nom", "DURAND"}});
  EXPECT_EQ(missing.status, 200);
  EXPECT_EQ(missing.json()["message"], "Veuillez renseigner tous les champs.");
}

// Grants issued directly on a verified code: their age, their patient and practice, their signature.
TEST_F(BookingIdentity, GrantsRefusedOutsideTheirBounds) {
  const auto now = identity_now();
  auto s = app->db->session();
  const auto verified = [&](Timestamp created) {
    auto code = models::PatientOTPVerification::create_for_patient(s, principal.id, patient, address, "", "", created,
                                                                   std::string("123456"));
    EXPECT_TRUE(code.verify(s, "123456", created + std::chrono::minutes(1)).success);
    s.commit();
    return code;
  };
  const auto code = verified(now - std::chrono::minutes(2));
  const auto grant = public_booking::issue_booking_grant(secret(), code, now);
  const auto expiry = [&] {
    return s.scalar("SELECT expires_at FROM patient_otp_verifications WHERE id = :id", {{"id", code.id}})->as_timestamp();
  };
  const auto before = expiry();
  EXPECT_FALSE(public_booking::consume_booking_grant(s, secret(), grant, principal.id, patient + 1, now));
  EXPECT_FALSE(public_booking::consume_booking_grant(s, secret(), grant, voisin.id, patient, now));
  EXPECT_FALSE(public_booking::consume_booking_grant(s, "une autre clé", grant, principal.id, patient, now));
  EXPECT_FALSE(public_booking::consume_booking_grant(s, secret(), grant + "x", principal.id, patient, now));
  EXPECT_FALSE(public_booking::consume_booking_grant(s, secret(), "", principal.id, patient, now));
  EXPECT_FALSE(
      public_booking::consume_booking_grant(s, secret(), grant, principal.id, patient, now + std::chrono::seconds(601)));
  EXPECT_EQ(expiry(), before);

  // The code's own ten minutes bound the grant too: issued two minutes ago, presented 11 minutes after
  // the code was sent.
  const auto old_code = verified(now - std::chrono::minutes(11));
  const auto late = public_booking::issue_booking_grant(secret(), old_code, now - std::chrono::minutes(2));
  EXPECT_FALSE(public_booking::consume_booking_grant(s, secret(), late, principal.id, patient, now));

  EXPECT_TRUE(public_booking::consume_booking_grant(s, secret(), grant, principal.id, patient, now));
  s.rollback();
  // Rolled back with the booking, the grant is still good.
  EXPECT_TRUE(public_booking::consume_booking_grant(s, secret(), grant, principal.id, patient, now));
  s.commit();
}

// Two wrong tries at once wait for each other on the code's row: both are counted, each sees the other's.
TEST_F(BookingIdentity, ConcurrentChecksCountEveryTry) {
  {
    auto s = app->db->session();
    models::PatientOTPVerification::create_for_patient(s, principal.id, patient, address, "", "", identity_now(),
                                                       std::string("123456"));
    s.commit();
  }
  for (int round = 0; round < 3; ++round) {
    if (round > 0) {
      auto s = app->db->session();
      s.execute("UPDATE patient_otp_verifications SET attempts = 0, is_used = :no WHERE patient_id = :p",
                {{"no", false}, {"p", patient}});
      s.commit();
    }
    std::atomic<int> ready{0};
    std::vector<std::string> messages(2);
    std::vector<std::thread> tries;
    for (int i = 0; i < 2; ++i) {
      tries.emplace_back([&, i] {
        auto s = app->db->session();
        ++ready;
        while (ready.load() < 2) std::this_thread::yield();
        messages[static_cast<std::size_t>(i)] =
            public_booking::verify_patient_otp(s, secret(), principal.id, patient, "000000", identity_now()).message;
      });
    }
    for (auto& t : tries) t.join();
    std::sort(messages.begin(), messages.end());
    EXPECT_EQ(messages, (std::vector<std::string>{"Code incorrect. 1 tentative(s) restante(s).",
                                                  "Code incorrect. 2 tentative(s) restante(s)."}))
        << "round " << round;
    EXPECT_EQ(count("patient_otp_verifications", "patient_id = :p AND attempts = 2", {{"p", patient}}), 1);
  }
}

// Two bookings presenting one grant at once: one consumption passes, the other finds nothing.
TEST_F(BookingIdentity, ConcurrentConsumptionsPassOnce) {
  const auto now = identity_now();
  std::string grant;
  {
    auto s = app->db->session();
    auto code = models::PatientOTPVerification::create_for_patient(s, principal.id, patient, address, "", "", now,
                                                                   std::string("123456"));
    ASSERT_TRUE(code.verify(s, "123456", now).success);
    s.commit();
    grant = public_booking::issue_booking_grant(secret(), code, now);
  }
  for (int round = 0; round < 5; ++round) {
    if (round > 0) {
      auto s = app->db->session();
      s.execute("UPDATE patient_otp_verifications SET expires_at = :e WHERE patient_id = :p",
                {{"e", now + std::chrono::minutes(10)}, {"p", patient}});
      s.commit();
    }
    std::atomic<int> passed{0}, ready{0};
    std::vector<std::thread> bookings;
    for (int i = 0; i < 2; ++i) {
      bookings.emplace_back([&, i] {
        auto s = app->db->session();
        ++ready;
        while (ready.load() < 2) std::this_thread::yield();
        // As the booking transaction holds its practitioner's lock: on SQLite the write lock from the start.
        s.begin(sql::TxMode::immediate);
        // The second booking's clock may read earlier than the first's: the guard must not care.
        if (public_booking::consume_booking_grant(s, secret(), grant, principal.id, patient,
                                                  now + std::chrono::seconds(i == 0 ? 2 : 1)))
          ++passed;
        s.commit();
      });
    }
    for (auto& t : bookings) t.join();
    EXPECT_EQ(passed.load(), 1) << "round " << round;
  }
}

}  // namespace
}  // namespace qn
