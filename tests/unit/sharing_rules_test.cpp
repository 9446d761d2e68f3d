// The sharing page's reading of JSON values as flags, the grant's flag helpers, the practice switches'
// lock and summary, and the owner of a record, without a database.
#include <stdexcept>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/models/bilan.hpp"
#include "app/models/document.hpp"
#include "app/models/patient.hpp"
#include "app/models/planning.hpp"
#include "app/models/sharing.hpp"
#include "app/services/data_sharing_service.hpp"
#include "app/services/sharing_grant_service.hpp"

namespace {

using nlohmann::json;
using qn::models::CabinetSharingSettings;
using qn::models::PractitionerSharingGrant;

TEST(SharingRules, GrantAllAndRevokeAllLeaveTheViewFlags) {
  PractitionerSharingGrant g;
  g.view_patients = false;
  // Only the access flags count here, and a new grant has none of them set.
  EXPECT_FALSE(g.has_any_access());
  g.grant_all();
  for (const char* k : {"patients", "planning", "bilans", "seances", "comptabilite", "actes"}) {
    // access_flag returns a pointer to the named flag, or null for a name it does not know, such
    // as "bilans_types" below. Here a null would crash the test instead of failing it.
    EXPECT_TRUE(*g.access_flag(k)) << k;
  }
  g.revoke_all();
  EXPECT_FALSE(g.has_any_access());
  // Turned off by hand before grant_all, this flag is still off, while view_bilans keeps its
  // initial true: neither bulk call touches the view flags.
  EXPECT_FALSE(g.view_patients);
  EXPECT_TRUE(g.view_bilans);
  EXPECT_EQ(g.access_flag("bilans_types"), nullptr);
  EXPECT_EQ(g.view_flag("autre"), nullptr);
}

// The owner is the model's owner column, not whoever created the record (an appointment is its
// practitioner's); a model without owner column has none.
TEST(SharingRules, OwnerOfARecordIsItsModelsOwnerColumn) {
  namespace ds = qn::services::data_sharing;
  qn::models::RendezVous rdv;
  // The two columns hold different numbers, so that reading the wrong one shows.
  rdv.orthoptiste_id = 7;
  rdv.created_by = 9;
  qn::models::Bilan bilan;
  bilan.orthophoniste_id = 5;
  qn::models::Patient patient;
  patient.created_by = 3;
  qn::models::Document document;
  document.created_by_id = 4;
  EXPECT_EQ(ds::get_practitioner_id_for_resource(rdv), 7);
  EXPECT_EQ(ds::get_practitioner_id_for_resource(bilan), 5);
  EXPECT_EQ(ds::get_practitioner_id_for_resource(patient), 3);
  // A document records its creator, but that column does not count as an owner.
  EXPECT_EQ(ds::get_practitioner_id_for_resource(document), std::nullopt);

  // Names and values are matched by position, so both lists must have the same order and length.
  const auto row = [](std::vector<std::string> names, std::vector<qn::sql::Value> values) {
    return qn::sql::Row(std::make_shared<const std::vector<std::string>>(std::move(names)), std::move(values));
  };
  struct RowCase {
    const char* model;
    qn::sql::Row row;
    std::optional<std::int64_t> owner;
  };
  // The same rule applied to raw rows, with the model given by name. An owner column that is null
  // or was not selected gives no owner, and created_by on a Cabinet is not taken as a substitute.
  const std::vector<RowCase> rows{
      {"RendezVous", row({"id", "created_by", "orthoptiste_id"}, {1, 9, 7}), 7},
      {"Seance", row({"id", "orthoptiste_id"}, {1, qn::sql::Value()}), std::nullopt},
      {"Patient", row({"id", "cabinet_id"}, {1, 2}), std::nullopt},  // the owner column was not read
      {"Cabinet", row({"id", "created_by"}, {1, 9}), std::nullopt},
  };
  for (const auto& r : rows) EXPECT_EQ(ds::get_practitioner_id_for_resource(r.model, r.row), r.owner) << r.model;
}

TEST(SharingRules, SettingsLockOnceAndSummarise) {
  CabinetSharingSettings c;
  c.share_bilans = false;
  EXPECT_TRUE(c.can_modify());
  c.lock(4);
  EXPECT_FALSE(c.can_modify());
  EXPECT_EQ(c.locked_by_id, 4);
  EXPECT_TRUE(c.locked_at.has_value());
  try {
    c.lock(5);
    // Reached only if lock did not throw. It records a failure without throwing, so the checks
    // below still run.
    ADD_FAILURE() << "a second lock must be refused";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Configuration déjà verrouillée");
  }
  // The refused call must leave the first holder in place, not 5.
  EXPECT_EQ(c.locked_by_id, 4);
  const auto summary = c.get_summary();
  EXPECT_EQ(summary["bilans"], "isolé");
  // share_patients was never set here, so this shows its default: shared.
  EXPECT_EQ(summary["patients"], "partagé");
  EXPECT_EQ(summary.size(), 7u);
}

}  // namespace
