// The back office's rules that need no database: the module switches shown for a stored object, and the
// practitioner form's refusals.
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/models/cabinet.hpp"
#include "app/superadmin/cabinet_writer.hpp"
#include "app/superadmin/forms.hpp"

namespace qn::superadmin {
namespace {

// Runs two rules of the back office on objects built in memory. The first test stores a modules
// value in a Cabinet and reads back the switches shown for it; anything that doesn't explicitly
// turn a module off leaves it on, even a value that isn't an object. The second fills the
// practitioner form through its lookup callback, validates it and reads the first error of the
// field under test.
TEST(BackOfficeRules, ModuleSwitchesShowAMissingKeyOn) {
  struct Case {
    const char* stored;  // JSON, or "" for a null column
    ModuleSwitches shown;
  };
  const std::vector<Case> cases{
      {"", {true, true, true, true, true}},
      {"{}", {true, true, true, true, true}},
      {R"({"ia": false, "comptabilite": true, "planning": true, "bilan": true})", {false, true, true, true, true}},
      {R"({"taches": false, "bilan": false})", {true, true, true, false, false}},
      {R"([false])", {true, true, true, true, true}},
  };
  for (const auto& c : cases) {
    models::Cabinet cabinet;
    // An empty text isn't valid JSON and parsing it would throw, so the member is left untouched
    // to stand for the null column.
    if (*c.stored) cabinet.modules_enabled = nlohmann::ordered_json::parse(c.stored);
    EXPECT_EQ(shown_modules(cabinet), c.shown) << c.stored;
  }
}

TEST(BackOfficeRules, PractitionerFormRefusals) {
  // A complete set of accepted values. Each case replaces or adds one field in a copy, so a
  // refusal can only come from that field; the "huit-car" row repeats the base value and proves
  // that the set passes by itself.
  const std::map<std::string, std::string> valid{
      {"cabinet_nom", "Cabinet Neuf"},    {"cabinet_specialty_id", "1"},   {"admin_username", "anne"},
      {"admin_email", "anne@cabinet.fr"}, {"admin_password", "huit-car"},  {"admin_first_name", "Anne"},
      {"admin_last_name", "Le Goff"}};
  struct Case {
    const char* field;
    std::string value;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases{
      {"admin_password", "sept-ca", "Le mot de passe doit contenir au moins 8 caractères"},
      {"admin_password", "huit-car", ""},
      {"admin_username", "an", "Le champ doit contenir entre 3 et 80 caractères."},
      {"admin_email", "anne", "Adresse e-mail invalide."},
      {"cabinet_nom", "C", "Le champ doit contenir entre 2 et 100 caractères."},
      {"cabinet_specialty_id", "7", "Choix invalide."},
      {"admin_numero_rpps", std::string(21, '1'), "Le champ ne peut pas contenir plus de 20 caractère(s)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.field) + "=" + c.value);
    auto values = valid;
    values[c.field] = c.value;
    forms::Form form = cabinet_admin_form({{"1", "Orthoptie"}});
    form.process([&](std::string_view name) -> std::vector<std::string> {
      auto it = values.find(std::string(name));
      // An empty list stands for a field that wasn't sent, as admin_numero_rpps in most cases.
      if (it == values.end()) return {};
      return {it->second};
    });
    const bool ok = form.validate();
    if (c.error.empty()) {
      EXPECT_TRUE(ok);
      continue;
    }
    EXPECT_FALSE(ok);
    // Fatal, because front() on an empty list is undefined.
    ASSERT_FALSE(form.field(c.field).errors.empty());
    EXPECT_EQ(form.field(c.field).errors.front(), c.error);
  }
}

}  // namespace
}  // namespace qn::superadmin
