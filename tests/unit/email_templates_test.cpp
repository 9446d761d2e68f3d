/*
 * Checks the e-mail templates that users may edit, from the accepted syntax to the finished text.
 * A template is first validated: blocks are refused, slots must name listed variables, and the
 * length is limited. render_custom_email then fills the slots with escaped text forms of the
 * context's values, or logs a warning and renders the standard page template when the text or a
 * value is refused. The filling and fall-back tests share one sample context and one small page
 * environment, and they read the log to tell which of the two paths produced the result.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/utils/email_templates.hpp"
#include "framework/template/environment.hpp"
#include "tests/support/log_capture.hpp"

namespace {

using namespace std::chrono;
using qn::utils::EmailTemplateError;
using qn::utils::MailContext;
using qn::utils::MailDate;
using qn::utils::MailDateTime;
using qn::utils::MailFixed;
using qn::utils::MailList;
using qn::utils::MailObject;
using qn::utils::MailValue;

// Must match the logged text exactly. The filling test looks for its absence, which a wrong text
// would satisfy; the fall-back test looks for its presence and so keeps this constant honest.
constexpr const char* kFallbackWarning = "Modèle e-mail incompatible : utilisation du modèle standard";

// Builds a local time without any time zone, so the expected texts do not depend on the machine's
// settings.
MailDateTime mail_at(int y, unsigned m, unsigned d, int h, int min, int s = 0, int us = 0) {
  return {local_days{year{y} / month{m} / day{d}} + hours{h} + minutes{min} + seconds{s} + microseconds{us}};
}

// The one problem validate_email_template reports, or "" when it accepts the text.
std::string template_problem(const std::string& text) {
  // Catches the template error alone; any other exception escapes and fails the calling test.
  try {
    qn::utils::validate_email_template(text);
    return "";
  } catch (const EmailTemplateError& e) {
    return e.what();
  }
}

// Holds a value of each kind the slots can show. The names have markup and quotes to prove the
// escaping. There is deliberately no "cabinet", no "facture" and no phone for the orthoptist,
// because the filling cases use those as missing values.
MailContext sample_context() {
  return {
      {"patient", MailObject{{"prenom", "<b>Léa</b>"}, {"nom", "O'Brien & \"Fils\""}, {"email", "lea@example.org"}}},
      {"orthoptiste", MailObject{{"full_name", "Jeanne Martin"}, {"first_name", "Jeanne"}}},
      {"rdv", MailObject{{"date_debut", mail_at(2025, 3, 7, 14, 5, 9)},
                         {"date_fin", mail_at(2025, 3, 7, 14, 50)},
                         {"duree", 45},
                         {"motif", "Bilan"}}},
      {"bilan", MailObject{{"date_bilan", MailDate{year{2024} / 12 / 31}}, {"type_bilan", "orthoptique"}}},
      {"date_envoi", mail_at(2025, 3, 1, 8, 0, 5, 250000)},
      {"montant_du", MailFixed{4250, 2}},
      {"jours_retard", 12},
      {"message_personnalise", "A & B"},
  };
}

// A page template environment holding only the standard mail the fall-back renders.
qn::tmpl::Environment standard_mail_pages() {
  return qn::tmpl::Environment([](const std::string& name) -> std::optional<std::string> {
    // The standard mail writes its date with a "T" between day and time, while a custom slot
    // writes a blank, so the two outputs cannot be confused.
    if (name == "emails/standard.html") return "STANDARD {{ patient.prenom }} {{ rdv.date_debut }}";
    return std::nullopt;
  });
}

// The order of the checks is part of the contract. A block or comment is reported before anything
// else, then the first bad slot from left to right, and stray braces come after the slots.
TEST(EmailTemplateChecks, EachMessageInItsOrder) {
  struct Case {
    const char* name;
    std::string text;
    std::string problem;  // "" when accepted
  };
  const std::string expression = "Expression de modèle non autorisée.";
  const std::string variable = "Variable de modèle non autorisée.";
  const std::string malformed = "Variable de modèle mal formée.";
  const std::string blocks = "Utilisez uniquement les variables de substitution autorisées.";
  // The format length limit shows in two neighbours: 38 letters plus "%d" make 40 characters and
  // pass, 39 plus "%d" make 41 and fail. In the last case, taking out the valid slot leaves a
  // brace on each side; joined, they read as "}}" and are refused as malformed.
  const Case cases[] = {
      {"plain html", "<p>Bonjour</p>", ""},
      {"scalar", "{{ date_envoi }}", ""},
      {"field without blanks", "{{patient.prenom}}", ""},
      {"slot over several lines", "{{\n  patient.nom\n}}", ""},
      {"format in double quotes", "{{ rdv.date_debut.strftime(\"%H:%M\") }}", ""},
      {"format on a text field", "{{ patient.nom.strftime('%d') }}", ""},
      {"legacy full name", "{{ orthoptiste.get_full_name() }}", ""},
      {"legacy duration", "{{ rdv.get_duree() }}", ""},
      {"legacy french date", "{{ rdv.date_debut|date_francaise|title }}", ""},
      {"format of 40 characters", "{{ rdv.date_debut.strftime('" + std::string(38, 'x') + "%d') }}", ""},
      {"percent sign escaped", "{{ rdv.date_debut.strftime('100%%') }}", ""},
      {"every directive", "{{ rdv.date_debut.strftime('%d%m%Y%y%H%M%S%B%A%j%p%%') }}", ""},
      {"statement", "{% if rdv.motif %}x{% endif %}", blocks},
      {"comment", "{# note #}", blocks},
      {"statement wins over a bad slot", "{{ patient.get_full_name() }}{%", blocks},
      {"method call", "{{ patient.get_full_name() }}", expression},
      {"filter", "{{ patient.nom|upper }}", expression},
      {"three names", "{{ rdv.patient.nom }}", expression},
      {"digit in a name", "{{ patient2.nom }}", expression},
      {"upper case", "{{ Patient.nom }}", expression},
      {"empty slot", "{{ }}", expression},
      {"blank inside the call", "{{ rdv.date_debut.strftime( '%d' ) }}", expression},
      {"format of 41 characters", "{{ rdv.date_debut.strftime('" + std::string(39, 'x') + "%d') }}", expression},
      {"empty format", "{{ rdv.date_debut.strftime('') }}", expression},
      {"mixed quotes", "{{ rdv.date_debut.strftime('%d\") }}", expression},
      {"unknown directive", "{{ rdv.date_debut.strftime('%s') }}", expression},
      {"locale directive", "{{ rdv.date_debut.strftime('%c') }}", expression},
      {"trailing percent", "{{ rdv.date_debut.strftime('%d %') }}", expression},
      {"field not listed", "{{ patient.numero_securite_sociale }}", variable},
      {"object alone", "{{ rdv }}", variable},
      {"unknown object", "{{ user.password_hash }}", variable},
      {"unknown scalar", "{{ secret_key }}", variable},
      {"first bad slot decides", "{{ secret_key }} {{ patient.get_x() }}", variable},
      {"lone closing braces", "Bonjour }}", malformed},
      {"unclosed slot", "{{ patient.nom }} et {{ patient.prenom", malformed},
      {"braces joined once slots are out", "{{{ patient.nom }}", expression},
      {"closing braces joined once slots are out", "}{{ patient.nom }}}", malformed},
  };
  for (const auto& c : cases) EXPECT_EQ(template_problem(c.text), c.problem) << c.name;
}

TEST(EmailTemplateChecks, LengthIsCountedInCharactersBeforeTheRewrites) {
  const std::string too_long = "Le modèle est limité à 50 000 caractères.";
  struct Case {
    const char* name;
    std::string text;
    std::string problem;
  };
  // The legacy slot is 21 characters long, so 49,980 letters before it make 50,001, one too many,
  // and 49,979 make exactly 50,000. The plain slot of 16 after 49,990 letters makes 50,006.
  const Case cases[] = {
      {"exactly 50,000", std::string(50'000, 'a'), ""},
      {"one more", std::string(50'001, 'a'), too_long},
      {"50,000 two-byte characters", [] {
         std::string s;
         // Each "é" takes two bytes in UTF-8, so the text is 100,000 bytes long. A limit counted
         // in bytes would refuse it.
         for (int i = 0; i < 50'000; ++i) s += "é";
         return s;
       }(),
       ""},
      // The legacy form is longer than what it becomes: the raw text is what counts.
      {"legacy form shrinking under the limit", std::string(49'980, 'a') + "{{ rdv.get_duree() }}", too_long},
      {"legacy form at the limit", std::string(49'979, 'a') + "{{ rdv.get_duree() }}", ""},
      {"slot beyond the limit", std::string(49'990, 'a') + "{{ date_envoi }}", too_long},
  };
  for (const auto& c : cases) EXPECT_EQ(template_problem(c.text), c.problem) << c.name;
}

// Missing objects, missing fields and formats on values that are not dates all give empty text and
// must not trigger the fall-back.
TEST(EmailTemplateFilling, SlotsAreFilledWithEscapedTextForms) {
  struct Case {
    const char* name;
    std::string text;
    std::string filled;
  };
  // The amount 4250 with two places reads 42.50. Microseconds appear when they are not zero, in
  // six digits, and a date without a time is formatted as midnight, hence 00:00.
  const Case cases[] = {
      {"markup in a value is text", "Bonjour {{ patient.prenom }}", "Bonjour &lt;b&gt;Léa&lt;/b&gt;"},
      {"quotes and ampersand", "{{ patient.nom }}", "O&#39;Brien &amp; &#34;Fils&#34;"},
      {"template markup kept", "<p class=\"x\">{{ cabinet.nom }}</p>", "<p class=\"x\"></p>"},
      {"missing object is empty", "[{{ facture.numero }}]", "[]"},
      {"missing field is empty", "[{{ orthoptiste.phone }}]", "[]"},
      {"integer", "{{ rdv.duree }} min", "45 min"},
      {"fixed-point amount", "{{ montant_du }} €", "42.50 €"},
      {"date-time with microseconds", "{{ date_envoi }}", "2025-03-01 08:00:05.250000"},
      {"date-time without microseconds", "{{ rdv.date_debut }}", "2025-03-07 14:05:09"},
      {"date", "{{ bilan.date_bilan }}", "2024-12-31"},
      {"formatted time", "{{ rdv.date_debut.strftime('%H:%M') }}", "14:05"},
      {"formatted date alone", "{{ bilan.date_bilan.strftime('%d/%m/%Y %H:%M') }}", "31/12/2024 00:00"},
      {"format on text is empty", "[{{ patient.nom.strftime('%d') }}]", "[]"},
      {"format on a missing value is empty", "[{{ facture.date_echeance.strftime('%d') }}]", "[]"},
      {"legacy full name", "Dr {{ orthoptiste.get_full_name() }}", "Dr Jeanne Martin"},
      {"legacy duration", "{{ rdv.get_duree() }}", "45"},
      {"legacy french date", "le {{ rdv.date_debut|date_francaise|title }}", "le 07/03/2025"},
      {"slot over lines", "{{\n\tmessage_personnalise\n}}", "A &amp; B"},
      {"several slots", "{{ patient.email }}/{{ jours_retard }}/{{ rdv.motif }}", "lea@example.org/12/Bilan"},
      {"percent in a format", "{{ rdv.date_debut.strftime('%d%%') }}", "07%"},
  };
  const auto pages = standard_mail_pages();
  const auto context = sample_context();
  for (const auto& c : cases) {
    // A new capture for each case, so that a warning from one case cannot be counted against the
    // next.
    qn::test::LogCapture log;
    EXPECT_EQ(qn::utils::render_custom_email(c.text, "emails/standard.html", context, pages), c.filled) << c.name;
    // Proves that the text came from the custom template and not from the standard one.
    EXPECT_FALSE(log.contains(kFallbackWarning)) << c.name;
  }
}

TEST(EmailTemplateFilling, ScalarTextForms) {
  struct Case {
    const char* name;
    MailValue value;
    const char* text;
  };
  // A fixed-point value is its digits and the number of decimal places: 5 with two places is
  // padded to 0.05, and -1250 gives -12.50. A whole decimal number keeps its ".0", and midnight is
  // still written out in full.
  const Case cases[] = {
      {"true", true, "True"},
      {"false", false, "False"},
      {"none", MailValue(), ""},
      {"negative integer", -7, "-7"},
      {"decimal number", 12.5, "12.5"},
      {"whole decimal number", 3.0, "3.0"},
      {"small fixed-point", MailFixed{5, 2}, "0.05"},
      {"negative fixed-point", MailFixed{-1250, 2}, "-12.50"},
      {"fixed-point without places", MailFixed{42, 0}, "42"},
      {"midnight date-time", mail_at(2026, 1, 2, 0, 0), "2026-01-02 00:00:00"},
      {"one microsecond", mail_at(2026, 1, 2, 0, 0, 0, 1), "2026-01-02 00:00:00.000001"},
  };
  for (const auto& c : cases) EXPECT_EQ(qn::utils::mail_value_text(c.value), c.text) << c.name;
}

TEST(EmailTemplateFilling, DateFormatsUseOnlyTheAllowedDirectives) {
  struct Case {
    const char* format;
    const char* text;
  };
  // A Wednesday afternoon, the 66th day of a leap year.
  const auto when = mail_at(2024, 3, 6, 15, 4, 9);
  // A doubled percent sign is consumed first, so "%%d" gives the text "%d" and not a percent sign
  // followed by the day. The day of the year is 31 + 29 + 6 = 66, padded to three digits.
  const Case cases[] = {
      {"%d/%m/%Y", "06/03/2024"},  {"%y", "24"},          {"%H:%M:%S", "15:04:09"}, {"%B", "March"},
      {"%A", "Wednesday"},         {"%j", "066"},         {"%p", "PM"},             {"%%d", "%d"},
      {"le %d à %Hh", "le 06 à 15h"},
  };
  for (const auto& c : cases) EXPECT_EQ(qn::utils::format_mail_date(c.format, when), c.text) << c.format;
  // Half past midnight is still AM, and the last day of an ordinary year is number 365.
  EXPECT_EQ(qn::utils::format_mail_date("%p %j", mail_at(2023, 12, 31, 0, 30)), "AM 365");
  // The check and the formatter must agree: what the first refuses makes the second throw. A lone
  // percent sign at the end is refused too, since no directive follows it.
  for (const char* refused : {"%s", "%n", "%Ec", "%", "%d%"}) {
    EXPECT_FALSE(qn::utils::mail_date_format_allowed(refused)) << refused;
    EXPECT_THROW(qn::utils::format_mail_date(refused, when), std::invalid_argument) << refused;
  }
}

TEST(EmailTemplateFilling, RefusedTemplatesFallBackToTheStandardMail) {
  struct Case {
    const char* name;
    std::string text;
    MailContext context;
  };
  // Copies the sample context and replaces the value under an existing key. A name that is not
  // there would change nothing, and the case would then test the plain sample.
  auto with = [](const char* name, MailValue v) {
    MailContext c = sample_context();
    for (auto& [key, value] : c)
      if (key == name) value = v;
    return c;
  };
  // The first three are refused for their text. The last three have valid text and fail at
  // filling, because a list or an object cannot stand in a scalar's place. The replaced patient
  // keeps its first name, as the standard mail prints it.
  const Case cases[] = {
      {"statement", "{% if 1 %}x{% endif %}", sample_context()},
      {"field not listed", "{{ patient.password }}", sample_context()},
      {"too long", std::string(50'001, 'a'), sample_context()},
      {"list in a scalar slot", "{{ message_personnalise }}", with("message_personnalise", MailList{"a", "b"})},
      {"object in a scalar slot", "{{ montant_du }}", with("montant_du", MailObject{{"cents", 4250}})},
      {"object in a field", "{{ patient.nom }}",
       with("patient", MailObject{{"prenom", "<b>Léa</b>"}, {"nom", MailObject{{"x", 1}}}})},
  };
  const auto pages = standard_mail_pages();
  for (const auto& c : cases) {
    qn::test::LogCapture log;
    // One expected text serves all cases: the fall-back renders the whole standard mail from the
    // same context and keeps nothing of the refused template.
    EXPECT_EQ(qn::utils::render_custom_email(c.text, "emails/standard.html", c.context, pages),
              "STANDARD &lt;b&gt;Léa&lt;/b&gt; 2025-03-07T14:05:09")
        << c.name;
    EXPECT_TRUE(log.contains(kFallbackWarning)) << c.name;
  }
}

// The field holds a list here. Shown directly, such a value sends the mail to the fall-back, but
// under a date format it counts as "not a date" and gives empty text, so the custom template is
// kept.
TEST(EmailTemplateFilling, AFormatOnAnObjectIsEmptyRatherThanRefused) {
  const auto pages = standard_mail_pages();
  EXPECT_EQ(qn::utils::render_custom_email("[{{ rdv.date_debut.strftime('%d') }}]", "emails/standard.html",
                                           MailContext{{"rdv", MailValue(MailObject{{"date_debut", MailValue(MailList{1})}})}}, pages),
            "[]");
}

}  // namespace
