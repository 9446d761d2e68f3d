// The tables of the accounting exports: the billing sessions and the expenses of a period in the
// practice, a text per cell for the CSV and a number or a text per cell for the spreadsheet.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "framework/export/xlsx.hpp"
#include "framework/sql/value.hpp"

namespace qn::sql {
class Session;
}

namespace qn::comptabilite {

struct Table {
  std::vector<std::string> header;
  std::vector<std::vector<xlsx::Cell>> rows;
  std::vector<std::vector<std::string>> texts;
};

struct SeanceFilters {
  sql::Timestamp debut{}, fin{};
  std::optional<std::int64_t> orthoptiste_id;
  std::string statut;
  bool full = true;
};

// The practice's billing sessions of the period (and practitioner, and status), latest first; with
// `full`, the payment, practitioner, prescription and comment columns too.
Table seance_table(sql::Session& s, std::int64_t cabinet_id, const SeanceFilters& f);
// The practice's expenses of the period, latest first.
Table depense_table(sql::Session& s, std::int64_t cabinet_id, sql::Timestamp debut, sql::Timestamp fin);

}  // namespace qn::comptabilite
