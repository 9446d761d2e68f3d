// Documents and document templates on both databases: the rows as written and read back, the service's
// practice limits, its allow-list of changes, the default templates and documents made from templates.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/models/document.hpp"
#include "app/models/parametres_orthoptiste.hpp"
#include "app/services/records/document_service.hpp"
#include "framework/http/user_error.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/model.hpp"
#include "tests/support/database_fixture.hpp"
#include "tests/support/patient_records.hpp"
#include "tests/support/sign_in.hpp"

namespace qn {
namespace {

using namespace std::chrono;
using models::Document;
using models::DocumentTemplate;
using nlohmann::ordered_json;
using services::Contenu;
using test::count_rows;

// Midnight UTC of the given day, so whole dates can be compared with the stored timestamps.
sql::Timestamp document_day(int y, unsigned m, unsigned d) { return sys_days{year{y} / month{m} / d}; }

// Two practices, each with a user and a patient. Both patients bear the surname DURAND, so a
// search that ignored the practice would find the wrong one. The tests act for Cabinet A and use
// Cabinet B as the stranger.
class DocumentRecords : public test::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    cabinet = test::make_cabinet(s(), "Cabinet A");
    other_cabinet = test::make_cabinet(s(), "Cabinet B");
    user = test::make_user(s(), cabinet, "claire", "Praticien");
    other_user = test::make_user(s(), other_cabinet, "voisin", "Praticien");
    patient = test::make_patient(s(), cabinet, user, "DURAND", "Léa");
    other_patient = test::make_patient(s(), other_cabinet, other_user, "DURAND", "Léo");
    // Committed so that a test's own rollback does not take the common rows with it.
    s().commit();
  }
  services::Actor actor() const { return {user, {}, cabinet}; }
  // Counts entries recorded for Cabinet A only, whichever user made them.
  std::int64_t audit_rows(const std::string& action) {
    return count_rows(*db, "audit_logs", "action = :a AND cabinet_id = :c", {{"a", action}, {"c", cabinet}});
  }
  // Reads the columns the model itself lists. The result is dereferenced unchecked, so the
  // document must exist; a deletion is checked by counting rows instead.
  Document read_document(std::int64_t id) {
    return Document::fields().from_row(
        *s().query_one("SELECT " + Document::fields().select_list() + " FROM documents WHERE id = :id", {{"id", id}}));
  }
  // Commits at once and returns the row as created, with its id. Left out, `contenu` stays empty
  // rather than becoming an empty string.
  DocumentTemplate add_template(std::int64_t cabinet_id, const std::string& type, const std::string& titre,
                                bool active = true, std::optional<std::string> contenu = std::nullopt) {
    DocumentTemplate t;
    t.cabinet_id = cabinet_id;
    t.type_document = type;
    t.titre = titre;
    t.is_active = active;
    t.contenu = std::move(contenu);
    t = DocumentTemplate::create(s(), t);
    s().commit();
    return t;
  }
  // The fixed values, "Texte", 2 January 2026, "Paris" and "note", are what later tests expect in
  // fields an update did not name. Change them here and those expectations change too.
  Document add_document(std::int64_t cabinet_id, std::int64_t patient_id, std::int64_t author,
                        const std::string& type = models::kAttestation) {
    Document d;
    d.cabinet_id = cabinet_id;
    d.patient_id = patient_id;
    d.created_by_id = author;
    d.type_document = type;
    d.contenu = "Texte";
    d.date_document = document_day(2026, 1, 2);
    d.lieu_signature = "Paris";
    d.notes = "note";
    d = Document::create(s(), d);
    s().commit();
    return d;
  }

  // The service's clock always answers 5 January 2026. A document without a date of its own gets
  // that day, which differs from the 2 January of `add_document`, so the two cannot be confused.
  const services::DocumentService service{[] { return document_day(2026, 1, 5); }};
  std::int64_t cabinet = 0, other_cabinet = 0, user = 0, other_user = 0, patient = 0, other_patient = 0;
};

// Writes a document and a template with accented text, reads each back and compares the whole
// dictionaries, then singly some columns, timestamps among them.
TEST_F(DocumentRecords, RowsReadBackAsWritten) {
  Document d;
  d.cabinet_id = cabinet;
  d.patient_id = patient;
  d.created_by_id = user;
  d.type_document = models::kOrdonnance;
  // An array of one object with two keys: one prescription line.
  d.set_contenu_ordonnance(ordered_json::array({{{"acte", "Séances de rééducation"}, {"posologie", "10 séances"}}}));
  d.date_document = document_day(2026, 3, 31);
  d.lieu_signature = "Besançon";
  d.notes = "à revoir";
  d.docx_path = "1/documents/ordonnance_1.docx";
  const Document written = Document::create(s(), d);
  s().commit();

  const Document back = read_document(written.id);
  EXPECT_EQ(back.to_dict(), written.to_dict());
  EXPECT_EQ(back.get_contenu_parsed()[0]["acte"], "Séances de rééducation");
  EXPECT_EQ(back.date_document, document_day(2026, 3, 31));
  EXPECT_EQ(back.docx_path, d.docx_path);
  EXPECT_EQ(back.created_by_id, user);
  EXPECT_EQ(back.created_at, written.created_at);
  // On a new row the modification date equals the creation date, not an empty value.
  EXPECT_EQ(back.date_modification, written.created_at);

  // The template is inactive on purpose: reading by id still finds it, although the lists leave it
  // out.
  const auto t = add_template(cabinet, models::kAttestation, "Présence", false, "Je soussigné(e) {{PRATICIEN}}");
  const auto tb = service.get_template_by_id(s(), t.id, cabinet);
  ASSERT_TRUE(tb);
  EXPECT_EQ(tb->to_dict(), t.to_dict());
  EXPECT_EQ(tb->created_at, t.created_at);
}

// Of the five templates, the inactive one and the other practice's must never appear. "Suivi" is
// added before "Bilan", so the expected order can only come from sorting by title.
TEST_F(DocumentRecords, ActiveTemplatesOfTheTypeByTitle) {
  add_template(cabinet, models::kOrdonnance, "Suivi");
  add_template(cabinet, models::kOrdonnance, "Bilan");
  add_template(cabinet, models::kOrdonnance, "Archive", /*active=*/false);
  add_template(cabinet, models::kAttestation, "Attestation");
  add_template(other_cabinet, models::kOrdonnance, "Autre cabinet");

  std::vector<std::string> titles;
  for (const auto& t : DocumentTemplate::get_templates_by_type(s(), cabinet, models::kOrdonnance))
    titles.push_back(t.titre);
  EXPECT_EQ(titles, (std::vector<std::string>{"Bilan", "Suivi"}));
  titles.clear();
  for (const auto& t : service.list_templates(s(), cabinet)) titles.push_back(t.titre);
  EXPECT_EQ(titles, (std::vector<std::string>{"Attestation", "Bilan", "Suivi"}));
}

TEST_F(DocumentRecords, DefaultTemplatesAreAddedUncommittedAndNeverDeduplicated) {
  const auto first = service.create_default_templates(s(), cabinet);
  // The templates were only added to the open transaction, so the rollback leaves no row. The
  // returned objects are plain values and are still checked further down.
  s().rollback();
  EXPECT_EQ(count_rows(*db, "document_templates"), 0);

  service.create_default_templates(s(), cabinet);
  service.create_default_templates(s(), cabinet);
  s().commit();
  // Two calls with four templates each: the second call adds its own set beside the first.
  EXPECT_EQ(count_rows(*db, "document_templates", "cabinet_id = :c", {{"c", cabinet}}), 8);

  ASSERT_EQ(first.size(), 4u);
  std::vector<std::pair<std::string, std::string>> kinds;
  for (const auto& t : first) kinds.emplace_back(t.type_document, t.titre);
  EXPECT_EQ(kinds, (std::vector<std::pair<std::string, std::string>>{{"ordonnance", "Bilan Initial"},
                                                                    {"ordonnance", "Séances de Rééducation"},
                                                                    {"attestation", "Attestation de Présence"},
                                                                    {"attestation", "Attestation de Suivi"}}));
  EXPECT_EQ(first[1].get_contenu_parsed(),
            ordered_json::array({{{"acte", "Séances de rééducation"}, {"posologie", "À renouveler si nécessaire"}}}));
  EXPECT_EQ(first[0].get_contenu_parsed()[0]["posologie"], "");

  // A certificate made from the presence template prints the practitioner, the patient and its date.
  auto params = models::ParametresOrthoptiste::get_parametres(s(), cabinet).value();
  s().update("parametres_orthoptiste", params.id,
             {{"nom", "Martin"}, {"prenom", "Claire"}, {"ville_signature_defaut", "Lyon"}});
  s().commit();
  // The list is sorted by title, so "Attestation de Présence" stands before "Attestation de
  // Suivi". Each title exists twice by now, and either copy serves.
  const auto presence = service.list_templates(s(), cabinet, std::string(models::kAttestation)).front();
  // The date passed in takes the place of the clock's day and is printed with the day first: 3
  // February 2026 becomes "03/02/2026".
  const auto d = service.create_from_template(s(), presence.id, patient, cabinet, actor(), document_day(2026, 2, 3));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->contenu, "Je soussigné(e) Claire Martin, certifie que Léa DURAND s'est présenté(e) à mon cabinet le "
                        "03/02/2026 pour une consultation.");
  // No place was passed, so it comes from the practice's settings updated above.
  EXPECT_EQ(d->lieu_signature, "Lyon");
  EXPECT_EQ(read_document(d->id).contenu, d->contenu);
}

// Both the template and the patient must belong to the acting practice. One attempt uses a foreign
// template and one a foreign patient, with everything else valid, so each limit is tested alone.
TEST_F(DocumentRecords, PrescriptionFromTemplateTakesItsLinesAndStrangersGetNothing) {
  const auto lines = ordered_json::array({{{"acte", "Bilan"}, {"posologie", "[DATE]"}}});
  const auto t = add_template(cabinet, models::kOrdonnance, "Bilan", true, models::contenu_of_lines(lines));
  const auto foreign = add_template(other_cabinet, models::kOrdonnance, "Bilan", true, models::contenu_of_lines(lines));

  const auto d = service.create_from_template(s(), t.id, patient, cabinet, actor());
  ASSERT_TRUE(d);
  // The lines are copied unchanged, including the literal "[DATE]".
  EXPECT_EQ(read_document(d->id).get_contenu_parsed(), lines);
  EXPECT_EQ(d->date_document, document_day(2026, 1, 5));
  EXPECT_EQ(d->type_document, models::kOrdonnance);

  EXPECT_FALSE(service.create_from_template(s(), foreign.id, patient, cabinet, actor()));
  EXPECT_FALSE(service.create_from_template(s(), t.id, other_patient, cabinet, actor()));
  // The two refused attempts left no row behind.
  EXPECT_EQ(count_rows(*db, "documents"), 1);
}

TEST_F(DocumentRecords, CreationCommitsThenAuditsAndRefusesAnotherPracticesPatient) {
  // Passes no date and no notes; the date falls back to the service's clock, as checked below.
  const auto d = service.create(s(),
                                {.patient_id = patient,
                                 .type_document = models::kOrdonnance,
                                 .contenu = Contenu::lines(ordered_json::array({{{"acte", "Rééducation"}}})),
                                 .date_document = std::nullopt,
                                 .lieu_signature = "Paris",
                                 .notes = std::nullopt},
                                cabinet, actor());
  s().rollback();  // nothing left to roll back: the creation committed
  const Document back = read_document(d.id);
  // Lines are stored as compact JSON text with the accents kept as they are, not as escape
  // sequences.
  EXPECT_EQ(back.contenu, R"([{"acte":"Rééducation"}])");
  EXPECT_EQ(back.date_document, document_day(2026, 1, 5));
  EXPECT_EQ(back.created_by_id, user);
  EXPECT_EQ(audit_rows("document_create"), 1);

  try {
    // The other practice's patient is reported as not found, so the answer does not tell that the
    // record exists.
    service.create(s(), {.patient_id = other_patient, .type_document = models::kAttestation}, cabinet, actor());
    ADD_FAILURE() << "another practice's patient accepted";
  } catch (const http::UserError& e) {
    EXPECT_EQ(e.status, 404);
  }
  EXPECT_EQ(count_rows(*db, "documents"), 1);
}

// Each posted body changes the allowed columns it names, never the practice, patient, author or DOCX.
struct ChangesCase {
  // Becomes part of the test's name, where gtest accepts only letters, digits and underscores.
  std::string name;
  ordered_json body;
  // This and the fields below are the row expected after the update, not the values sent.
  std::optional<std::string> contenu;
  sql::Timestamp date;
  std::optional<std::string> lieu, notes;
};
// gtest prints this name when a case fails, instead of a dump of the object's bytes.
void PrintTo(const ChangesCase& c, std::ostream* os) { *os << c.name; }

class DocumentUpdate : public DocumentRecords, public ::testing::WithParamInterface<ChangesCase> {};

// One posted body is applied to a known document and the whole row is checked: the four changeable
// columns against the case, the others against their values from before.
TEST_P(DocumentUpdate, ChangesOnlyTheAllowedFields) {
  const auto& c = GetParam();
  const Document before = add_document(cabinet, patient, user);
  // An old stamp lets the check below notice a new one without waiting for the clock to move on,
  // and a known DOCX path shows whether the update touches it.
  s().update("documents", before.id, {{"updated_at", sql::Timestamp(document_day(2020, 1, 1))}, {"docx_path", "a.docx"}});
  s().commit();

  const auto changed =
      service.update(s(), before.id, cabinet, services::DocumentChanges::from_json(c.body), actor());
  ASSERT_TRUE(changed);
  const Document after = read_document(before.id);
  EXPECT_EQ(after.contenu, c.contenu);
  EXPECT_EQ(after.date_document, c.date);
  EXPECT_EQ(after.lieu_signature, c.lieu);
  EXPECT_EQ(after.notes, c.notes);
  EXPECT_EQ(after.cabinet_id, cabinet);
  EXPECT_EQ(after.patient_id, patient);
  EXPECT_EQ(after.created_by_id, user);
  EXPECT_EQ(after.type_document, models::kAttestation);
  EXPECT_EQ(after.docx_path, "a.docx");
  EXPECT_EQ(after.created_at, before.created_at);
  // An empty optional orders below any value, so a missing stamp fails here as well.
  EXPECT_GT(after.updated_at, std::optional<sql::Timestamp>(document_day(2020, 1, 1)));
  // Holds for the empty body too: an update that names nothing still leaves its audit entry.
  EXPECT_EQ(audit_rows("document_update"), 1);
}

// The values after each body are the expected text, date, place and notes. An empty string for the
// notes is stored as such and not turned into null. Fields outside the allow-list are ignored
// without an error, so the last case still changes its notes.
INSTANTIATE_TEST_SUITE_P(
    Cases, DocumentUpdate,
    ::testing::Values(
        ChangesCase{"nothing_named_still_stamps", ordered_json::object(), "Texte", document_day(2026, 1, 2), "Paris", "note"},
        ChangesCase{"allowed_fields",
                    {{"contenu", "{{PATIENT}}"}, {"date_document", "2026-04-01"}, {"lieu_signature", "Lyon"},
                     {"notes", ""}},
                    "{{PATIENT}}", document_day(2026, 4, 1), "Lyon", ""},
        ChangesCase{"lines_stored_as_json", {{"contenu", ordered_json::array({{{"acte", "Bilan"}}})}},
                    R"([{"acte":"Bilan"}])", document_day(2026, 1, 2), "Paris", "note"},
        ChangesCase{"owner_and_record_fields_ignored",
                    {{"cabinet_id", 999},
                     {"patient_id", 999},
                     {"created_by_id", 999},
                     {"type_document", "ordonnance"},
                     {"docx_path", "b.docx"},
                     {"created_at", "2000-01-01T00:00:00"},
                     {"id", 999},
                     {"notes", "gardée"}},
                    "Texte", document_day(2026, 1, 2), "Paris", "gardée"}),
    [](const auto& info) { return info.param.name; });

// Reading, changing, deleting, listing and searching all treat the foreign document as absent
// instead of raising an error, and nothing is audited. The practice's own document, deleted at the
// end, shows that the same call works when the owner matches.
TEST_F(DocumentRecords, AnotherPracticesDocumentIsMissingToEveryOperation) {
  const Document foreign = add_document(other_cabinet, other_patient, other_user);

  EXPECT_FALSE(service.get_by_id(s(), foreign.id, cabinet));
  EXPECT_FALSE(service.update(s(), foreign.id, cabinet, services::DocumentChanges{.lieu_signature = "Lyon"}, actor()));
  EXPECT_FALSE(service.delete_document(s(), foreign.id, cabinet, actor()));
  EXPECT_TRUE(service.list_by_patient(s(), other_patient, cabinet).empty());
  EXPECT_TRUE(service.search(s(), cabinet).empty());
  EXPECT_EQ(read_document(foreign.id).lieu_signature, "Paris");
  EXPECT_EQ(audit_rows("document_update") + audit_rows("document_delete"), 0);

  const Document own = add_document(cabinet, patient, user);
  EXPECT_TRUE(service.delete_document(s(), own.id, cabinet, actor()));
  EXPECT_EQ(count_rows(*db, "documents", "id = :id", {{"id", own.id}}), 0);
  EXPECT_EQ(audit_rows("document_delete"), 1);
}

// The posted change names the practice and the type as well, but only the title and the active
// flag take effect. The text was not named and stays.
TEST_F(DocumentRecords, TemplateChangesKeepPracticeAndType) {
  const auto t = add_template(cabinet, models::kAttestation, "Présence", true, "Texte");
  const auto changed = service.update_template(
      s(), t.id, cabinet,
      services::TemplateChanges::from_json(
          {{"titre", "Suivi"}, {"cabinet_id", other_cabinet}, {"type_document", "ordonnance"}, {"is_active", false}}),
      actor());
  ASSERT_TRUE(changed);
  const auto back = service.get_template_by_id(s(), t.id, cabinet);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->titre, "Suivi");
  EXPECT_EQ(back->contenu, "Texte");
  EXPECT_EQ(back->type_document, models::kAttestation);
  EXPECT_FALSE(back->is_active);
  // Switched off, the template leaves the list, although the lookup by id above still returns it.
  EXPECT_TRUE(service.list_templates(s(), cabinet).empty());

  EXPECT_FALSE(service.update_template(s(), t.id, other_cabinet, {.titre = "X"}, actor()));
  EXPECT_FALSE(service.delete_template(s(), t.id, other_cabinet, actor()));
  EXPECT_TRUE(service.delete_template(s(), t.id, cabinet, actor()));
  EXPECT_FALSE(service.get_template_by_id(s(), t.id, cabinet));
  // One change and one deletion went through. The two attempts made for the other practice add
  // nothing to the count.
  EXPECT_EQ(audit_rows("document_template_update") + audit_rows("document_template_delete"), 2);
}

TEST_F(DocumentRecords, SearchByPatientNameTypeAndLimit) {
  const auto martin = test::make_patient(s(), cabinet, user, "MARTIN", "Jules");
  const auto lefevre = test::make_patient(s(), cabinet, user, "LEFÈVRE", "Élise");
  s().commit();
  add_document(cabinet, patient, user, models::kAttestation);
  add_document(cabinet, patient, user, models::kOrdonnance);
  add_document(cabinet, martin, user, models::kOrdonnance);

  // Reduces the results to patient ids, so one comparison covers the matches, their number and
  // their order.
  auto patients_of = [](const std::vector<Document>& docs) {
    std::vector<std::int64_t> out;
    for (const auto& d : docs) out.push_back(d.patient_id);
    return out;
  };
  EXPECT_EQ(patients_of(service.search(s(), cabinet, std::string("durand"))),
            (std::vector<std::int64_t>{patient, patient}));
  // A match may lie inside either name and ignores case: "UL" finds "Jules". The type narrows the
  // result further.
  EXPECT_EQ(patients_of(service.search(s(), cabinet, std::string("UL"), std::string(models::kOrdonnance))),
            (std::vector<std::int64_t>{martin}));
  EXPECT_EQ(service.search(s(), cabinet, std::string("50%")).size(), 0u);
  const auto accented = add_document(cabinet, lefevre, user);
  // Case is ignored for accented letters too: "lefèvre" must find "LEFÈVRE". SQLite's built-in
  // LIKE folds only ASCII letters, so on that database this needs more than a plain LIKE.
  for (const char* text : {"lefèvre", "Élise", "élise"}) {
    const auto found = service.search(s(), cabinet, std::string(text));
    ASSERT_EQ(found.size(), 1u) << text;
    EXPECT_EQ(found[0].id, accented.id) << text;
  }
  EXPECT_EQ(service.search(s(), cabinet, std::nullopt, std::string(models::kOrdonnance)).size(), 2u);
  const auto one = service.search(s(), cabinet, std::nullopt, std::nullopt, 1);
  ASSERT_EQ(one.size(), 1u);
  // All four documents carry the same document date, so that date cannot be what puts the last one
  // added first.
  EXPECT_EQ(one[0].id, accented.id);
}

}  // namespace
}  // namespace qn
