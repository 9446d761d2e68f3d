// The patient service on both databases: creation with its normalisation and audit row, the
// social-security number rules, the encrypted companions and blind index, deletion and archiving as
// units of work, and the lookup with practitioner sharing.
#include <atomic>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "app/models/encrypted_patient.hpp"
#include "app/models/patient.hpp"
#include "app/models/patient_file.hpp"
#include "app/models/patient_lookup_index.hpp"
#include "app/models/reeducation.hpp"
#include "app/models/sharing.hpp"
#include "app/services/data_sharing_service.hpp"
#include "app/services/keys/encryption_service_v2.hpp"
#include "app/services/keys/key_manager.hpp"
#include "app/services/keys/key_store.hpp"
#include "app/services/records/patient_lookup_names.hpp"
#include "app/services/records/patient_service.hpp"
#include "app/services/redis_service.hpp"
#include "framework/kv/local_store.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/model.hpp"
#include "framework/sql/statement_hook.hpp"
#include "tests/support/database_fixture.hpp"
#include "tests/support/patient_records.hpp"

namespace {

using namespace qn::services;
using qn::models::Patient;
using qn::schemas::PatientCreateDTO;
using qn::schemas::PatientUpdateDTO;
namespace ds = qn::services::data_sharing;

// Midnight UTC of the given date, the form in which these tests write dates without a time.
qn::sql::Timestamp day(int y, unsigned m, unsigned d) {
  return std::chrono::sys_days(std::chrono::year{y} / std::chrono::month{m} / std::chrono::day{d});
}

// Builds the service on in-memory stores with a fixed clock, and two practices: ua and ua2 work in
// practice a, ub in practice b. Tests call the service through the fixture's session and read rows
// back with reload or count. Practice b serves to show what must not cross from one practice to
// another.
class PatientServiceTest : public qn::test::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    cache = std::make_shared<RedisService>(std::make_shared<qn::kv::LocalStore>(true),
                                           std::make_shared<qn::kv::LocalStore>(true),
                                           std::make_shared<qn::kv::LocalStore>(false));
    keys = std::make_shared<KeyManager>(nullptr, std::make_shared<KeyStore>(std::make_shared<qn::kv::LocalStore>(false)),
                                        3600);
    // The cipher asks for the signed-in user through this callback at the time of use, so changing
    // signed_in is enough to change user or sign out; the service need not be built again.
    cipher = std::make_shared<EncryptionServiceV2>(*keys, [this] { return signed_in; }, "poivre-de-test",
                                                   std::string(40, 's'));
    // "Today" is always 15 June 2024: 16 June is a future birth date, and a patient born on 17 May
    // 1980 is 44.
    service = std::make_unique<PatientService>(cache, cipher, [] { return day(2024, 6, 15); });
    a = qn::test::make_cabinet(s(), "Cabinet A");
    b = qn::test::make_cabinet(s(), "Cabinet B");
    ua = qn::test::make_user(s(), a, "praticien_a", "Praticien");
    ua2 = qn::test::make_user(s(), a, "praticien_a2", "Praticien");
    ub = qn::test::make_user(s(), b, "praticien_b", "Praticien");
    // Committed so that the rows survive a rollback made by a refused operation and can be read
    // from other sessions.
    s().commit();
  }

  // The user signs in holding the key of its practice.
  void sign_in_with_key(std::int64_t user, std::int64_t cabinet) {
    // Thirty-two bytes all derived from the practice's id, so practices a and b hold different
    // keys. The user is signed in only once the key is stored.
    ASSERT_TRUE(keys->store_cabinet_key_in_session(user, cabinet, qn::crypto::Bytes(32, static_cast<std::uint8_t>(cabinet))));
    signed_in = user;
  }

  // The smallest set of fields that passes the creation checks; tests then blank or replace the
  // one they are about.
  PatientCreateDTO creation(const std::string& nom, const std::string& prenom, std::int64_t cabinet,
                            std::int64_t user) {
    PatientCreateDTO d;
    d.nom = nom;
    d.prenom = prenom;
    d.date_naissance = day(1980, 5, 17);
    d.sexe = "F";
    d.cabinet_id = cabinet;
    d.created_by = user;
    return d;
  }
  // Zero stands for practice a or user ua, because a default argument cannot name a member of the
  // fixture. A patient of practice b needs both b and ub, or the creator would belong to the other
  // practice.
  Patient create(const std::string& nom, const std::string& prenom = "Anne", std::int64_t cabinet = 0,
                 std::int64_t user = 0, std::optional<std::string> nir = {}) {
    auto d = creation(nom, prenom, cabinet ? cabinet : a, user ? user : ua);
    d.numero_securite_sociale = std::move(nir);
    return service->create(s(), d, {user ? user : ua}, cabinet ? cabinet : a);
  }
  // The statement must return a row, as a COUNT does: the result is dereferenced unchecked.
  std::int64_t count(const std::string& sql, const qn::sql::Params& params = {}) {
    return s().scalar(sql, params)->as_int();
  }
  std::int64_t audit_rows(const std::string& action) {
    return count("SELECT COUNT(*) FROM audit_logs WHERE action = :a", {{"a", action}});
  }
  // Reads the stored row, unlike the object a service call returned. The id must exist.
  Patient reload(std::int64_t id) { return *Patient::find(s(), id); }
  ds::Viewer viewer(std::int64_t user, std::int64_t cabinet) { return {user, cabinet, "Praticien"}; }

  std::shared_ptr<RedisService> cache;
  std::shared_ptr<KeyManager> keys;
  std::shared_ptr<EncryptionServiceV2> cipher;
  std::unique_ptr<PatientService> service;
  // Empty when nobody is signed in, and then the cipher has no key to use.
  std::optional<std::int64_t> signed_in;
  std::int64_t a = 0, b = 0, ua = 0, ua2 = 0, ub = 0;
};

// Creation: what is typed, what is stored.
struct Normalisation {
  // Becomes the end of the test's name, so it may hold only letters and digits.
  std::string name;
  // As typed in the form; the next four fields are the same values as the database must hold them.
  std::string nom, prenom, ville, email;
  std::string stored_nom, stored_prenom, stored_ville, stored_email;
};

class PatientCreation : public PatientServiceTest, public ::testing::WithParamInterface<Normalisation> {};

// Besides the names, covers everything a creation leaves behind: the row, one audit row and one
// notice to the creator.
TEST_P(PatientCreation, StoresTheNormalisedFormsWithOneAuditRowAndTheNotice) {
  const auto& row = GetParam();
  auto d = creation(row.nom, row.prenom, a, ua);
  d.ville = row.ville;
  d.email = row.email;
  // Blanks are cut at both ends only; the spaces between the digit pairs stay.
  d.telephone = "  06 12 34 56 78 ";
  d.mutuelle = "   ";
  const Patient p = service->create(s(), d, {ua, {"10.0.0.1", "test"}}, a);

  const Patient stored = reload(p.id);
  EXPECT_EQ(stored.nom, row.stored_nom);
  EXPECT_EQ(stored.prenom, row.stored_prenom);
  EXPECT_EQ(stored.ville, row.stored_ville);
  EXPECT_EQ(stored.email, row.stored_email);
  EXPECT_EQ(stored.telephone, "06 12 34 56 78");
  EXPECT_FALSE(stored.mutuelle);  // blank text stored empty
  EXPECT_TRUE(stored.is_active);
  EXPECT_EQ(stored.created_by, ua);
  EXPECT_FALSE(stored.telephone_encrypted);  // creation writes the plain columns only
  EXPECT_EQ(audit_rows("patient_create"), 1);
  // Needs no condition, as neither the fixture nor this test writes any other audit row.
  auto audit = s().query_one("SELECT resource_type, resource_id, details, ip_address FROM audit_logs");
  EXPECT_EQ(audit->get<std::string>("resource_type"), "patient");
  EXPECT_EQ(audit->get<std::int64_t>("resource_id"), p.id);
  EXPECT_EQ(audit->get<std::string>("details"), "Accès patient - action: create");
  EXPECT_EQ(audit->get<std::string>("ip_address"), "10.0.0.1");
  const auto notices = cache->get_user_notifications(a, ua);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0]["type"], "patient_created");
  // The notice is built from the stored forms: the first row gives "Patient Jean-Pierre DUPUIS
  // créé avec succès".
  EXPECT_EQ(notices[0]["message"], "Patient " + row.stored_prenom + " " + row.stored_nom + " créé avec succès");
}

// Last names go to capitals, accents and ligatures included. First names and towns take a capital
// after each blank, hyphen or apostrophe, so "île-d'yeu" becomes "Île-D'Yeu". E-mail addresses are
// trimmed and put in lower case beyond ASCII: "ÉCOLE" becomes "école".
INSTANTIATE_TEST_SUITE_P(
    Rows, PatientCreation,
    ::testing::Values(Normalisation{"HyphenAndBlanks", "  dupuis ", "jean-pierre", "saint-étienne",
                                    "Jean.Dupuis@Exemple.FR", "DUPUIS", "Jean-Pierre", "Saint-Étienne",
                                    "jean.dupuis@exemple.fr"},
                      Normalisation{"AccentedCapitals", "lefèvre", "ÉLOÏSE", "L'HAY-LES-ROSES", " ELOISE@ÉCOLE.FR ",
                                    "LEFÈVRE", "Éloïse", "L'Hay-Les-Roses", "eloise@école.fr"},
                      Normalisation{"ApostropheAndLigature", "d'œuvray", "marie ève", "île-d'yeu", "m@x.fr",
                                    "D'ŒUVRAY", "Marie Ève", "Île-D'Yeu", "m@x.fr"}),
    [](const auto& info) { return info.param.name; });

TEST_F(PatientServiceTest, CreationChecksAreReportedTogetherAndNothingIsWritten) {
  // The last name is a single blank and counts as missing.
  auto d = creation(" ", "Anne", a, ua);
  d.sexe = "X";
  // One day after the service's fixed date, the nearest date that must be refused.
  d.date_naissance = day(2024, 6, 16);
  try {
    service->create(s(), d, {ua}, a);
    FAIL();
  } catch (const PatientServiceError& e) {
    // The three faults come in one message, joined by commas in the order name, sex, birth date.
    EXPECT_STREQ(e.what(),
                 "Données invalides: Le nom est obligatoire, Le sexe doit être 'M' ou 'F', "
                 "La date de naissance ne peut pas être dans le futur");
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM patients"), 0);
  EXPECT_EQ(audit_rows("patient_create"), 0);
}

// Goes through the length check, the spelling in groups, then duplicates on creation and on
// update, against active and archived patients and across practices.
TEST_F(PatientServiceTest, SocialSecurityNumberRules) {
  // 14 digits.
  try {
    create("MARTIN", "Anne", a, ua, "18001751234567");
    FAIL();
  } catch (const PatientDuplicateError&) {
    // Caught ahead of the general error, so that a report of a duplicate cannot pass for the
    // length error.
    FAIL() << "not a duplicate";
  } catch (const PatientServiceError& e) {
    EXPECT_STREQ(e.what(), "Données invalides: Le numéro de sécurité sociale doit contenir 15 chiffres");
  }
  // Written in groups: accepted and kept as its 15 digits.
  const Patient first = create("MARTIN", "Anne", a, ua, "1 80 01 75 123 456 78");
  EXPECT_EQ(reload(first.id).numero_securite_sociale, "180017512345678");
  // The same number typed without spaces: the comparison is made on the digits that were kept.
  EXPECT_THROW(create("DURAND", "Luc", a, ua, "180017512345678"), PatientDuplicateError);

  // Held by an archived patient of the practice: the database's constraint reports it as a duplicate.
  service->archive(s(), first.id, a, {ua});
  try {
    create("DURAND", "Luc", a, ua, "180017512345678");
    FAIL();
  } catch (const PatientDuplicateError& e) {
    EXPECT_STREQ(e.what(), "Un patient avec ce numéro de sécurité sociale existe déjà");
  }
  // The refused insertion leaves no row, and the session can still be queried afterwards.
  EXPECT_EQ(count("SELECT COUNT(*) FROM patients WHERE nom = 'DURAND'"), 0);
  // Only the creation of MARTIN was recorded; none of the refused ones left an audit row.
  EXPECT_EQ(audit_rows("patient_create"), 1);

  // Another practice may hold the same number.
  EXPECT_NO_THROW(create("DURAND", "Luc", b, ub, "180017512345678"));

  // An update to a number another patient holds, active or archived.
  const Patient other = create("PETIT", "Zoé", a, ua, "280017512345678");
  const Patient third = create("ROUX", "Léa", a, ua);
  PatientUpdateDTO change;
  change.numero_securite_sociale = "280017512345678";
  try {
    service->update(s(), third.id, change, a, {ua});
    FAIL();
  } catch (const PatientDuplicateError& e) {
    // The update says "Un autre patient" where the creation says "Un patient".
    EXPECT_STREQ(e.what(), "Un autre patient avec ce numéro de sécurité sociale existe déjà");
  }
  change.numero_securite_sociale = "180017512345678";  // the archived patient's
  EXPECT_THROW(service->update(s(), third.id, change, a, {ua}), PatientDuplicateError);
  // Neither refused update left its number on the row.
  EXPECT_FALSE(reload(third.id).numero_securite_sociale);
  // Keeping one's own number is no duplicate.
  change.numero_securite_sociale = "280017512345678";
  // The patient being changed is left out of the search for other holders.
  EXPECT_NO_THROW(service->update(s(), other.id, change, a, {ua}));
}

// Gives the same number to a patient in each practice and compares the results. The companions are
// written on the objects in memory; this test does not save them.
TEST_F(PatientServiceTest, BlindIndexDiffersBetweenPracticesAndCompanionsDecipher) {
  Patient pa = create("MARTIN", "Anne", a, ua);
  Patient pb = create("MARTIN", "Anne", b, ub);
  const std::string nir = "180017512345678";

  sign_in_with_key(ua, a);
  // Fills three columns at once: the plain number, its cipher text and the blind index. The
  // address has only the first two.
  qn::models::set_secure(pa, qn::models::SecureField::numero_securite_sociale, nir, *cipher);
  qn::models::set_secure(pa, qn::models::SecureField::adresse, std::string("3 rue des Lilas"), *cipher);
  EXPECT_EQ(qn::models::get_secure(pa, qn::models::SecureField::numero_securite_sociale, *cipher), nir);
  EXPECT_EQ(cipher->decrypt_field(*pa.adresse_encrypted, a), "3 rue des Lilas");
  EXPECT_EQ(pa.adresse, "3 rue des Lilas");
  // Also takes practice a's key out of use, which the reading of pa further down relies on.
  sign_in_with_key(ub, b);
  qn::models::set_secure(pb, qn::models::SecureField::numero_securite_sociale, nir, *cipher);

  ASSERT_TRUE(pa.numero_ss_hash && pb.numero_ss_hash);
  // Sixty-four lower-case hexadecimal digits, that is 256 bits.
  EXPECT_EQ(pa.numero_ss_hash->size(), 64u);
  EXPECT_EQ(pa.numero_ss_hash->find_first_not_of("0123456789abcdef"), std::string::npos);
  // The same number gives a different index in each practice, so the indexes cannot be used to
  // match patients between them.
  EXPECT_NE(*pa.numero_ss_hash, *pb.numero_ss_hash);
  EXPECT_EQ(pa.numero_ss_encrypted->find(nir), std::string::npos);
  EXPECT_EQ(pa.numero_securite_sociale, nir);
  // Without the key of the practice: the stored cipher text, never a clear value written.
  EXPECT_EQ(qn::models::get_secure(pa, qn::models::SecureField::numero_securite_sociale, *cipher),
            pa.numero_ss_encrypted);

  // Emptying clears the companion and the index.
  qn::models::set_secure(pb, qn::models::SecureField::numero_securite_sociale, std::string(), *cipher);
  // The companion and the index become null, whereas the plain column keeps the empty text it was
  // given.
  EXPECT_FALSE(pb.numero_ss_encrypted);
  EXPECT_FALSE(pb.numero_ss_hash);
  EXPECT_EQ(pb.numero_securite_sociale, "");
}

// Tries without a key first the setter alone, then the service's update, and ends with the same
// update made with the key.
TEST_F(PatientServiceTest, WithoutTheKeyACompanionIsNeverWrittenAndNothingChanges) {
  Patient p = create("MARTIN", "Anne", a, ua);
  // Without any key: refused, the three columns as they were.
  signed_in.reset();
  try {
    qn::models::set_secure(p, qn::models::SecureField::numero_securite_sociale, std::string("180017512345678"),
                           *cipher);
    FAIL();
  } catch (const qn::models::KeyUnavailableError& e) {
    EXPECT_STREQ(e.what(), "Clé de chiffrement indisponible. Reconnectez-vous.");
  }
  // The missing key is noticed before any column is assigned, so the object is not left half
  // changed.
  EXPECT_FALSE(p.numero_securite_sociale);
  EXPECT_FALSE(p.numero_ss_encrypted);
  EXPECT_FALSE(p.numero_ss_hash);

  // A phone whose companion holds a value: the service's update is refused and writes nothing.
  sign_in_with_key(ua, a);
  // Creation fills the plain columns only, so the companion is made here and the row written
  // directly.
  assign_patient_field(p, "telephone", std::string("0600000000"), cipher.get(), true);
  s().update("patients", p.id, Patient::fields().update_params(p));
  s().commit();
  // Kept as stored, to show below that the refused update did not even encipher the same phone
  // again.
  const auto companion = reload(p.id).telephone_encrypted;
  ASSERT_TRUE(companion);
  EXPECT_EQ(cipher->decrypt_field(*companion, a), "0600000000");

  PatientUpdateDTO change;
  change.telephone = "0611111111";
  // The last name needs no key, but it travels with a phone that does: the whole update must be
  // refused, not just the phone.
  change.nom = "durand";
  signed_in.reset();
  try {
    service->update(s(), p.id, change, a, {ua});
    FAIL();
  } catch (const PatientServiceError& e) {
    EXPECT_STREQ(e.what(), "Clé de chiffrement indisponible. Reconnectez-vous.");
  }
  const Patient after = reload(p.id);
  EXPECT_EQ(after.telephone, "0600000000");
  EXPECT_EQ(after.telephone_encrypted, companion);
  EXPECT_EQ(after.nom, "MARTIN");
  EXPECT_EQ(audit_rows("patient_update"), 0);

  // With the key the companion follows the plain column.
  sign_in_with_key(ua, a);
  // The very same change goes through once the key is back, so only the key was in the way.
  service->update(s(), p.id, change, a, {ua});
  const Patient changed = reload(p.id);
  EXPECT_EQ(changed.telephone, "0611111111");
  EXPECT_EQ(cipher->decrypt_field(*changed.telephone_encrypted, a), "0611111111");
  // Typed "durand": updates put last names in capitals as creation does.
  EXPECT_EQ(changed.nom, "DURAND");
  EXPECT_EQ(audit_rows("patient_update"), 1);
}

// Tells apart a field that is absent, which is left alone, and one that is present but empty,
// which clears the column.
TEST_F(PatientServiceTest, UpdateWritesOnlyWhatIsPresent) {
  Patient p = create("MARTIN", "Anne", a, ua);
  PatientUpdateDTO first;
  first.telephone = "0612345678";
  first.date_prescription = std::optional(day(2024, 5, 2));
  service->update(s(), p.id, first, a, {ua});
  // The public booking's lookups compare the phone's digits, which follow the phone.
  EXPECT_EQ(reload(p.id).telephone_digits, "0612345678");

  const auto before = reload(p.id).updated_at;
  service->update(s(), p.id, PatientUpdateDTO{}, a, {ua});  // nothing present: nothing written
  // An update with nothing in it leaves the timestamp alone, and the audit count stays at the one
  // row of the first update.
  EXPECT_EQ(reload(p.id).updated_at, before);
  EXPECT_EQ(audit_rows("patient_update"), 1);

  PatientUpdateDTO clear;
  // Empty text is a present value: the phone becomes null, and its digits with it.
  clear.telephone = "";
  service->update(s(), p.id, clear, a, {ua});
  const Patient after = reload(p.id);
  EXPECT_FALSE(after.telephone);
  EXPECT_FALSE(after.telephone_digits);
  // Not named in the second update, so the date set by the first one is still there.
  EXPECT_EQ(after.date_prescription, day(2024, 5, 2));

  EXPECT_THROW(service->update(s(), 999999, clear, a, {ua}), PatientNotFoundError);
  // A patient of another practice is reported like an id that does not exist.
  EXPECT_THROW(service->update(s(), p.id, clear, b, {ub}), PatientNotFoundError);
}

// Three outcomes: the patient, nothing for an unknown id, and an exception when the patient exists
// in another practice.
TEST_F(PatientServiceTest, GetByIdOfAnotherPracticeIsRefused) {
  const Patient p = create("MARTIN");
  EXPECT_TRUE(service->get_by_id(s(), p.id, a));
  EXPECT_FALSE(service->get_by_id(s(), p.id + 1000, a));
  try {
    service->get_by_id(s(), p.id, b);
    FAIL();
  } catch (const PatientPermissionError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Le patient " + std::to_string(p.id) + " n'appartient pas au cabinet " + std::to_string(b));
  }
}

// The deletion covers several tables, so a refusal in one of them must bring back whatever was
// already removed from the others.
TEST_F(PatientServiceTest, DeletionRefusedByABillingSessionLeavesEverything) {
  const Patient p = create("MARTIN");
  const auto bilan = qn::test::make_bilan(s(), a, p.id, ua);
  // No billing session refers to this second assessment, so it could be deleted by itself; finding
  // two below shows that the deletion was undone as a whole.
  qn::test::make_bilan(s(), a, p.id, ua);
  const auto seance = qn::test::make_seance_reeducation(s(), a, p.id, ua);
  // The row that blocks the deletion.
  qn::test::make_billing_session(s(), a, p.id, ua, bilan, seance);
  s().commit();

  try {
    service->delete_patient(s(), p.id, a, {ua});
    FAIL();
  } catch (const PatientServiceError& e) {
    EXPECT_NE(std::string(e.what()).find("ne peut pas être supprimé"), std::string::npos);
    // "FOREIGN" and "violates" are words of the SQLite and PostgreSQL constraint errors; neither
    // may reach the user.
    EXPECT_EQ(std::string(e.what()).find("FOREIGN"), std::string::npos);
    EXPECT_EQ(std::string(e.what()).find("violates"), std::string::npos);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM patients WHERE id = :id", {{"id", p.id}}), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM bilans WHERE patient_id = :id", {{"id", p.id}}), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM seances_reeducation WHERE patient_id = :id", {{"id", p.id}}), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM seances WHERE patient_id = :id", {{"id", p.id}}), 1);
  EXPECT_EQ(audit_rows("patient_delete"), 0);
  EXPECT_EQ(cache->get_user_notifications(a, ua).size(), 1u);  // the creation's only
}

TEST_F(PatientServiceTest, DeletionRemovesAssessmentsAndSessionsAndKeepsTasksAndMails) {
  const Patient p = create("MARTIN", "Anne");
  qn::test::make_bilan(s(), a, p.id, ua);
  qn::test::make_seance_reeducation(s(), a, p.id, ua);
  const auto task = qn::test::make_task(s(), a, p.id, ua);
  const auto mail = qn::test::make_email_log(s(), a, p.id, ua);
  s().commit();

  // Tried first from the other practice: the deletion that follows would fail if this call had
  // removed anything.
  EXPECT_THROW(service->delete_patient(s(), p.id, b, {ub}), PatientNotFoundError);
  EXPECT_TRUE(service->delete_patient(s(), p.id, a, {ua}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM patients"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM bilans"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM seances_reeducation"), 0);
  // The task outlives the patient with its link emptied, and so does the mail on the next line.
  EXPECT_EQ(count("SELECT COUNT(*) FROM taches WHERE id = :t AND patient_id IS NULL", {{"t", task}}), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM email_logs WHERE id = :m AND patient_id IS NULL", {{"m", mail}}), 1);
  EXPECT_EQ(audit_rows("patient_delete"), 1);
  const auto notices = cache->get_user_notifications(a, ua);
  ASSERT_EQ(notices.size(), 2u);
  // Newest notice first; the creation's is the second.
  EXPECT_EQ(notices[0]["type"], "patient_deleted");
  EXPECT_EQ(notices[0]["message"], "Patient Anne MARTIN supprimé définitivement");
}

// One assessment is hidden before the archiving. It must still be hidden after the restoration, so
// restoring cannot simply make every record visible.
TEST_F(PatientServiceTest, RestoringShowsOnlyWhatArchivingHid) {
  const Patient p = create("MARTIN");
  const auto shown = qn::test::make_bilan(s(), a, p.id, ua);
  const auto hidden = qn::test::make_bilan(s(), a, p.id, ua);
  const auto session = qn::test::make_seance_reeducation(s(), a, p.id, ua);
  // Set by a direct statement, outside the archiving, as if hidden for a reason of its own.
  s().execute("UPDATE bilans SET is_visible = :no WHERE id = :id", {{"no", false}, {"id", hidden}});
  s().commit();
  // Asks the database each time, so it sees the effect of the latest service call.
  const auto visible = [&](const std::string& table, std::int64_t id) {
    return s().scalar("SELECT is_visible FROM " + table + " WHERE id = :id", {{"id", id}})->as_bool();
  };

  EXPECT_FALSE(service->archive(s(), p.id, a, {ua}).is_active);
  EXPECT_FALSE(reload(p.id).is_active);
  EXPECT_FALSE(visible("bilans", shown));
  EXPECT_FALSE(visible("seances_reeducation", session));
  // A second archiving is refused; the counts at the end show that it wrote no audit row either.
  try {
    service->archive(s(), p.id, a, {ua});
    FAIL();
  } catch (const PatientServiceError& e) {
    EXPECT_STREQ(e.what(), "Ce patient est déjà archivé");
  }

  EXPECT_TRUE(service->restore(s(), p.id, a, {ua}).is_active);
  EXPECT_TRUE(reload(p.id).is_active);
  EXPECT_TRUE(visible("bilans", shown));
  EXPECT_TRUE(visible("seances_reeducation", session));
  EXPECT_FALSE(visible("bilans", hidden));
  try {
    service->restore(s(), p.id, a, {ua});
    FAIL();
  } catch (const PatientServiceError& e) {
    EXPECT_STREQ(e.what(), "Ce patient n'est pas archivé");
  }
  EXPECT_EQ(audit_rows("patient_archive"), 1);
  EXPECT_EQ(audit_rows("patient_restore"), 1);
}

TEST_F(PatientServiceTest, RehabilitationStatisticsCountTheVisibleSessions) {
  const Patient p = create("MARTIN");
  // Inserts sessions directly, which allows the empty type, the empty axis and the missing
  // duration that the statistics must cope with.
  const auto session = [&](qn::sql::Timestamp date, std::string type, std::string axe, std::optional<int> duree,
                           bool visible, std::optional<std::string> objectif = {}) {
    qn::models::SeanceReeducation r;
    r.cabinet_id = a;
    r.patient_id = p.id;
    r.created_by = ua;
    r.date_seance = date;
    r.type_reeducation = std::move(type);
    r.axe_travaille = std::move(axe);
    r.duree = duree;
    r.is_visible = visible;
    r.prochain_objectif = std::move(objectif);
    qn::models::SeanceReeducation::create(s(), r);
  };
  // A patient without sessions gives zero rather than an error.
  EXPECT_EQ(p.get_stats_reeducation(s())["nb_total"], 0);
  EXPECT_TRUE(p.get_stats_reeducation(s())["derniere_seance"].is_null());
  session(day(2024, 3, 1), "vision_binoculaire", "convergence", 30, true);
  session(day(2024, 3, 8), "vision_binoculaire", "convergence", 45, true, "Fusion");
  session(day(2024, 3, 15), "", "", std::nullopt, true);
  session(day(2024, 4, 1), "basse_vision", "exploration", 60, false);  // hidden: not counted
  s().commit();

  const auto stats = p.get_stats_reeducation(s());
  EXPECT_EQ(stats["nb_total"], 3);
  // 30 + 45, the session without a duration adding nothing and the hidden 60 minutes left out.
  EXPECT_EQ(stats["duree_totale"], 75);
  // The empty type is counted under "Non défini", while the session without an axis adds no entry
  // to the axes below.
  EXPECT_EQ(stats["par_type"], (nlohmann::ordered_json{{"Non défini", 1}, {"vision_binoculaire", 2}}));
  EXPECT_EQ(stats["axes_travailles"], (nlohmann::ordered_json{{"vision_binoculaire - convergence", 2}}));
  // The latest visible session; the hidden one of 1 April is later but ignored.
  EXPECT_EQ(stats["derniere_seance"]["date_seance"], "2024-03-15T00:00:00");
  // The objective is read from the latest visible session, which has none; "Fusion", set a week
  // earlier, is not brought forward.
  EXPECT_TRUE(stats["prochain_objectif"].is_null());
}

// The three patients look alike on purpose: ua2's own patient and practice b's LEFEVRE must stay
// out of ua's results whatever is typed.
TEST_F(PatientServiceTest, LookupFoldsAccentsAndCaseAndAppliesSharing) {
  create("LEFÈVRE", "Éloïse", a, ua);
  create("DURAND", "Luc", a, ua2);
  create("LEFEVRE", "Paul", b, ub);
  const auto names = [](const std::vector<nlohmann::ordered_json>& rows) {
    std::set<std::string> out;
    for (const auto& r : rows) out.insert(r["full_name"].get<std::string>());
    return out;
  };
  const auto v = viewer(ua, a);
  // Words match in either order, outer blanks are ignored and % stands for any run of characters,
  // so "l%v" finds "lefevre".
  for (const char* typed : {"eloise", "ELOÏSE", "lefevre", "Lefèvre éloïse", "eloise lef", "  ÉLOÏSE  ", "l%v"})
    EXPECT_EQ(names(service->search(s(), v, a, typed)), std::set<std::string>{"Éloïse LEFÈVRE"}) << typed;
  EXPECT_TRUE(service->search(s(), v, a, "paul").empty());  // another practice's
  // A backslash is only itself, even at the end of the text.
  EXPECT_TRUE(service->search(s(), v, a, "lefevre\\").empty());
  EXPECT_EQ(service->list(s(), v, a, "\\").total, 0);

  // A colleague without a grant sees only the patients he created, in lists and lookups alike.
  const auto colleague = viewer(ua2, a);
  EXPECT_EQ(names(service->search(s(), colleague, a, "u")), std::set<std::string>{"Luc DURAND"});
  EXPECT_EQ(service->list(s(), colleague, a).total, 1);
  qn::models::PractitionerSharingGrant g;
  g.cabinet_id = a;
  g.grantor_id = ua;
  g.grantee_id = ua2;
  g.can_access_patients = true;
  g.created_at = g.updated_at = qn::sql::utc_now();
  s().insert(qn::models::PractitionerSharingGrant::kTable, qn::models::PractitionerSharingGrant::fields().insert_params(g));
  s().commit();
  // The earlier lookups may have left ua2's grants in the cache. The grant was inserted directly,
  // so the cached copy is dropped by hand.
  ds::invalidate_grants_cache(s(), cache.get(), ua2);
  EXPECT_EQ(service->list(s(), colleague, a).total, 2);
  EXPECT_EQ(names(service->search(s(), colleague, a, "eloise")), std::set<std::string>{"Éloïse LEFÈVRE"});

  // The lookup without a practice takes the viewer's; without either it finds nothing.
  qn::models::PatientSearch args;
  args.query = "lefevre";
  const auto scope = ds::patient_lookup_scope(s(), cache.get(), &v, std::nullopt);
  ASSERT_TRUE(scope);
  EXPECT_EQ(Patient::search(s(), {scope->condition, scope->params}, args).size(), 1u);
  // With neither a viewer nor a practice there is no scope at all, which callers must tell apart
  // from a scope that matches no row.
  EXPECT_FALSE(ds::patient_lookup_scope(s(), cache.get(), nullptr, std::nullopt));
}

// Five patients in pages of two: covers the order, the ends of the list and the filters.
TEST_F(PatientServiceTest, ListPagesCountsAndRowsWrittenWithoutTheFoldedText) {
  for (const char* nom : {"BERNARD", "ARNAUD", "DUBOIS", "CARON", "ÉTIENNE"}) create(nom);
  // A row written by older code, without the folded text, is still found.
  s().execute("UPDATE patients SET search_text = NULL WHERE nom = 'CARON'");
  s().commit();
  const auto v = viewer(ua, a);

  // Page 0 is served as the first page.
  auto first = service->list(s(), v, a, "", true, 0, 2);
  EXPECT_EQ(first.total, 5);
  ASSERT_EQ(first.items.size(), 2u);
  EXPECT_EQ(first.items[0].nom, "ARNAUD");
  EXPECT_EQ(first.items[1].nom, "BERNARD");
  EXPECT_EQ(first.items[0].age, 44);
  // Pages count from one: page 3 skips (3 - 1) * 2 = 4 rows and holds the fifth alone.
  auto last = service->list(s(), v, a, "", true, 3, 2);
  ASSERT_EQ(last.items.size(), 1u);
  EXPECT_EQ(last.items[0].nom, "ÉTIENNE");
  auto past = service->list(s(), v, a, "", true, 9, 2);
  EXPECT_TRUE(past.items.empty());
  // A page past the end is empty but still reports the full count.
  EXPECT_EQ(past.total, 5);

  EXPECT_EQ(service->list(s(), v, a, "caron").total, 1);
  EXPECT_EQ(service->list(s(), v, a, "etienne").total, 1);
  // Blank text is no filter, not a search for blanks.
  EXPECT_EQ(service->list(s(), v, a, "   ").total, 5);
  // The flag turned off asks for archived patients, and there are none.
  EXPECT_EQ(service->list(s(), v, a, "", false).total, 0);
  // Narrowed to the patients of ua2, while ua created all five.
  EXPECT_EQ(service->list(s(), v, a, "", true, 1, 20, {ua2}).total, 0);
}

// On PostgreSQL the lookup reads a trigram index, with a partial index for the rows written without the
// folded text; where the extension is refused the step says so and the lookup finds the same rows.
TEST_F(PatientServiceTest, LookupFindsTheSameRowsThroughTheTrigramIndexOrWithoutIt) {
  // All have the first name Anne, which the term "caron anne" uses.
  for (const char* nom : {"MARTIN", "DUMARCHÉ", "BERNARD", "CARON", "LAMARRE"}) create(nom);
  create("DUPONT", "Marie");
  s().execute("UPDATE patients SET search_text = NULL WHERE nom IN ('CARON', 'LAMARRE')");  // older code's rows
  s().commit();
  const auto v = viewer(ua, a);
  using Names = std::set<std::string>;
  // "mar" also finds DUPONT, through the first name Marie. The underscore of "m_r" stands for any
  // single character, and "ar" has two letters where a trigram needs three.
  const std::vector<std::pair<std::string, Names>> cases = {
      {"mar", {"DUMARCHÉ", "DUPONT", "LAMARRE", "MARTIN"}},
      {"rre", {"LAMARRE"}},  // only in a row without the folded text
      {"dumarche", {"DUMARCHÉ"}},
      {"caron anne", {"CARON"}},
      {"ar", {"MARTIN", "DUMARCHÉ", "BERNARD", "CARON", "LAMARRE", "DUPONT"}},  // too short for a trigram
      {"m_r", {"DUMARCHÉ", "DUPONT", "LAMARRE", "MARTIN"}},
      {"zzz", {}},
  };
  // Run again in each state of the index with the same expectations: the index may change how rows
  // are found but not which ones.
  const auto check = [&](const std::string& how) {
    for (const auto& [typed, expected] : cases) {
      Names got;
      for (const auto& r : service->search(s(), v, a, typed)) got.insert(r["nom"].get<std::string>());
      EXPECT_EQ(got, expected) << how << ": " << typed;
    }
  };
  // pg_indexes exists on PostgreSQL only, so this is called only after the SQLite branch has
  // returned.
  const auto has_index = [&] {
    return s().scalar("SELECT 1 FROM pg_indexes WHERE indexname = 'idx_patient_search_trgm'").has_value();
  };
  if (!s().is_postgresql()) {
    // On SQLite the step reports that it made no index instead of failing.
    EXPECT_FALSE(qn::models::install_patient_lookup_indexes(s()));
    check("SQLite");
    return;
  }
  ASSERT_TRUE(has_index());  // made by the schema step
  // What the two indexes are made of (that the planner picks them on the year practice's data is shown
  // by bench/patient_lookup_bench.sh; on a table of a few rows it rightly reads the whole table).
  const auto definition = [&](const char* name) {
    const auto v = s().scalar("SELECT indexdef FROM pg_indexes WHERE indexname = :n", {{"n", name}});
    return v ? v->as_string() : std::string();
  };
  EXPECT_NE(definition("idx_patient_search_trgm").find("gin (search_text gin_trgm_ops)"), std::string::npos);
  EXPECT_NE(definition("idx_patient_cabinet_unfolded").find("(cabinet_id) WHERE (search_text IS NULL)"),
            std::string::npos);
  check("with the trigram index");

  // A role that may not create the extension in this database.
  s().execute("DROP EXTENSION pg_trgm CASCADE");
  // Roles belong to the whole server and not to one database, so an earlier run may have left this
  // one; two runs creating it at the same moment give the unique violation. Both cases are
  // ignored.
  s().execute("DO $$ BEGIN CREATE ROLE qn_lookup_no_extension NOLOGIN; "
              "EXCEPTION WHEN duplicate_object OR unique_violation THEN NULL; END $$");
  s().execute("SET ROLE qn_lookup_no_extension");
  // Makes the dropped extension and the change of role final, so that a rollback inside the
  // refused installation cannot undo them.
  s().commit();
  // The refusal is returned as false, not thrown, so a start can go on without the index.
  EXPECT_FALSE(qn::models::install_patient_lookup_indexes(s()));
  // Gives the session back its own rights, which the checks and the installation below need.
  s().execute("RESET ROLE");
  s().commit();
  EXPECT_FALSE(s().in_transaction());
  EXPECT_FALSE(has_index());
  check("without the extension");

  // A later start with enough rights repairs the missing index.
  EXPECT_TRUE(qn::models::install_patient_lookup_indexes(s()));
  EXPECT_TRUE(has_index());
  EXPECT_TRUE(qn::models::install_patient_lookup_indexes(s()));  // a second start finds them
  check("after a later start made the index");
}

// The autocompletion reads the practice's names kept in memory and checks its candidates with the full
// lookup: the plain lookup's rows in its order, for a viewer whose rows lie past many hidden ones and many
// candidates that do not match (several batches), wildcards, rows without the folded text and other
// practices; every write shows at once,
// whether through the service or any statement, and an uncommitted write is never kept.
TEST_F(PatientServiceTest, KeptNamesAnswerThePlainLookupsRowsAndFollowEveryWrite) {
  // Inserts through the model rather than the service, so none of the service's own steps for a
  // creation take place.
  const auto add = [&](std::int64_t cabinet, std::int64_t user, const std::string& nom, const std::string& prenom) {
    Patient p;
    p.cabinet_id = cabinet;
    p.created_by = user;
    p.nom = nom;
    p.prenom = prenom;
    p.date_naissance = day(1980, 5, 17);
    p.sexe = "F";
    return Patient::create(s(), p).id;
  };
  // ua's forty come first in name order and are hidden from ua2, who was granted nothing; ua2's forty
  // older rows without the folded text are candidates of every term, so ua2's lookups take several batches.
  for (int i = 0; i < 40; ++i) add(a, ua, "MARA", "Anne" + std::to_string(100 + i));
  // Numbered from 100 to 139, like ua's forty, so that every name has the same length and "anne13"
  // picks exactly ten.
  for (int i = 0; i < 40; ++i) add(a, ua2, "ABEL", "Jean" + std::to_string(100 + i));
  add(a, ua2, "MARC", "Paul");
  add(a, ua2, "MARTY", "Zoe");
  add(a, ua2, "DUMAS", "Marie");
  add(a, ua2, "ZAMAR", "Luc");
  add(a, ua2, "LAMARRE", "Rose");
  // In the other practice, so the term "marin" must find nothing.
  add(b, ub, "MARIN", "Anne");
  s().execute("UPDATE patients SET search_text = NULL WHERE nom IN ('LAMARRE', 'ABEL')");  // older rows
  s().commit();

  // The reference: the model's own search under the viewer's sharing scope, without the kept
  // names.
  const auto plain = [&](std::int64_t user, const std::string& term, int limit) {
    const auto v = viewer(user, a);
    const auto scope = ds::patient_lookup_scope(s(), cache.get(), &v, a);
    qn::models::PatientSearch args;
    args.query = term;
    args.cabinet_id = a;
    args.limit = limit;
    std::vector<std::string> out;
    for (const auto& p : Patient::search(s(), {scope->condition, scope->params}, args)) out.push_back(p.nom + " " + p.prenom);
    return out;
  };
  // The same question put to the service, written in the same form so that both order and content
  // can be compared.
  const auto served = [&](std::int64_t user, const std::string& term, int limit) {
    std::vector<std::string> out;
    for (const auto& r : service->search(s(), viewer(user, a), a, term, limit))
      out.push_back(r["nom"].get<std::string>() + " " + r["prenom"].get<std::string>());
    return out;
  };
  using Names = std::vector<std::string>;
  struct Case {
    std::int64_t user;
    std::string term;
    int limit;
    Names expected;  // checked for ua2; ua's rows are compared with the plain lookup only
  };
  // The limit of 2 must cut the ordered list after the viewer's own rows have been selected; ua's
  // forty hidden rows may not use it up.
  const std::vector<Case> cases = {
      {ua2, "mar", 10, {"DUMAS Marie", "LAMARRE Rose", "MARC Paul", "MARTY Zoe", "ZAMAR Luc"}},
      {ua2, "mar", 2, {"DUMAS Marie", "LAMARRE Rose"}},
      {ua2, "m_r", 10, {"DUMAS Marie", "LAMARRE Rose", "MARC Paul", "MARTY Zoe", "ZAMAR Luc"}},
      {ua2, "ma%y", 10, {"MARTY Zoe"}},
      {ua2, "rre", 10, {"LAMARRE Rose"}},
      {ua2, "zzz", 10, {}},
      {ua2, "marin", 10, {}},
      {ua, "mar", 10, {}},
      {ua, "anne13", 50, {}},
  };
  const auto check = [&](const std::string& when) {
    for (const auto& c : cases) {
      const auto got = served(c.user, c.term, c.limit);
      EXPECT_EQ(got, plain(c.user, c.term, c.limit)) << when << ": " << c.term;
      if (c.user == ua2) {
        EXPECT_EQ(got, c.expected) << when << ": " << c.term;
      }
    }
  };
  // The first pass makes the service read the names, the second finds them already kept; both must
  // agree with the plain lookup.
  check("first reading");
  check("from the kept names");
  // Anne130 to Anne139.
  EXPECT_EQ(served(ua, "anne13", 50).size(), 10u);

  // A statement of any code writing patients, then the service's own writes.
  s().execute("UPDATE patients SET nom = 'AMAR', search_text = 'amar luc\nluc amar\n' WHERE nom = 'ZAMAR'");
  s().commit();
  // The renamed patient moves from the last place to the first, so with a limit of three MARC
  // drops out.
  EXPECT_EQ(served(ua2, "mar", 3), (Names{"AMAR Luc", "DUMAS Marie", "LAMARRE Rose"}));
  const auto marty = s().scalar("SELECT id FROM patients WHERE nom = 'MARTY'")->as_int();
  service->archive(s(), marty, a, {ua2});
  create("MARCEAU", "Lina", a, ua2);
  // MARTY is archived and gone, and MARCEAU takes its place right after MARC.
  EXPECT_EQ(served(ua2, "mar", 10), (Names{"AMAR Luc", "DUMAS Marie", "LAMARRE Rose", "MARC Paul", "MARCEAU Lina"}));

  // Seen by its own session while uncommitted, and as it was once rolled back: what that session read
  // meanwhile was not kept.
  s().execute("UPDATE patients SET search_text = 'autre' WHERE nom = 'MARC'");
  // The folded text is what is searched: the row's first name is still Paul but can no longer be
  // found by it.
  EXPECT_EQ(served(ua2, "paul", 10), Names{});
  s().rollback();
  EXPECT_EQ(served(ua2, "paul", 10), (Names{"MARC Paul"}));
  // Matches no row. What counts is a commit after the rollback, which must not bring back the
  // names read during the abandoned change.
  s().execute("UPDATE patients SET nom = 'MARCO' WHERE nom = 'MARCO'");  // a later commit on this thread
  s().commit();
  EXPECT_EQ(served(ua2, "paul", 10), (Names{"MARC Paul"}));
}

// While one thread reads the practice's names, a lookup of another thread waits for that read and is
// answered from it (the batched check of its candidates), rather than running the plain lookup meanwhile.
std::atomic<bool> hold_names_read{false};
// Tells the test that the loader is inside its read, so the second lookup starts neither too early
// nor after it.
std::atomic<bool> names_read_held{false};
// Releases the loader if the second lookup answered without waiting; the test then fails on its
// checks instead of hanging.
std::atomic<bool> waiter_done{false};
// Set on the test's own thread only. The observer sees the statements of every thread, and this
// keeps the loader's out of the list.
thread_local std::vector<std::string>* lookup_statements = nullptr;

// Two lookups overlap under control: the loader is held in its read of the names until the second
// lookup is seen waiting. The statements recorded for the second one then tell which way it was
// answered.
TEST_F(PatientServiceTest, ALookupWaitsForTheNamesAnotherThreadReads) {
  namespace names = qn::services::patient_lookup_names;
  // Static, so a repeated run in the same process does not add a second observer. It therefore
  // captures nothing and works on the variables above, which outlive the test.
  static const int observer = qn::sql::add_statement_observer([](std::string_view sql, double) {
    if (lookup_statements) lookup_statements->emplace_back(sql);
    // Only the read of the practice's names is held, recognised by the start of its text; a change
    // to that statement must be made here too.
    if (!hold_names_read || !sql.starts_with("SELECT id, search_text, created_by FROM patients")) return;
    names_read_held = true;
    // Held until the other lookup waits for this read (or, when it does not wait, has answered).
    while (names::waiting_lookups() == 0 && !waiter_done) std::this_thread::yield();
  });
  (void)observer;
  for (const char* nom : {"MARTIN", "DUMAS", "MARCHAND", "PETIT"}) create(nom);
  s().commit();
  const std::vector<std::string> expected = {"DUMAS", "MARCHAND", "MARTIN"};
  const auto noms = [](const std::vector<nlohmann::ordered_json>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r["nom"].get<std::string>());
    return out;
  };

  // Raised after the creations, so that only the two lookups are concerned.
  hold_names_read = true;
  std::vector<nlohmann::ordered_json> loader_rows;
  std::thread loader([&] {
    // The loader has a session of its own; the fixture's is in use by the test's thread at the
    // same time.
    auto own = db->session();
    loader_rows = service->search(own, viewer(ua, a), a, "mar", 10);
  });
  while (!names_read_held) std::this_thread::yield();
  std::vector<std::string> statements;
  lookup_statements = &statements;
  // "ma" differs from the loader's "mar", so the answer cannot be the loader's result passed on:
  // only the names are shared.
  const auto rows = service->search(s(), viewer(ua, a), a, "ma", 10);
  lookup_statements = nullptr;
  // Must come before join, since the loader may still be waiting for it.
  waiter_done = true;
  loader.join();
  hold_names_read = false;

  EXPECT_EQ(noms(loader_rows), (std::vector<std::string>{"MARCHAND", "MARTIN"}));
  // DUMAS contains "ma" but not "mar", which is why this lookup has one row more than the
  // loader's.
  EXPECT_EQ(noms(rows), expected);
  // One statement, the check of the candidates the kept names gave; not the plain lookup.
  ASSERT_EQ(statements.size(), 1u);
  EXPECT_NE(statements[0].find("p.id IN ("), std::string::npos) << statements[0];
}

// Works on the text of statements alone, without a database. It must recognise quoted and
// qualified names, a deletion inside a WITH and a list of tables, but not longer table names, a
// name inside a literal or a table that is only read.
TEST(PatientLookupNames, StatementsThatMayWriteThePatientsTable) {
  namespace names = qn::services::patient_lookup_names;
  const std::vector<std::pair<std::string, bool>> cases = {
      {"UPDATE patients SET nom = :n WHERE id = :id", true},
      {"update \"patients\" set nom = 'x'", true},
      {"UPDATE public.patients SET nom = 'x'", true},
      {"INSERT INTO patients (nom) VALUES ('x')", true},
      {"INSERT OR REPLACE INTO patients (nom) VALUES ('x')", true},
      {"DELETE FROM patients WHERE id = 1", true},
      {"WITH gone AS (DELETE FROM patients WHERE id = 1 RETURNING id) SELECT count(*) FROM gone", true},
      {"TRUNCATE TABLE patients, users", true},
      {"ALTER TABLE patients ADD COLUMN x TEXT", true},
      {"SELECT id FROM patients WHERE nom LIKE 'a%'", false},
      {"UPDATE patient_files SET patient_id = 2", false},
      {"INSERT INTO patients_history (nom) VALUES ('patients')", false},
      {"DELETE FROM seances WHERE patient_id IN (SELECT id FROM patients)", false},
  };
  for (const auto& [sql, expected] : cases) EXPECT_EQ(names::writes_patients(sql), expected) << sql;
}

// Plants a page in the cache that the database could not produce, then sees who is answered from
// it.
TEST_F(PatientServiceTest, AListPageCachedForTheViewerIsAnsweredAsStored) {
  const Patient p = create("MARTIN");
  qn::services::PatientsListKey key(a, ua);
  key.page = 2;
  const auto row = qn::schemas::PatientListDTO::from_model(p, day(2024, 6, 15));
  // A total of 42 for a practice with one patient: getting it back proves that the cache answered.
  ASSERT_TRUE(cache->set_cache_patients_list(key, {{"items", {row.to_dict()}}, {"total", 42}}));

  const auto cached = service->list(s(), viewer(ua, a), a, "", true, 2, 20);
  EXPECT_EQ(cached.total, 42);
  ASSERT_EQ(cached.items.size(), 1u);
  EXPECT_EQ(cached.items[0].to_dict(), row.to_dict());
  // Another viewer's page, a search or a change are not served from it.
  EXPECT_EQ(service->list(s(), viewer(ua2, a), a, "", true, 2, 20).total, 0);
  // Page 2 of a search with one match: the total is still 1, counted afresh.
  EXPECT_EQ(service->list(s(), viewer(ua, a), a, "martin", true, 2, 20).total, 1);
  // Creating a patient drops the planted page, and the next total is the real count.
  create("DURAND");
  EXPECT_EQ(service->list(s(), viewer(ua, a), a, "", true, 2, 20).total, 2);
}

// A list page read without text is written to the cache on a miss, under the viewer's key, and dropped
// by a patient write of the practice or a change of the viewer's own grants; another user's grants
// leave it in place.
struct ListChange {
  const char* name;
  std::function<void()> apply;
  // Whether the viewer's cached page must be gone right after the change, before the list is read
  // again.
  bool drops_page;
  int more_rows;  // what the viewer's list gains
};

// The changes run one after the other on the same data. The list of ua goes from 2 patients to 3,
// back to 2, stays at 2, then reaches 3 when the colleague's PETIT is opened to him.
TEST_F(PatientServiceTest, AListPageIsCachedOnAMissAndDroppedByAChange) {
  create("MARTIN");
  create("PETIT", "Jean", a, ua2);  // a colleague's, not opened to ua
  const auto archived = create("ROUX");
  const std::vector<ListChange> rows{
      {"a patient created", [&] { create("DURAND"); }, true, 1},
      {"a patient archived", [&] { service->archive(s(), archived.id, a, {ua}); }, true, -1},
      {"another user's grants changed", [&] { ds::invalidate_grants_cache(s(), cache.get(), ua2); }, false, 0},
      {"the viewer's grants changed",
       [&] {
         qn::models::PractitionerSharingGrant g;
         g.cabinet_id = a;
         g.grantor_id = ua2;
         g.grantee_id = ua;
         g.can_access_patients = true;
         g.view_patients = true;
         g.created_at = g.updated_at = qn::sql::utc_now();
         s().insert(qn::models::PractitionerSharingGrant::kTable,
                    qn::models::PractitionerSharingGrant::fields().insert_params(g));
         // Committed before the cached grants are dropped, so that a reading made afterwards finds
         // the new grant.
         s().commit();
         ds::invalidate_grants_cache(s(), cache.get(), ua);
       },
       true, 1},
  };
  PatientsListKey key(a, ua);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Starts each case from an empty cache, so that the list call below is a miss and has to write
    // the page.
    cache->delete_cache("patients_list:*");
    const auto before = service->list(s(), viewer(ua, a), a);
    // Read under the key of ua with its default page, which must match the default page of the
    // list call.
    const auto stored = cache->cache_patients_list(key);
    ASSERT_TRUE(stored);
    EXPECT_EQ((*stored)["total"], before.total);
    ASSERT_EQ((*stored)["items"].size(), before.items.size());
    for (std::size_t i = 0; i < before.items.size(); ++i)
      EXPECT_EQ(qn::schemas::PatientListDTO::from_dict((*stored)["items"][i]).to_dict(), before.items[i].to_dict());

    row.apply();
    // Checked before the list is read again, since that call would write the page anew.
    EXPECT_EQ(cache->cache_patients_list(key).has_value(), !row.drops_page);
    const auto after = service->list(s(), viewer(ua, a), a);
    EXPECT_EQ(after.total, before.total + row.more_rows);
  }
  // A search is neither read from nor written to the cache.
  cache->delete_cache("patients_list:*");
  EXPECT_EQ(service->list(s(), viewer(ua, a), a, "martin").total, 1);
  // The call returns how many entries it removed: none, so the search wrote nothing.
  EXPECT_EQ(cache->delete_cache("patients_list:*"), 0);
}

TEST_F(PatientServiceTest, ReceivedFileDictionaryNamesItsUploader) {
  const Patient p = create("MARTIN");
  qn::models::PatientFile f;
  f.cabinet_id = a;
  f.patient_id = p.id;
  f.uploaded_by_id = ua;
  f.filename = "courrier.pdf";
  f.storage_path = std::to_string(a) + "/cabinet/patients/courrier.pdf";
  f.file_type = "pdf";
  // 1536 / 1024 = 1.5, the size shown below.
  f.file_size = 1536;
  f = qn::models::PatientFile::create(s(), f);
  s().commit();
  const auto dict = f.to_dict(s());
  EXPECT_EQ(dict["uploaded_by"], "Prénom Nom");
  EXPECT_EQ(dict["size_formatted"], "1.5 Ko");
  EXPECT_EQ(dict["filename"], "courrier.pdf");
  // Changed on the object only, not in the database. No user has this id, and the dictionary falls
  // back to "Système" instead of failing.
  f.uploaded_by_id = 987654;  // an uploader that is gone
  EXPECT_EQ(f.to_dict(s())["uploaded_by"], "Système");
}

}  // namespace
