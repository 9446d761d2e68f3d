// The orthoptic dossier's document under a stand-in cipher: round trip, migration of rows without a
// duration, refusals that leave the stored text as it was, the catalogues' shape, and the ISO 8601 day
// reader the session rows are checked with.
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/models/model_error.hpp"
#include "app/models/reeducation.hpp"
#include "app/models/secure_field_cipher.hpp"
#include "app/utils/dates.hpp"
#include "app/utils/iso_date.hpp"

namespace qn::orthoptie_unit {
namespace {

using Json = nlohmann::ordered_json;
using models::DossierOrthoptie;

// Enciphers as "<key>:" + hexadecimal text; deciphers only under the same key. No key: nothing.
class StandInCipher final : public models::SecureFieldCipher {
 public:
  // Resetting it stands for a session without the practice's key: both directions then return
  // nothing. Another value makes text written under "k1" unreadable.
  std::optional<std::string> key = "k1";
  // The same input gives the same output, with no random part, which lets tests compare stored
  // texts directly. "A" (0x41) becomes "k1:41".
  std::optional<std::string> encrypt_field(std::string_view value, std::int64_t) const override {
    if (!key) return std::nullopt;
    static const char* hex = "0123456789abcdef";
    std::string out = *key + ":";
    // Unsigned, because accented UTF-8 bytes would be negative in a signed char and index before
    // the table.
    for (const unsigned char c : value) {
      out += hex[c >> 4];
      out += hex[c & 15];
    }
    return out;
  }
  std::optional<std::string> decrypt_field(std::string_view text, std::int64_t) const override {
    // The colon is part of the comparison, so a key that is merely the beginning of another one
    // does not match.
    if (!key || text.substr(0, key->size() + 1) != *key + ":") return std::nullopt;
    text.remove_prefix(key->size() + 1);
    // Each byte takes two digits, so an odd length means damaged text. It also lets the loop below
    // take full pairs.
    if (text.size() % 2) return std::nullopt;
    std::string out;
    for (std::size_t i = 0; i < text.size(); i += 2) {
      // Rebuilds one byte from its pair: "c3" gives 12 * 16 + 3 = 195. Any character outside the
      // lower-case digits refuses the whole text, which the altered-document test relies on.
      int v = 0;
      for (const char c : text.substr(i, 2)) {
        if (c >= '0' && c <= '9') v = v * 16 + (c - '0');
        else if (c >= 'a' && c <= 'f') v = v * 16 + (c - 'a' + 10);
        else return std::nullopt;
      }
      out += static_cast<char>(v);
    }
    return out;
  }
  std::optional<std::string> compute_blind_index(std::string_view, std::int64_t) const override { return std::nullopt; }
};

// The practice number matches the 1 that the tests pass when they call the cipher themselves.
DossierOrthoptie dossier_of(const std::string& protocole) {
  DossierOrthoptie d;
  d.cabinet_id = 1;
  d.type_protocole = protocole;
  return d;
}

TEST(DossierDocument, RoundTripKeepsKeysAndAccentsAndReadsSchemaTwo) {
  StandInCipher cipher;
  auto d = dossier_of("IDC");
  // The default document carries version 1, whereas one read back from storage carries the current
  // schema number, as checked further down.
  EXPECT_EQ(d.data(cipher), (Json{{"bilan", Json::object()}, {"objectifs", Json::array()},
                                  {"seances", Json::array()}, {"_schema_version", 1}}))
      << "nothing stored: the default document";
  // "extra" is a key the model has no use for here: it must survive the round trip instead of
  // being filtered out.
  const Json doc{{"bilan", {{"plaintes", "Maux de tête"}}},
                 {"seances", Json::array({Json{{"id", "s-1"}, {"duree", 25}}})},
                 {"extra", "gardé"}};
  d.set_data(cipher, &doc);
  // Non-ASCII characters are written as they are, not as \u escapes.
  EXPECT_NE(cipher.decrypt_field(*d.data_encrypted, 1)->find("Maux de tête"), std::string::npos);
  const Json back = d.data(cipher);
  EXPECT_EQ(back["bilan"]["plaintes"], "Maux de tête");
  EXPECT_EQ(back["extra"], "gardé");
  EXPECT_EQ(back["seances"][0]["duree"], 25);
  EXPECT_EQ(back["_schema_version"], DossierOrthoptie::kDocumentSchema);
  // A null document clears the column, which is not the same as storing an empty one.
  d.set_data(cipher, nullptr);
  EXPECT_FALSE(d.data_encrypted);
}

// The missing duration comes from the dossier's protocol: 20 for IDC, 30 for NV, and 20 for the
// unknown XX, which falls back to IDC. A duration already present, 45 here, is left alone.
TEST(DossierDocument, RowsWithoutDurationTakeTheProtocolsOnRead) {
  StandInCipher cipher;
  for (const auto& [protocole, expected] : {std::pair{"IDC", 20}, std::pair{"NV", 30}, std::pair{"XX", 20}}) {
    auto d = dossier_of("IDC");
    d.type_protocole = protocole;
    const Json stored{{"seances", Json::array({Json{{"id", "a"}}, Json{{"id", "b"}, {"duree", 45}}})}};
    // Written without a version stamp: the stored text carries none.
    d.data_encrypted = cipher.encrypt_field(stored.dump(), 1);
    // The migration happens in the returned copy only. The stored text keeps its old shape until
    // something writes the document.
    const auto back = d.data(cipher);
    EXPECT_EQ(back["seances"][0]["duree"], expected) << protocole;
    EXPECT_EQ(back["seances"][1]["duree"], 45) << protocole;
    EXPECT_EQ(back["_schema_version"], 2) << protocole;
    EXPECT_EQ(*d.data_encrypted, *cipher.encrypt_field(stored.dump(), 1)) << "a read never rewrites";
  }
}

// An unreadable document has to raise an error instead of being taken as empty: an update built on
// an empty default would overwrite the patient's data.
TEST(DossierDocument, UnreadableOrUnwritableDocumentIsLockedAndTheStoredTextStays) {
  StandInCipher writer;
  auto d = dossier_of("NV");
  const Json doc{{"bilan", {{"dem", "1.2"}}}};
  d.set_data(writer, &doc);
  const std::string stored = *d.data_encrypted;

  StandInCipher no_key;
  no_key.key.reset();
  StandInCipher other_key;
  other_key.key = "k2";
  // Two ways to fail: no key at all, and a key whose prefix doesn't match the stored text.
  for (const auto* cipher : {&no_key, &other_key}) {
    try {
      (void)d.data(*cipher);
      // Reached only if the read succeeds. Without it, a read that throws nothing would pass
      // unnoticed.
      ADD_FAILURE() << "read without the practice's key";
    } catch (const models::ModelError& e) {
      EXPECT_STREQ(e.what(), "Dossier verrouillé : reconnectez-vous.");
    }
  }
  EXPECT_THROW(d.set_data(no_key, &doc), models::ModelError);
  EXPECT_THROW(d.add_objectif(no_key, "Converger"), models::ModelError);
  EXPECT_EQ(*d.data_encrypted, stored) << "a failed write leaves the column as it was";

  // Three kinds of damage, each stopped at a later stage: a final "g" that is no hexadecimal digit
  // fails in the cipher, "[1,2]" deciphers and parses but is no object, and the cut-off "{\"a\":"
  // deciphers but does not parse.
  for (const std::string& altered : {stored.substr(0, stored.size() - 1) + "g", writer.encrypt_field("[1,2]", 1).value(),
                                    writer.encrypt_field("{\"a\":", 1).value()}) {
    d.data_encrypted = altered;
    EXPECT_THROW((void)d.data(writer), models::ModelError) << altered;
    // An update reads before it writes, so it must fail at the read and leave the altered text in
    // place.
    EXPECT_THROW(d.update_bilan(writer, Json{{"racc", "x"}}), models::ModelError);
    EXPECT_EQ(*d.data_encrypted, altered);
  }
}

// Each call reads the stored document, changes one part and writes it back, so the calls must
// build on one another.
TEST(DossierDocument, ObjectivesAndAssessmentMergeThroughTheDocument) {
  StandInCipher cipher;
  auto d = dossier_of("IDC");
  const auto a = d.add_objectif(cipher, "Converger");
  const auto b = d.add_objectif(cipher, "Lire");
  for (const auto& o : {a, b}) {
    const auto id = o["id"].get<std::string>();
    // Twelve characters are "obj-" and eight hexadecimal digits. The length is asserted first so
    // that the checks on the parts can rely on it.
    ASSERT_EQ(id.size(), 12u);
    EXPECT_EQ(id.substr(0, 4), "obj-");
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 4), std::string::npos) << id;
    EXPECT_EQ(o["statut"], "en_cours");
  }
  EXPECT_NE(a["id"], b["id"]);
  d.update_bilan(cipher, Json{{"av_od", "10/10"}, {"racc", "a"}});
  // The second update merges key by key: racc goes from a to b while av_od, which it doesn't name,
  // stays.
  d.update_bilan(cipher, Json{{"racc", "b"}});
  const auto doc = d.data(cipher);
  EXPECT_EQ(doc["objectifs"][0]["description"], "Converger");
  EXPECT_EQ(doc["objectifs"][1]["description"], "Lire");
  EXPECT_EQ(doc["bilan"], (Json{{"av_od", "10/10"}, {"racc", "b"}}));
}

// Numbers follow the order of adding, starting at 1. The duration is the protocol's unless one is
// passed: 30 for NV in the first row, 45 in the second.
TEST(DossierDocument, PlannedRowsAreNumberedWithTheProtocolsDuration) {
  StandInCipher cipher;
  auto d = dossier_of("NV");
  const auto first = d.add_seance(cipher, {"FVG", "LYNX"});
  const auto second = d.add_seance(cipher, {}, "fatigue", 45);
  EXPECT_EQ(first["numero"], 1);
  EXPECT_EQ(first["duree"], 30);
  EXPECT_EQ(first["statut"], "planifie");
  EXPECT_EQ(first["exercices"], Json::array({"FVG", "LYNX"}));
  // The day is taken from the UTC clock, so near midnight it can differ from the local date.
  EXPECT_EQ(first["date"], utils::iso_date(utils::day_of(sql::utc_now())));
  EXPECT_EQ(second["numero"], 2);
  EXPECT_EQ(second["duree"], 45);
  EXPECT_NE(first["id"], second["id"]);
  EXPECT_EQ(d.data(cipher)["seances"][1]["notes"], "fatigue");
}

TEST(DossierCatalogues, ProtocolsColumnsAndFieldsInOrder) {
  const auto& p = DossierOrthoptie::PROTOCOLS();
  EXPECT_EQ(p["NV"]["duree_seance"], 30);
  // Asserted, not just expected: the lines below index into these arrays, and reading past the end
  // of a const JSON array is undefined.
  ASSERT_EQ(p["NV"]["columns"].size(), 10u);
  ASSERT_EQ(p["IDC"]["columns"].size(), 4u);
  EXPECT_EQ(p["IDC"]["columns"][2]["label"], "Stéréo");
  EXPECT_EQ(p["IDC"]["columns"][3], (Json{{"key", "notes"}, {"label", "Notes"}, {"type", "text"}}));
  // The choices offered in the column must match the exercise reference list, so an edit to one
  // has to reach the other.
  EXPECT_EQ(p["NV"]["columns"][4]["options"], DossierOrthoptie::EXERCICES_REF()["EVA"]);
  EXPECT_EQ(DossierOrthoptie::EXERCICES_REF()["CONVERGENCE"][0], "D D' C C' D D'");
  EXPECT_EQ(DossierOrthoptie::BILAN_FIELDS()["IDC"].back(),
            (Json{{"key", "notes_bilan"}, {"label", "NOTES BILAN"}, {"placeholder", "Observations..."}, {"span", 3},
                  {"textarea", true}}));
  EXPECT_EQ(DossierOrthoptie::BILAN_FIELDS()["NV"].size(), 14u);
  auto unknown = dossier_of("IDC");
  unknown.type_protocole = "ZZ";
  // Addresses are compared: an unknown protocol gets the IDC entry of the shared catalogue itself,
  // by reference, not a copy.
  EXPECT_EQ(&unknown.get_protocole_config(), &p["IDC"]);
}

struct IsoCase {
  const char* text;
  const char* day;  // null: refused
};

class IsoDay : public ::testing::TestWithParam<IsoCase> {};

// The day read is written back as a calendar date, so different spellings of one day can share an
// expected value.
TEST_P(IsoDay, ReadsCalendarAndWeekDatesOnly) {
  const auto& c = GetParam();
  const auto got = utils::parse_iso8601_day(c.text);
  if (!c.day) {
    EXPECT_FALSE(got) << c.text;
  } else {
    // Stops here when nothing was read, since the next line dereferences the result.
    ASSERT_TRUE(got) << c.text;
    EXPECT_EQ(utils::iso_date(*got), c.day) << c.text;
  }
}

// Week dates may cross the year: 2020-W53-7 is 3 January 2021 and 2025-W01-1 is 30 December 2024.
// Week 10 of 2024 starts on Monday 4 March, so its day 2 is the 5th. 2023 has only 52 weeks, so
// its W53 is refused. 2024-065 is a valid ordinal form of the same 5 March, but ordinal dates,
// months without a day and texts with a time are refused.
INSTANTIATE_TEST_SUITE_P(
    Texts, IsoDay,
    ::testing::Values(IsoCase{"2024-03-05", "2024-03-05"}, IsoCase{"20240305", "2024-03-05"},
                      IsoCase{"2024-W10-2", "2024-03-05"}, IsoCase{"2024W102", "2024-03-05"},
                      IsoCase{"2020-W53-7", "2021-01-03"}, IsoCase{"2025-W01-1", "2024-12-30"},
                      IsoCase{"2024-02-29", "2024-02-29"}, IsoCase{"2023-02-29", nullptr},
                      IsoCase{"2024-02-30", nullptr}, IsoCase{"2024-03", nullptr}, IsoCase{"202403", nullptr},
                      IsoCase{"2024-065", nullptr}, IsoCase{"2024065", nullptr}, IsoCase{"2023-W53-1", nullptr},
                      IsoCase{"2024-W10-8", nullptr}, IsoCase{"2024-W00-1", nullptr}, IsoCase{"05/03/2024", nullptr},
                      IsoCase{"2024-13-01", nullptr}, IsoCase{"", nullptr}, IsoCase{"2024-03-05T10:00", nullptr},
                      IsoCase{"2024-3-5", nullptr}, IsoCase{"2024-0a-05", nullptr}));

}  // namespace
}  // namespace qn::orthoptie_unit
