// The sharing filter as list queries use it: which owners' rows a user sees, on a real patient table,
// with the grant lists cached and dropped.
#include <algorithm>
#include <memory>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "app/models/cabinet.hpp"
#include "app/models/sharing.hpp"
#include "app/services/data_sharing_service.hpp"
#include "app/services/redis_service.hpp"
#include "framework/kv/local_store.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/model.hpp"
#include "tests/support/database_fixture.hpp"

namespace {

namespace ds = qn::services::data_sharing;
using qn::models::PractitionerSharingGrant;

// Runs the sharing filter against real tables and a local store, comparing the rows or user ids it
// returns with the grants in place. The helpers commit each row they write, then visible() or a
// direct service call reads the outcome back. Grant lists are cached per grantee and kind, and
// set_grant() writes only to the database, so a test that has already read a viewer's list must
// call invalidate_grants_cache() for that viewer before reading again. Both practices and the
// cache are rebuilt for each test.
class SharingFilterTest : public qn::test::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // New stores for each test: the cache keys contain user ids, so a list left by an earlier test
    // could otherwise answer for another user with the same id.
    cache = std::make_shared<qn::services::RedisService>(std::make_shared<qn::kv::LocalStore>(true),
                                                         std::make_shared<qn::kv::LocalStore>(true),
                                                         std::make_shared<qn::kv::LocalStore>(false));
    a = cabinet("Cabinet A");
    b = cabinet("Cabinet B");
  }

  std::int64_t cabinet(const std::string& nom) {
    qn::models::Cabinet c;
    c.nom = nom;
    const auto id = qn::models::Cabinet::create(s(), c).id;
    s().commit();
    return id;
  }
  // The Viewer is assembled from the same values as the stored row, so its practice and role agree
  // with the database.
  ds::Viewer user(std::int64_t cab, const std::string& name, const std::string& role) {
    const auto id = qn::test::make_user(s(), cab, name, role);
    s().commit();
    return {id, cab, role};
  }
  std::int64_t patient(std::int64_t cab, std::int64_t owner, const std::string& nom) {
    const auto id = s().insert("patients", {{"cabinet_id", cab},
                                            {"nom", nom},
                                            {"prenom", "P"},
                                            {"date_naissance", "1980-01-01"},
                                            {"sexe", "F"},
                                            {"created_by", owner},
                                            {"is_active", true},
                                            {"created_at", qn::sql::utc_now()}});
    s().commit();
    return id;
  }
  // Creates the grantor/grantee row on first use, then changes one flag. Later calls for the same
  // pair leave the other flags as they were, which lets a test move the can_access and view
  // columns separately.
  void set_grant(std::int64_t cab, std::int64_t grantor, std::int64_t grantee, const std::string& column, bool on) {
    auto row = s().query_one("SELECT id FROM practitioner_sharing_grants WHERE grantor_id = :g AND grantee_id = :e",
                             {{"g", grantor}, {"e", grantee}});
    if (!row) {
      PractitionerSharingGrant g;
      g.cabinet_id = cab;
      g.grantor_id = grantor;
      g.grantee_id = grantee;
      g.created_at = g.updated_at = qn::sql::utc_now();
      s().insert(PractitionerSharingGrant::kTable, PractitionerSharingGrant::fields().insert_params(g));
    }
    // A column name cannot be a bound parameter, so it is joined into the text; callers pass
    // literal column names.
    s().execute("UPDATE practitioner_sharing_grants SET " + column + " = :on WHERE grantor_id = :g AND grantee_id = :e",
                {{"on", on}, {"g", grantor}, {"e", grantee}});
    s().commit();
  }
  // The names of the patients the viewer's list shows, through the filter and the practice condition.
  std::set<std::string> visible(const ds::Viewer& v, std::optional<std::string_view> kind = {}) {
    // The alias "p" must match the one in the query below, since the returned condition is placed
    // in it as text.
    const auto f = ds::apply_practitioner_filter(s(), cache.get(), v, "Patient", kind, "p");
    auto params = f.params;
    // The filter's own parameters stay and the practice is added to them; both sets are needed
    // because the two conditions run in one statement.
    params.emplace_back("cabinet", v.cabinet_id);
    std::set<std::string> out;
    for (const auto& r : s().query("SELECT p.nom FROM patients p WHERE p.cabinet_id = :cabinet AND " + f.condition, params))
      out.insert(r.get<std::string>("nom"));
    return out;
  }

  std::shared_ptr<qn::services::RedisService> cache;
  std::int64_t a = 0, b = 0;
};

TEST_F(SharingFilterTest, ListsFollowGrantsAndViewsAtOnceThroughTheCache) {
  const auto admin = user(a, "admin", "Admin");
  const auto p1 = user(a, "p1", "Praticien");
  const auto p2 = user(a, "p2", "Praticien");
  const auto sec = user(a, "sec", "Secrétaire");
  // Each patient is named after its owner, so a set of names reads directly as a set of visible
  // owners.
  patient(a, admin.user_id, "ADMIN");
  patient(a, p1.user_id, "UN");
  patient(a, p2.user_id, "DEUX");
  patient(a, sec.user_id, "SEC");

  // Without grants each one sees their own; the administrator is no exception.
  EXPECT_EQ(visible(p1), (std::set<std::string>{"UN"}));
  EXPECT_EQ(visible(admin), (std::set<std::string>{"ADMIN"}));
  EXPECT_EQ(visible(sec), (std::set<std::string>{"SEC"}));
  // A secretary asking for assessments or sessions sees nothing, her own rows included.
  EXPECT_TRUE(visible(sec, "bilans").empty());
  // The model is still Patient and the secretary has just seen SEC without a kind, so it is the
  // kind that empties the list.
  EXPECT_TRUE(visible(sec, "seances").empty());

  // Only the access flag is set: DEUX appearing below also relies on a new grant row starting with
  // view_patients on.
  set_grant(a, p2.user_id, p1.user_id, "can_access_patients", true);
  // p1's list was already read without the grant; the id given is the grantee's, because the list
  // is stored under the viewer.
  ds::invalidate_grants_cache(s(), cache.get(), p1.user_id);
  EXPECT_EQ(visible(p1), (std::set<std::string>{"UN", "DEUX"}));
  // Proves the list really went through the cache, without which the drops that follow would test
  // nothing.
  EXPECT_TRUE(cache->get_cache("sharing_grants:" + std::to_string(p1.user_id) + ":patients").has_value());

  // The grantee hides it for display; the grantor's flag stays.
  set_grant(a, p2.user_id, p1.user_id, "view_patients", false);
  ds::invalidate_grants_cache(s(), cache.get(), p1.user_id);
  EXPECT_EQ(visible(p1), (std::set<std::string>{"UN"}));
  set_grant(a, p2.user_id, p1.user_id, "view_patients", true);
  ds::invalidate_grants_cache(s(), cache.get(), p1.user_id);
  EXPECT_EQ(visible(p1), (std::set<std::string>{"UN", "DEUX"}));

  // Withdrawn: gone at once once the sharing writes drop the cache.
  set_grant(a, p2.user_id, p1.user_id, "can_access_patients", false);
  // view_patients is on again by now, so the withdrawn access flag alone accounts for DEUX
  // disappearing.
  ds::invalidate_grants_cache(s(), cache.get(), p1.user_id);
  EXPECT_EQ(visible(p1), (std::set<std::string>{"UN"}));
}

TEST_F(SharingFilterTest, KindsRecordsAndTheSuperAdministrator) {
  const auto p1 = user(a, "p1", "Praticien");
  const auto p2 = user(a, "p2", "Praticien");
  const auto other = user(b, "p_b", "Praticien");
  // Only actes is opened, which leaves patients as the counter-check. No drop is needed, as no
  // list of p1 has been read yet.
  set_grant(a, p2.user_id, p1.user_id, "can_access_actes", true);

  // bilans_types follows the actes flags; an unlisted kind is the user alone and is not cached.
  EXPECT_EQ(ds::get_accessible_user_ids(s(), cache.get(), p1, "bilans_types"),
            (std::vector<std::int64_t>{p1.user_id, p2.user_id}));
  // The same pair of users under another kind: the actes grant does not spill over, and only p1's
  // own id comes back.
  EXPECT_EQ(ds::get_accessible_user_ids(s(), cache.get(), p1, "patients"), (std::vector<std::int64_t>{p1.user_id}));
  EXPECT_EQ(ds::get_accessible_user_ids(s(), cache.get(), p1, "inconnu"), (std::vector<std::int64_t>{p1.user_id}));
  EXPECT_FALSE(cache->get_cache("sharing_grants:" + std::to_string(p1.user_id) + ":inconnu").has_value());
  // A default Viewer gets an empty list, not a list holding its own id.
  EXPECT_TRUE(ds::get_accessible_user_ids(s(), cache.get(), ds::Viewer{}, "patients").empty());

  struct Case {
    const char* label;
    ds::Viewer viewer;
    std::optional<std::int64_t> cabinet, owner;
    const char* model;
    bool allowed;
  };
  // No user row is created for this id and the practice is 0, so what it may see rests on the
  // role.
  const ds::Viewer super{999, 0, "SuperAdmin"};
  // The second and third cases share viewer, practice and owner; only the model differs, so the
  // actes grant decides. In the other-practice case the viewer is also the owner, which shows that
  // practice is enough to refuse.
  const std::vector<Case> cases{
      {"own patient", p1, a, p1.user_id, "Patient", true},
      {"colleague's patient, no grant", p1, a, p2.user_id, "Patient", false},
      {"colleague's act type, actes granted", p1, a, p2.user_id, "ActeType", true},
      {"ownerless record", p1, a, std::nullopt, "Patient", true},
      {"model without owner", p1, a, p2.user_id, "Document", true},
      {"another practice, whatever the grants", other, a, other.user_id, "Patient", false},
      {"user without practice", ds::Viewer{5, 0, "Praticien"}, a, 5, "Patient", false},
      {"super-administrator", super, b, p1.user_id, "Bilan", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ds::can_access_resource(s(), cache.get(), c.viewer, c.model, c.cabinet, c.owner), c.allowed) << c.label;

  // An always-true condition rather than an empty string, so callers can still join it with AND as
  // visible() does.
  EXPECT_EQ(ds::apply_practitioner_filter(s(), cache.get(), super, "Patient").condition, "1 = 1");
  EXPECT_EQ(ds::apply_practitioner_filter(s(), cache.get(), p1, "Document").condition, "1 = 1");
  // The column argument becomes part of the SQL text, so anything beyond a column name must throw
  // instead of yielding a condition.
  EXPECT_THROW(ds::owner_filter(s(), cache.get(), p1, "created_by; DROP TABLE users", "patients"), std::invalid_argument);
}

}  // namespace
