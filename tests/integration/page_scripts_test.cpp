// Names typed by users reach pages only as text and attribute values: a name built to break out of a
// quoted script string, a <script> element or an attribute is shown as typed and never runs. The pages
// are read as a browser parses them (tests/support/html_elements).
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/app.hpp"
#include "app/models/user.hpp"
#include "framework/http/test_client.hpp"
#include "framework/sql/database.hpp"
#include "tests/support/app_fixture.hpp"
#include "tests/support/html_elements.hpp"
#include "tests/support/patient_records.hpp"

namespace qn {
namespace {

using test::HtmlElement;

// One hostile last name. `name` becomes the suffix of the generated test name at the bottom, so it
// must be unique and hold only letters, digits and underscores; `value` is the text stored.
struct Hostile {
  const char* name;
  const char* value;
};

// GoogleTest finds this overload through the namespace of Hostile and prints a failing case by its
// label.
void PrintTo(const Hostile& c, std::ostream* os) { *os << c.name; }

class HostileNames : public test::AppTest, public ::testing::WithParamInterface<Hostile> {};

// Gives the first element with this tag whose attribute equals the whole value, or null. The
// pointer leads into `elements`, so it lasts no longer than that vector. The iterator is read only
// after the check against end().
const HtmlElement* find_element(const std::vector<HtmlElement>& elements, const std::string& tag,
                                const std::string& attribute, const std::string& value) {
  for (const auto& e : elements) {
    const auto it = e.attributes.find(attribute);
    if (e.tag == tag && it != e.attributes.end() && it->second == value) return &e;
  }
  return nullptr;
}

TEST_P(HostileNames, PagesShowThemAsTextAndRunNone) {
  const std::string hostile = GetParam().value;
  std::int64_t patient = 0, seance = 0;
  {
    auto s = app->db->session();
    auto u = models::User::find(s, principal.praticien).value();
    u.last_name = hostile;
    u.save(s);
    patient = test::make_patient(s, principal.id, principal.admin, hostile);
    seance = test::make_billing_session(s, principal.id, patient, principal.admin);
    // The requests below read these rows, so they must be committed first.
    s.commit();
  }
  // The expected texts rely on the fixture's practitioner having the first name Prénom, and on
  // make_patient giving Paul when no first name is passed.
  const std::string full_name = "Prénom " + hostile;
  const std::string target = std::to_string(principal.praticien);
  auto& admin = as(test::login::admin);

  struct Page {
    std::string path;
    // Where the name must show, as the browser reads it; empty for pages that only must not run it.
    std::function<void(const std::vector<HtmlElement>&)> shows;
  };
  const std::vector<Page> pages{
      {"/auth/users",
       [&](const auto& elements) {
         // The form is found by its address, which holds the user's id, so the hostile text plays
         // no part in the search. A failed ASSERT here leaves only this lambda; the loop goes on
         // to the next page.
         const auto* form = find_element(elements, "form", "action", "/auth/user/" + target + "/delete");
         ASSERT_NE(form, nullptr);
         EXPECT_EQ(form->attributes.at("data-confirm"), "Supprimer l'utilisateur " + full_name + " ?");
         bool cell = false;
         // Equality, not a search: the cell must hold the full name and nothing else, the line
         // break of the `newline` case included.
         for (const auto& e : elements) cell = cell || (e.tag == "td" && e.text == full_name);
         EXPECT_TRUE(cell) << "the name in its own cell";
       }},
      {"/auth/user/" + target + "/edit",
       [&](const auto& elements) {
         const auto* field = find_element(elements, "input", "name", "last_name");
         ASSERT_NE(field, nullptr);
         EXPECT_EQ(field->attributes.at("value"), hostile);
       }},
      {"/patients/patient/" + std::to_string(patient),
       [&](const auto& elements) {
         bool heading = false;
         for (const auto& e : elements) heading = heading || (e.tag == "h1" && e.text.find(hostile) != std::string::npos);
         EXPECT_TRUE(heading) << "the patient's name in the heading";
       }},
      {"/parametres/partage-praticien", {}},
      {"/parametres/praticien", {}},
      {"/dashboard", {}},
      {"/comptabilite/seances",
       [&](const auto& elements) {
         bool cell = false;
         for (const auto& e : elements) cell = cell || (e.tag == "td" && e.text == "Paul " + hostile);
         EXPECT_TRUE(cell) << "the patient's name in its own cell";
       }},
      {"/comptabilite/seance/" + std::to_string(seance) + "/edit",
       [&](const auto& elements) {
         const auto* field = find_element(elements, "input", "name", "patient_display");
         ASSERT_NE(field, nullptr);
         EXPECT_EQ(field->attributes.at("value"), "Paul " + hostile);
       }},
  };
  for (const auto& page : pages) {
    SCOPED_TRACE(page.path);
    const auto res = admin.get(page.path);
    // Any other answer ends the test, because an error page could pass the next check without ever
    // holding the name.
    ASSERT_EQ(res.status, 200) << res.body;
    // Compared with an empty list rather than tested for emptiness, so that a failure prints what
    // was found.
    EXPECT_EQ(test::executable_sinks(res.body), std::vector<std::string>());
    // Calling an empty std::function would throw, and three pages have none.
    if (page.shows) page.shows(test::html_elements(res.body));
  }
}

// Each value closes a different context. In `backslash`, escaping the quote alone would turn x\'
// into x\\', an escaped backslash followed by a quote that ends the string. In `script_end`, a
// browser ends the element at the closing tag even inside a quoted string.
INSTANTIATE_TEST_SUITE_P(
    Templates, HostileNames,
    ::testing::Values(Hostile{"quotes", "O'Brien \"le grand\""},
                      Hostile{"script_end", "</script><script>alert(1)</script>"},
                      Hostile{"string_break", "x'); alert(1); ('"},
                      Hostile{"backslash", "x\\'); alert(1); //"},
                      Hostile{"newline", "x\n'); alert(1); //"},
                      Hostile{"attribute_break", "x\" onmouseover=\"alert(1)"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qn
