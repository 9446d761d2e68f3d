// The global search of the pages: patients by name or social-security number (and, for administrators
// and practitioners, users and bookable services), or, once a patient is chosen, that patient's records
// by category. Every category keeps to the user's practice, the sharing filter of its kind, the
// practice's module switches and the user's rights; every search is audited.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/services/audit_service.hpp"

namespace qn::sql {
class Session;
}
namespace qn::models {
struct User;
}
namespace qn::services {
class RedisService;
}

namespace qn::main::search_service {

struct Query {
  std::string text;  // blanks around are removed by `run`
  std::optional<std::int64_t> selected_patient_id;
  bool include_past_rdv = false;
};

// A whole number, or nothing (absent or not a number).
std::optional<std::int64_t> parse_patient_id(const std::string& text);

// The answer {results, total, query, selected_patient}; {results: {}, total: 0} without text nor
// patient; {error, results: {}, total: 0} when the search failed (logged).
nlohmann::ordered_json run(sql::Session& s, services::RedisService* cache, const models::User& user, const Query& query,
                           const services::audit::RequestContext& ctx, std::chrono::system_clock::time_point now);

}  // namespace qn::main::search_service
