// The pages that show money, sizes and dates, rendered from real records: each shows them as a French
// reader expects (« 25,00 € », « 21,2 Ko », « 04/03/2024 », the e-mail log's kinds and statuses and the audit
// log's actions by their labels, times as « 05/03/2026 09:30 ») and no ISO date or decimal point amount
// anywhere in its text.
#include <gtest/gtest.h>

#include <cctype>

#include "app/app.hpp"
#include "app/services/form_templates/bilan_template_service.hpp"
#include "app/models/bilan_template.hpp"
#include "app/models/comptabilite.hpp"
#include "app/models/support.hpp"
#include "app/models/patient_file.hpp"
#include "app/utils/dates.hpp"
#include "app/utils/format.hpp"
#include "framework/http/test_client.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/model.hpp"
#include "tests/support/app_fixture.hpp"
#include "tests/support/patient_records.hpp"

namespace qn {
namespace {

// The text a reader sees: the markup without its tags, scripts and styles; attribute values (a date
// input's ISO value, say) are not text.
std::string visible_text(const std::string& html) {
  // One forward pass: each turn moves i past one character or one whole tag, so the loop ends even
  // on broken markup. Entities are copied as written, not decoded.
  std::string out;
  std::size_t i = 0;
  while (i < html.size()) {
    if (html[i] != '<') {
      out += html[i++];
      continue;
    }
    for (const char* raw : {"<script", "<style"}) {
      if (html.compare(i, std::char_traits<char>::length(raw), raw) == 0) {
        // raw + 1 skips the leading '<', so "<script" gives "</script".
        const std::string close = std::string("</") + (raw + 1);
        const auto end = html.find(close, i);
        // Jumps to the closing tag, whose '>' is then found below, so the body never reaches the
        // output. An element left unclosed swallows the rest of the page.
        i = end == std::string::npos ? html.size() : end;
        break;
      }
    }
    const auto gt = html.find('>', i);
    i = gt == std::string::npos ? html.size() : gt + 1;
    // Each tag leaves a space, so neighbouring cells stay apart: "<td>25</td><td>00</td>" becomes
    // " 25  00 ". An expected text therefore has to sit between two tags; one that a tag cuts in
    // the middle is not found.
    out += ' ';
  }
  return out;
}

bool digits(std::string_view s) {
  // The cast matters because the pages hold UTF-8: isdigit is undefined for the negative values a
  // plain char can take there.
  for (char c : s)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  // An empty view is not a number, though the loop finds nothing wrong with it.
  return !s.empty();
}

// "2024-03-04" anywhere, or an amount written "25.00 €".
std::string first_foreign_form(const std::string& text) {
  // Written as i + 10 rather than size() - 10, which would wrap round for a text shorter than ten
  // bytes. Only the shape is checked: four digits, a dash at 4, two digits, a dash at 7, two
  // digits.
  for (std::size_t i = 0; i + 10 <= text.size(); ++i)
    if (digits(text.substr(i, 4)) && text[i + 4] == '-' && digits(text.substr(i + 5, 2)) && text[i + 7] == '-' &&
        digits(text.substr(i + 8, 2)))
      return text.substr(i, 10);
  // The euro sign takes several bytes in UTF-8; going on from at + 1 lands inside the current one,
  // which cannot match again.
  for (auto at = text.find("€"); at != std::string::npos; at = text.find("€", at + 1)) {
    // Eight bytes before the sign are enough for "25.00" and a space, even a no-break space of two
    // bytes. Nearer the start of the text the window is cut short at 0.
    const auto from = at >= 8 ? at - 8 : 0;
    const std::string before = text.substr(from, at - from);
    const auto point = before.rfind('.');
    // In "25.00 " the point is at 2 and "00" follows, so it is reported; "25,00 " has no point and
    // passes. A point used to group thousands, as in "1.234 €", is reported too.
    if (point != std::string::npos && point + 3 <= before.size() && digits(before.substr(point + 1, 2)))
      return before + "€";
  }
  // Empty means nothing foreign was found, which is what the test compares with.
  return {};
}

struct DisplayCase {
  // Becomes the suffix of the test's name, so it must be unique and hold only letters, digits and
  // underscores.
  std::string name;
  std::string login;
  std::string page;  // "home", "patient", "email_log", "types", "print", "view", "assessments", "documents",
                     // "accounting", "audit_log", "support", "rehabilitation"
  std::vector<std::string> shown;
  std::vector<std::string> hidden = {};  // names of the records that the page must not show as they are stored
};

// SetUp runs anew for every case and seeds the records of all the pages, whichever one the case
// opens. The amounts and dates below are tied to the texts in the case list at the end: change
// both together.
class FrenchDisplay : public test::AppTest, public ::testing::WithParamInterface<DisplayCase> {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    auto s = app->db->session();
    patient = test::make_patient(s, principal.id, principal.praticien, "MARTIN", "Léa");
    test::make_billing_session(s, principal.id, patient, principal.praticien);  // 25.00 on 2024-03-04
    models::PatientFile f;
    f.cabinet_id = principal.id;
    f.patient_id = patient;
    f.uploaded_by_id = principal.praticien;
    f.filename = "courrier.pdf";
    f.storage_path = std::to_string(principal.id) + "/cabinet/patients/courrier.pdf";
    f.file_type = "pdf";
    // 21700 / 1024 is 21.19, hence "21,2 Ko" on the patient's page; dividing by 1000 would give
    // 21,7.
    f.file_size = 21700;
    models::PatientFile::create(s, f);
    const auto mail = test::make_email_log(s, principal.id, patient, principal.praticien);
    // One fixed time shared by the e-mail, the audit rows, the ticket and its message, so that a
    // single expected text serves three pages.
    const auto sent = sql::parse_timestamp("2026-03-05 09:30:00").value();
    s.execute("UPDATE email_logs SET type_email = 'bilan', statut = 'envoye', created_at = :t WHERE id = :id",
              {{"id", mail}, {"t", sql::Value(sent)}});
    models::ActeType act;
    act.cabinet_id = principal.id;
    act.nom = "Bilan orthoptique";
    // Prices are in cents: 3950 is shown as "39,50 €".
    act.tarif_ngap_ccam = 3950;
    act.created_by = principal.praticien;
    const auto act_id = models::ActeType::create(s, act).id;
    sent_at = utils::french_date_time(sent);
    // An act of rehabilitation, offered by the session form; a sign-in and a support ticket at that time.
    models::ActeType rehab;
    rehab.cabinet_id = principal.id;
    rehab.nom = "Séance binoculaire";
    rehab.categorie = "reeducation";
    rehab.tarif_ngap_ccam = 2560;
    rehab.created_by = principal.praticien;
    models::ActeType::create(s, rehab);
    // The second row has empty details, so its text on the page has to come from the action's
    // label.
    s.execute("INSERT INTO audit_logs (user_id, cabinet_id, action, details, \"timestamp\") "
              "VALUES (:u, :c, 'login_success', 'Connexion réussie', :t), (:u, :c, 'toggle_rdv_en_ligne', '', :t)",
              {{"u", principal.praticien}, {"c", principal.id}, {"t", sql::Value(sent)}});
    models::SupportTicket t;
    t.cabinet_id = principal.id;
    t.user_id = principal.praticien;
    t.subject = "Souci imprimante";
    t.description = "Une description suffisamment longue.";
    t.status = "open";
    t.created_at = t.updated_at = sent;
    // The message below and the page's address both need this id, so the ticket goes in first.
    ticket = s.insert(models::SupportTicket::kTable, models::SupportTicket::fields().insert_params(t));
    models::SupportMessage m;
    m.ticket_id = ticket;
    m.user_id = principal.praticien;
    m.content = "Toujours pas.";
    m.created_at = sent;
    models::SupportMessage::create(s, m);
    s.commit();
    services::BilanTemplateService::get_or_create_default_template(s, principal.praticien, principal.id, "orthoptique");
    // An UPDATE touches only existing rows, so the practice's assessment types must be there by
    // now. Each gets the 3950 act, which puts "39,50 €" on their page.
    s.execute("UPDATE assessment_types SET acte_type_id = :a WHERE cabinet_id = :c", {{"a", act_id}, {"c", principal.id}});
    bilan = test::make_bilan(s, principal.id, patient, principal.praticien);
    // The assessment is moved to 15 December 2026, a Tuesday, which the printed page spells out as
    // "mardi 15 décembre 2026". Its type is the practice's lowest id.
    s.execute("UPDATE bilans SET date_bilan = :d, ordonnance_date = :d, assessment_type_id = (SELECT min(id) FROM assessment_types WHERE "
              "cabinet_id = :c) WHERE id = :id",
              {{"d", sql::Value(sql::parse_timestamp("2026-12-15 00:00:00").value())}, {"c", principal.id}, {"id", bilan}});
    // The requests come after this session has ended, so whatever they read must be committed
    // here.
    s.commit();
  }

  std::string url(const std::string& page) const {
    if (page == "home") return "/dashboard";
    if (page == "patient") return "/patients/patient/" + std::to_string(patient);
    if (page == "email_log") return "/parametres/email/logs";
    if (page == "types") return "/parametres/types-bilans";
    if (page == "print") return "/bilans/bilan/" + std::to_string(bilan) + "/print";
    if (page == "view") return "/bilans/bilan/" + std::to_string(bilan);
    if (page == "documents") return "/documents/patient/" + std::to_string(patient);
    if (page == "assessments") return "/bilans/patient/" + std::to_string(patient) + "/bilans";
    if (page == "audit_log") return "/superadmin/logs";
    if (page == "support") return "/support/ticket/" + std::to_string(ticket);
    if (page == "rehabilitation") return "/reeducation/seance/create?patient_id=" + std::to_string(patient);
    // Reached by "accounting", but also by any page name not matched above, a misspelt one
    // included. The period is March 2024, the month of the billing session.
    return "/comptabilite/dashboard?periode_type=mois_specifique&mois_selectionne=3&annee_selectionnee=2024";
  }

  std::int64_t patient = 0, bilan = 0, ticket = 0;
  std::string sent_at;
};

TEST_P(FrenchDisplay, MoneySizesAndDatesAsAFrenchReaderReadsThem) {
  const auto& c = GetParam();
  const auto res = as(c.login).get(url(c.page));
  ASSERT_EQ(res.status, 200) << res.location();
  const std::string text = visible_text(res.body);
  std::vector<std::string> shown = c.shown;
  // sent_at is only set in SetUp, after the case list has been built, so it is added here.
  if (c.page == "email_log" || c.page == "audit_log" || c.page == "support") shown.push_back(sent_at);
  for (const auto& expected : shown) EXPECT_NE(text.find(expected), std::string::npos) << expected;
  for (const auto& stored : c.hidden) EXPECT_EQ(text.find(stored), std::string::npos) << stored;
  EXPECT_EQ(first_foreign_form(text), "");
  // The title is read from the raw body, since visible_text drops the tags that delimit it.
  const auto title_start = res.body.find("<title>");
  ASSERT_NE(title_start, std::string::npos);
  const std::string title = res.body.substr(title_start + 7, res.body.find("</title>") - title_start - 7);
  EXPECT_EQ(title.find('<'), std::string::npos) << title;
  // Markup in a title would show as plain characters in the browser's tab, so its escaped form is
  // refused as well.
  EXPECT_EQ(title.find("&lt;"), std::string::npos) << title;
}

// A case with an empty list, such as the patient's documents, still checks the status, the absence
// of foreign forms and the title.
INSTANTIATE_TEST_SUITE_P(
    Pages, FrenchDisplay,
    ::testing::Values(DisplayCase{"home_dashboard", test::login::praticien, "home", {"25,00 €", "04/03/2024"}},
                      DisplayCase{"patient_record", test::login::praticien, "patient",
                                  {"21,2 Ko", "25,00 € - En attente", "04/03/2024"}},
                      DisplayCase{"email_log", test::login::praticien, "email_log", {"Envoi bilan", "Envoyé"}},
                      DisplayCase{"assessment_types", test::login::praticien, "types", {"39,50 €"}},
                      DisplayCase{"assessment_print", test::login::praticien, "print",
                                  {"né(e) le 01/01/1980", "bilan du mardi 15 décembre 2026"}},
                      DisplayCase{"assessment_view", test::login::praticien, "view", {"15/12/2026"}},
                      DisplayCase{"patient_assessments", test::login::praticien, "assessments", {"15/12/2026"}},
                      DisplayCase{"patient_documents", test::login::praticien, "documents", {}},
                      DisplayCase{"accounting_dashboard", test::login::praticien, "accounting", {"25,00 €", "04/03/2024"}},
                      DisplayCase{"audit_log", test::login::superadmin, "audit_log",
                                  {"Connexion réussie", "RDV en ligne activé ou désactivé"},
                                  {"login_success", "toggle_rdv_en_ligne"}},
                      DisplayCase{"support_ticket", test::login::praticien, "support", {"Souci imprimante"}},
                      DisplayCase{"rehabilitation_form", test::login::praticien, "rehabilitation",
                                  {"Séance binoculaire - 25,60 €"}}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace qn
