/*
 * Exercises how a form reads posted text, judges it and hands it back to the page. A test builds a
 * Form, feeds it to process() through a lookup function made by from(), calls validate(), then
 * reads errors(), values or to_json(). Fields, choices, prefixes and the table binding are set
 * before process(), and errors are read after validate(). Field kinds, uploaded names, ill-formed
 * bytes and column sizes each get their own tests.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "framework/forms/form.hpp"
#include "framework/sql/schema.hpp"

namespace {

using namespace qn::forms;
using Input = std::map<std::string, std::vector<std::string>>;

// The lambda captures the map by value, so the returned FormInput outlives the temporary map
// written at the call. A name that was not posted gives an empty list, unlike a posted blank,
// which gives one empty text.
FormInput from(const Input& in) {
  return [in](std::string_view name) {
    auto it = in.find(std::string(name));
    return it == in.end() ? std::vector<std::string>{} : it->second;
  };
}

Form change_password() {
  Form f;
  f.add("current_password", "Mot de passe actuel", FieldKind::password, {required()})
      .add("new_password", "Nouveau mot de passe", FieldKind::password,
           {required(), length(8, std::nullopt, "Le mot de passe doit contenir au moins 8 caractères")})
      .add("confirm_password", "Confirmer le nouveau mot de passe", FieldKind::password,
           {required(), equal_to("new_password", "Les mots de passe doivent correspondre")});
  return f;
}

TEST(Form, FrenchErrorsPerField) {
  auto f = change_password();
  // Each field breaks one rule: three spaces count as missing, "7chars!" has 7 characters against
  // 8, and "autre" differs from the new password.
  f.process(from({{"current_password", {"   "}}, {"new_password", {"7chars!"}}, {"confirm_password", {"autre"}}}));
  EXPECT_FALSE(f.validate());
  auto e = f.errors();
  EXPECT_EQ(e["current_password"], std::vector<std::string>{"Ce champ est obligatoire."});
  EXPECT_EQ(e["new_password"], std::vector<std::string>{"Le mot de passe doit contenir au moins 8 caractères"});
  EXPECT_EQ(e["confirm_password"], std::vector<std::string>{"Les mots de passe doivent correspondre"});

  auto ok = change_password();
  ok.process(from({{"current_password", {"x"}}, {"new_password", {"éééééééé"}}, {"confirm_password", {"éééééééé"}}}));
  EXPECT_TRUE(ok.validate()) << "8 characters, 16 bytes";
}

TEST(Form, KeepsPostedValuesButNeverPasswords) {
  Form f;
  f.add("nom", "Nom", FieldKind::text, {required(), length(std::nullopt, 5)})
      .add("password", "Mot de passe", FieldKind::password, {required()})
      .add("actif", "Actif", FieldKind::checkbox);
  f.process(from({{"nom", {"Dupont-Martin"}}, {"password", {"secret"}}, {"actif", {"y"}}}));
  EXPECT_FALSE(f.validate());
  auto j = f.to_json();
  EXPECT_EQ(j["nom"]["value"], "Dupont-Martin");
  EXPECT_EQ(j["nom"]["errors"][0], "Le champ ne peut pas contenir plus de 5 caractère(s).");
  // The password field itself is valid, yet its JSON value is blank, so the redisplayed page does
  // not carry what was typed.
  EXPECT_EQ(j["password"]["value"], "");
  EXPECT_EQ(j["actif"]["checked"], true);
  EXPECT_TRUE(f.checked("actif"));
}

TEST(Form, PrefixedFormsReadAndWriteOnlyTheirOwnFields) {
  Form cat;
  cat.prefix("cat").add("nom", "Nom", FieldKind::text, {required()});
  Form sous;
  sous.prefix("sous").add("nom", "Nom", FieldKind::text, {required()});
  // Both forms read the same posting. Only "cat-nom" matches a prefixed name; the bare "nom"
  // belongs to neither form, so the second one fails its required rule.
  const auto posted = from({{"cat-nom", {"Loyer"}}, {"nom", {"sans préfixe"}}});
  cat.process(posted);
  sous.process(posted);
  EXPECT_TRUE(cat.validate());
  EXPECT_EQ(cat.value("nom"), "Loyer");
  EXPECT_FALSE(sous.validate());
  EXPECT_EQ(sous.to_json()["nom"]["name"], "sous-nom");
}

struct KindCase {
  FieldKind kind;
  const char* value;
  const char* error;  // empty: accepted
};

class FieldKinds : public ::testing::TestWithParam<KindCase> {};

TEST_P(FieldKinds, ConvertOrReport) {
  const auto& c = GetParam();
  Form f;
  // The same two rules go on each kind. optional() lets the blank integer pass without a
  // conversion error, and the range refuses 101 once it has been read as a number.
  f.add("v", "Valeur", c.kind, {optional(), number_range(0, 100)});
  f.choices("v", c.kind == FieldKind::select ? std::vector<std::pair<std::string, std::string>>{{"a", "A"}}
                                             : std::vector<std::pair<std::string, std::string>>{});
  f.process(from({{"v", {c.value}}}));
  const bool ok = f.validate();
  EXPECT_EQ(ok, std::string(c.error).empty()) << c.value;
  if (!ok) {
    EXPECT_EQ(f.errors()["v"][0], c.error);
  }
}

// Cases sit on both sides of a limit: 29 February exists in 2024 but not in 2023, and year 0000 is
// refused while 0001 passes. Date-times need the T, may have seconds, and refuse a zone suffix or
// hour 24. Times need two-digit hours, so "8:05" fails.
INSTANTIATE_TEST_SUITE_P(
    Cases, FieldKinds,
    ::testing::Values(KindCase{FieldKind::integer, "42", ""}, KindCase{FieldKind::integer, "4.2", "Nombre entier invalide."},
                      KindCase{FieldKind::integer, "", ""},
                      KindCase{FieldKind::integer, "101", "Le nombre doit être compris entre 0 et 100."},
                      KindCase{FieldKind::decimal, "12,50", ""}, KindCase{FieldKind::decimal, "abc", "Nombre décimal invalide."},
                      KindCase{FieldKind::date, "2024-02-29", ""}, KindCase{FieldKind::date, "2023-02-29", "Date invalide."},
                      KindCase{FieldKind::date, "0000-01-01", "Date invalide."}, KindCase{FieldKind::date, "0001-01-01", ""},
                      KindCase{FieldKind::select, "a", ""}, KindCase{FieldKind::select, "z", "Choix invalide."},
                      KindCase{FieldKind::datetime_local, "2024-02-29T09:30", ""},
                      KindCase{FieldKind::datetime_local, "2024-02-29T09:30:15", ""},
                      KindCase{FieldKind::datetime_local, "2023-02-29T09:30", "Date et heure invalides."},
                      KindCase{FieldKind::datetime_local, "2024-02-29T24:00", "Date et heure invalides."},
                      KindCase{FieldKind::datetime_local, "2024-02-29T09:30Z", "Date et heure invalides."},
                      KindCase{FieldKind::datetime_local, "2024-02-29 09:30", "Date et heure invalides."},
                      KindCase{FieldKind::datetime_local, "0000-03-01T09:30", "Date et heure invalides."},
                      KindCase{FieldKind::time, "08:05", ""}, KindCase{FieldKind::time, "23:59:59", ""},
                      KindCase{FieldKind::time, "8:05", "Heure invalide."},
                      KindCase{FieldKind::time, "12:60", "Heure invalide."}));

// The reading of a local date-time keeps its wall clock: no zone is applied.
TEST(Form, LocalDateTimeReading) {
  Form f;
  f.add("debut", "Début", FieldKind::datetime_local).add("heure", "Heure", FieldKind::time);
  f.process(from({{"debut", {"2025-03-30T02:30"}}, {"heure", {"12:15"}}}));
  ASSERT_TRUE(f.validate());
  using namespace std::chrono;
  // In France the clocks jump from 02:00 to 03:00 on 30 March 2025, so 02:30 does not exist there
  // and a conversion through that zone would move or reject it. The expected value is the typed
  // reading as it stands.
  EXPECT_EQ(f.datetime("debut"), sys_days{2025y / March / 30} + hours{2} + minutes{30});
  EXPECT_EQ(f.time_of_day("heure"), hours{12} + minutes{15});
}

// Unticked boxes and an empty file input post blank entries: they are no choice and no file.
TEST(Form, MultipleSelectAndFileName) {
  const auto make = [] {
    Form f;
    f.add("codes", "Codes", FieldKind::multiselect, {optional()}).add("piece", "Pièce", FieldKind::file, {required()});
    f.choices("codes", {{"a", "A"}, {"b", "B"}});
    return f;
  };
  // Uploaded names travel in a second FormInput, apart from the text fields. The blank entry
  // before "scan.pdf" must be skipped.
  const auto files = from({{"piece", {"", "scan.pdf"}}});
  auto f = make();
  f.process(from({{"codes", {"b", "", "a"}}, {"piece", {"posted as text"}}}), files);
  EXPECT_TRUE(f.validate());
  // The blank is dropped and the posted order kept: b before a, not the order in which the choices
  // were declared.
  EXPECT_EQ(f.field("codes").values, (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(f.to_json()["codes"]["values"], nlohmann::ordered_json::array({"b", "a"}));
  EXPECT_EQ(f.value("piece"), "scan.pdf") << "a file field reads the uploaded names only";

  auto unreadable = make();
  // \xC3 opens a two-byte sequence that is never completed. The entry stays, with U+FFFD for the
  // bad byte, and the form is refused.
  unreadable.process(from({{"codes", {"a", "b\xC3"}}}), files);
  EXPECT_FALSE(unreadable.validate());
  EXPECT_EQ(unreadable.field("codes").values, (std::vector<std::string>{"a", "b\uFFFD"}));
  // By default dump() throws on ill-formed UTF-8, so a raw byte left in the values would fail
  // here.
  EXPECT_NO_THROW((void)unreadable.to_json().dump()) << "the page's data is valid UTF-8";

  auto refused = make();
  refused.process(from({{"codes", {"a", "c"}}}), from({{"piece", {""}}}));
  EXPECT_FALSE(refused.validate());
  EXPECT_EQ(refused.errors(), (std::map<std::string, std::vector<std::string>>{
                                  {"codes", {"« c » n'est pas un choix valide pour ce champ."}},
                                  {"piece", {"Ce champ est obligatoire."}}}));
}

TEST(Form, EmailRule) {
  for (auto [value, ok] : std::vector<std::pair<const char*, bool>>{
           {"marie.durand@cabinet.fr", true}, {"marie@localhost", false}, {"marie durand@x.fr", false}, {"@x.fr", false},
           {"a@b@c.fr", false}, {"a@b..fr", false}, {"a@b.fr.", false}, {"a@.b.fr", false}, {"a@b.c.fr", true},
           {"a@b\t.fr", false}, {"a@b.f r", false}}) {
    Form f;
    f.add("email", "E-mail", FieldKind::email, {required(), email()});
    f.process(from({{"email", {value}}}));
    EXPECT_EQ(f.validate(), ok) << value;
  }
}

// A long posted value (well under the form memory limit) is refused without exhausting the stack.
TEST(Form, EmailRuleOnLongValue) {
  // A recursive matcher could go one level deeper per character, which 300,000 characters would
  // turn into a stack overflow. The form is processed twice to check both verdicts: with a domain
  // it passes, without an @ it fails.
  Form f;
  f.add("email", "E-mail", FieldKind::email, {required(), email()});
  f.process(from({{"email", {std::string(300'000, 'a') + "@cabinet.fr"}}}));
  EXPECT_TRUE(f.validate());
  f.process(from({{"email", {std::string(300'000, 'a')}}}));
  EXPECT_FALSE(f.validate());
}

struct BytesCase {
  const char* name;
  // A std::string because two cases contain a NUL, where a const char* would end.
  std::string posted;
  std::string shown;  // the value kept for the page
  bool refused;
};

void PrintTo(const BytesCase& c, std::ostream* os) { *os << c.name; }

class PostedBytes : public ::testing::TestWithParam<BytesCase> {};

// Ill-formed UTF-8 once reached PostgreSQL, and a NUL cut the stored text short: both are the field's
// error, whatever its own rules, and the page gets back only clean text.
TEST_P(PostedBytes, UnreadableTextIsTheFieldsError) {
  const auto& c = GetParam();
  for (FieldKind kind : {FieldKind::text, FieldKind::password, FieldKind::hidden}) {
    Form f;
    // "Éva" is 3 characters in 4 bytes, so the accepted case sits exactly at the limit. "ville"
    // shows that bad bytes in one field leave its neighbour without an error.
    f.add("nom", "Nom", kind, {required(), length(std::nullopt, 3)}).add("ville", "Ville");
    f.process(from({{"nom", {c.posted}}, {"ville", {"Lyon"}}}));
    EXPECT_EQ(f.validate(), !c.refused);
    const auto errors = f.errors();
    if (c.refused) {
      // The field's own rules (required, length) are not run on bytes that are no text.
      EXPECT_EQ(errors.at("nom"), std::vector<std::string>{kUnreadableText});
      EXPECT_EQ(f.value("nom"), c.shown);
      EXPECT_NO_THROW((void)f.to_json().dump()) << "the page's data is valid UTF-8";
    } else {
      EXPECT_FALSE(errors.contains("nom"));
    }
    EXPECT_FALSE(errors.contains("ville"));
  }
}

// Each rejected piece becomes one U+FFFD: one for a lone lead byte, two for C0 AF, three for ED A0
// 80. A NUL is removed without a mark, so the 9 bytes of "Jean\0Paul" show as 8. "B" is a separate
// literal because the hex escape before it would take it as another digit.
INSTANTIATE_TEST_SUITE_P(
    Cases, PostedBytes,
    ::testing::Values(BytesCase{"Accented", "Éva", "Éva", false},
                      BytesCase{"Latin1Byte", "\xC9va-Marie", "\uFFFDva-Marie", true},
                      BytesCase{"CutSequence", "Ev\xC3", "Ev\uFFFD", true},
                      BytesCase{"Overlong", "A\xC0\xAF" "B", "A\uFFFD\uFFFDB", true},
                      BytesCase{"EncodedSurrogate", "x\xED\xA0\x80", "x\uFFFD\uFFFD\uFFFD", true},
                      BytesCase{"NulInside", std::string("Jean\0Paul", 9), "JeanPaul", true},
                      BytesCase{"NulAlone", std::string(1, '\0'), "", true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

using namespace qn::forms;

// The columns a form is bound to: two bounded texts, an unbounded text and a number.
qn::sql::Table notes_table() {
  using namespace qn::sql;
  return Table("notes", {col::id(), col::string("titre", 5), col::string("code", 3), col::text("corps"),
                         col::integer("rang")});
}

// "code" has its own length rule with the same bound as its column, "autre" matches no column, and
// "titre" relies on its column alone. The binding is made once the fields exist.
Form notes_form() {
  Form f;
  f.add("titre", "Titre", FieldKind::text, {optional()})
      .add("code", "Code", FieldKind::text, {optional(), length(std::nullopt, 3, "Trois lettres au plus.")})
      .add("corps", "Corps", FieldKind::textarea)
      .add("rang", "Rang", FieldKind::integer)
      .add("autre", "Autre", FieldKind::text);
  f.bind(notes_table());
  return f;
}

TEST(FormBinding, BoundedColumnsGiveTheFieldsTheirSizeAndCheckIt) {
  auto f = notes_form();
  const auto page = f.to_json();
  EXPECT_EQ(page["titre"]["maxlength"], 5);
  EXPECT_EQ(page["code"]["maxlength"], 3);
  for (const char* unbounded : {"corps", "rang", "autre"}) EXPECT_FALSE(page[unbounded].contains("maxlength")) << unbounded;

  // Characters count, not bytes; the field's own length rule speaks alone; the other values stay as typed.
  f.process(from({{"titre", {"ééééé"}}, {"code", {"abcd"}}, {"corps", {std::string(5000, 'x')}}, {"autre", {"x"}}}));
  EXPECT_FALSE(f.validate());
  // Comparing the whole map also shows that "titre" passes, its five é being 10 bytes but 5
  // characters. "code" breaks both its own rule and the column's bound, yet gives one message.
  EXPECT_EQ(f.errors(), (std::map<std::string, std::vector<std::string>>{{"code", {"Trois lettres au plus."}}}));
  EXPECT_EQ(f.value("titre"), "ééééé");

  // Processing again replaces values and errors, so the old message of "code" must be gone. Six é
  // exceed the column's 5, and "titre" gets the binding's message.
  f.process(from({{"titre", {"éééééé"}}, {"code", {"abc"}}}));
  EXPECT_FALSE(f.validate());
  EXPECT_EQ(f.errors(), (std::map<std::string, std::vector<std::string>>{
                            {"titre", {"Ce champ ne peut pas contenir plus de 5 caractères."}}}));
  EXPECT_EQ(f.to_json()["titre"]["value"], "éééééé");
}

}  // namespace
