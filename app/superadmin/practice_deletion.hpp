// The irreversible deletion of a practice with every row that belongs to it, to its users or to its
// patients, in one transaction. The statements are data (deletion_plan, nulled_user_columns), so that a
// test walks the live schema and checks that every table tied to a practice, a user or a patient is
// covered: a new table cannot be left behind.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qn::sql {
class Session;
}
namespace qn::services {
class RedisService;
class StorageService;
struct Actor;
}  // namespace qn::services

namespace qn::superadmin {

// One set-based statement: DELETE FROM table WHERE condition, with :cabinet bound to the practice. The
// condition reaches the practice's users, patient accounts, tasks, templates, categories and tickets
// through sub-queries, never through rows loaded first.
struct DeletionStep {
  std::string table;
  std::string condition;
};

// A column of another table that may name one of the practice's users: set to null before the users go.
struct NulledColumn {
  std::string table;
  std::string column;
};

// The steps in their order: each table goes before the tables it refers to. The users and the
// practice row come after them and after the nulled columns.
const std::vector<DeletionStep>& deletion_plan();
const std::vector<NulledColumn>& nulled_user_columns();
// Tables the deletion leaves on purpose: installation-wide records that no practice owns.
const std::vector<std::string>& installation_tables();

inline constexpr const char* kSystemCabinet = "Impossible de supprimer le cabinet système!";
inline constexpr const char* kOwnCabinetDeletion = "Impossible de supprimer votre propre cabinet! Vous seriez déconnecté.";
inline constexpr const char* kNameMismatch = "Le nom saisi ne correspond pas au cabinet.";

inline constexpr const char* kSupportAuthor =
    "Impossible de supprimer ce cabinet : un de ses utilisateurs a répondu à des demandes de support d'autres "
    "cabinets.";

// What the practice held before its deletion, for the summary message.
struct DeletionSummary {
  std::int64_t users = 0, patients = 0, bilans = 0, seances = 0, actes = 0;
};

// Refusals before any work (http::UserError): a practice named "Système" or "Default" (kSystemCabinet),
// the acting user's own practice (kOwnCabinetDeletion), a typed name that is not the practice's
// (kNameMismatch; surrounding blanks ignored).
void check_deletable(const std::string& nom, std::int64_t cabinet_id, std::int64_t acting_cabinet_id,
                     const std::string& typed_name);

// Counts, runs `plan`, nulls the columns (each in a savepoint of its own: one that fails is skipped), deletes
// the users and the practice, and commits once. Refused (http::UserError kSupportAuthor, nothing deleted)
// when one of its users wrote on another practice's support ticket. Any failure rolls everything back
// and propagates.
DeletionSummary delete_practice(sql::Session& s, std::int64_t cabinet_id,
                                const std::vector<DeletionStep>& plan = deletion_plan());

// The back office's deletion: delete_practice, then the audit row `cabinet_deleted` of the acting
// super-administrator (the row's practice is theirs).
DeletionSummary delete_cabinet_audited(sql::Session& s, std::int64_t cabinet_id, const std::string& nom,
                                       const services::Actor& actor);

// After the commit: the practice's stored files (prefix "{id}/", on disk or in the bucket) and its cached
// figures and volatile keys. Failures are logged; answers the number of files removed.
std::int64_t clear_practice_leftovers(services::StorageService& storage, services::RedisService& redis,
                                      std::int64_t cabinet_id);

}  // namespace qn::superadmin
