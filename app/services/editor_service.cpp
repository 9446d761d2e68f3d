/*
 * Builds the relative path of a report from the assessment's ids, type, date and creation time; it
 * touches no file.
 */
#include "app/services/editor_service.hpp"

#include <chrono>
#include <cstdio>

#include "app/models/bilan.hpp"

namespace qn::services::editor {

std::string generate_bilan_docx_path(sql::Session& s, const models::Bilan& b) {
  using namespace std::chrono;
  // A default timestamp, the epoch, counts as no date. With neither date the stamp is
  // "01011970-0000".
  const sql::Timestamp date = b.date_bilan != sql::Timestamp{} ? b.date_bilan : b.date_creation.value_or(sql::Timestamp{});
  const year_month_day ymd{floor<days>(date)};
  int hour = 0, minute = 0;
  if (b.date_creation) {
    const hh_mm_ss<seconds> time{*b.date_creation - floor<days>(*b.date_creation)};
    hour = static_cast<int>(time.hours().count());
    minute = static_cast<int>(time.minutes().count());
  }
  char stamp[32];
  // Dated 5 March 2024 and created at 09:07, it gives "05032024-0907".
  std::snprintf(stamp, sizeof stamp, "%02u%02u%04d-%02d%02d", static_cast<unsigned>(ymd.day()),
                static_cast<unsigned>(ymd.month()), static_cast<int>(ymd.year()), hour, minute);
  return std::to_string(b.cabinet_id) + "/cabinet/patients/" + std::to_string(b.patient_id) + "/bilans/bilan-" +
         b.type_bilan(s) + "-" + stamp + ".docx";
}

}  // namespace qn::services::editor
