// Expenses of a practice outside billing: categories and sub-categories (categories_depenses,
// sous_categories_depenses), expenses (depenses) and recurring-expense templates (depenses_recurrentes).
// Money is in cents, VAT rates in hundredths of a percent (5.5 % is 550).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "framework/sql/value.hpp"

namespace qn::sql {
class Row;
class Session;
struct Table;
template <typename T>
class Model;
}  // namespace qn::sql

namespace qn::models {

struct DepenseCategorie {
  std::int64_t id = 0;
  std::int64_t cabinet_id = 0;
  std::string nom;
  std::string type = "variable";  // "fixe", "variable" or "investissement"
  bool is_active = true;
  std::optional<std::int64_t> created_by;
  std::optional<sql::Timestamp> created_at, updated_at;

  static const sql::Model<DepenseCategorie>& fields();
  // Inserts the category (time stamps now) and answers it with its id; does not commit.
  static DepenseCategorie create(sql::Session& s, DepenseCategorie c);
  static constexpr const char* kModelName = "DepenseCategorie";
  static std::optional<DepenseCategorie> find(sql::Session& s, std::int64_t id);
  // The practice's category of that id.
  static std::optional<DepenseCategorie> find(sql::Session& s, std::int64_t id, std::int64_t cabinet_id);
  // The practice's categories by name, the active ones only when asked.
  static std::vector<DepenseCategorie> for_cabinet(sql::Session& s, std::int64_t cabinet_id, bool active_only);
  // Adds each default category whose name the practice lacks (whatever its active flag), commits once when
  // anything was added, and answers the number added.
  static int insert_default_categories(sql::Session& s, std::int64_t cabinet_id,
                                       std::optional<std::int64_t> created_by = std::nullopt);

  struct Default {
    const char* nom;
    const char* type;
  };
  static constexpr Default kDefaults[] = {
      {"Loyer et charges", "fixe"},        {"Assurances", "fixe"},          {"Abonnements", "fixe"},
      {"Consommables médicaux", "variable"}, {"Fournitures de bureau", "variable"}, {"Déplacements", "variable"},
      {"Équipement médical", "investissement"}, {"Informatique", "investissement"}};
  // The types with the labels the pages show.
  static constexpr std::pair<const char*, const char*> kTypes[] = {
      {"fixe", "Frais fixes"}, {"variable", "Frais variables"}, {"investissement", "Investissement"}};
};

struct DepenseSousCategorie {
  std::int64_t id = 0;
  std::int64_t categorie_id = 0;
  std::string nom;
  bool is_active = true;
  std::optional<sql::Timestamp> created_at, updated_at;

  static const sql::Model<DepenseSousCategorie>& fields();
  // The sub-category of that id whose category belongs to the practice.
  static std::optional<DepenseSousCategorie> find_in_cabinet(sql::Session& s, std::int64_t id, std::int64_t cabinet_id);
  // The sub-categories of the practice's categories by name (only the active ones of one category when
  // `categorie_id` is given, none when that category is another practice's).
  static std::vector<DepenseSousCategorie> for_cabinet(sql::Session& s, std::int64_t cabinet_id,
                                                       std::optional<std::int64_t> categorie_id = std::nullopt);
};

// The VAT rates of the installation.
struct TvaTaux {
  std::int64_t id = 0;
  std::int64_t taux = 0;  // hundredths of a percent
  std::string libelle;
  bool is_active = true;
  std::optional<sql::Timestamp> created_at, updated_at;

  static const sql::Model<TvaTaux>& fields();
  // Adds each default rate not yet present, commits once when anything was added, answers the number added.
  static int insert_defaults(sql::Session& s);

  struct Default {
    std::int64_t taux;
    const char* libelle;
  };
  static constexpr Default kDefaults[] = {
      {0, "Exonéré"}, {550, "Taux réduit"}, {1000, "Taux intermédiaire"}, {2000, "Taux normal"}};
};

// The VAT amount and the amount including VAT of an amount before VAT at a rate, each to the cent
// (half a cent rounded away from zero); the amount including VAT follows from the exact VAT amount.
struct Montants {
  std::int64_t tva_cents = 0;
  std::int64_t ttc_cents = 0;
};
Montants calculer_montants(std::int64_t ht_cents, std::int64_t taux_centiemes);

// The three stored amounts of an expense.
struct MontantsDepense {
  std::int64_t ht = 0, tva = 0, ttc = 0;  // cents
};
// The stored amounts of an amount entered before VAT ("ht") or including it (any other mode), at a rate.
// The amount before VAT of a TTC entry is kept exact until it is stored: HT and TTC are each rounded to
// the cent (half away from zero) from the exact values, and the VAT is their difference, so that an
// amount entered with VAT keeps its TTC and the three columns always add up.
MontantsDepense montants_saisis(std::int64_t montant_cents, std::string_view mode, std::int64_t taux_centiemes);
struct Depense {
  static constexpr const char* kModelName = "Depense";
  std::int64_t id = 0;
  std::int64_t cabinet_id = 0;
  std::int64_t categorie_id = 0;
  std::optional<std::int64_t> sous_categorie_id;
  std::optional<std::int64_t> depense_recurrente_id;
  std::string fournisseur;
  std::optional<std::string> description;
  std::int64_t montant_ht = 0;   // cents
  std::int64_t tva_taux = 0;     // hundredths of a percent
  std::int64_t montant_tva = 0;  // cents
  std::int64_t montant_ttc = 0;  // cents
  sql::Timestamp date_depense{};  // a date
  std::optional<sql::Timestamp> date_paiement;  // a date
  std::optional<std::string> mode_paiement;
  std::optional<std::string> reference_facture;
  std::optional<std::string> piece_jointe;
  std::optional<int> amortissement_mois;
  std::int64_t created_by = 0;
  std::optional<std::int64_t> updated_by;
  std::optional<sql::Timestamp> created_at, updated_at;

  // The folded supplier, description and invoice reference, joined by spaces, that the list's search compares.
  std::optional<std::string> search_text;

  static const sql::Model<Depense>& fields();
  static Depense from_row(const sql::Row& r);
  static std::optional<Depense> find(sql::Session& s, std::int64_t id);
  // The practice's expense of that id.
  static std::optional<Depense> find(sql::Session& s, std::int64_t id, std::int64_t cabinet_id);
  // Recomputes montant_tva and montant_ttc from montant_ht and tva_taux.
  void apply_montants();
  // Recomputes search_text from the columns it follows.
  void refresh_search_text();
  // The export form: id, fournisseur, categorie, sous_categorie (names or null), the four amounts as numbers,
  // date_depense, date_paiement (ISO or null), mode_paiement, reference_facture, created_at.
  nlohmann::ordered_json to_dict(sql::Session& s) const;
};

// The list filters of the expense pages.
struct DepenseFilter {
  std::string query;  // contained in the supplier, the description or the invoice reference, case and accents aside
  std::optional<sql::Timestamp> date_debut, date_fin;
  std::optional<std::int64_t> categorie_id;
  std::string mode_paiement;
};
struct DepensePage {
  std::vector<Depense> items;
  std::int64_t total = 0;
  int page = 1;
};
// The practice's expenses matching the filter, newest first, one page of `per_page`.
DepensePage search_depenses(sql::Session& s, std::int64_t cabinet_id, const DepenseFilter& filter, int page,
                            int per_page);

struct DepenseRecurrente {
  static constexpr const char* kModelName = "DepenseRecurrente";
  std::int64_t id = 0;
  std::int64_t cabinet_id = 0;
  std::int64_t categorie_id = 0;
  std::optional<std::int64_t> sous_categorie_id;
  std::string fournisseur;
  std::optional<std::string> description;
  std::int64_t montant_ht = 0;
  std::int64_t tva_taux = 0;
  std::int64_t montant_tva = 0;
  std::int64_t montant_ttc = 0;
  std::string periodicite = "mensuelle";  // "mensuelle", "trimestrielle", "annuelle"
  int jour_echeance = 1;
  std::optional<std::string> mode_paiement;
  std::optional<std::string> reference_facture;
  std::optional<std::string> piece_jointe;
  sql::Timestamp next_occurrence{};  // a date
  std::optional<sql::Timestamp> last_generation;  // a date
  bool is_active = true;
  std::int64_t created_by = 0;
  std::optional<std::int64_t> updated_by;
  std::optional<sql::Timestamp> created_at, updated_at;

  static const sql::Model<DepenseRecurrente>& fields();
  static DepenseRecurrente from_row(const sql::Row& r);
  static std::optional<DepenseRecurrente> find(sql::Session& s, std::int64_t id);
  // The practice's template of that id.
  static std::optional<DepenseRecurrente> find(sql::Session& s, std::int64_t id, std::int64_t cabinet_id);
  // All the practice's templates, active or not, by next due date.
  static std::vector<DepenseRecurrente> for_cabinet(sql::Session& s, std::int64_t cabinet_id);
  // Inserts the template (time stamps now, amounts computed) and answers it with its id; does not commit.
  static DepenseRecurrente create(sql::Session& s, DepenseRecurrente r);
  // The practice's active templates due on or before `day`, by id.
  static std::vector<DepenseRecurrente> due(sql::Session& s, std::int64_t cabinet_id, sql::Timestamp day);

  // The due date after `ref` (default: next_occurrence): one month later for "mensuelle", three for
  // "trimestrielle", a year for anything else; the day of the month capped at 28.
  sql::Timestamp get_next_occurrence(std::optional<sql::Timestamp> ref = std::nullopt) const;
};

// The practice's missing default categories (created by `user_id`) and the missing default VAT rates,
// added after one statement that finds whether any is missing.
void ensure_depense_defaults(sql::Session& s, std::int64_t cabinet_id, std::int64_t user_id);

std::vector<sql::Table> depense_tables();

}  // namespace qn::models
