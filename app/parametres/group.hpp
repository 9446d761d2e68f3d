#pragma once
// The `parametres` page group: its services and its areas. The sharing and assessment types pages are in
// routes.cpp, the desktop AI settings page in ia_settings.cpp.
#include <memory>

#include "app/web/page.hpp"

namespace qn::config {
struct Config;
}
namespace qn::crypto {
class SettingsCipher;
}
namespace qn::ai {
class AIService;
}

namespace qn::parametres {

struct Deps {
  std::shared_ptr<services::RedisService> redis;
  std::shared_ptr<const crypto::SettingsCipher> cipher;  // the stored API keys
  std::shared_ptr<ai::AIService> ai;                     // the provider adapters, for the connection test
  std::shared_ptr<const config::Config> config;          // the model lists' address rule and hosts
};
using ParametresPage = web::Page<Deps>;
using ParametresGroup = web::Group<Deps>;

// The application's configuration as the model lists hold it: the application outlives its page groups.
std::shared_ptr<const config::Config> ai_settings_config(const config::Config& cfg);

// /ia, /ia/modeles, /ia/test: answered 404 outside the desktop edition (`desktop`).
void ia_routes(ParametresGroup& group, bool desktop);

}  // namespace qn::parametres
