#pragma once
// What the header badges read: the late payments of the practice's billing sessions in their alert groups,
// the next appointment and the support tickets with unread replies. `now` is the request's local wall-clock
// reading (utils::local_reading); its day is "today" for the delays and the appointment labels.
#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "framework/sql/value.hpp"

namespace qn::sql {
class Session;
}
namespace qn::models {
struct User;
}
namespace qn::services {
class RedisService;
}

namespace qn::notifications {

// Cache keys of the practice-wide answers.
std::string retards_paiement_key(std::int64_t cabinet_id);
std::string retards_count_key(std::int64_t cabinet_id);
inline constexpr int kRetardsPaiementTtl = 300;
inline constexpr int kRetardsCountTtl = 120;

// The late-payment answer as JSON text. The user's switch is read first; a user who sees the whole practice
// (anyone but a practitioner) is served and fills the practice's cache entry, a practitioner's own answer
// is computed every time. `cache` may be null.
std::string retards_paiement(sql::Session& s, services::RedisService* cache, const models::User& user,
                             sql::Timestamp now);
// The counter answer as JSON text, by the same rule with counts alone (one grouped statement).
std::string retards_count(sql::Session& s, services::RedisService* cache, const models::User& user,
                          sql::Timestamp now);
// Drops the practice's late-payment list; the counter stays.
void invalidate_retards_cache(services::RedisService* cache, std::int64_t cabinet_id);

// The practice's (a practitioner's own) next confirmed or waiting appointment strictly after `now`.
nlohmann::ordered_json prochain_patient(sql::Session& s, const models::User& user, sql::Timestamp now);

// Tickets with unread replies, closed ones left out: for the super-administrator those of every practice
// waiting for the agents, for anyone else those of their practice waiting for it.
nlohmann::ordered_json support_unread_count(sql::Session& s, const models::User& user);
// At most 10 of them, most recently updated first, with the open and in-progress counts of the same practices.
nlohmann::ordered_json support_unread_list(sql::Session& s, const models::User& user);

// The subject as the list shows it: whole up to 50 characters, else its first 50 followed by "...".
std::string short_subject(const std::string& subject);

}  // namespace qn::notifications
