// The assessment entry form: its rules by field, the values it writes into a record and reads back, and
// the markup it hands the page.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/bilans/bilan_form.hpp"
#include "app/models/bilan.hpp"
#include "framework/sql/model.hpp"

namespace {

using qn::bilans::BilanForm;
using qn::bilans::TypeChoice;
using qn::models::Bilan;
using Posted = std::map<std::string, std::vector<std::string>>;

// The returned function owns a copy of the map, so it still works once the caller's temporary map
// is gone. A name not in the map gives an empty list, which is how a field left out of a post
// looks. That differs from {""}, a field sent with one empty text.
qn::forms::FormInput bilan_input(const Posted& in) {
  return [in](std::string_view name) {
    auto it = in.find(std::string(name));
    return it == in.end() ? std::vector<std::string>{} : it->second;
  };
}

// A form of a practice whose types are 7 and 9, given a post that passes on its own plus `extra`
// (fields named there replace the defaults; a name with no values is left out of the post).
BilanForm posted_form(const Posted& extra, const Posted& files = {}) {
  // type_bilan and statut are both required fields, so without them here each row about another
  // field would also report a missing choice.
  Posted post{{"type_bilan", {"7"}}, {"statut", {"brouillon"}}, {"submit", {"Enregistrer le bilan"}}};
  // Assignment swaps the whole list and does not append: {"statut", {}} leaves the key with no
  // values, which the reader reports just like an absent name.
  for (const auto& [k, v] : extra) post[k] = v;
  BilanForm form({{7, "Bilan orthoptique"}, {9, "Bilan basse vision"}});
  // Texts and file names come through two separate readers, so a file name has to be passed in
  // `files`, not in `extra`.
  form.process(bilan_input(post), bilan_input(files));
  return form;
}

// One row posts a single field on top of a post that otherwise passes, and names the one message
// expected. `name` becomes the end of the test's name, so it has to be unique and made of letters,
// digits or underscores.
struct BilanRuleCase {
  const char* name;
  const char* field;
  std::vector<std::string> posted;  // several values for a multiple choice; none leaves the field out
  const char* error;                // "" when the field passes
};

// GoogleTest finds this overload through the type's namespace, so it must stay beside
// BilanRuleCase. Without it a failing row would be printed as raw bytes.
void PrintTo(const BilanRuleCase& c, std::ostream* os) { *os << c.name; }

// The fixture holds no state. It carries the row, so that each one runs and is reported as a test
// of its own.
class BilanFormRules : public ::testing::TestWithParam<BilanRuleCase> {};

TEST_P(BilanFormRules, FieldPassesOrFailsWithItsMessage) {
  const auto& c = GetParam();
  // The field's name decides which reader gets the value: duree_minutes goes into the post,
  // resultat_pvse into the files. The search relies on file_fields() giving the same list at each
  // call, since iterators of two separate copies could not be compared.
  const bool is_file = qn::bilans::BilanForm::file_fields().end() !=
                       std::find(BilanForm::file_fields().begin(), BilanForm::file_fields().end(), c.field);
  Posted field{{c.field, c.posted}};
  // A file row keeps the default post untouched, and any other row replaces or adds one field of
  // it. With StatusMissing the empty list takes the place of "brouillon".
  auto form = is_file ? posted_form({}, field) : posted_form(field);
  const bool ok = form.validate();
  const auto errors = form.errors();
  if (std::string(c.error).empty()) {
    // The errors are printed on failure, so a row that should pass shows which field refused what.
    EXPECT_TRUE(ok) << testing::PrintToString(errors);
  } else {
    EXPECT_FALSE(ok);
    // Comparing the whole map also proves that no other field complains and that the failing one
    // gives a single message, not two for the same value.
    EXPECT_EQ(errors, (std::map<std::string, std::vector<std::string>>{{c.field, {c.error}}}));
  }
}

// Bounds are inclusive: 240 minutes pass, 241 do not. An empty number passes because those fields
// are optional. "3,2" is read as a decimal, while "1.5" is no whole number. 99999999999 exceeds
// the 32-bit maximum of 2147483647 and is refused as an invalid integer, not as out of range. 2024
// has a 29 February and 2023 has none. A type is compared as a number, so "007" is type 7. A file
// is judged by its last extension whatever the case: "SCAN.PDF" passes, "rapport.pdf.exe" does
// not.
INSTANTIATE_TEST_SUITE_P(
    Cases, BilanFormRules,
    ::testing::Values(
        BilanRuleCase{"DurationLowestBound", "duree_minutes", {"1"}, ""},
        BilanRuleCase{"DurationHighestBound", "duree_minutes", {"240"}, ""},
        BilanRuleCase{"DurationZero", "duree_minutes", {"0"}, "Le nombre doit être compris entre 1 et 240."},
        BilanRuleCase{"DurationAboveRange", "duree_minutes", {"241"}, "Le nombre doit être compris entre 1 et 240."},
        BilanRuleCase{"DurationEmpty", "duree_minutes", {""}, ""},
        BilanRuleCase{"DurationNotAWholeNumber", "duree_minutes", {"1.5"}, "Nombre entier invalide."},
        BilanRuleCase{"DurationText", "duree_minutes", {"une heure"}, "Nombre entier invalide."},
        BilanRuleCase{"BellsTopScore", "test_cloches_score", {"35"}, ""},
        BilanRuleCase{"BellsAboveScore", "test_cloches_score", {"36"}, "Le nombre doit être compris entre 0 et 35."},
        BilanRuleCase{"ApgarZero", "apgar", {"0"}, "Le nombre doit être compris entre 1 et 10."},
        BilanRuleCase{"BirthWeightTop", "poids_naissance", {"10"}, ""},
        BilanRuleCase{"BirthWeightAboveRange", "poids_naissance", {"10.5"}, "Le nombre doit être compris entre 0 et 10."},
        BilanRuleCase{"BirthWeightDecimalComma", "poids_naissance", {"3,2"}, ""},
        BilanRuleCase{"ScreenTimeText", "temps_ecran_heures", {"beaucoup"}, "Nombre décimal invalide."},
        BilanRuleCase{"SessionsTop", "bv_nb_seances", {"60"}, ""},
        BilanRuleCase{"SessionsAboveRange", "bv_nb_seances", {"61"}, "Le nombre doit être compris entre 1 et 60."},
        BilanRuleCase{"ReadingSpeedNegative", "vitesse_lecture", {"-1"}, "Le nombre doit être au moins 0."},
        BilanRuleCase{"ReadingSpeedBeyondColumn", "vitesse_lecture", {"99999999999"}, "Nombre entier invalide."},
        BilanRuleCase{"DavisUnbounded", "resultat_davis", {"1250.5"}, ""},
        BilanRuleCase{"HiddenDemMeasureNegative", "dem_vertical_a", {"-0.5"}, "Le nombre doit être au moins 0."},
        BilanRuleCase{"LeapDay", "date_bilan", {"2024-02-29"}, ""},
        BilanRuleCase{"NoSuchDay", "ordonnance_date", {"2023-02-29"}, "Date invalide."},
        BilanRuleCase{"DayInAnotherFormat", "date_bilan", {"29/02/2024"}, "Date invalide."},
        BilanRuleCase{"ChoiceOfTheList", "lieu", {"telesoin"}, ""},
        BilanRuleCase{"ChoiceEmptyEntry", "reflexes_photo_od", {""}, ""},
        BilanRuleCase{"ChoiceOutsideTheList", "lieu", {"bateau"}, "Choix invalide."},
        BilanRuleCase{"ScaleOutOfFive", "saccades_precision", {"3/5"}, ""},
        BilanRuleCase{"StatusMissing", "statut", {}, "Ce champ est obligatoire."},
        BilanRuleCase{"StatusValidated", "statut", {"valide"}, ""},
        BilanRuleCase{"StatusOutsideTheList", "statut", {"archive"}, "Choix invalide."},
        BilanRuleCase{"MultipleChoiceCodes", "accouchement", {"cesarienne", "voie_basse"}, ""},
        BilanRuleCase{"MultipleChoiceNoneTicked", "bv_adaptations", {}, ""},
        BilanRuleCase{"MultipleChoiceOneForeignCode", "accouchement", {"voie_basse", "ventouse"},
                      "« ventouse » n'est pas un choix valide pour ce champ."},
        BilanRuleCase{"TypeOfThePractice", "type_bilan", {"9"}, ""},
        BilanRuleCase{"TypeWithLeadingZeros", "type_bilan", {"007"}, ""},
        BilanRuleCase{"TypeOfAnotherPractice", "type_bilan", {"8"}, "Choix invalide."},
        BilanRuleCase{"TypeNotANumber", "type_bilan", {"orthoptique"}, "Choix invalide."},
        BilanRuleCase{"TypeMissing", "type_bilan", {""}, "Ce champ est obligatoire."},
        BilanRuleCase{"FileGif", "resultat_pvse", {"scan.gif"}, "Images et PDF uniquement!"},
        BilanRuleCase{"FileUpperCasePdf", "resultat_pvse", {"SCAN.PDF"}, ""},
        BilanRuleCase{"FileJpeg", "resultat_dem_test", {"photo.JpEg"}, ""},
        BilanRuleCase{"FileExtensionWithoutDot", "resultat_dtvp", {"scanpdf"}, "Images et PDF uniquement!"},
        BilanRuleCase{"FileDisguised", "resultat_tvps", {"rapport.pdf.exe"}, "Images et PDF uniquement!"},
        BilanRuleCase{"FileInputLeftEmpty", "resultat_mvpt4", {""}, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// A form built without types still serves its fixed lists, but it can never validate, because
// type_bilan is required and has nothing to choose from.
TEST(BilanForm, WithoutPracticeOnlyListsChoices) {
  BilanForm lists;
  EXPECT_TRUE(lists.choices("type_bilan").empty());
  EXPECT_EQ(lists.choices("accouchement").front(), (std::pair<std::string, std::string>{"voie_basse", "Voie basse"}));
  // This single-choice list opens with an empty code that has its own label, while the tick-box
  // list above starts with a real code: ticking nothing already says "none" there.
  EXPECT_EQ(lists.choices("champ_visuel_type").front(), (std::pair<std::string, std::string>{"", "Non réalisé"}));
  // prescripteur is free text. Asking for its choices gives an empty list instead of failing.
  EXPECT_TRUE(lists.choices("prescripteur").empty());

  // Whatever is posted, no type can be chosen.
  lists.process(bilan_input({{"type_bilan", {"1"}}, {"statut", {"brouillon"}}}), {});
  // The message is the one for a wrong choice, not for a missing one, since "1" was posted. statut
  // is valid, so it adds no error.
  EXPECT_FALSE(lists.validate());
  EXPECT_EQ(lists.errors(), (std::map<std::string, std::vector<std::string>>{{"type_bilan", {"Choix invalide."}}}));
}

TEST(BilanForm, NewFormDefaultsAndPostedBoxes) {
  const BilanForm fresh({{7, "Bilan orthoptique"}});
  // No post has been processed yet, so these are the defaults a blank page shows.
  EXPECT_EQ(fresh.value("statut"), "brouillon");
  EXPECT_TRUE(fresh.checked("ajouter_en_comptabilite"));
  EXPECT_FALSE(fresh.checked("bv_orientation_opticien"));
  EXPECT_EQ(fresh.value("reflexes_photo_od"), "");

  // A post leaves out unticked boxes: they are false, the default tick included; only the pressed button is.
  auto posted = posted_form({{"submit", {}}, {"valider", {"Valider le bilan"}}, {"difficultes_lecture", {"y"}}});
  // The empty list for submit removes the button that posted_form adds by default, leaving valider
  // as the one pressed.
  ASSERT_TRUE(posted.validate());
  // This box is ticked on a new form. Reading false here shows that a post replaces the default
  // and does not fall back on it; otherwise the box could never be unticked.
  EXPECT_FALSE(posted.checked("ajouter_en_comptabilite"));
  EXPECT_TRUE(posted.checked("difficultes_lecture"));
  EXPECT_TRUE(posted.pressed("valider"));
  EXPECT_FALSE(posted.pressed("submit"));
  // A button missing from the post reads as not pressed and causes no error.
  EXPECT_FALSE(posted.pressed("generer_rapport_ia"));
}

// Values come out typed, and "nothing" depends on the kind: an empty number or date and a file not
// sent are null, an unfilled choice is "", a list with no ticks is an empty array and an unticked
// box is false.
TEST(BilanForm, DataGivesEachValueInItsKind) {
  auto form = posted_form({{"duree_minutes", {"45"}},
                           {"poids_naissance", {"3,5"}},
                           {"apgar", {""}},
                           {"date_bilan", {"2024-03-05"}},
                           {"strategie_lecture", {"sauts_mots", "inversions"}},
                           {"trouble_attentionnel", {"y"}},
                           {"prescripteur", {"Dr Noir"}}},
                          {{"resultat_tvps", {"tvps.png"}}});
  ASSERT_TRUE(form.validate()) << testing::PrintToString(form.errors());
  const auto data = form.data();
  // Braced pairs build an object, while a braced list of plain texts builds an array. The empty
  // list has to be written as array(), because bare braces would not give one. "3,5" is expected
  // as the number 3.5.
  const nlohmann::ordered_json expected{{"type_bilan", 7},
                                        {"duree_minutes", 45},
                                        {"poids_naissance", 3.5},
                                        {"apgar", nullptr},
                                        {"date_bilan", "2024-03-05"},
                                        {"ordonnance_date", nullptr},
                                        {"strategie_lecture", {"sauts_mots", "inversions"}},
                                        {"bv_difficultes", nlohmann::ordered_json::array()},
                                        {"trouble_attentionnel", true},
                                        {"bilan_psychologie", false},
                                        {"prescripteur", "Dr Noir"},
                                        {"lieu", ""},
                                        {"resultat_tvps", "tvps.png"},
                                        {"resultat_dtvp", nullptr},
                                        {"submit", true},
                                        {"valider", false}};
  // Just the names listed above are compared, so data() may hold more. at() throws on a missing
  // name, which fails the test instead of comparing with null.
  for (const auto& [name, value] : expected.items()) EXPECT_EQ(data.at(name), value) << name;
}

TEST(BilanForm, StoredFormOfMultipleChoices) {
  using qn::bilans::handle_multi_checkbox_field;
  using nlohmann::ordered_json;
  // The overload for a vector joins the codes with commas in the order given, without sorting
  // them, and gives an empty text for no codes.
  EXPECT_EQ(handle_multi_checkbox_field(std::vector<std::string>{"voie_basse", "cesarienne"}), "voie_basse,cesarienne");
  EXPECT_EQ(handle_multi_checkbox_field(std::vector<std::string>{}), "");
  // The JSON overload takes more shapes. Null stays null, so "no answer" remains distinct from the
  // empty text of an empty list, and a text that is already joined comes back unchanged, so
  // converting twice does no harm.
  struct Case {
    const char* name;
    ordered_json in;
    ordered_json out;
  } cases[] = {
      {"list", ordered_json::array({"forceps", "voie_basse"}), "forceps,voie_basse"},
      {"empty list", ordered_json::array(), ""},
      {"nothing", nullptr, nullptr},
      {"stored text", "voie_basse,forceps", "voie_basse,forceps"},
  };
  for (const auto& c : cases) EXPECT_EQ(handle_multi_checkbox_field(c.in), c.out) << c.name;
}

TEST(BilanForm, PopulateWritesPostedValuesIntoColumns) {
  Bilan b;
  // The record starts with old values so that a cleared column can be told from one never touched.
  // apgar is 4 here and absent from the post below, and must end up empty.
  b.bilan_orl = "ancien ORL";
  b.prescripteur = "Dr Ancien";
  b.resultat_dem_test = "practitioners/3/dem.png";
  b.sous_cycloplegique = true;
  // The dereference relies on this fixed text being a valid timestamp.
  b.date_bilan = *qn::sql::parse_timestamp("2024-01-10 00:00:00");
  b.ordonnance_date = b.date_bilan;
  b.apgar = 4;
  // ordonnance_date and prescripteur are posted empty, which clears their columns, unlike
  // bilan_orl, whose new text is held back by the filter given to populate.
  auto form = posted_form({{"type_bilan", {"9"}},
                           {"statut", {"valide"}},
                           {"duree_minutes", {"45"}},
                           {"poids_naissance", {"3,25"}},
                           {"date_bilan", {"2024-03-05"}},
                           {"ordonnance_date", {""}},
                           {"prescripteur", {""}},
                           {"lieu", {"domicile"}},
                           {"accouchement", {"forceps", "voie_basse"}},
                           {"difficultes_lecture", {"y"}},
                           {"bv_orientation_opticien", {"y"}},
                           {"grossesse_details", {"sans colonne"}},
                           {"bilan_orl", {"nouveau ORL"}},
                           {"dem_results_json", {R"({"total": 42})"}}},
                          {{"resultat_dem_test", {"nouveau.png"}}});
  // An assertion, so that populate never runs here on values the form has refused.
  ASSERT_TRUE(form.validate()) << testing::PrintToString(form.errors());
  // The page did not show bilan_orl: it keeps its stored text.
  form.populate(b, [](std::string_view field) { return field != "bilan_orl"; });

  // The field type_bilan is written to a column with another name, and its posted text "9" becomes
  // a number.
  EXPECT_EQ(b.assessment_type_id, 9);
  EXPECT_EQ(b.statut, "valide");
  EXPECT_EQ(b.duree_minutes, 45);
  EXPECT_EQ(b.poids_naissance, 3.25);
  // The form carries a day without a time, and the column receives it at midnight.
  EXPECT_EQ(qn::sql::format_timestamp(b.date_bilan), "2024-03-05 00:00:00");
  EXPECT_FALSE(b.ordonnance_date) << "an emptied date clears the column";
  EXPECT_FALSE(b.prescripteur) << "an emptied text clears the column";
  EXPECT_FALSE(b.apgar);
  EXPECT_EQ(b.lieu, "domicile");
  EXPECT_EQ(b.accouchement, "forceps,voie_basse") << "codes in the order posted";
  EXPECT_FALSE(b.amenagements_scolaires) << "nothing ticked";
  // Compared with false and not merely tested for truth, so an empty optional would fail here too.
  EXPECT_EQ(b.sous_cycloplegique, false) << "an unticked box is false";
  EXPECT_TRUE(b.difficultes_lecture);
  EXPECT_TRUE(b.bv_orientation_opticien);
  EXPECT_EQ(b.dem_results_json, R"({"total": 42})");
  // "nouveau ORL" was posted, but the filter answered false for this field, so populate skipped it
  // altogether: neither written nor cleared.
  EXPECT_EQ(b.bilan_orl, "ancien ORL");
  EXPECT_EQ(b.resultat_dem_test, "practitioners/3/dem.png") << "the page stores files itself";
}

// The path is post, record, form, record. Whatever fill or populate loses or changes on the way
// shows up as a difference between the two records.
TEST(BilanForm, RecordFillsTheEditFormAndReadsBackTheSame) {
  auto posted = posted_form({{"duree_minutes", {"30"}},
                             {"poids_naissance", {"3.2"}},
                             {"temps_ecran_heures", {"2.5"}},
                             {"date_bilan", {"2024-03-05"}},
                             {"ordonnance_date", {"2024-02-01"}},
                             {"sous_cycloplegique", {"y"}},
                             {"amenagements_scolaires", {"tiers_temps", "pap"}},
                             {"bv_difficultes", {"lecture"}},
                             {"vision_couleurs_og", {"protanopie"}},
                             {"comportement", {"Calme\nattentif"}},
                             {"dem_age", {"8"}}});
  ASSERT_TRUE(posted.validate()) << testing::PrintToString(posted.errors());
  Bilan first;
  // Set by hand because the post has no patient_id. The "12" read back below shows that populate
  // leaves it alone in that case.
  first.patient_id = 12;
  posted.populate(first);

  // The new form needs type 7 among its choices, or the stored type would be refused when it is
  // validated.
  BilanForm edit({{7, "Bilan orthoptique"}, {9, "Bilan basse vision"}});
  edit.fill(first);
  EXPECT_EQ(edit.value("patient_id"), "12");
  EXPECT_EQ(edit.value("type_bilan"), "7");
  // 3.2 has no exact binary form, so this also checks that the number is written back in its short
  // spelling.
  EXPECT_EQ(edit.value("poids_naissance"), "3.2");
  EXPECT_EQ(edit.value("ordonnance_date"), "2024-02-01");
  // The column holds "tiers_temps,pap". fill splits it again and keeps the order.
  EXPECT_EQ(edit.codes("amenagements_scolaires"), (std::vector<std::string>{"tiers_temps", "pap"}));
  EXPECT_TRUE(edit.checked("sous_cycloplegique"));
  // No post is processed here: the values taken from the record must pass the same rules as posted
  // ones.
  ASSERT_TRUE(edit.validate()) << testing::PrintToString(edit.errors());

  Bilan second;
  // Set as in `first`, so the comparison below does not depend on populate writing it.
  second.patient_id = 12;
  edit.populate(second);
  // Comparing all mapped columns also catches a change in one this test does not name.
  EXPECT_EQ(Bilan::fields().to_dict(second), Bilan::fields().to_dict(first));
}

TEST(BilanForm, ContextEscapesHostileValues) {
  // The leading quote and bracket would close the value attribute and its tag if they were placed
  // in the markup unescaped.
  const std::string attack = R"("><script>alert(1)</script>)";
  auto form = posted_form({{"prescripteur", {attack}},
                           {"comportement", {"</textarea><script>alert(2)</script>"}},
                           {"patient_id", {R"(1" onfocus="alert(3))"}},
                           {"lieu", {"<b>cabinet</b>"}},
                           {"accouchement", {"cesarienne", "<i>x</i>"}},
                           {"vision_couleurs_od", {"normale"}},
                           {"poids_naissance", {"3.2"}}});
  // lieu and accouchement hold values outside their lists. The context is built all the same,
  // since a refused form has to be shown again.
  EXPECT_FALSE(form.validate());
  const auto ctx = form.context();
  // The sweep covers each field of the context, including those not posted, and looks at both the
  // input and its label.
  for (const auto& [name, field] : ctx.items()) {
    const auto html = field["input_html"].get<std::string>() + field["label_html"].get<std::string>();
    EXPECT_EQ(html.find("<script"), std::string::npos) << name;
    EXPECT_EQ(html.find("<b>"), std::string::npos) << name;
    EXPECT_EQ(html.find("<i>"), std::string::npos) << name;
  }
  EXPECT_EQ(ctx["prescripteur"]["input_html"],
            R"h(<input type="text" class="form-control" id="prescripteur" name="prescripteur" value="&#34;&gt;&lt;script&gt;alert(1)&lt;/script&gt;" maxlength="120">)h");
  // This text contains a parenthesis followed by a quote, which would end a plain raw string,
  // hence the extra h in the delimiter.
  EXPECT_EQ(ctx["patient_id"]["input_html"],
            R"h(<input type="hidden" id="patient_id" name="patient_id" value="1&#34; onfocus=&#34;alert(3)">)h");
  EXPECT_NE(ctx["comportement"]["input_html"].get<std::string>().find("&lt;/textarea&gt;&lt;script&gt;"), std::string::npos);
  // The refused values keep their errors and come back as posted, escaped, for correction.
  EXPECT_EQ(ctx["lieu"]["errors"], nlohmann::ordered_json::array({"Choix invalide."}));
  // Unlike input_html, `value` carries the codes exactly as posted. A page that places it in
  // markup itself has to escape it.
  EXPECT_EQ(ctx["accouchement"]["value"], nlohmann::ordered_json::array({"cesarienne", "<i>x</i>"}));

  // The posted choices are marked, the display hints given.
  const auto colours = ctx["vision_couleurs_od"]["input_html"].get<std::string>();
  EXPECT_NE(colours.find(R"h(<option value="normale" selected>Normale</option>)h"), std::string::npos);
  EXPECT_NE(colours.find(R"h(<option value="">--</option>)h"), std::string::npos);
  const auto birth = ctx["accouchement"]["input_html"].get<std::string>();
  // Box ids count from 0 in list order. voie_basse is number 0, so cesarienne is accouchement-1,
  // and the label points at the same id.
  EXPECT_NE(birth.find(R"h(<input type="checkbox" class="form-check-input" id="accouchement-1" name="accouchement" value="cesarienne" checked> <label for="accouchement-1" class="form-check-label">Césarienne</label>)h"),
            std::string::npos);
  // voie_basse was not posted, so its box must come without the checked mark.
  EXPECT_EQ(birth.find(R"(value="voie_basse" checked)"), std::string::npos);
  EXPECT_EQ(ctx["accouchement"]["kind"], "multi_checkbox");
  // min and max repeat the 0 to 10 range that validation enforces, while step and placeholder come
  // from the display hint checked next.
  EXPECT_EQ(ctx["poids_naissance"]["input_html"],
            R"h(<input type="number" class="form-control" id="poids_naissance" name="poids_naissance" value="3.2" min="0" max="10" step="0.1" placeholder="ex: 3.2">)h");
  EXPECT_EQ(ctx["poids_naissance"]["hint"], (nlohmann::ordered_json{{"placeholder", "ex: 3.2"}, {"step", "0.1"}}));
  // A hidden input is rendered even with no value, so the page's script or a later post has an
  // element to use.
  EXPECT_EQ(ctx["dem_age"]["input_html"], R"h(<input type="hidden" id="dem_age" name="dem_age" value="">)h");
  // accept narrows what the browser's file picker offers. It binds nobody, so the extension is
  // checked again when the form is validated.
  EXPECT_EQ(ctx["resultat_pvse"]["input_html"],
            R"h(<input type="file" class="form-control" id="resultat_pvse" name="resultat_pvse" accept=".jpg,.jpeg,.png,.pdf">)h");
  EXPECT_EQ(ctx["symptomes_visuels"]["hint"]["rows"], 3);
  EXPECT_EQ(ctx["ajouter_en_comptabilite"]["label_html"],
            R"h(<label for="ajouter_en_comptabilite" class="form-check-label">Ajouter en comptabilité</label>)h");
}

}  // namespace
