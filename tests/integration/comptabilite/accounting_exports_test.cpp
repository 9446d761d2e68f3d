// The accounting exports through the real application: the billing sessions' CSV bytes in both column
// sets, the practitioner's own sessions only, the spreadsheets read back from their XML (header styles,
// number cells, the expenses' total row and widths), the form's refusals and empty periods writing no file.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <pugixml.hpp>
#include <zip.h>

#include "app/app.hpp"
#include "app/models/comptabilite.hpp"
#include "app/models/depense.hpp"
#include "app/models/roles.hpp"
#include "app/utils/dates.hpp"
#include "framework/http/test_client.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/model.hpp"
#include "tests/support/app_fixture.hpp"
#include "tests/support/patient_records.hpp"

namespace qn {
namespace {

namespace login = test::login;

// An apostrophe may be escaped in any of three ways in a page, and French messages are full of
// them. The search resumes where the last replacement was made, and a plain apostrophe cannot form
// a new entity, so the loop ends.
std::string unescaped(std::string s) {
  for (const std::string entity : {"&#39;", "&#x27;", "&apos;"})
    for (auto pos = s.find(entity); pos != std::string::npos; pos = s.find(entity, pos)) s.replace(pos, entity.size(), "'");
  return s;
}

// The text of one part of a workbook, or "" when missing.
std::string zip_part(const std::filesystem::path& path, const char* name) {
  std::string out;
  int error = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_RDONLY, &error);
  if (!z) return out;
  zip_stat_t st;
  if (zip_stat(z, name, 0, &st) == 0) {
    if (zip_file_t* f = zip_fopen(z, name, 0)) {
      // The buffer takes the size the archive announces, then shrinks to the bytes really read; a
      // failed read returns a negative count and leaves an empty string.
      out.resize(st.size);
      const auto n = zip_fread(f, out.data(), st.size);
      out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
      zip_fclose(f);
    }
  }
  zip_close(z);
  return out;
}

// A workbook's first sheet and styles, with the questions the tests ask of them.
struct Workbook {
  // Cells lead to everything else: a cell's style number points into the styles, and a text cell's
  // value points into the shared strings.
  pugi::xml_document book, sheet, styles, shared;
  explicit Workbook(const std::filesystem::path& path) {
    EXPECT_TRUE(book.load_string(zip_part(path, "xl/workbook.xml").c_str()));
    EXPECT_TRUE(sheet.load_string(zip_part(path, "xl/worksheets/sheet1.xml").c_str()));
    EXPECT_TRUE(styles.load_string(zip_part(path, "xl/styles.xml").c_str()));
    // Loaded without an expectation, because this part may be absent. The document then stays
    // empty and searches in it find nothing.
    shared.load_string(zip_part(path, "xl/sharedStrings.xml").c_str());
  }
  std::string sheet_name() const {
    return book.select_node("//*[local-name()='sheet']").node().attribute("name").value();
  }
  // Matching on the local name works whether or not the writer put a namespace prefix on its
  // elements. A missing cell gives an empty node, which tests as false.
  pugi::xml_node cell(const std::string& ref) const {
    return sheet.select_node(("//*[local-name()='c'][@r='" + ref + "']").c_str()).node();
  }
  // In a worksheet a cell without a type attribute holds a number, while shared text is marked
  // "s". The cell must also exist, or a missing one would pass for a number.
  bool is_number(const std::string& ref) const {
    const auto c = cell(ref);
    return c && std::string(c.attribute("t").value()).empty();
  }
  // The raw content of the cell. For shared text that is an index into the shared strings, so this
  // is meant for number cells.
  std::string value(const std::string& ref) const { return cell(ref).child_value("v"); }
  // The cell's "s" attribute is a zero-based position in the list of cell formats, and a cell
  // without it uses format 0. The cellXfs parent matters, since other lists in the styles part
  // also hold xf elements.
  pugi::xml_node xf(const std::string& ref) const {
    const auto xfs = styles.select_nodes("//*[local-name()='cellXfs']/*[local-name()='xf']");
    const auto c = cell(ref);
    return xfs[c.attribute("s").as_uint(0)].node();
  }
  // Follows cell to format to font, the font again by position. The mere presence of a "b" element
  // counts as bold.
  bool bold(const std::string& ref) const {
    const auto fonts = styles.select_nodes("//*[local-name()='fonts']/*[local-name()='font']");
    return static_cast<bool>(fonts[xf(ref).attribute("fontId").as_uint()].node().select_node("*[local-name()='b']"));
  }
  // Only a solid pattern counts as a fill, and its first child carries the colour. Any other
  // pattern gives an empty string, which is how a test says that a cell has no fill.
  std::string fill(const std::string& ref) const {
    const auto fills = styles.select_nodes("//*[local-name()='fills']/*[local-name()='fill']");
    const auto pattern = fills[xf(ref).attribute("fillId").as_uint()].node().first_child();
    const std::string type = pattern.attribute("patternType").value();
    return type == "solid" ? std::string(pattern.first_child().attribute("rgb").value()) : "";
  }
  // The file stores each width with a fixed margin added: a column set to 13 is written as
  // 13.7109375. Taking the margin off gives back the width that was asked for. There is one entry
  // per col element.
  std::vector<double> widths() const {
    std::vector<double> out;
    for (const auto& col : sheet.select_nodes("//*[local-name()='col']"))
      out.push_back(col.node().attribute("width").as_double() - 0.7109375);
    return out;
  }
};

sql::Timestamp day(const char* iso) { return utils::parse_day(iso).value(); }

// Runs the application with an export folder of its own and gives the practice one patient, one
// act and one expense category. Tests add sessions and expenses through the helpers, post the
// forms as some user, then look at the response, the audit log and the files left in the folder.
class AccountingExports : public test::AppTest {
 protected:
  void SetUp() override {
    // A random suffix keeps runs at the same time from sharing a folder, which would upset the
    // file counts.
    export_dir = std::filesystem::temp_directory_path() / ("compta_exports_" + std::to_string(std::random_device{}()));
    start({.configure = [this](config::Config& c) { c.export_folder = export_dir; }});
    auto s = app->db->session();
    patient = test::make_patient(s, principal.id, principal.admin, "MARTIN", "Léa");
    models::ActeType a;
    a.cabinet_id = principal.id;
    a.nom = "Bilan orthoptique";
    a.categorie = "bilan";
    a.tarif_ngap_ccam = 3900;
    a.created_by = principal.admin;
    act = models::ActeType::create(s, a).id;
    models::DepenseCategorie c;
    c.cabinet_id = principal.id;
    c.nom = "Fournitures";
    categorie = models::DepenseCategorie::create(s, c).id;
    // The requests go through sessions of their own, so the records must be committed before they
    // can be seen there; the helpers below commit for the same reason.
    s.commit();
  }
  // The base class shuts down its side first and the folder goes last. Removing a folder that was
  // never created is not an error, so tests that export nothing need no special case.
  void TearDown() override {
    AppTest::TearDown();
    std::filesystem::remove_all(export_dir);
  }

  // Stores a session of 39.00 euros, split 27.30 and 11.70. A payment date also sets the payment
  // type to "CB", and a comment also marks the prescription as present, so leaving both out gives
  // a row whose detail cells are empty.
  std::int64_t seance(std::int64_t owner, const char* date, const std::string& statut = "En attente",
                      std::optional<std::string> paid = {}, std::optional<std::string> comment = {}) {
    auto s = app->db->session();
    models::Seance se;
    se.cabinet_id = principal.id;
    se.patient_id = patient;
    se.acte_type_id = act;
    se.orthoptiste_id = owner;
    se.date_seance = day(date);
    se.montant_total = 3900;
    se.part_ameli = 2730;
    se.part_mutuelle = 1170;
    se.statut = statut;
    if (paid) se.date_paiement = day(paid->c_str());
    se.type_reglement = paid ? std::optional<std::string>("CB") : std::nullopt;
    se.ordonnance = comment.has_value();
    se.commentaire_seance = std::move(comment);
    const auto id = models::Seance::create(s, se).id;
    s.commit();
    return id;
  }
  // Amounts are in cents and the rate in hundredths of a percent, so 550 means 5.5 %. The category
  // and the author belong to the main practice even when the expense is another one's.
  void expense(std::int64_t cabinet_id, const std::string& fournisseur, const char* date, std::int64_t ht,
               std::int64_t rate) {
    auto s = app->db->session();
    models::Depense d;
    d.cabinet_id = cabinet_id;
    d.categorie_id = categorie;
    d.fournisseur = fournisseur;
    d.montant_ht = ht;
    d.tva_taux = rate;
    // Derives the amount with tax, so it has to come after the net amount and the rate are set:
    // 1000 at 550 gives 1055.
    d.apply_montants();
    d.date_depense = day(date);
    d.created_by = principal.admin;
    d.refresh_search_text();
    s.insert("depenses", models::Depense::fields().insert_params(d));
    s.commit();
  }
  // Exports are kept in one subfolder per practice.
  std::filesystem::path area() const { return export_dir / ("cabinet_" + std::to_string(principal.id)); }
  std::size_t stored() const {
    // The subfolder may not exist before a first export succeeds, and that counts as zero files.
    if (!std::filesystem::is_directory(area())) return 0;
    return static_cast<std::size_t>(
        std::distance(std::filesystem::directory_iterator(area()), std::filesystem::directory_iterator()));
  }
  // The stored file whose name starts with `prefix` and ends with `ext`.
  std::filesystem::path stored_file(const std::string& prefix, const std::string& ext) const {
    // When several files match, the last one the directory happens to list wins, so call this
    // while only one export of that kind and format has been kept.
    std::filesystem::path found;
    for (const auto& e : std::filesystem::directory_iterator(area()))
      if (e.path().filename().string().rfind(prefix, 0) == 0 && e.path().extension() == ext) found = e.path();
    EXPECT_FALSE(found.empty()) << prefix << "*" << ext;
    return found;
  }
  // The names come from the database so that an expected line does not depend on how the fixture
  // names its users.
  std::string full_name(std::int64_t user_id) {
    auto s = app->db->session();
    const auto r = s.query_one("SELECT first_name, last_name FROM users WHERE id = :id", {{"id", user_id}});
    return (*r)["first_name"].as_string() + " " + (*r)["last_name"].as_string();
  }
  // Reads the message from the exports page, where the refused forms redirect.
  std::string flashed(const std::string& who) { return unescaped(as(who).get("/comptabilite/exports").body); }

  // The form is taken by value, so each call returns a changed copy and the shared form stays as
  // declared. Calls can be nested to change several fields.
  static http::MultiDict with(http::MultiDict post, const std::string& name, const std::string& value) {
    post.set(name, value);
    return post;
  }

  std::filesystem::path export_dir;
  std::int64_t patient = 0, act = 0, categorie = 0;
};

TEST_F(AccountingExports, SessionCsvInBothColumnSetsAndThePractitionersOwnOnly) {
  ASSERT_EQ(as(login::praticien).get("/comptabilite/exports").status, 200);
  // The comma and the quotes in the comment are there to exercise CSV quoting in the detailed
  // column set.
  seance(principal.praticien, "2026-03-05", "Payé", "2026-03-20", "Suivi, \"contrôle\"");
  seance(principal.praticien, "2026-03-06");
  seance(principal.admin, "2026-03-07", "Télétransmis");
  // One day after the period's end, so it must not show up in the exports below.
  seance(principal.praticien, "2026-04-01");
  const http::MultiDict post{{"date_debut", "2026-03-01"}, {"date_fin", "2026-03-31"}, {"format_export", "csv"},
                             {"orthoptiste_id", std::to_string(principal.admin)}, {"statut", ""}};
  // The practitioner asks for the administrator's sessions and still receives only their own.
  auto res = as(login::praticien).post("/comptabilite/export/generate", post);
  ASSERT_EQ(res.status, 200) << res.location();
  const std::string disposition = res.header("Content-Disposition");
  EXPECT_EQ(disposition.rfind("attachment; filename=\"export_comptabilite_", 0), 0u) << disposition;
  // The file name carries the time of the export, so only its length can be checked, against a
  // sample stamp of the same shape.
  EXPECT_EQ(disposition.size(), std::string("attachment; filename=\"export_comptabilite_20260101_000000.csv\"; "
                                            "filename*=UTF-8''export_comptabilite_20260101_000000.csv")
                                    .size());
  // The bytes are compared whole: a UTF-8 mark first, lines ending in CR LF, the latest session
  // first and amounts in euros with two decimals. The administrator's session of the 7th and the
  // one of April are absent.
  EXPECT_EQ(res.body,
            "\xEF\xBB\xBF"
            "Date séance,Patient,Acte,Montant total,Part AMELI,Part mutuelle,Statut\r\n"
            "06/03/2026,Léa MARTIN,Bilan orthoptique,39.00,27.30,11.70,En attente\r\n"
            "05/03/2026,Léa MARTIN,Bilan orthoptique,39.00,27.30,11.70,Payé\r\n");
  EXPECT_EQ(count("audit_logs", "action = 'export_comptabilite' AND details = 'Export csv - 2 séances'"), 1);
  EXPECT_EQ(stored(), 1u);

  // The administrator's detailed set, filtered by status; an unpaid session has empty payment cells.
  res = as(login::admin).post("/comptabilite/export/generate",
                              with(with(with(post, "orthoptiste_id", ""), "inclure_details", "y"), "statut", "Payé"));
  ASSERT_EQ(res.status, 200);
  // The status keeps one session out of the three in the period. Its "Date FSE" is unset, hence
  // the two commas after "Payé", and the quotes inside the comment are doubled within a quoted
  // cell.
  EXPECT_EQ(res.body,
            std::string("\xEF\xBB\xBF"
            "Date séance,Patient,Acte,Montant total,Part AMELI,Part mutuelle,Statut,Date FSE,Date paiement,"
            "Type règlement,Orthoptiste,Ordonnance,Commentaire\r\n"
            "05/03/2026,Léa MARTIN,Bilan orthoptique,39.00,27.30,11.70,Payé,,20/03/2026,CB,") +
                full_name(principal.praticien) + ",Oui,\"Suivi, \"\"contrôle\"\"\"\r\n");
  res = as(login::secretaire).post("/comptabilite/export/generate",
                                   with(with(post, "orthoptiste_id", ""), "inclure_details", "y"));
  ASSERT_EQ(res.status, 200);
  // Four commas in a row leave three empty cells, for the two dates and the payment type, before
  // the practitioner's name.
  EXPECT_NE(res.body.find("07/03/2026,Léa MARTIN,Bilan orthoptique,39.00,27.30,11.70,Télétransmis,,,,"),
            std::string::npos)
      << res.body;
  // A chosen practitioner, for a user who sees the whole practice; a one-day period.
  res = as(login::secretaire).post(
      "/comptabilite/export/generate",
      with(with(post, "date_debut", "2026-03-07"), "date_fin", "2026-03-07"));
  ASSERT_EQ(res.status, 200);
  // Both bounds are the 7th, so finding the session shows that the first and last days belong to
  // the period. The form still names the administrator, who owns that session.
  EXPECT_NE(res.body.find("07/03/2026"), std::string::npos);
  // Four exports succeeded above, possibly within the same second, and none may overwrite another.
  EXPECT_EQ(stored(), 4u) << "each export keeps a file of its own";
}

// The options of a page's select of that name, from its opening to its closing tag.
std::string select_named(const std::string& body, const std::string& name) {
  // Returns the page's text from the name attribute up to the closing tag, or to the end of the
  // page when there is none. An absent select gives an empty string, which the caller must check,
  // or every "not offered" expectation would pass for nothing.
  const auto start = body.find("name=\"" + name + "\"");
  if (start == std::string::npos) return {};
  const auto end = body.find("</select>", start);
  return body.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// The practitioner filters of the accounting pages offer who the statistics filter offers: the practice's
// practitioners whatever their role's name, and anyone else who bills; neither an administrator who bills
// nothing, nor a secretary, nor another practice's practitioner.
TEST_F(AccountingExports, PractitionerFiltersOfferThePractitionersAndWhoeverBills) {
  {
    // The older practitioner role, still held by some practices' users.
    auto s = app->db->session();
    // Added and committed before a user is given this role just below.
    s.execute("INSERT INTO roles (name, description) VALUES (:n, :d)",
              {{"n", models::roles::kOrthoptiste}, {"d", "Ancien rôle praticien"}});
    s.commit();
  }
  const auto orthoptiste = add_user(principal.id, "ortho_historique", models::roles::kOrthoptiste);
  const auto billing_admin = add_user(principal.id, "admin_qui_facture", "Admin");
  // This single session is what separates this administrator, who must be offered, from the
  // fixture's own, who must not.
  seance(billing_admin, "2026-01-12");
  struct FilterPage {
    const char* url;
  };
  const std::vector<FilterPage> pages{{"/comptabilite/seances"}, {"/comptabilite/exports"},
                                      {"/statistiques/dashboard"}, {"/statistiques/exports"}};
  for (const auto& p : pages) {
    // The same checks run for each page, so a failure has to say which address it came from.
    SCOPED_TRACE(p.url);
    const auto res = as(login::admin).get(p.url);
    ASSERT_EQ(res.status, 200);
    const auto options = select_named(res.body, "orthoptiste_id");
    ASSERT_FALSE(options.empty());
    const auto offered = [&](std::int64_t id) {
      // The quotes are part of the search, so that user 5 is not found inside the value "15".
      return options.find("value=\"" + std::to_string(id) + "\"") != std::string::npos;
    };
    EXPECT_TRUE(offered(principal.praticien));
    EXPECT_TRUE(offered(orthoptiste));
    EXPECT_TRUE(offered(billing_admin));
    EXPECT_FALSE(offered(principal.admin));
    EXPECT_FALSE(offered(principal.secretaire));
    EXPECT_FALSE(offered(voisin.praticien));
  }
}

TEST_F(AccountingExports, SessionSpreadsheetAndRefusals) {
  seance(principal.praticien, "2026-03-05", "Payé", "2026-03-20");
  // The start lies after the end, and the session form refuses that as a bad parameter instead of
  // reporting an empty period.
  http::MultiDict post{{"date_debut", "2026-03-31"}, {"date_fin", "2026-03-01"}, {"format_export", "excel"},
                       {"inclure_details", "y"}};
  auto res = as(login::admin).post("/comptabilite/export/generate", post);
  EXPECT_EQ(res.location(), "/comptabilite/exports");
  EXPECT_NE(flashed(login::admin).find("Erreur dans les paramètres d'export."), std::string::npos);
  post.set("date_fin", "2026-03-31");
  // A valid period now, but it starts on the 10th, after the only session, which is on the 5th.
  post.set("date_debut", "2026-03-10");
  res = as(login::admin).post("/comptabilite/export/generate", post);
  EXPECT_EQ(res.location(), "/comptabilite/exports");
  EXPECT_NE(flashed(login::admin).find("Aucune séance trouvée pour la période sélectionnée."), std::string::npos);
  EXPECT_EQ(stored(), 0u) << "an empty period writes no file";

  post.set("date_debut", "2026-03-01");
  res = as(login::admin).post("/comptabilite/export/generate", post);
  ASSERT_EQ(res.status, 200);
  EXPECT_NE(res.header("Content-Type").find("spreadsheetml"), std::string::npos);
  EXPECT_NE(res.header("Content-Disposition").find(".xlsx\""), std::string::npos);
  EXPECT_EQ(count("audit_logs", "action = 'export_comptabilite' AND details = 'Export excel - 1 séances'"), 1);
  // The refusals left no file, so the one spreadsheet in the folder is the export just made.
  const Workbook wb(stored_file("export_comptabilite_", ".xlsx"));
  EXPECT_EQ(wb.sheet_name(), "Export Comptabilité");
  EXPECT_TRUE(wb.bold("A1"));
  // M is the thirteenth and last column of the detailed set, so a filled M1 shows that the header
  // style reaches the end of the row.
  EXPECT_NE(wb.fill("M1").find("CCCCCC"), std::string::npos);
  EXPECT_FALSE(wb.is_number("A2")) << "dates are text";
  for (const char* ref : {"D2", "E2", "F2"}) EXPECT_TRUE(wb.is_number(ref)) << ref;
  // Numbers are stored without trailing zeros: 3900 cents read "39" and 2730 read "27.3", where
  // the CSV writes 39.00 and 27.30.
  EXPECT_EQ(wb.value("D2"), "39");
  EXPECT_EQ(wb.value("E2"), "27.3");
  const auto widths = wb.widths();
  ASSERT_EQ(widths.size(), 13u);
  // A width is the longest text plus two: "Date séance" has 11 characters and gives 13. Counting
  // the bytes of its accented letter would give 14.
  EXPECT_DOUBLE_EQ(widths[0], 13);  // "Date séance"
  EXPECT_DOUBLE_EQ(widths[3], 15);  // "Montant total"
}

TEST_F(AccountingExports, ExpenseCsvAndSpreadsheetWithItsTotalRow) {
  // The comma in this name forces quotes in the CSV. Of the five expenses, the first three belong
  // in the export; the fourth is another practice's and the fifth falls after the period.
  expense(principal.id, "Optique, Lyon", "2026-03-03", 1000, 550);
  expense(principal.id, "Papeterie", "2026-03-04", 2000, 2000);
  expense(principal.id, "Une société au nom vraiment très long", "2026-03-05", 12345, 1234);
  expense(voisin.id, "Voisin", "2026-03-04", 999, 2000);
  expense(principal.id, "Avril", "2026-04-01", 500, 2000);
  const http::MultiDict post{{"date_debut", "2026-03-01"}, {"date_fin", "2026-03-31"}, {"format_export", "csv"}};
  auto res = as(login::secretaire).post("/comptabilite/export/depenses", post);
  ASSERT_EQ(res.status, 200) << res.location();
  EXPECT_EQ(res.header("Content-Disposition").rfind("attachment; filename=\"depenses_", 0), 0u);
  // Latest first again. Rates show at least one decimal and a second only when needed: 20.0, 5.5
  // and 12.34. The last amount with tax is rounded to the cent: 123.45 at 12.34 % is 138.6837,
  // written 138.68.
  EXPECT_EQ(res.body,
            "\xEF\xBB\xBF"
            "Date,Fournisseur,Catégorie,Montant HT,TVA (%),Montant TTC\r\n"
            "05/03/2026,Une société au nom vraiment très long,Fournitures,123.45,12.34,138.68\r\n"
            "04/03/2026,Papeterie,Fournitures,20.00,20.0,24.00\r\n"
            "03/03/2026,\"Optique, Lyon\",Fournitures,10.00,5.5,10.55\r\n");
  EXPECT_EQ(count("audit_logs", "action = 'export_depenses' AND details = 'Export dépenses csv - 3 dépenses'"), 1);

  res = as(login::secretaire).post("/comptabilite/export/depenses", with(post, "format_export", "excel"));
  ASSERT_EQ(res.status, 200);
  const Workbook wb(stored_file("depenses_", ".xlsx"));
  EXPECT_EQ(wb.sheet_name(), "Dépenses");
  EXPECT_TRUE(wb.bold("A1"));
  EXPECT_EQ(wb.fill("A1"), "") << "the expense header has no fill";
  EXPECT_TRUE(wb.is_number("E2")) << "the rate is a number";
  // Rows follow the CSV order, so the oldest expense, at 5.5 %, is in row 4.
  EXPECT_EQ(wb.value("E4"), "5.5");
  // Three expenses: the total row is row 5, "TOTAL" in bold, the two sums, no rate total.
  EXPECT_TRUE(wb.bold("A5"));
  EXPECT_FALSE(wb.bold("A4"));
  EXPECT_TRUE(wb.is_number("D5"));
  // 123.45 + 20.00 + 10.00 makes 153.45, and with tax 138.68 + 24.00 + 10.55 makes 173.23, the sum
  // of the rounded amounts.
  EXPECT_EQ(wb.value("D5"), "153.45");
  EXPECT_EQ(wb.value("F5"), "173.23");
  // No cell is written at all under the rates, and the empty row 6 shows that the total closes the
  // sheet.
  EXPECT_FALSE(wb.cell("E5"));
  EXPECT_FALSE(wb.cell("A6"));
  const auto widths = wb.widths();
  ASSERT_EQ(widths.size(), 6u);
  // Ten characters plus two.
  EXPECT_DOUBLE_EQ(widths[0], 12);  // "05/03/2026"
  // The name has 37 characters and would ask for 39, so the limit of 30 applies.
  EXPECT_DOUBLE_EQ(widths[1], 30);  // the long supplier, capped
  EXPECT_DOUBLE_EQ(widths[3], 12);  // "Montant HT"
}

TEST_F(AccountingExports, ExpenseExportRefusalsWriteNoFile) {
  // Dated between the two bounds used next, so a reversed period that was silently swapped would
  // find it and the first check would fail.
  expense(principal.id, "Papeterie", "2026-03-04", 2000, 2000);
  // A reversed period finds nothing; an unreadable date is refused in French.
  auto res = as(login::admin).post("/comptabilite/export/depenses",
                                   {{"date_debut", "2026-03-31"}, {"date_fin", "2026-03-01"}, {"format_export", "csv"}});
  EXPECT_EQ(res.location(), "/comptabilite/exports");
  EXPECT_NE(flashed(login::admin).find("Aucune dépense trouvée pour cette période."), std::string::npos);
  // A month without a day cannot be read as a date, and the user gets the reason in the message
  // instead of an error page.
  res = as(login::admin).post("/comptabilite/export/depenses", {{"date_debut", "03/2026"}, {"date_fin", "2026-03-31"}});
  EXPECT_EQ(res.location(), "/comptabilite/exports");
  EXPECT_NE(flashed(login::admin).find("Erreur lors de la génération de l'export: date invalide."), std::string::npos);
  // Neither refusal left a file behind.
  EXPECT_EQ(stored(), 0u);
  // A one-day period; the super-administrator is refused.
  res = as(login::admin).post("/comptabilite/export/depenses",
                              {{"date_debut", "2026-03-04"}, {"date_fin", "2026-03-04"}, {"format_export", "csv"}});
  EXPECT_EQ(res.status, 200);
  // Only the absence of success is checked here, not the exact form the refusal takes.
  EXPECT_NE(as(login::superadmin).post("/comptabilite/export/depenses", {{"format_export", "csv"}}).status, 200);
}

// A supplier's name a spreadsheet would run as a formula is written behind an apostrophe in both formats;
// the amounts stay numbers.
TEST_F(AccountingExports, TextsThatReadAsFormulasAreWrittenAsText) {
  expense(principal.id, "=1+2", "2026-03-04", 2000, 2000);
  const http::MultiDict post{{"date_debut", "2026-03-01"}, {"date_fin", "2026-03-31"}, {"format_export", "csv"}};
  auto res = as(login::admin).post("/comptabilite/export/depenses", post);
  ASSERT_EQ(res.status, 200) << res.location();
  // The line break before the date ties the match to a whole row, so the apostrophe must open the
  // supplier's cell.
  EXPECT_NE(res.body.find("\r\n04/03/2026,'=1+2,Fournitures,20.00,20.0,24.00\r\n"), std::string::npos) << res.body;
  res = as(login::admin).post("/comptabilite/export/depenses", with(post, "format_export", "excel"));
  ASSERT_EQ(res.status, 200);
  const Workbook wb(stored_file("depenses_", ".xlsx"));
  // The spreadsheet keeps its texts in the shared strings, so the search goes there. The XPath
  // text is in double quotes because it contains an apostrophe itself.
  EXPECT_TRUE(wb.shared.select_node("//*[local-name()='t'][.=\"'=1+2\"]"));
  // The bare form must be absent too, or the name could have been written both ways.
  EXPECT_FALSE(wb.shared.select_node("//*[local-name()='t'][.='=1+2']"));
  EXPECT_TRUE(wb.is_number("D2"));
}

}  // namespace
}  // namespace qn
