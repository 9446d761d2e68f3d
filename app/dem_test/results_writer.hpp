// The DEM columns of an assessment, written in one committed unit of work.
#pragma once

#include <cstdint>

#include "framework/sql/value.hpp"

namespace qn::sql {
class Session;
}

namespace qn::dem_test::results_writer {

void save_results(sql::Session& s, std::int64_t bilan_id, const sql::Params& columns);

}  // namespace qn::dem_test::results_writer
