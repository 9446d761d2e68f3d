// The back office's writes on practices and their users: creation (alone, or with its first practitioner
// in one transaction), the edit, and the two switches. Each commits; none writes an audit row.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "app/models/cabinet.hpp"
#include "app/models/user.hpp"

namespace qn::sql {
class Session;
}
namespace qn::services {
class DocumentService;
class UserSessionService;
}  // namespace qn::services

namespace qn::superadmin {

// The five module switches in the order of models::Cabinet::kModuleKeys.
using ModuleSwitches = std::array<bool, 5>;

struct CabinetValues {
  std::string nom;
  std::optional<std::string> adresse, code_postal, ville, telephone, email, siret;
  bool is_active = true;
  std::optional<std::int64_t> specialty_id;
  ModuleSwitches modules{true, true, true, true, true};
};

struct PractitionerValues {
  std::string username, email, password, first_name, last_name;
  std::optional<std::string> phone, adresse, numero_rpps;
};

// The practice's switches as its edit form shows them: each stored key's value, a missing key on.
ModuleSwitches shown_modules(const models::Cabinet& cabinet);

// Creates the practice (nothing else) and commits.
models::Cabinet create_cabinet(sql::Session& s, const CabinetValues& values);

inline constexpr const char* kOwnCabinet = "Vous ne pouvez pas désactiver votre propre cabinet.";

// Writes every value back, `modules_enabled` replaced by the five switches, and commits. Switching off
// the acting user's own practice (`acting_cabinet_id`) is refused with kOwnCabinet: its users, the
// super-administrator among them, could no longer sign in.
void update_cabinet(sql::Session& s, models::Cabinet& cabinet, const CabinetValues& values,
                    std::int64_t acting_cabinet_id);

inline constexpr const char* kNameTaken = "Ce nom de cabinet est déjà utilisé.";
inline constexpr const char* kLoginTaken = "Ce nom d'utilisateur ou email est déjà utilisé.";

struct CreatedCabinet {
  models::Cabinet cabinet;
  models::User practitioner;
};

// The practice (active), the role "Praticien" when missing, its practitioner, its settings row and its
// four default document templates, committed once. The name and the practitioner's user name and e-mail
// (across every practice) are checked inside the same transaction, which concurrent creations take in
// turn, and refused with kNameTaken or kLoginTaken (http::UserError); any failure leaves nothing.
CreatedCabinet create_cabinet_with_practitioner(sql::Session& s, const services::DocumentService& documents,
                                                const CabinetValues& cabinet, const PractitionerValues& practitioner);

// Inverts the practice's `is_active` and commits; switched off, its users' tracked sessions and
// remembered sign-ins end. The acting user's own practice is not switched off (kOwnCabinet). Answers the
// new state.
bool toggle_cabinet(sql::Session& s, services::UserSessionService& sessions, models::Cabinet& cabinet,
                    std::int64_t acting_cabinet_id);

inline constexpr const char* kUserNotInCabinet = "Utilisateur non trouvé dans ce cabinet.";
inline constexpr const char* kOwnAccount = "Vous ne pouvez pas désactiver votre propre compte.";

// Inverts the user's `is_active` and commits; switched off, the user's tracked sessions and remembered
// sign-ins end. Refused (http::UserError, nothing changed) with kUserNotInCabinet when the user is not of
// that practice, and with kOwnAccount for the acting user's own account.
models::User toggle_user(sql::Session& s, services::UserSessionService& sessions, std::int64_t cabinet_id,
                         std::int64_t user_id, std::int64_t acting_user_id);

}  // namespace qn::superadmin
