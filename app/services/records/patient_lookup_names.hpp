// The folded names of a practice's active patients in the lookup's order (surname, first name, id), kept
// in the process so that the autocompletion picks the few rows that may match a common short term ("mar")
// without walking the practice's name index row by row in the database. What is kept only chooses which
// ids the full lookup statement then checks (practice, sharing, state and text), so a row it lets through
// wrongly is never answered.
//
// The list is checked against a version in the application's main store that every statement writing the
// patients table moves on (when the statement runs and again once its transaction commits, from any
// process), and is read again at most a minute after it was loaded. While one thread reads a practice's
// list, the others serve the list they had when only its minute ended, else wait for that read (two
// seconds at most). A thread holding uncommitted patient writes, a store that does not answer or a read
// that failed or came too late: nothing is served from memory and the caller runs the plain lookup.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qn::sql {
class Session;
}

namespace qn::services {

class RedisService;

namespace patient_lookup_names {

// The main store's key of the version (a random number, replaced at every patient write).
inline constexpr const char* kVersionKey = "patients_version";

// The version as a request read it beside its signed-in user's (in the same round trip), kept in the
// request's context: names() then asks the store nothing. `store` tells whose main store it was read from.
struct SeenVersion {
  std::string value;
  const RedisService* store = nullptr;
};

// The version to tag what a request keeps from the patients table: the one it read with its user's from
// this store, else the store's (made when missing, as names() does); nothing while this thread holds
// uncommitted patient writes or when the store does not answer.
std::optional<std::string> seen_version(RedisService& redis);

// The owner of a row without one.
inline constexpr std::int64_t kNoOwner = -1;

struct Entry {
  std::int64_t id = 0;
  std::int64_t owner = kNoOwner;  // created_by
  std::string text;     // the folded text in ASCII lower case; empty for a row without one
  bool folded = false;  // false: a row written without the folded text, always a candidate
};
using Names = std::vector<Entry>;

// Registers the store whose version patient writes move on (once per application; tests make many).
void watch(const std::shared_ptr<RedisService>& redis);

// The practice's active patients (id, creator and folded text) in the lookup's order, or null when they cannot be served from memory now.
std::shared_ptr<const Names> names(sql::Session& s, RedisService& redis, std::int64_t cabinet_id);

// How many lookups now wait for another thread's read of a list (tests).
std::size_t waiting_lookups();

// The literal pieces of a folded lookup term between its wildcards ("%" and "_"), in ASCII lower case.
std::vector<std::string> pattern_pieces(std::string_view folded_term);
// Whether the row may match a term of those pieces: it holds every piece, or has no folded text.
bool may_match(const Entry& e, const std::vector<std::string>& pieces);

// Whether the statement may write the patients table (its target, or named anywhere by a statement that
// can write several tables: WITH, TRUNCATE, DROP, ALTER, MERGE, COPY).
bool writes_patients(std::string_view sql);

}  // namespace patient_lookup_names
}  // namespace qn::services
