// The patient record's pure rules: letter case of French names, the folded lookup text, ages, the
// display operations, the transfer objects' checks and maps, and the received files' sizes.
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "app/models/patient.hpp"
#include "app/models/patient_file.hpp"
#include "app/services/records/patient_dto.hpp"
#include "framework/text/latin_case.hpp"
#include "framework/text/search_fold.hpp"

namespace {

using qn::models::Patient;
using qn::schemas::PatientCreateDTO;

// Midnight of a calendar day. The tests pass such values as "today", so no result depends on the
// machine's clock.
qn::sql::Timestamp day(int y, unsigned m, unsigned d) {
  return std::chrono::sys_days(std::chrono::year{y} / std::chrono::month{m} / std::chrono::day{d});
}

// One input with its three expected forms; the folded form is also expected from the upper-case
// one.
struct CaseRow {
  std::string text, upper, title, folded;
};

class LatinCase : public ::testing::TestWithParam<CaseRow> {};

TEST_P(LatinCase, UpperTitleAndFolded) {
  const auto& r = GetParam();
  EXPECT_EQ(qn::text::latin_upper(r.text), r.upper);
  // A capital follows anything that is not a letter: hyphen, space, either apostrophe, and also a
  // digit, which is why "mcdonald2x" becomes "Mcdonald2X".
  EXPECT_EQ(qn::text::latin_title(r.text), r.title);
  EXPECT_EQ(qn::text::fold_for_search(r.text), r.folded);
  EXPECT_EQ(qn::text::fold_for_search(r.upper), r.folded);  // capitals fold alike
}

// Only the first character is a capital: names keep their inner capitals low ("Jean-pierre").
TEST(LatinCapitalize, FirstCharacterUpOthersDown) {
  // The first character may take several bytes, as in "éLISE". A leading digit uses up the capital
  // position, so "1er" stays as it is, and empty text gives empty text.
  const std::pair<const char*, const char*> cases[] = {
      {"jean-PIERRE", "Jean-pierre"}, {"éLISE", "Élise"}, {"ÉMILE ZOLA", "Émile zola"}, {"", ""}, {"1er", "1er"}};
  for (const auto& [text, capitalized] : cases) EXPECT_EQ(qn::text::latin_capitalize(text), capitalized) << text;
}

// The rows cover letters whose folding is more than dropping an accent: œ becomes the two letters
// "oe", Ł becomes "l", and the typographic apostrophe of "l’haÿ" becomes the plain one. Hyphens
// and spaces survive folding.
INSTANTIATE_TEST_SUITE_P(
    Names, LatinCase,
    ::testing::Values(CaseRow{"jean-pierre", "JEAN-PIERRE", "Jean-Pierre", "jean-pierre"},
                      CaseRow{"saint-étienne", "SAINT-ÉTIENNE", "Saint-Étienne", "saint-etienne"},
                      CaseRow{"ÉLOÏSE", "ÉLOÏSE", "Éloïse", "eloise"},
                      CaseRow{"d'œuvray", "D'ŒUVRAY", "D'Œuvray", "d'oeuvray"},
                      CaseRow{"françois du pré", "FRANÇOIS DU PRÉ", "François Du Pré", "francois du pre"},
                      CaseRow{"l’haÿ", "L’HAŸ", "L’Haÿ", "l'hay"},
                      CaseRow{"ŁUKASZ ŻÓŁW", "ŁUKASZ ŻÓŁW", "Łukasz Żółw", "lukasz zolw"},
                      CaseRow{"mcdonald2x", "MCDONALD2X", "Mcdonald2X", "mcdonald2x"}),
    [](const auto& info) { return "Row" + std::to_string(info.index); });

TEST(LatinCase, BytesThatAreNoCharacterAreKeptAsTheyCame) {
  // C3 opens a two-byte UTF-8 character, but the "c" after it cannot continue one. The literal is
  // split because "\xC3c" would be read as a single, longer hexadecimal escape.
  const std::string broken = std::string("ab\xC3") + "c";
  EXPECT_EQ(qn::text::latin_upper(broken), std::string("AB\xC3") + "C");
  EXPECT_EQ(qn::text::latin_lower("ÀÉ€"), "àé€");
}

TEST(PatientSearchText, HoldsBothNameOrdersAndTheNumberOnSeparateLines) {
  // Both orders are stored so that a search may begin with either name. Without a number the last
  // line is empty, but its line break remains.
  EXPECT_EQ(qn::models::patient_search_text("LEFÈVRE", "Éloïse", std::string("180017512345678")),
            "lefevre eloise\neloise lefevre\n180017512345678");
  EXPECT_EQ(qn::models::patient_search_text("A", "B", std::nullopt), "a b\nb a\n");
}

TEST(PatientAge, BirthdaysAndLeapDays) {
  // Born on 29 February: in 2023, which has no such day, the birthday counts from 1 March, so the
  // age is 22 on 28 February and 23 a day later.
  const auto born = day(2000, 2, 29);
  EXPECT_EQ(qn::models::age_on(born, day(2023, 2, 28)), 22);
  EXPECT_EQ(qn::models::age_on(born, day(2023, 3, 1)), 23);
  EXPECT_EQ(qn::models::age_on(born, day(2024, 2, 29)), 24);
  // The time of day has no influence: at 23:00 on the eve of the birthday the age is still 43.
  EXPECT_EQ(qn::models::age_on(day(1980, 5, 17), day(2024, 5, 16) + std::chrono::hours(23)), 43);
  EXPECT_EQ(qn::models::age_on(day(1980, 5, 17), day(2024, 5, 17)), 44);
}

// The first name is deliberately in lower case with an accent: the initials must raise it to "É",
// while the full name must leave it as typed.
Patient patient() {
  Patient p;
  p.id = 7;
  p.nom = "DUPUIS";
  p.prenom = "éric";
  p.date_naissance = day(2010, 1, 5);
  p.sexe = "M";
  return p;
}

TEST(PatientDisplay, ContactAddressInitialsAndDictionary) {
  Patient p = patient();
  EXPECT_EQ(p.get_contact_info(), "");
  EXPECT_FALSE(p.has_complete_contact());
  p.telephone = "0612345678";
  p.email = "eric@exemple.fr";
  EXPECT_EQ(p.get_contact_info(), "Tél: 0612345678 \u2022 Email: eric@exemple.fr");
  // An empty string counts as no telephone: its label and the separating bullet both disappear.
  p.telephone = "";
  EXPECT_EQ(p.get_contact_info(), "Email: eric@exemple.fr");
  // One means of contact is enough for this test, whatever the method's name suggests: the
  // telephone is empty here and only the e-mail remains.
  EXPECT_TRUE(p.has_complete_contact());

  // With no part of the address set the result is absent, not an empty string.
  EXPECT_FALSE(p.get_address_formatted());
  p.adresse = "3 rue des Lilas";
  p.code_postal = "42000";
  EXPECT_EQ(p.get_address_formatted(), "3 rue des Lilas");  // a postcode without town is left out
  p.ville = "Saint-Étienne";
  EXPECT_EQ(p.get_address_formatted(), "3 rue des Lilas\n42000 Saint-Étienne");
  // The reverse case of the lone postcode: a town without a postcode is still shown.
  p.code_postal.reset();
  EXPECT_EQ(p.get_address_formatted(), "3 rue des Lilas\nSaint-Étienne");

  EXPECT_EQ(p.get_initials(), "ÉD");
  EXPECT_EQ(p.format_date_naissance(), "05/01/2010");
  EXPECT_TRUE(p.is_minor(day(2024, 6, 15)));
  p.numero_securite_sociale = "180017512345678";
  p.notes_internes = "confidentiel";
  // By default the dictionary leaves out the address and the social security number; the second
  // argument adds them. The internal notes stay out even then.
  const auto plain = p.to_dict(day(2024, 6, 15));
  EXPECT_EQ(plain["age"], 14);
  EXPECT_EQ(plain["date_naissance"], "2010-01-05");
  EXPECT_FALSE(plain.contains("adresse"));
  EXPECT_FALSE(plain.contains("numero_securite_sociale"));
  const auto full = p.to_dict(day(2024, 6, 15), true);
  EXPECT_EQ(full["numero_securite_sociale"], "180017512345678");
  EXPECT_EQ(full["ville"], "Saint-Étienne");
  EXPECT_FALSE(full.contains("notes_internes"));
}

TEST(PatientTransferObjects, ListRowAndDetailView) {
  Patient p = patient();
  // Born fourteen days before the reference date: age 0 is a real age and must not be confused
  // with an unknown one, which the default-built row below reports as no value.
  p.date_naissance = day(2024, 6, 1);
  auto row = qn::schemas::PatientListDTO::from_model(p, day(2024, 6, 15));
  EXPECT_EQ(row.age, 0);
  EXPECT_TRUE(row.is_minor);
  EXPECT_EQ(row.initials(), "ÉD");
  EXPECT_EQ(row.full_name(), "éric DUPUIS");
  // Going through the dictionary and back must lose nothing that the dictionary shows.
  EXPECT_EQ(qn::schemas::PatientListDTO::from_dict(row.to_dict()).to_dict(), row.to_dict());

  // With no birth date there is no age, and a person of unknown age is not counted as a minor.
  qn::schemas::PatientListDTO unknown;
  EXPECT_EQ(unknown.format_date_naissance(), "Non renseignée");
  EXPECT_FALSE(unknown.get_age());
  EXPECT_FALSE(unknown.is_minor);

  p.email = "eric@exemple.fr";
  p.numero_securite_sociale = "180017512345678";
  p.notes_internes = "confidentiel";
  const auto plain = qn::schemas::PatientDetailDTO::from_model(p, day(2024, 6, 15));
  // Two switches must agree before medical data appears: from_model must have been asked to take
  // it in, and to_dict to show it. Here only the second is on; the last check of this test has
  // only the first.
  const auto dict = plain.to_dict(true);
  EXPECT_TRUE(dict.contains("contact"));
  EXPECT_FALSE(dict.contains("medical"));  // built without sensitivity
  EXPECT_FALSE(dict.contains("notes_internes"));
  EXPECT_FALSE(dict.contains("email"));
  // Contact details sit in their own nested object, hence the check that "email" is missing from
  // the top level.
  EXPECT_EQ(dict["contact"]["email"], "eric@exemple.fr");
  const auto full = qn::schemas::PatientDetailDTO::from_model(p, day(2024, 6, 15), true);
  EXPECT_EQ(full.to_dict(true)["medical"]["numero_securite_sociale"], "180017512345678");
  EXPECT_FALSE(full.to_dict(false).contains("medical"));
}

// One change applied to a valid form, with the exact list of messages expected from it; an empty
// list means the form is accepted.
struct CreationCheck {
  std::string name;
  std::function<void(PatientCreateDTO&)> change;
  std::vector<std::string> messages;
};

class PatientCreationChecks : public ::testing::TestWithParam<CreationCheck> {};

TEST_P(PatientCreationChecks, MessagesInOrder) {
  // A form that passes every check, so that each message can come only from the change made by the
  // case.
  PatientCreateDTO d;
  d.nom = "Martin";
  d.prenom = "Anne";
  d.sexe = "F";
  d.date_naissance = day(1980, 1, 1);
  GetParam().change(d);
  EXPECT_EQ(d.validate(day(2024, 6, 15)), GetParam().messages);
}

// The social security number is judged on its digits with spaces disregarded: "2 80 01 75 123 456
// 78" holds 1+2+2+2+3+3+2 = 15 and passes. Length alone is not enough, since "2800175123456A8" has
// 15 characters but a letter among them. The case names become test names, so they may hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, PatientCreationChecks,
    ::testing::Values(
        CreationCheck{"Valid", [](PatientCreateDTO&) {}, {}},
        CreationCheck{"ThreeFaults",
                      [](PatientCreateDTO& d) {
                        // Spaces alone count as no name, and the birth date is one day after the
                        // reference date of 15 June 2024. All three faults are reported together,
                        // name first and date last, not just the first one found.
                        d.nom = "  ";
                        d.sexe = "X";
                        d.date_naissance = day(2024, 6, 16);
                      },
                      {"Le nom est obligatoire", "Le sexe doit être 'M' ou 'F'",
                       "La date de naissance ne peut pas être dans le futur"}},
        CreationCheck{"BornToday", [](PatientCreateDTO& d) { d.date_naissance = day(2024, 6, 15); }, {}},
        CreationCheck{"MissingFirstName", [](PatientCreateDTO& d) { d.prenom = ""; }, {"Le prénom est obligatoire"}},
        CreationCheck{"EmailWithoutAt", [](PatientCreateDTO& d) { d.email = "anne.exemple.fr"; },
                      {"Format d'email invalide"}},
        CreationCheck{"NirInGroups", [](PatientCreateDTO& d) { d.numero_securite_sociale = "2 80 01 75 123 456 78"; }, {}},
        CreationCheck{"NirOf14Digits", [](PatientCreateDTO& d) { d.numero_securite_sociale = "28001751234567"; },
                      {"Le numéro de sécurité sociale doit contenir 15 chiffres"}},
        CreationCheck{"NirWithALetter", [](PatientCreateDTO& d) { d.numero_securite_sociale = "2800175123456A8"; },
                      {"Le numéro de sécurité sociale doit contenir 15 chiffres"}}),
    [](const auto& info) { return info.param.name; });

TEST(PatientTransferObjects, UpdateDictHoldsPresentFieldsOnly) {
  qn::schemas::PatientUpdateDTO u;
  EXPECT_TRUE(u.get_update_dict().empty());
  // Setting a field is what makes it present, even to an empty string or false; fields left
  // untouched stay out, so an update would not overwrite them.
  u.telephone = "";
  u.is_active = false;
  const auto d = u.get_update_dict();
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[0].first, "telephone");
  EXPECT_EQ(d[0].second, qn::sql::Value(""));
  EXPECT_EQ(d[1].first, "is_active");
  // The entries follow a fixed order and not the order of assignment: the date is set last here,
  // yet takes index 1, ahead of is_active.
  u.date_prescription = std::optional<qn::sql::Timestamp>();  // present and empty: clears the date
  EXPECT_TRUE(u.get_update_dict()[1].second.is_null());
}

TEST(PatientFileSize, Units) {
  // An unknown size and a size of zero read the same.
  EXPECT_EQ(qn::models::format_file_size(std::nullopt), "0 Ko");
  EXPECT_EQ(qn::models::format_file_size(0), "0 Ko");
  EXPECT_EQ(qn::models::format_file_size(500), "500.0 o");
  EXPECT_EQ(qn::models::format_file_size(1023), "1023.0 o");
  // Units step by 1024, not 1000: 1536 / 1024 = 1.5, and 1048576 is 1024 × 1024. One byte below
  // the step, 1023 is still written in bytes.
  EXPECT_EQ(qn::models::format_file_size(1536), "1.5 Ko");
  EXPECT_EQ(qn::models::format_file_size(1048576), "1.0 Mo");
  // The widening comes before the shift, because moving a 32-bit int by 40 places is undefined.
  // The value is 3 × 1024⁴.
  EXPECT_EQ(qn::models::format_file_size(std::int64_t{3} << 40), "3.0 To");
}

}  // namespace
