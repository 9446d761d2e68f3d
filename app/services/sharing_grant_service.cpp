/*
 * Manages sharing grants between colleagues of one practice. A grant is looked up by its grantor
 * and grantee and carries two sets of flags: access, which the grantor opens, and view, which the
 * grantee sets for their own display. Two functions list grants, one from each side. The writes
 * check the colleague first, change the row inside `guarded_write`, then finish in
 * `commit_and_invalidate`, which must be given the grantee, because the snapshots and cached lists
 * to drop are theirs.
 */
#include "app/services/sharing_grant_service.hpp"

#include <map>

#include <nlohmann/json.hpp>

#include "app/models/roles.hpp"
#include "app/models/sharing.hpp"
#include "app/models/sync.hpp"
#include "app/models/user.hpp"
#include "app/services/data_sharing_service.hpp"
#include "app/utils/truthy.hpp"
#include "framework/log/logging.hpp"
#include "framework/sql/database.hpp"
#include "framework/text/utf8.hpp"

namespace qn::services::sharing_grants {

namespace {

using models::PractitionerSharingGrant;
using models::User;
using ordered_json = nlohmann::ordered_json;

// The kinds of the sharing page, in the order of its answers.
constexpr const char* kPageKinds[] = {"patients", "planning", "bilans", "seances", "comptabilite", "actes"};

// The joins on `roles` are inner: a user whose role row is missing is neither offered as a
// colleague nor found by `load_colleague`.
struct Sql {
  static constexpr const char* kColleagues =
      "SELECT u.id, u.first_name, u.last_name, u.email FROM users u JOIN roles r ON r.id = u.role_id"
      " WHERE u.cabinet_id = :c AND u.id <> :me AND u.is_active = :on"
      " AND r.name IN (:ra, :rp, :ro, :rs) ORDER BY u.id";
  static constexpr const char* kUser =
      "SELECT u.id, u.cabinet_id, u.is_active, r.name AS role_name FROM users u JOIN roles r ON r.id = u.role_id"
      " WHERE u.id = :id";
  // Not filtered on `is_active`, so a grantor whose account was deactivated still appears by name
  // in `my_access`.
  static constexpr const char* kNames = "SELECT id, first_name, last_name FROM users WHERE cabinet_id = :c";
};

// Takes a copy because `access_flag` gives a pointer into the grant, the same one writers assign
// through, while `my_access` holds its grants const. The pointer is dereferenced unchecked, so a
// kind added to `kPageKinds` must also be known to `access_flag` and `view_flag`.
ordered_json access_flags(PractitionerSharingGrant g) {
  ordered_json out = ordered_json::object();
  for (const char* k : kPageKinds) out[k] = *g.access_flag(k);
  return out;
}

ordered_json view_flags(PractitionerSharingGrant g) {
  ordered_json out = ordered_json::object();
  for (const char* k : kPageKinds) out[k] = *g.view_flag(k);
  return out;
}

// Cuts by the length of the first UTF-8 character, not by one byte: "Élodie" gives the two bytes
// of "É", where a single byte would put invalid text into the JSON answer.
std::string first_letter(const std::string& text) {
  if (text.empty()) return {};
  return text.substr(0, qn::text::utf8_char_length(text, 0));
}

// The colleague a grant may name: of the caller's practice, and for a grant, an active user of a role the
// colleague list offers (a practitioner, an administrator or a secretary).
void load_colleague(sql::Session& s, const User& me, std::int64_t id, bool must_be_practitioner,
                    const char* not_found = "Collègue non trouvé") {
  auto r = s.query_one(Sql::kUser, {{"id", id}});
  // A user of another practice gets the same 404 as an unknown id, so the answer does not reveal
  // that the account exists.
  if (!r || r->get<std::int64_t>("cabinet_id") != me.cabinet_id) throw http::UserError(not_found, 404);
  const auto role = r->get<std::string>("role_name");
  if (must_be_practitioner &&
      (!r->get<bool>("is_active") || (!is_practitioner_role(role) && role != models::roles::kSecretaire)))
    throw http::UserError(not_found, 404);
}

// False for a null pointer, a non-object and `{}`. An object holding only unknown keys passes, and
// the write then saves the flags as they were.
bool has_data(const nlohmann::json* body) { return body && body->is_object() && !body->empty(); }

// Drops the offline snapshots of `user_id` with the change, commits, then drops the user's cached grant
// lists; a failure rolls back and answers 500. A snapshot was read under the old grants: kept, it would
// go on serving the offline client records a revoked grant closed.
void commit_and_invalidate(sql::Session& s, RedisService* cache, std::int64_t user_id, const char* what) {
  try {
    // Runs before the commit, in the same unit of work, so the snapshots go if and only if the
    // grant change is kept.
    models::SyncSnapshot::drop_for_user(s, user_id);
    s.commit();
  } catch (const std::exception& e) {
    s.rollback();
    QN_LOG_ERROR("Erreur {}: {}", what, e.what());
    throw http::UserError(kInternalError, 500);
  }
  // Only after the commit: dropped earlier, the lists could be filled again from the old rows by a
  // concurrent reader and outlive the change.
  data_sharing::invalidate_grants_cache(s, cache, user_id);
}

// Runs a write; any database failure before the commit is rolled back and answered 500.
template <class F>
void guarded_write(sql::Session& s, const char* what, F&& write) {
  try {
    write();
  } catch (const http::UserError&) {
    // Rethrown as it is, so an answer chosen inside the write keeps its own status instead of
    // becoming a 500.
    throw;
  } catch (const std::exception& e) {
    s.rollback();
    QN_LOG_ERROR("Erreur {}: {}", what, e.what());
    throw http::UserError(kInternalError, 500);
  }
}

}  // namespace

bool is_practitioner_role(const std::string& role_name) { return models::roles::is_practitioner(role_name); }

ordered_json colleagues(sql::Session& s, const User& me) {
  std::map<std::int64_t, PractitionerSharingGrant> given;
  // Indexed by grantee, so that each colleague's grant is found below without a query per row.
  for (auto& g : PractitionerSharingGrant::get_grants_by_grantor(s, me.id)) given.emplace(g.grantee_id, std::move(g));
  ordered_json out = ordered_json::array();
  for (const auto& r : s.query(Sql::kColleagues, {{"c", me.cabinet_id},
                                                  {"me", me.id},
                                                  {"on", true},
                                                  {"ra", models::roles::kAdmin},
                                                  {"rp", models::roles::kPraticien},
                                                  {"ro", models::roles::kOrthoptiste},
                                                  {"rs", models::roles::kSecretaire}})) {
    const auto id = r.get<std::int64_t>("id");
    const auto first = r.opt<std::string>("first_name").value_or("");
    const auto last = r.opt<std::string>("last_name").value_or("");
    const auto it = given.find(id);
    out.push_back({{"id", id},
                   {"name", first + " " + last},
                   {"email", r.opt<std::string>("email").value_or("")},
                   {"avatar_initials", first.empty() || last.empty() ? "??" : first_letter(first) + first_letter(last)},
                   {"permissions", access_flags(it != given.end() ? it->second : PractitionerSharingGrant{})}});
  }
  return out;
}

ordered_json my_access(sql::Session& s, const User& me) {
  std::map<std::int64_t, std::string> names;
  for (const auto& r : s.query(Sql::kNames, {{"c", me.cabinet_id}}))
    names[r.get<std::int64_t>("id")] =
        r.opt<std::string>("first_name").value_or("") + " " + r.opt<std::string>("last_name").value_or("");
  ordered_json out = ordered_json::array();
  for (const auto& g : PractitionerSharingGrant::get_grants_by_grantee(s, me.id)) {
    // Grants made in another practice are skipped, as are those that open nothing.
    if (g.cabinet_id != me.cabinet_id || !g.has_any_access()) continue;
    const auto it = names.find(g.grantor_id);
    out.push_back({{"grantor_id", g.grantor_id},
                   {"grantor_name", it != names.end() ? it->second : "Inconnu"},
                   {"permissions", access_flags(g)},
                   {"view", view_flags(g)}});
  }
  return out;
}

std::string update_grant(sql::Session& s, RedisService* cache, const User& me, std::int64_t colleague_id,
                         const nlohmann::json* body) {
  load_colleague(s, me, colleague_id, true);
  // Needed because the caller's own id passes `load_colleague`, being an active member of the same
  // practice.
  if (colleague_id == me.id) throw http::UserError("Impossible de partager avec soi-même", 400);
  if (!has_data(body)) throw http::UserError("Données manquantes", 400);
  guarded_write(s, "mise à jour partage", [&] {
    auto grant = PractitionerSharingGrant::get_or_create(s, me.id, colleague_id, me.cabinet_id);
    // A partial update: only the kinds present in the body change. `{"patients": false}` closes
    // patients and leaves the other five flags as they were.
    for (const char* k : kPageKinds)
      if (body->contains(k)) *grant.access_flag(k) = utils::truthy((*body)[k]);
    grant.save(s);
  });
  commit_and_invalidate(s, cache, colleague_id, "mise à jour partage");
  QN_LOG_INFO("[PARTAGE] {} a mis à jour les permissions pour {}", me.id, colleague_id);
  return "Permissions mises à jour";
}

std::string grant_all(sql::Session& s, RedisService* cache, const User& me, std::int64_t colleague_id) {
  load_colleague(s, me, colleague_id, true);
  if (colleague_id == me.id) throw http::UserError("Impossible de partager avec soi-même", 400);
  guarded_write(s, "partage complet", [&] {
    // The row is created on first sharing, so a grant need not exist beforehand.
    auto grant = PractitionerSharingGrant::get_or_create(s, me.id, colleague_id, me.cabinet_id);
    grant.grant_all();
    grant.save(s);
  });
  commit_and_invalidate(s, cache, colleague_id, "partage complet");
  QN_LOG_INFO("[PARTAGE] {} a accordé un accès complet à {}", me.id, colleague_id);
  return "Accès complet accordé";
}

std::string revoke_all(sql::Session& s, RedisService* cache, const User& me, std::int64_t colleague_id) {
  // Passes false so that access can still be withdrawn from a colleague who has since been
  // deactivated or moved to another role.
  load_colleague(s, me, colleague_id, false);
  bool changed = false;
  guarded_write(s, "révocation partage", [&] {
    auto grant = PractitionerSharingGrant::find_pair(s, me.id, colleague_id);
    // Without a grant there is nothing to revoke: `changed` stays false, the commit and the
    // invalidation are skipped, and the caller gets the same success text, so repeating the
    // request is harmless.
    if (!grant) return;
    grant->revoke_all();
    grant->save(s);
    changed = true;
  });
  if (changed) {
    commit_and_invalidate(s, cache, colleague_id, "révocation partage");
    QN_LOG_INFO("[PARTAGE] {} a révoqué l'accès de {}", me.id, colleague_id);
  }
  return "Accès révoqué";
}

std::string update_my_access(sql::Session& s, RedisService* cache, const User& me, std::int64_t grantor_id,
                             const nlohmann::json* body) {
  load_colleague(s, me, grantor_id, false, "Praticien non trouvé");
  // The pair is reversed here: the caller is the grantee. The row is only looked up, not created,
  // so a user cannot make a grant to themselves.
  auto grant = PractitionerSharingGrant::find_pair(s, grantor_id, me.id);
  if (!grant) throw http::UserError("Aucun partage trouvé", 404);
  if (!has_data(body)) throw http::UserError("Données manquantes", 400);
  guarded_write(s, "mise à jour préférences view", [&] {
    // Writes view flags only. The access flags in the same row belong to the grantor, and changing
    // them here would let a grantee widen their own access.
    for (const char* k : kPageKinds)
      if (body->contains(k)) *grant->view_flag(k) = utils::truthy((*body)[k]);
    grant->save(s);
  });
  // The caller's own id this time, since the grantee is the one making the change.
  commit_and_invalidate(s, cache, me.id, "mise à jour préférences view");
  QN_LOG_INFO("[PARTAGE] {} a modifié ses préférences d'affichage pour {}", me.id, grantor_id);
  return "Préférences mises à jour";
}

}  // namespace qn::services::sharing_grants
