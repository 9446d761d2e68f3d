// The pure rules of the billing session pages: the city a certificate is signed in, the stored name of a
// prescription scan, the accepted scan kinds, the act categories read from the form, and the download
// header built from patient names.
#include <chrono>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "app/services/billing/attestation_service.hpp"
#include "app/comptabilite/seance_service.hpp"

namespace qn::comptabilite {
namespace {

struct CityCase {
  const char* name;
  const char* adresse;
  std::optional<std::string> city;
};

class CertificateCity : public ::testing::TestWithParam<CityCase> {};

TEST_P(CertificateCity, IsReadFromTheLastLineOfSeveral) {
  EXPECT_EQ(services::AttestationService::city_of(GetParam().adresse), GetParam().city);
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, CertificateCity,
    ::testing::Values(CityCase{"TwoLines", "12 rue des Lilas\n75000 Paris", "Paris"},
                      CityCase{"OneLine", "12 rue des Lilas 75000 Paris", std::nullopt},
                      CityCase{"Empty", "", std::nullopt},
                      CityCase{"Cedex", "12 rue des Lilas\nBP 12 - 75000 Paris Cedex 01", "Paris Cedex 01"},
                      CityCase{"CrLf", "12 rue des Lilas\r\n75000 Paris\r\n", "Paris"},
                      CityCase{"NoPostcode", "12 rue des Lilas\nParis", std::nullopt},
                      CityCase{"FourDigits", "Rue\n7500 Paris", std::nullopt},
                      // The first run of five digits followed by a blank, even inside a longer number.
                      CityCase{"SixDigits", "Rue\n123456 Lyon", "Lyon"},
                      CityCase{"TabAfterCode", "Rue\n69001\tLyon 1er", "Lyon 1er"}),
    [](const auto& info) { return info.param.name; });

TEST(PrescriptionName, TimePrefixThenTheSafeName) {
  using namespace std::chrono;
  const sql::Timestamp at = sys_days{year{2026} / 1 / 15} + hours{9} + minutes{30} + seconds{12};
  EXPECT_EQ(prescription_file_name("Ordonnance Dr Éric.PDF", at), "20260115_093012_Ordonnance_Dr_Eric.PDF");
  // Only non-Latin letters: the extension alone is left after the prefix.
  EXPECT_EQ(prescription_file_name("\xd1\x80\xd0\xb5\xd1\x86\xd0\xb5\xd0\xbf\xd1\x82.pdf", at), "20260115_093012_pdf");
  EXPECT_EQ(prescription_file_name("../../etc/passwd.png", at).find('/'), std::string::npos);
}

TEST(PrescriptionName, OnlyPdfAndPicturesInAnyCase) {
  for (const char* ok : {"a.pdf", "a.PDF", "scan.Jpeg", "x.y.jpg", "p.png"}) EXPECT_TRUE(accepted_prescription(ok)) << ok;
  for (const char* refused : {"a.tiff", "pdf", "a.pdf.exe", "a.", "", "a.gif"})
    EXPECT_FALSE(accepted_prescription(refused)) << refused;
}

TEST(ActCategory, AccentedSpellingsAndUnknownValues) {
  EXPECT_EQ(usable_categorie(" rééducation "), "reeducation");
  EXPECT_EQ(usable_categorie("contrôle"), "controle");
  EXPECT_EQ(usable_categorie("bilan"), "bilan");
  EXPECT_EQ(usable_categorie("Bilan"), std::nullopt);
  EXPECT_EQ(usable_categorie("x"), std::nullopt);
  EXPECT_EQ(usable_categorie(""), std::nullopt);
}

TEST(CertificateDownload, HeaderCleanedQuotedAndGivenInUtf8) {
  EXPECT_EQ(services::attachment_disposition("attestation_Jean-Luc_De_la_Tour_20240315.pdf"),
            "attachment; filename=\"attestation_Jean-Luc_De_la_Tour_20240315.pdf\"; "
            "filename*=UTF-8''attestation_Jean-Luc_De_la_Tour_20240315.pdf");
  const std::string hostile = services::attachment_disposition("attestation_A\"b;\r\nSet-Cookie: x_Zoé_20240315.pdf");
  EXPECT_EQ(hostile.find('\r'), std::string::npos);
  EXPECT_EQ(hostile.find('\n'), std::string::npos);
  EXPECT_EQ(hostile.find(';', hostile.find(';') + 1), hostile.find("; filename*"));
  EXPECT_NE(hostile.find("filename=\"attestation_AbSet-Cookie: x_Zo___20240315.pdf\""), std::string::npos) << hostile;
  EXPECT_NE(hostile.find("filename*=UTF-8''attestation_AbSet-Cookie%3A%20x_Zo%C3%A9_20240315.pdf"), std::string::npos)
      << hostile;
}

}  // namespace
}  // namespace qn::comptabilite
