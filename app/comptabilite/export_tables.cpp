/*
 * Builds two accounting tables, one of sessions and one of expenses, from SQL rows limited to one
 * cabinet and an inclusive date range. Each result carries a header and two parallel grids: rows
 * holds typed spreadsheet cells, with amounts as numbers, while texts holds the same values
 * already formatted as strings. Both grids are filled in the same loop pass, so a given index
 * means the same record in each, and their columns must follow the header's order. The small
 * helpers turn nullable columns, dates, rates and cents into what the grids need.
 */
#include "app/comptabilite/export_tables.hpp"

#include "app/models/comptabilite.hpp"
#include "app/models/depense.hpp"
#include "app/utils/dates.hpp"
#include "app/utils/format.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/model.hpp"

namespace qn::comptabilite {

namespace {

// A null, such as a column from a LEFT JOIN that matched nothing, becomes an empty string, so the
// row is still exported.
std::string export_text_of(const sql::Value& v) { return v.is_null() ? std::string() : v.as_string(); }

// An absent date gives an empty string; a present one goes through its ISO form before the French
// conversion.
std::string export_day_fr(const std::optional<sql::Timestamp>& t) {
  return t ? utils::french_date_of_iso(utils::iso_date(*t)) : std::string();
}

// The rate in its shortest form with at least one decimal: 2000 → "20.0", 550 → "5.5", 1234 → "12.34".
std::string export_rate_text(std::int64_t hundredths) {
  // The sign is taken off first because integer division truncates toward zero: -50 / 100 is 0,
  // which would lose the minus. Working on 50 and prefixing the sign gives "-0.5".
  const bool negative = hundredths < 0;
  const std::int64_t v = negative ? -hundredths : hundredths;
  std::string out = (negative ? "-" : "") + std::to_string(v / 100) + ".";
  const std::int64_t frac = v % 100;
  // A trailing zero hundredth is dropped, so 550 leaves 50 and prints one digit, "5.5".
  if (frac % 10 == 0) return out + std::to_string(frac / 10);
  // Below ten the remainder needs a leading zero: 1205 leaves 5 and must print "12.05", not
  // "12.5".
  return out + (frac < 10 ? "0" : "") + std::to_string(frac);
}

double export_euros(std::int64_t cents) { return static_cast<double>(cents) / 100.0; }

}  // namespace

// Rows come newest first, with the id breaking ties between sessions of the same date so the order
// is stable.
Table seance_table(sql::Session& s, std::int64_t cabinet_id, const SeanceFilters& f) {
  // Built once on the first call, which works because the list depends on no argument. The aliases
  // keep the two joined "nom" columns apart and are the keys used to read each row below.
  static const std::string columns =
      models::Seance::fields().select_list("s") +
      ", p.prenom AS p_prenom, p.nom AS p_nom, a.nom AS a_nom, u.first_name AS u_first, u.last_name AS u_last";
  std::string sql = "SELECT " + columns +
                    " FROM seances s LEFT JOIN patients p ON p.id = s.patient_id"
                    " LEFT JOIN acte_types a ON a.id = s.acte_type_id LEFT JOIN users u ON u.id = s.orthoptiste_id"
                    " WHERE s.cabinet_id = :cabinet_id AND s.date_seance >= :debut AND s.date_seance <= :fin";
  sql::Params params{{"cabinet_id", cabinet_id}, {"debut", utils::iso_date(f.debut)}, {"fin", utils::iso_date(f.fin)}};
  // Each optional filter adds its clause and its parameter together, so every placeholder in the
  // text has a bound value. Only fixed fragments are concatenated; the filter values travel as
  // parameters.
  if (f.orthoptiste_id) {
    sql += " AND s.orthoptiste_id = :who";
    params.emplace_back("who", *f.orthoptiste_id);
  }
  if (!f.statut.empty()) {
    sql += " AND s.statut = :statut";
    params.emplace_back("statut", f.statut);
  }
  sql += " ORDER BY s.date_seance DESC, s.id DESC";
  Table t;
  t.header = {"Date séance", "Patient", "Acte", "Montant total", "Part AMELI", "Part mutuelle", "Statut"};
  // These six titles must match, in number and order, the six values appended under the same flag
  // in the loop.
  if (f.full)
    t.header.insert(t.header.end(),
                    {"Date FSE", "Date paiement", "Type règlement", "Orthoptiste", "Ordonnance", "Commentaire"});
  for (const auto& r : s.query(sql, params)) {
    const auto seance = models::Seance::fields().from_row(r);
    const std::string date = export_day_fr(seance.date_seance);
    const std::string patient = export_text_of(r["p_prenom"]) + " " + export_text_of(r["p_nom"]);
    const std::string acte = export_text_of(r["a_nom"]);
    // Amounts are stored in cents and become euros here, so 1234 is the number 12.34 in the cell,
    // while the text grid formats the original integer.
    std::vector<xlsx::Cell> cells{date,
                                  patient,
                                  acte,
                                  export_euros(seance.montant_total),
                                  export_euros(seance.part_ameli),
                                  export_euros(seance.part_mutuelle),
                                  seance.statut};
    std::vector<std::string> texts{date,
                                   patient,
                                   acte,
                                   utils::cents_text(seance.montant_total),
                                   utils::cents_text(seance.part_ameli),
                                   utils::cents_text(seance.part_mutuelle),
                                   seance.statut};
    if (f.full) {
      // The extra columns are all plain text, so one list serves both grids. A missing ordonnance
      // flag counts as "Non", and other missing values become empty strings.
      const std::vector<std::string> more{export_day_fr(seance.date_envoi_fse),
                                          export_day_fr(seance.date_paiement),
                                          seance.type_reglement.value_or(""),
                                          export_text_of(r["u_first"]) + " " + export_text_of(r["u_last"]),
                                          seance.ordonnance.value_or(false) ? "Oui" : "Non",
                                          seance.commentaire_seance.value_or("")};
      cells.insert(cells.end(), more.begin(), more.end());
      texts.insert(texts.end(), more.begin(), more.end());
    }
    t.rows.push_back(std::move(cells));
    t.texts.push_back(std::move(texts));
  }
  return t;
}

// Both bounds are inclusive and reduced to ISO dates before binding. An expense without a matching
// category is kept, with an empty category name.
Table depense_table(sql::Session& s, std::int64_t cabinet_id, sql::Timestamp debut, sql::Timestamp fin) {
  static const std::string sql = "SELECT " + models::Depense::fields().select_list("d") +
                                 ", c.nom AS c_nom FROM depenses d LEFT JOIN categories_depenses c ON c.id = d.categorie_id"
                                 " WHERE d.cabinet_id = :cabinet_id AND d.date_depense >= :debut AND d.date_depense <= :fin"
                                 " ORDER BY d.date_depense DESC, d.id DESC";
  Table t;
  t.header = {"Date", "Fournisseur", "Catégorie", "Montant HT", "TVA (%)", "Montant TTC"};
  for (const auto& r :
       s.query(sql, {{"cabinet_id", cabinet_id}, {"debut", utils::iso_date(debut)}, {"fin", utils::iso_date(fin)}})) {
    const auto d = models::Depense::fields().from_row(r);
    const std::string date = export_day_fr(d.date_depense);
    const std::string categorie = export_text_of(r["c_nom"]);
    // The rate is held in hundredths of a percent: 550 becomes the number 5.5 here and the string
    // "5.5" in the text grid.
    t.rows.push_back({date, d.fournisseur, categorie, export_euros(d.montant_ht), static_cast<double>(d.tva_taux) / 100.0,
                      export_euros(d.montant_ttc)});
    t.texts.push_back({date, d.fournisseur, categorie, utils::cents_text(d.montant_ht), export_rate_text(d.tva_taux),
                       utils::cents_text(d.montant_ttc)});
  }
  return t;
}

}  // namespace qn::comptabilite
