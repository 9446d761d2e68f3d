// The patient portal as a patient's browser sees it: the two sign-ins and what refuses them (another
// practice's link, a used link, an archived patient, a locked account, the page's own request budget),
// the same work for an unknown address, a new session identifier at each sign-in, the idle limit, the
// lists and their JSON, another patient's records, the certificate, the account made from a link, and
// the sign-out.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "app/models/portail_patient.hpp"
#include "app/portail_patient/portal_service.hpp"
#include "app/models/patient.hpp"
#include "app/utils/passwords.hpp"
#include "framework/http/user_error.hpp"
#include "framework/http/rate_limiter.hpp"
#include "framework/http/test_client.hpp"
#include "framework/session/session.hpp"
#include "framework/sql/database.hpp"
#include "tests/support/app_fixture.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/patient_records.hpp"
#include "tests/support/sign_in.hpp"

namespace qn::portal_pages {
namespace {

using namespace std::chrono;
using models::PatientAccount;

// Thirteen characters, inside the 8 to 50 that the account form accepts, so the same value serves
// for accounts stored directly and for those made through the page.
constexpr const char* kPassword = "Portail-2026!";

// Turns a few HTML entities back into their characters, so that French texts with an apostrophe
// can be searched as written: "Code d&#39;accès" becomes "Code d'accès". Entities outside this
// table, such as &amp; or &quot;, stay as they are, so an expected text containing those
// characters would not match.
std::string portal_unescape(std::string s) {
  const std::pair<std::string, std::string> entities[] = {{"&#39;", "'"}, {"&#x27;", "'"}, {"&apos;", "'"}, {"&gt;", ">"}};
  // The search resumes at the place just replaced. That ends, because the character put there is
  // not an ampersand and cannot start another entity.
  for (const auto& [entity, plain] : entities)
    for (auto pos = s.find(entity); pos != std::string::npos; pos = s.find(entity, pos)) s.replace(pos, entity.size(), plain);
  return s;
}

// Fixture for the portal: two patients of the practice `principal`, a link for the first, and a
// portal clock that reads `now`. A test moves time by adding to `now`; helpers that write to the
// database commit in a session of their own, so that the requests which follow see the rows.
class PortalPages : public test::AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    // The start is the real time cut to whole seconds. From there the portal's time stands still
    // until a test changes it, so limits can be tested to the second.
    now = floor<seconds>(system_clock::now());
    // The lambda reads the member at each call, so `now += minutes(29)` reaches the portal without
    // setting the clock again.
    app->portal->set_clock([this] { return now; });
    auto s = app->db->session();
    patient = test::make_patient(s, principal.id, principal.praticien, "MARTIN", "Paul");
    // Just the first patient is given an address here.
    // APatientWithoutAddressIsSentToCompleteTheRecord relies on the second one having none.
    s.execute("UPDATE patients SET email = :e WHERE id = :id", {{"e", std::string("paul.martin@exemple.fr")}, {"id", patient}});
    other_patient = test::make_patient(s, principal.id, principal.praticien, "DURAND", "Lea");
    s.commit();
    // Made after the commit, since token_for opens another session and stores a row that refers to
    // the patient.
    link = token_for(patient, principal.id);
  }

  // A valid link for the patient, naming `cabinet` as its practice.
  std::string token_for(std::int64_t who, std::int64_t cabinet, seconds left = hours(72)) {
    auto s = app->db->session();
    models::PatientExternalToken t;
    t.patient_id = who;
    t.cabinet_id = cabinet;
    // Created an hour before `now`, so that even an expired link has its dates in order: with
    // `left` at seconds(-1) it was created 3600 seconds ago and ended 1 second ago.
    t.date_creation = now - hours(1);
    t.date_expiration = now + left;
    // The token text is not set here; it is read from the row that create returns.
    t = models::PatientExternalToken::create(s, t);
    s.commit();
    return t.token;
  }

  // Stores an account through the model, past the pages and without any link, so `link` stays
  // unused and no request is spent.
  void make_account(std::int64_t who, const std::string& email) {
    auto s = app->db->session();
    PatientAccount::create_account(s, who, principal.id, email, kPassword, now);
    s.commit();
  }

  // A browser of its own address, so that each spends its own budget of the sign-in page.
  std::unique_ptr<http::TestClient> browser() {
    auto b = visitor();
    b->remote_addr = "192.0.2." + std::to_string(++browsers);
    return b;
  }

  // Serves both as the address to request and as the expected Location of redirects, so it has to
  // match the portal's own spelling character for character.
  std::string login_url(std::int64_t cabinet) const {
    return "/portail-patient/login?cabinet_id=" + std::to_string(cabinet);
  }

  // Spends two requests of the sign-in page's budget: form_token loads the page for its CSRF
  // token, then the form is posted. The response comes back unfollowed, so the caller can look at
  // its status or pass it to landing.
  http::TestResponse sign_in_token(http::TestClient& b, const std::string& token, std::int64_t cabinet) {
    return b.post(login_url(cabinet), {{"csrf_token", test::form_token(b, login_url(cabinet))},
                                       {"form_type", "token"},
                                       {"token", token}});
  }
  // Same two requests as sign_in_token, at the practice `principal`, which is also where
  // make_account stores its accounts.
  http::TestResponse sign_in_password(http::TestClient& b, const std::string& email, const std::string& password) {
    return b.post(login_url(principal.id), {{"csrf_token", test::form_token(b, login_url(principal.id))},
                                            {"form_type", "password"},
                                            {"email", email},
                                            {"mot_de_passe", password}});
  }
  // The page a response leads to, its entities read back.
  std::string landing(http::TestClient& b, http::TestResponse res) { return portal_unescape(b.follow(std::move(res)).body); }

  // Gives an empty string when the browser holds no session cookie. A test comparing two
  // identifiers should first check that the earlier one is not empty, or the comparison proves
  // nothing.
  std::string session_cookie(http::TestClient& b) const {
    const auto& jar = b.cookies();
    const auto it = jar.find(app->sessions->settings().cookie_name);
    return it == jar.end() ? std::string() : it->second;
  }

  // Reads the account afresh from the database, so counts changed by a request are seen. When
  // there is none the test is marked failed and a default account is returned, which lets the
  // caller go on without dereferencing nothing.
  PatientAccount account(const std::string& email) {
    auto s = app->db->session();
    auto found = PatientAccount::get_by_email(s, email, principal.id);
    EXPECT_TRUE(found) << email;
    return found.value_or(PatientAccount{});
  }

  // The portal's present moment, also used to date links, accounts and locks, so that they agree
  // with what the portal compares them to.
  sql::Timestamp now{};
  std::int64_t patient = 0, other_patient = 0;
  // A link of `patient` at `principal`, valid for 72 hours: longer than any test moves the clock,
  // so it does not expire by accident.
  std::string link;
  int browsers = 0;
};

// The practice comes from the address alone. With none there is no page to show, with an unknown
// or closed one the answer is 404, and the portal's root hands the identifier on to the sign-in
// page.
TEST_F(PortalPages, WithoutPracticeTheLoginPageSendsHomeAndAnUnknownPracticeIsMissing) {
  auto b = browser();
  auto res = b->get("/portail-patient/login");
  EXPECT_EQ(res.status, 302);
  EXPECT_EQ(res.headers.get("Location"), "/");
  // The message is on the page the redirect leads to, so the same browser, with its session, has
  // to follow it.
  EXPECT_NE(landing(*b, res).find("Cabinet non spécifié. Veuillez utiliser le lien fourni par votre orthoptiste."),
            std::string::npos);
  EXPECT_EQ(b->get("/portail-patient/login?cabinet_id=999999").status, 404);
  // An inactive practice's sign-in page is missing too, its name nowhere.
  {
    auto s = app->db->session();
    // Switched off directly in the database, as the point is what the page does with a practice
    // that exists but is inactive.
    s.execute("UPDATE cabinets SET is_active = :no WHERE id = :id", {{"no", false}, {"id", voisin.id}});
    s.commit();
  }
  const auto closed = b->get("/portail-patient/login?cabinet_id=" + std::to_string(voisin.id));
  EXPECT_EQ(closed.status, 404);
  EXPECT_EQ(closed.body.find("Cabinet Voisin"), std::string::npos);
  EXPECT_EQ(b->get("/portail-patient/?cabinet_id=" + std::to_string(principal.id)).headers.get("Location"),
            login_url(principal.id));
}

// The cases run in order against one account and one link, so a case can depend on what earlier
// ones left. "The link twice" shows that a sign-in does not use the link up, and the last case
// clears the failures counted before it.
TEST_F(PortalPages, SignInsAsATable) {
  std::int64_t archived = 0;
  {
    auto s = app->db->session();
    // The final `false` makes the patient inactive. The link made for this patient later is valid
    // by its dates and practice, so the patient's state is what refuses it.
    archived = test::make_patient(s, principal.id, principal.praticien, "ANCIEN", "Marc", std::nullopt, false);
    s.commit();
  }
  // A second link of the same patient, because `link` itself has to stay unused for the cases that
  // sign in with it.
  std::string used = token_for(patient, principal.id);
  {
    auto s = app->db->session();
    models::PatientExternalToken::find(s, used)->mark_as_used(s, "", "", now);
    s.commit();
  }
  make_account(patient, "paul.martin@exemple.fr");
  // Writes the lock's end straight into the row, so that it can be put on either side of `now`:
  // one minute ahead still refuses, one second behind no longer does.
  const auto locked_until = [this](sql::Timestamp until) {
    auto s = app->db->session();
    s.execute("UPDATE patient_accounts SET locked_until = :u WHERE patient_id = :p", {{"u", until}, {"p", patient}});
    s.commit();
  };
  const struct {
    const char* name;
    std::function<http::TestResponse(http::TestClient&)> sign_in;
    const char* message;  // on the page reached
    bool signed_in;
    // Empty unless a case needs preparation. It runs just before that case's sign-in, not when the
    // table is built, so the lock does not disturb the cases above it.
    std::function<void()> before = {};
  } cases[] = {
      {"the link's code", [&](auto& b) { return sign_in_token(b, link, principal.id); }, "Bienvenue Paul MARTIN !", true},
      {"the link twice", [&](auto& b) { return sign_in_token(b, link, principal.id); }, "Bienvenue Paul MARTIN !", true},
      {"another practice's link", [&](auto& b) { return sign_in_token(b, link, voisin.id); },
       "Code d'accès invalide ou expiré.", false},
      {"a used link", [&](auto& b) { return sign_in_token(b, used, principal.id); }, "Code d'accès invalide ou expiré.",
       false},
      {"an archived patient's link", [&](auto& b) { return sign_in_token(b, token_for(archived, principal.id), principal.id); },
       "Code d'accès invalide ou expiré.", false},
      {"capitals in the address", [&](auto& b) { return sign_in_password(b, "Paul.MARTIN@Exemple.fr", kPassword); },
       "Bienvenue Paul MARTIN !", true},
      {"a wrong password", [&](auto& b) { return sign_in_password(b, "paul.martin@exemple.fr", "mauvais"); },
       "Email ou mot de passe incorrect.", false},
      // Answered as a wrong password: only addresses with an account can be locked.
      {"a locked account", [&](auto& b) { return sign_in_password(b, "paul.martin@exemple.fr", kPassword); },
       "Email ou mot de passe incorrect.", false, [&] { locked_until(now + minutes(1)); }},
      {"a lock that has passed", [&](auto& b) { return sign_in_password(b, "paul.martin@exemple.fr", kPassword); },
       "Bienvenue Paul MARTIN !", true, [&] { locked_until(now - seconds(1)); }},
  };
  for (const auto& c : cases) {
    // The test is needed because calling an empty std::function throws.
    if (c.before) c.before();
    // A new browser per case: a session left by an earlier success would open the dashboard and
    // hide a refusal.
    auto b = browser();
    const std::string page = landing(*b, c.sign_in(*b));
    EXPECT_NE(page.find(c.message), std::string::npos) << c.name;
    // The message alone could mislead, so the dashboard is asked too: 200 with a sign-in, a
    // redirect without one.
    EXPECT_EQ(b->get("/portail-patient/dashboard").status, c.signed_in ? 200 : 302) << c.name;
  }
  // "A wrong password" raised the count, and the closing successful sign-in brought it back to 0.
  // A failing case added at the end of the table would break this line.
  EXPECT_EQ(account("paul.martin@exemple.fr").failed_login_attempts, 0) << "a sign-in resets the count";
  // Two entries for the two successful cases with `link`; the refused links and the password
  // sign-ins add none under this action. User and practice are NULL in them, as a patient is not a
  // staff user.
  EXPECT_EQ(count("audit_logs", "action = :a AND user_id IS NULL AND cabinet_id IS NULL",
                  {{"a", std::string("patient_token_login")}}),
            2);
}

// An unknown address and a locked account answer alike, in the same work: neither tells which addresses
// have an account.
TEST_F(PortalPages, AnUnknownAddressAndALockedAccountEachCostOnePasswordCheck) {
  make_account(patient, "paul.martin@exemple.fr");
  // One browser is enough for the whole test: three sign-ins take two requests each, six of the
  // ten that the sign-in page grants in a minute.
  auto b = browser();
  // A running counter, so what counts is the difference between a reading before and one after a
  // sign-in. Exactly one is expected: none would answer faster, two would answer slower, and
  // either would tell the cases apart.
  const auto checks = [] { return utils::password_verifications(); };
  auto before = checks();
  EXPECT_NE(landing(*b, sign_in_password(*b, "personne@exemple.fr", kPassword)).find("Email ou mot de passe incorrect."),
            std::string::npos);
  EXPECT_EQ(checks() - before, 1u) << "the decoy hash is checked as a real one would be";
  before = checks();
  sign_in_password(*b, "paul.martin@exemple.fr", "mauvais");
  EXPECT_EQ(checks() - before, 1u);
  {
    auto s = app->db->session();
    // The account is read in account()'s own session, but the lock is written through `s` and
    // takes effect for the next request once `s` commits.
    account("paul.martin@exemple.fr").lock_account(s, now);
    s.commit();
  }
  before = checks();
  // The right password is sent on purpose, so the lock is what refuses it.
  const std::string locked = landing(*b, sign_in_password(*b, "paul.martin@exemple.fr", kPassword));
  EXPECT_EQ(checks() - before, 1u) << "a locked account costs the decoy check an unknown address costs";
  EXPECT_NE(locked.find("Email ou mot de passe incorrect."), std::string::npos);
  EXPECT_EQ(locked.find("verrouillé"), std::string::npos);
  EXPECT_EQ(b->get("/portail-patient/dashboard").status, 302);
}

// The lock comes from real failed sign-ins here, not from a value written into the row, and its
// end is reached by moving the portal's clock.
TEST_F(PortalPages, FiveFailuresLockAndTheLockEndsAfterThirtyMinutes) {
  make_account(patient, "paul.martin@exemple.fr");
  // Seven sign-ins at two requests each make 14, more than the ten allowed in a minute. With the
  // limiter on, 429 answers would stop the failures from being counted.
  app->limiter->set_enabled(false);
  auto b = browser();
  for (int i = 0; i < 5; ++i) sign_in_password(*b, "paul.martin@exemple.fr", "mauvais");
  EXPECT_EQ(account("paul.martin@exemple.fr").failed_login_attempts, 5);
  EXPECT_NE(landing(*b, sign_in_password(*b, "paul.martin@exemple.fr", kPassword)).find("Email ou mot de passe incorrect."),
            std::string::npos);
  EXPECT_EQ(b->get("/portail-patient/dashboard").status, 302) << "the right password is refused while locked";
  // The clock stood still during the failures, so the lock dates from the old `now`. One second
  // past thirty minutes is just beyond its end.
  now += minutes(30) + seconds(1);
  EXPECT_NE(landing(*b, sign_in_password(*b, "paul.martin@exemple.fr", kPassword)).find("Bienvenue Paul MARTIN !"),
            std::string::npos);
  EXPECT_EQ(account("paul.martin@exemple.fr").failed_login_attempts, 0);
}

TEST_F(PortalPages, TheEleventhTryInAMinuteIsAnsweredTooManyRequests) {
  // The limiter has a clock of its own, apart from `now`. Held at one value, it keeps every
  // request of the test in the same window, however slowly the test runs.
  app->limiter->set_clock([] { return std::int64_t{1'800'000'000}; });
  auto b = browser();
  // The token is read once and reused. Loading the page before each post would spend two requests
  // per try and reach the limit too early.
  const std::string csrf = test::form_token(*b, login_url(principal.id));  // the first request
  const auto wrong_code = [&] {
    return b->post(login_url(principal.id),
                   {{"csrf_token", csrf}, {"form_type", "token"}, {"token", "00000000-0000-4000-8000-000000000000"}});
  };
  // Numbered from 2 because the page load was the first request. Nine posts bring the total to
  // ten, each answered 200 with the form shown again, and the next one is the eleventh.
  for (int i = 2; i <= 10; ++i) EXPECT_EQ(wrong_code().status, 200) << i;
  EXPECT_EQ(wrong_code().status, 429);
  // Even the right code waits now; another client keeps its own budget.
  EXPECT_EQ(b->post(login_url(principal.id), {{"csrf_token", csrf}, {"form_type", "token"}, {"token", link}}).status, 429);
  auto other = browser();
  EXPECT_NE(landing(*other, sign_in_token(*other, link, principal.id)).find("Bienvenue Paul MARTIN !"), std::string::npos);
}

// Guards against a session identifier known before the sign-in being worth anything after it, for
// both ways of signing in.
TEST_F(PortalPages, EachSignInGetsANewSessionIdentifier) {
  make_account(patient, "paul.martin@exemple.fr");
  auto b = browser();
  b->get(login_url(principal.id));
  const std::string planted = session_cookie(*b);
  // Without a first identifier the comparisons below would pass for the wrong reason, so the test
  // stops here.
  ASSERT_FALSE(planted.empty());
  sign_in_token(*b, link, principal.id);
  const std::string after_token = session_cookie(*b);
  EXPECT_NE(after_token, planted);
  EXPECT_EQ(b->get("/portail-patient/dashboard").status, 200);
  b->get("/portail-patient/logout");
  sign_in_password(*b, "paul.martin@exemple.fr", kPassword);
  // Compared with the identifier of the link sign-in, to show that signing out and in again in the
  // same browser does not bring the old one back.
  EXPECT_NE(session_cookie(*b), after_token);
  // The identifier of before the sign-in opens nothing.
  auto old = browser();
  // Plays someone who holds the identifier from before the sign-in: another browser with that
  // cookie set by hand.
  old->set_cookie(app->sessions->settings().cookie_name, planted);
  EXPECT_EQ(old->get("/portail-patient/dashboard").status, 302);
}

// The limit runs from the last page, not from the sign-in. The second page is reached 58 minutes
// after signing in and still opens, because only 29 have passed since the first.
TEST_F(PortalPages, ASignInIdleForThirtyMinutesIsOver) {
  auto b = browser();
  sign_in_token(*b, link, principal.id);
  now += minutes(29);
  EXPECT_EQ(b->get("/portail-patient/dashboard").status, 200);
  now += minutes(29);  // idle 29 minutes since the last page
  EXPECT_EQ(b->get("/portail-patient/documents").status, 200);
  // One second past the limit since the last page. The link is valid for 72 hours, so its end
  // plays no part.
  now += minutes(30) + seconds(1);
  auto res = b->get("/portail-patient/dashboard");
  EXPECT_EQ(res.status, 302);
  EXPECT_NE(landing(*b, res).find("Vous devez vous connecter pour accéder à cette page."), std::string::npos);
  // Asked a second time because the refused request must not count as activity that revives the
  // sign-in.
  EXPECT_EQ(b->get("/portail-patient/documents").status, 302) << "the sign-in is gone";
}

// The patient's state is looked up during the session, not just at sign-in, so archiving takes
// effect on the next request.
TEST_F(PortalPages, AnArchivedPatientIsSignedOut) {
  auto b = browser();
  sign_in_token(*b, link, principal.id);
  // Proves the session was open, so that the redirects below come from the archiving.
  ASSERT_EQ(b->get("/portail-patient/dashboard").status, 200);
  {
    auto s = app->db->session();
    s.execute("UPDATE patients SET is_active = :no WHERE id = :id", {{"no", false}, {"id", patient}});
    s.commit();
  }
  EXPECT_EQ(b->get("/portail-patient/dashboard").status, 302);
  // The JSON address answers with the same redirect as the pages, so a caller has to expect a 302
  // there and not a JSON error.
  EXPECT_EQ(b->get("/portail-patient/api/documents").status, 302);
}

TEST_F(PortalPages, ListsShowThePatientsRecordsAndTheJsonKeepsStoredDetailsInside) {
  std::vector<std::int64_t> mine;
  std::int64_t stranger_bilan = 0, stranger_seance = 0, own_seance = 0;
  {
    auto s = app->db->session();
    // Twelve, to pass the dashboard's limit: it shows 10 of them while the documents page and the
    // JSON give all 12.
    for (int i = 0; i < 12; ++i) mine.push_back(test::make_bilan(s, principal.id, patient, principal.praticien));
    // One record gets a stored file path, a report text and a raw state. The first two must not
    // leave the server, and the third must be shown by its label.
    s.execute("UPDATE bilans SET resultat_dem_test = :p, rapport_ia_genere = :r, statut = :st WHERE id = :id",
              {{"p", std::string("1/bilans/dem.png")}, {"r", std::string("Rapport confidentiel")},
               {"st", std::string("brouillon")}, {"id", mine.front()}});
    own_seance = test::make_billing_session(s, principal.id, patient, principal.praticien);
    stranger_bilan = test::make_bilan(s, principal.id, other_patient, principal.praticien);
    stranger_seance = test::make_billing_session(s, principal.id, other_patient, principal.praticien);
    s.commit();
  }
  auto b = browser();
  sign_in_token(*b, link, principal.id);
  // Counts the occurrences of an attribute in the page, which equals the number of rows as long as
  // a row carries it once.
  const auto rows = [](const std::string& body, const char* attribute) {
    std::size_t n = 0;
    for (auto pos = body.find(attribute); pos != std::string::npos; pos = body.find(attribute, pos + 1)) ++n;
    return n;
  };
  const auto dashboard = b->get("/portail-patient/dashboard").body;
  EXPECT_EQ(rows(dashboard, "data-bilan-id="), 10u);
  EXPECT_EQ(rows(dashboard, "data-seance-id="), 1u);
  EXPECT_EQ(dashboard.find("/bilan/"), std::string::npos) << "no link to a file that does not exist";
  const auto documents = b->get("/portail-patient/documents").body;
  EXPECT_EQ(rows(documents, "data-bilan-id="), 12u);
  EXPECT_NE(documents.find("<td>Brouillon</td>"), std::string::npos) << "the state by its label";
  EXPECT_EQ(documents.find("<td>brouillon</td>"), std::string::npos);
  EXPECT_NE(documents.find("/portail-patient/seance/" + std::to_string(own_seance) + "/attestation"), std::string::npos);
  // The closing quote is part of the text searched: without it, identifier 1 would also match a
  // row with identifier 12.
  EXPECT_EQ(documents.find("data-seance-id=\"" + std::to_string(stranger_seance) + "\""), std::string::npos);

  auto res = b->get("/portail-patient/api/documents");
  ASSERT_EQ(res.status, 200);
  const auto json = nlohmann::json::parse(res.body);
  ASSERT_EQ(json["bilans"].size(), 12u);
  for (const auto& bilan : json["bilans"]) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : bilan.items()) keys.push_back(key);
    std::sort(keys.begin(), keys.end());
    // The keys are compared as a complete sorted list, so a field added to the JSON fails here
    // until someone decides that patients may see it.
    EXPECT_EQ(keys, (std::vector<std::string>{"date_bilan", "id", "praticien", "statut", "type"}));
    EXPECT_NE(bilan["id"], stranger_bilan);
  }
  // Searched in the raw body, which catches the stored details under any key and at any depth.
  EXPECT_EQ(res.body.find("Rapport confidentiel"), std::string::npos);
  EXPECT_EQ(res.body.find("dem.png"), std::string::npos);
  ASSERT_EQ(json["seances"].size(), 1u);
  EXPECT_EQ(json["seances"][0]["id"], own_seance);
  EXPECT_EQ(json["seances"][0]["montant_total"], 25.0);
  EXPECT_EQ(json["seances"][0]["patient_full_name"], "Paul MARTIN");
}

// Every refusal is a 404, so a patient cannot tell a record belonging to someone else from one
// that does not exist.
TEST_F(PortalPages, AnotherPatientsRecordsAreMissingAndTheCertificateIsTheSessions) {
  std::int64_t own_bilan = 0, stranger_bilan = 0, own_seance = 0, stranger_seance = 0, neighbour_seance = 0;
  {
    auto s = app->db->session();
    own_bilan = test::make_bilan(s, principal.id, patient, principal.praticien);
    stranger_bilan = test::make_bilan(s, principal.id, other_patient, principal.praticien);
    own_seance = test::make_billing_session(s, principal.id, patient, principal.praticien);
    stranger_seance = test::make_billing_session(s, principal.id, other_patient, principal.praticien);
    // A patient of the other practice, so the refusals cover both a stranger in the same practice
    // and one outside it.
    const auto neighbour = test::make_patient(s, voisin.id, voisin.praticien, "VOISIN", "Vic");
    neighbour_seance = test::make_billing_session(s, voisin.id, neighbour, voisin.praticien);
    s.commit();
  }
  auto b = browser();
  sign_in_token(*b, link, principal.id);
  // The last address is wrapped in std::string because the elements of a braced list in a
  // range-for must share one type; the others are already strings through the concatenation.
  for (const auto& url : {"/portail-patient/bilan/" + std::to_string(stranger_bilan) + "/pdf",
                          "/portail-patient/seance/" + std::to_string(stranger_seance) + "/attestation",
                          "/portail-patient/seance/" + std::to_string(neighbour_seance) + "/attestation",
                          std::string("/portail-patient/seance/999999/attestation")})
    EXPECT_EQ(b->get(url).status, 404) << url;

  // For the patient's own record the address answers 200, but with JSON naming the record and not
  // with a PDF.
  auto placeholder = b->get("/portail-patient/bilan/" + std::to_string(own_bilan) + "/pdf");
  EXPECT_EQ(placeholder.status, 200);
  EXPECT_EQ(nlohmann::json::parse(placeholder.body)["bilan_id"], own_bilan);
  EXPECT_EQ(count("audit_logs", "action = :a", {{"a", std::string("patient_download_bilan")}}), 0)
      << "nothing was downloaded";

  auto pdf = b->get("/portail-patient/seance/" + std::to_string(own_seance) + "/attestation");
  ASSERT_EQ(pdf.status, 200) << pdf.body.substr(0, 500);
  EXPECT_EQ(pdf.headers.get("Content-Type"), "application/pdf");
  EXPECT_TRUE(pdf.body.starts_with("%PDF"));
  // The name is built from the patient's first and last name and a date. This test sets no date,
  // so 20240304 rests on the record that make_billing_session stores.
  EXPECT_NE(pdf.headers.get("Content-Disposition").find("attestation_Paul_MARTIN_20240304.pdf"), std::string::npos)
      << pdf.headers.get("Content-Disposition");
  EXPECT_EQ(count("audit_logs", "action = :a AND resource_id = :id",
                  {{"a", std::string("patient_download_attestation")}, {"id", own_seance}}),
            1);
}

// A certificate that cannot be produced (here the practice's settings row, which the certificate creates
// when missing, is refused by the database) is logged and told on the documents page; nothing is sent.
TEST_F(PortalPages, ACertificateThatFailsIsToldOnTheDocumentsPage) {
  std::int64_t seance = 0;
  {
    auto s = app->db->session();
    seance = test::make_billing_session(s, principal.id, patient, principal.praticien);
    // With the row gone, the certificate has to insert a new one, and that is the statement the
    // trigger below refuses.
    s.execute("DELETE FROM parametres_orthoptiste WHERE cabinet_id = :c", {{"c", principal.id}});
    if (s.is_postgresql()) {
      // PostgreSQL wants the trigger's body in a function. OR REPLACE matters because the cleanup
      // drops the trigger but leaves the function, which a later run on the same database would
      // find.
      s.execute("CREATE OR REPLACE FUNCTION portal_refuse_settings() RETURNS trigger AS $$ BEGIN "
                "RAISE EXCEPTION 'refus du banc de test'; END $$ LANGUAGE plpgsql");
      s.execute("CREATE TRIGGER portal_refuse_settings BEFORE INSERT ON parametres_orthoptiste "
                "FOR EACH ROW EXECUTE FUNCTION portal_refuse_settings()");
    } else {
      // SQLite takes the body inside the trigger itself, where RAISE(ABORT) makes the insert fail.
      s.execute("CREATE TRIGGER portal_refuse_settings BEFORE INSERT ON parametres_orthoptiste "
                "BEGIN SELECT RAISE(ABORT, 'refus du banc de test'); END");
    }
    s.commit();
  }
  // Removes the trigger when the test ends, including when an ASSERT returns early. Left behind,
  // it would refuse new settings rows to whatever uses the database next, and creating it again
  // would fail.
  struct DropTrigger {
    sql::Database& db;
    ~DropTrigger() {
      auto s = db.session();
      // PostgreSQL's DROP TRIGGER names the table, SQLite's does not accept it.
      s.execute(s.is_postgresql() ? "DROP TRIGGER IF EXISTS portal_refuse_settings ON parametres_orthoptiste"
                                  : "DROP TRIGGER IF EXISTS portal_refuse_settings");
      s.commit();
    }
  } drop{*app->db};
  // Set up before the request, so that the line logged while the certificate fails is captured.
  test::LogCapture log;
  auto b = browser();
  sign_in_token(*b, link, principal.id);
  auto res = b->get("/portail-patient/seance/" + std::to_string(seance) + "/attestation");
  ASSERT_EQ(res.status, 302) << res.body.substr(0, 300);
  EXPECT_EQ(res.headers.get("Location"), "/portail-patient/documents");
  EXPECT_NE(landing(*b, res).find("Erreur lors de la génération de l'attestation."), std::string::npos);
  EXPECT_TRUE(log.contains("Erreur génération attestation: "));
}

TEST_F(PortalPages, AnAccountIsMadeOnceAndLeavesTheSelfCompletionLinkUsable) {
  auto b = browser();
  const std::string url = "/portail-patient/create-account/" + link;
  auto form = b->get(url);
  ASSERT_EQ(form.status, 200);
  EXPECT_NE(form.body.find("paul.martin@exemple.fr"), std::string::npos);
  // One CSRF token serves all the posts of this test, refused ones included.
  const std::string csrf = test::form_token(*b, url);
  const auto post = [&](const std::string& first, const std::string& second) {
    return b->post(url, {{"csrf_token", csrf}, {"mot_de_passe", first}, {"confirmer_mot_de_passe", second}});
  };
  // One case on each side of the length rule, 5 characters and 51, then two passwords of accepted
  // length that differ.
  const struct {
    std::string first, second, message;
  } refused[] = {{"court", "court", "Le mot de passe doit contenir entre 8 et 50 caractères"},
                 {std::string(51, 'a'), std::string(51, 'a'), "Le mot de passe doit contenir entre 8 et 50 caractères"},
                 {kPassword, "Autre-2026!", "Les mots de passe ne correspondent pas."}};
  for (const auto& c : refused) EXPECT_NE(portal_unescape(post(c.first, c.second).body).find(c.message), std::string::npos) << c.message;
  // The refusals stored nothing, so the creation below starts from an empty table.
  EXPECT_EQ(count("patient_accounts"), 0);

  auto res = post(kPassword, kPassword);
  EXPECT_EQ(res.headers.get("Location"), login_url(principal.id));
  EXPECT_NE(landing(*b, res).find("Votre compte a été créé avec succès !"), std::string::npos);
  EXPECT_TRUE(account("paul.martin@exemple.fr").check_password(kPassword));
  // The mailed link still opens the self-completion form; a second creation finds the account.
  auto form_page = b->get("/patients/external-edit/" + link);
  EXPECT_EQ(form_page.status, 200);
  // Creating the account must not mark the token used, or this page would refuse the patient who
  // has yet to fill in the form.
  EXPECT_EQ(portal_unescape(form_page.body).find("Ce lien a déjà été utilisé."), std::string::npos);
  EXPECT_NE(landing(*b, b->get(url)).find("Vous avez déjà un compte."), std::string::npos);
  EXPECT_EQ(count("patient_accounts"), 1);
  // One entry for the one account made: neither the refused passwords nor the second visit adds
  // another.
  EXPECT_EQ(count("audit_logs", "action = :a", {{"a", std::string("patient_account_created")}}), 1);
}

// A dead link answers on the portal: a used or expired one at its practice's sign-in, an unknown one on
// a portal page; neither reaches the staff sign-in.
TEST_F(PortalPages, ADeadAccountLinkAnswersOnThePortal) {
  auto b = browser();
  // Ended one second before the portal's `now`.
  const std::string expired = token_for(patient, principal.id, seconds(-1));
  auto res = b->get("/portail-patient/create-account/" + expired);
  // An expired token still has its row, and that row names the practice whose sign-in page the
  // patient is sent to.
  EXPECT_EQ(res.headers.get("Location"), login_url(principal.id));
  const std::string page = landing(*b, res);
  EXPECT_NE(page.find("Lien invalide ou expiré."), std::string::npos);
  // The redirect has to carry the practice. Without it the sign-in page would answer with this
  // other message and send the patient home.
  EXPECT_EQ(page.find("Cabinet non spécifié"), std::string::npos);

  // Thirty-six characters, the length of a UUID, but matching no row. With no practice to send the
  // patient to, the portal answers on a page of its own with status 200.
  auto unknown = b->get("/portail-patient/create-account/" + std::string(36, 'x'));
  EXPECT_EQ(unknown.status, 200);
  EXPECT_NE(portal_unescape(unknown.body).find("Lien invalide ou expiré."), std::string::npos);
  EXPECT_NE(unknown.body.find("portal-dead-link"), std::string::npos);
}

// The completion mail gives its two links the token's validity: the self-completion form and the account
// creation each work once, whichever the patient uses first (an expired link: ADeadAccountLinkAnswersOnThePortal).
TEST_F(PortalPages, BothMailedLinksWorkInEitherOrder) {
  enum class First { form, account };
  int n = 0;
  for (const First first : {First::form, First::account}) {
    // Adds the round's name to a failure message, since both rounds run the same lines.
    SCOPED_TRACE(first == First::form ? "form first" : "account first");
    auto b = browser();
    // A new address and, below, a new patient for each round: an address and a patient can each
    // have one account, so the second round could not reuse the first's.
    const std::string email = "patient" + std::to_string(++n) + "@exemple.fr";
    std::int64_t who = 0;
    {
      auto s = app->db->session();
      who = test::make_patient(s, principal.id, principal.praticien, "BERNARD", "Anne");
      s.execute("UPDATE patients SET email = :e WHERE id = :id", {{"e", email}, {"id", who}});
      s.commit();
    }
    const std::string token = token_for(who, principal.id);
    const std::string form_url = "/patients/external-edit/" + token;
    const std::string account_url = "/portail-patient/create-account/" + token;
    // Sends back the address already stored for the patient, so account(email) finds the account
    // whether the form came before or after it.
    const auto send_form = [&] {
      return b->post(form_url, {{"csrf_token", test::form_token(*b, form_url)},
                                {"nom", "Bernard"},
                                {"prenom", "anne"},
                                {"date_naissance", "1980-05-17"},
                                {"sexe", "F"},
                                {"telephone", "06 12 34 56 78"},
                                {"email", email},
                                {"motif_consultation", "Fatigue visuelle"}});
    };
    const auto create = [&] {
      return b->post(account_url, {{"csrf_token", test::form_token(*b, account_url)},
                                   {"mot_de_passe", kPassword},
                                   {"confirmer_mot_de_passe", kPassword}});
    };
    const auto form_sent = [&](const http::TestResponse& res) {
      EXPECT_EQ(res.status, 200);
      EXPECT_NE(res.body.find("Informations enregistrées"), std::string::npos) << res.body.substr(0, 300);
    };
    const auto account_made = [&](const http::TestResponse& res) {
      EXPECT_EQ(res.headers.get("Location"), login_url(principal.id));
      EXPECT_TRUE(account(email).check_password(kPassword));
    };
    // The same two steps in both orders. Using one link must not spend the other, so the form's
    // use and the account's existence have to be recorded separately.
    if (first == First::form) {
      form_sent(send_form());
      account_made(create());
    } else {
      account_made(create());
      form_sent(send_form());
    }
    // Each link once: the form's says it was used, the account's that the account exists.
    EXPECT_NE(portal_unescape(b->get(form_url).body).find("Ce lien a déjà été utilisé."), std::string::npos);
    EXPECT_NE(landing(*b, b->get(account_url)).find("Vous avez déjà un compte."), std::string::npos);
  }
}

TEST_F(PortalPages, ASecondAccountForOneAddressIsRefusedAndTheLinkStaysUsable) {
  {
    auto s = app->db->session();
    // The same address as the first patient's but with capitals, to show that case does not make
    // it a different one.
    s.execute("UPDATE patients SET email = :e WHERE id = :id",
              {{"e", std::string("Paul.Martin@exemple.fr")}, {"id", other_patient}});
    s.commit();
  }
  make_account(patient, "paul.martin@exemple.fr");
  const std::string theirs = token_for(other_patient, principal.id);
  auto b = browser();
  const std::string url = "/portail-patient/create-account/" + theirs;
  auto res = b->post(url, {{"csrf_token", test::form_token(*b, url)},
                           {"mot_de_passe", kPassword},
                           {"confirmer_mot_de_passe", kPassword}});
  // A 200 and not a redirect: the refusal is told on the form itself.
  EXPECT_EQ(res.status, 200);
  EXPECT_NE(portal_unescape(res.body).find(PatientAccount::kDuplicateAddress), std::string::npos);
  EXPECT_EQ(count("patient_accounts"), 1);
  auto s = app->db->session();
  // Still unused, so the patient can come back with the same link once the address has been
  // corrected.
  EXPECT_FALSE(models::PatientExternalToken::find(s, theirs)->is_used);
}

// Two creations from the same link side by side both pass the "already an account" check; the one that
// loses meets the one-account-per-patient key, whatever address the first account took.
TEST_F(PortalPages, AnAccountMadeMeanwhileForThePatientIsRefusedInWordsAndLeavesTheLinkUsable) {
  // A different address from the patient's current one, so the clash can come from the patient and
  // not from the address.
  make_account(patient, "ancienne.adresse@exemple.fr");
  auto s = app->db->session();
  const auto token = models::PatientExternalToken::find(s, link);
  const auto record = models::Patient::find_in_cabinet(s, patient, principal.id);
  ASSERT_TRUE(token && record);
  try {
    // Called on the service directly, because the page would stop at its own check for an existing
    // account and never reach the database's refusal.
    app->portal->create_account(s, *record, kPassword, {});
    // Reached when nothing was thrown; without it a second account would let the test pass in
    // silence.
    ADD_FAILURE() << "a second account of the patient was stored";
  } catch (const http::UserError& e) {
    EXPECT_EQ(e.message, "Vous avez déjà un compte. Utilisez votre email et mot de passe pour vous connecter.");
  }
  EXPECT_EQ(count("patient_accounts"), 1);
  // Read through the same session after the refused insert. PostgreSQL blocks a transaction after
  // a failed statement until it is rolled back, so create_account has to leave the session usable.
  EXPECT_FALSE(models::PatientExternalToken::find(s, link)->is_used);
}

// An account is identified by its address, so a patient without one is sent to the self-completion
// form with the same token, where the address can be given. The password posted is valid, which
// leaves the missing address as the reason.
TEST_F(PortalPages, APatientWithoutAddressIsSentToCompleteTheRecord) {
  const std::string theirs = token_for(other_patient, principal.id);
  auto b = browser();
  const std::string url = "/portail-patient/create-account/" + theirs;
  auto res = b->post(url, {{"csrf_token", test::form_token(*b, url)},
                           {"mot_de_passe", kPassword},
                           {"confirmer_mot_de_passe", kPassword}});
  EXPECT_EQ(res.headers.get("Location"), "/patients/external-edit/" + theirs);
  EXPECT_EQ(count("patient_accounts"), 0);
}

TEST_F(PortalPages, SignOutIsAuditedAndLeavesNoPractice) {
  auto b = browser();
  sign_in_token(*b, link, principal.id);
  auto res = b->get("/portail-patient/logout");
  // The address carries no cabinet_id: signing out forgets the practice as well as the patient.
  EXPECT_EQ(res.headers.get("Location"), "/portail-patient/login");
  // The entry names the patient, so the identifier has to be read from the session before it is
  // cleared.
  EXPECT_EQ(count("audit_logs", "action = :a AND resource_id = :id", {{"a", std::string("patient_logout")}, {"id", patient}}),
            1);
  EXPECT_EQ(b->get("/portail-patient/dashboard").status, 302);
  // Without a practice the sign-in page sends the visitor home.
  EXPECT_EQ(b->get("/portail-patient/login").headers.get("Location"), "/");
}

}  // namespace
}  // namespace qn::portal_pages
