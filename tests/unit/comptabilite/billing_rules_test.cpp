// Billing pieces that need no database: the exact amount reader, the late test, payment delays, the
// status colours, the act categories and the accounting settings' dictionary.
#include <chrono>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/models/comptabilite.hpp"
#include "app/utils/money.hpp"

namespace {

using qn::models::Seance;
using qn::sql::Timestamp;

// Midnight at the start of the given day. The date is not checked: sys_days carries a surplus day
// into the next month, so day(2026, 2, 30) would be 2 March.
Timestamp day(int y, unsigned m, unsigned d) {
  return std::chrono::sys_days(std::chrono::year{y} / std::chrono::month{m} / std::chrono::day{d});
}

// One text and the cents it reads as; nullopt means the text must be refused, which is distinct
// from an amount of 0.
struct AmountCase {
  const char* text;
  std::optional<std::int64_t> cents;
};

// Either "." or "," may mark the decimals, but not both, and a digit is needed on each side of it.
// Blanks, including the two no-break ones, may only separate full groups of three: "1 234,50"
// reads as 123450, while "1 2345" and "12 50" are refused. Rounding happens once on all the
// digits, so 0.0049999 gives 0 and is not first raised to 0.005, which would give 1.
TEST(BillingAmounts, ParseCentsReadsExactlyAsTypedInFrenchAndRoundsOnceHalfAwayFromZero) {
  const AmountCase cases[] = {
      {"20.8", 2080},       {"20.80", 2080},     {" 39 ", 3900},      {"0.005", 1},        {"0.0049999", 0},
      {"24.024", 2402},     {"10.296", 1030},    {"-0.005", -1},      {"-3.10", -310},     {"+1.5", 150},
      {"99999999999.99", 9999999999999},         {"0.1", 10},         {"1.", std::nullopt}, {".5", std::nullopt},
      {"20,80", 2080},      {"1 234,50", 123450}, {"1\u00a0234,50", 123450}, {"1\u202f234,5", 123450},
      {"-1 234", -123400},  {"12 345 678,9", 1234567890},  {",5", std::nullopt},  {"1,", std::nullopt},
      {"1,234.50", std::nullopt}, {"1.234,50", std::nullopt}, {"1,5,0", std::nullopt}, {"1 2345", std::nullopt},
      {"1234 567", std::nullopt}, {"1 234,5 0", std::nullopt}, {"1  234", std::nullopt}, {" 1 234 ", 123400},
      {"1e3", std::nullopt}, {"1.2.3", std::nullopt}, {"", std::nullopt},
      {"   ", std::nullopt}, {"-", std::nullopt}, {"abc", std::nullopt}, {"100000000000", std::nullopt},
      {"12 50", std::nullopt}, {"0x10", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(qn::utils::parse_cents(c.text), c.cents) << '"' << c.text << '"';
}

// 1.005 is stored slightly below its decimal value, so multiplying the binary number could give
// 100. Read as the text "1.005" it is 100.5 cents, which rounds to 101. NaN and numbers too large
// for an amount give nullopt.
TEST(BillingAmounts, JsonNumbersAreReadThroughTheirShortestDecimalForm) {
  EXPECT_EQ(qn::utils::cents_from_number(20.8), 2080);
  EXPECT_EQ(qn::utils::cents_from_number(0.1 + 0.2), 30);  // 0.30000000000000004
  EXPECT_EQ(qn::utils::cents_from_number(1.005), 101);     // the decimal typed, not the binary value below it
  EXPECT_EQ(qn::utils::cents_from_number(-49.92), -4992);
  EXPECT_EQ(qn::utils::cents_from_number(1e20), std::nullopt);
  EXPECT_EQ(qn::utils::cents_from_number(std::numeric_limits<double>::quiet_NaN()), std::nullopt);
}

// date_envoi_fse, when present, replaces date_seance as the day the delay is counted from; it may
// make a session late or keep it from being late.
struct LateCase {
  const char* name;
  const char* statut;
  Timestamp date_seance;
  std::optional<Timestamp> date_envoi_fse;
  bool late;
};

// The limit is strict. From 30 April to 31 May is 31 days, hence late; from 1 May it is exactly
// 30, hence not yet late. A paid session is not late however old its dates are.
TEST(BillingSessions, LateAfterMoreThanThirtyDaysFromTheFseElseTheSessionDate) {
  const Timestamp today = day(2026, 5, 31);
  const LateCase cases[] = {
      {"session 31 days ago", "En attente", day(2026, 4, 30), std::nullopt, true},
      {"session 30 days ago", "En attente", day(2026, 5, 1), std::nullopt, false},
      {"fse 31 days ago, recent session", "Télétransmis", day(2026, 5, 30), day(2026, 4, 30), true},
      {"fse 30 days ago, old session", "Rejeté", day(2026, 1, 1), day(2026, 5, 1), false},
      {"paid long ago", "Payé", day(2025, 1, 1), std::nullopt, false},
      {"paid with old fse", "Payé", day(2025, 1, 1), day(2025, 1, 2), false},
  };
  for (const auto& c : cases) {
    Seance s;
    s.statut = c.statut;
    s.date_seance = c.date_seance;
    s.date_envoi_fse = c.date_envoi_fse;
    EXPECT_EQ(s.is_en_retard(today), c.late) << c.name;
    // A time of day on "today" changes nothing.
    EXPECT_EQ(s.is_en_retard(today + std::chrono::hours{23}), c.late) << c.name;
  }
}

// The payment delay needs both dates and runs from the FSE date to the payment: 25 February to 3
// March 2026 is 6 days. Amounts are held in cents and shown with a dot.
TEST(BillingSessions, DelaysAmountsAndColours) {
  Seance s;
  s.montant_total = 2080;
  EXPECT_EQ(s.get_montant_formatted(), "20.80 €");
  EXPECT_EQ(s.get_delai_paiement(), std::nullopt);
  s.date_envoi_fse = day(2026, 2, 25);
  EXPECT_EQ(s.get_delai_paiement(), std::nullopt) << "FSE date alone";
  s.date_paiement = day(2026, 3, 3);
  EXPECT_EQ(s.get_delai_paiement(), 6);

  // Each status maps to a pair: the CSS classes given without an argument, then the name given for
  // "badge". A status outside the known ones falls back to grey and "default".
  const std::pair<const char*, std::pair<const char*, const char*>> colours[] = {
      {"En attente", {"text-yellow-600 bg-yellow-100", "warning"}},
      {"Télétransmis", {"text-blue-600 bg-blue-100", "info"}},
      {"Payé", {"text-green-600 bg-green-100", "success"}},
      {"Rejeté", {"text-red-600 bg-red-100", "error"}},
      {"Réémis", {"text-purple-600 bg-purple-100", "purple"}},
      {"Autre", {"text-gray-600 bg-gray-100", "default"}}};
  for (const auto& [statut, expected] : colours) {
    s.statut = statut;
    EXPECT_EQ(s.get_statut_color(), expected.first) << statut;
    EXPECT_EQ(s.get_statut_color("badge"), expected.second) << statut;
    EXPECT_EQ(s.is_paye(), std::string(statut) == "Payé");
  }
}

// A new Seance starts out unprocessed. Each date is cleared before the next condition is tried, so
// every refusal below has a single cause.
TEST(BillingSessions, OnlyAPendingSessionWithoutDatesIsUnprocessed) {
  Seance s;
  EXPECT_TRUE(s.is_unprocessed());
  s.date_envoi_fse = day(2026, 1, 2);
  EXPECT_FALSE(s.is_unprocessed());
  s.date_envoi_fse.reset();
  s.date_paiement = day(2026, 1, 2);
  EXPECT_FALSE(s.is_unprocessed());
  s.date_paiement.reset();
  s.statut = "Rejeté";
  EXPECT_FALSE(s.is_unprocessed());
}

// Labels accept the accented and the plain spelling of a category, while normalized_categorie
// turns the accented one into the plain key.
TEST(BillingActs, CategoryLabelsAndDictionaries) {
  using qn::models::ActeType;
  EXPECT_EQ(ActeType::categorie_label("bilan"), "Bilan");
  EXPECT_EQ(ActeType::categorie_label("reeducation"), "Rééducation");
  EXPECT_EQ(ActeType::categorie_label("rééducation"), "Rééducation");
  EXPECT_EQ(ActeType::categorie_label("contrôle"), "Contrôle");
  EXPECT_EQ(ActeType::categorie_label("autres"), "Autres");
  EXPECT_EQ(ActeType::normalized_categorie("contrôle"), "controle");

  ActeType a;
  a.id = 4;
  a.nom = "Bilan neurovisuel";
  a.categorie = "bilan";
  a.tarif_ngap_ccam = 7930;
  // The whole text is compared, so key order counts as well as values. 7930 cents leave as the
  // JSON number 79.3, without a trailing zero.
  EXPECT_EQ(a.to_dict().dump(),
            R"({"id":4,"nom":"Bilan neurovisuel","categorie":"bilan","tarif_ngap_ccam":79.3,"is_active":true})");

  qn::models::ParametresComptabilite p;
  // Percentages are held in hundredths of a percent, so 3001 comes out as 30.01. The other values
  // asserted are the defaults of a new object.
  p.pourcentage_mutuelle = 3001;
  EXPECT_EQ(p.to_dict().dump(),
            R"({"ameli_actif":true,"mutuelle_actif":true,"pourcentage_ameli":70.0,"pourcentage_mutuelle":30.01,)"
            R"("delai_alerte_orange":15,"delai_alerte_rouge":30})");
}

}  // namespace

#include "app/comptabilite/periods.hpp"

namespace {

using qn::comptabilite::PeriodChoice;

// The days debut and fin both belong to the period. PeriodChoice is filled in the order kind,
// month, year, start, end, with the unused members left empty.
struct PeriodCase {
  const char* name;
  PeriodChoice choice;
  Timestamp debut, fin;
  const char* label;
};

// A choice that can't be resolved falls back to the current month: month 13, a missing year, a
// custom period without its end, an unknown kind. Only the dates fall back, since an unusable
// specific month keeps the label "Mois spécifique". Reversed custom dates are kept in the order
// given, so debut may lie after fin.
TEST(AccountingPeriods, DaysAndLabelsOnAFixedDay) {
  const Timestamp today = day(2026, 5, 15);
  const PeriodCase cases[] = {
      {"current month", {"mois_en_cours"}, day(2026, 5, 1), day(2026, 5, 31), "Mois en cours (Mai 2026)"},
      {"quarter", {"trimestre_en_cours"}, day(2026, 4, 1), day(2026, 6, 30), "Trimestre en cours (T2 2026)"},
      {"year", {"annee_en_cours"}, day(2026, 1, 1), day(2026, 12, 31), "Année en cours (2026)"},
      {"leap february", {"mois_specifique", 2, 2024}, day(2024, 2, 1), day(2024, 2, 29), "Février 2024"},
      {"month without year", {"mois_specifique", 2, std::nullopt}, day(2026, 5, 1), day(2026, 5, 31), "Mois spécifique"},
      {"month 13 by hand", {"mois_specifique", 13, 2025}, day(2026, 5, 1), day(2026, 5, 31), "Mois spécifique"},
      {"year beyond the calendar", {"mois_specifique", 3, 99999}, day(2026, 5, 1), day(2026, 5, 31), "Mois spécifique"},
      {"custom", {"periode_personnalisee", {}, {}, day(2026, 1, 3), day(2026, 2, 4)}, day(2026, 1, 3), day(2026, 2, 4),
       "Du 03/01/2026 au 04/02/2026"},
      {"custom reversed", {"periode_personnalisee", {}, {}, day(2026, 2, 4), day(2026, 1, 3)}, day(2026, 2, 4),
       day(2026, 1, 3), "Du 04/02/2026 au 03/01/2026"},
      {"custom start only", {"periode_personnalisee", {}, {}, day(2026, 1, 3), {}}, day(2026, 5, 1), day(2026, 5, 31),
       "Du 01/05/2026 au 31/05/2026"},
      {"unknown kind", {"semaine"}, day(2026, 5, 1), day(2026, 5, 31), "Du 01/05/2026 au 31/05/2026"},
  };
  for (const auto& c : cases) {
    const auto d = qn::comptabilite::calculate_period_dates(c.choice, today);
    EXPECT_EQ(d.debut, c.debut) << c.name;
    EXPECT_EQ(d.fin, c.fin) << c.name;
    // The label is built from the computed dates as well as the choice, which is why a custom
    // period lacking its end is labelled with the month really used.
    EXPECT_EQ(qn::comptabilite::get_period_label(c.choice, d), c.label) << c.name;
  }
  // Each row is a day, then the first and last day of its quarter. The days sit on quarter edges:
  // 30 September must stay in the third quarter, and 31 December must not run into the next year.
  const Timestamp quarters[][3] = {{day(2026, 1, 1), day(2026, 1, 1), day(2026, 3, 31)},
                                   {day(2026, 9, 30), day(2026, 7, 1), day(2026, 9, 30)},
                                   {day(2026, 12, 31), day(2026, 10, 1), day(2026, 12, 31)}};
  for (const auto& q : quarters) {
    const auto d = qn::comptabilite::get_trimestre_dates(q[0]);
    EXPECT_EQ(d.debut, q[1]);
    EXPECT_EQ(d.fin, q[2]);
  }
}

}  // namespace
