// Change proposals on both databases: preparation with the target's version and the references'
// fingerprints, application only when nothing they read has changed (an edit elsewhere, a second
// approval, an archived patient), writes through the models with the enciphered companions in step, the
// audit row with the sorted field names, and the caches of the practice dropped, not a neighbour's.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "app/models/bilan.hpp"
#include "app/models/comptabilite.hpp"
#include "app/models/encrypted_patient.hpp"
#include "app/models/parametres_orthoptiste.hpp"
#include "app/models/patient.hpp"
#include "app/models/tache.hpp"
#include "tests/integration/ai/assistant_fixture.hpp"

namespace qn::ai_test {
namespace {

// Drives a change proposal through both of its stages against a real database: preparing turns a
// request into JSON, and applying takes that JSON back, compares it with the current rows and
// writes. Each test prepares, often changes something in between, then applies and reads the rows,
// audit entries or cache keys that result. The helpers share the fixture's one session, so a
// refused application has to be rolled back before the test goes on. The practitioner's key is
// unlocked during set-up, before the patient is created, and stays in hand for the contexts of the
// other users too.
class AssistantProposals : public AssistantTest {
 protected:
  void SetUp() override {
    AssistantTest::SetUp();
    unlock(prat);
    martin = patient(prat, "Martin");
  }
  // Only JSON comes out of this call and nothing else is carried over to the application. The
  // context is rebuilt on each call, which destroys the user's previous one, so no reference to an
  // earlier context may be kept.
  Json prepare(std::int64_t user, Json args) { return ai::prepare_proposal(ctx(user), args); }
  // Returns the id of the record written. There is no commit here: the tests that read the result
  // from another session rely on apply_proposal having committed.
  std::int64_t apply(std::int64_t user, const Json& proposal) {
    // Taken before the proposal is compared with the rows, so that no other writer can slip in
    // between the comparison and the write.
    s().begin(sql::TxMode::immediate);
    try {
      return ai::apply_proposal(ctx(user), proposal);
    } catch (...) {
      // The session is shared with the rest of the test; without the rollback the next begin would
      // meet a transaction still open.
      s().rollback();
      throw;
    }
  }
  // Yields "" when the application goes through, so a missing refusal fails the comparison with
  // kDataChanged. An exception of another type is not caught here and fails the test.
  std::string changed_refusal(std::int64_t user, const Json& proposal) {
    return refusal<ai::ValidationError>([&] { apply(user, proposal); });
  }
  // Makes one column in the first practice and returns its id. The commit keeps the row out of
  // reach of a later rollback in `apply`.
  std::int64_t columns_of_board() {
    models::TacheColonne c;
    c.cabinet_id = a;
    c.nom = "À faire";
    const auto id = models::TacheColonne::create(s(), c).id;
    s().commit();
    return id;
  }
  std::int64_t martin = 0;
};

// The values are given as telephone then email, the reverse of alphabetical order, so the audit
// check below can tell sorted names from names in the order received.
TEST_F(AssistantProposals, APatientUpdateWritesBothColumnsAndAuditsTheSortedFields) {
  const Json proposal = prepare(prat, {{"resource", "patients"}, {"operation", "update"}, {"id", martin},
                                       {"values", {{"telephone", "06 00 00 00 01"}, {"email", "martin@exemple.fr"}}}});
  EXPECT_EQ(proposal["patient_label"], "Paul Martin");
  // Holds the proposed fields only, null because the patient has neither yet. The JSON type keeps
  // insertion order and compares it, so telephone must come first, as in the request.
  EXPECT_EQ(proposal["before"], Json({{"telephone", nullptr}, {"email", nullptr}}));
  EXPECT_EQ(proposal["version"].get<std::string>().size(), 64u);
  EXPECT_EQ(apply(prat, proposal), martin);

  const auto p = models::Patient::find(s(), martin).value();
  EXPECT_EQ(p.telephone, "06 00 00 00 01");
  // Reads the address back through the cipher, which works because the practitioner's key was
  // unlocked in set-up.
  EXPECT_EQ(models::get_secure(p, models::SecureField::email, *cipher), "martin@exemple.fr");
  // Stops the test when the column is empty, since the next line dereferences it.
  ASSERT_TRUE(p.email_encrypted.has_value());
  EXPECT_NE(*p.email_encrypted, "martin@exemple.fr");
  // The proposal never names this column: the write through the model derives it by keeping the
  // digits, "06 00 00 00 01" becoming "0600000001".
  EXPECT_EQ(p.telephone_digits, "0600000001");
  const auto audit = s().query_one("SELECT action, resource_type, resource_id, details, cabinet_id, ip_address"
                                   " FROM audit_logs WHERE user_id = :u",
                                   {{"u", prat}});
  ASSERT_TRUE(audit.has_value());
  EXPECT_EQ(audit->get<std::string>("action"), "chatbot_update");
  EXPECT_EQ(audit->get<std::string>("resource_type"), "patients");
  EXPECT_EQ(audit->get<std::int64_t>("resource_id"), martin);
  // Names only, sorted; the new values themselves do not enter the audit row.
  EXPECT_EQ(audit->get<std::string>("details"), R"({"fields":["email","telephone"]})");
  EXPECT_EQ(audit->get<std::int64_t>("cabinet_id"), a);
  // The fixture builds its context from a session, a user, the cache and the cipher, so there is
  // no client address to record.
  EXPECT_TRUE(audit->is_null("ip_address"));
  // Committed: another session sees it.
  auto other_session = db->session();
  EXPECT_EQ(other_session.scalar("SELECT COUNT(*) FROM audit_logs WHERE action = 'chatbot_update'")->as_int(), 1);
}

// Whatever changed since the proposal was made refuses the approval and writes nothing.
TEST_F(AssistantProposals, AnApprovalAfterAnyChangeWritesNothing) {
  const auto bilan = test::make_bilan(s(), a, martin, prat);
  s().commit();
  const Json conclusion = prepare(prat, {{"resource", "bilans"}, {"operation", "update"}, {"id", bilan},
                                         {"values", {{"conclusion_generale", "Insuffisance de convergence"}}}});
  // The single reference is the assessment's patient, which is what lets an edit of the patient
  // block a change to the assessment.
  EXPECT_EQ(conclusion["references"].size(), 1u);
  const Json phone = prepare(prat, {{"resource", "patients"}, {"operation", "update"}, {"id", martin},
                                    {"values", {{"telephone", "0611"}}}});

  // The patient is edited elsewhere, in a field neither proposal touches.
  s().execute("UPDATE patients SET ville = 'Lyon' WHERE id = :id", {{"id", martin}});
  s().commit();
  // The assessment row itself has not moved, so this refusal comes from the patient's fingerprint
  // among the references; the next one comes from the version of the target.
  EXPECT_EQ(changed_refusal(prat, conclusion), ai::kDataChanged);
  EXPECT_EQ(changed_refusal(prat, phone), ai::kDataChanged);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM bilans WHERE conclusion_generale IS NOT NULL"), 0);
  // Counts every audit row, whatever its action: a refused approval leaves no trace either.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM audit_logs"), 0);

  // Approved once, then a second time: the record moved on.
  const Json again = prepare(prat, {{"resource", "patients"}, {"operation", "update"}, {"id", martin},
                                    {"values", {{"mutuelle", "MGEN"}}}});
  EXPECT_EQ(apply(prat, again), martin);
  // The same JSON is sent again. The first application changed the row, so the version taken at
  // preparation no longer matches.
  EXPECT_EQ(changed_refusal(prat, again), ai::kDataChanged);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM audit_logs WHERE action = 'chatbot_update'"), 1);

  // An archived patient: its assessment's change is refused, and no assessment is created for it.
  const Json later = prepare(prat, {{"resource", "bilans"}, {"operation", "update"}, {"id", bilan},
                                    {"values", {{"prescripteur", "Dr Blanc"}}}});
  s().execute("UPDATE patients SET is_active = :no WHERE id = :id", {{"no", false}, {"id", martin}});
  s().commit();
  // `later` was prepared after the edits above, so archiving the patient is the only change left
  // to explain the refusal.
  EXPECT_EQ(changed_refusal(prat, later), ai::kDataChanged);
  // The type is active and belongs to the same practice, which leaves the archived patient as the
  // only reference that can be refused.
  const auto type_id = s().insert("assessment_types", {{"cabinet_id", a}, {"name", "Orthoptique"}, {"technical_name", "orthoptique"},
                                                       {"description", "Bilan orthoptique"}, {"created_by", prat},
                                                       {"is_active", true}});
  s().commit();
  // Refused at preparation already, and as a permission error, unlike the changed data above,
  // which shows up only on application.
  EXPECT_EQ(refusal<ai::PermissionError>([&] {
              prepare(prat, {{"resource", "bilans"}, {"operation", "create"},
                             {"values", {{"patient_id", martin}, {"assessment_type_id", type_id},
                                         {"date_bilan", "2024-05-02"}}}});
            }),
            "Référence inaccessible ou archivée.");
  // A tampered proposal (another version) is refused the same way.
  Json tampered = prepare(prat, {{"resource", "patients"}, {"operation", "update"}, {"id", martin},
                                 {"values", {{"mutuelle", "Autre"}}}});
  // Keeps the 64-character length of a real version, so the refusal rests on the value and not on
  // the format. The patient is still archived here: that bars it as a reference, not as the target
  // of a prepared update.
  tampered["version"] = std::string(64, '0');
  EXPECT_EQ(changed_refusal(prat, tampered), ai::kDataChanged);
}

// Two approvals of one proposal at once, each on its own connection: the write lock makes the second
// compare against the first one's write, so the change is written once.
TEST_F(AssistantProposals, TwoApprovalsAtOnceWriteOnce) {
  const Json proposal = prepare(prat, {{"resource", "patients"}, {"operation", "update"}, {"id", martin},
                                       {"values", {{"mutuelle", "MGEN"}}}});
  // Both threads increment these, hence the atomics.
  std::atomic<int> written{0}, changed{0};
  const auto approve = [&] {
    // Each thread needs its own connection: on the fixture's shared session the two approvals
    // would not compete for the lock.
    auto session = db->session();
    const auto user = models::User::find(session, prat).value();
    ai::Context c(session, user, cache.get(), cipher.get());
    try {
      // The second thread waits here until the first transaction ends, and only then reads the row
      // it compares. With a lock taken later, both could find the version unchanged and both
      // write.
      session.begin(sql::TxMode::immediate);
      ai::apply_proposal(c, proposal);
      ++written;
    } catch (const ai::ValidationError& e) {
      session.rollback();
      // A validation refusal with another text adds to neither counter, so the totals of one and
      // one below would not be reached.
      if (std::string(e.what()) == ai::kDataChanged) ++changed;
    }
  };
  std::thread first(approve), second(approve);
  // Both threads hold references to the proposal and the counters, so they must have ended before
  // the counts are read.
  first.join();
  second.join();
  EXPECT_EQ(written.load(), 1);
  EXPECT_EQ(changed.load(), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM audit_logs WHERE action = 'chatbot_update'"), 1);
}

TEST_F(AssistantProposals, CreationsBelongToTheUserWithTheirReferences) {
  const auto colonne = columns_of_board();
  const Json task = prepare(prat, {{"resource", "taches"}, {"operation", "create"},
                                   {"values", {{"titre", "Rappeler"}, {"colonne_id", colonne}, {"patient_id", martin},
                                               {"date_echeance", "2024-06-01"}}}});
  // A creation has no target yet; the id is known only once `apply` returns it.
  EXPECT_TRUE(task["id"].is_null());
  // The column and the patient. The patient also supplies the label checked next.
  EXPECT_EQ(task["references"].size(), 2u);
  EXPECT_EQ(task["patient_label"], "Paul Martin");
  const auto id = apply(prat, task);
  const auto t = models::Tache::find(s(), id).value();
  // Neither the author nor the practice is among the proposed values; both are taken from the user
  // of the context.
  EXPECT_EQ(t.created_by, prat);
  EXPECT_EQ(t.cabinet_id, a);
  EXPECT_EQ(t.patient_id, martin);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM tache_historique WHERE tache_id = :t AND action = 'create'", {{"t", id}}), 1);
  // Read before the patient is created below: the query filters on the action alone and would no
  // longer single out the task's entry.
  EXPECT_EQ(s().query_one("SELECT details FROM audit_logs WHERE action = 'chatbot_create'")->get<std::string>("details"),
            R"({"fields":["colonne_id","date_echeance","patient_id","titre"]})");

  // Gives the four required fields, date_naissance, nom, prenom and sexe, plus one that has an
  // enciphered companion.
  const Json patient_creation = prepare(prat, {{"resource", "patients"}, {"operation", "create"},
                                               {"values", {{"nom", "Roux"}, {"prenom", "Léa"}, {"sexe", "F"},
                                                           {"date_naissance", "2015-09-01"},
                                                           {"allergies", "Arachide"}}}});
  const auto created = models::Patient::find(s(), apply(prat, patient_creation)).value();
  EXPECT_EQ(created.created_by, prat);
  EXPECT_TRUE(created.allergies_encrypted.has_value());
  EXPECT_EQ(models::get_secure(created, models::SecureField::allergies, *cipher), "Arachide");

  // A colleague's column of another practice, or a patient out of reach, is no reference.
  models::TacheColonne foreign;
  foreign.cabinet_id = b;
  foreign.nom = "À faire";
  const auto foreign_col = models::TacheColonne::create(s(), foreign).id;
  // Same practice, but owned by the colleague, who has granted the practitioner no sharing.
  const auto hidden = patient(colleague, "Durand");
  for (const auto& [field, value] : std::vector<std::pair<std::string, std::int64_t>>{
           {"colonne_id", foreign_col}, {"patient_id", hidden}}) {
    Json values = {{"titre", "Rappeler"}, {"colonne_id", colonne}};
    // Replaces the valid column on the first turn and adds a patient on the second, so each turn
    // has exactly one bad reference.
    values[field] = value;
    EXPECT_EQ(refusal<ai::PermissionError>([&] {
                prepare(prat, {{"resource", "taches"}, {"operation", "create"}, {"values", values}});
              }),
              "Référence inaccessible ou archivée.")
        << field;
  }
}

// Runs the refusals raised while preparing, then checks that neighbouring valid requests do go
// through, so the rules are shown to be no stricter than intended.
TEST_F(AssistantProposals, PreparationRefusals) {
  const auto bilan = test::make_bilan(s(), a, martin, prat);
  s().execute("UPDATE bilans SET statut = 'valide' WHERE id = :id", {{"id", bilan}});
  const auto billing = test::make_billing_session(s(), a, martin, prat);
  // The stored values sit on the limit: 70.00 + 30.00 is exactly 100, and orange 15 is below red
  // 30. A request that changes one of a pair is checked against the stored other: 70.01 + 30.00 =
  // 100.01 is too much, and an orange delay of 30 no longer lies below 30.
  s().execute("INSERT INTO parametres_comptabilite (cabinet_id, ameli_actif, mutuelle_actif, pourcentage_ameli,"
              " pourcentage_mutuelle, delai_alerte_orange, delai_alerte_rouge) VALUES (:c, :y, :y, '70.00', '30.00', 15, 30)",
              {{"c", a}, {"y", true}});
  s().commit();
  const auto settings = scalar("SELECT id FROM parametres_comptabilite WHERE cabinet_id = :c", {{"c", a}});
  struct Case {
    const char* name;
    Json args;
    std::string message;
  };
  // Each case departs from a valid request in the point its name gives, and its text must match
  // exactly. The message on required fields lists all of them, including nom and prenom, which the
  // request did supply.
  const std::vector<Case> cases{
      {"unknown resource", {{"resource", "users"}, {"operation", "update"}}, "Ressource inconnue."},
      {"deletion", {{"resource", "patients"}, {"operation", "delete"}, {"id", martin}},
       "Seules la création et la modification sont disponibles."},
      {"creation elsewhere", {{"resource", "contacts"}, {"operation", "create"}, {"values", {{"nom", "X"}}}},
       "Création à effectuer dans le formulaire métier de ce module."},
      {"required fields, all named and sorted",
       {{"resource", "patients"}, {"operation", "create"}, {"values", {{"nom", "Roux"}, {"prenom", "Léa"}}}},
       "Champs obligatoires manquants : date_naissance, nom, prenom, sexe"},
      {"no id", {{"resource", "patients"}, {"operation", "update"}, {"values", {{"ville", "Lyon"}}}},
       "Identifiant requis."},
      {"validated assessment",
       {{"resource", "bilans"}, {"operation", "update"}, {"id", bilan}, {"values", {{"prescripteur", "Dr"}}}},
       "Un bilan validé doit être repris dans son formulaire métier."},
      {"paid without payment date",
       {{"resource", "recettes"}, {"operation", "update"}, {"id", billing}, {"values", {{"statut", "Payé"}}}},
       "Précisez la date réelle du paiement pour passer au statut Payé."},
      {"percentages above 100",
       {{"resource", "parametres_comptabilite"}, {"operation", "update"}, {"id", settings},
        {"values", {{"pourcentage_ameli", "70.01"}}}},
       "Le total des pourcentages ne doit pas dépasser 100 %."},
      {"orange equal to red",
       {{"resource", "parametres_comptabilite"}, {"operation", "update"}, {"id", settings},
        {"values", {{"delai_alerte_orange", 30}}}},
       "Le délai rouge doit dépasser le délai orange."},
  };
  for (const auto& c : cases) {
    // Adds the case's name to a failure, which would otherwise only point at the shared line
    // below.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(refusal<ai::ValidationError>([&] { prepare(prat, c.args); }), c.message);
  }
  EXPECT_EQ(refusal<ai::PermissionError>([&] {
              // The patient is created inside the call, in the second practice. As the target of
              // the update it gets a different text from an inaccessible reference.
              prepare(prat, {{"resource", "patients"}, {"operation", "update"}, {"id", patient(other, "Petit", b)},
                             {"values", {{"ville", "Lyon"}}}});
            }),
            "Enregistrement inaccessible.");
  // A secretary may update patients but not assessments.
  EXPECT_EQ(refusal<ai::PermissionError>([&] {
              // This assessment is also validated, yet the answer is the permission refusal: the
              // role is judged before the state of the record.
              prepare(secretaire, {{"resource", "bilans"}, {"operation", "update"}, {"id", bilan},
                                   {"values", {{"prescripteur", "Dr"}}}});
            }),
            ai::kForbidden);
  // Paid with its date goes through, and the accounting settings take the user as their last editor.
  const Json paid = prepare(prat, {{"resource", "recettes"}, {"operation", "update"}, {"id", billing},
                                   {"values", {{"statut", "Payé"}, {"date_paiement", "2024-03-10"}}}});
  EXPECT_EQ(paid["before"]["statut"], "En attente");
  apply(prat, paid);
  // The resource is called recettes, but its rows live in the seances table.
  EXPECT_EQ(s().query_one("SELECT statut FROM seances WHERE id = :id", {{"id", billing}})->get<std::string>("statut"),
            "Payé");
  // Stays within both limits, 60.5 + 30.00 = 90.5 and 20 below 30, so the same two fields refused
  // above are accepted.
  apply(prat, prepare(prat, {{"resource", "parametres_comptabilite"}, {"operation", "update"}, {"id", settings},
                             {"values", {{"pourcentage_ameli", "60.5"}, {"delai_alerte_orange", 20}}}}));
  const auto row = s().query_one("SELECT pourcentage_ameli, delai_alerte_orange, updated_by FROM parametres_comptabilite"
                                 " WHERE id = :id",
                                 {{"id", settings}});
  // Compared in hundredths, 60.5 giving 6050, so the check does not depend on how a database
  // writes the decimal.
  EXPECT_EQ((*row)["pourcentage_ameli"].as_cents(), 6050);
  EXPECT_EQ(row->get<std::int64_t>("delai_alerte_orange"), 20);
  EXPECT_EQ(row->get<std::int64_t>("updated_by"), prat);

  const auto practice = models::ParametresOrthoptiste::get_parametres(s(), a).value().id;
  const Json signature = prepare(prat, {{"resource", "parametres"}, {"operation", "update"}, {"id", practice},
                                        {"values", {{"ville_signature_defaut", "Lyon"}}}});
  apply(prat, signature);
  const auto settings_row = models::ParametresOrthoptiste::find(s(), a).value();
  EXPECT_EQ(settings_row.ville_signature_defaut, "Lyon");
  // The last editor is set from the user here as well, though the proposal only names the city.
  EXPECT_EQ(settings_row.updated_by_id, prat);
}

// An accounting change drops the practice's figures and payment alerts; a practice whose id begins with
// the same digits keeps its own.
TEST_F(AssistantProposals, AnAccountingChangeDropsThePracticesCachedFigures) {
  const auto billing = test::make_billing_session(s(), a, martin, prat);
  s().commit();
  const std::string c = std::to_string(a);
  // Covers keys that end with the practice's id and keys that go on after a colon; both forms have
  // to go.
  const std::vector<std::string> dropped{"dashboard_stats:" + c, "dashboard_stats:" + c + ":30",
                                         "retards_paiement:" + c, "retards_count:" + c,
                                         "patients_list:" + c + ":1"};
  // With practice 1 these are dashboard_stats:17 and retards_count:10, which a pattern such as
  // dashboard_stats:1* would wrongly sweep away.
  const std::vector<std::string> kept{"dashboard_stats:" + c + "7", "retards_count:" + c + "0"};
  for (const auto& k : dropped) cache->set_cache(k, 1);
  for (const auto& k : kept) cache->set_cache(k, 1);
  // The keys are set before this line, so their absence afterwards is due to the proposal and not
  // to an empty cache.
  apply(prat, prepare(prat, {{"resource", "recettes"}, {"operation", "update"}, {"id", billing},
                             {"values", {{"commentaire_seance", "Relancer la mutuelle"}}}}));
  for (const auto& k : dropped) EXPECT_FALSE(cache->get_cache(k).has_value()) << k;
  for (const auto& k : kept) EXPECT_TRUE(cache->get_cache(k).has_value()) << k;
  const auto s_row = models::Seance::find(s(), billing).value();
  EXPECT_EQ(s_row.commentaire_seance, "Relancer la mutuelle");
  // The proposal does not mention the search column; the write fills it along with the comment.
  EXPECT_TRUE(s_row.commentaire_search.has_value());
}

}  // namespace
}  // namespace qn::ai_test
