// Row logic of practices, specialties and users that needs no database.
#include <gtest/gtest.h>

#include "app/models/cabinet.hpp"
#include "app/models/user.hpp"
#include "app/utils/passwords.hpp"

using namespace qn::models;

// Matching is exact in case and accents: "admin" and "Secretaire" without its accent get no role
// at all. "Praticien" is the one name that satisfies two predicates, administrator and
// practitioner.
TEST(RolePredicates, ByExactName) {
  struct Case {
    const char* role;
    bool admin, practitioner, secretaire, patient, super_admin;
  } cases[] = {
      {"Praticien", true, true, false, false, false},  {"Admin", true, false, false, false, false},
      {"Orthoptiste", false, true, false, false, false}, {"Secrétaire", false, false, true, false, false},
      {"Secretaire", false, false, false, false, false}, {"Patient", false, false, false, true, false},
      {"SuperAdmin", false, false, false, false, true},  {"admin", false, false, false, false, false},
  };
  for (const auto& c : cases) {
    // A fresh user per row; the predicates need only the role name, so no row has to be loaded.
    User u;
    u.role_name = c.role;
    EXPECT_EQ(u.is_admin(), c.admin) << c.role;
    EXPECT_EQ(u.is_orthoptiste(), c.practitioner) << c.role;
    EXPECT_EQ(u.is_practitioner_only(), c.practitioner) << c.role;
    EXPECT_EQ(u.is_secretaire(), c.secretaire) << c.role;
    EXPECT_EQ(u.is_patient(), c.patient) << c.role;
    EXPECT_EQ(u.is_super_admin(), c.super_admin) << c.role;
  }
}

TEST(PracticeNames, SpecialtyAndTitles) {
  Specialty psy;
  psy.name = "Psychomotricité";
  psy.professional_title = "Psychomotricien";
  psy.professional_title_female = "Psychomotricienne";
  Specialty ergo;
  ergo.name = "Ergothérapie";
  // No feminine title is set, so the "female" request below must fall back on this one.
  ergo.professional_title = "Ergothérapeute";

  // Without a specialty row the type decides: "orthoptiste" has its own name and titles, while
  // "kinesitherapeute" falls to "Autre". With a row, its name and titles are used.
  struct Case {
    std::string type;
    std::optional<Specialty> specialty;
    const char *name, *neutral, *female, *bilan;
  } cases[] = {
      {"orthoptiste", std::nullopt, "Orthoptie", "Praticien(ne)", "Praticien(ne)", "Bilans orthoptie"},
      {"kinesitherapeute", std::nullopt, "Autre", "Praticien", "Praticienne", "Bilans"},
      {"autre", psy, "Psychomotricité", "Psychomotricien", "Psychomotricienne", "Bilans psychomotricité"},
      {"autre", ergo, "Ergothérapie", "Ergothérapeute", "Ergothérapeute", "Bilans ergothérapie"},
  };
  for (const auto& c : cases) {
    Cabinet cab;
    cab.specialty_type = c.type;
    cab.specialty = c.specialty;
    EXPECT_EQ(cab.get_specialty_name(), c.name);
    EXPECT_EQ(cab.get_professional_title(), c.neutral);
    EXPECT_EQ(cab.get_professional_title("male"), c.neutral);
    EXPECT_EQ(cab.get_professional_title("female"), c.female);
    // The specialty's name is lower-cased inside the module title, accents included:
    // "Ergothérapie" becomes "Bilans ergothérapie". The "Autre" practice gets plain "Bilans".
    EXPECT_EQ(cab.get_all_modules()["bilan"]["name"], c.bilan);
  }
}

TEST(PracticeNames, AddressAndContact) {
  Cabinet c;
  // With nothing filled in the address is no value at all, whereas the contact line further down
  // is an empty text. Callers must test them differently.
  EXPECT_FALSE(c.get_full_address());
  c.adresse = "1 rue de la Paix\nBâtiment B";
  c.ville = "Lyon";
  EXPECT_EQ(c.get_full_address(), "1 rue de la Paix\nBâtiment B\nLyon");
  c.code_postal = "69001";
  EXPECT_EQ(c.get_full_address(), "1 rue de la Paix\nBâtiment B\n69001 Lyon");
  // The postal code is still set here; it is shown only in front of a town.
  c.ville.reset();
  EXPECT_EQ(c.get_full_address(), "1 rue de la Paix\nBâtiment B") << "a postal code alone is not shown";

  EXPECT_EQ(c.get_contact_info(), "");
  c.email = "a@b.fr";
  EXPECT_EQ(c.get_contact_info(), "Email: a@b.fr");
  c.telephone = "0102030405";
  EXPECT_EQ(c.get_contact_info(), "Tél: 0102030405 • Email: a@b.fr");
}

TEST(PracticeModules, MappingRules) {
  Cabinet c;
  EXPECT_FALSE(c.is_module_enabled("ia")) << "no mapping";
  EXPECT_TRUE(c.get_enabled_modules().empty());
  // An entry counts as enabled only when it is present and true: "planning" is present but false,
  // "taches" is absent, and both read as disabled.
  c.modules_enabled = {{"ia", true}, {"planning", false}};
  EXPECT_FALSE(c.is_module_enabled("taches")) << "missing key";
  EXPECT_FALSE(c.is_module_enabled("planning"));
  c.enable_module("taches");
  EXPECT_EQ(c.get_enabled_modules(), (std::vector<std::string>{"ia", "taches"}));
  // Nothing else in this test sets the time, so enable_module() must have stamped it.
  EXPECT_TRUE(c.updated_at);
  auto all = c.get_all_modules();
  std::vector<std::string> keys;
  for (auto it = all.begin(); it != all.end(); ++it) keys.push_back(it.key());
  // The whole catalogue comes back whatever is enabled, in display order rather than alphabetical
  // order, so the JSON type has to preserve insertion order.
  EXPECT_EQ(keys, (std::vector<std::string>{"ia", "comptabilite", "planning", "bilan", "taches"}));
  EXPECT_EQ(all["planning"]["name"], "Planning & Rendez-vous");
  EXPECT_EQ(c.to_dict()["modules_enabled"]["taches"], true);
  Cabinet empty;
  // A practice without a mapping still serialises an object, not null, so readers can look up keys
  // in it.
  EXPECT_TRUE(empty.to_dict()["modules_enabled"].is_object());
}

TEST(Passwords, SaltedSlowHashFitsColumn) {
  // The cost is a process-wide setting; the minimum keeps the deliberately slow hash from slowing
  // the tests.
  qn::utils::set_password_hash_cost(qn::utils::PasswordHashCost::minimum);
  User u;
  u.set_password("correct horse");
  auto first = u.password_hash;
  EXPECT_LE(first.size(), 255u);
  // rfind() with position 0 can match only at the start, so this tests a prefix.
  EXPECT_EQ(first.rfind("$argon2id$", 0), 0u);
  EXPECT_TRUE(u.check_password("correct horse"));
  EXPECT_FALSE(u.check_password("correct horsE"));
  u.set_password("correct horse");
  EXPECT_NE(u.password_hash, first) << "salted";
  // A stored hash in another format must answer false, and so must an empty hash, even against an
  // empty password.
  u.password_hash = "pbkdf2:sha256:garbage";
  EXPECT_FALSE(u.check_password("correct horse"));
  u.password_hash.clear();
  EXPECT_FALSE(u.check_password(""));
}

// A sign-in with no user's hash to check verifies against the decoy: it must cost what a real hash costs,
// at each cost the process may run with.
TEST(Passwords, DecoyHashHasTheAlgorithmAndCostOfARealOne) {
  using qn::utils::PasswordHashCost;
  // "$argon2id$v=19$m=...,t=...,p=...$": everything before the salt.
  const auto parameters = [](const std::string& h) { return h.substr(0, h.find('$', h.find("$m=") + 1)); };
  for (auto cost : {PasswordHashCost::minimum, PasswordHashCost::interactive}) {
    qn::utils::set_password_hash_cost(cost);
    const std::string real = qn::utils::hash_password("correct horse");
    const std::string& decoy = qn::utils::decoy_password_hash();
    EXPECT_EQ(parameters(decoy), parameters(real));
    EXPECT_NE(decoy, real);
    // The counter shows that a decoy check runs one full verification, the same work as a check
    // against a user's hash.
    const auto before = qn::utils::password_verifications();
    qn::utils::verify_decoy_password("correct horse");
    EXPECT_EQ(qn::utils::password_verifications(), before + 1);
  }
  // Puts the process-wide cost back to the minimum, since the loop ends on the slower one.
  qn::utils::set_password_hash_cost(PasswordHashCost::minimum);
}
