// The back office's writes on the AI settings: a practice's AI row, and the installation's settings
// applied to every active practice in two set-based statements. Each commits.
#pragma once

#include <cstdint>

namespace qn::sql {
class Session;
}
namespace qn::models {
struct ParametresGlobauxIA;
struct ParametresIA;
}  // namespace qn::models

namespace qn::superadmin {

// The practice's switch, provider, preprompt, anonymisation and quota (its usage counter untouched),
// with the updater and the time.
void save_practice_ai(sql::Session& s, models::ParametresIA& settings, std::int64_t user_id);

struct AppliedAiSettings {
  std::int64_t updated = 0;  // rows created or changed
  std::int64_t total = 0;    // active practices
};

// Every active practice without an AI row gets one, switched on with the installation's default
// provider (the first enabled one when the default is not) and default quota; a row that is off or has no
// provider is switched on, given that provider when it has none and the default quota when one is set.
// Rows already on with a provider stay as they are. Refused (http::UserError 400) while AI is off for the
// installation or no provider is enabled.
AppliedAiSettings apply_global_ai_settings(sql::Session& s, const models::ParametresGlobauxIA& global,
                                           std::int64_t user_id);

}  // namespace qn::superadmin
