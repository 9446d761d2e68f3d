// Which practitioner a document names, in a practice of several: the practice row holds the identity of
// whoever saved the practitioner settings last (Claire), so Paul, whose user record holds his own RPPS
// number, must sign his own prescriptions, certificates and printed assessments; Nadia, whose record holds
// none, prints the practice row as a one-practitioner practice always has. The letterhead's address, phone
// and signing town stay the practice's for everyone.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "app/models/document.hpp"
#include "app/models/parametres_orthoptiste.hpp"
#include "framework/http/test_client.hpp"
#include "framework/sql/database.hpp"
#include "tests/support/app_fixture.hpp"
#include "tests/support/html_elements.hpp"
#include "tests/support/patient_records.hpp"
#include "tests/support/sign_in.hpp"

namespace qn::documents_identity {
namespace {

std::optional<std::string> identity_text_of(const std::vector<test::HtmlElement>& page, const std::string& css_class) {
  for (const auto& e : page) {
    const auto it = e.attributes.find("class");
    if (it != e.attributes.end() && (" " + it->second + " ").find(" " + css_class + " ") != std::string::npos)
      return e.text;
  }
  return std::nullopt;
}

class PractitionerIdentity : public test::AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    cabinet = principal.id;
    claire = add_user(cabinet, "id_claire", "Praticien");
    paul = add_user(cabinet, "id_paul", "Praticien");
    nadia = add_user(cabinet, "id_nadia", "Praticien");
    auto s = app->db->session();
    const auto named = [&](std::int64_t id, const char* first, const char* last, std::optional<std::string> rpps) {
      s.execute("UPDATE users SET first_name = :f, last_name = :l, numero_rpps = :r WHERE id = :id",
                {{"f", std::string(first)}, {"l", std::string(last)}, {"r", rpps ? sql::Value(*rpps) : sql::Value()},
                 {"id", id}});
    };
    named(claire, "Claire", "Bernard", "10101010101");
    named(paul, "Paul", "Lefort", "20202020202");
    named(nadia, "Nadia", "Roux", std::nullopt);
    models::ParametresOrthoptiste::get_parametres(s, cabinet);
    s.execute("UPDATE parametres_orthoptiste SET prenom = 'Claire', nom = 'Bernard', numero_rpps = '10101010101', "
              "numero_adeli = '691234567', titre_professionnel = 'Orthoptiste DE', telephone = '04 72 00 00 00', "
              "ville_signature_defaut = 'Villeurbanne', updated_by_id = :u WHERE cabinet_id = :c",
              {{"u", claire}, {"c", cabinet}});
    for (const auto id : {claire, paul, nadia}) patients.push_back(test::make_patient(s, cabinet, id, "MARTIN", "Anne"));
    s.commit();
  }

  std::int64_t cabinet = 0, claire = 0, paul = 0, nadia = 0;
  std::vector<std::int64_t> patients;  // one each, in the order above
};

struct Signer {
  std::string name;
  std::string login;
  std::size_t patient;  // index in `patients`
  std::string heading;  // the letterhead's name
  std::string rpps;
  std::string signatory;
  std::string certificate;  // the certificate's placeholders replaced
};

// Each practitioner writes a prescription and a certificate through the forms; the printout and the
// certificate's stored text name him (or the practice row when his record holds no RPPS number).
TEST_F(PractitionerIdentity, EachDocumentNamesItsOwnPractitioner) {
  const std::vector<Signer> cases{
      {"own RPPS on the record", "id_paul", 1, "PAUL LEFORT", "RPPS : 20202020202", "Paul Lefort",
       "Paul Lefort, LEFORT, RPPS 20202020202, ADELI , Orthoptiste, Villeurbanne"},
      {"the one the practice row names", "id_claire", 0, "CLAIRE BERNARD", "RPPS : 10101010101", "Claire Bernard",
       "Claire Bernard, BERNARD, RPPS 10101010101, ADELI 691234567, Orthoptiste DE, Villeurbanne"},
      {"no RPPS on the record: the practice row", "id_nadia", 2, "CLAIRE BERNARD", "RPPS : 10101010101",
       "Claire Bernard", "Claire Bernard, BERNARD, RPPS 10101010101, ADELI 691234567, Orthoptiste DE, Villeurbanne"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto& client = as(c.login);
    const std::string patient = std::to_string(patients[c.patient]);
    for (const bool certificate : {false, true}) {
      const auto res =
          certificate
              ? client.post("/documents/attestation/create/" + patient,
                            {{"date_document", "2026-12-15"},
                             {"contenu", "{{PRATICIEN}}, {{PRATICIEN_NOM}}, RPPS {{RPPS}}, ADELI {{ADELI}}, {{TITRE}}, {{VILLE}}"}})
              : client.post("/documents/ordonnance/create/" + patient,
                            {{"date_document", "2026-12-15"}, {"lignes_json", R"([{"acte": "Bilan orthoptique"}])"}});
      ASSERT_EQ(res.status, 302) << res.body.substr(0, 500);
      const auto print = client.get(res.location());
      ASSERT_EQ(print.status, 200) << res.location();
      const auto page = test::html_elements(print.body);
      EXPECT_EQ(identity_text_of(page, "document-practitioner"), c.heading);
      EXPECT_EQ(identity_text_of(page, "document-rpps"), c.rpps);
      EXPECT_EQ(identity_text_of(page, "document-signatory"), c.signatory);
      EXPECT_EQ(identity_text_of(page, "document-phone"), "Tél : 04 72 00 00 00");
      EXPECT_EQ(identity_text_of(page, "document-signed"), "Fait à Villeurbanne, le 15/12/2026");
      if (certificate) {
        EXPECT_EQ(identity_text_of(page, "document-text"), c.certificate);
      }
    }
  }
  // The practice row is read, never written with someone's identity.
  auto s = app->db->session();
  const auto row = models::ParametresOrthoptiste::find(s, cabinet).value();
  EXPECT_EQ(row.get_full_name(), "Claire Bernard");
  EXPECT_EQ(row.numero_rpps, "10101010101");
}

// The printed assessment's letterhead names the assessment's practitioner the same way.
TEST_F(PractitionerIdentity, PrintedAssessmentNamesItsPractitioner) {
  struct Case {
    std::string name;
    std::string login;
    std::size_t patient;
    std::string shown, absent;
  };
  const std::vector<Case> cases{
      {"own RPPS", "id_paul", 1, "RPPS 20202020202", "10101010101"},
      {"no RPPS: the practice row", "id_nadia", 2, "RPPS 10101010101", "20202020202"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::int64_t bilan = 0;
    {
      auto s = app->db->session();
      bilan = test::make_bilan(s, cabinet, patients[c.patient], c.patient == 1 ? paul : nadia);
      s.commit();
    }
    const auto res = as(c.login).get("/bilans/bilan/" + std::to_string(bilan) + "/print");
    ASSERT_EQ(res.status, 200) << res.body.substr(0, 300);
    const auto page = test::html_elements(res.body);
    const auto identity = identity_text_of(page, "print-identity").value_or("");
    EXPECT_NE(identity.find(c.shown), std::string::npos) << identity;
    EXPECT_EQ(identity.find(c.absent), std::string::npos) << identity;
  }
}

}  // namespace
}  // namespace qn::documents_identity
