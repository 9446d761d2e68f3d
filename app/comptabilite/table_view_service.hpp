#pragma once
// The spreadsheet view of billing sessions: the period's rows with their totals and drop-down lists, and
// the writes of its grid (one cell, a new row, several columns, a deletion). Every write commits and drops
// the practice's billing caches.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "framework/sql/value.hpp"

namespace qn::sql {
class Session;
}
namespace qn::http {
class Response;
}
namespace qn::models {
struct User;
}
namespace qn::services {
class RedisService;
struct Actor;
namespace data_sharing {
struct Viewer;
}
}  // namespace qn::services

namespace qn::comptabilite::table_view {

struct ListQuery {
  std::string period = "month";  // "month", "quarter", "year", "all", "custom"
  std::string start_date, end_date;
  std::string search;
  std::string sort_by = "date_seance";
  std::string sort_order = "desc";
};

// The first and last days (both included) of the list's period on `today`.
std::pair<sql::Timestamp, sql::Timestamp> period_days(const ListQuery& q, sql::Timestamp today);

// The JSON text of {"items", "totals", "options", "period"}. Four statements for the sessions and their
// patients, acts and practitioners, whatever the number of rows, plus the drop-down lists (the patients'
// from the cache while no patient of the practice changes). Each process keeps the answers it built (but
// the largest) until a write of the sessions, patients, acts or users, from any process.
std::string list(sql::Session& s, services::RedisService* cache, const services::data_sharing::Viewer& viewer,
                            const ListQuery& q, sql::Timestamp today);
// The same answer for the page: a list too large to keep (a busy practice's year) is written piece by piece
// as it is sent, never whole in memory, its rows read a batch at a time as the pieces go. Such a streamed
// answer takes the session over (`s` is left without a connection; the caller drops it) and gives its
// connection back once written, or as soon as the client has gone.
http::Response list_response(sql::Session& s, services::RedisService* cache,
                             const services::data_sharing::Viewer& viewer, const ListQuery& q, sql::Timestamp today);

// Registers the store holding the kept answers' version, which every statement that may write the tables the
// list reads moves (once per application; tests make many).
void watch(const std::shared_ptr<services::RedisService>& redis);
// Whether the statement may write one of the tables the list reads.
bool writes_listed_tables(std::string_view sql);

// The writes take the body as sent; refusals are http::UserError with the French text.
void update_cell(sql::Session& s, services::RedisService* cache, const models::User& user,
                 const nlohmann::json& body, sql::Timestamp today);
nlohmann::ordered_json create(sql::Session& s, services::RedisService* cache, const models::User& user,
                              const nlohmann::json& body, sql::Timestamp today, sql::Timestamp now);
nlohmann::ordered_json update_full(sql::Session& s, services::RedisService* cache, const models::User& user,
                                   const nlohmann::json& body, sql::Timestamp today, sql::Timestamp now);
void remove(sql::Session& s, services::RedisService* cache, const models::User& user, const nlohmann::json& body);

}  // namespace qn::comptabilite::table_view
