#include "app/utils/dates.hpp"

#include <chrono>
#include <ctime>

namespace qn::utils {

using namespace std::chrono;

sql::Timestamp day_of(sql::Timestamp t) { return floor<days>(t); }

sql::Timestamp local_today() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  const year_month_day ymd{year{tm.tm_year + 1900}, month{static_cast<unsigned>(tm.tm_mon + 1)},
                           day{static_cast<unsigned>(tm.tm_mday)}};
  return sys_days{ymd};
}

std::string iso_date(sql::Timestamp d) { return sql::format_iso(d).substr(0, 10); }

sql::Timestamp add_months_capped(sql::Timestamp d, int months) {
  const year_month_day ymd{floor<days>(d)};
  const int total = static_cast<int>(ymd.year()) * 12 + static_cast<int>(static_cast<unsigned>(ymd.month())) - 1 + months;
  const unsigned dd = std::min(static_cast<unsigned>(ymd.day()), 28u);
  const year_month_day out{year{total / 12}, month{static_cast<unsigned>(total % 12 + 1)}, day{dd}};
  return sys_days{out};
}

}  // namespace qn::utils
