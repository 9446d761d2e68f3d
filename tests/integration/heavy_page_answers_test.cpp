// The answers of the heavy pages, byte for byte, against the texts kept under tests/fixtures/answers/<database>/:
// the accounting table view, the calendar feed, the statistics, the patient list and lookup and the signed-in
// page shell (a missing page) over a small practice whose records hold
// the awkward cases (names and comments with quotes, backslashes, accents and line breaks, a missing payment
// date, an inactive patient, a colleague's shared and unshared records, a cancelled appointment, an absence
// and a holiday). The texts were written by the code the pages had before they were made faster; a change
// of an answer, even of one byte, fails here. QN_CAPTURE_ANSWERS=1 writes the texts instead (only when an
// answer is meant to change).
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/app.hpp"
#include "app/models/comptabilite.hpp"
#include "app/models/planning.hpp"
#include "app/models/sharing.hpp"
#include "app/services/redis_service.hpp"
#include "framework/http/test_client.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/model.hpp"
#include "tests/support/app_fixture.hpp"
#include "tests/support/html_elements.hpp"
#include "tests/support/patient_records.hpp"
#include "tests/support/test_env.hpp"

namespace qn {
namespace {

using namespace std::chrono;
namespace login = test::login;
using sql::Timestamp;

// The day is not checked: sys_days carries a day past the month's end into the next month, so
// callers keep to days that exist in the month they pass.
Timestamp day_at(int y, unsigned mo, unsigned d, int h = 0, int mi = 0) {
  return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi};
}

// Ages move with the calendar (the fixture's patients are born on a fixed day): their figures are masked.
std::string ages_masked(std::string text) {
  // Puts one '#' in place of each digit, so the text keeps its length and the positions of the
  // outer searches stay valid. A value that does not begin with a digit, such as null, is left as
  // it is.
  const auto mask_digits_at = [&](std::size_t pos) {
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') text[pos++] = '#';
  };
  for (auto pos = text.find("\"age\":"); pos != std::string::npos; pos = text.find("\"age\":", pos + 1)) mask_digits_at(pos + 6);
  // Only a cell that holds digits followed by " ans" is an age: "<td>12 ans</td>" becomes "<td>##
  // ans</td>", while "<td>12</td>" stays and is still compared.
  for (auto pos = text.find("<td>"); pos != std::string::npos; pos = text.find("<td>", pos + 1)) {
    auto end = pos + 4;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    if (end > pos + 4 && text.compare(end, 9, " ans</td>") == 0) mask_digits_at(pos + 4);
  }
  return text;
}

struct Page {
  // Also the name of the kept text's file, so it has to be unique in the list.
  std::string name;
  const char* login;
  // May hold __PRATICIEN__, which the test replaces by the practitioner's id, known only once the
  // fixture has run.
  std::string url;
  bool post = false;  // the statistics form, posted with the period
  bool html = false;  // a page: its tokens masked
  int status = 200;
};

// Fills the practice with records computed from loop indexes alone, so that each run gives the
// same answers. Changing a value, a count or the order of creation here can change the kept texts.
class HeavyPageAnswers : public test::AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    auto s = app->db->session();
    const auto mine = principal.praticien, admin = principal.admin;
    // The order counts: the loops below pick a patient by index modulo six, and the inactive one
    // is last, at index 5.
    const std::vector<std::int64_t> patients = {
        test::make_patient(s, principal.id, mine, "MARTIN", "Léa"),
        test::make_patient(s, principal.id, mine, "D'ARTAGNAN", "Zoé \"Zozo\""),
        test::make_patient(s, principal.id, mine, "Back\\slash", "Élodie"),
        test::make_patient(s, principal.id, admin, "DURAND", "Hugo"),
        test::make_patient(s, principal.id, admin, "ÉTIENNE", "Anne-Marie"),
        test::make_patient(s, principal.id, mine, "ANCIEN", "Inactif", {}, false),
    };
    // A patient of the neighbouring practice: an answer that let this record through would part
    // from its text.
    test::make_patient(s, voisin.id, voisin.admin, "VOISIN", "Paul");
    // The administrator opens their accounting and planning to the practitioner; the secretary works on both.
    for (const auto& [grantor, grantee] : {std::pair{admin, mine}, std::pair{mine, principal.secretaire}}) {
      models::PractitionerSharingGrant g;
      g.cabinet_id = principal.id;
      g.grantor_id = grantor;
      g.grantee_id = grantee;
      g.can_access_comptabilite = g.can_access_planning = g.can_access_patients = g.can_access_seances = true;
      s.insert(models::PractitionerSharingGrant::kTable, models::PractitionerSharingGrant::fields().insert_params(g));
    }
    std::vector<std::int64_t> acts;
    for (const auto& [nom, categorie, cents] : {std::tuple{"Bilan orthoptique", "bilan", 3900},
                                                 std::tuple{"Rééducation \"courte\"", "reeducation", 2080},
                                                 std::tuple{"Contrôle", "controle", 1550}}) {
      models::ActeType a;
      a.cabinet_id = principal.id;
      a.nom = nom;
      a.categorie = categorie;
      a.tarif_ngap_ccam = cents;
      a.created_by = admin;
      acts.push_back(models::ActeType::create(s, a).id);
    }
    const char* const statuts[] = {"En attente", "Payé", "Télétransmis", "Rejeté", "Réémis"};
    const char* const reglements[] = {"CB", "Espèces", "Chèque", "Virement", "Tiers payant", "CMU", "ALD"};
    // Each field follows its own modulus of i, which mixes the cases without any randomness. Three
    // divides six, so a patient has the same act at each of their four sessions: patient 0 gets
    // sessions 0, 6, 12 and 18, all with act 0.
    for (int i = 0; i < 24; ++i) {
      models::Seance se;
      se.cabinet_id = principal.id;
      se.patient_id = patients[static_cast<std::size_t>(i) % patients.size()];
      se.acte_type_id = acts[static_cast<std::size_t>(i) % acts.size()];
      se.orthoptiste_id = i % 3 == 0 ? admin : mine;
      if (i % 4 == 1) se.acte_categorie = "autres";
      // Even sessions fall in March and odd ones in April. The day stays within 1 to 28, valid in
      // both months, and differs for each of the 24 sessions since 5 and 28 share no factor:
      // session 7 gives 35 % 28 = 7, hence 8 April.
      se.date_seance = day_at(2026, 3 + static_cast<unsigned>(i % 2), 1 + static_cast<unsigned>((i * 5) % 28));
      se.montant_total = 1000 + i * 137;
      se.part_ameli = se.montant_total * 6 / 10;
      // Taken as the remainder and not as 4/10, so that the two parts add up to the total despite
      // the integer division: session 3 has 1411, of which 846 and then 565.
      se.part_mutuelle = se.montant_total - se.part_ameli;
      se.statut = statuts[i % 5];
      if (i % 3 != 2) se.type_reglement = reglements[i % 7];
      // Sessions 1, 6, 11, 16 and 21 are the paid ones; the others keep no payment date. Session
      // 16 crosses a month: held on 25 March, paid seven days later on 1 April.
      if (se.statut == std::string("Payé")) se.date_paiement = se.date_seance + days{i % 9};
      if (i % 2 == 0) se.date_envoi_fse = se.date_seance + days{1};
      se.ordonnance = i % 5 == 0;
      if (i % 6 == 0) se.piece_jointe = "ordonnance_" + std::to_string(i) + ".pdf";
      // Puts a line feed, double quotes, a backslash and accented quotation marks in one value,
      // each of which the answer has to escape or encode the same way as before.
      if (i % 4 == 0) se.commentaire_seance = "Note « " + std::to_string(i) + " »\nligne \"deux\" \\ fin";
      models::Seance::create(s, se);
    }
    for (int i = 0; i < 20; ++i) {
      models::RendezVous r;
      r.cabinet_id = principal.id;
      r.patient_id = patients[static_cast<std::size_t>(i) % patients.size()];
      r.orthoptiste_id = i % 4 == 0 ? admin : mine;
      // One appointment a day from 2 to 21 March, starting between 8:00 and 16:45. Appointment 5
      // is on 7 March at 13:15 and, with the 45 minutes given below, ends at 14:00.
      r.date_debut = day_at(2026, 3, 2 + static_cast<unsigned>(i % 20), 8 + i % 9, (i % 4) * 15);
      r.date_fin = r.date_debut + minutes{15 + (i % 3) * 15};
      r.motif = i % 5 == 0 ? "Bilan \"initial\" & suivi <b>" : "Séance";
      if (i % 3 == 0) r.notes = "Apporter l'ordonnance\nmerci";
      // The cancelled case is tested first, as it overlaps the others: appointments 3, 10 and 17
      // are cancelled, though 3 and 17 are odd and 10 is even.
      r.statut = i % 7 == 3 ? "annulé" : i % 2 ? "confirmé" : "en_attente";
      r.created_by = r.orthoptiste_id;
      models::RendezVous::create(s, r);
    }
    // Overlaps the practitioner's own appointments of 16 and 17 March, so the feed has both kinds
    // of record on the same days.
    models::Absence a;
    a.cabinet_id = principal.id;
    a.orthoptiste_id = mine;
    a.date_debut = day_at(2026, 3, 16);
    a.date_fin = day_at(2026, 3, 18);
    a.type_absence = "congé";
    a.motif = "Congés \"printemps\"";
    a.created_by = mine;
    models::Absence::create(s, a);
    models::JourFerie f;
    f.cabinet_id = principal.id;
    // After the last appointment but before 12 April, where the feed's period ends, so the holiday
    // falls within the period asked for.
    f.date = day_at(2026, 4, 6);
    f.nom = "Lundi de Pâques";
    f.created_by = admin;
    models::JourFerie::create(s, f);
    // The pages are read through the application and not through this session, so the records must
    // be committed before the first request.
    s.commit();
  }
};

std::vector<Page> pages() {
  const std::string march = "/comptabilite/api/transactions?period=custom&start_date=2026-03-01&end_date=2026-03-31";
  const std::string spring = "/comptabilite/api/transactions?period=custom&start_date=2026-03-01&end_date=2026-04-30";
  const std::string feed = "/planning/api/events?start=2026-03-01T00:00:00&end=2026-04-12T00:00:00";
  const std::string period = "date_debut=2026-03-01&date_fin=2026-04-30";
  std::vector<Page> out = {
      {"table_march_praticien", login::praticien, march},
      {"table_march_admin", login::admin, march},
      {"table_march_secretaire", login::secretaire, march},
      {"table_spring_search", login::praticien, spring + "&search=%20mart%20"},
      {"table_spring_search_comment", login::praticien, spring + "&search=pay%C3%A9"},
      {"table_spring_by_name", login::praticien, spring + "&sort_by=patient_full_name&sort_order=asc"},
      {"table_spring_by_act", login::praticien, spring + "&sort_by=acte_nom&sort_order=desc"},
      {"table_spring_by_paid", login::praticien, spring + "&sort_by=date_paiement&sort_order=asc"},
      {"table_spring_by_amount", login::praticien, spring + "&sort_by=montant_total&sort_order=desc"},
      {"table_all", login::praticien, "/comptabilite/api/transactions?period=all"},
      {"table_nothing", login::praticien,
       "/comptabilite/api/transactions?period=custom&start_date=2030-01-01&end_date=2030-01-31"},
      {"feed_praticien", login::praticien, feed},
      {"feed_admin", login::admin, feed},
      {"feed_secretaire", login::secretaire, feed},
      {"feed_one_practitioner", login::praticien, feed + "&orthoptiste_id=__PRATICIEN__"},
      {"stats_dashboard_post", login::praticien, "/statistiques/dashboard", true, true},
      {"patients_list_praticien", login::praticien, "/patients/patients", false, true},
      {"patients_list_admin", login::admin, "/patients/patients", false, true},
      {"patients_list_secretaire", login::secretaire, "/patients/patients?status=active", false, true},
      {"patients_list_archived", login::praticien, "/patients/patients?status=archived", false, true},
      {"patients_list_search", login::praticien, "/patients/patients?q=%C3%A9", false, true},
      {"patients_list_past_end", login::admin, "/patients/patients?page=3", false, true},
      {"patients_list_bad_page", login::admin, "/patients/patients?page=x", false, true},
      {"patient_lookup_ar", login::praticien, "/patients/api/patients/search?q=ar"},
      {"patient_lookup_limit", login::admin, "/patients/api/patients/search?q=%20e%20&limit=2"},
      {"patient_lookup_short", login::admin, "/patients/api/patients/search?q=%C3%89"},
      {"page_shell_not_found_praticien", login::praticien, "/pas-de-page-ici", false, true, 404},
      {"page_shell_not_found_secretaire", login::secretaire, "/patients/pas-de-page", false, true, 404},
  };
  // Ten entries, five charts for two accounts. The login is part of the name, so changing a login
  // constant also changes the files looked for.
  for (const std::string kind :
       {"evolution", "repartition_actes", "repartition_statuts", "repartition_orthoptistes", "ca_mensuel"})
    for (const char* who : {login::praticien, login::admin})
      out.push_back({"stats_" + kind + "_" + who, who, "/statistiques/api/data?" + period + "&type_graphique=" + kind});
  // The filters: each set of them is an entry of its own in the cache.
  const std::string chart = "/statistiques/api/data?" + period + "&type_graphique=";
  out.push_back({"stats_repartition_actes_paid", login::praticien, chart + "repartition_actes&statut=Pay%C3%A9"});
  out.push_back({"stats_ca_mensuel_one_practitioner", login::admin, chart + "ca_mensuel&orthoptiste_id=__PRATICIEN__"});
  out.push_back({"stats_repartition_orthoptistes_rejected", login::admin,
                 chart + "repartition_orthoptistes&statut=Rejet%C3%A9"});
  // An identifier that is not a number; the entry keeps the default status, so the page has to
  // answer 200 all the same.
  out.push_back({"stats_evolution_unknown_practitioner", login::praticien, chart + "evolution&orthoptiste_id=abc"});
  return out;
}

// Empty when both texts are equal, else where they part and a little of each from there.
std::string difference(const std::string& got, const std::string& want) {
  if (got == want) return {};
  // Stops at the end of the shorter text when it is a prefix of the other, so the position is
  // never past either size and the substr calls below cannot throw.
  std::size_t at = 0;
  while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
  // Goes back up to 80 bytes for context: a difference at byte 500 shows bytes 420 to 659 of each
  // text.
  const auto from = at < 80 ? 0 : at - 80;
  return "sizes " + std::to_string(got.size()) + " / " + std::to_string(want.size()) + ", first difference at byte " +
         std::to_string(at) + "\n  got:  " + got.substr(from, 240) + "\n  want: " + want.substr(from, 240);
}

// Read in binary so that line ends are not converted. A missing file reads as empty text, which is
// why the test checks that it exists first.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST_F(HeavyPageAnswers, SameBytesAsBefore) {
  // A relative path: the test has to run from the directory that holds tests/.
  const std::filesystem::path dir = std::filesystem::path("tests/fixtures/answers") / test::test_db_kind();
  // Only the variable's presence counts; its value is not read.
  const bool capture = std::getenv("QN_CAPTURE_ANSWERS") != nullptr;
  if (capture) std::filesystem::create_directories(dir);
  // The welcome message of the sign-in is shown, once, by each browser's first page.
  for (const char* who : {login::praticien, login::admin, login::secretaire}) ASSERT_EQ(as(who).get("/dashboard").status, 200);
  for (auto page : pages()) {
    // 13 is the length of the placeholder. The page is a copy, so its URL can be changed in place.
    if (const auto pos = page.url.find("__PRATICIEN__"); pos != std::string::npos)
      page.url.replace(pos, 13, std::to_string(principal.praticien));
    const std::string& name = page.name;
    SCOPED_TRACE(name + " " + page.url);
    // Twice: the first answer may fill a cache the second is served from; both must be the same.
    for (int round = 0; round < 2; ++round) {
      const auto res = page.post ? as(page.login).post(page.url, {{"date_debut", "2026-03-01"},
                                                                  {"date_fin", "2026-04-30"},
                                                                  {"type_graphique", "evolution"}})
                                 : as(page.login).get(page.url);
      // A wrong status ends the whole test, whereas a differing text below is only recorded and
      // the next pages are still compared.
      ASSERT_EQ(res.status, page.status) << res.body.substr(0, 500);
      const std::string text = ages_masked(page.html ? test::tokens_masked(res.body) : res.body);
      const auto file = dir / (name + (page.html ? ".html" : ".json"));
      // Only the first round writes. The second goes on to the comparison, so a capture also
      // checks that the repeated answer equals the one just written; the temporary stream has
      // closed the file by then.
      if (capture && round == 0) {
        std::ofstream(file, std::ios::binary) << text;
        continue;
      }
      ASSERT_TRUE(std::filesystem::exists(file)) << file;
      // Comparing the description with an empty text makes a failure print the place of the
      // difference instead of two whole pages.
      EXPECT_EQ(difference(text, read_file(file)), "") << "round " << round;
    }
  }
}

}  // namespace
}  // namespace qn
