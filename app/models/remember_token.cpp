/*
 * Stores and checks the tokens behind remember-me cookies. Issuing hands the plain token to the
 * caller once and keeps only its digest; a later check digests the presented token again and looks
 * for a matching, unexpired row of that user. Both sides go through the same digest function, so
 * changing it would make every stored row unmatchable.
 */
#include "app/models/remember_token.hpp"

#include "app/models/tables.hpp"
#include "framework/crypto/crypto.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/model.hpp"

namespace qn::models {

using namespace qn::sql;

namespace {

// The same token gives the same digest, which lets the lookup compare by equality in SQL. The 32
// bytes of SHA-256 become 64 hexadecimal characters, the width of token_hash.
std::string digest(const std::string& token) { return crypto::hex_lower(crypto::sha256(crypto::to_bytes(token))); }

struct RememberTokenSql {
  static constexpr const char* kHolds =
      "SELECT 1 FROM remember_tokens WHERE user_id = :user_id AND token_hash = :hash AND expires_at > :now";
  // Complements the time test of kHolds: a token whose expires_at equals now no longer signs in
  // and is deleted here.
  static constexpr const char* kDropExpired =
      "DELETE FROM remember_tokens WHERE user_id = :user_id AND expires_at <= :now";
  static constexpr const char* kEndAll = "DELETE FROM remember_tokens WHERE user_id = :user_id";
};

}  // namespace

const Model<RememberToken>& RememberToken::fields() {
  static const Model<RememberToken> m{
      "remember_tokens",
      {{&RememberToken::id, col::id()},
       {&RememberToken::user_id, col::integer("user_id").not_null().refs("users", OnDelete::cascade)},
       {&RememberToken::token_hash, col::string("token_hash", 64).not_null()},
       {&RememberToken::created_at, col::date_time("created_at").not_null()},
       {&RememberToken::expires_at, col::date_time("expires_at").not_null()}},
      {{"uq_remember_token_hash", {"token_hash"}}},
      {{"idx_remember_token_user", {"user_id"}}}};
  return m;
}

std::vector<Table> remember_token_tables() { return {RememberToken::fields().table()}; }

std::string RememberToken::issue(Session& s, std::int64_t user_id, Timestamp expires) {
  const auto now = utc_now();
  s.execute(RememberTokenSql::kDropExpired, {{"user_id", user_id}, {"now", now}});
  std::string token = crypto::hex_lower(crypto::random_bytes(32));
  // The digest covers the hexadecimal text, not the raw random bytes, so holds() must get the
  // token exactly as returned.
  s.insert("remember_tokens", fields().insert_params(RememberToken{0, user_id, digest(token), now, expires}));
  return token;
}

bool RememberToken::holds(Session& s, std::int64_t user_id, const std::string& token, Timestamp now) {
  return s.query_one(RememberTokenSql::kHolds, {{"user_id", user_id}, {"hash", digest(token)}, {"now", now}})
      .has_value();
}

void RememberToken::end_all(Session& s, std::int64_t user_id) {
  s.execute(RememberTokenSql::kEndAll, {{"user_id", user_id}});
}

}  // namespace qn::models
