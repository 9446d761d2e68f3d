// A form bound to a record: a record's members shown in the fields, the posted values read back into a
// record (an empty optional text as none, an empty number leaving the member), and a table's column
// lengths on the fields.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/forms/binding.hpp"
#include "framework/sql/schema.hpp"

namespace {

using namespace qn::forms;

// The member types carry the rules under test: an optional can hold "none", while a plain member
// needs a value and keeps its old one when a number is left empty.
struct BoundNote {
  std::string titre;
  std::optional<std::string> corps;
  int rang = 0;
  std::optional<bool> visible;
  long long cents = 0;
  std::vector<long long> liens;  // ids chosen in a multiselect
  std::string origine;           // shown only: another reader takes it
};

// The map is captured by value, so the returned function stays valid after a temporary map passed
// in is gone. A name not in the map gives an empty list, as a browser sends nothing for an
// unticked checkbox.
FormInput bound_note_input(const std::map<std::string, std::vector<std::string>>& in) {
  return [in](std::string_view name) {
    auto it = in.find(std::string(name));
    return it == in.end() ? std::vector<std::string>{} : it->second;
  };
}

// Built once and kept until the program ends, so references to it stay valid. Only "titre" has a
// length, 5; "corps" is a text column without one.
const qn::sql::Table& bound_notes_table() {
  using namespace qn::sql;
  static const Table t("notes", {col::id(), col::string("titre", 5), col::text("corps"), col::integer("rang")});
  return t;
}

// "montant" supplies its own two conversions, in whole units: 1200 cents show as "12.00" and a
// posted "7" becomes 700. std::stoll throws on an empty text, so each form read back in this test
// posts an amount.
Binding<BoundNote> bound_note_binding() {
  Binding<BoundNote> b(bound_notes_table());
  b.text("titre", &BoundNote::titre)
      .text("corps", &BoundNote::corps)
      .number("rang", &BoundNote::rang)
      .flag("visible", &BoundNote::visible)
      .field(
          "montant", [](const BoundNote& n) { return std::to_string(n.cents / 100) + ".00"; },
          [](BoundNote& n, const Form& f) { n.cents = std::stoll(f.value("montant")) * 100; })
      .numbers("liens", &BoundNote::liens)
      .shown("origine", [](const BoundNote& n) { return n.origine; });
  return b;
}

Form bound_note_form() {
  Form f;
  f.add("titre", "Titre", FieldKind::text)
      .add("corps", "Corps", FieldKind::textarea)
      .add("rang", "Rang", FieldKind::integer, {optional()})
      .add("visible", "Visible", FieldKind::checkbox)
      .add("montant", "Montant", FieldKind::text)
      .add("liens", "Liens", FieldKind::multiselect)
      .choices("liens", {{"2", "Deux"}, {"5", "Cinq"}, {"12", "Douze"}})
      .add("origine", "Origine", FieldKind::text);
  // The fields must exist before the binding is attached, since this step puts the column lengths
  // on them.
  bound_note_binding().attach(f);
  return f;
}

TEST(FormRecordBinding, ARecordFillsTheFieldsAndThePostedValuesReadBack) {
  const auto binding = bound_note_binding();
  Form shown = bound_note_form();
  binding.fill(shown, BoundNote{"Bilan", std::nullopt, 3, std::nullopt, 1200, {12, 2}, "agenda"});
  const auto page = shown.to_json();
  EXPECT_EQ(page["titre"]["value"], "Bilan");
  EXPECT_EQ(page["titre"]["maxlength"], 5);
  EXPECT_FALSE(page["corps"].contains("maxlength"));
  EXPECT_EQ(page["corps"]["value"], "");
  EXPECT_EQ(page["rang"]["value"], "3");
  EXPECT_EQ(page["visible"]["checked"], true) << "no stored flag reads as its default";
  EXPECT_EQ(page["montant"]["value"], "12.00");
  // The ids follow the record's order, 12 then 2, not the order of the choices.
  EXPECT_EQ(page["liens"]["values"], nlohmann::json::array({"12", "2"})) << "a multiselect's stored ids are chosen";
  EXPECT_EQ(page["origine"]["value"], "agenda");

  Form posted = bound_note_form();
  // "rang" and "visible" are left out on purpose: the first is an empty number, the second an
  // unticked box.
  posted.process(
      bound_note_input({{"titre", {"Suivi"}}, {"corps", {"Texte"}}, {"montant", {"7"}}, {"liens", {"5", "2"}},
                        {"origine", {"posté"}}}));
  ASSERT_TRUE(posted.validate());
  // The starting values differ from the posted ones, so a member that was replaced can be told
  // from one that was left alone.
  BoundNote kept{"", std::string("ancien"), 9, true, 0, {12}, "agenda"};
  binding.read(posted, kept);
  EXPECT_EQ(kept.titre, "Suivi");
  EXPECT_EQ(kept.corps.value_or(""), "Texte");
  EXPECT_EQ(kept.rang, 9) << "an empty number leaves the member";
  // The fallback is true, so a flag left at none would fail here: an unticked box has to store an
  // explicit false.
  EXPECT_EQ(kept.visible.value_or(true), false);
  EXPECT_EQ(kept.cents, 700);
  EXPECT_EQ(kept.liens, (std::vector<long long>{5, 2})) << "the chosen ids replace the stored ones, in posted order";
  EXPECT_EQ(kept.origine, "agenda") << "a member only shown is never read back";

  Form too_long = bound_note_form();
  // Six characters against a column of five.
  too_long.process(bound_note_input({{"titre", {"abcdef"}}, {"montant", {"1"}}}));
  EXPECT_FALSE(too_long.validate()) << "the column's length is checked";
  EXPECT_EQ(too_long.errors().count("titre"), 1u);
  Form emptied = bound_note_form();
  emptied.process(bound_note_input({{"titre", {"abc"}}, {"corps", {""}}, {"rang", {"4"}}, {"visible", {"y"}},
                                    {"montant", {"1"}}}));
  ASSERT_TRUE(emptied.validate());
  // This overload starts from a new record instead of updating one, so "corps" is none and nothing
  // older can show through.
  const BoundNote read = binding.read(emptied);
  EXPECT_FALSE(read.corps.has_value()) << "an empty optional text is none";
  EXPECT_EQ(read.rang, 4);
  // The fallback is the opposite of the expected value, so only a stored true passes.
  EXPECT_EQ(read.visible.value_or(false), true);
}

}  // namespace
