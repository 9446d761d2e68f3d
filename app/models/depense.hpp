// Expenses of a practice outside billing: categories and sub-categories (categories_depenses,
// sous_categories_depenses), expenses (depenses) and recurring-expense templates (depenses_recurrentes).
// Money is in cents, VAT rates in hundredths of a percent (5.5 % is 550).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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
};

struct DepenseSousCategorie {
  std::int64_t id = 0;
  std::int64_t categorie_id = 0;
  std::string nom;
  bool is_active = true;
  std::optional<sql::Timestamp> created_at, updated_at;

  static const sql::Model<DepenseSousCategorie>& fields();
};

// The VAT amount and the amount including VAT of an amount before VAT at a rate, each to the cent
// (half a cent rounded away from zero); the amount including VAT follows from the exact VAT amount.
struct Montants {
  std::int64_t tva_cents = 0;
  std::int64_t ttc_cents = 0;
};
Montants calculer_montants(std::int64_t ht_cents, std::int64_t taux_centiemes);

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

  static const sql::Model<Depense>& fields();
  static Depense from_row(const sql::Row& r);
  // Recomputes montant_tva and montant_ttc from montant_ht and tva_taux.
  void apply_montants();
};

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
  // Inserts the template (time stamps now, amounts computed) and answers it with its id; does not commit.
  static DepenseRecurrente create(sql::Session& s, DepenseRecurrente r);
  // The practice's active templates due on or before `day`, by id.
  static std::vector<DepenseRecurrente> due(sql::Session& s, std::int64_t cabinet_id, sql::Timestamp day);

  // The due date after `ref` (default: next_occurrence): one month later for "mensuelle", three for
  // "trimestrielle", a year for anything else; the day of the month capped at 28.
  sql::Timestamp get_next_occurrence(std::optional<sql::Timestamp> ref = std::nullopt) const;
};

std::vector<sql::Table> depense_tables();

}  // namespace qn::models
