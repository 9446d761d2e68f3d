// A newcomer's data on the booking page: each check refuses with the message of the first failing field,
// and the record made of data that pass takes the cases and trims of the self-completion form.
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/models/patient.hpp"
#include "app/public_booking/newcomer.hpp"
#include "app/utils/dates.hpp"

namespace {

using namespace qn::public_booking;
using Json = nlohmann::ordered_json;

// A fixed current day keeps the future and age checks independent of the real clock: 2026-06-16 is
// one day too late, and 1890-01-01 lies 136 years back.
const qn::sql::Timestamp kToday = *qn::utils::parse_day("2026-06-15");

// The base that the other tests alter. It must pass as it stands, so that a refusal can be put
// down to the one field a test has changed.
Json valid_newcomer() {
  return {{"nom", "martin"},          {"prenom", "léa-marie"},     {"date_naissance", "1990-04-02"},
          {"sexe", "F"},             {"telephone", "06 12 34 56 78"}, {"email", "lea@exemple.fr"},
          {"motif_consultation", "Fatigue visuelle"}};
}

// No value returned means the data are accepted; a refusal would carry its message.
TEST(NewcomerFields, ValidDataPass) {
  EXPECT_EQ(newcomer_refusal(valid_newcomer(), kToday), std::nullopt);
  Json no_sex = valid_newcomer();
  no_sex.erase("sexe");
  EXPECT_EQ(newcomer_refusal(no_sex, kToday), std::nullopt) << "the sex defaults to M";
}

// Each row spoils one field of otherwise valid data and expects the exact message for it.
TEST(NewcomerFields, FirstFailingFieldIsTold) {
  struct Case {
    const char* key;
    Json value;
    const char* message;
  };
  // The length rows sit just past their limits: 101, 21 and 201 characters, and an email of 116
  // plus the 5 of "@b.fr", so 121 against 120. The date 1990-02-30 is well formed but does not
  // exist, and gets the same message as a wrong format. The last row passes an explicit length of
  // 7, because a plain literal would stop at the null character and send only "MAR".
  const Case cases[] = {
      {"nom", "", "Le nom est obligatoire"},
      {"nom", "M", "Le nom doit contenir entre 2 et 100 caractères"},
      {"prenom", std::string(101, 'a'), "Le prénom doit contenir entre 2 et 100 caractères"},
      {"date_naissance", nullptr, "La date de naissance est obligatoire"},
      {"date_naissance", "1990-02-30", "Date invalide (format attendu : AAAA-MM-JJ)"},
      {"date_naissance", "02/04/1990", "Date invalide (format attendu : AAAA-MM-JJ)"},
      {"date_naissance", "2026-06-16", "La date de naissance ne peut pas être dans le futur"},
      {"date_naissance", "1890-01-01", "La date de naissance semble incorrecte (âge > 120 ans)"},
      {"sexe", "X", "Le sexe doit être M ou F"},
      {"telephone", "", "Le téléphone est obligatoire"},
      {"telephone", "06-12-ab-56", "Format de téléphone invalide"},
      {"telephone", std::string(21, '0'), "Le numéro de téléphone ne peut pas dépasser 20 caractères"},
      {"email", "", "L'email est obligatoire"},
      {"email", "lea.exemple.fr", "Format d'email invalide"},
      {"email", "lea\r\nBcc: x@y.fr", "Format d'email invalide"},
      {"email", std::string(116, 'a') + "@b.fr", "L'email ne peut pas dépasser 120 caractères"},
      {"code_postal", "7500", "Le code postal doit contenir 5 chiffres"},
      {"numero_secu", "3 90 04 75 123 456 78", "Format de numéro de sécurité sociale invalide"},
      {"motif_consultation", std::string(201, 'm'), "Le motif de consultation ne peut pas dépasser 200 caractères"},
      {"date_ordonnance", "2030-01-01", "La date de prescription ne peut pas être dans le futur"},
      {"telephone_urgence", "urgent", "Format de téléphone invalide"},
      {"nom", 42, "Format invalide pour le champ « nom »"},
      {"allergies", Json::array({"pollen"}), "Format invalide pour le champ « allergies »"},
      {"nom", std::string("MAR\0TIN", 7), "Ce champ contient des caractères invalides (texte UTF-8 attendu, sans caractère nul)."},
  };
  for (const auto& c : cases) {
    Json data = valid_newcomer();
    // Replaces the field if the base has it and adds it otherwise, as for code_postal or
    // allergies. Optional fields are thus checked once they are present.
    data[c.key] = c.value;
    // The "(passed)" text makes wrongly accepted data show up as a readable mismatch instead of an
    // empty optional.
    EXPECT_EQ(newcomer_refusal(data, kToday).value_or("(passed)"), c.message) << c.key << " = " << c.value.dump();
  }
  // A payload that is not an object is refused as a whole, with no field named.
  EXPECT_EQ(newcomer_refusal(Json::array(), kToday).value_or("(passed)"), "Données patient invalides");
}

// Input is given with stray spaces and mixed cases, and the record must come out normalised. The
// two numbers passed along are the practice id, then the id of the creator.
TEST(NewcomerFields, RecordTakesTheFormsCasesAndTrims) {
  Json data = valid_newcomer();
  data["nom"] = "  d'arc-martin ";
  // A capital is expected after the hyphen and after the apostrophe too, not just at the start of
  // each word.
  data["prenom"] = " jean-pierre o'neil ";
  // The accented letter must be raised as well, giving "SAINT-ÉTIENNE". In UTF-8 it takes two
  // bytes, so an ASCII-only upper-casing would leave it small.
  data["ville"] = " saint-étienne ";
  data["adresse"] = " 3 rue des Lilas ";
  // The inner spaces go too, leaving the fifteen digits "190047512345678".
  data["numero_secu"] = "1 90 04 75 123 456 78";
  // From here some posted keys differ from the record's members: traitements_actuels fills
  // traitements_en_cours, date_ordonnance fills date_prescription, and personne_urgence fills
  // contact_urgence_nom. Renaming either side means changing the mapping.
  data["traitements_actuels"] = "Collyre";
  data["date_ordonnance"] = "2026-05-01";
  data["personne_urgence"] = "Paul Martin";
  data["telephone_urgence"] = "0611223344";
  // An optional field posted empty is stored as no value, not as an empty string.
  data["code_postal"] = "";
  data["email"] = " lea@exemple.fr ";
  // The base has "F", so the key must be removed for the default "M" to show.
  data.erase("sexe");
  const auto p = newcomer_patient(data, 3, 9);
  EXPECT_EQ(p.cabinet_id, 3);
  EXPECT_EQ(p.created_by, 9);
  EXPECT_EQ(p.nom, "D'ARC-MARTIN");
  EXPECT_EQ(p.prenom, "Jean-Pierre O'Neil");
  EXPECT_EQ(p.ville, "SAINT-ÉTIENNE");
  EXPECT_EQ(p.adresse, "3 rue des Lilas");
  EXPECT_EQ(p.email, "lea@exemple.fr");
  EXPECT_EQ(p.code_postal, std::nullopt);
  EXPECT_EQ(p.sexe, "M");
  EXPECT_EQ(p.date_naissance, *qn::utils::parse_day("1990-04-02"));
  EXPECT_EQ(p.date_prescription, qn::utils::parse_day("2026-05-01"));
  EXPECT_EQ(p.numero_securite_sociale, "190047512345678");
  EXPECT_EQ(p.traitements_en_cours, "Collyre");
  EXPECT_EQ(p.contact_urgence_nom, "Paul Martin");
  EXPECT_EQ(p.contact_urgence_telephone, "0611223344");
  EXPECT_EQ(p.motif_consultation, "Fatigue visuelle");
  // Written in the clear, as the self-completion form writes them: no companion under a practice key.
  EXPECT_EQ(p.numero_ss_encrypted, std::nullopt);
  EXPECT_EQ(p.adresse_encrypted, std::nullopt);
  EXPECT_TRUE(p.search_text.has_value());
}

// What stays with the booking is a reduced copy. The medical fields are dropped, and so is a key
// the form does not know, while identity, contact and reason come through unchanged.
TEST(NewcomerFields, BookingRecordKeepsNoMedicalData) {
  Json data = valid_newcomer();
  data["numero_secu"] = "190047512345678";
  data["allergies"] = "Pollen";
  data["antecedents_familiaux"] = "Glaucome";
  data["traitements_actuels"] = "Collyre";
  data["inconnu"] = "ignoré";
  const auto kept = kept_patient_data(data);
  for (const char* gone : {"numero_secu", "allergies", "antecedents_familiaux", "traitements_actuels", "inconnu"})
    EXPECT_FALSE(kept.contains(gone)) << gone;
  for (const char* key : {"nom", "prenom", "telephone", "email", "motif_consultation"})
    EXPECT_EQ(kept[key], data[key]) << key;
}

// The reason falls back to "Consultation" when the key is absent, and also when it holds nothing
// but spaces.
TEST(NewcomerFields, MotifDefaultsToConsultation) {
  EXPECT_EQ(newcomer_motif(valid_newcomer()), "Fatigue visuelle");
  Json data = valid_newcomer();
  data.erase("motif_consultation");
  EXPECT_EQ(newcomer_motif(data), "Consultation");
  data["motif_consultation"] = "   ";
  EXPECT_EQ(newcomer_motif(data), "Consultation");
}

}  // namespace
