/*
 * Stores the practices, the paramedical specialties and the outside tests offered to them, along
 * with their built-in rows and the steps that bring older data into these tables. Each type's
 * field list feeds its table, its SELECT texts, its inserts and its dictionary. A practice carries
 * a loaded copy of its specialty, and its names and titles are read from that copy, falling back
 * on the specialty_type text. The default specialties have to be inserted first: the test
 * migration does nothing without "orthoptiste", and the change from specialty_type to specialty_id
 * looks its targets up among them.
 */
#include "app/models/cabinet.hpp"

#include "app/models/model_error.hpp"
#include "app/models/tables.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/model.hpp"

namespace qn::models {
namespace {

using namespace qn::sql;
using nlohmann::ordered_json;

// The rows of kSpecialties fill these members by position, so a member added or moved here means
// editing every row.
struct SpecialtySeed {
  const char *name, *technical, *description, *icon, *color, *title, *female, *plural;
  bool system;
  int order;
};

// insert_default_specialties recognises an entry by its technical name. Changing one here makes
// the next run treat the entry as new, and its unique name then collides with the row already
// stored. "orthoptiste" and "autre" are also looked up by the migrations below. Order 99 keeps
// "Autre" behind the others, numbered 1 to 9.
const SpecialtySeed kSpecialties[] = {
    {"Orthoptie", "orthoptiste", "Rééducation et réadaptation de la fonction visuelle", "fas fa-eye", "blue", "Orthoptiste",
     "Orthoptiste", "Orthoptistes", true, 1},
    {"Orthophonie", "orthophoniste", "Troubles de la communication, du langage et de la déglutition",
     "fas fa-comment-medical", "purple", "Orthophoniste", "Orthophoniste", "Orthophonistes", false, 2},
    {"Psychomotricité", "psychomotricien", "Troubles psychomoteurs et développementaux", "fas fa-child", "green",
     "Psychomotricien", "Psychomotricienne", "Psychomotriciens", false, 3},
    {"Ergothérapie", "ergotherapeute", "Autonomie et indépendance dans les activités quotidiennes", "fas fa-hands-helping",
     "orange", "Ergothérapeute", "Ergothérapeute", "Ergothérapeutes", false, 4},
    {"Kinésithérapie", "kinesitherapeute", "Rééducation motrice et fonctionnelle", "fas fa-running", "red",
     "Kinésithérapeute", "Kinésithérapeute", "Kinésithérapeutes", false, 5},
    {"Podologie", "podologue", "Affections du pied et troubles de la marche", "fas fa-shoe-prints", "teal", "Podologue",
     "Podologue", "Podologues", false, 6},
    {"Diététique", "dieteticien", "Nutrition et équilibre alimentaire", "fas fa-apple-alt", "lime", "Diététicien",
     "Diététicienne", "Diététiciens", false, 7},
    {"Audioprothèse", "audioprothesiste", "Correction des déficiences auditives", "fas fa-deaf", "indigo",
     "Audioprothésiste", "Audioprothésiste", "Audioprothésistes", false, 8},
    {"Orthoprothèse", "orthoprothesiste", "Appareillage orthopédique et prothétique", "fas fa-wheelchair", "gray",
     "Orthoprothésiste", "Orthoprothésiste", "Orthoprothésistes", false, 9},
    {"Autre", "autre", "Autre spécialité paramédicale", "fas fa-user-md", "slate", "Praticien", "Praticienne", "Praticiens",
     true, 99},
};

// url_column names the column of the former settings table that held this test's address;
// migrate_from_parametres_tests reads it by that name.
struct TestSeed {
  const char *name, *code, *description, *url_column;
};
const TestSeed kTests[] = {
    {"DEM Test", "dem_test", "Developmental Eye Movement Test", "dem_test_url"},
    {"PVSE", "pvse", "Perception Visuelle Sans Erreur", "pvse_url"},
    {"MVPT", "mvpt", "Motor-Free Visual Perception Test", "mvpt_url"},
    {"TVPS", "tvps", "Test of Visual Perceptual Skills", "tvps_url"},
};

// The practice's dictionary shows missing times as empty texts.
ordered_json iso_or_blank(const std::optional<Timestamp>& t) { return t ? format_iso(*t) : ""; }

}  // namespace

// The dictionary gives professional_title_female through get_professional_title, so a specialty
// without a female form shows its ordinary title there, not null. The two times are stored but
// stay out of the dictionary.
const Model<Specialty>& Specialty::fields() {
  static const Model<Specialty> m{
      "specialties",
      {{&Specialty::id, col::id()},
       {&Specialty::name, col::string("name", 100).not_null().unique_key()},
       {&Specialty::technical_name, col::string("technical_name", 50).not_null().unique_key()},
       {&Specialty::description, col::string("description", 255)},
       {&Specialty::icon, col::string("icon", 50).default_to("fas fa-user-md")},
       {&Specialty::color, col::string("color", 20).default_to("blue")},
       {&Specialty::professional_title, col::string("professional_title", 100).not_null()},
       field(&Specialty::professional_title_female, col::string("professional_title_female", 100))
           .dict_as([](const Specialty& sp) -> ordered_json { return sp.get_professional_title("female"); }),
       {&Specialty::professional_title_plural, col::string("professional_title_plural", 100)},
       {&Specialty::is_active, col::boolean("is_active").not_null().default_to(true)},
       {&Specialty::is_system, col::boolean("is_system").not_null().default_to(false)},
       {&Specialty::order, col::integer("order").default_to(0)},
       field(&Specialty::created_at, col::date_time("created_at")).not_in_dict(),
       field(&Specialty::updated_at, col::date_time("updated_at")).not_in_dict()},
      {},
      {{"idx_specialty_active", {"is_active"}}, {"idx_specialty_technical", {"technical_name"}}}};
  return m;
}

const Model<ExternalTest>& ExternalTest::fields() {
  static const Model<ExternalTest> m{
      "external_tests",
      {{&ExternalTest::id, col::id()},
       {&ExternalTest::name, col::string("name", 100).not_null()},
       {&ExternalTest::code, col::string("code", 50).not_null().unique_key()},
       {&ExternalTest::description, col::string("description", 255)},
       {&ExternalTest::url, col::string("url", 500)},
       {&ExternalTest::icon, col::string("icon", 50).default_to("fas fa-external-link-alt")},
       {&ExternalTest::is_active, col::boolean("is_active").not_null().default_to(true)},
       {&ExternalTest::order, col::integer("order").default_to(0)},
       field(&ExternalTest::created_at, col::date_time("created_at")).not_in_dict(),
       field(&ExternalTest::updated_at, col::date_time("updated_at")).not_in_dict(),
       // The test outlives the super-administrator who last changed it.
       field(&ExternalTest::updated_by_id, col::integer("updated_by_id").indexed().refs("users", OnDelete::set_null)).not_in_dict()}};
  return m;
}

// specialty_name and professional_title are computed entries of the dictionary, not columns. They
// depend on the loaded specialty, so a practice built by from_row alone shows the fallback
// wording. The default JSON of modules_enabled repeats the keys of kModuleKeys; a new module has
// to be added to both, and to the names in get_all_modules.
const Model<Cabinet>& Cabinet::fields() {
  static const Model<Cabinet> m{
      "cabinets",
      {{&Cabinet::id, col::id()},
       {&Cabinet::nom, col::string("nom", 100).not_null().unique_key()},
       {&Cabinet::adresse, col::text("adresse")},
       {&Cabinet::code_postal, col::string("code_postal", 10)},
       {&Cabinet::ville, col::string("ville", 100)},
       {&Cabinet::telephone, col::string("telephone", 20)},
       {&Cabinet::email, col::string("email", 120)},
       {&Cabinet::siret, col::string("siret", 14)},
       {&Cabinet::is_active, col::boolean("is_active").not_null().default_to(true)},
       field(&Cabinet::modules_enabled,
             col::json("modules_enabled")
                 .default_json(R"({"ia": true, "comptabilite": true, "planning": true, "bilan": true, "taches": true})"))
           .dict_as([](const Cabinet& c) -> ordered_json {
             // A null column is shown as an empty object, so readers of the dictionary can look up
             // keys without a null check.
             return c.modules_enabled.is_null() ? ordered_json::object() : c.modules_enabled;
           }),
       {&Cabinet::specialty_id, col::integer("specialty_id").indexed().refs("specialties")},
       {&Cabinet::specialty_type, col::string("specialty_type", 20).not_null().default_to("orthoptiste")},
       computed<Cabinet>("specialty_name", [](const Cabinet& c) -> ordered_json { return c.get_specialty_name(); }),
       computed<Cabinet>("professional_title",
                         [](const Cabinet& c) -> ordered_json { return c.get_professional_title(); }),
       field(&Cabinet::created_at, col::date_time("created_at"))
           .insert_only()
           .dict_as([](const Cabinet& c) { return iso_or_blank(c.created_at); }),
       field(&Cabinet::updated_at, col::date_time("updated_at")).dict_as([](const Cabinet& c) {
         return iso_or_blank(c.updated_at);
       }),
       field(&Cabinet::onboarding_completed, col::boolean("onboarding_completed").not_null().default_to(false))
           .not_in_dict()}};
  return m;
}

// Specialties come before the practices and link tables that refer to them. In both link tables
// the two ids together form the primary key, so a pair can be stored once, and deleting either
// side removes the link.
std::vector<Table> cabinet_tables() {
  return {
      Specialty::fields().table(),
      Cabinet::fields().table(),
      ExternalTest::fields().table(),
      Table{"specialty_external_tests",
            {col::integer("specialty_id").primary().refs("specialties", OnDelete::cascade),
             col::integer("external_test_id").primary().refs("external_tests", OnDelete::cascade),
             col::date_time("created_at")},
            {},
            // A test's removal cascades to its links, found through this index: the key leads with the specialty.
            {{"ix_specialty_external_tests_external_test_id", {"external_test_id"}}}},
      // Created once the custom links' table (installation settings) is declared.
      Table{"specialty_custom_links",
            {col::integer("specialty_id").primary().refs("specialties", OnDelete::cascade),
             col::integer("lien_personnalise_id").primary().refs("liens_personnalises", OnDelete::cascade),
             col::date_time("created_at")},
            {},
            // As above, for a link's removal.
            {{"ix_specialty_custom_links_lien_personnalise_id", {"lien_personnalise_id"}}}},
  };
}

namespace {

// Statements of specialties, outside tests and practices, built once from the field lists.
struct CabinetSql {
  // The statements below are built from this text, and members are initialised in declaration
  // order, so each select has to stay above its users.
  const std::string specialty_select = "SELECT " + Specialty::fields().select_list() + " FROM specialties";
  const std::string specialty_by_id = specialty_select + " WHERE id = :id";
  const std::string specialty_by_technical_name = specialty_select + " WHERE technical_name = :t ORDER BY id LIMIT 1";
  // "order" is a reserved word in SQL, hence the quotes. Specialties with the same order are
  // sorted by name.
  const std::string active_specialties = specialty_select + " WHERE is_active = :on ORDER BY \"order\", name";
  const std::string specialties_by_id = specialty_select + " ORDER BY id";

  const std::string active_tests =
      "SELECT " + ExternalTest::fields().select_list() + " FROM external_tests WHERE is_active = :on ORDER BY \"order\", id";
  // The columns carry the prefix t because the link table has a created_at too, and a bare
  // created_at would be ambiguous in the join.
  const std::string tests_for_specialty =
      "SELECT " + ExternalTest::fields().select_list("t") +
      " FROM external_tests t JOIN specialty_external_tests a ON a.external_test_id = t.id"
      " WHERE a.specialty_id = :sid AND t.is_active = :on ORDER BY t.\"order\", t.id";

  const std::string cabinet_select = "SELECT " + Cabinet::fields().select_list() + " FROM cabinets";
  const std::string cabinet_by_id = cabinet_select + " WHERE id = :id";
  const std::string cabinet_by_nom = cabinet_select + " WHERE nom = :nom";
  const std::string active_cabinets = cabinet_select + " WHERE is_active = :on ORDER BY nom";

  static constexpr const char* kTechnicalNames = "SELECT technical_name FROM specialties";
  static constexpr const char* kTestForSpecialty =
      "SELECT 1 FROM specialty_external_tests WHERE external_test_id = :t AND specialty_id = :sid";
  static constexpr const char* kTestSpecialtyNames =
      "SELECT sp.technical_name FROM specialties sp JOIN specialty_external_tests a ON a.specialty_id = sp.id "
      "WHERE a.external_test_id = :t ORDER BY sp.id";
  static constexpr const char* kTestCodeUsed = "SELECT 1 FROM external_tests WHERE code = :c";
  static constexpr const char* kLinkTest =
      "INSERT INTO specialty_external_tests (specialty_id, external_test_id, created_at) VALUES (:s, :t, :now)";
  // Selects just the practices still without a link, so running the migration again leaves linked
  // ones alone.
  static constexpr const char* kWithoutSpecialtyId = "SELECT id, specialty_type FROM cabinets WHERE specialty_id IS NULL";
  static constexpr const char* kSetSpecialtyId = "UPDATE cabinets SET specialty_id = :sid, updated_at = :now WHERE id = :id";
  static constexpr const char* kCountUsers = "SELECT count(*) FROM users WHERE cabinet_id = :c AND is_active = :on";
  static constexpr const char* kCountPatients = "SELECT count(*) FROM patients WHERE cabinet_id = :c AND is_active = :on";
  // Unlike the two counts above it has no filter: drafts and hidden assessments count as well.
  static constexpr const char* kCountBilans = "SELECT count(*) FROM bilans WHERE cabinet_id = :c";
};

// The texts are built on the first call and shared afterwards. Waiting until then also avoids
// depending on the order in which static objects of different source files are initialised.
const CabinetSql& cabinet_statements() {
  static const CabinetSql q;
  return q;
}

}  // namespace

// --- Specialty ---

Specialty Specialty::from_row(const Row& r) { return fields().from_row(r); }

std::optional<Specialty> Specialty::find(Session& s, std::int64_t id) {
  auto r = s.query_one(cabinet_statements().specialty_by_id, {{"id", id}});
  if (!r) return std::nullopt;
  return from_row(*r);
}

std::optional<Specialty> Specialty::get_by_technical_name(Session& s, const std::string& technical_name) {
  auto r = s.query_one(cabinet_statements().specialty_by_technical_name, {{"t", technical_name}});
  if (!r) return std::nullopt;
  return from_row(*r);
}

std::vector<Specialty> Specialty::get_active_specialties(Session& s) {
  std::vector<Specialty> out;
  for (const auto& r : s.query(cabinet_statements().active_specialties, {{"on", true}}))
    out.push_back(from_row(r));
  return out;
}

// Adds the built-in specialties whose technical name is not stored yet and answers how many it
// added. Rows already present are not touched, so changes made to them survive, and a second run
// adds nothing.
int Specialty::insert_default_specialties(Session& s) {
  std::vector<std::string> existing;
  for (const auto& r : s.query(CabinetSql::kTechnicalNames)) existing.push_back(r.at(0).as_string());
  int created = 0;
  const auto now = utc_now();
  try {
    for (const auto& d : kSpecialties) {
      // Compares the text, not the pointer, since one side is a std::string.
      if (std::find(existing.begin(), existing.end(), d.technical) != existing.end()) continue;
      Specialty sp;
      sp.name = d.name;
      sp.technical_name = d.technical;
      sp.description = d.description;
      sp.icon = d.icon;
      sp.color = d.color;
      sp.professional_title = d.title;
      sp.professional_title_female = d.female;
      sp.professional_title_plural = d.plural;
      sp.is_active = true;
      sp.is_system = d.system;
      sp.order = d.order;
      // One instant, taken before the loop, serves for both times of every row added in this run.
      sp.created_at = sp.updated_at = now;
      s.insert("specialties", fields().insert_params(sp));
      ++created;
    }
  } catch (const DatabaseError& e) {
    // The name is unique as well as the technical name: a stored "Podologie" under another
    // technical name passes the check above and fails at the insert.
    refuse(s, e, "Une spécialité de ce nom existe déjà.");
  }
  // With nothing added there is no commit, and the caller's open transaction stays as it was.
  if (created > 0) s.commit();
  return created;
}

// Just the exact text "female" selects the female form, and a missing or empty one falls back:
// "female" gives "Diététicienne" for the built-in dietetics entry, while any other value gives
// "Diététicien".
std::string Specialty::get_professional_title(const std::string& gender) const {
  if (gender == "female" && professional_title_female && !professional_title_female->empty()) return *professional_title_female;
  return professional_title;
}

ordered_json Specialty::to_dict() const { return fields().to_dict(*this); }

// --- ExternalTest ---

ExternalTest ExternalTest::from_row(const Row& r) { return fields().from_row(r); }

std::vector<ExternalTest> ExternalTest::get_all_active(Session& s) {
  std::vector<ExternalTest> out;
  for (const auto& r : s.query(cabinet_statements().active_tests, {{"on", true}}))
    out.push_back(from_row(r));
  return out;
}

std::vector<ExternalTest> ExternalTest::get_for_specialty(Session& s, std::int64_t specialty_id) {
  std::vector<ExternalTest> out;
  for (const auto& r : s.query(cabinet_statements().tests_for_specialty, {{"sid", specialty_id}, {"on", true}}))
    out.push_back(from_row(r));
  return out;
}

// Looks at the link alone. An inactive test that is linked answers true here, while
// get_for_specialty leaves it out.
bool ExternalTest::is_available_for_specialty(Session& s, std::int64_t specialty_id) const {
  return s.query_one(CabinetSql::kTestForSpecialty, {{"t", id}, {"sid", specialty_id}}).has_value();
}

// Answers technical names, such as "orthoptiste" and not "Orthoptie", by ascending specialty id.
std::vector<std::string> ExternalTest::specialty_names(Session& s) const {
  std::vector<std::string> out;
  for (const auto& r : s.query(CabinetSql::kTestSpecialtyNames, {{"t", id}}))
    out.push_back(r.at(0).as_string());
  return out;
}

// The specialties are not part of the field list; they cost one more query for each test.
ordered_json ExternalTest::to_dict(Session& s) const {
  ordered_json j = fields().to_dict(*this);
  j["specialties"] = specialty_names(s);
  return j;
}

// Creates the built-in tests that are missing, takes their addresses from the former settings
// table where it exists, and links each to the "orthoptiste" specialty. Answers the number
// created. Without that specialty it answers 0 before writing anything.
int ExternalTest::migrate_from_parametres_tests(Session& s) {
  auto ortho = Specialty::get_by_technical_name(s, "orthoptiste");
  if (!ortho) return 0;
  std::optional<Row> former;
  // The former table is not declared here and its link columns vary by version: read whole, by name.
  if (table_exists(s, "parametres_globaux_tests")) former = s.query_one("SELECT * FROM parametres_globaux_tests ORDER BY id LIMIT 1");
  int created = 0;
  const auto now = utc_now();
  try {
    for (const auto& t : kTests) {
      // A test whose code is stored already is skipped whole, its link to the specialty included,
      // which makes the migration repeatable.
      if (s.query_one(CabinetSql::kTestCodeUsed, {{"c", t.code}})) continue;
      ExternalTest test;
      test.name = t.name;
      test.code = t.code;
      test.description = t.description;
      // Without the former table, or when it lacks this column, the test is created with no
      // address.
      if (former && former->has(t.url_column)) test.url = former->opt<std::string>(t.url_column);
      test.icon = "fas fa-external-link-alt";
      test.is_active = true;
      // Numbers the tests in the order they are inserted: starting from an empty table, "dem_test"
      // gets 0 and "tvps" gets 3.
      test.order = created;
      test.created_at = test.updated_at = now;
      auto id = s.insert("external_tests", fields().insert_params(test));
      // The link needs the id that the insert has just answered, so the test has to come first.
      s.execute(CabinetSql::kLinkTest, {{"s", ortho->id}, {"t", id}, {"now", now}});
      ++created;
    }
  } catch (const DatabaseError& e) {
    refuse(s, e, "Un test de ce code existe déjà.");
  }
  // One commit covers the tests and their links, so neither is stored without the other.
  s.commit();
  return created;
}

// --- Cabinet ---

const char* const Cabinet::kModuleKeys[5] = {"ia", "comptabilite", "planning", "bilan", "taches"};

// The same keys as the column's default JSON, for a practice created in code without a choice of
// modules.
ordered_json Cabinet::default_modules() {
  ordered_json m = ordered_json::object();
  for (const char* k : kModuleKeys) m[k] = true;
  return m;
}

Cabinet Cabinet::from_row(const Row& r) { return fields().from_row(r); }

namespace {
// Turns a found row into a practice and loads its specialty with a second query. No row gives
// nothing. If specialty_id leads to no stored specialty, the member stays empty and names fall
// back on specialty_type.
std::optional<Cabinet> load_one(Session& s, const std::optional<Row>& r) {
  if (!r) return std::nullopt;
  Cabinet c = Cabinet::from_row(*r);
  if (c.specialty_id) c.specialty = Specialty::find(s, *c.specialty_id);
  return c;
}
}  // namespace

std::optional<Cabinet> Cabinet::find(Session& s, std::int64_t id) {
  return load_one(s, s.query_one(cabinet_statements().cabinet_by_id, {{"id", id}}));
}

std::optional<Cabinet> Cabinet::find_by_nom(Session& s, const std::string& nom) {
  return load_one(s, s.query_one(cabinet_statements().cabinet_by_nom, {{"nom", nom}}));
}

// Inserts the practice and answers it with its id and its specialty loaded. It does not commit, so
// the caller must, as create_default_cabinet does.
Cabinet Cabinet::create(Session& s, Cabinet c) {
  const auto now = utc_now();
  if (!c.created_at) c.created_at = now;
  // Overwrites any updated_at the caller passed: a new practice counts as last changed when it was
  // created.
  c.updated_at = c.created_at;
  // Only null means no choice. An empty object is kept, and leaves every module off.
  if (c.modules_enabled.is_null()) c.modules_enabled = default_modules();
  try {
    c.id = s.insert("cabinets", fields().insert_params(c));
  } catch (const DatabaseError& e) {
    refuse(s, e, "Un cabinet portant ce nom existe déjà.");
  }
  if (c.specialty_id) c.specialty = Specialty::find(s, *c.specialty_id);
  return c;
}

// Stamps the change time before the parameters are built, so it is part of the update. The loaded
// specialty is not read again: after changing specialty_id, find the practice anew before asking
// for its names. The caller commits.
void Cabinet::save(Session& s) {
  updated_at = utc_now();
  try {
    s.update("cabinets", id, fields().update_params(*this));
  } catch (const DatabaseError& e) {
    refuse(s, e, "Un cabinet portant ce nom existe déjà.");
  }
}

// Looks for the practice by name first, so repeated calls answer the same row, active or not. Just
// the call that creates it commits.
Cabinet Cabinet::create_default_cabinet(Session& s) {
  if (auto c = find_by_nom(s, "Cabinet Principal")) return *c;
  Cabinet c;
  c.nom = "Cabinet Principal";
  c.adresse = "À définir";
  c.is_active = true;
  c = create(s, std::move(c));
  s.commit();
  return c;
}

// Reads all the specialties once and matches them in memory, which takes two queries however many
// practices there are. Inactive specialties are read too, as a practice may still be linked to
// one.
std::vector<Cabinet> Cabinet::get_active_cabinets(Session& s) {
  std::vector<Cabinet> out;
  std::vector<Specialty> specialties;
  for (const auto& r : s.query(cabinet_statements().specialty_select)) specialties.push_back(Specialty::from_row(r));
  for (const auto& r : s.query(cabinet_statements().active_cabinets, {{"on", true}})) {
    Cabinet c = from_row(r);
    for (const auto& sp : specialties)
      if (c.specialty_id && sp.id == *c.specialty_id) c.specialty = sp;
    out.push_back(std::move(c));
  }
  return out;
}

// Fills specialty_id from the older specialty_type text and answers how many practices it changed.
// "podologue" leads to the specialty of that technical name; a text that matches none leads to
// "autre".
int Cabinet::migrate_specialty_type_to_id(Session& s) {
  auto pending = s.query(CabinetSql::kWithoutSpecialtyId);
  if (pending.empty()) return 0;
  std::vector<Specialty> specialties;
  for (const auto& r : s.query(cabinet_statements().specialties_by_id)) specialties.push_back(Specialty::from_row(r));
  // Answers a pointer into the vector above, which stays valid because the vector is not changed
  // after it is filled.
  auto by_technical = [&](const std::string& t) -> const Specialty* {
    for (const auto& sp : specialties)
      if (sp.technical_name == t) return &sp;
    return nullptr;
  };
  int changed = 0;
  const auto now = utc_now();
  for (const auto& r : pending) {
    // A null specialty_type is looked up as an empty text and normally ends at "autre".
    const Specialty* sp = by_technical(r.opt<std::string>("specialty_type").value_or(""));
    if (!sp) sp = by_technical("autre");
    // If "autre" is not stored either, the practice keeps its empty link and is picked up again by
    // the next run.
    if (!sp) continue;
    s.execute(CabinetSql::kSetSpecialtyId,
              {{"sid", sp->id}, {"now", now}, {"id", r.get<std::int64_t>("id")}});
    ++changed;
  }
  if (changed > 0) s.commit();
  return changed;
}

// Without a loaded specialty just two names are possible, so a practice with specialty_type
// "podologue" and no link answers "Autre".
std::string Cabinet::get_specialty_name() const {
  if (specialty) return specialty->name;
  return specialty_type == "orthoptiste" ? "Orthoptie" : "Autre";
}

std::string Cabinet::get_professional_title(const std::string& gender) const {
  if (specialty) return specialty->get_professional_title(gender);
  if (specialty_type == "orthoptiste") return "Praticien(ne)";
  return gender == "female" ? "Praticienne" : "Praticien";
}

// Without a street text there is no address at all, even when the town is known. With code_postal
// "75000" and ville "Paris" the second line is "75000 Paris"; a town alone still gets its line, a
// postal code alone is left out.
std::optional<std::string> Cabinet::get_full_address() const {
  if (!adresse || adresse->empty()) return std::nullopt;
  std::string out = *adresse;
  const bool has_cp = code_postal && !code_postal->empty();
  const bool has_ville = ville && !ville->empty();
  if (has_cp && has_ville) out += "\n" + *code_postal + " " + *ville;
  else if (has_ville) out += "\n" + *ville;
  return out;
}

std::string Cabinet::get_contact_info() const {
  std::string out;
  if (telephone && !telephone->empty()) out = "Tél: " + *telephone;
  if (email && !email->empty()) {
    // The bullet is written just between two parts: an email without a telephone number starts the
    // text directly.
    if (!out.empty()) out += " • ";
    out += "Email: " + *email;
  }
  return out;
}

std::int64_t Cabinet::count_users(Session& s) const {
  // The count always yields a row; the zero covers the empty optional that scalar could answer by
  // its type.
  return s.scalar(CabinetSql::kCountUsers, {{"c", id}, {"on", true}})
      .value_or(Value(0))
      .as_int();
}

std::int64_t Cabinet::count_patients(Session& s) const {
  return s.scalar(CabinetSql::kCountPatients, {{"c", id}, {"on", true}})
      .value_or(Value(0))
      .as_int();
}

std::int64_t Cabinet::count_bilans(Session& s) const {
  return s.scalar(CabinetSql::kCountBilans, {{"c", id}}).value_or(Value(0)).as_int();
}

// A module is on only if its key is present, so null, an empty object and an unknown key all
// answer false.
bool Cabinet::is_module_enabled(const std::string& key) const {
  if (!modules_enabled.is_object() || modules_enabled.empty()) return false;
  auto it = modules_enabled.find(key);
  if (it == modules_enabled.end()) return false;
  // Numbers are accepted beside booleans: 1 is on, 0 is off. A text such as "true" is off.
  return it->is_boolean() ? it->get<bool>() : (it->is_number() ? it->get<double>() != 0 : false);
}

// Changes the practice in memory; save has to follow to store it. If modules_enabled is not an
// object it starts from an empty one, so enabling "ia" on a null value leaves "ia" as the only
// key.
void Cabinet::enable_module(const std::string& key, bool on) {
  ordered_json next = modules_enabled.is_object() ? modules_enabled : ordered_json::object();
  next[key] = on;
  modules_enabled = std::move(next);
  updated_at = utc_now();
}

// Lists keys in their stored order and takes what the practice holds, so a key outside kModuleKeys
// is listed too if its value is true.
std::vector<std::string> Cabinet::get_enabled_modules() const {
  std::vector<std::string> out;
  if (!modules_enabled.is_object()) return out;
  for (auto it = modules_enabled.begin(); it != modules_enabled.end(); ++it)
    if (it->is_boolean() && it->get<bool>()) out.push_back(it.key());
  return out;
}

// Lists every known module with its display name and state, including those switched off. The
// assessment module is named after the specialty: "Ergothérapie" gives "Bilans ergothérapie".
ordered_json Cabinet::get_all_modules() const {
  const std::string specialty_name = get_specialty_name();
  std::string lower;
  // Lower-casing the specialty name: ASCII letters and the few accented capitals of French names.
  for (std::size_t i = 0; i < specialty_name.size(); ++i) {
    unsigned char ch = static_cast<unsigned char>(specialty_name[i]);
    // In UTF-8 the capitals À to Þ are the byte C3 followed by 80 to 9E, and their small letters
    // lie 20 higher (hex): É is C3 89 and é is C3 A9. 97 is the sign ×, which has no small form.
    // Both bytes are consumed here, hence the extra step of i.
    if (ch == 0xC3 && i + 1 < specialty_name.size()) {
      unsigned char next = static_cast<unsigned char>(specialty_name[i + 1]);
      if (next >= 0x80 && next <= 0x9E && next != 0x97) next = static_cast<unsigned char>(next + 0x20);
      lower.push_back(static_cast<char>(ch));
      lower.push_back(static_cast<char>(next));
      ++i;
    } else {
      // ch is unsigned because std::tolower is undefined for negative values, which bytes above 7F
      // would be where char is signed.
      lower.push_back(static_cast<char>(std::tolower(ch)));
    }
  }
  // "Autre" names no field of its own, so the label stays the plain "Bilans".
  const std::string bilan = specialty_name == "Autre" ? "Bilans" : "Bilans " + lower;
  const std::pair<const char*, std::string> names[] = {{"ia", "Intelligence Artificielle"},
                                                       {"comptabilite", "Comptabilité"},
                                                       {"planning", "Planning & Rendez-vous"},
                                                       {"bilan", bilan},
                                                       {"taches", "Tâches Kanban"}};
  ordered_json out = ordered_json::object();
  for (const auto& [key, name] : names) out[key] = {{"name", name}, {"enabled", is_module_enabled(key)}};
  return out;
}

ordered_json Cabinet::to_dict() const { return fields().to_dict(*this); }

}  // namespace qn::models
