// The value rules of a change proposal, one row a rule: each column type, the bounds, the patient and
// billing rules, the fields a creation alone accepts. No database: the rules read the models' columns.
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/ai/proposals.hpp"

namespace qn::ai {
namespace {

using Json = nlohmann::ordered_json;

// Runs the value rules as a table: each row goes through validated_values with a fixed current
// day, and the text of the ValidationError, or an empty string when none is thrown, is compared
// with the row's refusal. Plain tests after the table check the converted values, the registry of
// resources, and the parsing of identifiers and days. The day is fixed at 15 June 2024 so that the
// birth date rows, one on that day and one on the next, give the same result whenever they run.
sql::Timestamp june_15() {
  return std::chrono::sys_days(std::chrono::year{2024} / std::chrono::June / std::chrono::day{15});
}

struct ValueCase {
  // Becomes part of the test's name through the generator that closes the table, so it must be
  // unique and hold only letters, digits or underscores.
  const char* name;
  const char* resource;
  // A braced list of name and value pairs becomes a JSON object. Empty braces would give null,
  // which is why the empty row calls Json::object().
  Json values;
  // True when a record is created: colonne_id of taches is accepted then and refused on a change.
  bool creation;
  std::string refusal;  // empty: accepted
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ValueCase. Failures then show the row's name instead of its raw bytes.
void PrintTo(const ValueCase& c, std::ostream* os) { *os << c.name; }

class ProposalValues : public ::testing::TestWithParam<ValueCase> {};

TEST_P(ProposalValues, FollowTheRuleOfTheirColumn) {
  const auto& c = GetParam();
  std::string message;
  try {
    // The resource is looked up inside the try as well, so a wrong resource name in a row shows up
    // as an unexpected refusal text.
    validated_values(spec(c.resource), c.values, c.creation, june_15());
  } catch (const ValidationError& e) {
    // Only a ValidationError counts as a refusal; another exception leaves the body and fails the
    // test.
    message = e.what();
  }
  EXPECT_EQ(message, c.refusal);
}

// Also the answer to a value that is no text at all, such as a number, a list or an object given
// for a city.
const std::string kTooLong = "Texte invalide ou trop long.";
// Decimals are counted as written: 70.12 passes, while "70.120" is refused although it is the same
// number.
const std::string kRange = "Pourcentage attendu entre 0 et 100, avec deux décimales maximum.";

// Limits are tested on both sides: 100 and 101 characters, 20,000 and 20,001, 3,650 and 3,651
// days. Some rows also fix which check speaks first. A sex of "FM" is refused for its length
// before its value is judged, while "X" fits the column and gets the text about the value. A delay
// of 0 or true fails as an identifier before the range of days is considered, and 3651 passes that
// check and fails the range.
INSTANTIATE_TEST_SUITE_P(
    Rules, ProposalValues,
    ::testing::Values(
        ValueCase{"EmptyObject", "patients", Json::object(), false, "Champs de modification non autorisés."},
        ValueCase{"NotAnObject", "patients", Json::array({"nom"}), false, "Champs de modification non autorisés."},
        ValueCase{"FieldOutsideTheList", "patients", {{"nom", "Roux"}, {"numero_securite_sociale", "1"}}, false,
                  "Champs de modification non autorisés."},
        ValueCase{"ReferenceOnlyOnCreation", "taches", {{"colonne_id", 3}}, false,
                  "Champs de modification non autorisés."},
        ValueCase{"ReferenceOnCreation", "taches", {{"colonne_id", 3}}, true, ""},
        ValueCase{"PercentTwoDecimals", "parametres_comptabilite", {{"pourcentage_ameli", 70.12}}, false, ""},
        ValueCase{"PercentAsText", "parametres_comptabilite", {{"pourcentage_ameli", "100"}}, false, ""},
        ValueCase{"PercentThreeDecimals", "parametres_comptabilite", {{"pourcentage_ameli", 70.125}}, false, kRange},
        ValueCase{"PercentTrailingZeroCounts", "parametres_comptabilite", {{"pourcentage_ameli", "70.120"}}, false, kRange},
        ValueCase{"PercentAbove100", "parametres_comptabilite", {{"pourcentage_ameli", 101}}, false, kRange},
        ValueCase{"PercentNegative", "parametres_comptabilite", {{"pourcentage_ameli", "-1"}}, false, kRange},
        ValueCase{"PercentBoolean", "parametres_comptabilite", {{"pourcentage_ameli", true}}, false, "Pourcentage invalide."},
        ValueCase{"PercentWords", "parametres_comptabilite", {{"pourcentage_ameli", "soixante"}}, false, "Pourcentage invalide."},
        ValueCase{"PercentNull", "parametres_comptabilite", {{"pourcentage_ameli", nullptr}}, false,
                  "Un champ obligatoire est vide."},
        ValueCase{"BooleanAsNumber", "parametres_comptabilite", {{"ameli_actif", 1}}, false, "Valeur booléenne attendue."},
        ValueCase{"Boolean", "parametres_comptabilite", {{"ameli_actif", false}}, false, ""},
        ValueCase{"DelayZero", "parametres_comptabilite", {{"delai_alerte_orange", 0}}, false, "Identifiant invalide."},
        ValueCase{"DelayTrue", "parametres_comptabilite", {{"delai_alerte_orange", true}}, false, "Identifiant invalide."},
        ValueCase{"DelayAbove3650", "parametres_comptabilite", {{"delai_alerte_rouge", 3651}}, false,
                  "Délai attendu entre 1 et 3 650 jours."},
        ValueCase{"Delay3650", "parametres_comptabilite", {{"delai_alerte_rouge", 3650}}, false, ""},
        ValueCase{"Markup", "patients", {{"nom", "<b>Roux</b>"}}, false,
                  "Utilisez du texte simple sans balises HTML (les signes « < » et « > » ne sont pas acceptés : "
                  "écrivez par exemple « inférieur à »)."},
        ValueCase{"TextAtItsLength", "patients", {{"nom", std::string(100, 'e')}}, false, ""},
        ValueCase{"TextAtItsLengthInCharacters", "patients", {{"nom", [] {
                    std::string s;
                    // 100 letters of two bytes each make 200 bytes, yet the name is accepted where
                    // 101 plain letters are refused: the limit counts characters.
                    for (int i = 0; i < 100; ++i) s += "é";
                    return s;
                  }()}}, false, ""},
        ValueCase{"TextOverItsLength", "patients", {{"nom", std::string(101, 'e')}}, false, kTooLong},
        ValueCase{"UnboundedText", "patients", {{"notes_internes", std::string(20000, 'n')}}, false, ""},
        ValueCase{"UnboundedTextOver", "patients", {{"notes_internes", std::string(20001, 'n')}}, false, kTooLong},
        ValueCase{"NestedObject", "patients", {{"ville", {{"nom", "Lyon"}}}}, false, kTooLong},
        ValueCase{"List", "patients", {{"ville", Json::array({"Lyon"})}}, false, kTooLong},
        ValueCase{"NumberForText", "patients", {{"ville", 69}}, false, kTooLong},
        ValueCase{"RequiredTextBlank", "patients", {{"nom", "  "}}, false, "Un champ obligatoire est vide."},
        ValueCase{"RequiredNull", "patients", {{"prenom", nullptr}}, false, "Un champ obligatoire est vide."},
        ValueCase{"OptionalNull", "patients", {{"ville", nullptr}}, false, ""},
        ValueCase{"Sex", "patients", {{"sexe", "X"}}, false, "Sexe invalide."},
        ValueCase{"SexLongerThanItsColumn", "patients", {{"sexe", "FM"}}, false, kTooLong},
        ValueCase{"BirthTomorrow", "patients", {{"date_naissance", "2024-06-16"}}, false,
                  "La naissance ne peut être dans le futur."},
        ValueCase{"BirthToday", "patients", {{"date_naissance", "2024-06-15"}}, false, ""},
        ValueCase{"ImpossibleDay", "patients", {{"date_naissance", "2023-02-29"}}, false, "Date invalide (AAAA-MM-JJ)."},
        ValueCase{"DayWithTime", "taches", {{"date_echeance", "2024-06-01T10:00"}}, false, "Date invalide (AAAA-MM-JJ)."},
        ValueCase{"EmailWithoutAt", "patients", {{"email", "martin.exemple.fr"}}, false, "Adresse email invalide."},
        ValueCase{"EmailWithLineBreak", "patients", {{"email", "a@b.fr\nBcc: c@d.fr"}}, false, "Adresse email invalide."},
        ValueCase{"EmailEmpty", "patients", {{"email", ""}}, false, ""},
        ValueCase{"BillingStatus", "recettes", {{"statut", "Annulé"}}, false, "Statut comptable invalide."},
        ValueCase{"BillingStatusPaid", "recettes", {{"statut", "Payé"}}, false, ""},
        ValueCase{"PaymentMeans", "recettes", {{"type_reglement", "Bitcoin"}}, false, "Type de règlement invalide."},
        ValueCase{"PaymentMeansEmpty", "recettes", {{"type_reglement", ""}}, false, ""}),
    [](const ::testing::TestParamInfo<ValueCase>& info) { return std::string(info.param.name); });

TEST(ProposalValueForms, ConvertToStoredAndShownForms) {
  // The three values come back in the order given here, and the indices below depend on it.
  const auto values = validated_values(spec("parametres_comptabilite"),
                                       {{"pourcentage_ameli", 60.5}, {"delai_alerte_rouge", 45}, {"ameli_actif", true}},
                                       false, june_15());
  // Must stop the test on failure, since the next lines index into the result.
  ASSERT_EQ(values.size(), 3u);
  EXPECT_EQ(values[0].shown, "60.50");
  // One input, two forms: 60.5 is shown as the text "60.50" and stored as 6050 hundredths.
  EXPECT_EQ(values[0].stored.as_cents(), 6050);
  EXPECT_EQ(values[1].shown, 45);
  EXPECT_EQ(values[2].stored.as_bool(), true);
  const auto day = validated_values(spec("taches"), {{"date_echeance", "2024-02-29"}}, false, june_15());
  EXPECT_EQ(day[0].shown, "2024-02-29");
  // The day is stored as its midnight in UTC, without a time of day; the leap day shows that the
  // calendar is followed.
  EXPECT_EQ(day[0].stored.as_timestamp(), std::chrono::sys_days(std::chrono::year{2024} / 2 / 29));
}

TEST(AssistantRegistryRows, NamesAndArgumentsAreCheckedBeforeAnyQuery) {
  // The count is fixed on purpose: adding or removing a resource must change this line too.
  EXPECT_EQ(registry().size(), 23u);
  EXPECT_THROW(spec("users"), ValidationError);
  // A name that comes as JSON must be a string; a number is refused with the same error type as an
  // unknown name.
  EXPECT_THROW(spec_of(Json(7)), ValidationError);
  // The name the assistant uses for a resource can differ from the name of its table.
  EXPECT_EQ(spec_of(Json("colonnes_taches")).table(), "tache_colonnes");
  // Each editable field must be a column of its resource's model, so a misspelt name in the
  // registry fails here with the resource and the field.
  for (const auto& r : registry())
    for (auto f : r.editable) EXPECT_TRUE(r.columns().has(f)) << r.name << "." << f;
  // The JSON type counts, not only the value: 1.0 is a floating-point number and true a boolean,
  // so neither is an identifier, and zero is not positive.
  EXPECT_EQ(positive_id(Json(1.0)), std::nullopt);
  EXPECT_EQ(positive_id(Json(true)), std::nullopt);
  EXPECT_EQ(positive_id(Json(0)), std::nullopt);
  EXPECT_EQ(positive_id(Json(12)), 12);
  // Month and day need two digits and year 0000 is refused. 29 February passes in 2024, a leap
  // year, while the table above refuses it for 2023.
  EXPECT_FALSE(parse_day("2024-2-01").has_value());
  EXPECT_FALSE(parse_day("0000-01-01").has_value());
  EXPECT_TRUE(parse_day("2024-02-29").has_value());
}

}  // namespace
}  // namespace qn::ai
