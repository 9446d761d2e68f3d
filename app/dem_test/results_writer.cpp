/*
 * Updates just the given columns of one `bilans` row, then commits the caller's session.
 */
#include "app/dem_test/results_writer.hpp"

#include "framework/sql/database.hpp"

namespace qn::dem_test::results_writer {

void save_results(sql::Session& s, std::int64_t bilan_id, const sql::Params& columns) {
  s.update("bilans", bilan_id, columns);
  s.commit();
}

}  // namespace qn::dem_test::results_writer
