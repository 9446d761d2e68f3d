// A Markdown report as its readers see it: rendered, raw HTML as text, and pictures only from the
// practice's own stored files.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/bilans/report_html.hpp"

namespace qn::bilans {
namespace {

// Checks which addresses count as files of practice 5, then that a whole report rendered for that
// practice follows the same rule. The first test asks for a verdict on single addresses; the
// second renders one Markdown text and searches the HTML for pieces that must be absent or
// present, so the markup between them is left open.
TEST(ReportHtml, PracticeFileAddresses) {
  struct Case {
    const char* url;
    bool own;
  };
  // The practice number must match a whole path segment: "/uploads/55/" does not pass for 5. Dot
  // segments, doubled slashes, queries, percent escapes and quotes are refused even under the
  // right folder.
  const std::vector<Case> cases{
      {"/uploads/5/cabinet/patients/3/bilans/x_ab12.png", true},
      {"/bilans/uploads/5/cabinet/x.png", true},
      {"/uploads/bilans/5/cabinet/patients/3/bilans/pvse.png", true},
      {"/uploads/bilans/dem_test_12.png", true},  // the older flat folder, served to the assessment's practice
      {"/uploads/6/cabinet/x.png", false},
      {"/uploads/bilans/6/cabinet/x.png", false},
      {"/uploads/55/cabinet/x.png", false},
      {"/uploads/5", false},
      {"/uploads/5/../6/x.png", false},
      {"/uploads/5/./x.png", false},
      {"/uploads/5//x.png", false},
      {"/uploads/5/x.png?u=https://x", false},
      {"/uploads/5/x%2F..%2Fy.png", false},
      {"/uploads/5/x.png\" onerror=\"a()", false},
      {"https://exemple.fr/uploads/5/x.png", false},
      {"//exemple.fr/uploads/5/x.png", false},
      {"/static/img/x.png", false},
      {"data:image/png;base64,iVBO", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(practice_file_url(c.url, 5), c.own) << c.url;
}

TEST(ReportHtml, ReportIsRenderedWithoutMarksForeignPicturesOrActiveContent) {
  const std::string html = report_html(
      "# Compte rendu\n\n"
      "**Acuité** et ~~erreur~~\n\n"
      "| Test | OD |\n|---|---|\n| **Lang** | 10/10 |\n\n"
      "![Courbe DEM](/uploads/bilans/5/cabinet/dem.png)\n\n"
      "![Traceur](https://traceur.example/p.png) ![Voisin](/uploads/6/cabinet/x.png)\n\n"
      "<script>alert(1)</script> <img src=x onerror=alert(2)>\n\n[lien](javascript:alert)\n",
      5);
  // "<script" can only match a live tag, since the same text shown to the reader starts with
  // "&lt;". "javascript:" must be gone even as text.
  for (const char* mark : {"**", "|---", "![", "~~", "<script", "<img src=\"x", "javascript:", "traceur.example",
                           "/uploads/6/"})
    EXPECT_EQ(html.find(mark), std::string::npos) << mark << "\n" << html;
  // A refused picture still leaves its description, hence "Traceur" and "Voisin" here while their
  // addresses are in the list above.
  for (const char* shown : {"<h1>Compte rendu</h1>", "<strong>Acuité</strong>", "<del>erreur</del>", "<table>",
                            "<th>Test</th>", "<td><strong>Lang</strong></td>",
                            "<img src=\"/uploads/bilans/5/cabinet/dem.png\" alt=\"Courbe DEM\" />", "Traceur",
                            "Voisin", "&lt;script&gt;alert(1)&lt;/script&gt;", "&lt;img src=x onerror=alert(2)&gt;"})
    EXPECT_NE(html.find(shown), std::string::npos) << shown << "\n" << html;
}

}  // namespace
}  // namespace qn::bilans
