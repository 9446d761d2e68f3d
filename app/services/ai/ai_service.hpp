// The AI service: writes an assessment's report through the provider adapters within the practice's
// monthly quota, as Markdown from one provider or as a structured report with fall-back through the
// enabled providers. One instance, built by create_app (App::ai); its adapter registry is read-only
// after construction and shared by all threads.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app/services/ai/providers.hpp"
#include "framework/http/user_error.hpp"

namespace qn {
struct App;
}
namespace qn::crypto {
class SettingsCipher;
}
namespace qn::sql {
class Session;
}
namespace qn::models {
struct Bilan;
struct Patient;
}  // namespace qn::models
namespace qn::services {
class Connections;
}

namespace qn::ai {

// The practice has used its monthly AI quota: answered with 429 and the quota text.
struct IAUsageLimitExceeded : http::UserError {
  IAUsageLimitExceeded();
};

class AIService {
 public:
  using Registry = std::vector<std::pair<std::string, std::shared_ptr<const BaseAIProvider>>>;

  AIService(std::shared_ptr<const config::Config> app_config, std::shared_ptr<const crypto::SettingsCipher> cipher,
            Registry providers);
  // The registry of the ten adapters, in their fixed order.
  static std::shared_ptr<AIService> create(const App& app);

  // Provider key -> settings of the installation's enabled providers, keys included: for adapters only.
  nlohmann::ordered_json get_enabled_providers(sql::Session& s) const;
  const BaseAIProvider* provider(std::string_view key) const;

  // The report as Markdown, stored on the assessment, counted, committed. Raises IAUsageLimitExceeded
  // or http::UserError with the texts the pages show. What the prompt needs is read first; the
  // connection goes back to the pool for the provider's call (db.release(): nothing may be left
  // uncommitted) and the report is written in a fresh unit of work.
  std::string generate_bilan_report(services::Connections& db, models::Bilan& bilan, const models::Patient& patient,
                                    std::optional<std::int64_t> cabinet_id = std::nullopt,
                                    std::optional<std::string> provider = std::nullopt) const;
  // The structured report {"sections": [...]}, trying the chosen provider then the others in the
  // fall-back order; stored, counted, committed. No connection is held during the calls either.
  nlohmann::ordered_json generate_bilan_report_onlyoffice(services::Connections& db, models::Bilan& bilan,
                                                          const models::Patient& patient,
                                                          std::optional<std::int64_t> cabinet_id = std::nullopt,
                                                          std::optional<std::string> provider = std::nullopt) const;

 private:
  struct Start;
  Start common_start(sql::Session& s, const models::Bilan& bilan, std::optional<std::int64_t> cabinet_id,
                     const std::optional<std::string>& provider) const;
  std::string call_provider(const std::string& key, const nlohmann::ordered_json& settings, const BaseAIProvider& adapter,
                            const std::string& prompt, const std::vector<ImageItem>& images) const;

  std::shared_ptr<const config::Config> app_config_;
  std::shared_ptr<const crypto::SettingsCipher> cipher_;
  Registry providers_;
};

}  // namespace qn::ai
