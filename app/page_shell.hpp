// The practice values every page shows around its content (module switches, background settings, the
// external tests and custom links offered to the practice's specialty): read once per request, cached per
// practice for a short time through the Redis service, and dropped whenever a statement writes a table
// they come from.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "app/context_processors.hpp"

namespace qn::http {
class Request;
}
namespace qn::sql {
class Database;
class Session;
}  // namespace qn::sql
namespace qn::services {
class RedisService;
}

namespace qn::page_shell {

// The main store's key of the values' version: every change that drops the values moves it on. A signed-in
// request reads it with the users' version, in one round trip, and keeps what it read on the request; the
// values a process kept under that version then serve the page without asking the cache.
inline constexpr const char* kVersionKey = "page_shell_version";
struct SeenVersion {
  std::string value;
};

// The cache key of a practice's values: "page_shell:{cabinet_id}", in the Redis service's cache store.
// Practice 0 stands for "no practice" (a visitor, the super-administrator): only the links apply.
std::string cache_key(std::int64_t cabinet_id);

// The values as cached: {"cabinet": whether the practice exists, "active": its is_active flag (when it
// exists), "modules": its module switches,
// "background": null without a settings row, else the row's background columns and theme,
// "liens_tests": [[name, url]...] of the external tests offered to the practice's specialty (every
// active test without one), "liens_personnalises": [{id, label, url, icone, ordre}...] likewise}.
nlohmann::json read(sql::Session& s, std::int64_t cabinet_id);
// The same through the request's session when one is open, else on a connection taken for the read.
nlohmann::json read_for(http::Request& req, sql::Database& db, std::int64_t cabinet_id);

// The request's values for the practice: held in the request once read; otherwise, when the request saw
// the version (SeenVersion), the values this process kept under it; otherwise the practice's cache entry
// (under a seen version, only one stored under it); otherwise read (read_for) and cached. Whatever the
// source, values are used for at most a minute after they were read from the database. Throws what the
// database throws.
const nlohmann::json& for_request(http::Request& req, sql::Database& db, services::RedisService* redis,
                                  std::int64_t cabinet_id);

// False only for a practice that exists and is switched off.
bool practice_active(const nlohmann::json& values);
// The context processors' sources answered from those values.
bool module_enabled(const nlohmann::json& values, const std::string& module);
std::optional<BackgroundRow> background(const nlohmann::json& values);
// The page globals get_liens_tests_actifs (test name to address, in display order) and
// get_liens_personnalises_actifs (the links by `ordre`).
nlohmann::ordered_json liens_tests(const nlohmann::json& values);
nlohmann::ordered_json liens_personnalises(const nlohmann::json& values);

// Whether the statement writes a table the values come from (the practice, its settings, the external
// tests, the custom links and their specialty associations).
bool writes_shell_tables(std::string_view sql);

// Drops the cached values of every practice, in this service, whenever such a statement runs, and again
// after the request that ran it (once its transaction is over, so no reader caches the former row).
void drop_on_change(const std::shared_ptr<services::RedisService>& redis);
// Called after each request: the second drop when the request wrote those tables.
void after_request();

}  // namespace qn::page_shell
