// The practice address book through the application: its JSON routes and their refusals, the
// look-up (accents, letter case, wildcards, limits, practice isolation), the page, CSRF, and the
// model's own look-ups.
#include <algorithm>
#include <latch>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/factory.hpp"
#include "app/models/cabinet.hpp"
#include "app/models/contact.hpp"
#include "app/models/user.hpp"
#include "app/main/contact_service.hpp"
#include "framework/http/test_client.hpp"
#include "framework/http/web_app.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/statement_hook.hpp"
#include "tests/support/app_fixture.hpp"
#include "tests/support/database_fixture.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/sign_in.hpp"

namespace qn {
namespace {

using http::TestClient;
using http::TestResponse;
using models::ContactProfessionnel;
using nlohmann::json;

// A plain pointer: to append to it, one side of the first + must already be a std::string.
constexpr const char* kApi = "/parametres/contacts/api";

// Runs the application with a browser that is not signed in. Requests go through `client`, which
// points to that visitor until sign_in turns it to a login's browser, so a test that never signs
// in acts as a stranger.
class AddressBook : public test::AppTest {
 protected:
  void SetUp() override { start({}); }
  // Kept apart from SetUp so that a derived fixture can start the application with other options
  // and still get its visitor.
  void start(const test::AppOptions& options) {
    AppTest::start(options);
    anonymous = visitor();
    client = anonymous.get();
  }

  // The case's further requests go through that login's browser.
  void sign_in(const char* login) { client = &as(login); }

  // A contact written straight through the model.
  std::int64_t contact(std::int64_t cab, const std::string& nom, json extra = json::object()) {
    // Writes without passing through the routes, so no right or validation of theirs applies. The
    // commit is needed before a request, which uses another session, can see the row.
    auto s = app->db->session();
    ContactProfessionnel c;
    c.cabinet_id = cab;
    c.nom = nom;
    // An absent key gives an empty column. A key that is present must hold text, since
    // get<std::string>() throws on null or a number.
    auto text = [&](const char* key) -> std::optional<std::string> {
      return extra.contains(key) ? std::optional<std::string>(extra[key].get<std::string>()) : std::nullopt;
    };
    c.prenom = text("prenom");
    c.etablissement = text("etablissement");
    c.email = text("email");
    c.specialite = text("specialite");
    // Assigned only when given, unlike the fields above: assigning the empty optional would wipe
    // the value the model starts with.
    if (extra.contains("categorie")) c.categorie = text("categorie");
    c.favori = extra.value("favori", false);
    const auto id = ContactProfessionnel::create(s, c).id;
    s.commit();
    return id;
  }

  // Opens a fresh session for each reading, so it sees what the requests have committed. Empty
  // when the contact no longer exists.
  std::optional<ContactProfessionnel> stored(std::int64_t id) {
    auto s = app->db->session();
    return ContactProfessionnel::find(s, id);
  }

  // Names of a look-up's answer, in its order.
  std::vector<std::string> names(const TestResponse& res) {
    // The document is held in a variable because at() hands out a reference into it, which must
    // stay valid for the whole loop. An answer without `contacts` throws instead of passing for an
    // empty list.
    const json body = res.json();
    std::vector<std::string> out;
    for (const auto& c : body.at("contacts")) out.push_back(c.at("full_name").get<std::string>());
    return out;
  }

  // Owns the visitor's browser; `client` merely borrows it, or the one that as() returns.
  std::unique_ptr<TestClient> anonymous;
  TestClient* client = nullptr;
};

TEST_F(AddressBook, CreateReadChangeAndDelete) {
  sign_in(test::login::admin);
  const json body{{"civilite", "Dr"},        {"nom", "Dupré"},
                  {"prenom", "Hélène"},      {"email", "h.dupre@chu.fr"},
                  {"telephone", "0102030405"}, {"telephone_mobile", "0607080910"},
                  {"fax", "0102030406"},     {"specialite", "Ophtalmologie"},
                  {"etablissement", "CHU"},  {"adresse", "1 rue de la Paix\n2e étage"},
                  {"code_postal", "75002"},  {"ville", "Paris"},
                  {"notes", "Préfère le fax"}, {"favori", true},
                  {"numero_rpps", "10001234567"}};
  auto created = client->post_json(kApi, body);
  ASSERT_EQ(created.status, 200) << created.body;
  const json answer = created.json();
  EXPECT_EQ(answer["success"], true);
  const auto id = answer["contact"]["id"].get<std::int64_t>();
  // The whole object is compared, so a key too many fails as surely as one missing. The look-ups
  // answer short maps too, and the further details have to be read contact by contact.
  EXPECT_EQ(answer["contact"], (json{{"id", id},
                                     {"civilite", "Dr"},
                                     {"nom", "Dupré"},
                                     {"prenom", "Hélène"},
                                     {"full_name", "Dr Hélène Dupré"},
                                     {"email", "h.dupre@chu.fr"},
                                     {"telephone", "0102030405"},
                                     {"telephone_mobile", "0607080910"},
                                     {"specialite", "Ophtalmologie"},
                                     {"etablissement", "CHU"},
                                     {"categorie", "correspondant"},
                                     {"favori", true},
                                     {"ville", "Paris"}}));
  auto row = stored(id).value();
  // The body names neither practice nor creator: both must come from the signed-in user.
  EXPECT_EQ(row.cabinet_id, principal.id);
  EXPECT_EQ(row.created_by, principal.admin);
  EXPECT_FALSE(row.numero_rpps);  // not taken from the body
  EXPECT_TRUE(row.created_at && row.updated_at);

  auto read = client->get(std::string(kApi) + "/" + std::to_string(id));
  ASSERT_EQ(read.status, 200);
  EXPECT_EQ(read.json()["contact"]["adresse"], "1 rue de la Paix\n2e étage");
  EXPECT_EQ(read.json()["contact"]["notes"], "Préfère le fax");
  EXPECT_EQ(read.json()["contact"]["fax"], "0102030406");
  // The count is fixed at 16, against 13 keys in the creation's answer, so that exposing another
  // column through this route cannot go unnoticed.
  EXPECT_EQ(read.json()["contact"].size(), 16u);

  // Favori alone changes nothing else.
  auto fav = client->send_json("PUT", std::string(kApi) + "/" + std::to_string(id), json{{"favori", false}});
  ASSERT_EQ(fav.status, 200) << fav.body;
  auto after = client->get(std::string(kApi) + "/" + std::to_string(id)).json()["contact"];
  // The earlier answer with one key altered is the expectation, so an unwanted change to one of
  // the other 15 keys shows.
  json expected = read.json()["contact"];
  expected["favori"] = false;
  EXPECT_EQ(after, expected);

  // Keys present replace their column, even empty or null; a code outside the table is kept.
  auto changed = client->send_json("PUT", std::string(kApi) + "/" + std::to_string(id),
                                   json{{"prenom", nullptr}, {"ville", ""}, {"categorie", "kinesitherapeute"},
                                        {"nom", "Dupré-Martin"}});
  ASSERT_EQ(changed.status, 200) << changed.body;
  EXPECT_EQ(changed.json()["contact"]["prenom"], nullptr);
  EXPECT_EQ(changed.json()["contact"]["ville"], "");
  EXPECT_EQ(changed.json()["contact"]["categorie"], "kinesitherapeute");
  // The full name is put together from the current parts: with the first name now null, "Dr Hélène
  // Dupré" becomes "Dr Dupré-Martin", with no double space. The e-mail, absent from the body,
  // keeps its value.
  EXPECT_EQ(changed.json()["contact"]["full_name"], "Dr Dupré-Martin");
  EXPECT_EQ(changed.json()["contact"]["email"], "h.dupre@chu.fr");
  // The search form of the name drops case and accents and must follow each change of name, or
  // look-ups would go on finding the old one.
  EXPECT_EQ(stored(id)->nom_recherche, "dupre-martin");

  auto removed = client->request({.method = "DELETE", .url = std::string(kApi) + "/" + std::to_string(id)});
  ASSERT_EQ(removed.status, 200) << removed.body;
  EXPECT_EQ(removed.json(), (json{{"success", true}}));
  EXPECT_FALSE(stored(id));
  EXPECT_EQ(client->get(std::string(kApi) + "/" + std::to_string(id)).status, 404);
}

TEST_F(AddressBook, CreateWithOnlyANameTakesTheDefaults) {
  sign_in(test::login::praticien);
  // Sent as a practitioner, who may write to the book as the administrator does. Without title or
  // first name, the full name is the name alone.
  auto res = client->post_json(kApi, json{{"nom", "Pharmacie du Centre"}});
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.json()["contact"]["full_name"], "Pharmacie du Centre");
  EXPECT_EQ(res.json()["contact"]["categorie"], "correspondant");
  EXPECT_EQ(res.json()["contact"]["favori"], false);
  EXPECT_EQ(res.json()["contact"]["prenom"], nullptr);
}

// Every refusal of the JSON routes, with the rights checked before the contact and the contact before
// the body; after each, the practice's contact is as it was and nothing was added.
TEST_F(AddressBook, RefusalsAnswerTheirStatusAndTextAndChangeNothing) {
  // One contact on each side of the practice border: the first is the target of the refused
  // changes, the second must stay out of reach for this practice's users.
  const auto own = contact(principal.id, "Martin", {{"prenom", "Claire"}});
  const auto other = contact(voisin.id, "Voisin");
  const std::string own_url = std::string(kApi) + "/" + std::to_string(own);
  const std::string other_url = std::string(kApi) + "/" + std::to_string(other);
  const std::string missing_url = std::string(kApi) + "/999999";
  // One character more than the 100 that `ville` accepts.
  const std::string too_long(101, 'x');

  struct Row {
    const char* name;
    const char* login;
    std::string method, url;
    std::string body;  // sent as JSON unless content_type says otherwise
    int status;
    std::string error;  // expected `error` text; empty: not checked
    // Last and defaulted, so that rows sending JSON can leave it out. Rows without a body pass an
    // empty type, and the form row passes its own.
    std::string content_type = "application/json";
  };
  // The doubly wrong rows fix the order of the checks: a secretary changing the neighbour's
  // contact gets 403, not 404, and "{}" sent to an unknown contact gets 404, not 400. Lengths
  // count characters, not bytes: "Docteure en médecine" has 20 characters but 21 bytes in UTF-8
  // and is accepted, while the same text with " !" has 22 and is refused.
  const std::vector<Row> rows{
      {"secretary creates", test::login::secretaire, "POST", kApi, R"({"nom": "X"})", 403, "Permissions insuffisantes"},
      {"secretary changes", test::login::secretaire, "PUT", own_url, R"({"nom": "X"})", 403, "Permissions insuffisantes"},
      {"secretary deletes", test::login::secretaire, "DELETE", own_url, "", 403, "Permissions insuffisantes", ""},
      {"right before contact", test::login::secretaire, "PUT", other_url, R"({"nom": "X"})", 403, "Permissions insuffisantes"},
      {"right before body", test::login::secretaire, "PUT", own_url, "{}", 403, "Permissions insuffisantes"},
      {"another practice's read", test::login::admin, "GET", other_url, "", 404, "Contact introuvable", ""},
      {"another practice's change", test::login::admin, "PUT", other_url, R"({"nom": "X"})", 404, "Contact introuvable"},
      {"another practice's delete", test::login::admin, "DELETE", other_url, "", 404, "Contact introuvable", ""},
      {"unknown read", test::login::admin, "GET", missing_url, "", 404, "Contact introuvable", ""},
      {"contact before body", test::login::admin, "PUT", missing_url, "{}", 404, "Contact introuvable"},
      {"unknown delete", test::login::admin, "DELETE", missing_url, "", 404, "Contact introuvable", ""},
      {"create without body keys", test::login::admin, "POST", kApi, "{}", 400, "Nom requis"},
      {"create with null", test::login::admin, "POST", kApi, "null", 400, "Nom requis"},
      {"create without nom", test::login::admin, "POST", kApi, R"({"prenom": "Jean"})", 400, "Nom requis"},
      {"create with empty nom", test::login::admin, "POST", kApi, R"({"nom": ""})", 400, "Nom requis"},
      {"create with blank nom", test::login::admin, "POST", kApi, R"({"nom": "   "})", 400, "Nom requis"},
      {"create with nom not text", test::login::admin, "POST", kApi, R"({"nom": 12})", 400, "Nom requis"},
      {"change with empty body", test::login::admin, "PUT", own_url, "{}", 400, "Données manquantes"},
      {"change with null body", test::login::admin, "PUT", own_url, "null", 400, "Données manquantes"},
      {"change to null nom", test::login::admin, "PUT", own_url, R"({"nom": null})", 400, "Nom requis"},
      {"change to blank nom", test::login::admin, "PUT", own_url, R"({"nom": " ", "ville": "Lyon"})", 400, "Nom requis"},
      {"favori not a boolean", test::login::admin, "PUT", own_url, R"({"favori": "oui"})", 400,
       "Valeur invalide pour le champ « favori »"},
      {"text not a text", test::login::admin, "POST", kApi, R"({"nom": "X", "ville": ["Lyon"]})", 400,
       "Valeur invalide pour le champ « ville »"},
      {"body not an object", test::login::admin, "POST", kApi, R"(["X"])", 400, "Données invalides"},
      {"over-long create", test::login::admin, "POST", kApi, R"({"nom": "X", "ville": ")" + too_long + R"("})", 400,
       "Le champ « ville » ne peut dépasser 100 caractères"},
      {"twenty characters fit", test::login::admin, "PUT", own_url, R"({"civilite": "Docteure en médecine"})", 200, ""},
      {"over-long civilite", test::login::admin, "PUT", own_url, R"({"civilite": "Docteure en médecine !"})", 400,
       "Le champ « civilite » ne peut dépasser 20 caractères"},
      {"malformed JSON", test::login::admin, "POST", kApi, R"({"nom": )", 400, "Données JSON invalides"},
      {"not JSON", test::login::admin, "POST", kApi, "nom=X", 415, "Le contenu de la requête doit être du JSON",
       "application/x-www-form-urlencoded"},
  };

  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TestClient& c = as(row.login);
    http::TestRequest req{.method = row.method, .url = row.url, .body = row.body, .content_type = row.content_type};
    // The refusals are compared as JSON objects below, so the request says that it wants JSON and
    // not a page.
    req.headers.set("Accept", "application/json");
    auto res = c.request(req);
    EXPECT_EQ(res.status, row.status) << res.body;
    // Empty for the one accepted row. Elsewhere the answer must hold the `error` key and nothing
    // else.
    if (!row.error.empty()) {
      EXPECT_EQ(res.json(), (json{{"error", row.error}})) << res.body;
    }
    // Checked after every row, so the trace names the request that did damage. Name and first name
    // are compared but not the title, which the accepted row really changes. The count of 2 shows
    // that no refused creation left a row.
    auto kept = stored(own).value();
    EXPECT_EQ(kept.nom, "Martin");
    EXPECT_EQ(kept.prenom, "Claire");
    EXPECT_TRUE(stored(other));
    EXPECT_EQ(count("contacts_professionnels"), 2);
  }
  // The guard's audit rows and the cross-practice security events were written.
  EXPECT_EQ(count("audit_logs", "action = 'unauthorized_permission_access' AND user_id = :u", {{"u", principal.secretaire}}), 5);
  // Three events: the administrator's read, change and delete of the neighbour's contact. The
  // secretary's attempt on the same contact stops at the rights check and adds none. The space
  // after the number in the pattern keeps contact 2 from matching contact 20.
  EXPECT_EQ(count("security_events", "event_type = 'suspicious_access' AND description LIKE :d",
                  {{"d", "%ContactProfessionnel ID " + std::to_string(other) + " %"}}),
            3);
}

TEST_F(AddressBook, SecretaryReadsAndLooksUpButVisitorsAreSentToSignIn) {
  const auto id = contact(principal.id, "Martin", {{"specialite", "ORL"}});
  // No sign_in has run yet, so `client` is still the visitor and is redirected by the contact, the
  // search and the page alike.
  EXPECT_EQ(client->get(kApi + std::string("/") + std::to_string(id)).status, 302);
  EXPECT_EQ(client->get(kApi + std::string("/search?q=mar")).status, 302);
  EXPECT_EQ(client->get("/parametres/contacts").status, 302);
  sign_in(test::login::secretaire);
  EXPECT_EQ(client->get(kApi + std::string("/") + std::to_string(id)).json()["contact"]["nom"], "Martin");
  EXPECT_EQ(names(client->get(kApi + std::string("/search?q=mar"))), std::vector<std::string>{"Martin"});
  EXPECT_EQ(client->get(kApi + std::string("/specialites")).json(), (json{{"specialites", {"ORL"}}}));
}

// Contacts chosen so that each look-up rule has a row that would give a wrong answer if the rule
// were dropped. The tests below rely on these exact names, specialities and favourites.
class AddressBookLookup : public AddressBook {
 protected:
  void SetUp() override {
    AddressBook::SetUp();
    contact(principal.id, "Dupré", {{"prenom", "Hélène"}, {"specialite", "Ophtalmologie pédiatrique"}});
    // Capitals with accents: folding that knows ASCII letters only would leave É and È as they are
    // and miss this row. As the one favourite, it must also come before Dupré.
    contact(principal.id, "MARTIN", {{"prenom", "HÉLÈNE"}, {"specialite", "Médecin généraliste"}, {"favori", true}});
    contact(principal.id, "Émile", {{"specialite", "ophtalmologie"}});
    // The bytes E2 80 99 are the typographic apostrophe, which a search typed with the plain one
    // must find. The literal is cut in two because a hexadecimal escape takes every hex digit that
    // follows, and the A of "Artagnan" is one.
    contact(principal.id, "D\xE2\x80\x99" "Artagnan", {{"prenom", "Charles"}});
    contact(principal.id, "Laboratoire", {{"etablissement", "Cerba Œuvres"}, {"categorie", "laboratoire"}});
    // Holds a percent sign and an underscore, so that a search for them has a true match to find.
    contact(principal.id, "Zola", {{"email", "zola@chu-nantes.fr"}, {"prenom", "100%_sûr"}});
    // In the neighbouring practice, with a name and a speciality that the searches below ask for:
    // it would turn up in their answers if the practice filter were lost.
    contact(voisin.id, "Hélène", {{"specialite", "Ophtalmologie"}});
    sign_in(test::login::praticien);
  }
  // The query goes into the address as written, so callers must percent-encode spaces, accents and
  // percent signs themselves.
  TestResponse lookup(const std::string& query) { return client->get(kApi + std::string("/search?") + query); }
};

TEST_F(AddressBookLookup, FindsAccentedAndMixedCaseNamesAsAFrenchUserExpects) {
  struct Case {
    std::string query;
    std::vector<std::string> expected;
  };
  // Expected names are in answer order. For q=helene, MARTIN comes before Dupré because it is the
  // favourite, although D sorts before M. For specialite=OPHTALMO neither is a favourite, so
  // "dupre" comes before "emile". The query "  hél " is trimmed and folded to "hel". In q=__ each
  // underscore stands for itself: as a wildcard, the pair would match every text of two characters
  // or more.
  const std::vector<Case> cases{
      // Favourites first, then by name with accents and case ignored.
      {"q=helene", {"HÉLÈNE MARTIN", "Hélène Dupré"}},
      {"q=H%C3%89L%C3%88NE", {"HÉLÈNE MARTIN", "Hélène Dupré"}},
      {"q=%20%20h%C3%A9l%20", {"HÉLÈNE MARTIN", "Hélène Dupré"}},
      {"q=emile", {"Émile"}},
      {"q=d'art", {"Charles D\xE2\x80\x99" "Artagnan"}},
      {"q=oeuvres", {"Laboratoire"}},
      {"q=CHU-NANTES", {"100%_sûr Zola"}},
      // The wildcards of LIKE are searched for as they are.
      {"q=0%25", {"100%_sûr Zola"}},
      {"q=0%25_", {"100%_sûr Zola"}},
      {"q=__", {}},
      {"q=%25%25", {}},
      // A match never spans two columns (name, then first name).
      {"q=dupre%20helene", {}},
      // One character without a speciality: nothing.
      {"q=e", {}},
      {"", {}},
      // With a speciality: its contacts, narrowed by q only from two characters.
      {"specialite=OPHTALMO", {"Hélène Dupré", "Émile"}},
      {"specialite=%20ophtalmologie%20&q=e", {"Hélène Dupré", "Émile"}},
      {"specialite=ophtalmologie&q=emi", {"Émile"}},
      {"specialite=medecin", {"HÉLÈNE MARTIN"}},
      {"specialite=p%C3%A9DIATRIQUE", {"Hélène Dupré"}},
      {"specialite=cardio", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto res = lookup(c.query);
    // Stops the test here, because names() needs a look-up's answer and would throw on an error
    // body.
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(names(res), c.expected);
  }
  // The answer holds contact maps.
  auto first = lookup("q=emile").json()["contacts"][0];
  EXPECT_EQ(first["nom"], "Émile");
  EXPECT_EQ(first["specialite"], "ophtalmologie");
  // Look-ups leave the notes out; reading a single contact gives them.
  EXPECT_FALSE(first.contains("notes"));
}

TEST_F(AddressBookLookup, LimitDefaultsToTenAndIsHeldBetweenOneAndFifty) {
  {
    auto s = app->db->session();
    // Sixty matches, more than the cap of 50, so that limit=1000 shows the cap and not the end of
    // the data.
    for (int i = 0; i < 60; ++i) {
      ContactProfessionnel c;
      c.cabinet_id = principal.id;
      // Starting at 100 gives all the numbers three digits, from 100 to 159, so text order is also
      // number order and the last check can name the first two.
      c.nom = "Kiné " + std::to_string(100 + i);
      ContactProfessionnel::create(s, c);
    }
    s.commit();
  }
  // Numbers out of range are moved to the nearest bound: 1000 gives 50, 0 and -1 give 1. A limit
  // that is empty or not a number counts as absent and gives 10.
  const std::vector<std::pair<std::string, std::size_t>> cases{
      {"q=kine", 10}, {"q=kine&limit=3", 3},  {"q=kine&limit=1000", 50}, {"q=kine&limit=0", 1},
      {"q=kine&limit=-1", 1}, {"q=kine&limit=abc", 10}, {"q=kine&limit=", 10}};
  for (const auto& [query, expected] : cases) {
    SCOPED_TRACE(query);
    auto res = lookup(query);
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(res.json()["contacts"].size(), expected);
  }
  EXPECT_EQ(names(lookup("q=kine&limit=2")), (std::vector<std::string>{"Kiné 100", "Kiné 101"}));
}

TEST_F(AddressBookLookup, SpecialitiesOfThePracticeOnlyDistinctAndSorted) {
  // Repeats MARTIN's speciality, which must still be listed once. The blank and empty ones that
  // follow must not be listed at all.
  contact(principal.id, "Bis", {{"specialite", "Médecin généraliste"}});
  contact(principal.id, "Blanc", {{"specialite", "   "}});
  contact(principal.id, "Vide", {{"specialite", ""}});
  auto res = client->get(kApi + std::string("/specialites"));
  ASSERT_EQ(res.status, 200);
  // The order ignores case: compared byte by byte, "Ophtalmologie pédiatrique" would come before
  // "ophtalmologie", since capitals have lower codes. The neighbour's "Ophtalmologie", with its
  // capital, does not appear.
  EXPECT_EQ(res.json(), (json{{"specialites",
                               {"Médecin généraliste", "ophtalmologie", "Ophtalmologie pédiatrique"}}}));
}

TEST_F(AddressBook, PageListsThePracticesContactsFavouritesFirst) {
  contact(principal.id, "Zeller", {{"favori", true}, {"categorie", "pharmacie"}});
  // Markup in a first name, to see that the page shows it as text.
  contact(principal.id, "Émery", {{"prenom", "<script>alert(1)</script>"}});
  // A category code outside the known table: the page must show the code itself instead of failing
  // or hiding the contact.
  contact(principal.id, "Bernard", {{"categorie", "inconnue"}});
  contact(voisin.id, "Voisinage");
  sign_in(test::login::admin);
  auto page = client->get("/parametres/contacts");
  ASSERT_EQ(page.status, 200) << page.body;
  const auto& b = page.body;
  EXPECT_NE(b.find("<h1><i class=\"fa-solid fa-address-book\" aria-hidden=\"true\"></i> Carnet d'adresses</h1>"),
            std::string::npos);
  // Order is judged by where each name first appears in the page. Zeller comes first as the
  // favourite, then Bernard and Émery by name.
  const auto zeller = b.find("Zeller"), bernard = b.find("Bernard"), emery = b.find("Émery");
  ASSERT_NE(zeller, std::string::npos);
  ASSERT_NE(bernard, std::string::npos);
  ASSERT_NE(emery, std::string::npos);
  EXPECT_LT(zeller, bernard);
  EXPECT_LT(bernard, emery);
  EXPECT_EQ(b.find("Voisinage"), std::string::npos);
  // Both halves are needed: the raw tag is absent and its escaped form present. The first alone
  // would also pass if the name had been dropped from the page.
  EXPECT_EQ(b.find("<script>alert(1)"), std::string::npos);
  EXPECT_NE(b.find("&lt;script&gt;alert(1)"), std::string::npos);
  // None of the contacts above was given this category, so the label has to come from the page's
  // own list of categories.
  EXPECT_NE(b.find("Hôpital / Clinique"), std::string::npos);
  EXPECT_NE(b.find("<i class=\"fas fa-pills\" aria-hidden=\"true\"></i> Pharmacie"), std::string::npos);
  EXPECT_NE(b.find("</i> inconnue</td>"), std::string::npos);
  EXPECT_NE(b.find("Nouveau contact"), std::string::npos);
  EXPECT_NE(b.find("js/carnet_adresses.js"), std::string::npos);

  // Another login's browser on the same application; `client` stays the administrator's. The
  // secretary gets the same list without the controls for creating and deleting.
  TestClient& sec = as(test::login::secretaire);
  auto readonly = sec.get("/parametres/contacts");
  ASSERT_EQ(readonly.status, 200);
  EXPECT_NE(readonly.body.find("Zeller"), std::string::npos);
  EXPECT_EQ(readonly.body.find("Nouveau contact"), std::string::npos);
  EXPECT_EQ(readonly.body.find("data-action=\"supprimer\""), std::string::npos);
}

TEST_F(AddressBook, EmptyBookSaysSo) {
  sign_in(test::login::admin);
  auto page = client->get("/parametres/contacts");
  ASSERT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("Aucun contact dans le carnet d'adresses."), std::string::npos);
}

TEST_F(AddressBook, FailedWritesAnswerAFixedTextAndLogTheReason) {
  const auto id = contact(principal.id, "Martin");
  sign_in(test::login::admin);
  {
    // Dropping the table makes the later statements fail inside the database while the rest of the
    // application still works. The contact was written first because its id is needed for the
    // addresses. The test's database is its own, so no other test misses the table.
    auto s = app->db->session();
    s.execute("DROP TABLE contacts_professionnels");
    s.commit();
  }
  struct Case {
    std::string method, url, body, text, log;
  };
  const std::string url = std::string(kApi) + "/" + std::to_string(id);
  const std::vector<Case> cases{
      {"POST", kApi, R"({"nom": "Durand"})", "Erreur lors de la création", "Erreur création contact: "},
      {"PUT", url, R"({"nom": "Durand"})", "Erreur lors de la mise à jour", "Erreur mise à jour contact: "},
      {"DELETE", url, "", "Erreur lors de la suppression", "Erreur suppression contact: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    // A new capture for each case, so that a line logged by the previous one cannot satisfy this
    // check.
    test::LogCapture log;
    auto res = client->request({.method = c.method, .url = c.url, .body = c.body, .content_type = "application/json"});
    EXPECT_EQ(res.status, 500);
    EXPECT_EQ(res.json(), (json{{"error", c.text}}));
    // The table's name stands for the database's own error text, which belongs in the log and must
    // not reach the browser.
    EXPECT_EQ(res.body.find("contacts_professionnels"), std::string::npos);
    EXPECT_TRUE(log.contains(c.log)) << ::testing::PrintToString(log.lines());
  }
  // Reads fail with the application's own text too.
  for (const std::string& read : {url, std::string(kApi) + "/search?q=martin", std::string(kApi) + "/specialites"}) {
    SCOPED_TRACE(read);
    auto res = client->get(read, {{"Accept", "application/json"}});
    EXPECT_EQ(res.status, 500);
    EXPECT_EQ(res.body.find("contacts_professionnels"), std::string::npos) << res.body;
  }
}

class AddressBookCsrf : public AddressBook {
 protected:
  // Replaces the parent's SetUp instead of calling it, which would start the application with the
  // default options. The other tests write without a token and succeed; here the check is switched
  // on.
  void SetUp() override { start({.configure = [](config::Config& c) { c.csrf_enabled = true; }}); }
};

TEST_F(AddressBookCsrf, WritesNeedThePagesTokenInTheirHeader) {
  sign_in(test::login::admin);
  auto page = client->get("/parametres/contacts");
  ASSERT_EQ(page.status, 200);
  const std::string marker = "<meta name=\"csrf-token\" content=\"";
  const auto at = page.body.find(marker);
  ASSERT_NE(at, std::string::npos);
  // Takes what lies between the marker's end and the next quote. With the marker, 33 characters
  // long, found at 100, the token starts at 133; a closing quote at 173 gives it 40 characters.
  const std::string token =
      page.body.substr(at + marker.size(), page.body.find('"', at + marker.size()) - at - marker.size());
  ASSERT_FALSE(token.empty());

  EXPECT_EQ(client->post_json(kApi, json{{"nom", "Sans jeton"}}).status, 400);
  // The status alone would not show that the refusal came before the write, so the rows are
  // counted as well.
  EXPECT_EQ(count("contacts_professionnels"), 0);
  auto created = client->post_json(kApi, json{{"nom", "Avec jeton"}}, {{"X-CSRFToken", token}});
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string url = std::string(kApi) + "/" + std::to_string(created.json()["contact"]["id"].get<std::int64_t>());
  EXPECT_EQ(client->request({.method = "DELETE", .url = url}).status, 400);
  EXPECT_EQ(count("contacts_professionnels"), 1);
  // The same deletion as the one just refused, now with the token: the header is the one
  // difference between 400 and 200.
  http::TestRequest del{.method = "DELETE", .url = url};
  del.headers.set("X-CSRFToken", token);
  EXPECT_EQ(client->request(del).status, 200);
  EXPECT_EQ(count("contacts_professionnels"), 0);
}

// Works on the model without the application. Rows are written through the fixture's session s()
// and committed at once, so that other sessions, such as the writers' threads further down, can
// see them.
class ContactModel : public test::DatabaseTest {
 protected:
  std::int64_t practice(const std::string& nom) {
    models::Cabinet c;
    c.nom = nom;
    const auto id = models::Cabinet::create(s(), c).id;
    s().commit();
    return id;
  }
  std::int64_t add(std::int64_t cab, const std::string& nom, const std::string& categorie, bool favori) {
    ContactProfessionnel c;
    c.cabinet_id = cab;
    c.nom = nom;
    c.categorie = categorie;
    c.favori = favori;
    const auto id = ContactProfessionnel::create(s(), c).id;
    s().commit();
    return id;
  }
  static std::vector<std::string> noms(const std::vector<ContactProfessionnel>& list) {
    std::vector<std::string> out;
    for (const auto& c : list) out.push_back(c.nom);
    return out;
  }
};

TEST_F(ContactModel, CategoryAndFavouriteLookupsWithinOnePractice) {
  const auto a = practice("Cabinet A"), b = practice("Cabinet B");
  add(a, "Labo Sud", "laboratoire", false);
  add(a, "Labo Nord", "laboratoire", true);
  add(a, "Écho Labo", "laboratoire", false);
  add(a, "Dr Favori", "correspondant", true);
  add(b, "Labo Voisin", "laboratoire", true);
  // The favourite leads, then "Écho Labo" comes before "Labo Sud" because É sorts as E; by its
  // bytes it would come last. "Labo Voisin" belongs to the other practice and must not appear.
  EXPECT_EQ(noms(ContactProfessionnel::get_by_categorie(s(), a, "laboratoire")),
            (std::vector<std::string>{"Labo Nord", "Écho Labo", "Labo Sud"}));
  // The limit cuts the sorted list, so a limit of 1 leaves the favourite and not the first row
  // inserted.
  EXPECT_EQ(noms(ContactProfessionnel::get_by_categorie(s(), a, "laboratoire", 1)), std::vector<std::string>{"Labo Nord"});
  EXPECT_EQ(noms(ContactProfessionnel::get_favoris(s(), a)), (std::vector<std::string>{"Dr Favori", "Labo Nord"}));
  EXPECT_EQ(noms(ContactProfessionnel::search(s(), "LABO", a)),
            (std::vector<std::string>{"Labo Nord", "Écho Labo", "Labo Sud"}));
}

TEST_F(ContactModel, ContactsOutliveTheirCreatorAndGoWithTheirPractice) {
  const auto a = practice("Cabinet A");
  const auto user = test::make_user(s(), a, "auteur", "Praticien");
  ContactProfessionnel c;
  c.cabinet_id = a;
  c.nom = "Martin";
  c.created_by = user;
  const auto id = ContactProfessionnel::create(s(), c).id;
  s().commit();
  // Removing the author must clear created_by, not delete the contact and not be refused because a
  // contact still refers to the user.
  models::User::find(s(), user)->remove(s());
  s().commit();
  auto kept = ContactProfessionnel::find(s(), id);
  ASSERT_TRUE(kept);
  EXPECT_FALSE(kept->created_by);
  // Plain SQL, with no model code involved, so it is the database's own rule that must remove the
  // practice's contacts.
  s().execute("DELETE FROM cabinets WHERE id = :id", {{"id", a}});
  s().commit();
  EXPECT_FALSE(ContactProfessionnel::find(s(), id));
}

TEST_F(ContactModel, SimultaneousChangesOfOneContactKeepEachOthersKeys) {
  const auto a = practice("Cabinet A");
  // Four writers, each with a key of its own, so no two of them disagree and all four values must
  // survive whatever the order.
  const std::vector<json> bodies{{{"ville", "Lyon"}}, {{"favori", true}}, {{"notes", "Rappeler"}}, {{"prenom", "Léa"}}};
  // A lost change depends on timing, so the race is run eight times, each on a new contact.
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    const auto id = add(a, "Martin " + std::to_string(round), "correspondant", false);
    const auto before = ContactProfessionnel::find(s(), id).value();
    // Counts the four writers in and lets them go together. Each must reach it, or the others
    // would wait without end.
    std::latch start(static_cast<std::ptrdiff_t>(bodies.size()));
    std::vector<std::string> failures(bodies.size());
    std::vector<std::thread> writers;
    for (std::size_t i = 0; i < bodies.size(); ++i)
      writers.emplace_back([&, i] {
        // An exception leaving a thread's function would end the whole program. Its text goes into
        // the writer's own slot instead, which needs no lock and is read after the join.
        try {
          auto session = db->session();
          auto contact = before;  // each writer starts from the same reading, as concurrent requests do
          start.arrive_and_wait();
          // The copy in hand is out of date as soon as another writer has finished. Writing all
          // its columns back would undo that writer's change, so the update has to apply its own
          // keys to the current row.
          main::contacts::update(session, contact, &bodies[i]);
        } catch (const std::exception& e) {
          failures[i] = e.what();
        }
      });
    for (auto& t : writers) t.join();
    for (const auto& f : failures) EXPECT_EQ(f, "");
    const auto after = ContactProfessionnel::find(s(), id).value();
    EXPECT_EQ(after.ville, "Lyon");
    EXPECT_TRUE(after.favori);
    EXPECT_EQ(after.notes, "Rappeler");
    EXPECT_EQ(after.prenom, "Léa");
    // The search text is derived from several columns, so it must be built from the merged row: in
    // round 0 it is "martin 0", "lea" and two empty parts, joined by newlines. A writer that
    // rebuilt it from its old copy would lose "lea". The newline is also what keeps a search from
    // running across two columns.
    EXPECT_EQ(after.texte_recherche, "martin " + std::to_string(round) + "\nlea\n\n");
  }
}

// The statements run on this thread while `fn` runs.
thread_local std::vector<std::string>* captured_statements = nullptr;

// Runs `fn` and returns the SQL it executed, in order. It sees the calling thread alone, because
// the pointer to the list is thread-local.
template <class F>
std::vector<std::string> statements_of(F&& fn) {
  // Static, so the observer is registered once however often this is called. Between calls the
  // pointer is null and the observer records nothing.
  static const int observer = sql::add_statement_observer([](std::string_view sql, double) {
    if (captured_statements) captured_statements->emplace_back(sql);
  });
  (void)observer;
  std::vector<std::string> out;
  captured_statements = &out;
  fn();
  // Must be cleared before returning, since it points to a local list that is about to go away.
  captured_statements = nullptr;
  return out;
}

// The query plan of a statement whose named parameters are replaced by literal values.
std::string query_plan(sql::Session& s, std::string statement,
                       const std::vector<std::pair<std::string, std::string>>& literals) {
  // Replaces every occurrence of each name and resumes after the inserted literal, so text just
  // put in is not searched again. The pairs are applied in the order given, which matters when one
  // name begins another.
  for (const auto& [name, literal] : literals)
    for (auto at = statement.find(name); at != std::string::npos; at = statement.find(name, at + literal.size()))
      statement.replace(at, name.size(), literal);
  std::string plan;
  if (s.is_postgresql()) {
    // Small tables are read whole whatever the indexes: ask the planner what it would do without that.
    s.execute("SET enable_seqscan = off");
    for (const auto& r : s.query("EXPLAIN " + statement)) plan += r.at(0).as_string() + "\n";
    // The setting belongs to the session, which the caller goes on using, so it is put back once
    // the plan is read.
    s.execute("SET enable_seqscan = on");
  } else {
    // SQLite gives its plan as rows whose `detail` column holds the readable step.
    for (const auto& r : s.query("EXPLAIN QUERY PLAN " + statement)) plan += r.get<std::string>("detail") + "\n";
  }
  return plan;
}

TEST_F(ContactModel, LookupsAreServedByThePracticeIndexes) {
  const auto a = practice("Cabinet A");
  // Forty contacts, half in each category and the first three favourites, so that every filter
  // used below has rows to keep and, apart from the practice itself, rows to leave out.
  for (int i = 0; i < 40; ++i) add(a, "Contact " + std::to_string(i), i % 2 ? "laboratoire" : "correspondant", i < 3);
  const auto statements = statements_of([&] {
    ContactProfessionnel::list_for_cabinet(s(), a);
    ContactProfessionnel::search(s(), "conta", a, 10);
    ContactProfessionnel::search_by_specialite(s(), a, "ophtalmo", std::string_view("conta"), 10);
    ContactProfessionnel::get_by_categorie(s(), a, "laboratoire");
    ContactProfessionnel::get_favoris(s(), a);
    ContactProfessionnel::specialites(s(), a);
  });
  // One statement for each of the six look-ups. A look-up that began to send a second query would
  // fail here, before its plan is examined.
  ASSERT_EQ(statements.size(), 6u);
  const std::string cab = std::to_string(a);
  for (const auto& statement : statements) {
    SCOPED_TRACE(statement);
    // Longer names first, so that ":c" does not cut ":cat".
    const auto plan = query_plan(s(), statement,
                                 {{":limit", "10"}, {":cat", "'laboratoire'"}, {":sp", "'%ophtalmo%'"},
                                  {":q", "'%conta%'"}, {":t", s().is_postgresql() ? "true" : "1"}, {":c", cab}});
    // The practice's rows are found through an index on cabinet_id, not by reading the table.
    if (s().is_postgresql()) {
      // "Index Cond" alone could come from another column, so the practice's condition is looked
      // for as well, and a sequential scan anywhere in the plan is refused.
      EXPECT_NE(plan.find("Index Cond: "), std::string::npos) << plan;
      EXPECT_NE(plan.find("cabinet_id = " + cab), std::string::npos) << plan;
      EXPECT_EQ(plan.find("Seq Scan"), std::string::npos) << plan;
    } else {
      // SQLite says SEARCH when it goes through an index and SCAN when it walks the table. The
      // opening parenthesis before cabinet_id requires it to be the first column the index is
      // searched by.
      EXPECT_NE(plan.find("SEARCH contacts_professionnels USING"), std::string::npos) << plan;
      EXPECT_NE(plan.find("(cabinet_id=?"), std::string::npos) << plan;
    }
  }
}

}  // namespace
}  // namespace qn
