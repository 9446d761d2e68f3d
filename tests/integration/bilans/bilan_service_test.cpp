// The assessment service on both databases: lists with their filters, pages and sharing; creation,
// change and deletion as units of work with their audit rows and cache drops; and the billing session
// that automatic billing makes and moves for an assessment.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/models/assessment_type.hpp"
#include "app/models/bilan.hpp"
#include "app/models/bilan_template.hpp"
#include "app/models/comptabilite.hpp"
#include "app/models/roles.hpp"
#include "app/models/sharing.hpp"
#include "app/base/actor.hpp"
#include "app/bilans/bilan_service.hpp"
#include "app/services/form_templates/bilan_template_service.hpp"
#include "app/services/billing/comptabilite_service.hpp"
#include "app/services/data_sharing_service.hpp"
#include "app/services/redis_service.hpp"
#include "app/services/storage/storage_service.hpp"
#include "framework/crypto/settings_cipher.hpp"
#include "framework/kv/local_store.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/model.hpp"
#include "framework/sql/statement_hook.hpp"
#include "tests/support/database_fixture.hpp"
#include "tests/support/patient_records.hpp"

namespace {

namespace fs = std::filesystem;
namespace ds = qn::services::data_sharing;
using namespace qn::services;
using qn::bilans::BilanBaseDTO;
using qn::bilans::BilanCreateDTO;
using qn::bilans::BilanListDTO;
using qn::bilans::BilanListQuery;
using qn::bilans::BilanNotFoundError;
using qn::bilans::BilanPermissionError;
using qn::bilans::BilanService;
using qn::services::BilanTemplateService;
using qn::bilans::BilanUpdateDTO;
using qn::services::ComptabiliteService;
using qn::models::Bilan;
using qn::sql::Timestamp;

// The statements this thread runs while a recorder is set (the data layer's observers stay for the process).
thread_local std::vector<std::string>* bilan_statements_seen = nullptr;
// Registers the observer through a function-local static, which runs its initializer once per
// process however many tests call this. The observer itself does nothing while this thread's
// recorder pointer is null, and otherwise copies the statement text, since a string_view need not
// outlive the callback.
void observe_bilan_statements() {
  static const int once = qn::sql::add_statement_observer([](std::string_view sql, double) {
    if (bilan_statements_seen) bilan_statements_seen->emplace_back(sql);
  });
  (void)once;
}

// Gives midnight at the start of the day in system-clock time, so tests can compare stored dates
// for equality and add minutes to them.
Timestamp bilan_day(int y, unsigned m, unsigned d) {
  return std::chrono::sys_days(std::chrono::year{y} / std::chrono::month{m} / std::chrono::day{d});
}

// Two practices with committed users and patients, plus a service working on a throwaway upload
// folder. Practice a has two practitioners and a secretary, so sharing can be tested inside it;
// practice b has one practitioner and one patient, who serve as the foreign side in the access
// tests.
class BilanServiceTest : public qn::test::DatabaseTest {
 protected:
  void SetUp() override {
    // Comes first because everything below uses the database and session that the base fixture
    // provides.
    DatabaseTest::SetUp();
    cache = std::make_shared<RedisService>(std::make_shared<qn::kv::LocalStore>(true),
                                           std::make_shared<qn::kv::LocalStore>(true),
                                           std::make_shared<qn::kv::LocalStore>(false));
    // Joins a random number and a clock reading so that test processes running at the same time do
    // not share a folder; TearDown deletes the whole tree.
    upload = fs::temp_directory_path() / ("bilan-service-" + std::to_string(std::random_device{}()) + "-" +
                                          std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    fs::create_directories(upload);
    StorageOptions options;
    options.upload_folder = upload;
    storage = std::make_shared<StorageService>(db, std::make_shared<qn::crypto::SettingsCipher>(std::string(40, 'k')),
                                               options);
    service = std::make_unique<BilanService>(cache, storage);
    a = qn::test::make_cabinet(s(), "Cabinet A");
    b = qn::test::make_cabinet(s(), "Cabinet B");
    ua = qn::test::make_user(s(), a, "praticien_a", qn::models::roles::kPraticien);
    ua2 = qn::test::make_user(s(), a, "praticien_a2", qn::models::roles::kPraticien);
    sec = qn::test::make_user(s(), a, "secretaire_a", qn::models::roles::kSecretaire);
    ub = qn::test::make_user(s(), b, "praticien_b", qn::models::roles::kPraticien);
    pa = qn::test::make_patient(s(), a, ua, "MARTIN", "Léa");
    pa2 = qn::test::make_patient(s(), a, ua, "BERNARD", "Hugo");
    pb = qn::test::make_patient(s(), b, ub, "PETIT");
    // Committed so that a rollback inside the service, as in the failing creation test, cannot
    // take the practices, users and patients with it.
    s().commit();
  }
  void TearDown() override {
    // The error_code form of remove_all reports a failure instead of throwing, so the base
    // TearDown still runs when the folder cannot be deleted.
    std::error_code ec;
    fs::remove_all(upload, ec);
    DatabaseTest::TearDown();
  }

  // Dereferences the scalar without a check, so it suits queries that give a row in every case, as
  // COUNT(*) does.
  std::int64_t count(const std::string& sql, const qn::sql::Params& params = {}) {
    return s().scalar(sql, params)->as_int();
  }
  // Filters on action and identifier only. The action name, such as update_bilan, is what keeps
  // apart records of different kinds that share an identifier.
  std::int64_t audit_rows(const std::string& action, std::int64_t id) {
    return count("SELECT COUNT(*) FROM audit_logs WHERE action = :a AND resource_id = :id", {{"a", action}, {"id", id}});
  }
  // An assessment written directly, created at the given minute of one day so that list order is known.
  std::int64_t stored_bilan(std::int64_t user, std::int64_t patient, int minute, std::string statut = "brouillon",
                            bool visible = true) {
    // Goes round the service on purpose: no audit row is written and no cache is dropped. The
    // practice is read from the author's row, so the two cannot disagree. Nothing is committed
    // here; callers commit once their rows are in place.
    Bilan row;
    row.cabinet_id = s().scalar("SELECT cabinet_id FROM users WHERE id = :id", {{"id", user}})->as_int();
    row.patient_id = patient;
    row.orthophoniste_id = user;
    row.statut = std::move(statut);
    row.is_visible = visible;
    row.date_bilan = bilan_day(2024, 5, 2);
    // The assessment date is the same for these rows and only the creation time differs: minute 3
    // gives 00:03 on 2 May 2024. An order by assessment date alone would therefore not separate
    // them.
    row.date_creation = bilan_day(2024, 5, 2) + std::chrono::minutes(minute);
    return Bilan::create(s(), row).id;
  }
  // Lets the grantee see the grantor's assessments, in that direction only. The practice is fixed
  // to a, so both users must belong to it. Both the access flag and the view flag are set, and the
  // grant is committed at once.
  void open_bilans(std::int64_t grantor, std::int64_t grantee) {
    qn::models::PractitionerSharingGrant g;
    g.cabinet_id = a;
    g.grantor_id = grantor;
    g.grantee_id = grantee;
    g.can_access_bilans = true;
    g.view_bilans = true;
    g.created_at = g.updated_at = qn::sql::utc_now();
    s().insert(qn::models::PractitionerSharingGrant::kTable, qn::models::PractitionerSharingGrant::fields().insert_params(g));
    s().commit();
  }
  // The smallest record the tests create from. The date goes in as text here, while
  // AutomaticBilling::assessment sets the same field from a Timestamp; the record takes both
  // forms.
  BilanCreateDTO creation(std::int64_t patient, const std::string& type = "orthoptique") {
    BilanCreateDTO d;
    d.set("type_bilan", type);
    d.set("patient_id", patient);
    d.set("date_bilan", "2024-05-02");
    return d;
  }
  // Two fields the author's default template gains for custom values: a text and a multi-choice one.
  void add_custom_template_fields(std::int64_t user, std::int64_t cabinet) {
    // Creates the default template if the author has none yet, then adds to its first tab, so the
    // template must have at least one tab. Creations by the same author for this type can then
    // fill the two fields.
    const auto tpl = BilanTemplateService::get_or_create_default_template(s(), user, cabinet, "orthoptique");
    const auto tab = tpl.tabs(s()).front();
    int order = 900;
    // Each pair is deduced as two const char pointers, which gives both the same type although the
    // names differ in length; a braced loop list needs that.
    for (const auto& [name, kind] : {std::pair{"note_libre", "text"}, std::pair{"aides_choisies", "checkboxgroup"}}) {
      qn::models::BilanTemplateField f;
      f.tab_id = tab.id;
      f.field_type = kind;
      f.label = name;
      f.technical_name = name;
      f.order = order++;
      // The conversion to std::string compares the text; comparing name directly with the literal
      // would compare addresses.
      f.enabled = std::string(name) == "note_libre";  // a disabled field takes values too
      qn::models::BilanTemplateField::create(s(), f);
    }
    s().commit();
  }
  // The assessment's custom values by technical name.
  std::map<std::string, nlohmann::ordered_json> custom_values(std::int64_t bilan_id) {
    // Rebuilds each value through the model's own get_value from the two raw columns, so the tests
    // see what application code would see. A field without a stored value has no entry, which
    // makes at() throw for it.
    std::map<std::string, nlohmann::ordered_json> out;
    for (const auto& r : s().query("SELECT f.technical_name, v." + std::string("value_text") +
                                       ", v.value_json FROM bilan_field_values v JOIN bilan_template_fields f "
                                       "ON f.id = v.field_id WHERE v.bilan_id = :id",
                                   {{"id", bilan_id}})) {
      qn::models::BilanFieldValue v;
      v.value_text = r.opt<std::string>("value_text");
      // A null column leaves value_json unset; only a present text is parsed.
      if (auto j = r.opt<std::string>("value_json")) v.value_json = nlohmann::ordered_json::parse(*j);
      out[r.get<std::string>("technical_name")] = v.get_value();
    }
    return out;
  }
  // Takes a path relative to the upload folder, the form in which assessments store their files,
  // and creates missing parent folders first, as ofstream does not.
  void put_file(const std::string& relative) {
    fs::create_directories((upload / relative).parent_path());
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // file is complete when the service looks for it.
    std::ofstream(upload / relative) << "contenu";
  }

  std::shared_ptr<RedisService> cache;
  std::shared_ptr<StorageService> storage;
  std::unique_ptr<BilanService> service;
  fs::path upload;
  // Identifiers filled in by SetUp: practices a and b; users ua, ua2 and sec of a, and ub of b;
  // patients pa and pa2 of a, and pb of b.
  std::int64_t a = 0, b = 0, ua = 0, ua2 = 0, sec = 0, ub = 0, pa = 0, pa2 = 0, pb = 0;
};

TEST_F(BilanServiceTest, TransferRecordsTakeTheirFieldsFromTheRecordAndGiveOnlySetValues) {
  const auto& base = BilanBaseDTO::fields();
  EXPECT_EQ(base.front(), "type_bilan");
  for (const char* name : {"date_bilan", "statut", "bilan_recommande_par", "ecart_type", "coordination_oeil_main",
                           "dem_classification", "bv_reeducation_proposee", "eval_capacites_accommodatives"})
    EXPECT_NE(std::find(base.begin(), base.end(), name), base.end()) << name;
  // Files, the AI report, ownership and the archive marker are not business fields.
  for (const char* name : {"resultat_pvse", "images_tests", "rapport_ia_genere", "cabinet_id", "hidden_by_archive",
                           "sections_order", "id"})
    EXPECT_EQ(std::find(base.begin(), base.end(), name), base.end()) << name;

  BilanCreateDTO d;
  // A name outside the record's fields is refused at set time instead of being dropped silently. A
  // file field such as resultat_pvse is accepted by the creation record although the base record
  // does not list it.
  EXPECT_THROW(d.set("rapport_ia_genere", "x"), std::invalid_argument);
  d.set("type_bilan", "neurovisuel");
  // False, zero and the empty string are values like others: the three set here must all appear in
  // the dictionary, so presence cannot be decided by truthiness.
  d.set("sous_cycloplegique", false);
  d.set("apgar", 0);
  d.set("prescripteur", "");
  d.set("ordonnance_date", bilan_day(2024, 1, 31));
  d.set("resultat_pvse", "bilans/1/a.png");
  // Equality of ordered_json objects depends on key order, so this also checks that keys follow
  // the record's order and not the order of the set calls: prescripteur was set after apgar but
  // comes before it. The status was not set at all; "brouillon" is the creation record's default.
  EXPECT_EQ(d.to_dict(), nlohmann::ordered_json::parse(R"({"type_bilan":"neurovisuel","prescripteur":"",
      "ordonnance_date":"2024-01-31","statut":"brouillon","sous_cycloplegique":false,"apgar":0,
      "resultat_pvse":"bilans/1/a.png"})"));
  // Clearing a field removes even its default from the dictionary, rather than giving a null.
  d.set("statut", std::nullopt);
  EXPECT_FALSE(d.to_dict().contains("statut"));
}

TEST_F(BilanServiceTest, DetailRecordCopiesTheStoredAssessment) {
  const auto id = stored_bilan(ua, pa, 1, "valide");
  s().execute("UPDATE bilans SET prescripteur = 'Dr Roux', resultat_tvps = 'x/t.pdf' WHERE id = :id", {{"id", id}});
  s().commit();
  const auto detail = service->get_by_id(s(), id, a);
  ASSERT_TRUE(detail);
  const auto dict = detail->to_dict();
  EXPECT_EQ(dict["id"], id);
  // stored_bilan sets no type, so this is the type given for an assessment that carries none of
  // its own.
  EXPECT_EQ(dict["type_bilan"], "orthoptique");
  EXPECT_EQ(dict["statut"], "valide");
  EXPECT_EQ(dict["prescripteur"], "Dr Roux");
  EXPECT_EQ(dict["resultat_tvps"], "x/t.pdf");
  EXPECT_EQ(dict["date_bilan"], "2024-05-02");
  EXPECT_EQ(dict["patient_id"], pa);
  EXPECT_FALSE(dict.contains("rapport_ia_genere"));

  // An identifier that exists nowhere gives an empty result, while one held by another practice
  // throws, as checked next. Callers must handle both outcomes.
  EXPECT_FALSE(service->get_by_id(s(), id + 1000, a));
  // A try block instead of EXPECT_THROW because the message is checked too; ADD_FAILURE catches
  // the case where nothing is thrown. Reading raises a permission error here, whereas update and
  // deletion report a foreign assessment as not found.
  try {
    service->get_by_id(s(), id, b);
    ADD_FAILURE() << "another practice's assessment was answered";
  } catch (const BilanPermissionError& e) {
    EXPECT_EQ(e.message, "Accès refusé au bilan " + std::to_string(id));
  }
}

// One row of the list table. The cases are built before any database row exists, so author and
// patient filters hold the placeholders 1 and 2, which the test body replaces with real
// identifiers.
struct ListCase {
  std::string name;
  std::string viewer;  // "ua", "ua2", "sec", "super"
  BilanListQuery query;
  std::vector<std::string> expected;  // newest creation first
  std::string grant;                  // "": none; "ua2->ua", "ua->sec"
};

class BilanLists : public BilanServiceTest, public ::testing::WithParamInterface<ListCase> {};

// Stores the same five assessments for each case, applies the grant if there is one, then asks
// both list methods the same question. Results are compared as labels, so a failure names the rows
// instead of showing identifiers.
TEST_P(BilanLists, KeepTheMatchingAssessmentsNewestFirst) {
  const auto& c = GetParam();
  // Creation minutes rise from 1 to 5, so newest first is this list read upwards. The row of the
  // other practice appears in no expected result, not even the super administrator's.
  std::map<std::int64_t, std::string> label{
      {stored_bilan(ua, pa, 1), "ua_brouillon"},
      {stored_bilan(ua, pa2, 2, "valide"), "ua_valide"},
      {stored_bilan(ua, pa, 3, "brouillon", false), "ua_archive"},
      {stored_bilan(ua2, pa, 4), "ua2"},
      {stored_bilan(ub, pb, 5), "autre_cabinet"},
  };
  s().commit();
  // The grantor comes first in both the text and the call: "ua2->ua" opens the assessments of ua2
  // to ua.
  if (c.grant == "ua2->ua") open_bilans(ua2, ua);
  if (c.grant == "ua->sec") open_bilans(ua, sec);
  // The super administrator has the same user and practice as "ua", so any difference between
  // their results comes from the role alone.
  const std::map<std::string, ds::Viewer> viewers{{"ua", {ua, a, qn::models::roles::kPraticien}},
                                                  {"sec", {sec, a, qn::models::roles::kSecretaire}},
                                                  {"super", {ua, a, qn::models::roles::kSuperAdmin}}};
  auto query = c.query;
  // Identifiers of the rows are known only now: "patient 2" and "author ua2" stand for them.
  if (query.patient_id == 2) query.patient_id = pa2;
  if (query.practitioner_id == 2) query.practitioner_id = ua2;
  // Placeholder 2 becomes ua2 and any other value becomes ua. An empty list stays empty, which the
  // case EmptyAuthorListDoesNotFilter relies on.
  for (auto& id : query.practitioner_ids) id = id == 2 ? ua2 : ua;

  const auto page = service->list(s(), viewers.at(c.viewer), a, query);
  std::vector<std::string> got;
  for (const auto& item : page.items) got.push_back(label.at(item.id));
  EXPECT_EQ(got, c.expected);
  // Holds because the expected rows fit on one page; the total counts rows after filters and
  // sharing, not the whole table.
  EXPECT_EQ(page.total, static_cast<std::int64_t>(c.expected.size()));
  // The light rows of the list page go through the same filters and order.
  std::vector<std::string> lines;
  for (const auto& line : service->list_lines(s(), viewers.at(c.viewer), a, query)) lines.push_back(label.at(line.id));
  EXPECT_EQ(lines, c.expected) << "list_lines";
}

// Lets a query with a few changed fields be written inside the expression of a test case, where
// separate assignments have no place.
BilanListQuery list_query(std::function<void(BilanListQuery&)> fill) {
  BilanListQuery q;
  fill(q);
  return q;
}

// The archived row shows up only when hidden rows are asked for. The super administrator sees ua2
// without a grant, and an empty author list means no author filter rather than no rows. The lambda
// at the end turns the case name into the test name, so names must be unique and made of letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    BilanService, BilanLists,
    ::testing::Values(
        ListCase{"OwnVisible", "ua", {}, {"ua_valide", "ua_brouillon"}, ""},
        ListCase{"HiddenIncluded", "ua", list_query([](auto& q) { q.include_hidden = true; }),
                 {"ua_archive", "ua_valide", "ua_brouillon"}, ""},
        ListCase{"ByStatus", "ua", list_query([](auto& q) { q.status = "valide"; }), {"ua_valide"}, ""},
        ListCase{"ByPatient", "ua", list_query([](auto& q) { q.patient_id = 2; }), {"ua_valide"}, ""},
        ListCase{"SharedColleague", "ua", {}, {"ua2", "ua_valide", "ua_brouillon"}, "ua2->ua"},
        ListCase{"EmptyAuthorListDoesNotFilter", "super", list_query([](auto& q) { q.practitioner_ids = {}; }),
                 {"ua2", "ua_valide", "ua_brouillon"}, ""},
        ListCase{"AuthorList", "super", list_query([](auto& q) { q.practitioner_ids = {2}; }), {"ua2"}, ""},
        ListCase{"OneAuthor", "super", list_query([](auto& q) { q.practitioner_id = 2; }), {"ua2"}, ""},
        ListCase{"AuthorListBeforeOneAuthor", "super", list_query([](auto& q) {
                   // The list names ua and the single field names ua2. Only rows of ua are
                   // expected, so a filled list takes precedence and the two filters are not
                   // combined.
                   q.practitioner_ids = {1};
                   q.practitioner_id = 2;
                 }),
                 {"ua_valide", "ua_brouillon"}, ""},
        ListCase{"AuthorListCannotWidenSharing", "ua", list_query([](auto& q) { q.practitioner_ids = {2}; }), {}, ""},
        ListCase{"SecretaryWithoutGrant", "sec", {}, {}, ""},
        ListCase{"SecretaryWithGrant", "sec", {}, {"ua_valide", "ua_brouillon"}, "ua->sec"}),
    [](const auto& info) { return info.param.name; });

TEST_F(BilanServiceTest, ListPagesCutTheOrderedRowsAndCountThemAll) {
  std::vector<std::int64_t> newest_first;
  // Inserting at the front keeps the latest creation first, the order the pages must follow.
  for (int i = 0; i < 20; ++i) newest_first.insert(newest_first.begin(), stored_bilan(ua, i % 2 ? pa : pa2, i));
  s().commit();
  const ds::Viewer viewer{ua, a, qn::models::roles::kPraticien};
  std::vector<std::int64_t> walked;
  // Twenty rows at 8 per page give pages of 8, 8 and 4. Joined together they must equal the full
  // order, which would show a row that is repeated or lost at a page boundary.
  for (int page = 1; page <= 3; ++page) {
    const auto got = service->list(s(), viewer, a, {.page = page, .per_page = 8});
    EXPECT_EQ(got.total, 20);
    for (const auto& item : got.items) walked.push_back(item.id);
  }
  EXPECT_EQ(walked, newest_first);
  // Page 3 at 20 per page starts after row 40 and is empty, yet the total still reports 20, so a
  // caller can tell a page past the end from an empty list.
  const auto beyond = service->list(s(), viewer, a, {.page = 3, .per_page = 20});
  EXPECT_TRUE(beyond.items.empty());
  EXPECT_EQ(beyond.total, 20);
}

TEST_F(BilanServiceTest, ListReadsOnePageAndOneCountWhateverTheNumberOfRows) {
  observe_bilan_statements();
  for (int i = 0; i < 6; ++i) stored_bilan(i % 2 ? ua : ua2, i % 3 ? pa : pa2, i);
  s().commit();
  open_bilans(ua2, ua);
  std::vector<std::string> seen;
  // Set only around the call under test, so the statements that prepare the rows are not recorded.
  // It must go back to null before seen goes out of scope, or the observer would write through a
  // dangling pointer.
  bilan_statements_seen = &seen;
  const auto page = service->list(s(), {ua, a, qn::models::roles::kPraticien}, a, {.per_page = 100});
  bilan_statements_seen = nullptr;
  EXPECT_EQ(page.items.size(), 6u);
  int on_bilans = 0;
  for (const auto& sql : seen) {
    // Two statements are expected to read from the table, the page and the count. A lookup per row
    // would raise the number with the six rows returned, and the next two checks rule out separate
    // reads of patients or users for the names.
    if (sql.find("FROM bilans") != std::string::npos) ++on_bilans;
    EXPECT_EQ(sql.find("FROM patients"), std::string::npos) << sql;
    EXPECT_EQ(sql.find("FROM users"), std::string::npos) << sql;
  }
  EXPECT_EQ(on_bilans, 2);
}

TEST_F(BilanServiceTest, ListRowsCarryTheNamesOfPatientAndAuthorAndTheTypeLabel) {
  s().execute("UPDATE users SET first_name = 'Claire', last_name = 'Durand' WHERE id = :id", {{"id", ua}});
  const auto id = stored_bilan(ua, pa, 1);
  // The type is set through the legacy column to one without a label of its own, so the label
  // falls back to the type name itself.
  s().execute("UPDATE bilans SET type_bilan_legacy = 'bilan_sport' WHERE id = :id", {{"id", id}});
  s().commit();
  const auto page = service->list(s(), {ua, a, qn::models::roles::kPraticien}, a);
  ASSERT_EQ(page.items.size(), 1u);
  const auto dict = page.items[0].to_dict();
  EXPECT_EQ(dict["patient_nom"], "MARTIN");
  EXPECT_EQ(dict["patient_prenom"], "Léa");
  EXPECT_EQ(dict["orthophoniste"], (nlohmann::ordered_json{{"nom", "Durand"}, {"prenom", "Claire"}}));
  EXPECT_EQ(dict["type_bilan"], "bilan_sport");
  EXPECT_EQ(dict["type_label"], "bilan_sport");
  EXPECT_EQ(dict["date_bilan"], "2024-05-02");
  // A record filled by hand, without a database row, shows that the label is worked out from the
  // type alone.
  BilanListDTO neuro;
  neuro.type_bilan = "neurovisuel";
  EXPECT_EQ(neuro.type_label(), "Bilan orthoptique neurovisuel");

  // The light rows carry the same names, type and label as the full ones, but as separate members
  // instead of a nested author object.
  const auto lines = service->list_lines(s(), {ua, a, qn::models::roles::kPraticien}, a);
  ASSERT_EQ(lines.size(), 1u);
  const auto& line = lines[0];
  EXPECT_EQ(line.id, id);
  EXPECT_EQ(line.patient_id, pa);
  EXPECT_EQ(line.patient_nom, "MARTIN");
  EXPECT_EQ(line.patient_prenom, "Léa");
  EXPECT_EQ(line.orthophoniste_nom, "Durand");
  EXPECT_EQ(line.orthophoniste_prenom, "Claire");
  EXPECT_EQ(line.type_bilan, "bilan_sport");
  EXPECT_EQ(line.type_label(), "bilan_sport");
  EXPECT_EQ(line.statut, page.items[0].statut);
  EXPECT_EQ(line.date_bilan, page.items[0].date_bilan);
}

TEST_F(BilanServiceTest, CreationFilesTheAssessmentUnderTheCallersPracticeAndUser) {
  // Both practices get a cached patient list so that the test can tell a drop limited to the
  // caller's practice from one that clears every practice.
  cache->set_cache("patients_list:" + std::to_string(a) + ":page1", nlohmann::json::array());
  cache->set_cache("patients_list:" + std::to_string(b) + ":page1", nlohmann::json::array());
  auto d = creation(pa);
  // The record accepts a practice and an author, but the service files the assessment under the
  // practice and actor passed to create, as the stored row shows below.
  d.set("cabinet_id", b);
  d.set("orthophoniste_id", ub);
  d.set("statut", "valide");
  d.set("amenagements_scolaires", "tiers_temps,ordinateur");
  const Bilan created = service->create(s(), d, a, {ua, {"10.0.0.9", "agent"}});

  const auto stored = Bilan::find(s(), created.id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->cabinet_id, a);
  EXPECT_EQ(stored->orthophoniste_id, ua);
  EXPECT_EQ(stored->statut, "valide");
  EXPECT_TRUE(stored->is_visible);
  EXPECT_EQ(stored->amenagements_scolaires, "tiers_temps,ordinateur");
  EXPECT_EQ(stored->date_bilan, bilan_day(2024, 5, 2));
  EXPECT_EQ(stored->type_bilan(s()), "orthoptique");
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_logs WHERE action = 'create_bilan' AND resource_id = :id AND "
                  "details = 'Création bilan orthoptique' AND ip_address = '10.0.0.9'",
                  {{"id", created.id}}),
            1);
  // Creation drops the cached patient lists of practice a by their prefix and leaves those of b in
  // place.
  EXPECT_FALSE(cache->get_cache("patients_list:" + std::to_string(a) + ":page1"));
  EXPECT_TRUE(cache->get_cache("patients_list:" + std::to_string(b) + ":page1"));
}

TEST_F(BilanServiceTest, CreationForAnotherPracticesPatientWritesNothing) {
  // The patient is looked up within the caller's practice, so one of another practice counts as
  // missing. The check must come before any write: both the assessment and its audit row are
  // absent afterwards.
  try {
    service->create(s(), creation(pb), a, {ua});
    ADD_FAILURE() << "the assessment was created";
  } catch (const BilanNotFoundError& e) {
    EXPECT_EQ(e.message, "Patient " + std::to_string(pb) + " introuvable");
    EXPECT_EQ(e.status, 404);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM bilans"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_logs WHERE action = 'create_bilan'"), 0);
}

TEST_F(BilanServiceTest, CreationStoresTemplateValuesAndSkipsUnknownNames) {
  add_custom_template_fields(ua, a);
  auto d = creation(pa);
  // Covers a text, a list of choices and a name the template does not know. The unknown name is
  // skipped without an error and the other two are still stored.
  d.custom_fields = {{"note_libre", std::string("vue fatiguée")},
                     {"aides_choisies", std::vector<std::string>{"loupe", "pupitre"}},
                     {"champ_inconnu", std::string("ignoré")}};
  const auto created = service->create(s(), d, a, {ua});
  EXPECT_EQ(custom_values(created.id),
            (std::map<std::string, nlohmann::ordered_json>{{"aides_choisies", {"loupe", "pupitre"}},
                                                           {"note_libre", "vue fatiguée"}}));
  // Exactly one row uses the JSON column: the list of choices. The plain text leaves that column
  // null.
  EXPECT_EQ(count("SELECT COUNT(*) FROM bilan_field_values WHERE bilan_id = :id AND value_json IS NOT NULL",
                  {{"id", created.id}}),
            1);
}

// Regression: a value the database refused used to leave the assessment committed with part of its values.
TEST_F(BilanServiceTest, AFailingCustomValueRollsTheWholeCreationBack) {
  add_custom_template_fields(ua, a);
  // Makes the database itself refuse one particular value. PostgreSQL needs a trigger function and
  // a trigger that calls it, while SQLite takes the body inside the trigger.
  if (s().is_postgresql()) {
    s().execute("CREATE FUNCTION refuse_value() RETURNS trigger AS $$ BEGIN RAISE EXCEPTION 'valeur refusée'; END $$ "
                "LANGUAGE plpgsql");
    s().execute("CREATE TRIGGER refuse_value BEFORE INSERT ON bilan_field_values FOR EACH ROW "
                "WHEN (NEW.value_text = 'refusé') EXECUTE FUNCTION refuse_value()");
  } else {
    s().execute("CREATE TRIGGER refuse_value BEFORE INSERT ON bilan_field_values "
                "WHEN NEW.value_text = 'refusé' BEGIN SELECT RAISE(ABORT, 'valeur refusée'); END");
  }
  // Commits the trigger before the call, so that the rollback under test cannot undo it together
  // with the creation.
  s().commit();
  auto d = creation(pa);
  // One value is acceptable and the other is refused, so part of the work may already be written
  // when the error comes. The assessment, its values and its audit row must then all be gone.
  d.custom_fields = {{"aides_choisies", std::vector<std::string>{"loupe"}}, {"note_libre", std::string("refusé")}};
  EXPECT_ANY_THROW(service->create(s(), d, a, {ua}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM bilans"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM bilan_field_values"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_logs WHERE action = 'create_bilan'"), 0);
}

TEST_F(BilanServiceTest, UpdateSetsTheGivenValuesKeepsPracticeAndAuthorAndDropsDashboardFigures) {
  add_custom_template_fields(ua, a);
  auto d = creation(pa);
  d.set("prescripteur", "Dr Roux");
  d.custom_fields = {{"note_libre", std::string("avant")}};
  const auto created = service->create(s(), d, a, {ua});
  cache->set_cache("dashboard_stats:" + std::to_string(a) + ":mois", nlohmann::json::object());
  cache->set_cache("patients_list:" + std::to_string(a) + ":page1", nlohmann::json::array());

  BilanUpdateDTO change;
  change.set("statut", "valide");
  change.set("conclusion_generale", "Suivi conseillé");
  // A change cannot move an assessment to another practice or hand it to another author; both
  // values are accepted in the record and then ignored. The caller is ua2, so the checks also show
  // that the author is not replaced by whoever edits.
  change.set("cabinet_id", b);
  change.set("orthophoniste_id", ua2);
  change.custom_fields = {{"note_libre", std::string("après")}};
  service->update(s(), created.id, change, a, {ua2});

  const auto stored = *Bilan::find(s(), created.id);
  EXPECT_EQ(stored.statut, "valide");
  EXPECT_EQ(stored.conclusion_generale, "Suivi conseillé");
  EXPECT_EQ(stored.prescripteur, "Dr Roux");  // not in the change: kept
  EXPECT_EQ(stored.cabinet_id, a);
  EXPECT_EQ(stored.orthophoniste_id, ua);
  EXPECT_TRUE(stored.date_modification);
  EXPECT_EQ(custom_values(created.id).at("note_libre"), "après");
  EXPECT_EQ(audit_rows("update_bilan", created.id), 1);
  // An edit drops the dashboard figures but keeps the cached patient list, unlike creation and
  // deletion, which drop the list.
  EXPECT_FALSE(cache->get_cache("dashboard_stats:" + std::to_string(a) + ":mois"));
  EXPECT_TRUE(cache->get_cache("patients_list:" + std::to_string(a) + ":page1"));

  BilanUpdateDTO foreign;
  // Moving the assessment to a patient of another practice is refused in the same way as creating
  // one for that patient.
  foreign.set("patient_id", pb);
  EXPECT_THROW(service->update(s(), created.id, foreign, a, {ua}), BilanNotFoundError);
  try {
    // For practice b the assessment is reported as not found, with the same message a missing
    // identifier would suit, so the answer does not confirm that it exists.
    service->update(s(), created.id, change, b, {ub});
    ADD_FAILURE() << "another practice changed the assessment";
  } catch (const BilanNotFoundError& e) {
    EXPECT_EQ(e.message, "Bilan " + std::to_string(created.id) + " introuvable");
  }
}

TEST_F(BilanServiceTest, DeletionUnlinksWhatPointsToTheAssessmentThenRemovesItsFiles) {
  add_custom_template_fields(ua, a);
  auto d = creation(pa);
  // Two files are named by the assessment's own columns. The third one put in the same folder
  // below is named by none and must survive, so deletion goes by the columns and not by the
  // folder.
  d.set("resultat_pvse", "bilans/1/pvse.png");
  d.set("resultat_dtvp", "bilans/1/dtvp.pdf");
  d.custom_fields = {{"note_libre", std::string("note")}};
  const auto created = service->create(s(), d, a, {ua});
  put_file("bilans/1/pvse.png");
  put_file("bilans/1/dtvp.pdf");
  put_file("bilans/1/autre.png");
  // The billing session and the mail log point to the assessment. Both rows must outlive it with
  // an empty link, whereas its custom values are deleted with it.
  const auto seance = qn::test::make_billing_session(s(), a, pa, ua, created.id);
  const auto mail = qn::test::make_email_log(s(), a, pa, ua, created.id);
  s().commit();
  cache->set_cache("dashboard_stats:" + std::to_string(a) + ":mois", nlohmann::json::object());
  cache->set_cache("patients_list:" + std::to_string(a) + ":page1", nlohmann::json::array());

  EXPECT_TRUE(service->delete_bilan(s(), created.id, a, {ua}));

  EXPECT_FALSE(Bilan::find(s(), created.id));
  EXPECT_EQ(count("SELECT COUNT(*) FROM bilan_field_values WHERE bilan_id = :id", {{"id", created.id}}), 0);
  EXPECT_TRUE(s().query_one("SELECT bilan_id FROM seances WHERE id = :id", {{"id", seance}})->is_null("bilan_id"));
  EXPECT_TRUE(s().query_one("SELECT bilan_id FROM email_logs WHERE id = :id", {{"id", mail}})->is_null("bilan_id"));
  EXPECT_FALSE(fs::exists(upload / "bilans/1/pvse.png"));
  EXPECT_FALSE(fs::exists(upload / "bilans/1/dtvp.pdf"));
  EXPECT_TRUE(fs::exists(upload / "bilans/1/autre.png"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_logs WHERE action = 'delete_bilan' AND resource_id = :id AND "
                  "details = 'Suppression définitive bilan'",
                  {{"id", created.id}}),
            1);
  EXPECT_FALSE(cache->get_cache("dashboard_stats:" + std::to_string(a) + ":mois"));
  EXPECT_FALSE(cache->get_cache("patients_list:" + std::to_string(a) + ":page1"));
}

TEST_F(BilanServiceTest, DeletionOfAnotherPracticesAssessmentRemovesNothing) {
  auto d = creation(pb);
  d.set("resultat_pvse", "bilans/2/pvse.png");
  // Practice b owns this assessment and its file, so the attempt by practice a must fail before
  // the row, the file or the audit log is touched.
  const auto created = service->create(s(), d, b, {ub});
  put_file("bilans/2/pvse.png");
  try {
    service->delete_bilan(s(), created.id, a, {ua});
    ADD_FAILURE() << "another practice deleted the assessment";
  } catch (const BilanNotFoundError& e) {
    EXPECT_EQ(e.message, "Bilan " + std::to_string(created.id) + " introuvable");
  }
  EXPECT_TRUE(Bilan::find(s(), created.id));
  EXPECT_TRUE(fs::exists(upload / "bilans/2/pvse.png"));
  EXPECT_EQ(audit_rows("delete_bilan", created.id), 0);
}

// Creates assessments through the service and then calls ComptabiliteService by hand, because
// creating an assessment does not itself add a billing session.
class AutomaticBilling : public BilanServiceTest {
 protected:
  Bilan assessment(const std::string& type, Timestamp date = bilan_day(2024, 5, 2)) {
    auto d = creation(pa, type);
    d.set("date_bilan", date);
    return service->create(s(), d, a, {ua});
  }
  std::string act_name(std::int64_t acte_type_id) {
    return s().scalar("SELECT nom FROM acte_types WHERE id = :id", {{"id", acte_type_id}})->as_string();
  }
  // Matches acts by name within practice a and commits, so the act chosen by the next billing call
  // already reflects the change.
  void set_active(const std::string& nom, bool on) {
    s().execute("UPDATE acte_types SET is_active = :on WHERE cabinet_id = :c AND nom = :n",
                {{"on", on}, {"c", a}, {"n", nom}});
    s().commit();
  }
};

TEST_F(AutomaticBilling, DefaultActsAreAddedOnceWithTheirPrices) {
  EXPECT_EQ(qn::models::ActeType::insert_default_actes(s(), a), 10);
  // The second call finds the acts already there and adds none, so it can be repeated without
  // duplicates. The return value is the number added.
  EXPECT_EQ(qn::models::ActeType::insert_default_actes(s(), a), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM acte_types WHERE cabinet_id = :c", {{"c", b}}), 0);
  const auto neuro = s().query_one("SELECT tarif_ngap_ccam, categorie FROM acte_types WHERE cabinet_id = :c AND "
                                   "nom = 'Bilan neurovisuel'",
                                   {{"c", a}});
  ASSERT_TRUE(neuro);
  // Amounts are whole cents: 7930 stands for 79.30.
  EXPECT_EQ((*neuro)["tarif_ngap_ccam"].as_cents(), 7930);
  EXPECT_EQ(neuro->get<std::string>("categorie"), "bilan");
}

TEST_F(AutomaticBilling, AnAssessmentIsBilledAtItsMappedActWithTheShares) {
  qn::models::ActeType::insert_default_actes(s(), a);
  const auto bilan = assessment("neurovisuel");
  const auto seance = ComptabiliteService::create_seance_from_bilan(s(), bilan);
  ASSERT_TRUE(seance);
  // Read back from the database, so the checks cover what was stored and not just the object that
  // was returned.
  const auto stored = *ComptabiliteService::get_seance_from_bilan(s(), bilan.id);
  EXPECT_EQ(stored.id, seance->id);
  EXPECT_EQ(act_name(stored.acte_type_id), "Bilan neurovisuel");
  EXPECT_EQ(stored.montant_total, 7930);
  // With no settings saved by the test, the split is 70 to 30: 7930 × 0.70 = 5551 and 7930 × 0.30
  // = 2379, which add up to the total again.
  EXPECT_EQ(stored.part_ameli, 5551);
  EXPECT_EQ(stored.part_mutuelle, 2379);
  EXPECT_EQ(stored.acte_categorie, "bilan");
  EXPECT_EQ(stored.orthoptiste_id, ua);
  EXPECT_EQ(stored.date_seance, bilan_day(2024, 5, 2));
  EXPECT_EQ(stored.statut, "En attente");
  EXPECT_EQ(stored.ordonnance, true);
  EXPECT_EQ(stored.commentaire_seance, "Séance générée automatiquement depuis le bilan #" + std::to_string(bilan.id));
}

// One case of the act choice: which acts exist, which of them are switched off, and the name of
// the act the assessment must be billed with.
struct ActRule {
  std::string name;
  std::string type;
  std::vector<std::string> deactivated;
  std::vector<std::pair<std::string, std::string>> extra_acts;  // name, category
  bool defaults = true;
  std::string expected;  // "" for no act
};

class AutomaticBillingRules : public AutomaticBilling, public ::testing::WithParamInterface<ActRule> {};

TEST_P(AutomaticBillingRules, ChooseTheActOfTheFirstRuleThatFindsOne) {
  const auto& c = GetParam();
  if (c.defaults) qn::models::ActeType::insert_default_actes(s(), a);
  for (const auto& [nom, categorie] : c.extra_acts) {
    qn::models::ActeType act;
    act.cabinet_id = a;
    act.nom = nom;
    act.categorie = categorie;
    act.tarif_ngap_ccam = 1000;
    act.created_by = ua;
    qn::models::ActeType::create(s(), act);
  }
  s().commit();
  // Comes after the acts are created, since switching off works on existing rows.
  for (const auto& nom : c.deactivated) set_active(nom, false);
  const auto bilan = assessment(c.type);
  const auto seance = ComptabiliteService::create_seance_from_bilan(s(), bilan);
  // When no rule finds an act, the result is empty and no session is written, but the assessment
  // itself stays.
  if (c.expected.empty()) {
    EXPECT_FALSE(seance);
    EXPECT_EQ(count("SELECT COUNT(*) FROM seances"), 0);
    EXPECT_TRUE(Bilan::find(s(), bilan.id));
    return;
  }
  ASSERT_TRUE(seance);
  EXPECT_EQ(act_name(seance->acte_type_id), c.expected);
}

// The first three cases use the default acts: the act mapped to the type, then a fixed order when
// that act is inactive or the type has no mapping. The order tries "Bilan neurovisuel" before
// "Bilan orthoptique", which is reached once the former is switched off. The other cases have no
// default acts: any act of category "bilan" will do, and so will a name containing "bilan" in any
// letter case. "Contrôle" meets neither condition, so nothing is billed.
INSTANTIATE_TEST_SUITE_P(
    BilanService, AutomaticBillingRules,
    ::testing::Values(
        ActRule{"Mapped", "basse_vision", {}, {}, true, "Bilan basse vision"},
        ActRule{"MappedInactiveFallsToTheFixedOrder", "neurovisuel", {"Bilan neurovisuel"}, {}, true,
                "Bilan orthoptique"},
        ActRule{"UnmappedTypeTakesTheFixedOrder", "bilan_sport", {}, {}, true, "Bilan neurovisuel"},
        ActRule{"AnyActOfCategoryBilan", "orthoptique", {}, {{"Evaluation posturale", "bilan"}}, false,
                "Evaluation posturale"},
        ActRule{"NameContainingBilan", "orthoptique", {}, {{"Petit BILAN visuel", "autres"}}, false,
                "Petit BILAN visuel"},
        ActRule{"NoActFound", "orthoptique", {}, {{"Contrôle", "controle"}}, false, ""}),
    [](const auto& info) { return info.param.name; });

TEST_F(AutomaticBilling, AnEditMovesOnlyAnUnprocessedBillingSession) {
  qn::models::ActeType::insert_default_actes(s(), a);
  auto bilan = assessment("orthoptique");
  const auto seance = *ComptabiliteService::create_seance_from_bilan(s(), bilan);

  // Same act, same date: the stored shares stay, even under new percentages.
  qn::models::ParametresComptabilite::update_parametres(s(), a, true, true, 6000, 4000, ua);
  ASSERT_TRUE(ComptabiliteService::update_seance_acte_for_bilan(s(), bilan));
  EXPECT_EQ(ComptabiliteService::get_seance_from_bilan(s(), bilan.id)->part_ameli, 2730);
  // Back to 70 and 30 percent, written in hundredths of a percent, so the move below must give
  // 5551 of 7930 again.
  qn::models::ParametresComptabilite::update_parametres(s(), a, true, true, 7000, 3000, ua);

  BilanUpdateDTO change;
  change.set("type_bilan", "neurovisuel");
  change.set("date_bilan", "2024-06-10");
  // Keeps the returned assessment, because the billing call works from the type and date of the
  // object it is given.
  bilan = service->update(s(), bilan.id, change, a, {ua});
  const auto moved = ComptabiliteService::update_seance_acte_for_bilan(s(), bilan);
  ASSERT_TRUE(moved);
  auto stored = *ComptabiliteService::get_seance_from_bilan(s(), bilan.id);
  // The same row is changed in place: act, amounts and date follow the assessment, and no second
  // session appears under a new identifier.
  EXPECT_EQ(stored.id, seance.id);
  EXPECT_EQ(act_name(stored.acte_type_id), "Bilan neurovisuel");
  EXPECT_EQ(stored.montant_total, 7930);
  EXPECT_EQ(stored.part_ameli, 5551);
  EXPECT_EQ(stored.date_seance, bilan_day(2024, 6, 10));

  // Paid: the accounting's record is no longer moved by the assessment.
  s().execute("UPDATE seances SET statut = 'Payé' WHERE id = :id", {{"id", seance.id}});
  s().commit();
  BilanUpdateDTO back;
  back.set("type_bilan", "orthoptique");
  back.set("date_bilan", "2024-07-01");
  bilan = service->update(s(), bilan.id, back, a, {ua});
  // The paid session is still returned although nothing in it changes, so a filled result does not
  // mean that the session was moved.
  ASSERT_TRUE(ComptabiliteService::update_seance_acte_for_bilan(s(), bilan));
  stored = *ComptabiliteService::get_seance_from_bilan(s(), bilan.id);
  EXPECT_EQ(act_name(stored.acte_type_id), "Bilan neurovisuel");
  EXPECT_EQ(stored.date_seance, bilan_day(2024, 6, 10));
  EXPECT_EQ(stored.statut, "Payé");

  // Without a billing session, an edit makes none; ensure makes it once.
  const auto other = assessment("orthoptique");
  // An empty result means that there was no session to move; this method does not create one.
  EXPECT_FALSE(ComptabiliteService::update_seance_acte_for_bilan(s(), other));
  EXPECT_EQ(count("SELECT COUNT(*) FROM seances WHERE bilan_id = :id", {{"id", other.id}}), 0);
  const auto ensured = ComptabiliteService::ensure_seance_for_bilan(s(), other);
  ASSERT_TRUE(ensured);
  // A second call returns the existing session, so ensure can be repeated without billing the
  // assessment twice.
  EXPECT_EQ(ComptabiliteService::ensure_seance_for_bilan(s(), other)->id, ensured->id);
  EXPECT_EQ(count("SELECT COUNT(*) FROM seances WHERE bilan_id = :id", {{"id", other.id}}), 1);
}

TEST_F(AutomaticBilling, AnAssessmentIsBilledWithTheActItsTypeIsTiedToWhileItIsActive) {
  qn::models::ActeType::insert_default_actes(s(), a);
  const auto tied = s().scalar("SELECT id FROM acte_types WHERE cabinet_id = :c AND nom = 'Bilan basse vision'",
                               {{"c", a}})->as_int();
  // Ties the type to an act by identifier; assessments find it through the technical name. Without
  // this tie "bilan_sport" would be billed as "Bilan neurovisuel", so the low vision act below can
  // only come from the tie.
  qn::models::AssessmentType type;
  type.cabinet_id = a;
  type.name = "Bilan sport";
  type.technical_name = "bilan_sport";
  type.acte_type_id = tied;
  qn::models::AssessmentType::create(s(), type);
  s().commit();
  const auto bilan = assessment("bilan_sport");
  EXPECT_EQ(act_name(ComptabiliteService::create_seance_from_bilan(s(), bilan)->acte_type_id), "Bilan basse vision");
  set_active("Bilan basse vision", false);
  // A fresh assessment, since the first one already has its session. With the tied act inactive,
  // the choice falls back to the fixed order and its first act.
  const auto later = assessment("bilan_sport");
  EXPECT_EQ(act_name(ComptabiliteService::create_seance_from_bilan(s(), later)->acte_type_id), "Bilan neurovisuel");
}

}  // namespace
