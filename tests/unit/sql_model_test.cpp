// One field list per model: the declaration, rows, parameters, select lists and dictionaries it drives.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "framework/sql/database.hpp"
#include "framework/sql/model.hpp"

using namespace qn::sql;
using nlohmann::ordered_json;

namespace {

struct Fiche {
  std::int64_t id = 0;
  std::int64_t cabinet_id = 0;
  std::string nom;
  int order = 7;  // a null column leaves this value
  bool actif = true;
  double poids = 0;
  std::optional<std::string> note;
  std::optional<int> rang;
  std::optional<bool> valide;
  std::optional<double> ratio;
  std::optional<std::int64_t> parent_id;
  std::string jeton;
  ordered_json reglages;
  Timestamp created_at{};
  std::optional<Timestamp> updated_at;

  static const Model<Fiche>& fields() {
    static const Model<Fiche> m{
        "fiches",
        {{&Fiche::id, col::id()},
         {&Fiche::cabinet_id, col::integer("cabinet_id").not_null()},
         {&Fiche::nom, col::string("nom", 20).not_null()},
         {&Fiche::order, col::integer("order").default_to(0)},
         {&Fiche::actif, col::boolean("actif").not_null().default_to(true)},
         {&Fiche::poids, col::real("poids")},
         {&Fiche::note, col::text("note")},
         {&Fiche::rang, col::integer("rang")},
         {&Fiche::valide, col::boolean("valide")},
         {&Fiche::ratio, col::real("ratio")},
         {&Fiche::parent_id, col::integer("parent_id").refs("fiches", OnDelete::cascade)},
         field(&Fiche::jeton, col::string("jeton", 64)).not_in_dict(),
         field(&Fiche::reglages, col::json("reglages")).dict_as([](const Fiche& f) -> ordered_json {
           return f.reglages.is_null() ? ordered_json::object() : f.reglages;
         }),
         computed<Fiche>("libelle", [](const Fiche& f) -> ordered_json { return "Fiche " + f.nom; }),
         field(&Fiche::created_at, col::date_time("created_at")).insert_only(),
         {&Fiche::updated_at, col::date_time("updated_at")}},
        {{"uq_fiche_nom", {"cabinet_id", "nom"}}},
        {{"idx_fiche_cabinet", {"cabinet_id"}}}};
    return m;
  }
};

// A composite key and a binary column: written through insert_sql, read through the hex select list.
struct Cle {
  std::int64_t user_id = 0;
  std::int64_t cabinet_id = 0;
  Bytes blob;

  static const Model<Cle>& fields() {
    static const Model<Cle> m{"cles",
                              {{&Cle::user_id, col::integer("user_id").primary()},
                               {&Cle::cabinet_id, col::integer("cabinet_id").primary()},
                               {&Cle::blob, col::binary("blob", 16).not_null()}}};
    return m;
  }
};

std::vector<std::string> names(const Params& p) {
  std::vector<std::string> out;
  for (const auto& [name, value] : p) out.push_back(name);
  return out;
}

Timestamp at(int hour) { return std::chrono::sys_days{std::chrono::year{2024} / 3 / 9} + std::chrono::hours{hour}; }

Fiche full_fiche() {
  Fiche f;
  f.cabinet_id = 3;
  f.nom = "Bilan été";
  f.order = 2;
  f.actif = false;
  f.poids = 1.5;
  f.note = "à revoir";
  f.rang = 4;
  f.valide = true;
  f.ratio = 0.25;
  f.jeton = "s3cr3t";
  f.reglages = {{"z", 1}, {"a", {true, nullptr}}};
  f.created_at = at(8);
  f.updated_at = at(9);
  return f;
}

void expect_same(const Fiche& a, const Fiche& b) {
  EXPECT_EQ(a.id, b.id);
  EXPECT_EQ(a.cabinet_id, b.cabinet_id);
  EXPECT_EQ(a.nom, b.nom);
  EXPECT_EQ(a.order, b.order);
  EXPECT_EQ(a.actif, b.actif);
  EXPECT_EQ(a.poids, b.poids);
  EXPECT_EQ(a.note, b.note);
  EXPECT_EQ(a.rang, b.rang);
  EXPECT_EQ(a.valide, b.valide);
  EXPECT_EQ(a.ratio, b.ratio);
  EXPECT_EQ(a.parent_id, b.parent_id);
  EXPECT_EQ(a.jeton, b.jeton);
  EXPECT_EQ(a.reglages.dump(), b.reglages.dump()) << "key order kept";
  EXPECT_EQ(a.created_at, b.created_at);
  EXPECT_EQ(a.updated_at, b.updated_at);
}

class ModelOnSqlite : public ::testing::Test {
 protected:
  void SetUp() override {
    db = Database::open("sqlite:///:memory:");
    s.emplace(db->session());
    sync_schema(*s, {Fiche::fields().table(), Cle::fields().table()});
  }
  Fiche load(std::int64_t id) {
    static const std::string find = "SELECT " + Fiche::fields().select_list("f") + " FROM fiches f WHERE f.id = :id";
    auto row = s->query_one(find, {{"id", id}});
    EXPECT_TRUE(row);
    return row ? Fiche::fields().from_row(*row) : Fiche{};
  }
  std::shared_ptr<Database> db;
  std::optional<qn::sql::Session> s;
};

}  // namespace

TEST(ModelDeclaration, SameDdlAsTheHandWrittenTable) {
  const Table expected(
      "fiches",
      {col::id(), col::integer("cabinet_id").not_null(), col::string("nom", 20).not_null(),
       col::integer("order").default_to(0), col::boolean("actif").not_null().default_to(true), col::real("poids"),
       col::text("note"), col::integer("rang"), col::boolean("valide"), col::real("ratio"),
       col::integer("parent_id").refs("fiches", OnDelete::cascade), col::string("jeton", 64), col::json("reglages"),
       col::date_time("created_at"), col::date_time("updated_at")},
      {{"uq_fiche_nom", {"cabinet_id", "nom"}}}, {{"idx_fiche_cabinet", {"cabinet_id"}}});
  for (Backend b : {Backend::postgresql, Backend::sqlite})
    EXPECT_EQ(create_table_sql(Fiche::fields().table(), b), create_table_sql(expected, b)) << "computed entries have no column";
}

TEST(ModelParams, GeneratedKeyNeverWrittenInsertOnlyKeptOutOfUpdates) {
  const Fiche f = full_fiche();
  const std::vector<std::string> all{"cabinet_id", "nom", "order", "actif", "poids", "note", "rang",
                                     "valide", "ratio", "parent_id", "jeton", "reglages", "created_at", "updated_at"};
  auto insert = Fiche::fields().insert_params(f);
  EXPECT_EQ(names(insert), all);
  auto update = Fiche::fields().update_params(f);
  auto without_created = all;
  std::erase(without_created, "created_at");
  EXPECT_EQ(names(update), without_created);

  EXPECT_EQ(insert[11].second, Value(R"({"z":1,"a":[true,null]})")) << "JSON stored as its text";
  EXPECT_TRUE(insert[5].second == Value("à revoir") && insert[9].second.is_null()) << "optional: value or NULL";
  Fiche empty;
  EXPECT_TRUE(Fiche::fields().insert_params(empty)[11].second.is_null()) << "a JSON null is SQL NULL, not 'null'";

  // A composite key is written whole.
  EXPECT_EQ(names(Cle::fields().insert_params(Cle{1, 2, {0xAB}}, Backend::postgresql)),
            (std::vector<std::string>{"user_id", "cabinet_id", "blob"}));
}

TEST(ModelSelectList, AliasAndBinaryPerBackend) {
  struct Case {
    const char* name;
    std::string list, expected;
  };
  const std::vector<Case> cases{
      {"no alias", Cle::fields().select_list(Backend::sqlite), R"("user_id", "cabinet_id", hex("blob") AS "blob")"},
      {"alias, PostgreSQL", Cle::fields().select_list(Backend::postgresql, "k"),
       R"(k."user_id", k."cabinet_id", encode(k."blob", 'hex') AS "blob")"},
      {"every name quoted (order is a reserved word), computed entries left out", Fiche::fields().select_list("f"),
       R"(f."id", f."cabinet_id", f."nom", f."order", f."actif", f."poids", f."note", f."rang", f."valide", )"
       R"(f."ratio", f."parent_id", f."jeton", f."reglages", f."created_at", f."updated_at")"},
      {"binary placeholder, PostgreSQL", Cle::fields().insert_sql(Backend::postgresql),
       R"(INSERT INTO "cles" ("user_id", "cabinet_id", "blob") VALUES (:user_id, :cabinet_id, decode(:blob, 'hex')))"},
      {"binary placeholder, SQLite", Cle::fields().placeholder("blob", Backend::sqlite), "CAST(:blob AS BLOB)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.list, c.expected) << c.name;
  // Without the backend a binary column cannot be listed or bound: refused, not silently wrong.
  EXPECT_THROW(Cle::fields().select_list(), std::logic_error);
  EXPECT_THROW(Cle::fields().insert_params(Cle{}), std::logic_error);
  EXPECT_THROW(Cle::fields().placeholder("absente", Backend::sqlite), std::out_of_range);
}

TEST(ModelDict, FieldOrderOptOutRenderingAndComputedEntry) {
  Fiche f = full_fiche();
  f.id = 12;
  f.note.reset();
  const ordered_json d = Fiche::fields().to_dict(f);
  EXPECT_EQ(d.dump(),
            R"({"id":12,"cabinet_id":3,"nom":"Bilan été","order":2,"actif":false,"poids":1.5,"note":null,"rang":4,)"
            R"("valide":true,"ratio":0.25,"parent_id":null,"reglages":{"z":1,"a":[true,null]},"libelle":"Fiche Bilan été",)"
            R"("created_at":"2024-03-09T08:00:00","updated_at":"2024-03-09T09:00:00"})");
  EXPECT_FALSE(d.contains("jeton"));
  EXPECT_TRUE(Fiche::fields().to_dict(Fiche{})["reglages"].is_object()) << "dict_as replaces the member's value";
  EXPECT_FALSE(Cle::fields().to_dict(Cle{1, 2, {1, 2}}).contains("blob")) << "blobs never reach a dictionary";
}

TEST_F(ModelOnSqlite, RowRoundTripAndUpdate) {
  Fiche f = full_fiche();
  f.id = s->insert("fiches", Fiche::fields().insert_params(f));
  expect_same(load(f.id), f);

  Fiche child;
  child.cabinet_id = 3;
  child.nom = "Enfant";
  child.parent_id = f.id;
  child.id = s->insert("fiches", Fiche::fields().insert_params(child));
  const Fiche loaded_child = load(child.id);
  expect_same(loaded_child, child);
  EXPECT_TRUE(loaded_child.reglages.is_null()) << "NULL column read back as a JSON null";

  Fiche changed = load(f.id);
  changed.nom = "Bilan hiver";
  changed.note.reset();
  changed.valide = false;
  changed.reglages = ordered_json::array({1, 2});
  changed.created_at = at(23);  // insert-only: not written back
  EXPECT_EQ(s->update("fiches", changed.id, Fiche::fields().update_params(changed)), 1);
  Fiche expected = changed;
  expected.created_at = f.created_at;
  expect_same(load(f.id), expected);
}

TEST_F(ModelOnSqlite, RowsReadByNameWhenNotInFieldOrder) {
  Fiche f = full_fiche();
  f.id = s->insert("fiches", Fiche::fields().insert_params(f));
  s->execute("UPDATE fiches SET \"order\" = NULL WHERE id = :id", {{"id", f.id}});
  // Reversed columns plus a joined value, as a hand-written statement or SELECT * after a migration gives them.
  auto row = s->query_one(
      "SELECT 'extra' AS role_name, updated_at, created_at, reglages, jeton, parent_id, ratio, valide, rang, note, poids, "
      "actif, \"order\", nom, cabinet_id, id FROM fiches");
  ASSERT_TRUE(row);
  Fiche expected = f;
  expected.order = 7;  // NULL leaves the struct's own value
  expect_same(Fiche::fields().from_row(*row), expected);

  auto partial = s->query_one("SELECT id, nom FROM fiches");
  EXPECT_THROW(Fiche::fields().from_row(*partial), std::out_of_range) << "a missing column is an error, not a default";
}

TEST_F(ModelOnSqlite, BinaryColumnRoundTrip) {
  const Cle k{5, 6, {0x00, 0xFF, 0x10, 0x27, 0x00}};
  s->execute(Cle::fields().insert_sql(Backend::sqlite), Cle::fields().insert_params(k, Backend::sqlite));
  EXPECT_EQ(s->scalar("SELECT typeof(blob) FROM cles")->as_string(), "blob") << "stored as a BLOB, not text";
  auto row = s->query_one("SELECT " + Cle::fields().select_list(Backend::sqlite) + " FROM cles");
  ASSERT_TRUE(row);
  const Cle back = Cle::fields().from_row(*row);
  EXPECT_EQ(back.user_id, 5);
  EXPECT_EQ(back.cabinet_id, 6);
  EXPECT_EQ(back.blob, k.blob) << "zero bytes included";
  EXPECT_THROW(detail::bytes_from_hex("abc"), std::runtime_error);
  EXPECT_THROW(detail::bytes_from_hex("zz"), std::runtime_error);
}

// SQLite's memory statistics (one process-wide mutex taken on every allocation) are off from the start, so
// statements that allocate per row run side by side on the pool's connections.
TEST_F(ModelOnSqlite, SqliteKeepsNoMemoryStatistics) {
  s->execute("INSERT INTO fiches (cabinet_id, nom) VALUES (1, LOWER('UNE FICHE'))");
  ASSERT_EQ(s->scalar("SELECT COUNT(*) FROM fiches WHERE LOWER(nom) LIKE '%fiche%'")->as<std::int64_t>(), 1);
  EXPECT_EQ(sqlite3_memory_used(), 0);
}
