// The support desk through the real login: every change of a ticket's status, flags and history as one
// table over the practice's routes and the back office, the creation page and JSON, what the practice side
// never sees (internal notes), the lists, the polling, the presence of an agent and the unread counter.
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "app/models/support.hpp"
#include "app/models/user_session.hpp"
#include "framework/http/test_client.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/model.hpp"
#include "tests/support/app_fixture.hpp"
#include "tests/support/sign_in.hpp"

namespace qn {
namespace {

namespace login = test::login;
using Json = nlohmann::json;
using std::chrono::days;
using std::chrono::minutes;
using std::chrono::seconds;

// Plain substring search: case, accents and blanks must match exactly, so a test quotes the French
// text just as the page holds it.
bool has_text(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The helpers write straight to the tables, each in a session of its own, and bypass the routes.
// Nothing but the named columns is set and no history row is written, so whatever a test later
// finds in the history or in changed flags comes from the requests it made.
class SupportDesk : public test::AppTest {
 protected:
  // A ticket of `cabinet` by `author` in that status, with its flags; committed.
  std::int64_t ticket(std::int64_t cabinet, std::int64_t author, const std::string& status = "open",
                      bool unread_by_user = false, bool unread_by_agent = true, const std::string& subject = "Souci") {
    // The session lives only for this call. Without the commit below, the requests that follow,
    // which work on other sessions, would not see the ticket.
    auto s = app->db->session();
    models::SupportTicket t;
    t.cabinet_id = cabinet;
    t.user_id = author;
    t.subject = subject;
    t.description = "Une description suffisamment longue.";
    t.status = status;
    t.unread_by_user = unread_by_user;
    t.unread_by_agent = unread_by_agent;
    // One reading of the clock serves both columns, so a ticket starts with updated_at equal to
    // created_at.
    t.created_at = t.updated_at = sql::utc_now();
    const auto id = s.insert(models::SupportTicket::kTable, models::SupportTicket::fields().insert_params(t));
    s.commit();
    return id;
  }

  // Writes the message row alone and sets nothing on the ticket: status, flags and updated_at stay
  // as ticket() left them, unlike a reply sent through a route. The returned id is what the
  // polling tests pass as `after`.
  std::int64_t message(std::int64_t ticket_id, std::int64_t author, const std::string& content, bool internal = false,
                       bool from_agent = false) {
    auto s = app->db->session();
    models::SupportMessage m;
    m.ticket_id = ticket_id;
    m.user_id = author;
    m.content = content;
    m.is_internal = internal;
    m.is_from_agent = from_agent;
    m.created_at = sql::utc_now();
    const auto id = models::SupportMessage::create(s, m).id;
    s.commit();
    return id;
  }

  // Reads the ticket again in a fresh session at each call, so it shows what has been committed
  // rather than a copy from before the request. The id must exist: value() makes a missing ticket
  // fail the test instead of handing back a default one.
  models::SupportTicket row(std::int64_t id) {
    auto s = app->db->session();
    return models::SupportTicket::find(s, id).value();
  }

  // The ticket's history notes, oldest first.
  std::vector<std::string> notes(std::int64_t id) {
    auto s = app->db->session();
    std::vector<std::string> out;
    // Each row becomes "old>new:note", such as "open>open:Ticket créé". A null note is written as
    // "<null>" so that it can't be mistaken for an empty one. Ordering by id gives the order of
    // insertion, even for rows stamped in the same instant.
    for (const auto& r : s.query("SELECT old_status, new_status, note FROM support_status_history WHERE ticket_id = :t"
                                 " ORDER BY id",
                                 {{"t", id}}))
      out.push_back(r.get<std::string>("old_status") + ">" + r.get<std::string>("new_status") + ":" +
                    r.opt<std::string>("note").value_or("<null>"));
    return out;
  }

  // A tracked login of `user`, seen `ago` before now and expiring in ten minutes.
  void seen(std::int64_t user, sql::Timestamp::duration ago) {
    auto s = app->db->session();
    models::UserSession us;
    us.id = models::new_uuid4();
    us.user_id = user;
    us.ip_address = "10.0.0.9";
    // Only the creation and the last activity go back in time; the expiry below counts from now.
    // With `ago` at 360 seconds the login was last active six minutes back yet still has ten
    // minutes to run, so an "offline" answer comes from the inactivity and not from an expired
    // login.
    us.created_at = us.last_activity = sql::utc_now() - ago;
    us.expires_at = sql::utc_now() + minutes(10);
    s.execute(models::UserSession::fields().insert_sql(s.backend()), models::UserSession::fields().insert_params(us));
    s.commit();
  }
};

// --- the state table ---

enum class Act { page_reply, json_reply, agent_public, agent_internal, practice_close };

// One request on one ticket, and everything it may leave behind. The page routes answer 302
// whether they accept or refuse, so for them `http` alone proves little: the status, the history,
// the flags and the message count tell the two apart. The JSON route separates them by 201 and
// 400.
struct StateCase {
  const char* name;
  const char* login;
  Act act;
  const char* before;
  int http;               // the answer's status
  const char* after;      // the status after
  const char* note;       // the new history row ("old>new:note"), or "" for none
  bool unread_by_user;    // the flags after (the ticket starts with user false, agent false)
  bool unread_by_agent;
  int messages;           // messages stored
};
// GoogleTest finds this overload by its argument's namespace and uses it to name the case in its
// output; without it the struct would be shown as raw bytes.
void PrintTo(const StateCase& c, std::ostream* os) { *os << c.name; }

class SupportStates : public SupportDesk, public ::testing::WithParamInterface<StateCase> {};

TEST_P(SupportStates, OneTransitionEach) {
  const auto& c = GetParam();
  // Both flags start false, so a true one afterwards can only have been raised by the request. The
  // ticket belongs to `principal` whichever login acts on it.
  const auto id = ticket(principal.id, principal.praticien, c.before, false, false);
  const std::string t = std::to_string(id);
  auto& client = as(c.login);
  http::TestResponse res;
  switch (c.act) {
    case Act::page_reply:
      res = client.post("/support/ticket/" + t + "/reply", {{"content", "Une réponse"}});
      break;
    case Act::json_reply:
      res = client.post_json("/support/api/tickets/" + t + "/messages", Json{{"content", "  Une réponse  "}});
      break;
    case Act::agent_public:
      res = client.post("/superadmin/support/ticket/" + t + "/reply", {{"content", "Réponse du support"}});
      break;
    case Act::agent_internal:
      // A ticked checkbox is sent as "on" and an unticked one is not sent at all, which is why the
      // public answer above leaves the field out.
      res = client.post("/superadmin/support/ticket/" + t + "/reply",
                        {{"content", "Note entre agents"}, {"is_internal", "on"}});
      break;
    case Act::practice_close:
      res = client.post("/support/ticket/" + t + "/close", {});
      break;
  }
  EXPECT_EQ(res.status, c.http) << res.body;
  const auto after = row(id);
  EXPECT_EQ(after.status, c.after);
  const auto history = notes(id);
  // An empty `note` means that no history row may exist. The front() in the message is evaluated
  // only when the expectation fails, hence only when the vector has an element.
  if (std::string(c.note).empty()) {
    EXPECT_TRUE(history.empty()) << history.front();
  } else {
    // Comparing whole vectors checks the count with the text: a second row would fail as surely as
    // a wrong note. ticket() stores no history, so nothing has to be skipped.
    EXPECT_EQ(history, std::vector<std::string>{c.note});
  }
  // The flags are nullable columns; a null is taken as "not unread" here.
  EXPECT_EQ(after.unread_by_user.value_or(false), c.unread_by_user);
  EXPECT_EQ(after.unread_by_agent.value_or(false), c.unread_by_agent);
  // Internal notes are counted as well, since they sit in the same table:
  // internal_note_takes_up_open expects 1.
  EXPECT_EQ(count("support_messages", "ticket_id = :t", {{"t", id}}), c.messages);
  // Only a case that moves the ticket to closed can check the stamp. A ticket that ticket() stores
  // as closed has no closed_at, and a refused request is not expected to give it one.
  if (std::string(c.after) == "closed" && std::string(c.before) != "closed") {
    EXPECT_TRUE(after.closed_at);
  }
}

// The rules the rows hold together: a practice reply reopens a resolved ticket but leaves a
// pending one as it is, and a closed ticket refuses it. A super-administrator counts as an agent
// even on the practice's route, so the reply leaves "resolved" alone and raises the practice's
// flag. An agent's first answer takes an open ticket up, internal or not, but only a public one
// raises unread_by_user. An agent may still answer a closed ticket, which stays closed. Page and
// JSON word their reopening notes differently.
INSTANTIATE_TEST_SUITE_P(
    Transitions, SupportStates,
    ::testing::Values(
        StateCase{"page_reply_reopens_resolved", login::praticien, Act::page_reply, "resolved", 302, "in_progress",
                  "resolved>in_progress:Ticket rouvert suite à une nouvelle réponse", false, true, 1},
        StateCase{"json_reply_reopens_resolved", login::secretaire, Act::json_reply, "resolved", 201, "in_progress",
                  "resolved>in_progress:Rouvert suite à nouvelle réponse", false, true, 1},
        StateCase{"page_reply_on_pending_writes_no_row", login::admin, Act::page_reply, "pending", 302, "pending", "",
                  false, true, 1},
        StateCase{"json_reply_on_closed_refused", login::praticien, Act::json_reply, "closed", 400, "closed", "", false,
                  false, 0},
        StateCase{"page_reply_on_closed_refused", login::praticien, Act::page_reply, "closed", 302, "closed", "", false,
                  false, 0},
        StateCase{"superadmin_on_practice_route_keeps_resolved", login::superadmin, Act::json_reply, "resolved", 201,
                  "resolved", "", true, false, 1},
        StateCase{"internal_note_takes_up_open", login::superadmin, Act::agent_internal, "open", 302, "in_progress",
                  "open>in_progress:Pris en charge par le support", false, false, 1},
        StateCase{"public_answer_takes_up_open", login::superadmin, Act::agent_public, "open", 302, "in_progress",
                  "open>in_progress:Pris en charge par le support", true, false, 1},
        StateCase{"agent_answers_closed_ticket", login::superadmin, Act::agent_public, "closed", 302, "closed", "",
                  true, false, 1},
        StateCase{"practice_closes", login::secretaire, Act::practice_close, "resolved", 302, "closed",
                  "resolved>closed:Ticket marqué comme résolu par le praticien", false, false, 0},
        StateCase{"closing_closed_writes_nothing", login::praticien, Act::practice_close, "closed", 302, "closed", "",
                  false, false, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// The JSON route gives its refusal in the answer itself, while the page routes redirect and show
// theirs on the page that comes next, so follow() is needed to read it. The two wordings differ
// and are checked separately.
TEST_F(SupportDesk, ClosedTicketRefusalsAreWorded) {
  const auto id = std::to_string(ticket(principal.id, principal.praticien, "closed"));
  auto& client = as(login::praticien);
  const auto json = client.post_json("/support/api/tickets/" + id + "/messages", Json{{"content", "Encore"}});
  EXPECT_EQ(json.json(), (Json{{"error", "Ce ticket est fermé"}}));
  const auto page = client.follow(client.post("/support/ticket/" + id + "/reply", {{"content", "Encore"}}));
  EXPECT_TRUE(has_text(page.body, "Ce ticket est fermé et ne peut plus recevoir de messages.")) << page.body;
  const auto again = client.follow(client.post("/support/ticket/" + id + "/close", {}));
  EXPECT_TRUE(has_text(again.body, "Ce ticket est déjà fermé."));
}

// Resolved twice moves resolved_at; reopening keeps it; closing sets closed_at beside it.
TEST_F(SupportDesk, ResolvedStampIsKeptAcrossReopening) {
  const auto id = ticket(principal.id, principal.praticien, "in_progress");
  const std::string t = std::to_string(id);
  auto& agent = as(login::superadmin);
  {
    auto s = app->db->session();
    // The first stamp is put three days back by a statement. Two stamps taken by the routes in
    // quick succession could be too close to compare, whereas this gap makes the EXPECT_GT below
    // certain once the stamp is renewed.
    s.execute("UPDATE support_tickets SET status = 'resolved', resolved_at = :at WHERE id = :id",
              {{"at", sql::utc_now() - days(3)}, {"id", id}});
    s.commit();
  }
  const auto first = row(id).resolved_at.value();
  // Setting "resolved" on a ticket that is already resolved is accepted, and it stamps the ticket
  // again instead of being ignored.
  EXPECT_EQ(agent.post("/superadmin/support/ticket/" + t + "/status", {{"status", "resolved"}}).status, 302);
  const auto second = row(id).resolved_at.value();
  EXPECT_GT(second, first);
  // The practice's reply takes the ticket back to in_progress. The stamp must survive it
  // unchanged, so a ticket in progress can carry a resolved_at; that column alone doesn't say that
  // a ticket is resolved.
  as(login::praticien).post("/support/ticket/" + t + "/reply", {{"content", "Ça recommence"}});
  EXPECT_EQ(row(id).status, "in_progress");
  EXPECT_EQ(row(id).resolved_at, second);
  // This time the ticket is closed from in_progress, without being resolved again, and the older
  // resolved_at still stands next to the new closed_at.
  as(login::praticien).post("/support/ticket/" + t + "/close", {});
  EXPECT_EQ(row(id).resolved_at, second);
  EXPECT_TRUE(row(id).closed_at);
}

// --- creation ---

TEST_F(SupportDesk, CreationByPageAndJsonWritesOneHistoryRow) {
  auto& client = as(login::praticien);
  // Two fields are wrong at once, to show that the form reports them together: "abcd" has 4
  // characters where 5 are needed, "Trop court" has 10 where 20 are needed.
  const auto refused = client.post("/support/nouveau", {{"subject", "abcd"},
                                                         {"category", "technique"},
                                                         {"priority", "high"},
                                                         {"description", "Trop court"}});
  // A refused form is shown again with status 200, and only an accepted one redirects. The typed
  // subject must come back in its field, as the value="abcd" check shows.
  EXPECT_EQ(refused.status, 200);
  EXPECT_TRUE(has_text(refused.body, "Le sujet doit contenir entre 5 et 255 caractères"));
  EXPECT_TRUE(has_text(refused.body, "Veuillez fournir plus de détails (minimum 20 caractères)"));
  EXPECT_TRUE(has_text(refused.body, "value=\"abcd\""));
  EXPECT_EQ(count("support_tickets"), 0);

  const auto created = client.post("/support/nouveau", {{"subject", "Impression impossible"},
                                                         {"category", "technique"},
                                                         {"priority", "high"},
                                                         {"description", "Le bouton imprimer ne répond plus depuis hier."}});
  ASSERT_EQ(created.status, 302);
  auto s = app->db->session();
  // The count was 0 just before, so the highest id is that of the ticket the form has just
  // created.
  const auto id = s.scalar("SELECT MAX(id) FROM support_tickets").value().as_int();
  EXPECT_TRUE(has_text(created.location(), "/support/ticket/" + std::to_string(id)));
  // Creation is recorded as a step from open to open, so each new ticket has a first history row.
  // The note tells the page ("Ticket créé") from the API ("Ticket créé via API").
  EXPECT_EQ(notes(id), std::vector<std::string>{"open>open:Ticket créé"});
  EXPECT_TRUE(row(id).unread_by_agent.value());
  EXPECT_TRUE(has_text(client.follow(created).body, "Votre demande de support a été envoyée avec succès."));

  // Neither category nor priority is given, so the answer must show the defaults, "autre" and
  // "medium". The blanks around the subject must be gone from what is stored and returned.
  const auto api = client.post_json("/support/api/tickets", Json{{"subject", "  Export PDF  "},
                                                                 {"description", "L'export PDF des bilans échoue."}});
  ASSERT_EQ(api.status, 201) << api.body;
  const auto body = api.json();
  EXPECT_TRUE(body["success"].get<bool>());
  EXPECT_EQ(body["ticket"]["subject"], "Export PDF");
  EXPECT_EQ(body["ticket"]["category"], "autre");
  EXPECT_EQ(body["ticket"]["priority"], "medium");
  EXPECT_EQ(body["ticket"]["message_count"], 0);
  EXPECT_EQ(notes(body["ticket"]["id"].get<std::int64_t>()), std::vector<std::string>{"open>open:Ticket créé via API"});
  // The JSON form's keys, in their order.
  std::vector<std::string> keys;
  for (auto it = body["ticket"].begin(); it != body["ticket"].end(); ++it) keys.push_back(it.key());
  // What is compared is the number of keys: adding a field to the ticket's JSON form, or dropping
  // one, means changing this figure too.
  EXPECT_EQ(keys.size(), 20u);
}

// The body is a Json value rather than a list of fields, so that a case can also send something
// that is not a filled object, such as null or {}.
struct JsonCreationCase {
  const char* name;
  Json body;
  int status;
  const char* error;
};
// Names the case in the test output, as for StateCase; the bodies can run to thousands of
// characters.
void PrintTo(const JsonCreationCase& c, std::ostream* os) { *os << c.name; }

class SupportJsonCreation : public SupportDesk, public ::testing::WithParamInterface<JsonCreationCase> {};

// Each case breaks one rule and expects that rule's exact text. The count makes sure that the
// refusal comes before anything is written.
TEST_P(SupportJsonCreation, RefusedWithItsTextAndNothingStored) {
  const auto& c = GetParam();
  const auto res = as(login::admin).post_json("/support/api/tickets", c.body);
  EXPECT_EQ(res.status, c.status) << res.body;
  EXPECT_EQ(res.json()["error"], c.error);
  EXPECT_EQ(count("support_tickets"), 0);
}

// Longer than the 20-character minimum, so a body that uses it can only be refused for its other
// fields.
const std::string kLongEnough = "Une description de plus de vingt caractères.";

// "  abcd  " is 8 characters long as sent but 4 once trimmed, and it is refused: the length is
// taken after trimming. "Autre" is refused although "autre" is the default category, so case
// matters. A subject that is too short and one that is too long get different texts.
INSTANTIATE_TEST_SUITE_P(
    Bodies, SupportJsonCreation,
    ::testing::Values(
        JsonCreationCase{"empty_object", Json::object(), 400, "Données requises"},
        JsonCreationCase{"null", Json(nullptr), 400, "Données requises"},
        JsonCreationCase{"short_subject_in_blanks", Json{{"subject", "  abcd  "}, {"description", kLongEnough}}, 400,
                         "Le sujet doit contenir au moins 5 caractères"},
        JsonCreationCase{"short_description", Json{{"subject", "Sujet correct"}, {"description", "court"}}, 400,
                         "La description doit contenir au moins 20 caractères"},
        JsonCreationCase{"description_over_5000", Json{{"subject", "Sujet correct"}, {"description", [] {
                           // The string constructor that repeats a char works on single bytes, and
                           // "é" takes two in UTF-8, so the text is built by appending. It comes
                           // to 5001 characters, one over the limit, in 10002 bytes.
                           std::string d;
                           for (int i = 0; i < 5001; ++i) d += "é";
                           return d;
                         }()}},
                         400, "La description ne peut pas dépasser 5000 caractères"},
        JsonCreationCase{"subject_over_255", Json{{"subject", std::string(256, 'a')}, {"description", kLongEnough}},
                         400, "Le sujet doit contenir entre 5 et 255 caractères"},
        JsonCreationCase{"unknown_category",
                         Json{{"subject", "Sujet correct"}, {"description", kLongEnough}, {"category", "Autre"}}, 400,
                         "Catégorie invalide."},
        JsonCreationCase{"unknown_priority",
                         Json{{"subject", "Sujet correct"}, {"description", kLongEnough}, {"priority", "critical"}},
                         400, "Priorité invalide."}),
    [](const auto& info) { return std::string(info.param.name); });

// A description is bounded in characters, not bytes, by the page form as by the JSON route.
TEST_F(SupportDesk, DescriptionIsBoundedInCharacters) {
  // Exactly at the limit: 5000 characters, but 10000 bytes in UTF-8. A limit counted in bytes
  // would refuse this text, which both routes must accept below; one more "x" makes 5001
  // characters and must be refused.
  std::string longest;
  for (int i = 0; i < 5000; ++i) longest += "é";
  auto& client = as(login::praticien);
  const auto refused = client.post("/support/nouveau", {{"subject", "Sujet correct"},
                                                         {"category", "technique"},
                                                         {"priority", "high"},
                                                         {"description", longest + "x"}});
  EXPECT_EQ(refused.status, 200);
  EXPECT_TRUE(has_text(refused.body, "La description ne peut pas dépasser 5000 caractères"));
  EXPECT_EQ(count("support_tickets"), 0);
  EXPECT_EQ(client.post("/support/nouveau", {{"subject", "Sujet correct"},
                                             {"category", "technique"},
                                             {"priority", "high"},
                                             {"description", longest}})
                .status,
            302);
  EXPECT_EQ(client.post_json("/support/api/tickets", Json{{"subject", "Sujet correct"}, {"description", longest}}).status,
            201);
  // One ticket from the page and one from the JSON route; the refused form has left none.
  EXPECT_EQ(count("support_tickets"), 2);
}

// The practice side turns a super-administrator away in three manners: the list page redirects to
// the back office, the JSON creation answers with an error text, and the JSON list answers 403.
// Reading or answering a single ticket stays open to that login, as other tests here rely on.
TEST_F(SupportDesk, SuperAdministratorIsSentToTheBackOffice) {
  auto& super = as(login::superadmin);
  const auto list = super.get("/support/");
  EXPECT_EQ(list.status, 302);
  EXPECT_TRUE(has_text(list.location(), "/superadmin/dashboard"));
  EXPECT_EQ(super.post_json("/support/api/tickets", Json{{"subject", "Sujet correct"}, {"description", kLongEnough}})
                .json(),
            (Json{{"error", "Les SuperAdmins ne peuvent pas créer de tickets"}}));
  EXPECT_EQ(super.get("/support/api/tickets").status, 403);
  EXPECT_EQ(count("support_tickets"), 0);
}

// --- what the practice sees ---

TEST_F(SupportDesk, InternalNotesNeverReachThePracticeButCount) {
  const auto id = ticket(principal.id, principal.praticien, "in_progress");
  const std::string t = std::to_string(id);
  // The note is stored before the public answer, so the answer has the higher id and is the only
  // message the practice may receive.
  message(id, superadmin, "Note secrète entre agents", true, true);
  const auto answer = message(id, superadmin, "Réponse publique", false, true);
  auto& user = as(login::praticien);

  const auto one = user.get("/support/api/tickets/" + t).json();
  // The count covers both messages while the list holds one: a practice can see a message_count
  // greater than the number of messages it is given.
  EXPECT_EQ(one["message_count"], 2);
  ASSERT_EQ(one["messages"].size(), 1u);
  EXPECT_EQ(one["messages"][0]["content"], "Réponse publique");
  EXPECT_EQ(one["messages"][0]["attachments"], Json::array());
  const auto thread = user.get("/support/api/tickets/" + t + "/messages").json();
  ASSERT_EQ(thread["messages"].size(), 1u);
  EXPECT_EQ(thread["messages"][0]["id"], answer);
  // The lower bound takes a different path through the request than a plain read, and must not let
  // the note in. The answer was stored second, so its id is above 1 and it is still returned.
  EXPECT_EQ(user.get("/support/api/tickets/" + t + "/messages?after=1").json()["messages"].size(), 1u);
  const auto page = user.get("/support/ticket/" + t);
  EXPECT_EQ(page.status, 200);
  EXPECT_FALSE(has_text(page.body, "Note secrète"));
  EXPECT_TRUE(has_text(page.body, "Réponse publique")) << page.body;
  // The agent sees both, on both sides.
  EXPECT_EQ(as(login::superadmin).get("/support/api/tickets/" + t).json()["messages"].size(), 2u);
  EXPECT_EQ(as(login::superadmin).get("/support/api/tickets/" + t + "/messages").json()["messages"].size(), 2u);
  EXPECT_TRUE(has_text(as(login::superadmin).get("/superadmin/support/ticket/" + t).body, "Note secrète"));
}

TEST_F(SupportDesk, PollingAfterAndFlagsLeftAsTheyAre) {
  // The flags differ, true for the practice and false for the agents, so the "unread" value in an
  // answer shows which of the two was read.
  const auto id = ticket(principal.id, principal.praticien, "in_progress", true, false);
  const std::string t = std::to_string(id);
  message(id, principal.praticien, "Premier");
  const auto last = message(id, superadmin, "Second", false, true);
  auto& user = as(login::admin);
  const std::string base = "/support/api/tickets/" + t + "/messages";

  // The bound is exclusive: asking after the last id returns no message. The status and the flag
  // come all the same, so a poll with nothing new still tells the state of the ticket.
  const auto newest = user.get(base + "?after=" + std::to_string(last)).json();
  EXPECT_EQ(newest["messages"], Json::array());
  EXPECT_EQ(newest["ticket_status"], "in_progress");
  EXPECT_EQ(newest["unread"], true);
  // A bound that is not a number is taken as no bound at all, so both messages come back instead
  // of an error.
  EXPECT_EQ(user.get(base + "?after=abc").json()["messages"].size(), 2u);
  EXPECT_EQ(user.get(base + "?after=" + std::to_string(last - 1)).json()["messages"].size(), 1u);
  // An agent's poll answers the agents' flag.
  const auto agents = as(login::superadmin).get(base + "?after=" + std::to_string(last - 1)).json();
  EXPECT_EQ(agents["messages"].size(), 1u);
  EXPECT_EQ(agents["messages"][0]["content"], "Second");
  EXPECT_EQ(agents["unread"], false);
  EXPECT_EQ(user.get("/support/api/tickets/999999/messages").status, 404);
  user.get("/support/api/tickets/" + t);
  EXPECT_TRUE(row(id).unread_by_user.value());  // JSON reads never clear

  const auto before = row(id).updated_at;
  {
    // Moves updated_at one day back so that a renewal can be seen. If opening the page did not
    // write the column, the row would still hold `before` minus a day and the EXPECT_GE at the end
    // would fail.
    auto s = app->db->session();
    s.execute("UPDATE support_tickets SET updated_at = :at WHERE id = :id", {{"at", before - days(1)}, {"id", id}});
    s.commit();
  }
  EXPECT_EQ(user.get("/support/ticket/" + t).status, 200);
  // Opening the page clears the practice's flag, though the reader (admin) is not the ticket's
  // author: the flag belongs to the practice as a whole.
  EXPECT_FALSE(row(id).unread_by_user.value());
  EXPECT_GE(row(id).updated_at, before);
}

TEST_F(SupportDesk, ListsOfThePracticePageAndJson) {
  for (const char* st : {"open", "pending", "in_progress", "resolved", "closed"})
    ticket(principal.id, principal.praticien, st, false, true, std::string("Ticket ") + st);
  // Another practice's open ticket would pass the status filters, so only the filter on the
  // practice keeps it out of the lists and totals below.
  ticket(voisin.id, voisin.admin, "open", false, true, "Ticket du voisin");
  auto& user = as(login::secretaire);

  // On the page, no filter and "all" both leave out the resolved and closed tickets, which have to
  // be asked for by status. The JSON list further down gives "all" its full meaning and returns
  // all five.
  for (const std::string query : {"", "?status=all"}) {
    const auto page = user.get("/support/" + query);
    EXPECT_EQ(page.status, 200);
    EXPECT_TRUE(has_text(page.body, "Ticket pending"));
    EXPECT_FALSE(has_text(page.body, "Ticket resolved")) << query;
    EXPECT_FALSE(has_text(page.body, "Ticket closed"));
    EXPECT_FALSE(has_text(page.body, "Ticket du voisin"));
  }
  const auto closed = user.get("/support/?status=closed");
  EXPECT_TRUE(has_text(closed.body, "Ticket closed"));
  EXPECT_FALSE(has_text(closed.body, "Ticket open"));

  const auto all = user.get("/support/api/tickets?status=all").json();
  EXPECT_EQ(all["total"], 5);
  EXPECT_EQ(all["tickets"].size(), 5u);
  // No status is given, and the JSON list then covers all five tickets. Two per page make three
  // pages (2 + 2 + 1), so the third holds one ticket and has a page before it but none after.
  const auto paged = user.get("/support/api/tickets?per_page=2&page=3").json();
  EXPECT_EQ(paged["tickets"].size(), 1u);
  EXPECT_EQ(paged["pages"], 3);
  EXPECT_EQ(paged["current_page"], 3);
  EXPECT_EQ(paged["has_next"], false);
  EXPECT_EQ(paged["has_prev"], true);
  EXPECT_EQ(user.get("/support/api/tickets?per_page=0").json()["tickets"].size(), 1u);  // clamped to 1
  // A page past the end is an empty list and not an error.
  EXPECT_EQ(user.get("/support/api/tickets?page=9").json()["tickets"], Json::array());
  EXPECT_EQ(user.get("/support/api/tickets?status=closed").json()["total"], 1);
}

// Each route answers 404 and not 403, and the JSON text is the one for a missing ticket, so a
// practice can't learn from the answer that the id exists elsewhere.
TEST_F(SupportDesk, AnotherPracticesTicketLooksMissing) {
  const auto foreign = std::to_string(ticket(voisin.id, voisin.admin, "open"));
  auto& user = as(login::praticien);
  EXPECT_EQ(user.get("/support/ticket/" + foreign).status, 404);
  EXPECT_EQ(user.post("/support/ticket/" + foreign + "/reply", {{"content", "Intrus"}}).status, 404);
  EXPECT_EQ(user.post("/support/ticket/" + foreign + "/close", {}).status, 404);
  const auto json = user.get("/support/api/tickets/" + foreign);
  EXPECT_EQ(json.status, 404);
  EXPECT_EQ(json.json(), (Json{{"error", "Ticket non trouvé"}}));
  EXPECT_EQ(user.get("/support/api/tickets/" + foreign + "/messages").status, 404);
  EXPECT_EQ(user.post_json("/support/api/tickets/" + foreign + "/messages", Json{{"content", "x"}}).status, 404);
  // The refused reply, message and closing must have left nothing behind: no message is stored and
  // the ticket is still open.
  EXPECT_EQ(count("support_messages"), 0);
  EXPECT_EQ(row(std::stoll(foreign)).status, "open");
}

// The practice's count is 1: its closed ticket counts because the status plays no part, its open
// one has the flag off, and the neighbour's is not its own. The agents' count is 3, as their flag
// is set on all three tickets and they see every practice.
TEST_F(SupportDesk, UnreadCounterOfEachSide) {
  ticket(principal.id, principal.praticien, "closed", true, true);
  ticket(principal.id, principal.praticien, "open", false, true);
  ticket(voisin.id, voisin.admin, "open", true, true);
  EXPECT_EQ(as(login::praticien).get("/support/api/unread-count").json(), (Json{{"count", 1}}));
  EXPECT_EQ(as(login::superadmin).get("/support/api/unread-count").json(), (Json{{"count", 3}}));
}

// An agent's public answer lights the practice's header badge for each of its users, until one of them
// opens the ticket; an internal note lights nothing.
TEST_F(SupportDesk, AnAgentsAnswerIsCountedByTheHeaderBadgeUntilTheTicketIsOpened) {
  const auto id = ticket(principal.id, principal.praticien);
  const std::string t = std::to_string(id);
  // Signs in as the given user and asks the route behind the header badge, which is not the one
  // the counter test above uses. It returns the whole answer, so that both `count` and
  // `has_unread` can be compared.
  const auto badge = [&](const char* who) {
    return as(who).get("/api/notifications/support/unread-count").json();
  };
  EXPECT_EQ(badge(login::secretaire), (Json{{"count", 0}, {"has_unread", false}}));
  ASSERT_EQ(as(login::superadmin).post("/superadmin/support/ticket/" + t + "/reply",
                                      {{"content", "Note pour l'équipe"}, {"is_internal", "on"}})
                .status,
            302);
  EXPECT_EQ(badge(login::secretaire)["count"], 0);
  ASSERT_EQ(as(login::superadmin).post("/superadmin/support/ticket/" + t + "/reply", {{"content", "Voici la réponse"}}).status,
            302);
  // One flag on the ticket serves the whole practice, so its three users see the same count. It
  // follows that the admin opening the ticket, below, also puts out the praticien's badge.
  for (const char* who : {login::secretaire, login::admin, login::praticien})
    EXPECT_EQ(badge(who), (Json{{"count", 1}, {"has_unread", true}})) << who;
  EXPECT_EQ(badge(login::voisin)["count"], 0);
  EXPECT_EQ(as(login::admin).get("/support/ticket/" + t).status, 200);
  EXPECT_EQ(badge(login::praticien), (Json{{"count", 0}, {"has_unread", false}}));
}

// --- what the next poll sees ---

// The thread as a poll shows it to one side: its messages' contents, the status and that side's flag,
// or the answer's status when it is not 200.
struct PollView {
  // The defaults matter to the case tables: {404} leaves the contents and status empty and the
  // flag false, which is just what poll_view() returns for a failed request.
  int http = 200;
  std::vector<std::string> contents;
  std::string status;
  bool unread = false;
};

// Sends one poll as the given client, for the messages whose id is above `after`. Whose flag comes
// back in `unread` depends on that client's login.
PollView poll_view(http::TestClient& client, std::int64_t ticket_id, std::int64_t after) {
  const auto res = client.get("/support/api/tickets/" + std::to_string(ticket_id) + "/messages?after=" +
                              std::to_string(after));
  PollView v;
  v.http = res.status;
  // Returns before the body is read: an error answer lacks these fields, and the untouched
  // defaults then match an expected view written as {404}.
  if (res.status != 200) return v;
  const auto body = res.json();
  for (const auto& m : body["messages"]) v.contents.push_back(m["content"].get<std::string>());
  v.status = body["ticket_status"].get<std::string>();
  v.unread = body["unread"].get<bool>();
  return v;
}

// Compares field by field rather than as one value, so a failure names each field that differs;
// `side` tells which of the many calls it came from.
void expect_view(const PollView& seen, const PollView& expected, const char* side) {
  EXPECT_EQ(seen.http, expected.http) << side;
  EXPECT_EQ(seen.contents, expected.contents) << side;
  EXPECT_EQ(seen.status, expected.status) << side;
  EXPECT_EQ(seen.unread, expected.unread) << side;
}

// Declared ahead because the two types need each other: PollCase holds a function that takes a
// SupportPolls&, and SupportPolls derives from an interface built on PollCase.
class SupportPolls;

struct PollCase {
  const char* name;
  // The single write under test. It receives the running fixture and the ticket's id, since the
  // lambdas in the table are made before any fixture exists and can't capture either.
  std::function<void(SupportPolls&, std::int64_t ticket)> write;
  PollView practice;  // what the practice's next poll shows
  PollView agent;     // what the super-administrator's next poll shows
};
void PrintTo(const PollCase& c, std::ostream* os) { *os << c.name; }

// The table's lambdas are not members of the fixture, so the inherited names they use are made
// public here. A new case that needs another helper has to add it to this list.
class SupportPolls : public SupportDesk, public ::testing::WithParamInterface<PollCase> {
 public:
  using SupportDesk::app;
  using SupportDesk::as;
  using SupportDesk::message;
  using SupportDesk::superadmin;
};

// Both sides poll a thread that has nothing new (twice, so that the second answer is the kept one), then
// one write, by any route or statement, must show in each side's next poll.
TEST_P(SupportPolls, EveryWriteShowsInTheNextPoll) {
  const auto& c = GetParam();
  // Both flags start true. A write that clears one therefore shows in the poll, while one that
  // raises a flag changes nothing visible in it; those are covered by the state table.
  const auto id = ticket(principal.id, principal.praticien, "in_progress", true, true);
  const auto first = message(id, principal.praticien, "Premier");
  auto& practice = as(login::praticien);
  auto& agent = as(login::superadmin);
  for (int round = 0; round < 2; ++round) {
    // Polling after `first`, the only message so far, gives an empty list. Both sides are asked in
    // each round, so that each has an answer of its own to be kept before the write.
    expect_view(poll_view(practice, id, first), {200, {}, "in_progress", true}, "practice before");
    expect_view(poll_view(agent, id, first), {200, {}, "in_progress", true}, "agent before");
  }
  c.write(*this, id);
  expect_view(poll_view(practice, id, first), c.practice, "practice after");
  expect_view(poll_view(agent, id, first), c.agent, "agent after");
}

const std::string kTicketPath = "/support/api/tickets/";

// The two views differ where the sides must: an internal note shows only to the agent, and opening
// the ticket's page clears the flag of the side that opened it and not the other. The last two
// cases write without any route, by message() and by a bare UPDATE, so refreshing a kept answer
// from inside the routes alone would not be enough to pass.
INSTANTIATE_TEST_SUITE_P(
    Writes, SupportPolls,
    ::testing::Values(
        PollCase{"practice_json_message",
                 [](SupportPolls& t, std::int64_t id) {
                   t.as(login::secretaire).post_json(kTicketPath + std::to_string(id) + "/messages",
                                                      Json{{"content", "Une précision"}});
                 },
                 {200, {"Une précision"}, "in_progress", true}, {200, {"Une précision"}, "in_progress", true}},
        PollCase{"agent_public_reply",
                 [](SupportPolls& t, std::int64_t id) {
                   t.as(login::superadmin).post("/superadmin/support/ticket/" + std::to_string(id) + "/reply",
                                                {{"content", "Réponse du support"}});
                 },
                 {200, {"Réponse du support"}, "in_progress", true},
                 {200, {"Réponse du support"}, "in_progress", true}},
        PollCase{"agent_internal_note",
                 [](SupportPolls& t, std::int64_t id) {
                   t.as(login::superadmin).post("/superadmin/support/ticket/" + std::to_string(id) + "/reply",
                                                {{"content", "Note entre agents"}, {"is_internal", "on"}});
                 },
                 {200, {}, "in_progress", true}, {200, {"Note entre agents"}, "in_progress", true}},
        PollCase{"agent_status_change",
                 [](SupportPolls& t, std::int64_t id) {
                   t.as(login::superadmin).post("/superadmin/support/ticket/" + std::to_string(id) + "/status",
                                                {{"status", "resolved"}, {"note", "Réglé"}});
                 },
                 {200, {}, "resolved", true}, {200, {}, "resolved", true}},
        PollCase{"practice_close",
                 [](SupportPolls& t, std::int64_t id) {
                   t.as(login::admin).post("/support/ticket/" + std::to_string(id) + "/close", {});
                 },
                 {200, {}, "closed", true}, {200, {}, "closed", true}},
        PollCase{"practice_opens_the_page",
                 [](SupportPolls& t, std::int64_t id) {
                   t.as(login::praticien).get("/support/ticket/" + std::to_string(id));
                 },
                 {200, {}, "in_progress", false}, {200, {}, "in_progress", true}},
        PollCase{"agent_opens_the_page",
                 [](SupportPolls& t, std::int64_t id) {
                   t.as(login::superadmin).get("/superadmin/support/ticket/" + std::to_string(id));
                 },
                 {200, {}, "in_progress", true}, {200, {}, "in_progress", false}},
        PollCase{"ticket_deleted",
                 [](SupportPolls& t, std::int64_t id) {
                   t.as(login::superadmin).post("/superadmin/support/ticket/" + std::to_string(id) + "/delete", {});
                 },
                 {404}, {404}},
        PollCase{"message_stored_by_another_path",
                 [](SupportPolls& t, std::int64_t id) {
                   t.message(id, t.superadmin, "Écrit ailleurs", false, true);
                 },
                 {200, {"Écrit ailleurs"}, "in_progress", true}, {200, {"Écrit ailleurs"}, "in_progress", true}},
        PollCase{"state_written_by_a_statement",
                 [](SupportPolls& t, std::int64_t id) {
                   // Changes the status and the practice's flag in one statement. The practice
                   // must then read "pending" with the flag off, and the agent "pending" with its
                   // own flag still on.
                   auto s = t.app->db->session();
                   s.execute("UPDATE support_tickets SET status = :st, unread_by_user = :off WHERE id = :id",
                             {{"st", std::string("pending")}, {"off", false}, {"id", id}});
                   s.commit();
                 },
                 {200, {}, "pending", false}, {200, {}, "pending", true}}),
    [](const auto& info) { return std::string(info.param.name); });

// What a poll keeps of a ticket answers no one the statement would not: another practice's user is told
// the ticket is missing, the practice side gets its own flag, never the agents'.
TEST_F(SupportDesk, KeptPollKeepsEachSideToItsOwn) {
  // The flags are set to opposite values, false for the practice and true for the agents, so an
  // answer kept for one side and given to the other would show at once.
  const auto id = ticket(principal.id, principal.praticien, "open", false, true);
  const auto first = message(id, principal.praticien, "Premier");
  const auto note = message(id, superadmin, "Note entre agents", true, true);
  auto& agent = as(login::superadmin);
  EXPECT_EQ(poll_view(agent, id, first).contents, std::vector<std::string>{"Note entre agents"});
  // Asked twice with the same bound, so that an answer for this ticket and this `after` is already
  // kept when the other users ask below.
  for (int round = 0; round < 2; ++round) expect_view(poll_view(agent, id, note), {200, {}, "open", true}, "agent");

  // The very request the agent has just made, now from another practice's user: an answer kept
  // under the ticket and bound alone would come back as a 200.
  const auto foreign =
      as(login::voisin).get(kTicketPath + std::to_string(id) + "/messages?after=" + std::to_string(note));
  EXPECT_EQ(foreign.status, 404);
  EXPECT_EQ(foreign.json(), (Json{{"error", "Ticket non trouvé"}}));
  for (int round = 0; round < 2; ++round) {
    expect_view(poll_view(as(login::praticien), id, note), {200, {}, "open", false}, "practice");
    // With `first` as the bound, the internal note is newer and the agent did receive it above.
    // The practice must still get an empty list, and its own flag.
    expect_view(poll_view(as(login::praticien), id, first), {200, {}, "open", false}, "practice");
  }
}

// A last activity `seconds_ago` in the past, for one of the two kinds of user that count as
// support, and the presence expected from it.
struct PresenceCase {
  const char* name;
  int seconds_ago;
  bool agent_record;  // the user is an active agent rather than a super-administrator
  bool online;
};
void PrintTo(const PresenceCase& c, std::ostream* os) { *os << c.name; }

class SupportPresence : public SupportDesk, public ::testing::WithParamInterface<PresenceCase> {};

TEST_P(SupportPresence, SeenWithinFiveMinutes) {
  const auto& c = GetParam();
  // The super-administrator is known only by id and never signs in here: a real login would be
  // recent activity and would spoil the times under test.
  std::int64_t who = superadmin;
  if (c.agent_record) {
    // A user whose role is not SuperAdmin counts only through an active agent record.
    who = add_user(systeme, "agent_support", "Admin");
    auto s = app->db->session();
    // Nothing about the record being active is set here, so the case relies on the model's default
    // for it.
    models::SupportAgentPermission a;
    a.user_id = who;
    a.created_at = a.updated_at = sql::utc_now();
    s.insert(models::SupportAgentPermission::kTable, models::SupportAgentPermission::fields().insert_params(a));
    s.commit();
  }
  // Nobody from support has been seen yet, so the answer is "offline" even though the agent record
  // already exists and a practice user is signed in to ask. What changes the answer afterwards is
  // the login stored by seen().
  const auto before = as(login::praticien).get("/support/api/presence").json();
  EXPECT_EQ(before["online"], false);
  seen(who, seconds(c.seconds_ago));
  const auto res = as(login::praticien).get("/support/api/presence");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.json()["online"], c.online);
  EXPECT_EQ(res.json()["message"], c.online ? "Un agent de support est disponible" : "Aucun agent disponible actuellement");
}

// The limit is 300 seconds. At 301 the time that passes before the request only widens the gap, so
// the case stays offline; at 240 there is a minute to spare before a slow run could change the
// result. A case at exactly 300 would depend on the speed of the run.
INSTANTIATE_TEST_SUITE_P(Times, SupportPresence,
                         ::testing::Values(PresenceCase{"super_admin_4_minutes", 240, false, true},
                                           PresenceCase{"super_admin_6_minutes", 360, false, false},
                                           PresenceCase{"super_admin_5_minutes_and_a_second", 301, false, false},
                                           PresenceCase{"agent_4_minutes", 240, true, true},
                                           PresenceCase{"agent_6_minutes", 360, true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The desktop edition serves the practice side (nobody answers: no back office).
class SupportDeskDesktop : public SupportDesk {
 protected:
  // Takes the place of the inherited SetUp instead of adding to it: the setting has to be in the
  // configuration before the application starts, so start() is called here with the hook that
  // changes it.
  void SetUp() override {
    start({.configure = [](config::Config& c) { c.local_runtime = true; }});
  }
};

// Creation, the ticket's page, the JSON list and the list page all work as they do elsewhere,
// while the back office's address answers 404 instead of a redirect or a refusal.
TEST_F(SupportDeskDesktop, PracticeSideServedBackOfficeAbsent) {
  auto& user = as(login::admin);
  const auto created = user.post("/support/nouveau", {{"subject", "Question sur les bilans"},
                                                       {"category", "formation"},
                                                       {"priority", "low"},
                                                       {"description", "Comment dupliquer un bilan existant ?"}});
  ASSERT_EQ(created.status, 302) << created.body;
  EXPECT_EQ(user.follow(created).status, 200);
  EXPECT_EQ(user.get("/support/api/tickets").json()["total"], 1);
  EXPECT_EQ(user.get("/support/").status, 200);
  EXPECT_EQ(user.get("/superadmin/support").status, 404);
}

}  // namespace
}  // namespace qn
