// The fictitious-data generator on both databases: the demo practice's figures, the switches, the dry run,
// a redrawn social-security number, the command line through its input and output streams, and the
// demo page.
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/app.hpp"
#include "app/models/cabinet.hpp"
#include "app/superadmin/seed_generator.hpp"
#include "framework/http/test_client.hpp"
#include "framework/sql/database.hpp"
#include "tests/support/app_fixture.hpp"
#include "tests/support/patient_records.hpp"
#include "tests/support/sign_in.hpp"

namespace qn {
namespace {

using namespace std::chrono;
using namespace superadmin;

// Runs the fictitious-data generator against a test database and checks the rows written, the text
// printed and the status returned. Some tests call fill_demo_cabinet or seed_patients directly on
// an open session; others go through the command helper, which feeds seed_command from string
// streams, or post the demo page as the superadmin. Direct and command runs take one pinned clock
// and a random source built from a constant, so their counts and ranges can be stated in advance.
// A practice must be committed before another session can fill it, which is why the practice
// helper commits at once.
bool seed_output_has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Both members describe the same day, 10 March 2026: first the date alone, then the instant 14:00
// on it. Pinning them keeps the generator's idea of today from moving with the day the tests run.
const SeedClock kClock{sys_days{2026y / 3 / 10}, sys_days{2026y / 3 / 10} + 14h};

class SeedGeneratorTest : public test::AppTest {
 protected:
  // Commits before returning, because callers such as command open a session of their own and
  // would not see an uncommitted practice.
  std::int64_t empty_practice(const std::string& nom) {
    auto s = app->db->session();
    const auto id = test::make_cabinet(s, nom);
    s.commit();
    return id;
  }
  // Works only for tables that have a cabinet_id column; rows of cabinets itself are counted
  // through count with another condition.
  std::int64_t n(const std::string& table, std::int64_t cabinet) {
    return count(table, "cabinet_id = :c", {{"c", cabinet}});
  }
  // Rows of every table the generator writes, for "nothing written".
  std::vector<std::int64_t> all_counts() {
    // Counts whole tables across practices, so a row written to the wrong practice shows too. The
    // order of tables is fixed, which lets two results be compared position by position. Only
    // numbers of rows are compared: an UPDATE that adds or removes nothing goes unnoticed.
    std::vector<std::int64_t> out;
    for (const char* t : {"users", "roles", "prestations", "acte_types", "patients", "bilans", "rendezvous", "seances",
                          "seances_reeducation", "cabinets"})
      out.push_back(count(t));
    return out;
  }
  // Keeps the two output streams apart, since the tests expect the usage text on err and the other
  // messages on out.
  struct Run {
    int status;
    std::string out, err;
  };
  // Opens a new session and a new random source for each call, so two calls with the default seed
  // start from the same draws. The input text stands for what the user types at the confirmation
  // question. Nothing is committed here: rows that later calls rely on have to be committed by
  // seed_command itself.
  Run command(const std::vector<std::string>& args, const std::string& input = "", std::uint64_t seed = 1) {
    auto s = app->db->session();
    std::istringstream in(input);
    std::ostringstream out, err;
    SeedRandom random(seed);
    const int status = seed_command(s, args, in, out, err, random, kClock);
    return {status, out.str(), err.str()};
  }
};

// The demo practice with 15 patients: its practice, an inactive seed account, 6 services and act types, and
// the figures the rules give; a second use reuses all of them and adds 15 patients.
TEST_F(SeedGeneratorTest, DemoPracticeFiguresAndRefill) {
  auto s = app->db->session();
  SeedRandom random(3);
  std::ostringstream out;
  DemoOutcome first = fill_demo_cabinet(s, {.patients_count = 15}, random, kClock, out);
  ASSERT_TRUE(first.generated) << out.str();
  // The practice is looked up by its name, and the count further down by that same name shows that
  // the second use created no twin.
  const auto demo = s.scalar("SELECT id FROM cabinets WHERE nom = :n", {{"n", std::string(kDemoCabinet)}})->as_int();
  // The account's name contains the practice's id, so seed accounts of different practices do not
  // collide. It must also be inactive.
  EXPECT_EQ(count("users", "cabinet_id = :c AND is_active = :off AND username = :u",
                  {{"c", demo}, {"off", false}, {"u", "ortho_seed_formation_cabinet_" + std::to_string(demo)}}),
            1);
  EXPECT_EQ(n("users", demo), 1);
  EXPECT_EQ(n("prestations", demo), 6);
  EXPECT_EQ(n("acte_types", demo), 6);
  EXPECT_EQ(n("patients", demo), 15);
  // The bounds are per-patient ranges times 15 patients: 4 to 5 assessments give 60 to 75, 4 to 8
  // billing sessions 60 to 120, 1 to 3 appointments 15 to 45, and 3 to 8 rehabilitation sessions
  // 45 to 120.
  EXPECT_GE(n("bilans", demo), 60);
  EXPECT_LE(n("bilans", demo), 75);
  EXPECT_GE(n("seances", demo), 60);
  EXPECT_LE(n("seances", demo), 120);
  EXPECT_GE(n("rendezvous", demo), 15);
  EXPECT_LE(n("rendezvous", demo), 45);
  EXPECT_GE(n("seances_reeducation", demo), 45);
  EXPECT_LE(n("seances_reeducation", demo), 120);
  // Every patient carries the marker; amounts split 70/30 and add up; three assessment kinds each.
  EXPECT_EQ(count("patients", "cabinet_id = :c AND notes_internes LIKE :m",
                  {{"c", demo}, {"m", "[SEED:formation_cabinet_" + std::to_string(demo) + "] %"}}),
            15);
  // Without this flag the loop would also pass if no row had the total 7930, or if there were no
  // rows at all.
  bool neurovisuel_seen = false;
  for (const auto& r : s.query("SELECT montant_total, part_ameli, part_mutuelle FROM seances WHERE cabinet_id = :c",
                               {{"c", demo}})) {
    const auto total = r.at(0).as_cents(), ameli = r.at(1).as_cents(), mutuelle = r.at(2).as_cents();
    EXPECT_EQ(ameli + mutuelle, total);
    // Integer cents rounded half up: for 7930, 7930 * 70 + 50 is 555150, and dividing by 100 gives
    // 5551. The other share is the remainder, 2379, so the two add up to the total whatever the
    // rounding.
    EXPECT_EQ(ameli, (total * 70 + 50) / 100);
    if (total == 7930) neurovisuel_seen = ameli == 5551 && mutuelle == 2379;
  }
  EXPECT_TRUE(neurovisuel_seen);
  // The two 15s are unrelated: the first is the length of a number in characters, the second the
  // number of patients.
  EXPECT_EQ(count("patients", "cabinet_id = :c AND LENGTH(numero_securite_sociale) = 15", {{"c", demo}}), 15);
  EXPECT_TRUE(seed_output_has(out.str(), "✅ SEED TERMINÉ"));

  // The random source carries on from where the first use left it, so this run does not repeat the
  // first run's draws. A separate stream keeps its messages apart from the first run's.
  std::ostringstream again;
  ASSERT_TRUE(fill_demo_cabinet(s, {.patients_count = 15}, random, kClock, again).generated) << again.str();
  EXPECT_EQ(count("cabinets", "nom = :n", {{"n", std::string(kDemoCabinet)}}), 1);
  EXPECT_EQ(n("users", demo), 1);
  EXPECT_EQ(n("prestations", demo), 6);
  EXPECT_EQ(n("acte_types", demo), 6);
  EXPECT_EQ(n("patients", demo), 30);
}

// The switches: no assessments without patients to give them, no services nor appointments without
// appointments; a dry run on a practice without users writes nothing and says an account would be made.
TEST_F(SeedGeneratorTest, SwitchesAndDryRun) {
  auto s = app->db->session();
  const auto p = empty_practice("Cabinet Essai");
  // Taken after the practice is made, so that its own row in cabinets belongs to the baseline.
  const auto before = all_counts();
  std::ostringstream dry;
  SeedRandom random(9);
  ASSERT_TRUE(seed_patients(s, {.cabinet_id = p, .count = 5, .dry_run = true}, random, kClock, dry));
  EXPECT_EQ(all_counts(), before);
  EXPECT_TRUE(seed_output_has(dry.str(), "serait créé")) << dry.str();
  EXPECT_TRUE(seed_output_has(dry.str(), "aucune modification effectuée"));

  std::ostringstream out;
  // With bilans_for at 0, billing and rehabilitation sessions vanish along with the assessments,
  // while appointments remain: at least one for each of the 4 patients.
  ASSERT_TRUE(seed_patients(s, {.cabinet_id = p, .count = 4, .bilans_for = 0, .tag = "sans-bilans"}, random, kClock,
                            out))
      << out.str();
  EXPECT_EQ(n("patients", p), 4);
  EXPECT_GE(n("rendezvous", p), 4);
  EXPECT_EQ(n("bilans", p), 0);
  EXPECT_EQ(n("seances", p), 0);
  EXPECT_EQ(n("seances_reeducation", p), 0);

  const auto q = empty_practice("Cabinet Sans Planning");
  // Three patients, of whom two get assessments: at 4 or more each, the lower bound below is 8.
  // Without appointments no services are created either.
  ASSERT_TRUE(seed_patients(s, {.cabinet_id = q, .count = 3, .bilans_for = 2, .with_rdv = false}, random, kClock, out));
  EXPECT_EQ(n("prestations", q), 0);
  EXPECT_EQ(n("rendezvous", q), 0);
  EXPECT_GE(n("bilans", q), 8);

  std::ostringstream unknown;
  // An unknown practice is reported by a false return and a message on the stream, not by an
  // exception.
  EXPECT_FALSE(seed_patients(s, {.cabinet_id = 999999}, random, kClock, unknown));
  EXPECT_TRUE(seed_output_has(unknown.str(), "❌ Cabinet ID 999999 introuvable"));
}

// The same source of chance twice on one practice draws the same numbers again: the second run's numbers
// already exist, are drawn again, and both data sets are written.
TEST_F(SeedGeneratorTest, ExistingSocialSecurityNumberIsDrawnAgain) {
  auto s = app->db->session();
  const auto p = empty_practice("Cabinet Doublons");
  for (const char* tag : {"premier", "second"}) {
    // Must be built inside the loop: starting again from 77 is what makes the second pass draw
    // numbers the first has stored. A source shared by both passes would go on to other draws and
    // force no collision.
    SeedRandom random(77);
    std::ostringstream out;
    ASSERT_TRUE(seed_patients(s, {.cabinet_id = p, .count = 12, .bilans_for = 0, .tag = tag, .with_rdv = false},
                              random, kClock, out))
        << out.str();
  }
  EXPECT_EQ(n("patients", p), 24);
  // The count of rows alone would accept repeated numbers; 24 distinct values show that the second
  // data set got new ones.
  EXPECT_EQ(s.scalar("SELECT COUNT(DISTINCT numero_securite_sociale) FROM patients WHERE cabinet_id = :c", {{"c", p}})
                ->as_int(),
            24);
}

// The database refuses every appointment, billing session and rehabilitation session of the first patient:
// each of the three steps skips, counts and names that patient, and keeps the other patients' rows.
TEST_F(SeedGeneratorTest, ARefusedItemIsSkippedAndTheRestOfItsStepKept) {
  auto s = app->db->session();
  const auto p = empty_practice("Cabinet Refus");
  // Evaluated inside the trigger for each inserted row, because the patients do not exist yet when
  // the trigger is created. NEW.cabinet_id limits the search to the practice being filled.
  const std::string first_patient = "(SELECT MIN(id) FROM patients WHERE cabinet_id = NEW.cabinet_id)";
  // PostgreSQL triggers need a function, shared here by the three tables, and RETURN NEW lets the
  // other patients' rows through. SQLite takes the condition and the refusal in the trigger
  // itself.
  if (s.is_postgresql())
    s.execute("CREATE FUNCTION refuse_premier() RETURNS trigger AS $$ BEGIN IF NEW.patient_id = " + first_patient +
              " THEN RAISE EXCEPTION 'refus du premier patient'; END IF; RETURN NEW; END $$ LANGUAGE plpgsql");
  for (const std::string table : {"rendezvous", "seances", "seances_reeducation"}) {
    if (s.is_postgresql())
      s.execute("CREATE TRIGGER refuse_" + table + " BEFORE INSERT ON " + table +
                " FOR EACH ROW EXECUTE FUNCTION refuse_premier()");
    else
      s.execute("CREATE TRIGGER refuse_" + table + " BEFORE INSERT ON " + table + " WHEN NEW.patient_id = " +
                first_patient + " BEGIN SELECT RAISE(ABORT, 'refus du premier patient'); END");
  }
  // Committed before the run, so that a rollback inside the generator cannot take the triggers
  // away with it.
  s.commit();

  SeedRandom random(5);
  std::ostringstream out;
  ASSERT_TRUE(seed_patients(s, {.cabinet_id = p, .count = 4, .bilans_for = 4}, random, kClock, out)) << out.str();
  const auto first = s.scalar("SELECT MIN(id) FROM patients WHERE cabinet_id = :c", {{"c", p}})->as_int();
  // The colon after the id makes the match exact: a message about patient 12 does not pass for one
  // about patient 1.
  const std::string who = " pour patient " + std::to_string(first) + ": ";
  const auto text = out.str();
  for (const std::string& line : {"❌ Erreur RDV" + who, "❌ Erreur séances" + who, "❌ Erreur séances rééducation" + who})
    EXPECT_TRUE(seed_output_has(text, line)) << line << "\n" << text;
  // On PostgreSQL a failed statement blocks its transaction until a rollback, at least to a
  // savepoint. A commit without error therefore shows that each refusal was contained within its
  // own item.
  EXPECT_FALSE(seed_output_has(text, "Erreur lors du commit")) << text;
  // One error for each of the three steps: a patient's refusal is counted once per step, however
  // many rows that patient was to get.
  EXPECT_TRUE(seed_output_has(text, "⚠️  Erreurs: 3\n")) << text;

  struct Step {
    const char* table;
    const char* summary;
    std::int64_t at_least;  // rows of the three other patients
  };
  // The minimums are for the three remaining patients: one appointment and one billing session
  // each, and three rehabilitation sessions each, which makes 9.
  for (const auto& step : {Step{"rendezvous", "Rendez-vous créés: ", 3}, Step{"seances", "Séances comptables créées: ", 3},
                           Step{"seances_reeducation", "Séances rééducation créées: ", 9}}) {
    SCOPED_TRACE(step.table);
    EXPECT_EQ(count(step.table, "patient_id = :p", {{"p", first}}), 0);
    // The number is read from the table and then looked for in the printed summary, so the report
    // has to agree with the rows really kept. The line break after it stops 3 from matching 30.
    const auto kept = n(step.table, p);
    EXPECT_GE(kept, step.at_least);
    EXPECT_TRUE(seed_output_has(text, step.summary + std::to_string(kept) + "\n")) << text;
  }
  EXPECT_EQ(n("patients", p), 4);
}

// The command line through its streams: each case's status and what it printed or changed.
TEST_F(SeedGeneratorTest, CommandLine) {
  const auto p = empty_practice("Cabinet Ligne");
  const std::string id = std::to_string(p);
  // No tag is given, so these six patients get the default one, seed-test, which the deletion
  // cases below name. This call separates options from values by a space, the next one mostly by
  // an equals sign.
  ASSERT_EQ(command({"--cabinet-id", id, "--count", "6", "--bilans-for", "3"}).status, 0);
  // The tag axb is chosen for the case a_b below: in a LIKE pattern an underscore matches any one
  // character, so an unescaped a_b would find these two patients.
  ASSERT_EQ(command({"--cabinet-id=" + id, "--count=2", "--bilans-for=0", "--tag", "axb"}).status, 0);
  const auto seeded = n("patients", p);
  ASSERT_EQ(seeded, 8);

  // patients_after is a running total, since the cases share one practice and nothing is restored
  // between them.
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string input;
    int status;
    std::string printed;
    std::int64_t patients_after;
  };
  // The order matters: eight patients stay until the deletion answered O removes the six tagged
  // seed-test, and the cases after it expect the two that are left.
  const std::vector<Case> cases{
      {"stats", {"--cabinet-id", id, "--stats"}, "", 0, "  Total: 8", 8},
      {"stats wins over delete", {"--cabinet-id", id, "--stats", "--delete-tag", "seed-test"}, "", 0, "📊 STATISTIQUES", 8},
      {"stats of no practice", {"--cabinet-id", "999999", "--stats"}, "", 1, "❌ Cabinet ID 999999 introuvable", 8},
      {"delete answered non", {"--cabinet-id", id, "--delete-tag", "seed-test"}, "non\n", 1, "❌ Suppression annulée", 8},
      {"wildcard tag finds nothing", {"--cabinet-id", id, "--delete-tag", "a_b"}, "oui\n", 0, "Aucun patient trouvé", 8},
      {"unknown tag", {"--cabinet-id", id, "--delete-tag", "inconnu"}, "", 0, "ℹ️  Aucun patient trouvé avec le tag [inconnu]", 8},
      {"dry run", {"--cabinet-id", id, "--dry-run"}, "", 0, "aucune modification effectuée", 8},
      {"delete answered O", {"--cabinet-id", id, "--delete-tag", "seed-test"}, "O\n", 0, "✅ 6 patients et", 2},
      {"percent tag", {"--cabinet-id", id, "--delete-tag", "%"}, "oui\n", 1, "", 2},
      {"unknown option", {"--cabinet-id", id, "--everything"}, "", 1, "", 2},
      {"missing practice", {"--count", "3"}, "", 1, "", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = all_counts();
    const Run r = command(c.args, c.input);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_TRUE(seed_output_has(r.out, c.printed)) << r.out;
    EXPECT_EQ(n("patients", p), c.patients_after);
    // The two excluded cases are well-formed commands that fail later, with a message on out. The
    // other failures are refused as wrong usage, on err, before anything is written.
    if (c.status == 1 && c.name != "stats of no practice" && c.name != "delete answered non") {
      EXPECT_TRUE(seed_output_has(r.err, "usage:")) << r.err;
      EXPECT_EQ(all_counts(), before);
    }
    // A dry run ends with status 0, so the check above does not reach it and it needs its own
    // proof that nothing was written.
    if (c.name == "dry run") {
      EXPECT_EQ(all_counts(), before);
      EXPECT_FALSE(seed_output_has(r.out, "💡"));
    }
  }
  // The deleted data set went whole; the other stayed.
  EXPECT_EQ(n("bilans", p), 0);
  // The set that stays was made with --bilans-for=0 and has no such rows of its own, so zero means
  // the deleted set left none behind.
  EXPECT_EQ(n("seances", p), 0);
  EXPECT_EQ(n("seances_reeducation", p), 0);
  // Equality means that each appointment still in the practice belongs to a patient tagged axb, so
  // none of the deleted patients' appointments remain.
  EXPECT_EQ(count("rendezvous", "cabinet_id = :c", {{"c", p}}), count("rendezvous", "cabinet_id = :c AND patient_id IN "
                                                                                   "(SELECT id FROM patients WHERE notes_internes LIKE '[SEED:axb]%')",
                                                                      {{"c", p}}));
}

// A practice holding real patients is refused; a real patient whose notes quote a marker is never deleted.
TEST_F(SeedGeneratorTest, RealPatientsAreNeverTouched) {
  const auto p = empty_practice("Cabinet Réel");
  const std::string id = std::to_string(p);
  ASSERT_EQ(command({"--cabinet-id", id, "--count", "3", "--bilans-for", "1"}).status, 0);
  {
    auto s = app->db->session();
    const auto author = s.scalar("SELECT MIN(id) FROM users WHERE cabinet_id = :c", {{"c", p}})->as_int();
    const auto real = test::make_patient(s, p, author, "Réel");
    // The marker stands in the middle of the note. Only a search tied to the start of the text
    // tells this patient from a seeded one.
    s.execute("UPDATE patients SET notes_internes = 'voir [SEED:seed-test] du lundi' WHERE id = :id", {{"id", real}});
    s.commit();
  }
  // Refused although three of the four patients are seeded: one real patient is enough. The count
  // stays at 3 + 1.
  const Run refused = command({"--cabinet-id", id, "--count", "3"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_TRUE(seed_output_has(refused.out, kRealPatients)) << refused.out;
  EXPECT_EQ(n("patients", p), 4);
  // Deleting is still allowed in a practice that refuses new seeding, and y counts as a yes. It
  // takes the three seeded patients and leaves one.
  EXPECT_EQ(command({"--cabinet-id", id, "--delete-tag", "seed-test"}, "y\n").status, 0);
  EXPECT_EQ(n("patients", p), 1);
  EXPECT_EQ(count("patients", "cabinet_id = :c AND nom = 'Réel'", {{"c", p}}), 1);
}

// The demo page: the form with its defaults, a refused count, then a run flashed on the practice list.
TEST_F(SeedGeneratorTest, DemoPage) {
  auto& super = as(test::login::superadmin);
  const auto form = super.get("/superadmin/cabinets/create-demo");
  ASSERT_EQ(form.status, 200);
  EXPECT_TRUE(seed_output_has(form.body, "Nombre de patients fictifs"));
  EXPECT_TRUE(seed_output_has(form.body, "value=\"15\""));
  // One above the upper limit of 200. A refusal answers 200 with the form, while a successful run
  // answers with a redirect.
  const auto refused = super.post("/superadmin/cabinets/create-demo", {{"patients_count", "201"}, {"tag", "ok"}});
  EXPECT_EQ(refused.status, 200);
  EXPECT_TRUE(seed_output_has(refused.body, "entre 1 et 200"));
  const auto bad_tag = super.post("/superadmin/cabinets/create-demo", {{"patients_count", "2"}, {"tag", "50%"}});
  EXPECT_EQ(bad_tag.status, 200);
  EXPECT_EQ(count("cabinets", "nom = :n", {{"n", std::string(kDemoCabinet)}}), 0);

  // The spaces around the tag are trimmed, as the marker counted below has none. A box left out of
  // the post counts as unticked.
  const auto done = super.post("/superadmin/cabinets/create-demo",
                               {{"patients_count", "3"}, {"with_rdv", "y"}, {"tag", " atelier-mars "}});
  ASSERT_EQ(done.status, 302) << done.body;
  const auto list = super.get(done.location());
  EXPECT_TRUE(seed_output_has(list.body, "Données de formation générées pour")) << list.body;
  EXPECT_TRUE(seed_output_has(list.body, "avec 3 patients et données associées."));
  EXPECT_EQ(count("patients", "notes_internes LIKE '[SEED:atelier-mars]%'"), 3);
  EXPECT_EQ(count("seances"), 0);  // billing unticked
  EXPECT_EQ(as(test::login::admin).get("/superadmin/cabinets/create-demo").status, 403);

  // Its edit page shows the orthoptist's specialty and saves a change as shown.
  std::int64_t demo = 0, orthoptie = 0;
  {
    // The session is closed at the end of this block, before the edit page is read and posted.
    auto s = app->db->session();
    demo = s.scalar("SELECT id FROM cabinets WHERE nom = :n", {{"n", std::string(kDemoCabinet)}})->as_int();
    orthoptie = models::Specialty::get_by_technical_name(s, "orthoptiste").value().id;
  }
  const std::string edit = "/superadmin/cabinets/" + std::to_string(demo) + "/edit";
  EXPECT_TRUE(seed_output_has(super.get(edit).body, "<option value=\"" + std::to_string(orthoptie) + "\" selected>"));
  const auto saved = super.post(edit, {{"nom", std::string(kDemoCabinet)},
                                       {"specialty_id", std::to_string(orthoptie)},
                                       {"is_active", "y"},
                                       {"ville", "Lyon"}});
  ASSERT_EQ(saved.status, 302) << saved.body.substr(0, 400);
  EXPECT_EQ(count("cabinets", "id = :id AND ville = :v", {{"id", demo}, {"v", "Lyon"}}), 1);
}

// A demo practice made before it took a specialty gets it at its next refill.
TEST_F(SeedGeneratorTest, ADemoPracticeWithoutSpecialtyGetsOneAtTheRefill) {
  auto s = app->db->session();
  // Using the demo practice's name makes the generator take up this row instead of creating
  // another, which is how the refill of an older practice is reproduced.
  const auto demo = empty_practice(kDemoCabinet);
  SeedRandom random(4);
  std::ostringstream out;
  ASSERT_TRUE(fill_demo_cabinet(s, {.patients_count = 1}, random, kClock, out).generated) << out.str();
  EXPECT_EQ(models::Cabinet::find(s, demo).value().specialty_id,
            models::Specialty::get_by_technical_name(s, "orthoptiste").value().id);
}

}  // namespace
}  // namespace qn
