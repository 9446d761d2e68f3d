// The support back office: its access rule, the ticket page clearing the agents' flag, the status change
// and its refusal, the assignment, the deletion with its files (and with a failing storage), the agents'
// records and the figures.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "app/models/support.hpp"
#include "app/services/storage/storage_service.hpp"
#include "app/services/support/support_service.hpp"
#include "framework/crypto/crypto.hpp"
#include "framework/http/test_client.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/model.hpp"
#include "tests/support/app_fixture.hpp"
#include "tests/support/sign_in.hpp"
#include "tests/support/test_bucket.hpp"

namespace qn {
namespace {

namespace login = test::login;
using Json = nlohmann::json;
using std::chrono::days;

// Plain, case-sensitive substring search, so an expected text must be spelled as the page carries
// it, with an apostrophe written as &#39; where the template escapes it.
bool shows(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Each test gets an application started on its own upload folder. The helpers write rows straight
// to the database, so a test can set up a state without going through the pages it is about to
// check.
class SupportBackOffice : public test::AppTest {
 protected:
  // Files of this test alone: the suites run side by side.
  void use_own_upload_folder() {
    // An unset variable and an empty one are treated alike: both fall back to the system's
    // temporary directory.
    const char* tmp = std::getenv("QN_TEST_TMP");
    // Eight random bytes give sixteen hex digits, so two suites running at once under the same
    // root do not share a folder or delete each other's files.
    uploads = std::filesystem::path(tmp && *tmp ? tmp : std::filesystem::temp_directory_path().string()) /
              ("support-files-" + crypto::hex_lower(crypto::random_bytes(8)));
    // The callback reads uploads through this, so the path must be set before start is called.
    start({.configure = [this](config::Config& c) { c.upload_folder = uploads; }});
  }
  // The base class tears down first and the folder goes after it. The error_code overload keeps a
  // failed removal from throwing out of the teardown.
  void TearDown() override {
    test::AppTest::TearDown();
    std::error_code ec;
    std::filesystem::remove_all(uploads, ec);
  }
  std::filesystem::path uploads;
  void SetUp() override { use_own_upload_folder(); }

  // Inserts the ticket directly and commits, so that requests working on their own sessions can
  // see it. The status is stored as given, without the check the status page makes, and both dates
  // start equal.
  std::int64_t ticket(const std::string& status = "open") {
    auto s = app->db->session();
    models::SupportTicket t;
    t.cabinet_id = principal.id;
    t.user_id = principal.praticien;
    t.subject = "Souci d'agenda";
    t.description = "L'agenda ne s'affiche plus du tout.";
    t.status = status;
    t.created_at = t.updated_at = sql::utc_now();
    const auto id = s.insert(models::SupportTicket::kTable, models::SupportTicket::fields().insert_params(t));
    s.commit();
    return id;
  }

  // Opens a new session on each call, so a test reads what is committed now rather than a copy
  // loaded before a request. The ticket must exist, since value() fails on an empty result.
  models::SupportTicket row(std::int64_t id) {
    auto s = app->db->session();
    return models::SupportTicket::find(s, id).value();
  }

  // Number of history rows of one ticket; the tests use it to tell a change that was recorded from
  // one that was refused or ignored.
  std::int64_t history(std::int64_t id) { return count("support_status_history", "ticket_id = :t", {{"t", id}}); }

  // A message of the ticket listing these attachment paths (the files stored when `store`).
  void message_with(std::int64_t id, const std::vector<std::string>& paths, bool store = true) {
    Json list = Json::array();
    for (const auto& p : paths) {
      list.push_back(Json{{"filename", "f.png"}, {"path", p}, {"size", 3}, {"mime_type", "image/png"}});
      if (store) {
        // The three bytes match the size of 3 declared in the attachment. A failed ASSERT leaves
        // only this helper, not the calling test, which then goes on without the message row.
        ASSERT_TRUE(app->storage->save_file({'a', 'b', 'c'}, p));
      }
    }
    auto s = app->db->session();
    models::SupportMessage m;
    m.ticket_id = id;
    m.user_id = principal.praticien;
    m.content = "Voir pièces jointes";
    // The model's field holds an ordered_json, a different type from Json, hence the passage
    // through text.
    m.attachments = nlohmann::ordered_json::parse(list.dump());
    m.created_at = sql::utc_now();
    models::SupportMessage::create(s, m);
    s.commit();
  }

  // Prefix under which a ticket's own files live: for cabinet 7 and ticket 12 it is
  // "7/cabinet/support/12/". The deletion test relies on it to tell a ticket's files from
  // another's.
  std::string folder(std::int64_t id) {
    return std::to_string(principal.id) + "/cabinet/support/" + std::to_string(id) + "/";
  }
};

TEST_F(SupportBackOffice, OnlyTheSuperAdministrator) {
  const auto id = std::to_string(ticket());
  // The ticket page is asked for with a real id, so the super-administrator's 200 shows a page
  // that was found and the administrator's 403 comes from the access rule.
  for (const std::string& path : std::vector<std::string>{"/superadmin/support", "/superadmin/support/tickets", "/superadmin/support/ticket/" + id,
                                 "/superadmin/support/agents", "/superadmin/api/support/tickets",
                                 "/superadmin/api/support/stats"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(as(login::admin).get(path).status, 403);
    EXPECT_EQ(as(login::superadmin).get(path).status, 200);
  }
  EXPECT_EQ(as(login::admin).post("/superadmin/support/ticket/" + id + "/delete", {}).status, 403);
  // The refused deletion must leave the row in place, not merely answer 403.
  EXPECT_EQ(count("support_tickets"), 1);
  EXPECT_EQ(as(login::superadmin).get("/superadmin/support/ticket/999999").status, 404);
  // The back office's menu reaches the desk.
  EXPECT_TRUE(shows(as(login::superadmin).get("/superadmin/dashboard").body, "/superadmin/support"));
}

TEST_F(SupportBackOffice, OpeningClearsTheAgentsFlagAndListsFilter) {
  const auto id = ticket();
  {
    auto s = app->db->session();
    // Moved two days back so that the date written on opening is strictly later, whatever the
    // clock's resolution.
    s.execute("UPDATE support_tickets SET updated_at = :at WHERE id = :id", {{"at", sql::utc_now() - days(2)}, {"id", id}});
    s.commit();
  }
  const auto old = row(id).updated_at;
  auto& agent = as(login::superadmin);
  // This GET writes: showing the ticket to an agent clears the flag and moves updated_at forward.
  EXPECT_EQ(agent.get("/superadmin/support/ticket/" + std::to_string(id)).status, 200);
  EXPECT_FALSE(row(id).unread_by_agent.value());
  EXPECT_GT(row(id).updated_at, old);

  // A second ticket with another status gives the filters something to separate: one row for
  // status=open, two without a filter.
  ticket("closed");
  const auto list = agent.get("/superadmin/support/tickets?status=closed&cabinet_id=" + std::to_string(principal.id));
  EXPECT_EQ(list.status, 200);
  EXPECT_FALSE(shows(list.body, "data-ticket=\"" + std::to_string(id) + "\""));
  const auto api = agent.get("/superadmin/api/support/tickets?limit=500").json();
  EXPECT_EQ(api["tickets"].size(), 2u);
  EXPECT_EQ(agent.get("/superadmin/api/support/tickets?status=open").json()["tickets"].size(), 1u);
}

TEST_F(SupportBackOffice, StatusChangeAndItsRefusal) {
  const auto id = ticket("in_progress");
  const std::string base = "/superadmin/support/ticket/" + std::to_string(id);
  auto& agent = as(login::superadmin);
  // The post answers with a redirect, and the message appears on the page it leads to, hence
  // follow.
  const auto refused = agent.follow(agent.post(base + "/status", {{"status", "archived"}, {"note", "x"}}));
  EXPECT_TRUE(shows(refused.body, "Erreur: Statut invalide.")) << refused.body;
  EXPECT_EQ(row(id).status, "in_progress");
  EXPECT_EQ(history(id), 0);
  EXPECT_EQ(agent.post(base + "/status", {}).status, 302);  // no status: nothing happens
  EXPECT_EQ(history(id), 0);

  const auto done = agent.follow(agent.post(base + "/status", {{"status", "pending"}, {"note", "Attente du cabinet"}}));
  EXPECT_TRUE(shows(done.body, "Statut mis à jour avec succès."));
  EXPECT_EQ(row(id).status, "pending");
  auto s = app->db->session();
  // No ORDER BY is needed: the history was empty just before, so the accepted change left the only
  // row.
  EXPECT_EQ(s.scalar("SELECT note FROM support_status_history WHERE ticket_id = :t", {{"t", id}})->as_string(),
            "Attente du cabinet");
}

TEST_F(SupportBackOffice, AssignmentRowsAndWhoMayBeAssigned) {
  const auto id = ticket("pending");
  const std::string base = "/superadmin/support/ticket/" + std::to_string(id) + "/assign";
  auto& agent = as(login::superadmin);
  // Assigning the same agent twice is not collapsed: each post adds its own history row, which
  // gives the 2 expected below.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(agent.post(base, {{"agent_id", std::to_string(superadmin)}}).status, 302);
  EXPECT_EQ(row(id).assigned_agent_id, superadmin);
  EXPECT_EQ(history(id), 2);
  auto s = app->db->session();
  // The newest row comes first. An assignment is recorded in the status history with the same
  // status on both sides, and only the note tells what happened.
  const auto last = s.query_one("SELECT old_status, new_status, note FROM support_status_history WHERE ticket_id = :t"
                                " ORDER BY id DESC",
                                {{"t", id}});
  EXPECT_EQ(last->get<std::string>("old_status"), "pending");
  EXPECT_EQ(last->get<std::string>("new_status"), "pending");
  EXPECT_TRUE(last->get<std::string>("note").starts_with("Assigné à "));

  // A practice's user is neither a super-administrator nor an agent: refused, nothing changed.
  const auto refused = agent.follow(agent.post(base, {{"agent_id", std::to_string(principal.admin)}}));
  EXPECT_TRUE(shows(refused.body, "Cet utilisateur n&#39;est pas un agent de support.")) << refused.body;
  EXPECT_EQ(row(id).assigned_agent_id, superadmin);
  // Empty, zero and non-numeric values all mean "nobody". The second and third rounds start from a
  // ticket already unassigned and still report success.
  for (const std::string posted : {"", "0", "abc"}) {
    const auto removed = agent.follow(agent.post(base, {{"agent_id", posted}}));
    EXPECT_TRUE(shows(removed.body, "Ticket assigné avec succès."));
    EXPECT_FALSE(row(id).assigned_agent_id);
  }
  // Still the two rows of the assignments: neither the refusal nor the three removals wrote any
  // history.
  EXPECT_EQ(history(id), 2);
}

// The deletion's files on the upload folder and on a bucket of the S3-compatible server.
enum class DeletionStore { disk, s3 };

// Runs the same deletion test once per storage, the parameter choosing which one SetUp puts in
// place.
class SupportDeletionFiles : public SupportBackOffice, public ::testing::WithParamInterface<DeletionStore> {
 protected:
  void SetUp() override {
    // The application has to be started first, because the switch to a bucket uses its database
    // and its settings cipher.
    SupportBackOffice::SetUp();
    if (GetParam() != DeletionStore::s3) return;
    const std::string endpoint = test::s3_endpoint();
    // Skipping in SetUp keeps the test body from running, so the s3 case is reported as skipped
    // when no server is configured while the disk case still runs.
    if (endpoint.empty()) GTEST_SKIP() << "QN_TEST_S3_ENDPOINT not set";
    auto s = app->db->session();
    test::switch_storage_to_new_bucket(s, *app->settings_cipher, endpoint, "qn-support-", "quillarion/");
    ASSERT_TRUE(app->storage->is_s3_enabled());
  }
};

// The generator replaces the numeric suffix, so the cases are reported as ending in /disk and /s3.
INSTANTIATE_TEST_SUITE_P(Storage, SupportDeletionFiles, ::testing::Values(DeletionStore::disk, DeletionStore::s3),
                         [](const auto& info) { return std::string(info.param == DeletionStore::s3 ? "s3" : "disk"); });

TEST_P(SupportDeletionFiles, DeletionRemovesRowsThenTheTicketsOwnFiles) {
  const auto id = ticket();
  const auto other = ticket();
  message_with(id, {folder(id) + "1_aaaaaaaa_a.png"});
  // The second path lies in the other ticket's folder although this ticket's message lists it.
  // Three files are stored in all, two under the deleted ticket's prefix, hence "2 fichier(s)" in
  // the message.
  message_with(id, {folder(id) + "1_bbbbbbbb_b.png", folder(other) + "1_cccccccc_c.png"});
  // A message without attachments must go with the others and add nothing to the count.
  message_with(id, {});
  {
    auto s = app->db->session();
    models::SupportTicket t = models::SupportTicket::find(s, id).value();
    // Gives the ticket a history row; without it the check that the history is emptied would pass
    // for nothing.
    t.update_status(s, "in_progress", superadmin, std::string("x"), sql::utc_now());
    s.commit();
  }
  auto& agent = as(login::superadmin);
  const auto res = agent.post("/superadmin/support/ticket/" + std::to_string(id) + "/delete", {});
  EXPECT_EQ(res.status, 302);
  EXPECT_TRUE(shows(res.location(), "/superadmin/support/tickets"));
  EXPECT_TRUE(shows(agent.follow(res).body,
                    "Ticket #" + std::to_string(id) + " supprimé avec succès (2 fichier(s) supprimé(s))."));
  EXPECT_EQ(count("support_tickets", "id = :t", {{"t", id}}), 0);
  EXPECT_EQ(count("support_messages", "ticket_id = :t", {{"t", id}}), 0);
  EXPECT_EQ(count("support_status_history", "ticket_id = :t", {{"t", id}}), 0);
  EXPECT_FALSE(app->storage->file_exists(folder(id) + "1_aaaaaaaa_a.png"));
  EXPECT_FALSE(app->storage->file_exists(folder(id) + "1_bbbbbbbb_b.png"));
  EXPECT_TRUE(app->storage->file_exists(folder(other) + "1_cccccccc_c.png"));  // not the ticket's
}

// The rows go and are committed before any file: a storage that fails leaves no message pointing at a
// deleted file, and the failure is only counted out.
TEST_F(SupportBackOffice, DeletionWithAFailingStorageKeepsTheRowsDeleted) {
  const auto id = ticket();
  // Rows only, no stored files: the callback below stands in for the storage.
  message_with(id, {folder(id) + "1_aaaaaaaa_a.png", folder(id) + "1_bbbbbbbb_b.png"}, false);
  std::vector<std::string> asked;
  // Starts at -1 so that the 0 expected later can only come from the call.
  int deleted = -1;
  {
    auto s = app->db->session();
    const auto t = models::SupportTicket::find(s, id).value();
    deleted = services::support::delete_ticket(s, t, [&](const std::string& path) {
      // The rows are already committed when the storage is asked.
      EXPECT_EQ(test::count_rows(*app->db, "support_messages", "ticket_id = :t", {{"t", id}}), 0);
      asked.push_back(path);
      // The first path throws and the second returns false, the two ways a removal can fail.
      // Neither counts as deleted, hence 0, and two recorded paths show that the exception did not
      // stop the loop.
      if (asked.size() == 1) throw std::runtime_error("stockage injoignable");
      return false;
    });
  }
  EXPECT_EQ(deleted, 0);
  EXPECT_EQ(asked.size(), 2u);
  EXPECT_EQ(count("support_tickets", "id = :t", {{"t", id}}), 0);
}

TEST_F(SupportBackOffice, AgentRecordsCreatedOnceAndToggled) {
  auto& agent = as(login::superadmin);
  const auto refused = agent.follow(agent.post("/superadmin/support/agents/create", {{"user_id", ""}}));
  EXPECT_TRUE(shows(refused.body, "Utilisateur requis."));
  // Only can_assign is posted, as a ticked checkbox would be; the absent can_close must be stored
  // as false.
  const auto created = agent.follow(agent.post("/superadmin/support/agents/create",
                                               {{"user_id", std::to_string(superadmin)}, {"can_assign", "on"}}));
  EXPECT_TRUE(shows(created.body, "Agent de support créé avec succès."));
  auto s = app->db->session();
  const auto record = models::SupportAgentPermission::of_user(s, superadmin).value();
  EXPECT_TRUE(record.can_assign.value());
  EXPECT_FALSE(record.can_close.value());
  EXPECT_TRUE(models::SupportAgentPermission::is_agent(s, superadmin));

  const std::string toggle = "/superadmin/support/agents/" + std::to_string(record.id) + "/toggle";
  EXPECT_TRUE(shows(agent.follow(agent.post(toggle, {})).body, "Agent désactivé avec succès."));
  // Deactivating keeps the record, but is_agent no longer accepts the user.
  EXPECT_FALSE(models::SupportAgentPermission::is_agent(s, superadmin));
  // Creation is refused even though the record is inactive at this point. The way back is the
  // toggle, which revives the same row, so the count stays at 1.
  const auto again = agent.follow(agent.post("/superadmin/support/agents/create", {{"user_id", std::to_string(superadmin)}}));
  EXPECT_TRUE(shows(again.body, "Cet utilisateur est déjà un agent de support."));
  EXPECT_TRUE(shows(agent.follow(agent.post(toggle, {})).body, "Agent activé avec succès."));
  EXPECT_EQ(count("support_agent_permissions"), 1);
  EXPECT_EQ(agent.post("/superadmin/support/agents/999999/toggle", {}).status, 404);
}

TEST_F(SupportBackOffice, FiguresOfTheWeek) {
  const auto id = ticket();
  ticket("pending");
  {
    auto s = app->db->session();
    // The ticket ends closed but was resolved five days ago: resolved_last_week is 1 while the
    // resolved status count is 0, so the weekly figure does not depend on the current status.
    s.execute("UPDATE support_tickets SET status = 'closed', resolved_at = :r, closed_at = :c WHERE id = :id",
              {{"r", sql::utc_now() - days(5)}, {"c", sql::utc_now() - days(1)}, {"id", id}});
    // Nine days falls outside the week, so only the second ticket counts in created_last_week.
    s.execute("UPDATE support_tickets SET created_at = :old WHERE id = :id", {{"old", sql::utc_now() - days(9)}, {"id", id}});
    s.commit();
  }
  const auto stats = as(login::superadmin).get("/superadmin/api/support/stats").json();
  // The whole answer is compared, so a missing or additional key fails the test as much as a wrong
  // number; key order does not matter.
  EXPECT_EQ(stats, (Json{{"success", true},
                         {"stats",
                          {{"total", 2}, {"open", 0}, {"pending", 1}, {"in_progress", 0}, {"resolved", 0}, {"closed", 1},
                           {"created_last_week", 1}, {"resolved_last_week", 1}}}}));
  const auto dashboard = as(login::superadmin).get("/superadmin/support");
  EXPECT_EQ(dashboard.status, 200);
  EXPECT_TRUE(shows(dashboard.body, "Souci d&#39;agenda"));
}

}  // namespace
}  // namespace qn
