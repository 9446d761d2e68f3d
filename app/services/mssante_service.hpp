// A practitioner's secure health messaging account: saving it from the settings form, and (below) the
// relay session shared by its connection test and by sending.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "app/services/actor.hpp"

namespace qn::sql {
class Session;
}
namespace qn::crypto {
class SettingsCipher;
}
namespace qn::models {
struct MSSanteSettings;
}

namespace qn::services::mssante {

// The settings form as posted; a field that is absent is none.
struct PostedAccount {
  std::optional<std::string> smtp_host, smtp_port, smtp_user, auth_mode;
  std::optional<std::string> smtp_password, psc_client_id, psc_client_secret;
  bool use_ssl = false, use_starttls = false, is_active = false;  // ticked ("on")
};

// Stores the actor's account from the form: absent host, port and mode take the defaults (`default_host`,
// 587, "password"); a secret field left empty keeps the stored value, and nothing of the other mode is
// cleared. Commits, then writes the audit row `update_mssante_settings`. A port that is not a whole
// number is refused (web::UserError) before anything is written.
models::MSSanteSettings save_account(sql::Session& s, const crypto::SettingsCipher& cipher, const Actor& actor,
                                     const PostedAccount& posted, const std::string& default_host);

}  // namespace qn::services::mssante
