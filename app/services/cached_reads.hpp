// Cached entries read several at a time: one round trip to the cache store for the entries a page needs
// by keys it knows at once (the dashboard: the viewer's grant lists, the day's appointments, the unpaid
// sessions, the figures), then each family's reader given the text its key held.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/sql/value.hpp"

namespace qn::sql {
class Session;
}

namespace qn::services {

class RedisService;

// The texts of `keys` in the cache store, in their order, each as RedisService::get_cache_text answers it
// (nothing when absent, empty or "null"), in one round trip; nothing for every key when the store fails
// (logged).
std::vector<std::optional<std::string>> get_cache_texts(RedisService& cache, const std::vector<std::string>& keys);

// The key cached_billing_rows keeps a read's rows under (nothing for bound values that cannot be kept), and
// that read given the text its key held (nothing when absent): the rows when they are the statement's, else
// the database's, kept for the next reader.
std::optional<std::string> billing_rows_key(std::int64_t cabinet_id, const std::string& statement,
                                            const sql::Params& params);
std::vector<sql::Row> cached_billing_rows_read(sql::Session& s, RedisService* cache, std::int64_t cabinet_id,
                                               const std::string& statement, const sql::Params& params,
                                               const std::optional<std::string>& cached_text, int ttl = 300);

}  // namespace qn::services

namespace qn::services::data_sharing {

struct Viewer;

// The key of the viewer's grant list for a kind ("sharing_grants:{user}:{kind}"), and
// get_accessible_user_ids given the text that key held (nothing when absent): the cached list when it holds
// one, else the database's, kept for the next reader.
std::string grants_cache_key(std::int64_t user_id, std::string_view kind);
std::vector<std::int64_t> accessible_user_ids_read(sql::Session& s, RedisService* cache, const Viewer& viewer,
                                                   std::string_view kind, const std::optional<std::string>& cached_text);

}  // namespace qn::services::data_sharing
