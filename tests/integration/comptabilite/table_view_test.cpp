// The spreadsheet view's JSON rows through the real application: the list as a table of periods,
// searches and sorts, the single-cell update as a table of fields and values with its refusals, creation
// and full update (payment-date order, shares, unreadable values), deletion, and the caches each write drops.
#include <atomic>
#include <functional>
#include <optional>
#include <set>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "app/comptabilite/table_view_service.hpp"
#include "app/models/user.hpp"
#include "app/services/data_sharing_service.hpp"
#include "app/models/comptabilite.hpp"
#include "app/models/patient.hpp"
#include "app/services/redis_service.hpp"
#include "app/utils/dates.hpp"
#include "framework/http/response.hpp"
#include "framework/http/test_client.hpp"
#include "framework/kv/store.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/model.hpp"
#include "framework/sql/statement_hook.hpp"
#include "framework/text/search_fold.hpp"
#include "tests/support/app_fixture.hpp"
#include "tests/support/patient_records.hpp"

namespace qn {
namespace {

namespace login = test::login;
using nlohmann::json;

class TableView : public test::AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    auto s = app->db->session();
    // The practitioner's own patients: the table view and its writes keep to the patients the viewer may open.
    lea = test::make_patient(s, principal.id, principal.praticien, "MARTIN", "Léa");
    hugo = test::make_patient(s, principal.id, principal.praticien, "DURAND", "Hugo");
    foreign_patient = test::make_patient(s, voisin.id, voisin.admin, "VOISIN", "Paul");
    s.commit();
    bilan = act(principal.id, "Bilan orthoptique", "bilan", 3900);
    reeduc = act(principal.id, "Rééducation", "reeducation", 2080);
    foreign_act = act(voisin.id, "Acte voisin", "bilan", 1000);
    s1 = seance(principal.praticien, lea, bilan, "2026-03-05", "Payé", "CB", "2026-03-20");
    s2 = seance(principal.praticien, hugo, reeduc, "2026-03-06");
    s3 = seance(principal.praticien, hugo, bilan, "2026-03-05");
    colleague = seance(principal.admin, lea, reeduc, "2026-03-07");
    seance(principal.praticien, lea, bilan, "2026-04-02");
  }
  std::int64_t act(std::int64_t cabinet_id, const std::string& nom, const std::string& categorie, std::int64_t cents) {
    auto s = app->db->session();
    models::ActeType a;
    a.cabinet_id = cabinet_id;
    a.nom = nom;
    a.categorie = categorie;
    a.tarif_ngap_ccam = cents;
    a.created_by = cabinet_id == principal.id ? principal.admin : voisin.admin;
    const auto id = models::ActeType::create(s, a).id;
    s.commit();
    return id;
  }
  std::int64_t seance(std::int64_t owner, std::int64_t patient, std::int64_t acte, const char* date,
                      const std::string& statut = "En attente", std::optional<std::string> reglement = {},
                      std::optional<const char*> paid = {}) {
    auto s = app->db->session();
    models::Seance se;
    se.cabinet_id = principal.id;
    se.patient_id = patient;
    se.acte_type_id = acte;
    se.orthoptiste_id = owner;
    se.date_seance = utils::parse_day(date).value();
    se.montant_total = acte == bilan ? 3900 : 2080;
    se.part_ameli = se.montant_total * 6 / 10;
    se.part_mutuelle = se.montant_total - se.part_ameli;
    se.statut = statut;
    se.type_reglement = std::move(reglement);
    if (paid) se.date_paiement = utils::parse_day(*paid).value();
    const auto id = models::Seance::create(s, se).id;
    s.commit();
    return id;
  }
  models::Seance row(std::int64_t id) {
    auto s = app->db->session();
    return models::Seance::find(s, id).value();
  }
  std::vector<std::int64_t> ids(const json& answer) {
    std::vector<std::int64_t> out;
    for (const auto& item : answer["items"]) out.push_back(item["id"].get<std::int64_t>());
    return out;
  }
  // Seeds the caches a billing write drops.
  void seed_caches() {
    for (const auto& k : caches()) app->redis->set_cache(k, 3);
  }
  std::vector<std::string> caches() const {
    const auto c = std::to_string(principal.id);
    return {"dashboard_stats:" + c + ":mois", "retards_paiement:" + c, "retards_count:" + c};
  }
  void expect_caches_dropped(const std::string& what) {
    for (const auto& k : caches()) EXPECT_FALSE(app->redis->get_cache(k)) << what << ": " << k;
  }

  std::int64_t lea = 0, hugo = 0, foreign_patient = 0, bilan = 0, reeduc = 0, foreign_act = 0;
  std::int64_t s1 = 0, s2 = 0, s3 = 0, colleague = 0;
};

const std::string kMarch = "/comptabilite/api/transactions?period=custom&start_date=2026-03-01&end_date=2026-03-31";

TEST_F(TableView, ListTotalsAndOptions) {
  const auto res = as(login::praticien).get(kMarch);
  ASSERT_EQ(res.status, 200) << res.body;
  const auto answer = res.json();
  EXPECT_EQ(ids(answer), (std::vector<std::int64_t>{s2, s1, s3}));
  EXPECT_DOUBLE_EQ(answer["totals"]["montant_total"].get<double>(), 98.8);
  EXPECT_NEAR(answer["totals"]["part_ameli"].get<double>(), 59.28, 1e-9);
  EXPECT_EQ(answer["totals"]["count"], 3);
  EXPECT_EQ(answer["period"], (json{{"debut", "2026-03-01"}, {"fin", "2026-03-31"}}));
  EXPECT_EQ(answer["options"]["actes"], (json{"Bilan orthoptique", "Rééducation"}));
  EXPECT_EQ(answer["options"]["statuts"].size(), 5u);
  EXPECT_EQ(answer["options"]["type_reglements"],
            (json{"CB", "Espèces", "Chèque", "Virement", "Tiers payant", "CMU", "ALD"}));
  EXPECT_EQ(answer["options"]["all_patients"][0]["nom"], "Hugo DURAND");
  bool tariff_seen = false;
  for (const auto& a : answer["options"]["all_actes"])
    if (a["id"] == bilan) tariff_seen = a["tarif"].get<double>() == 39.0;
  EXPECT_TRUE(tariff_seen);
  const auto& first = answer["items"][1];
  EXPECT_EQ(first["patient_full_name"], "Léa MARTIN");
  EXPECT_EQ(first["is_regle"], true);
  EXPECT_EQ(first["date_paiement"], "2026-03-20");
  EXPECT_EQ(first["acte_categorie"], "bilan");
  {
    auto s = app->db->session();
    EXPECT_EQ(first["patient_date_naissance"], utils::iso_date(models::Patient::find(s, lea)->date_naissance));
  }
  EXPECT_EQ(answer["items"][0]["date_paiement"], nullptr);
  EXPECT_EQ(answer["items"][0]["type_reglement"], nullptr);

  // The administrator's session is not the practitioner's: the administrator's list holds only it.
  EXPECT_EQ(ids(as(login::admin).get(kMarch).json()), (std::vector<std::int64_t>{colleague}));
}

// The patient choices are kept between answers; a created, renamed or archived patient shows in the next one,
// and a colleague who opened their patients adds theirs to the practitioner's choices only.
TEST_F(TableView, PatientChoicesFollowPatientChangesAndSharing) {
  const auto names = [&](const char* who) {
    std::vector<std::string> out;
    const auto answer = as(who).get(kMarch).json();
    for (const auto& p : answer["options"]["all_patients"]) out.push_back(p["nom"].get<std::string>());
    return out;
  };
  using Names = std::vector<std::string>;
  ASSERT_EQ(names(login::praticien), (Names{"Hugo DURAND", "Léa MARTIN"}));
  // Each process keeps the text it read under the stamp stored beside it: a text stored by another process
  // under a new stamp is the one shown, and without a stamp the choices are read from the database again.
  {
    const std::string key =
        "patients_list:" + std::to_string(principal.id) + ":choix:praticiens-" + std::to_string(principal.praticien);
    struct StoreCase {
      const char* what;
      std::optional<std::string> text, stamp;  // stored when given; the stamp deleted when absent
      Names want;
    };
    for (const auto& c : std::vector<StoreCase>{
             {"another process's text", R"([{"id":1,"nom":"Autre Processus"}])", "autre-processus", {"Autre Processus"}},
             {"no stamp", std::nullopt, std::nullopt, {"Hugo DURAND", "Léa MARTIN"}},
         }) {
      SCOPED_TRACE(c.what);
      if (c.text) {
        ASSERT_TRUE(app->redis->set_cache_text(key, *c.text, 300));
      }
      if (c.stamp) {
        ASSERT_TRUE(app->redis->set_cache_text(key + ":marque", *c.stamp, 300));
      } else {
        app->redis->delete_cache(key + ":marque");
      }
      EXPECT_EQ(names(login::praticien), c.want);
    }
  }
  http::MultiDict fields;
  for (const auto& [k, v] : std::vector<std::pair<std::string, std::string>>{
           {"nom", "Abel"}, {"prenom", "Jean"}, {"date_naissance", "1984-03-05"}, {"sexe", "M"}})
    fields.add(k, v);
  ASSERT_EQ(as(login::praticien).post("/patients/patient/create", fields).status, 302);
  EXPECT_EQ(names(login::praticien), (Names{"Jean ABEL", "Hugo DURAND", "Léa MARTIN"}));
  ASSERT_EQ(as(login::praticien).post("/patients/patient/" + std::to_string(hugo) + "/archive", {}).status, 302);
  EXPECT_EQ(names(login::praticien), (Names{"Jean ABEL", "Léa MARTIN"}));

  // The administrator's patient, once shared, joins the practitioner's choices; the administrator's stay theirs.
  {
    auto s = app->db->session();
    test::make_patient(s, principal.id, principal.admin, "ZOLA", "Émile");
    s.commit();
  }
  app->redis->invalidate_patients_cache(principal.id);
  EXPECT_EQ(names(login::admin), (Names{"Émile ZOLA"}));
  EXPECT_EQ(names(login::praticien), (Names{"Jean ABEL", "Léa MARTIN"}));
  ASSERT_EQ(as(login::admin)
                .send_json("POST", "/parametres/partage-praticien/api/grant-all/" + std::to_string(principal.praticien),
                           nullptr)
                .status,
            200);
  EXPECT_EQ(names(login::praticien), (Names{"Jean ABEL", "Léa MARTIN", "Émile ZOLA"}));
  EXPECT_EQ(names(login::admin), (Names{"Émile ZOLA"}));
}

// Statements reading the sessions, counted in the whole process from the first call.
std::atomic<int> session_reads{0};
int sessions_read() {
  static const int observer = sql::add_statement_observer([](std::string_view sql, double) {
    if (sql.find("FROM seances se") != std::string_view::npos) ++session_reads;
  });
  (void)observer;
  return session_reads.load();
}

// A kept answer is served, byte for byte, without reading the sessions again, until a write or another
// process moves its version; a thread's uncommitted write is neither served to others nor kept.
TEST_F(TableView, KeptAnswersAreServedUntilTheirVersionMoves) {
  const auto body = [&] { return as(login::praticien).get(kMarch).body; };
  const std::string first = body();
  const int after_first = sessions_read();
  EXPECT_EQ(body(), first);
  EXPECT_EQ(sessions_read(), after_first) << "the second answer is the kept one";
  // Another sort or another viewer is another answer.
  EXPECT_NE(as(login::praticien).get(kMarch + "&sort_order=asc").body, first);
  EXPECT_EQ(ids(as(login::admin).get(kMarch).json()), (std::vector<std::int64_t>{colleague}));
  // Another process's write moves the version in the shared store.
  const int before_move = sessions_read();
  app->redis->redis_client().set("table_view_version", "autre-processus");
  EXPECT_EQ(body(), first);
  EXPECT_GT(sessions_read(), before_move);

  // An uncommitted write read by its own thread, then rolled back: the next answer is the committed rows'.
  {
    auto s = app->db->session();
    s.execute("UPDATE seances SET statut = :st WHERE id = :id", {{"st", "Rejeté"}, {"id", s2}});
    services::data_sharing::Viewer viewer{principal.praticien, principal.id, models::roles::kPraticien};
    comptabilite::table_view::ListQuery q;
    q.period = "custom";
    q.start_date = "2026-03-01";
    q.end_date = "2026-03-31";
    const auto own = json::parse(comptabilite::table_view::list(s, app->redis.get(), viewer, q, utils::local_today()));
    EXPECT_EQ(own["items"][0]["statut"], "Rejeté");
    s.rollback();
  }
  EXPECT_EQ(body(), first);
}

// Every kind of write the list shows is in the next answer, which is the one built afresh.
TEST_F(TableView, EachWriteShowsInTheNextKeptAnswer) {
  const auto body = [&] { return as(login::praticien).get(kMarch).body; };
  const auto raw = [&](const std::string& statement, sql::Params params) {
    return [&, statement, params] {
      auto s = app->db->session();
      s.execute(statement, params);
      s.commit();
    };
  };
  const auto posted = [&](const std::string& path, json payload) {
    return [&, path, payload] {
      ASSERT_EQ(as(login::praticien).post_json("/comptabilite/api/transactions/" + path, payload).status, 200);
    };
  };
  const std::pair<const char*, std::function<void()>> writes[] = {
      {"session created",
       posted("create", {{"patient_id", lea}, {"acte_type_id", reeduc}, {"date_seance", "2026-03-10"}})},
      {"status edited", posted("update", {{"id", s2}, {"type", "recette"}, {"field", "status"}, {"value", "Rejeté"}})},
      {"paid", posted("update-full", {{"id", s3}, {"statut", "Payé"}, {"date_paiement", "2026-03-25"}})},
      {"amount edited", posted("update-full", {{"id", s1}, {"montant_total", "41.00"}})},
      {"deleted", posted("delete", {{"id", s3}})},
      {"session written by another page", [&] { seance(principal.praticien, hugo, bilan, "2026-03-28"); }},
      {"patient renamed", raw("UPDATE patients SET nom = :n WHERE id = :id", {{"n", "MARTINEZ"}, {"id", lea}})},
      {"act renamed", raw("UPDATE acte_types SET nom = :n WHERE id = :id", {{"n", "Bilan complet"}, {"id", bilan}})},
      {"practitioner renamed",
       raw("UPDATE users SET first_name = :n WHERE id = :id", {{"n", "Renée"}, {"id", principal.praticien}})},
  };
  for (const auto& [what, write] : writes) {
    SCOPED_TRACE(what);
    const std::string before = body();
    ASSERT_EQ(body(), before);
    write();
    const std::string after = body();
    EXPECT_NE(after, before);
    app->redis->redis_client().set("table_view_version", std::string("afresh ") + what);
    EXPECT_EQ(body(), after);
  }
}

// A sign-in, in the practice or in another, and another practice's writes leave the kept answer as it was:
// the next answer is the kept one, byte for byte, read without the sessions; a write of the practice's own
// page is in the next answer.
TEST_F(TableView, KeptAnswersOutliveSignInsAndOtherPracticesWrites) {
  const auto body = [&] { return as(login::praticien).get(kMarch).body; };
  const std::string first = body();
  const std::pair<const char*, std::function<void()>> others[] = {
      {"sign-in in another practice", [&] { ASSERT_EQ(as(login::voisin).get("/comptabilite/").status, 200); }},
      {"sign-in in the practice", [&] { ASSERT_EQ(as(login::secretaire).get("/dashboard").status, 200); }},
      {"another practice's session created",
       [&] {
         ASSERT_EQ(as(login::voisin_admin)
                       .post_json("/comptabilite/api/transactions/create",
                                  {{"patient_id", foreign_patient}, {"acte_type_id", foreign_act},
                                   {"date_seance", "2026-03-10"}})
                       .status,
                   200);
       }},
  };
  for (const auto& [what, write] : others) {
    SCOPED_TRACE(what);
    write();
    const int before = sessions_read();
    EXPECT_EQ(body(), first);
    EXPECT_EQ(sessions_read(), before) << "the kept answer";
  }
  ASSERT_EQ(as(login::praticien)
                .post_json("/comptabilite/api/transactions/update",
                           {{"id", s2}, {"type", "recette"}, {"field", "status"}, {"value", "Rejeté"}})
                .status,
            200);
  const int before = sessions_read();
  EXPECT_NE(body(), first);
  EXPECT_GT(sessions_read(), before);
}

// Whether the items stand in the order of `sort_by` (folded names for the name sorts, a missing payment date
// as the empty text), ties by date then identifier, both ascending.
::testing::AssertionResult in_list_order(const json& items, const std::string& sort_by, bool desc) {
  const auto key = [&](const json& item) -> json {
    if (sort_by == "patient_full_name" || sort_by == "acte_nom")
      return text::fold_for_search(item[sort_by].get<std::string>());
    if (sort_by == "date_paiement") return item[sort_by].is_null() ? json("") : item[sort_by];
    return item[sort_by];
  };
  for (std::size_t i = 1; i < items.size(); ++i) {
    const json a = key(items[i - 1]), b = key(items[i]);
    const bool before = desc ? b < a : a < b;
    const auto tie_a = std::pair{items[i - 1]["date_seance"].get<std::string>(), items[i - 1]["id"].get<std::int64_t>()};
    const auto tie_b = std::pair{items[i]["date_seance"].get<std::string>(), items[i]["id"].get<std::int64_t>()};
    if (!before && !(a == b && tie_a < tie_b))
      return ::testing::AssertionFailure() << "item " << i << " (id " << items[i]["id"] << ") out of order";
  }
  return ::testing::AssertionSuccess();
}

// Adds 6,400 sessions to March (copies of s1 and s2 with amounts of their own and no payment date): a list
// too large to keep, read in many batches.
void add_march_copies(sql::Database& db, std::int64_t s1, std::int64_t s2) {
  auto s = db.session();
  s.execute("INSERT INTO seances (cabinet_id, patient_id, acte_type_id, orthoptiste_id, acte_categorie, date_seance,"
            " montant_total, part_ameli, part_mutuelle, disable_ameli, disable_mutuelle, statut, commentaire_seance)"
            " WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3200)"
            " SELECT se.cabinet_id, se.patient_id, se.acte_type_id, se.orthoptiste_id, se.acte_categorie,"
            " se.date_seance, se.montant_total + n.i, se.part_ameli, se.part_mutuelle, se.disable_ameli,"
            " se.disable_mutuelle, se.statut, 'n° ' || n.i FROM seances se, n WHERE se.id IN (:a, :b)",
            {{"a", s1}, {"b", s2}});
  s.commit();
}

// A list too large to keep is written piece by piece as it is sent, its rows read a batch at a time: the same
// bytes as the whole text, every row once and in the order asked, for each sort.
TEST_F(TableView, LargeListsAreStreamedWithTheSameBytes) {
  add_march_copies(*app->db, s1, s2);
  services::data_sharing::Viewer viewer{principal.praticien, principal.id, models::roles::kPraticien};
  const std::pair<const char*, const char*> sorts[] = {
      {"date_seance", "desc"},   {"date_seance", "asc"},   {"montant_total", "desc"},
      {"part_ameli", "asc"},     {"date_paiement", "asc"}, {"date_paiement", "desc"},
      {"patient_full_name", "asc"}, {"acte_nom", "desc"}, {"statut", "asc"},  // an unknown key: newest first
  };
  for (const auto& [sort, order] : sorts) {
    SCOPED_TRACE(std::string(sort) + " " + order);
    comptabilite::table_view::ListQuery q;
    q.period = "custom";
    q.start_date = "2026-03-01";
    q.end_date = "2026-03-31";
    q.sort_by = sort;
    q.sort_order = order;
    auto s = app->db->session();
    const std::string whole = comptabilite::table_view::list(s, app->redis.get(), viewer, q, utils::local_today());
    const auto res = comptabilite::table_view::list_response(s, app->redis.get(), viewer, q, utils::local_today());
    ASSERT_TRUE(res.stream) << "streamed";
    EXPECT_EQ(res.content_type(), "application/json");
    std::string sent;
    std::size_t pieces = 0;
    struct Pieces final : http::ChunkSink {
      std::string& out;
      std::size_t& count;
      Pieces(std::string& o, std::size_t& c) : out(o), count(c) {}
      bool write(std::string_view data) override {
        out += data;
        ++count;
        return true;
      }
      bool flush() override { return true; }
    } sink(sent, pieces);
    res.stream(sink);
    EXPECT_GT(pieces, 10u);
    EXPECT_EQ(sent, whole);
    const auto answer = json::parse(sent);
    EXPECT_EQ(answer["totals"]["count"], 6403);
    std::set<std::int64_t> seen;
    for (const auto& item : answer["items"]) seen.insert(item["id"].get<std::int64_t>());
    EXPECT_EQ(seen.size(), 6403u) << "every row once";
    const bool known = std::string(sort) != "statut";
    EXPECT_TRUE(in_list_order(answer["items"], known ? sort : "date_seance", !known || std::string(order) == "desc"));
  }
  // Through the page, the same answer.
  EXPECT_EQ(json::parse(as(login::praticien).get(kMarch).body)["totals"]["count"], 6403);
}

// A streamed answer whose client has gone stops there: no further batch is read, and the connection it took
// over goes back to the pool at once (a queue of answers nobody waits for would otherwise keep being built).
TEST_F(TableView, AStreamedAnswerStopsWhenItsClientHasGone) {
  add_march_copies(*app->db, s1, s2);
  services::data_sharing::Viewer viewer{principal.praticien, principal.id, models::roles::kPraticien};
  comptabilite::table_view::ListQuery q;
  q.period = "custom";
  q.start_date = "2026-03-01";
  q.end_date = "2026-03-31";
  auto s = app->db->session();
  const auto res = comptabilite::table_view::list_response(s, app->redis.get(), viewer, q, utils::local_today());
  ASSERT_TRUE(res.stream);
  const int idle_before = app->db->idle_connections();
  struct Gone final : http::ChunkSink {
    int writes = 0;
    bool write(std::string_view) override {
      ++writes;
      return false;
    }
    bool flush() override { return false; }
  } sink;
  const int reads_before = sessions_read();
  res.stream(sink);
  EXPECT_EQ(sink.writes, 1);
  EXPECT_EQ(sessions_read() - reads_before, 1) << "only the first batch was read";
  EXPECT_EQ(app->db->idle_connections(), idle_before + 1) << "the connection is back in the pool";
}

struct ListCase {
  std::string query;
  std::vector<int> order;  // 1, 2, 3 for s1, s2, s3
};

TEST_F(TableView, PeriodsSearchesAndSorts) {
  const ListCase cases[] = {
      {"&sort_order=asc", {1, 3, 2}},
      {"&sort_by=statut&sort_order=asc", {2, 1, 3}},  // an unknown key: date, newest first
      {"&sort_by=montant_total&sort_order=asc", {2, 1, 3}},
      {"&sort_by=montant_total", {1, 3, 2}},
      {"&sort_by=date_paiement&sort_order=asc", {3, 2, 1}},  // missing dates first, in the database's order
      {"&sort_by=date_paiement", {1, 3, 2}},
      {"&sort_by=patient_full_name&sort_order=asc", {3, 2, 1}},
      {"&sort_by=acte_nom", {2, 1, 3}},
      {"&search=pay%C3%A9", {1}},  // the status is searched
      {"&search=%20%20R%C3%A9%C3%A9DUC%20", {2}},
      {"&search=cb", {1}},
      {"&search=hugo%20durand%20bilan", {3}},
      {"&search=nobody", {}},
  };
  const std::int64_t by_number[] = {0, s1, s2, s3};
  for (const auto& c : cases) {
    std::vector<std::int64_t> expected;
    for (int n : c.order) expected.push_back(by_number[n]);
    EXPECT_EQ(ids(as(login::praticien).get(kMarch + c.query).json()), expected) << c.query;
  }
  // A start after the end lists nothing; an incomplete custom period or an unknown one is the current month.
  auto reversed = as(login::admin).get("/comptabilite/api/transactions?period=custom&start_date=2026-03-31&end_date=2026-03-01").json();
  EXPECT_TRUE(reversed["items"].empty());
  EXPECT_EQ(reversed["totals"]["count"], 0);
  const std::string today = utils::iso_date(utils::local_today());
  for (const std::string q : {"period=custom&start_date=2026-03-01", "period=weekly", ""}) {
    const auto answer = as(login::admin).get("/comptabilite/api/transactions?" + q).json();
    EXPECT_EQ(answer["period"]["debut"], today.substr(0, 8) + "01") << q;
  }
  EXPECT_EQ(as(login::praticien).get("/comptabilite/api/transactions?period=all").json()["items"].size(), 4u);
  EXPECT_EQ(as(login::admin).get("/comptabilite/api/transactions?period=year").json()["period"]["fin"],
            today.substr(0, 4) + "-12-31");
}

struct CellCase {
  std::string login;
  std::string type, field, value;
  int status;
  std::string error;
};

TEST_F(TableView, SingleCellUpdates) {
  const CellCase cases[] = {
      {login::secretaire, "recette", "status", "Rejeté", 200, ""},
      {login::admin, "recette", "payment_mode", "Chèque", 200, ""},
      {login::admin, "recette", "category", "controle", 200, ""},
      {login::admin, "recette", "status", "Payé!", 400, "Statut invalide"},
      {login::admin, "recette", "status", std::string(30, 'x'), 400, "Statut invalide"},
      {login::admin, "recette", "payment_mode", "Bitcoin", 400, "Type de règlement invalide"},
      {login::admin, "recette", "category", "Bilan", 400, "Catégorie invalide"},
      {login::admin, "recette", "montant_total", "1", 400, "Champ non modifiable"},
      {login::admin, "facture", "status", "Payé", 400, "Type inconnu"},
      {login::admin, "", "status", "Payé", 400, "Données manquantes"},
      {login::admin, "recette", "", "Payé", 400, "Données manquantes"},
      {login::voisin_admin, "recette", "status", "Payé", 404, "Séance non trouvée"},
  };
  for (const auto& c : cases) {
    const auto before = row(s2);
    const auto res = as(c.login).post_json("/comptabilite/api/transactions/update",
                                           {{"id", s2}, {"type", c.type}, {"field", c.field}, {"value", c.value}});
    EXPECT_EQ(res.status, c.status) << c.field << "=" << c.value << " " << res.body;
    if (c.status != 200) {
      EXPECT_EQ(res.json()["error"], c.error) << c.field << "=" << c.value;
      const auto after = row(s2);
      EXPECT_EQ(after.statut, before.statut);
      EXPECT_EQ(after.type_reglement, before.type_reglement);
    }
  }
  // A practitioner may not change a colleague's session.
  auto res = as(login::praticien).post_json("/comptabilite/api/transactions/update",
                                            {{"id", colleague}, {"type", "recette"}, {"field", "status"}, {"value", "Payé"}});
  EXPECT_EQ(res.status, 403);
  EXPECT_EQ(res.json()["error"], "Permission refusée");
  EXPECT_EQ(row(colleague).statut, "En attente");
  const auto changed = row(s2);
  EXPECT_EQ(changed.statut, "Rejeté");
  EXPECT_EQ(changed.type_reglement, "Chèque");
  EXPECT_EQ(changed.acte_categorie, "controle");

  // "Payé" fills an empty payment date with today and keeps a set one; the caches are dropped.
  seed_caches();
  ASSERT_EQ(as(login::praticien)
                .post_json("/comptabilite/api/transactions/update",
                           {{"id", std::to_string(s3)}, {"type", "recette"}, {"field", "status"}, {"value", "Payé"}})
                .status,
            200);
  EXPECT_EQ(row(s3).date_paiement, utils::local_today());
  expect_caches_dropped("cell update");
  as(login::admin).post_json("/comptabilite/api/transactions/update",
                             {{"id", s1}, {"type", "recette"}, {"field", "status"}, {"value", "Payé"}});
  EXPECT_EQ(utils::iso_day(row(s1).date_paiement), "2026-03-20");
}

TEST_F(TableView, CreateAndFullUpdate) {
  seed_caches();
  auto res = as(login::praticien)
                 .post_json("/comptabilite/api/transactions/create",
                            {{"patient_id", std::to_string(lea)}, {"acte_type_id", reeduc}, {"date_seance", "2026-03-10"},
                             {"statut", "Payé"}, {"type_reglement", "CB"}});
  ASSERT_EQ(res.status, 200) << res.body;
  const auto item = res.json()["item"];
  EXPECT_EQ(item["type"], "recette");
  EXPECT_EQ(item["acte_nom"], "Rééducation");
  EXPECT_DOUBLE_EQ(item["montant_total"].get<double>(), 20.8);
  EXPECT_EQ(item["date_paiement"], utils::iso_date(utils::local_today()));
  expect_caches_dropped("creation");
  const auto made = row(item["id"].get<std::int64_t>());
  EXPECT_EQ(made.orthoptiste_id, principal.praticien);
  EXPECT_EQ(made.acte_categorie, "reeducation");
  auto expected = made;
  {
    auto s = app->db->session();
    expected.calculate_parts(s);
  }
  EXPECT_EQ(made.part_ameli, expected.part_ameli);
  EXPECT_EQ(made.part_mutuelle, expected.part_mutuelle);
  EXPECT_GT(made.part_ameli + made.part_mutuelle, 0) << "the shares are computed";

  // Refusals write nothing.
  const auto before = count("seances");
  const std::pair<json, std::pair<int, std::string>> refused[] = {
      {{{"patient_id", lea}, {"acte_type_id", bilan}}, {400, "Champs obligatoires manquants"}},
      {{{"patient_id", foreign_patient}, {"acte_type_id", bilan}, {"date_seance", "2026-03-10"}},
       {404, "Patient ou Acte invalide"}},
      {{{"patient_id", lea}, {"acte_type_id", foreign_act}, {"date_seance", "2026-03-10"}},
       {404, "Patient ou Acte invalide"}},
      {{{"patient_id", lea}, {"acte_type_id", bilan}, {"date_seance", "10/03/2026"}}, {400, "Date invalide (date_seance)."}},
      {{{"patient_id", lea}, {"acte_type_id", bilan}, {"date_seance", "2026-03-10"}, {"statut", "Perdu"}},
       {400, "Statut invalide"}},
  };
  for (const auto& [body, want] : refused) {
    res = as(login::praticien).post_json("/comptabilite/api/transactions/create", body);
    EXPECT_EQ(res.status, want.first) << body.dump();
    EXPECT_EQ(res.json()["error"], want.second) << body.dump();
  }
  EXPECT_EQ(count("seances"), before);

  // The payment date is applied after the status: "Payé" with a null date leaves it empty.
  seed_caches();
  res = as(login::admin).post_json("/comptabilite/api/transactions/update-full",
                                   {{"id", s2}, {"statut", "Payé"}, {"date_paiement", nullptr}});
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(row(s2).statut, "Payé");
  EXPECT_FALSE(row(s2).date_paiement);
  expect_caches_dropped("full update");
  // A new act keeps the total and recomputes its shares; a new total recomputes them too.
  res = as(login::admin).post_json("/comptabilite/api/transactions/update-full", {{"id", s2}, {"acte_type_id", bilan}});
  ASSERT_EQ(res.status, 200);
  auto changed = row(s2);
  EXPECT_EQ(changed.montant_total, 2080);
  EXPECT_EQ(changed.acte_categorie, "bilan");
  EXPECT_EQ(changed.part_ameli, made.part_ameli) << "the same total gives the same shares as a new session";
  res = as(login::admin).post_json("/comptabilite/api/transactions/update-full",
                                   {{"id", s2}, {"montant_total", "45.50"}, {"date_paiement", "2026-03-21"},
                                    {"type_reglement", "Espèces"}});
  ASSERT_EQ(res.status, 200);
  changed = row(s2);
  EXPECT_EQ(changed.montant_total, 4550);
  EXPECT_EQ(utils::iso_day(changed.date_paiement), "2026-03-21");
  EXPECT_EQ(changed.type_reglement, "Espèces");
  EXPECT_DOUBLE_EQ(res.json()["item"]["montant_total"].get<double>(), 45.5);

  // Unreadable values, another practice's patient, a colleague's session: 4xx and nothing changed.
  const std::pair<json, std::pair<std::string, int>> bad[] = {
      {{{"id", s2}, {"statut", "Rejeté"}, {"montant_total", "12,3x"}}, {login::admin, 400}},
      {{{"id", s2}, {"statut", "Rejeté"}, {"date_paiement", "hier"}}, {login::admin, 400}},
      {{{"id", s2}, {"statut", "Rejeté"}, {"patient_id", foreign_patient}}, {login::admin, 404}},
      {{{"id", colleague}, {"statut", "Rejeté"}}, {login::praticien, 403}},
      {{{"statut", "Rejeté"}}, {login::admin, 400}},
  };
  for (const auto& [body, want] : bad) {
    res = as(want.first).post_json("/comptabilite/api/transactions/update-full", body);
    EXPECT_EQ(res.status, want.second) << body.dump();
    EXPECT_TRUE(res.json()["error"].is_string());
  }
  EXPECT_EQ(row(s2).statut, "Payé");
  EXPECT_EQ(row(s2).montant_total, 4550);
}

TEST_F(TableView, DeletionAndRefusals) {
  auto res = as(login::praticien).post_json("/comptabilite/api/transactions/delete", {{"id", colleague}});
  EXPECT_EQ(res.status, 403);
  EXPECT_EQ(res.json()["error"], "Permission refusée");
  EXPECT_EQ(as(login::voisin_admin).post_json("/comptabilite/api/transactions/delete", {{"id", s2}}).status, 404);
  EXPECT_EQ(as(login::admin).post_json("/comptabilite/api/transactions/delete", json::object()).json()["error"],
            "ID manquant");
  seed_caches();
  res = as(login::praticien).post_json("/comptabilite/api/transactions/delete", {{"id", s3}});
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(res.json()["success"], true);
  EXPECT_EQ(count("seances", "id = :id", {{"id", s3}}), 0);
  expect_caches_dropped("deletion");
  // The page opens; the super-administrator and a user without accounting rights are refused.
  EXPECT_EQ(as(login::secretaire).get("/comptabilite/vue-tableau").status, 200);
  EXPECT_NE(as(login::superadmin).get("/comptabilite/api/transactions").status, 200);
}

}  // namespace
}  // namespace qn
