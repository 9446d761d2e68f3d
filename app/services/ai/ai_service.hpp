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
class StorageService;
class EncryptionService;
}  // namespace qn::services
namespace qn::models {
class SecureFieldCipher;
}

namespace qn::ai {

// The practice has used its monthly AI quota: answered with 429 and the quota text.
struct IAUsageLimitExceeded : http::UserError {
  IAUsageLimitExceeded();
};

// Who asks for a report: the user a DEM chart picture made on the way is enciphered for, and the
// session's file key that deciphers the stored test images (none: enciphered images are not sent).
struct ReportCaller {
  std::int64_t user_id = 0;
  std::optional<std::vector<std::uint8_t>> file_key;
};

// Where the gathering reads stored files and deciphers records; each may be null (nothing read then).
struct ReportRecords {
  std::shared_ptr<services::StorageService> storage;
  std::shared_ptr<services::EncryptionService> file_cipher;
  std::shared_ptr<const models::SecureFieldCipher> field_cipher;
};

class AIService {
 public:
  using Registry = std::vector<std::pair<std::string, std::shared_ptr<const BaseAIProvider>>>;

  AIService(std::shared_ptr<const config::Config> app_config, std::shared_ptr<const crypto::SettingsCipher> cipher,
            Registry providers, ReportRecords records = {});
  // The registry of the ten adapters, in their fixed order.
  static std::shared_ptr<AIService> create(const App& app);

  // Provider key -> settings of the installation's enabled providers, keys included: for adapters only.
  nlohmann::ordered_json get_enabled_providers(sql::Session& s) const;
  const BaseAIProvider* provider(std::string_view key) const;

  // The report as Markdown, stored on the assessment, counted, committed. Raises IAUsageLimitExceeded
  // or http::UserError with the texts the pages show. What the prompt needs is read first and one use
  // is reserved (committed, so that reports at once cannot pass the limit; given back on failure); the
  // connection goes back to the pool for the provider's call (db.release()) and the report is written
  // in a fresh unit of work.
  std::string generate_bilan_report(services::Connections& db, models::Bilan& bilan, const models::Patient& patient,
                                    std::optional<std::int64_t> cabinet_id = std::nullopt,
                                    std::optional<std::string> provider = std::nullopt,
                                    const ReportCaller& caller = {}) const;
  // The structured report {"sections": [...]}, trying the chosen provider, then the practice's own
  // provider when it comes in the fall-back order; stored, counted once, committed. No connection is
  // held during the calls either.
  nlohmann::ordered_json generate_bilan_report_onlyoffice(services::Connections& db, models::Bilan& bilan,
                                                          const models::Patient& patient,
                                                          std::optional<std::int64_t> cabinet_id = std::nullopt,
                                                          std::optional<std::string> provider = std::nullopt,
                                                          const ReportCaller& caller = {}) const;
  // The keys a structured report tries, in order: the primary key, then each provider of the fall-back
  // order that is enabled and that the practice chose for itself (`practice_provider`).
  static std::vector<std::string> fallback_chain(const std::string& primary, const nlohmann::ordered_json& enabled,
                                                 const std::optional<std::string>& practice_provider);

 private:
  struct Start;
  struct Prepared;
  Start common_start(sql::Session& s, const models::Bilan& bilan, std::optional<std::int64_t> cabinet_id,
                     const std::optional<std::string>& provider) const;
  Prepared prepare(sql::Session& s, models::Bilan& bilan, const models::Patient& patient, const Start& start,
                   const ReportCaller& caller) const;
  // Takes one use of the month before the calls (committing the unit of work), or raises the quota error.
  void reserve_use(sql::Session& s, Start& start) const;
  void give_back_use(services::Connections& db, Start& start) const;
  std::string call_provider(const std::string& key, const nlohmann::ordered_json& settings, const BaseAIProvider& adapter,
                            const std::string& prompt, const std::vector<ImageItem>& images) const;

  std::shared_ptr<const config::Config> app_config_;
  std::shared_ptr<const crypto::SettingsCipher> cipher_;
  Registry providers_;
  ReportRecords records_;
};

}  // namespace qn::ai
