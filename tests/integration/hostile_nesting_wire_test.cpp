// Every place a user's JSON or HTML is read, fed text nested 65 and 100,000 levels deep over the real server:
// the answers come whole and none is a server failure, then the pages that read the stored values back are
// opened, and the same process serves them all.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "app/models/document.hpp"
#include "app/models/parametres_ia.hpp"
#include "app/models/parametres_orthoptiste.hpp"
#include "framework/crypto/settings_cipher.hpp"
#include "framework/http/test_client.hpp"
#include "framework/sql/database.hpp"
#include "tests/support/app_fixture.hpp"
#include "tests/support/live_server.hpp"
#include "tests/support/patient_records.hpp"
#include "tests/support/sign_in.hpp"

namespace qn {
namespace {

using Json = nlohmann::json;

// The depth equals `levels` and the text stays valid JSON: 3 gives "[[[]]]", and 100,000 gives
// 200,000 bytes. 0 gives an empty string, which is not JSON.
std::string nested_json(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// With `closed` false the text ends right after the "x", leaving every <b> open, so a reader has
// to cope with the end of input at full depth. At 100,000 levels that is 300,001 bytes, against
// 700,001 when closed.
std::string nested_html(std::size_t levels, bool closed) {
  std::string out;
  for (std::size_t i = 0; i < levels; ++i) out += "<b>";
  out += "x";
  if (closed)
    for (std::size_t i = 0; i < levels; ++i) out += "</b>";
  return out;
}

// A form value encoded as a browser does.
std::string url_encoded(const std::string& value) {
  std::string out;
  static constexpr char kHex[] = "0123456789ABCDEF";
  // The bytes are taken as unsigned because `c >> 4` indexes kHex: where char is signed, a byte
  // from 0x80 up would give a negative index. '[' (0x5B) becomes "%5B".
  for (unsigned char c : value) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

class HostileNesting : public test::AppTest {
 protected:
  void SetUp() override {
    start();
    auto s = app->db->session();
    patient = test::make_patient(s, principal.id, principal.praticien, "MARTIN", "Lucie");
    bilan = test::make_bilan(s, principal.id, patient, principal.praticien);
    // The requests run in sessions of their own, so the patient and the bilan must be committed
    // before a page can find them.
    s.commit();
    // The report editor is offered once the AI is on for the practice; no provider is called here.
    auto g = models::ParametresGlobauxIA::get_parametres(s);
    g.ia_globally_enabled = true;
    g.compatible_enabled = true;
    g.compatible_base_url = "http://127.0.0.1:9/v1/";
    g.compatible_model = "modele";
    g.set_api_key(*app->settings_cipher, "compatible", "cle-de-test");
    g.save(s, *app->settings_cipher);
    models::ParametresIA::get_parametres(s, principal.id);
  }

  std::string b(const std::string& action) const { return "/bilans/bilan/" + std::to_string(bilan) + "/" + action; }

  // Both stay 0 until SetUp has created the rows; b() builds its paths from `bilan`, so it is of
  // use only after that.
  std::int64_t patient = 0, bilan = 0;
};

// One request to send: `name` only labels a failure, `type` is the Content-Type that goes with
// `body`.
struct Entry {
  std::string name, method, target, body, type;
};

TEST_F(HostileNesting, EveryEntryPointAnswersAndTheStoredValuesReadBack) {
  auto browser = visitor();
  ASSERT_EQ(test::sign_in(*browser, test::login::praticien).status, 302);
  // The live server runs on the same web application the browser signed in to, so the cookies
  // copied below open the same session over the socket.
  test::LiveServer live(*app->web);
  test::WireClient wire(live.port());
  wire.cookies = browser->cookies();
  const std::string dem = "/dem_test/api/save/" + std::to_string(bilan);
  const std::string json = "application/json", form = "application/x-www-form-urlencoded";

  std::vector<Entry> entries;
  for (std::size_t levels : {65u, 100'000u}) {
    const std::string deep = nested_json(levels), tag = " " + std::to_string(levels);
    // The nested text becomes a JSON string here, so the body around it is only one object deep.
    // The depth is met only by code that parses the member's text a second time, unlike the "DEM
    // body" entry, which is deep itself.
    const std::string deep_member = Json(deep).dump();
    entries.push_back({"DEM body" + tag, "POST", dem, deep, json});
    entries.push_back({"DEM charts as text" + tag, "POST", dem, R"({"charts":)" + deep_member + "}", json});
    entries.push_back({"DEM calculation body" + tag, "POST", "/dem_test/api/calculate", deep, json});
    entries.push_back({"template content" + tag, "POST", "/documents/api/templates",
                       R"({"type_document":"ordonnance","contenu":)" + deep_member + "}", json});
    // Each bracket takes three bytes once encoded, so the deepest list is about 600,000 bytes of
    // form data.
    entries.push_back({"prescription lines" + tag, "POST", "/documents/ordonnance/create/" + std::to_string(patient),
                       "date_document=2026-01-05&lignes_json=" + url_encoded(deep), form});
    entries.push_back({"report delta" + tag, "POST", b("save-rapport-ia-quill"), R"({"delta":)" + deep_member + "}", json});
    for (bool closed : {true, false}) {
      const std::string html = Json(nested_html(levels, closed)).dump();
      const std::string kind = closed ? " closed" : " unclosed";
      entries.push_back({"report HTML" + kind + tag, "POST", b("save-rapport-ia-quill"),
                         R"({"delta":"[]","html":)" + html + "}", json});
      entries.push_back({"letterhead" + kind + tag, "POST", "/parametres/praticien",
                         "nom=Martin&header_html=" + url_encoded(nested_html(levels, closed)), form});
    }
  }
  for (const auto& e : entries) {
    SCOPED_TRACE(e.name);
    const auto r = wire.request(e.method, e.target, e.body, e.type);
    // An incomplete answer ends the test, since the requests after it would tell nothing more; a
    // wrong status is only recorded and the loop goes on.
    ASSERT_TRUE(r.complete) << "no answer: the server died";
    // A refusal (4xx) passes as well as an acceptance: the nested text may be turned down, but it
    // may not cause a failure.
    EXPECT_LT(r.status, 500) << r.body.substr(0, 300);
    EXPECT_GE(r.status, 200);
  }

  // Values stored before the checks, read by every page that shows them.
  std::int64_t template_id = 0;
  for (std::size_t levels : {65u, 100'000u}) {
    SCOPED_TRACE(levels);
    {
      // The block closes this session before the pages are read, and the commit inside it makes
      // the values visible to them.
      auto s = app->db->session();
      const std::string deep = nested_json(levels), html = nested_html(levels, levels == 65);
      // Written straight to the columns, without going through the routes, so the pages meet the
      // deep text even where a route would refuse it.
      s.update("bilans", bilan,
               {{"dem_results_json", deep}, {"dem_charts_json", deep}, {"rapport_ia_lexical_state", deep},
                {"rapport_ia_quill_html", html}});
      // The JSON columns proper: a database's own JSON type may refuse the deepest text itself.
      if (levels == 65) s.update("bilans", bilan, {{"sections_order", deep}, {"hidden_sections", deep}});
      auto params = models::ParametresOrthoptiste::get_parametres(s, principal.id).value();
      s.update("parametres_orthoptiste", params.id, {{"header_html", html}, {"footer_html", html}});
      models::DocumentTemplate t;
      t.cabinet_id = principal.id;
      t.type_document = models::kOrdonnance;
      t.titre = "Ancien";
      t.contenu = deep;
      // Each round adds a template, and the id kept is the latest, so the page opened by id reads
      // the text of this round's depth.
      template_id = models::DocumentTemplate::create(s, t).id;
      s.commit();
    }
    // The plain literals are wrapped in std::string because the elements of the braced list must
    // share one type for the loop to deduce it.
    for (const std::string& page :
         {"/dem_test/api/load/" + std::to_string(bilan), std::string("/documents/settings"),
          "/documents/api/template/" + std::to_string(template_id),
          "/documents/ordonnance/create/" + std::to_string(patient), b("get-rapport-ia-quill"), b("rapport-ia"),
          b("print"), b("print-ia"), b("modifier"), std::string("/parametres/praticien")}) {
      SCOPED_TRACE(page);
      const auto r = wire.get(page);
      ASSERT_TRUE(r.complete) << "no answer: the server died";
      EXPECT_LT(r.status, 500) << r.body.substr(0, 300);
    }
  }
  // Stricter than the loop: with the 100,000-level DEM values still stored, the load must succeed,
  // not merely avoid a failure.
  EXPECT_EQ(wire.get("/dem_test/api/load/" + std::to_string(bilan)).status, 200);
}

}  // namespace
}  // namespace qn
