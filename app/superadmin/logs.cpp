// The audit log of every practice: its filters, 50 rows a page with the day's figures, and the CSV export
// of the same filtered rows, written to the client as they are read.
#include <chrono>

#include <nlohmann/json.hpp>

#include "app/models/row_counts.hpp"
#include "app/superadmin/group.hpp"
#include "app/superadmin/superadmin_service.hpp"
#include "app/utils/dates.hpp"
#include "framework/http/headers.hpp"
#include "framework/http/request.hpp"
#include "framework/log/logging.hpp"
#include "framework/sql/database.hpp"
#include "framework/text/ascii.hpp"

namespace qn::superadmin {

namespace {

using http::Response;
using Json = nlohmann::ordered_json;

// The filters of the query string; a date that does not read as YYYY-MM-DD is dropped, the others apply.
LogFilter log_filter(AdminPage& page) {
  LogFilter f;
  f.page = page.int_arg("page", 1);
  if (const int cabinet = page.int_arg("cabinet", 0); cabinet > 0) f.cabinet_id = cabinet;
  f.action = text::strip_blanks(page.req.args().get("action"));
  if (auto from = utils::parse_day(page.req.args().get("date_from"))) f.from = *from;
  if (auto to = utils::parse_day(page.req.args().get("date_to"))) f.before = *to + std::chrono::days(1);
  return f;
}

// The CSV file, streamed on a connection of its own (the request's goes back when the handler returns).
Response export_csv(AdminPage& page, LogFilter filter) {
  auto res = Response::streamed(
      [db = page.deps.db, filter = std::move(filter)](http::ChunkSink& sink) {
        try {
          auto s = db->session();
          export_logs_csv(s, filter, [&sink](std::string_view text) { return sink.write(text); });
        } catch (const std::exception& e) {
          // The head is sent: the client gets a cut file, the log the reason.
          QN_LOG_ERROR("Erreur export CSV du journal d'audit: {}", e.what());
        }
      },
      "text/csv; charset=utf-8");
  res.set_header("Content-Disposition", "attachment; filename=logs_audit.csv");
  return res;
}

Response logs(AdminPage& page) {
  LogFilter filter = log_filter(page);
  if (page.req.args().get("export") == "csv") return export_csv(page, std::move(filter));
  // The page's total and day figures read the kept counts with the deltas not yet folded into them: many
  // of these (a bulk write) are folded first, once, rather than summed by every view of the page.
  models::RowCounts::fold_audit_deltas_past(page.db());
  Json values = logs_page(page.db(), filter, sql::utc_now());
  values["title"] = "Journal d'audit";
  const std::string from = filter.from ? utils::iso_date(*filter.from) : "";
  const std::string to = filter.before ? utils::iso_date(*filter.before - std::chrono::days(1)) : "";
  values["filters"] = {{"cabinet", filter.cabinet_id.value_or(0)}, {"action", filter.action}, {"date_from", from},
                       {"date_to", to}};
  // The list's address with the same filters, the page number to be added.
  values["page_base"] = page.url("superadmin.logs") + "?cabinet=" + std::to_string(filter.cabinet_id.value_or(0)) +
                        "&action=" + http::url_encode(filter.action) + "&date_from=" + from + "&date_to=" + to + "&";
  return page.render("superadmin/logs.html", values);
}

}  // namespace

void log_routes(AdminGroup& group, const web::Checks& access) {
  group.routes({
      {.rule = "/logs", .function = "logs", .methods = http::GET, .handler = logs, .checks = access},
  });
}

}  // namespace qn::superadmin
