// The rules of the address book: what a posted contact may hold, the writes, and the look-up with
// its bounds. Refusals are http::UserError (status and French text).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app/models/contact.hpp"
#include "framework/http/user_error.hpp"

namespace qn::sql {
class Session;
}

namespace qn::main::contacts {

inline constexpr int kDefaultLookupLimit = 10;
// The most contacts one look-up answers: the autocomplete shows a handful, and a larger figure would
// let one request read a whole address book.
inline constexpr int kMaxLookupLimit = 50;
// The shortest text the look-up searches for without a speciality.
inline constexpr std::size_t kMinLookupLength = 2;

// Creates a contact of the practice from the posted JSON (null when the body was empty), the user as
// its creator, and commits. UserError 400 for a missing name ("Nom requis"), a value of the wrong
// type or a text longer than its column; nothing is written then.
models::ContactProfessionnel create(sql::Session& s, std::int64_t cabinet_id, std::int64_t user_id,
                                    const nlohmann::json* body);

// Replaces the columns whose keys the JSON holds (even with an empty or null value) and commits.
// UserError 400 for an empty body ("Données manquantes"), a missing name, a wrong type or an
// over-long text; the contact in the database is then left as it was.
void update(sql::Session& s, models::ContactProfessionnel& contact, const nlohmann::json* body);

// Deletes the contact and commits.
void remove(sql::Session& s, const models::ContactProfessionnel& contact);

// The look-up's `limit` from its query-string text: 10 when absent or not a whole number, otherwise
// held between 1 and kMaxLookupLimit.
int lookup_limit(const std::string* raw);

// The look-up of the address book's scripts: `q` and `specialite` without their surrounding blanks;
// with a speciality, its contacts (further narrowed by a `q` of at least two characters); without,
// the contacts matching a `q` of at least two characters, none for a shorter one.
std::vector<models::ContactProfessionnel> lookup(sql::Session& s, std::int64_t cabinet_id, std::string_view q,
                                                 std::string_view specialite, int limit);

}  // namespace qn::main::contacts
