// The dashboard of a practice user: four monthly figures cached per practice, month and sharing view,
// the latest unpaid billing sessions kept with the practice's billing rows (services::cached_billing_rows,
// dropped by billing session writes and patient changes), and today's remaining appointments with the
// next one, from the day's list kept per practice, user and day and checked against a version that every
// write of appointments, patients or users moves (`watch`). Writes that move the figures drop the
// practice's cached entries with `invalidate`. A warm page reads the grant lists, the day's list, the
// unpaid sessions and the figures (under the key the viewer was last given, when the lists read give it
// again) in one round trip, runs no statement and takes no database connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace qn::sql {
class Session;
}
namespace qn::services {
class Connections;
class RedisService;
}
namespace qn::services::data_sharing {
struct Viewer;
}

namespace qn::main::dashboard_service {

// A hash of the identifier list taken in ascending order (FNV-1a over its decimal text): the same in
// every process and after every restart, unlike std::hash.
std::uint64_t ids_hash(std::vector<std::int64_t> ids);

// The visible identifiers of the three filtered kinds; nothing for a kind that is not filtered.
struct SharingView {
  std::int64_t user_id = 0;
  std::optional<std::vector<std::int64_t>> patients, bilans, comptabilite;
};

// "dashboard_stats:{cabinet}:{YYYY-MM}", followed by ":u{user}:p{hash}:b{hash}:c{hash}" when any of the
// three kinds is filtered (0 for a kind that is not).
std::string cache_key(std::int64_t cabinet_id, const std::string& month, const SharingView& view);

struct Figures {
  std::int64_t total_patients = 0;
  std::int64_t bilans_ce_mois = 0;
  std::int64_t ca_ce_mois_cents = 0;
  std::int64_t total_utilisateurs = 0;
  // total_patients, bilans_ce_mois, ca_ce_mois (a decimal number), total_utilisateurs.
  nlohmann::ordered_json to_json() const;
};

// The figures computed from the database. `month_start_local` is the first day of the month at 00:00
// on the local clock; `month_start_utc` the same instant in UTC (assessments keep UTC times).
Figures compute_figures(sql::Session& s, services::RedisService* cache, const services::data_sharing::Viewer& viewer,
                        std::chrono::sys_seconds month_start_local, std::chrono::sys_seconds month_start_utc);

struct Page {
  nlohmann::ordered_json stats;             // the figures, from the cache or just computed
  nlohmann::ordered_json prochain_rdv;      // the next appointment, or null
  nlohmann::ordered_json rdv_jour;          // today's remaining appointments, earliest first
  nlohmann::ordered_json seances_impayees;  // at most 10 unpaid billing sessions, newest first
  std::string cache_key;
  bool from_cache = false;
};

// The dashboard at the instant `now`: figures read from the cache or computed and stored for `ttl`
// seconds (a cache failure costs only the cache), then the appointment and unpaid-session lists. A database
// session is asked of `connections` only for what is not kept: a page served whole from the cache takes no
// connection from the pool.
Page build(services::Connections& connections, services::RedisService* cache,
           const services::data_sharing::Viewer& viewer, std::chrono::system_clock::time_point now, int ttl);
// The same on a session the caller holds.
Page build(sql::Session& s, services::RedisService* cache, const services::data_sharing::Viewer& viewer,
           std::chrono::system_clock::time_point now, int ttl);

// An amount with two decimals followed by " €".
std::string format_euros(double amount);

// Drops every cached figure of the practice ("dashboard_stats:{cabinet}:*"); answers how many.
// Called after each write that can move them (patients, assessments, billing sessions).
std::int64_t invalidate(services::RedisService* cache, std::int64_t cabinet_id);

// True for a statement that writes appointments, patients or users (the tables of the day's list).
bool writes_appointment_tables(std::string_view sql);

// From now on, every such statement of this process, and the commit that follows it, moves the version
// of the day's lists in the service's cache store (each service of each application; tests make many).
void watch(const std::shared_ptr<services::RedisService>& redis);

}  // namespace qn::main::dashboard_service
