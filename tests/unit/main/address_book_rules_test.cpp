// The address book's pure rules: the folded form look-ups compare, the LIKE pattern of a searched
// text, the look-up's limit, and a contact's names and maps.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/models/contact.hpp"
#include "app/main/contact_service.hpp"
#include "framework/text/search_fold.hpp"

namespace qn {
namespace {

struct FoldCase {
  // Becomes the end of the test's name, so it has to be unique within the suite and made of
  // letters and digits.
  const char* name;
  std::string input;
  std::string folded;
};

class SearchFold : public ::testing::TestWithParam<FoldCase> {};

TEST_P(SearchFold, FoldsAsAFrenchReaderCompares) { EXPECT_EQ(text::fold_for_search(GetParam().input), GetParam().folded); }

// Some literals are cut after a hex escape, as in "\x99" "Artagnan", because \x takes in each hex
// digit that follows and would swallow the "A". In the ill-formed case \xC3 announces a second
// byte, but "c" cannot be one: the lone byte is dropped and "cd" is kept.
INSTANTIATE_TEST_SUITE_P(
    Cases, SearchFold,
    ::testing::Values(
        FoldCase{"AsciiUpperCase", "DUPONT Jean", "dupont jean"},
        FoldCase{"FrenchAccents", "Hélène Bénédicte Françoise Noël Maïté Jérôme Où", "helene benedicte francoise noel maite jerome ou"},
        FoldCase{"UpperCaseAccents", "ÉMILE ÀÂÄ ÇÈÊË ÎÏ ÔÖ ÙÛÜ Ÿ", "emile aaa ceee ii oo uuu y"},
        FoldCase{"Ligatures", "Œdipe Cœur Lætitia Straße", "oedipe coeur laetitia strasse"},
        FoldCase{"LatinExtendedA", "Łódź Dvořák Ğ ı Ŧ ſ", "lodz dvorak g i t s"},
        // "é" written as "e" followed by the combining acute accent (some systems send decomposed text).
        FoldCase{"DecomposedAccents", "He\xCC\x81le\xCC\x80ne", "helene"},
        FoldCase{"TypographicApostrophe", "D\xE2\x80\x99" "Artagnan", "d'artagnan"},
        FoldCase{"NoBreakSpaceAndControls", "Jean\xC2\xA0Paul\tMarie\nLouise", "jean paul marie louise"},
        FoldCase{"OtherCharactersUnchanged", "×÷ Ωμέγα 日本 @.-_%", "×÷ Ωμέγα 日本 @.-_%"},
        FoldCase{"IllFormedBytesDropped", "ab\xFF\xC3" "cd", "abcd"},
        FoldCase{"Empty", "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SearchFoldLatinTables, EveryAccentedLatinLetterFoldsToItsAsciiBase) {
  // Upper and lower case forms of the Latin-1 and Latin Extended-A letters fold alike.
  EXPECT_EQ(text::fold_for_search("ÀÁÂÃÄÅàáâãäå"), "aaaaaaaaaaaa");
  EXPECT_EQ(text::fold_for_search("ÒÓÔÕÖØòóôõöø"), "oooooooooooo");
  // One letter may fold to two: "Þ" gives "th", "ß" gives "ss" and "Æ" gives "ae". The folded text
  // can therefore be longer in letters than its input.
  EXPECT_EQ(text::fold_for_search("ÝýÿÑñÐðÞþßÆæ"), "yyynnddththssaeae");
  EXPECT_EQ(text::fold_for_search("ĀāĆćĎďĒēĜĝĤĥĨĩĲĳĴĵĶķĹĺŃńŌōŒœŔŕŚśŢţŨũŴŵŶŷŹźž"),
            "aaccddeegghhiiijijjjkkllnnoooeoerrssttuuwwyyzzz");
}

TEST(LikeContains, EscapesTheWildcardsOfTheSearchedText) {
  EXPECT_EQ(text::like_contains("dupont"), "%dupont%");
  // The outer "%" signs are the wildcards; one typed by the user is escaped and matches only
  // itself.
  EXPECT_EQ(text::like_contains("100%"), "%100\\%%");
  // The backslash has to be doubled as well, or it would act as the escape of the character after
  // it.
  EXPECT_EQ(text::like_contains("a_b\\c"), "%a\\_b\\\\c%");
  // An empty search gives a pattern that matches any text.
  EXPECT_EQ(text::like_contains(""), "%%");
}

TEST(ContactLookupLimit, DefaultsAndBounds) {
  // Whole numbers are brought into 1 to 50: "-3" gives 1 and "1000000" gives 50. Anything that
  // does not read as an integer gives the default of 10: an absent or empty value, "7.5", a
  // leading space, and also the twenty-digit number, which is too large to parse and so is not
  // capped at 50.
  const std::vector<std::pair<std::optional<std::string>, int>> cases{
      {std::nullopt, 10}, {"5", 5},    {"50", 50}, {"51", 50}, {"1000000", 50}, {"99999999999999999999", 10},
      {"0", 1},           {"-3", 1},   {"abc", 10}, {"", 10},  {"7.5", 10},     {" 7", 10}};
  for (const auto& [raw, expected] : cases) {
    SCOPED_TRACE(raw.value_or("(absent)"));
    EXPECT_EQ(main::contacts::lookup_limit(raw ? &*raw : nullptr), expected);
  }
}

TEST(ContactNames, FullAndDisplayNames) {
  models::ContactProfessionnel c;
  c.nom = "Martin";
  EXPECT_EQ(c.get_full_name(), "Martin");
  EXPECT_EQ(c.get_display_name(), "Martin");
  // An empty string counts like an unset column; otherwise the full name would start with stray
  // spaces.
  c.prenom = "";
  c.civilite = "";
  EXPECT_EQ(c.get_full_name(), "Martin");
  EXPECT_EQ(c.get_display_name(), "Martin");
  c.prenom = "Claire";
  EXPECT_EQ(c.get_full_name(), "Claire Martin");
  EXPECT_EQ(c.get_display_name(), "Claire Martin");
  c.civilite = "Dr";
  EXPECT_EQ(c.get_full_name(), "Dr Claire Martin");
  // The display name leaves the title out, while the full name puts it first.
  EXPECT_EQ(c.get_display_name(), "Claire Martin");
  c.prenom.reset();
  EXPECT_EQ(c.get_full_name(), "Dr Martin");
}

TEST(ContactMaps, KeysInTheirOrderWithoutInternalColumns) {
  models::ContactProfessionnel c;
  c.id = 7;
  c.nom = "Martin";
  c.civilite = "Dr";
  c.numero_rpps = "10001234567";
  // Fills the search columns first, so that the key lists below show they are left out even when
  // they hold a value.
  c.refresh_search_keys();
  const auto dict = c.to_dict();
  std::vector<std::string> keys;
  for (const auto& [k, v] : dict.items()) keys.push_back(k);
  // Columns never set, such as prenom, still have their key. full_name is only in this short map;
  // fax, adresse, code_postal and notes are only in the full one.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "civilite", "nom", "prenom", "full_name", "email", "telephone",
                                            "telephone_mobile", "specialite", "etablissement", "categorie", "favori",
                                            "ville"}));
  EXPECT_EQ(dict["full_name"], "Dr Martin");
  // Neither column was set above: these are the defaults of a new contact.
  EXPECT_EQ(dict["categorie"], "correspondant");
  EXPECT_EQ(dict["favori"], false);
  const auto full = c.to_full_dict();
  keys.clear();
  for (const auto& [k, v] : full.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "civilite", "nom", "prenom", "email", "telephone", "telephone_mobile",
                                            "fax", "specialite", "etablissement", "adresse", "code_postal", "ville",
                                            "categorie", "notes", "favori"}));
}

TEST(ContactSearchKeys, FollowTheColumnsTheyFold) {
  models::ContactProfessionnel c;
  c.nom = "  Dupré ";
  c.prenom = "HÉLÈNE";
  c.email = "h.dupre@CHU-Lyon.fr";
  c.specialite = "Ophtalmologie Pédiatrique";
  c.refresh_search_keys();
  // The name's key is trimmed, while its line in texte_recherche keeps the outer spaces. The empty
  // line there is the place of a column left unset.
  EXPECT_EQ(c.nom_recherche, "dupre");
  // One line per searched column, so that a text never matches across two of them.
  EXPECT_EQ(c.texte_recherche, "  dupre \nhelene\n\nh.dupre@chu-lyon.fr");
  EXPECT_EQ(c.specialite_recherche, "ophtalmologie pediatrique");
  c.specialite.reset();
  c.refresh_search_keys();
  // The refresh has to clear the key as well; a stale one would still find the contact by a
  // specialty it no longer has.
  EXPECT_FALSE(c.specialite_recherche);
}

TEST(ContactCategories, TheSixCategoriesInTheirOrder) {
  std::vector<std::string> codes;
  for (const auto& c : models::categories_contact()) codes.emplace_back(c.code);
  EXPECT_EQ(codes, (std::vector<std::string>{"correspondant", "laboratoire", "hopital", "pharmacie", "assurance", "autre"}));
  // The positions used here rely on the order checked just above.
  EXPECT_EQ(models::categories_contact()[2].label, "Hôpital / Clinique");
  EXPECT_EQ(models::categories_contact()[4].icon, "fas fa-shield-alt");
}

}  // namespace
}  // namespace qn
