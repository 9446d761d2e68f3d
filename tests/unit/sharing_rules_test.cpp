// The sharing page's reading of JSON values as flags, and the grant's flag helpers and the practice
// switches' lock and summary, without a database.
#include <stdexcept>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/models/sharing.hpp"
#include "app/services/sharing_grant_service.hpp"

namespace {

using nlohmann::json;
using qn::models::CabinetSharingSettings;
using qn::models::PractitionerSharingGrant;

TEST(SharingRules, GrantAllAndRevokeAllLeaveTheViewFlags) {
  PractitionerSharingGrant g;
  g.view_patients = false;
  EXPECT_FALSE(g.has_any_access());
  g.grant_all();
  for (const char* k : {"patients", "planning", "bilans", "seances", "comptabilite", "actes"}) {
    EXPECT_TRUE(*g.access_flag(k)) << k;
  }
  g.revoke_all();
  EXPECT_FALSE(g.has_any_access());
  EXPECT_FALSE(g.view_patients);
  EXPECT_TRUE(g.view_bilans);
  EXPECT_EQ(g.access_flag("bilans_types"), nullptr);
  EXPECT_EQ(g.view_flag("autre"), nullptr);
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
    ADD_FAILURE() << "a second lock must be refused";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Configuration déjà verrouillée");
  }
  EXPECT_EQ(c.locked_by_id, 4);
  const auto summary = c.get_summary();
  EXPECT_EQ(summary["bilans"], "isolé");
  EXPECT_EQ(summary["patients"], "partagé");
  EXPECT_EQ(summary.size(), 7u);
}

}  // namespace
