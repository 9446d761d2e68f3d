// The texts of the assessment's AI report: the editor's HTML form of a Markdown report, the editor's HTML
// cleaned for storage and display, and the reformulation prompt.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/bilans/ai_reports.hpp"

namespace qn::bilans {
namespace {

// Compares exact strings for the three text steps of the AI report. report_editor_html escapes a
// Markdown report and turns it into the editor's HTML; clean_editor_html filters the HTML that the
// editor posts back; reformulation_prompt wraps a passage in fixed instructions. The first two
// meet in the "generated form unchanged" case, where HTML of the kind the first produces must pass
// the second untouched.
struct EditorHtmlCase {
  const char* name;
  std::string markdown;
  std::string html;
};

// A heading needs one to three # at the start of the line, a blank and some text; anything else
// stays as typed. Every line break becomes <br>, even after a heading or at the end, so "a\n\nb\n"
// gives three. The ampersand has to be escaped before the other characters, otherwise the &gt;
// made from > would turn into &amp;gt;.
TEST(AiReportEditorHtml, HeadingsBreaksAndEscapes) {
  const std::vector<EditorHtmlCase> cases{
      {"heading then text with a tag", "# Titre\nTexte<b>", "<h1>Titre</h1><br>Texte&lt;b&gt;"},
      {"three levels", "### a\n## b\n# c", "<h3>a</h3><br><h2>b</h2><br><h1>c</h1>"},
      {"level four stays text", "#### d", "#### d"},
      {"marker without text stays text", "# \n## \nx", "# <br>## <br>x"},
      {"marker needs its blank", "#Titre", "#Titre"},
      {"marker only at the start", "texte # pas un titre", "texte # pas un titre"},
      {"ampersand first", "a &amp; b > c", "a &amp;amp; b &gt; c"},
      {"heading escapes its text", "## <script>x</script>", "<h2>&lt;script&gt;x&lt;/script&gt;</h2>"},
      {"empty lines kept", "a\n\nb\n", "a<br><br>b<br>"},
      {"empty report", "", ""},
  };
  for (const auto& c : cases) {
    // Adds the case name to any failure below, since the table runs inside a single test.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(report_editor_html(c.markdown), c.html);
  }
}

struct CleanHtmlCase {
  const char* name;
  std::string posted;
  std::string stored;
};

// Elements meet three fates: script, iframe and form go with their content, an unknown one such as
// marquee loses its tags but keeps its text, and the editor's own stay with filtered attributes.
// Classes and style declarations are judged one by one, so "ql-indent-1 evil" keeps its first
// half, and a style with nothing left disappears. Property names match in any case, and blanks
// inside a link's scheme don't hide it. Text is decoded and escaped once, so &amp; does not grow
// into &amp;amp;.
TEST(AiReportEditorHtml, StoredHtmlKeepsTheEditorsFormattingOnly) {
  const std::vector<CleanHtmlCase> cases{
      {"editor formatting kept", "<h2>Bilan</h2><p><strong>gras</strong> <em>it</em> <u>s</u> <s>b</s></p>",
       "<h2>Bilan</h2><p><strong>gras</strong> <em>it</em> <u>s</u> <s>b</s></p>"},
      {"lists and editor classes", "<ol><li data-list=\"bullet\" class=\"ql-indent-1 evil\">x</li></ol>",
       "<ol><li data-list=\"bullet\" class=\"ql-indent-1\">x</li></ol>"},
      {"script dropped with its content", "<p>a<script>alert(1)</script>b</p>", "<p>ab</p>"},
      {"event attributes dropped", "<p onclick=\"x()\" onmouseover=\"y()\">t</p>", "<p>t</p>"},
      {"script address dropped", "<a href=\"javascript:alert(1)\">l</a>", "<a>l</a>"},
      {"script address with blanks dropped", "<a href=\" java\tscript:alert(1)\">l</a>", "<a>l</a>"},
      {"web link kept", "<a href=\"https://exemple.fr/a\" target=\"_blank\">l</a>",
       "<a href=\"https://exemple.fr/a\" target=\"_blank\">l</a>"},
      {"picture from svg data dropped", "<img src=\"data:image/svg+xml;base64,PHN2Zz4=\" onerror=\"x()\">", "<img>"},
      {"picture from png data kept", "<img src=\"data:image/png;base64,iVBORw0=\">",
       "<img src=\"data:image/png;base64,iVBORw0=\">"},
      {"frames and forms dropped", "<iframe src=\"https://x\"></iframe><form><input value=\"v\"></form>ok", "ok"},
      {"style without loading kept", "<span style=\"color: rgb(230, 0, 0); background-image: url(x)\">c</span>",
       "<span style=\"color: rgb(230, 0, 0);\">c</span>"},
      {"unknown element unwrapped", "<marquee>m</marquee>", "m"},
      {"picture from elsewhere dropped", "<img src=\"https://traceur.example/p.png\" alt=\"a\">", "<img alt=\"a\">"},
      {"fixed positioning dropped", "<p style=\"position: fixed; color: rgb(1, 2, 3); POSITION:absolute\">p</p>",
       "<p style=\"color: rgb(1, 2, 3);\">p</p>"},
      {"only positioning leaves no style", "<p style=\"position: fixed\">p</p>", "<p>p</p>"},
      {"text escaped again", "<p>1 &lt; 2 &amp;&amp; &lt;b&gt;</p>", "<p>1 &lt; 2 &amp;&amp; &lt;b&gt;</p>"},
      {"generated form unchanged", "<h1>Titre</h1><br>Texte&lt;b&gt;", "<h1>Titre</h1><br>Texte&lt;b&gt;"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(clean_editor_html(c.posted), c.stored);
  }
}

TEST(AiReportReformulation, PromptIsTheSixteenLinesWithTheTextInserted) {
  // The inserted text has a line break of its own, which must survive: the sixteen lines count the
  // text as one, so this prompt has seventeen. It ends right after the colon, without a line
  // break.
  const std::string prompt = reformulation_prompt("Soyez bref", "Ligne une\nLigne deux");
  EXPECT_EQ(prompt,
            "Vous êtes un orthoptiste expérimenté. Je vais vous donner un texte médical à reformuler.\n"
            "\n"
            "INSTRUCTION: Soyez bref\n"
            "\n"
            "TEXTE ORIGINAL:\n"
            "Ligne une\nLigne deux\n"
            "\n"
            "CONSIGNES:\n"
            "1. Reformulez le texte en gardant le sens médical exact\n"
            "2. Utilisez un vocabulaire professionnel d'orthoptie\n"
            "3. Conservez toutes les informations importantes\n"
            "4. Rendez le texte plus fluide et professionnel\n"
            "5. Ne changez pas les données médicales ou les résultats de tests\n"
            "6. Retournez UNIQUEMENT le texte reformulé, sans introduction ni explication\n"
            "\n"
            "TEXTE REFORMULÉ:");
}

}  // namespace
}  // namespace qn::bilans
